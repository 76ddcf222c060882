// The one generator of test data: bytes that differ from file to file (by
// seed), from block to block and from their neighbours, so that a byte read
// from the wrong place, in the wrong order or from another file shows.
#ifndef ZELK_TESTS_SUPPORT_PATTERN_H
#define ZELK_TESTS_SUPPORT_PATTERN_H

#include <cstddef>
#include <string>
#include <vector>

#include "zelk/std.h"

inline std::vector<UCHAR> MakeBytes(size_t uiSize, UINT uiSeed = 1) {
    std::vector<UCHAR> auc(uiSize);
    UINT ui = uiSeed * 2654435761u + 1;
    for (UCHAR& uc : auc) {
        ui = ui * 1103515245u + 12345u;
        uc = static_cast<UCHAR>(ui >> 16);
    }
    return auc;
}

// The same bytes as a string, for host files written and compared whole.
inline std::string Pattern(size_t uiSize, UINT uiSeed) {
    std::vector<UCHAR> auc = MakeBytes(uiSize, uiSeed);
    return std::string(auc.begin(), auc.end());
}

#endif
