// Register traces as untrusted input to their decoder: any bytes, from a
// real link or a broken file, give lines and a summary, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decode/tracedecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static FILE* s_fp = fopen("/dev/null", "w");
    if (!s_fp) abort();
    CTraceDecoder cDecoder(pucData, uiSize, s_fp);
    cDecoder.Decode();
    const CTraceSummary& c = cDecoder.GetSummary();
    if (c.m_ulAccesses != uiSize / 2 || c.m_ulRetries > c.m_ulExchanges || c.m_ulUnknown > c.m_ulAccesses) abort();
    return 0;
}
