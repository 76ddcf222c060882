// Directory blocks as the player gives them, as untrusted input to the
// directory read and what a run does next with the image it received: the
// checks of the read, the listing and the dump.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fuzz_image.h"
#include "zelk/cli/listing.h"
#include "zelk/fs/dirblock.h"
#include "zelk/zelk.h"

namespace {

// The largest card: every position is in range.
CEmuOptions LargestCard() {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0x75;
    return cOptions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static CFuzzPlayer* s_pPlayer = new CFuzzPlayer(LargestCard());
    CZelk& cZelk = s_pPlayer->cZelk;

    // The first byte steers: which memory, and whether the checksums are
    // made to match so that the checks behind them are reached.
    uint8_t ucSteer = uiSize > 0 ? pucData[0] : 0;
    static CDirBlock* s_pDir = new (std::nothrow) CDirBlock;
    if (!s_pDir) abort();
    CDirBlock* pDir = s_pDir;
    const size_t uiSteer = uiSize > 0 ? 1 : 0;
    FuzzImage(*pDir, pucData + uiSteer, uiSize - uiSteer, ucSteer & 0x04);
    if (ucSteer & 0x01) {
        pDir->m_cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(*pDir));
        pDir->m_cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(*pDir));
    }
    BOOL bExternal = ucSteer & 0x02 ? TRUE : FALSE;
    s_pPlayer->pEmu->Poke32KBlock(bExternal, 0, reinterpret_cast<const uint8_t*>(pDir));
    cZelk.UseExternalFlash(bExternal);
    // As a run does: a read that fails its checks still leaves the image,
    // which is listed.
    if (cZelk.RxDirectory() || cZelk.GetErrorID() == CZELK_ERROR_CORRUPT) {
        DisplayDirectory(cZelk, ucSteer & 0x08 ? TRUE : FALSE);
        DumpDirectory(cZelk, 0, 64);
    }
    return 0;
}
