// The bad-block scan: every block but the directory's is written with two
// fill patterns and read back; the verdicts go into the block-state table.
#include <cstring>
#include <memory>

#include "zelk/zelk.h"

namespace {

BOOL IsFilledWith(const UCHAR* pauc, UCHAR ucFill) {
    for (UINT uiB = 0; uiB < SIZE32KBLOCK; uiB++) {
        if (pauc[uiB] != ucFill) return FALSE;
    }
    return TRUE;
}

}  // namespace

// Overwrites each block it tests, so stored file data is lost. Results go only into m_cDirBlock;
// block 0 is not written here.
BOOL CZelk::MarkBadBlocks(PFPROGRESS pfProgress) {
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    USHORT usPos32KBlockEnd = static_cast<USHORT>(GetCount32KBlockSelected());
    m_cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_FREE;
    int iCount32KBlockBad = 0;
    USHORT usPos32KBlock;
    for (usPos32KBlock = 1; usPos32KBlock < usPos32KBlockEnd; usPos32KBlock++) {
        if (!CheckProgress(pfProgress, usPos32KBlock, usPos32KBlockEnd)) break;
        // A block counts as bad until both patterns read back intact. 0xAA and 0x55 are
        // complements, so each bit is tested as 1 and as 0: bit 0 stuck at 1 turns 0xAA into 0xAB,
        // stuck at 0 turns 0x55 into 0x54.
        UCHAR ucState = BLOCKSTATE_BAD;
        memset(paucBlock.get(), 0xAA, SIZE32KBLOCK);
        // A failed transfer ends the scan instead of marking the block bad.
        if (!Tx32KBlock(paucBlock.get(), usPos32KBlock, 0, 0)) break;
        if (!Rx32KBlock(paucBlock.get(), usPos32KBlock)) break;
        if (IsFilledWith(paucBlock.get(), 0xAA)) {
            memset(paucBlock.get(), 0x55, SIZE32KBLOCK);
            if (!Tx32KBlock(paucBlock.get(), usPos32KBlock, 0, 0)) break;
            if (!Rx32KBlock(paucBlock.get(), usPos32KBlock)) break;
            if (IsFilledWith(paucBlock.get(), 0x55)) ucState = BLOCKSTATE_FREE;
        }
        m_cDirBlock.m_auc32KBlockUsed[usPos32KBlock] = ucState;
        if (ucState == BLOCKSTATE_BAD) iCount32KBlockBad++;
    }
    // Any break leaves the position short of the end. Table entries set so far stay, but the
    // header counts keep their old values.
    if (usPos32KBlock < usPos32KBlockEnd) return FALSE;
    m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed = static_cast<USHORT>(iCount32KBlockBad);
    m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad = static_cast<USHORT>(iCount32KBlockBad);
    return TRUE;
}
