// Counting wrappers around glibc's allocator. The sizes are the usable
// sizes of the blocks, so what is added at allocation is what is taken off
// at release. Under a sanitizer its allocator stays in charge and nothing
// is counted.
#include "heap_counter.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_BENCH_OWN_MALLOC 0
#else
#define ZELK_BENCH_OWN_MALLOC 1
#endif

namespace {

// One thread; plain counters are enough.
uint64_t g_ulBytesNow = 0;
uint64_t g_ulBytesPeak = 0;
uint64_t g_ulAllocations = 0;

}  // namespace

BOOL HeapCounterActive() { return ZELK_BENCH_OWN_MALLOC ? TRUE : FALSE; }
uint64_t HeapBytesNow() { return g_ulBytesNow; }
uint64_t HeapBytesPeak() { return g_ulBytesPeak; }
uint64_t HeapAllocations() { return g_ulAllocations; }
void HeapResetPeak() { g_ulBytesPeak = g_ulBytesNow; }

#if ZELK_BENCH_OWN_MALLOC

namespace {

void* Counted(void* p) {
    if (p) {
        g_ulBytesNow += malloc_usable_size(p);
        if (g_ulBytesNow > g_ulBytesPeak) g_ulBytesPeak = g_ulBytesNow;
        ++g_ulAllocations;
    }
    return p;
}

void Released(void* p) {
    if (p) g_ulBytesNow -= malloc_usable_size(p);
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t uiSize);
void* __libc_calloc(size_t uiCount, size_t uiSize);
void* __libc_realloc(void* p, size_t uiSize);
void* __libc_memalign(size_t uiAlign, size_t uiSize);
void __libc_free(void* p);

void* malloc(size_t uiSize) noexcept { return Counted(__libc_malloc(uiSize)); }

void* calloc(size_t uiCount, size_t uiSize) noexcept { return Counted(__libc_calloc(uiCount, uiSize)); }

void free(void* p) noexcept {
    Released(p);
    __libc_free(p);
}

void* realloc(void* p, size_t uiSize) noexcept {
    // The old block is taken off only when it is really given up: a failed
    // realloc leaves it in place.
    size_t uiOld = p ? malloc_usable_size(p) : 0;
    void* pNew = __libc_realloc(p, uiSize);
    if (!pNew && uiSize != 0) return nullptr;
    g_ulBytesNow -= uiOld;
    return Counted(pNew);
}

void* memalign(size_t uiAlign, size_t uiSize) noexcept { return Counted(__libc_memalign(uiAlign, uiSize)); }

void* aligned_alloc(size_t uiAlign, size_t uiSize) noexcept { return Counted(__libc_memalign(uiAlign, uiSize)); }

int posix_memalign(void** pp, size_t uiAlign, size_t uiSize) noexcept {
    if (uiAlign < sizeof(void*) || (uiAlign & (uiAlign - 1)) != 0) return EINVAL;
    void* p = Counted(__libc_memalign(uiAlign, uiSize));
    if (!p) return ENOMEM;
    *pp = p;
    return 0;
}
}

#endif
