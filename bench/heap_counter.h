// Heap use of the benchmark process, counted by its own malloc family: the
// bytes held now and the most held since the last reset. Everything that
// reaches malloc is seen, operator new and the stdio buffers included.
#ifndef ZELK_BENCH_HEAP_COUNTER_H
#define ZELK_BENCH_HEAP_COUNTER_H

#include <cstdint>

#include "zelk/std.h"

// FALSE when the process's allocator is not ours (a sanitizer's).
BOOL HeapCounterActive();
uint64_t HeapBytesNow();
uint64_t HeapBytesPeak();
uint64_t HeapAllocations();
// Starts a new peak from the bytes held now.
void HeapResetPeak();

#endif
