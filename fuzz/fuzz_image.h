// The set-up the directory fuzzers share: an emulated player in memory
// behind the port, bound and probed, with standard output thrown away; and
// a directory image made from the bytes behind the steering ones.
#ifndef ZELK_FUZZ_IMAGE_H
#define ZELK_FUZZ_IMAGE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/cio.h"
#include "emu/emuport.h"
#include "port/backend.h"
#include "zelk/fs/dirblock.h"
#include "zelk/zelk.h"

struct CFuzzPlayer {
    CZelk cZelk;
    CEmuPort* pEmu = nullptr;  // owned by the port layer
    explicit CFuzzPlayer(const CEmuOptions& cOptions = CEmuOptions()) {
        if (!freopen("/dev/null", "w", stdout)) abort();
        std::unique_ptr<CEmuPort> p = CEmuPort::CreateInMemory(cOptions);
        if (!p) abort();
        pEmu = p.get();
        io_install(std::move(p));
        if (!cZelk.Set(0x378) || !cZelk.CheckPresent()) abort();
    }
};

// cImage from the uiSize bytes at puc, at most one block of them; zeros
// where they end, but a block-state table that stays free (as on a fresh
// memory) when bFreeTable is set.
inline void FuzzImage(CDirBlock& cImage, const uint8_t* puc, size_t uiSize, bool bFreeTable) {
    memset(&cImage, 0, sizeof(cImage));
    if (bFreeTable) memset(cImage.m_auc32KBlockUsed, 0xFF, sizeof(cImage.m_auc32KBlockUsed));
    if (uiSize > sizeof(cImage)) uiSize = sizeof(cImage);
    memcpy(&cImage, puc, uiSize);
}

#endif
