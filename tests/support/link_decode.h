// What a recorded run of register accesses means on the link: the accesses
// (CAccess, as the scripted port and CRecordingPort record them, or as
// DecodeTrace reads them from a trace file), the link operations they make
// (DecodeLink) and the flash commands those carry (DecodeFlashOps).
#ifndef ZELK_TESTS_SUPPORT_LINK_DECODE_H
#define ZELK_TESTS_SUPPORT_LINK_DECODE_H

#include <cstddef>
#include <string>
#include <vector>

#include "zelk/std.h"

struct CAccess {
    char cKind;  // 'D' data write, 'C' control write, 'S' status read
    UCHAR ucValue;
    bool operator==(const CAccess& c) const { return cKind == c.cKind && ucValue == c.ucValue; }
};

// The accesses of a "-t" trace file, two bytes each: the kind, the value.
inline std::vector<CAccess> DecodeTrace(const std::string& sTrace) {
    std::vector<CAccess> acAccess;
    for (size_t ui = 0; ui + 1 < sTrace.size(); ui += 2)
        acAccess.push_back({sTrace[ui], static_cast<UCHAR>(sTrace[ui + 1])});
    return acAccess;
}

// What the recorded accesses mean on the link. 'K' command byte (data,
// control 0x0C, control 0x04), 'B' data byte (data, control 0x00, control
// 0x04), 'T' streamed byte (data, one control write, one status read); any
// other access stands alone as 'D', 'C' or 'S'.
struct CLinkOp {
    char cOp;
    UCHAR ucValue;
};

inline std::vector<CLinkOp> DecodeLink(const std::vector<CAccess>& acAccess) {
    std::vector<CLinkOp> acOp;
    size_t ui = 0;
    auto At = [&](size_t uiAt, char cKind) { return uiAt < acAccess.size() && acAccess[uiAt].cKind == cKind; };
    while (ui < acAccess.size()) {
        const CAccess& c = acAccess[ui];
        if (c.cKind == 'D' && At(ui + 1, 'C') && At(ui + 2, 'C') && acAccess[ui + 2].ucValue == 0x04 &&
            (acAccess[ui + 1].ucValue == 0x0C || acAccess[ui + 1].ucValue == 0x00)) {
            acOp.push_back({acAccess[ui + 1].ucValue == 0x0C ? 'K' : 'B', c.ucValue});
            ui += 3;
        } else if (c.cKind == 'D' && At(ui + 1, 'C') && At(ui + 2, 'S')) {
            acOp.push_back({'T', c.ucValue});
            ui += 3;
        } else {
            acOp.push_back({c.cKind, c.ucValue});
            ui++;
        }
    }
    return acOp;
}

// One flash command as sent: the memory selector before it, the command
// byte and the address bytes after it, and for a program the streamed
// bytes (page and trailer).
struct CFlashOp {
    UCHAR ucSelect;
    UCHAR ucCommand;
    std::vector<UCHAR> aucAddress;
    std::vector<UCHAR> aucStream;
};

inline std::vector<CFlashOp> DecodeFlashOps(const std::vector<CLinkOp>& acOp) {
    std::vector<CFlashOp> acFlashOp;
    UCHAR ucSelect = 0xFF;
    UCHAR ucCommand = 0;
    for (size_t ui = 0; ui < acOp.size(); ui++) {
        if (acOp[ui].cOp != 'K') continue;
        UCHAR ucNext = (ui + 1 < acOp.size() && acOp[ui + 1].cOp == 'B') ? acOp[ui + 1].ucValue : 0;
        ucCommand = acOp[ui].ucValue;
        if (ucCommand == 0xAB) ucSelect = ucNext;
        // Confirms and status reads belong to the operation they follow.
        if (ucCommand == 0xA1 && (ucNext == 0x00 || ucNext == 0x60 || ucNext == 0x80 || ucNext == 0x90))
            acFlashOp.push_back({ucSelect, ucNext, {}, {}});
        for (size_t uiB = ui + 1; !acFlashOp.empty() && uiB < acOp.size() && acOp[uiB].cOp != 'K'; uiB++) {
            if (ucCommand == 0xA2 && acOp[uiB].cOp == 'B') acFlashOp.back().aucAddress.push_back(acOp[uiB].ucValue);
            if (ucCommand == 0xA3 && acOp[uiB].cOp == 'T') acFlashOp.back().aucStream.push_back(acOp[uiB].ucValue);
        }
    }
    return acFlashOp;
}

// What a run's trace shows it sent: blocks programmed (block 0 apart),
// directory stores (programs of block 0 beyond the probe's two), and the
// pages read from blocks other than 0.
struct CTraffic {
    size_t uiBlocksWritten = 0;
    size_t uiDirectoryStores = 0;
    size_t uiPagesRead = 0;
    size_t uiPagesReadNotFirst = 0;  // of those, pages other than page 0 of a block
};

inline CTraffic CountTraffic(const std::string& sTrace, BOOL bExternal = FALSE) {
    CTraffic c;
    size_t uiPagesProgrammed = 0, uiPages0Programmed = 0;
    for (const CFlashOp& cOp : DecodeFlashOps(DecodeLink(DecodeTrace(sTrace)))) {
        if ((cOp.ucCommand != 0x00 && cOp.ucCommand != 0x80) || cOp.aucAddress.size() != 3) continue;
        // Column byte, then the low and middle bytes of the page; the high
        // bits come with the memory selector on the internal memory.
        unsigned uiPage = cOp.aucAddress[1] | cOp.aucAddress[2] << 8;
        if (!bExternal) uiPage |= static_cast<unsigned>(cOp.ucSelect & 3) << 14;
        const unsigned uiBlock = uiPage / 64;
        if (cOp.ucCommand == 0x80) {
            (uiBlock == 0 ? uiPages0Programmed : uiPagesProgrammed)++;
        } else if (uiBlock != 0) {
            c.uiPagesRead++;
            if (uiPage % 64 != 0) c.uiPagesReadNotFirst++;
        }
    }
    c.uiBlocksWritten = uiPagesProgrammed / 64;
    c.uiDirectoryStores = uiPages0Programmed / 64 - 2;
    return c;
}

#endif
