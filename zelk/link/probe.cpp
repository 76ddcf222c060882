// The device probe: proves that a player answers by a write and read-back of
// block 0, then learns the external card's size from its device code.
#include <cstdio>
#include <cstring>
#include <memory>

#include "zelk/link/link.h"
#include "zelk/zelk.h"

// Asks the card for its identification, whichever memory is selected: the
// maker code into ucMaker, the device code as the result. No wait: the bytes
// are whatever the status lines show.
UCHAR CZelk::ReadCardIdentification(UCHAR& ucMaker) {
    IOIntro();
    SendCommandByte(LINK_SELECTMEMORY);
    SendDataByte(LINK_MEMORY_EXTERNAL);
    SendCommandByte(LINK_FLASHCOMMAND);
    SendDataByte(NAND_READ_ID);
    SendCommandByte(LINK_FLASHADDRESS);
    SendDataByte(NAND_ID_ADDRESS);
    SendCommandByte(LINK_READ);
    ucMaker = static_cast<UCHAR>(GetDataByte());
    return static_cast<UCHAR>(GetDataByte());
}

namespace {

// Keeps the block transfers quiet while the probe names its own stages.
class CQuietTransfer {
public:
    explicit CQuietTransfer(BOOL& bQuiet) : m_bQuiet(bQuiet) { m_bQuiet = TRUE; }
    ~CQuietTransfer() { m_bQuiet = FALSE; }
    CQuietTransfer(const CQuietTransfer&) = delete;
    CQuietTransfer& operator=(const CQuietTransfer&) = delete;

private:
    BOOL& m_bQuiet;
};

}  // namespace

BOOL CZelk::CheckPresent() {
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    // With -v the line before "device not found" says which stage failed.
    char szStage[CZELK_SIZEERROR * 2] = "";
    auto NoteTimedOut = [&](const char* pszStage) {
        snprintf(szStage, sizeof(szStage), "probe: %s timed out at page %d, after the %s", pszStage, m_iPageTimeout,
                 m_pszWaitTimeout ? m_pszWaitTimeout : "start");
    };
    BOOL bResult;
    {
        CQuietTransfer cQuiet(m_bQuietTransfer);
        bResult = Rx32KBlock(paucBlock.get(), 0);
        if (!bResult) NoteTimedOut("reading block 0");
        if (bResult) {
            // The directory is on the host before the pattern overwrites it,
            // marked as this host's write until it is back on the player.
            const CDirBlock& cDirBlockRead = *reinterpret_cast<const CDirBlock*>(paucBlock.get());
            if (m_pWatch) m_pWatch->OnWrite(&cDirBlockRead, &cDirBlockRead, m_bUseExternalFlash);
            std::unique_ptr<UCHAR[]> paucBlock2 = New32KBlock();
            if (!paucBlock2) return FALSE;
            for (int lA = 0; lA < SIZE32KBLOCK; lA++) paucBlock2[lA] = static_cast<UCHAR>(lA);
            bResult = Tx32KBlock(paucBlock2.get(), 0, 0, 0);
            if (!bResult) {
                NoteTimedOut("writing the test pattern to block 0");
            } else {
                memset(paucBlock2.get(), 0, SIZE32KBLOCK);
                bResult = Rx32KBlock(paucBlock2.get(), 0);
                if (!bResult) NoteTimedOut("reading the test pattern back");
            }
            for (int lA = 0; bResult && lA < SIZE32KBLOCK; lA++) {
                if (paucBlock2[lA] != static_cast<UCHAR>(lA)) {
                    bResult = FALSE;
                    snprintf(szStage, sizeof(szStage),
                             "probe: the test pattern read back differs at byte %d: wrote 0x%02X, read 0x%02X", lA,
                             static_cast<UCHAR>(lA), paucBlock2[lA]);
                }
            }
            // Block 0 holds the directory: once the pattern may have reached
            // it, the saved contents go back whatever the test's outcome.
            BOOL bRestored = Tx32KBlock(paucBlock.get(), 0, 0, 0);
            if (bRestored && m_pWatch) m_pWatch->OnConfirmed(cDirBlockRead, m_bUseExternalFlash);
            if (!bRestored && bResult) NoteTimedOut("writing block 0 back");
            if (!bRestored && !bResult) {
                size_t uiLength = strlen(szStage);
                snprintf(szStage + uiLength, sizeof(szStage) - uiLength, "; writing block 0 back failed too");
            }
            bResult = bResult && bRestored;
        }
    }
    if (!bResult) {
        // A card that is not there fails the block-0 test first: its
        // identification tells it apart from a link that does not answer.
        if (m_bVerbose && m_bUseExternalFlash) {
            UCHAR ucMaker;
            UCHAR ucDevice = ReadCardIdentification(ucMaker);
            if (ucMaker == 0xFF && ucDevice == 0xFF) {
                snprintf(szStage, sizeof(szStage), "probe: the card's identification is FF FF: no card");
            } else if (GetCardCount512ByteBlock(ucDevice) == 0) {
                snprintf(szStage, sizeof(szStage),
                         "probe: the card's identification is %02X %02X: unknown device code 0x%02X", ucMaker, ucDevice,
                         ucDevice);
            }
        }
        LogDetail("%s", szStage);
        LogError(CZELK_ERROR_DEVICENOTFOUND, "device not found");
        return FALSE;
    }
    UCHAR ucMaker;
    UCHAR ucDevice = ReadCardIdentification(ucMaker);
    ULONG ulCount512ByteBlock = GetCardCount512ByteBlock(ucDevice);
    m_uiCount32KBlockAvailableExternal = ulCount512ByteBlock / COUNT512BYTEBLOCK;
    return TRUE;
}
