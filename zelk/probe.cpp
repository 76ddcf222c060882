// The device probe: proves that a player answers by a write and read-back of
// block 0, then learns the external card's size from its device code.
#include <cstring>
#include <memory>

#include "link.h"
#include "zelk.h"

namespace {

struct CDeviceCode {
    UCHAR ucDevice;
    ULONG ulCount512ByteBlock;
};

const CDeviceCode g_acDeviceCode[] = {
    {0xEA, 4096}, {0x64, 4096}, {0xE3, 8192}, {0xE5, 8192}, {0xE6, 16384}, {0x73, 32768}, {0x75, 65536},
};

ULONG GetCount512ByteBlock(UCHAR ucDevice) {
    for (const CDeviceCode& cDeviceCode : g_acDeviceCode) {
        if (cDeviceCode.ucDevice == ucDevice) return cDeviceCode.ulCount512ByteBlock;
    }
    return 0;
}

}  // namespace

BOOL CZelk::CheckPresent() {
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    BOOL bResult = Rx32KBlock(paucBlock.get(), 0);
    if (bResult) {
        // The directory is on the host before the pattern overwrites it.
        KeepHostCopy(*reinterpret_cast<const CDirBlock*>(paucBlock.get()), TRUE);
        std::unique_ptr<UCHAR[]> paucBlock2 = New32KBlock();
        if (!paucBlock2) return FALSE;
        for (int lA = 0; lA < SIZE32KBLOCK; lA++) paucBlock2[lA] = static_cast<UCHAR>(lA);
        bResult = Tx32KBlock(paucBlock2.get(), 0, 0, 0);
        if (bResult) {
            memset(paucBlock2.get(), 0, SIZE32KBLOCK);
            bResult = Rx32KBlock(paucBlock2.get(), 0);
        }
        for (int lA = 0; bResult && lA < SIZE32KBLOCK; lA++) {
            if (paucBlock2[lA] != static_cast<UCHAR>(lA)) bResult = FALSE;
        }
        // Block 0 holds the directory: once the pattern may have reached it,
        // the saved contents go back whatever the test's outcome.
        BOOL bRestored = Tx32KBlock(paucBlock.get(), 0, 0, 0);
        bResult = bResult && bRestored;
    }
    if (!bResult) {
        LogError(CZELK_ERROR_DEVICENOTFOUND, "device not found");
        return FALSE;
    }
    // The identification always asks the card, whichever memory is selected.
    IOIntro();
    SendCommandByte(LINK_SELECTMEMORY);
    SendDataByte(LINK_MEMORY_EXTERNAL);
    SendCommandByte(LINK_FLASHCOMMAND);
    SendDataByte(NAND_READ_ID);
    SendCommandByte(LINK_FLASHADDRESS);
    SendDataByte(NAND_ID_ADDRESS);
    SendCommandByte(LINK_READ);
    GetDataByte();  // maker code
    UCHAR ucDevice = static_cast<UCHAR>(GetDataByte());
    ULONG ulCount512ByteBlock = GetCount512ByteBlock(ucDevice);
    m_uiCount32KBlockAvailableExternal = (ulCount512ByteBlock << 9) >> 15;
    return TRUE;
}
