// The preparation's figure of the benchmark: throughput of the encoder path
// and a prepared upload on an emulated player that runs at its own pace.
#ifndef ZELK_BENCH_PREPARE_BENCH_H
#define ZELK_BENCH_PREPARE_BENCH_H

#include "zelk/std.h"

// Prints the figure; FALSE when a step failed. sDir: an empty folder of the
// benchmark's own, for the sources, the list and the cache.
BOOL FigurePrepare(const char* pszDir);

#endif
