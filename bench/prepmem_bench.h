// The preparation's memory and the program's start-up, measured in child
// processes.
#ifndef ZELK_BENCH_PREPMEM_BENCH_H
#define ZELK_BENCH_PREPMEM_BENCH_H

#include "zelk/std.h"

// Prints the figure; FALSE when a step failed. pszDir: an empty folder of
// the benchmark's own.
BOOL FigurePrepareMemory(const char* pszDir);

#endif
