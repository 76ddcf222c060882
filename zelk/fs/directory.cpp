// Moving the directory image between host and player, and resetting it to
// an empty directory.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "zelk/fs/dircheck.h"
#include "zelk/zelk.h"

std::unique_ptr<UCHAR[]> CZelk::RxBlock0() {
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return nullptr;
    if (!Rx32KBlock(paucBlock.get(), 0)) return nullptr;
    IOOutro();
    return paucBlock;
}

BOOL CZelk::RxDirectory() {
    m_bDirectorySound = FALSE;
    m_bRulesBroken = FALSE;
    SetHeld(nullptr);
    std::unique_ptr<UCHAR[]> paucBlock = RxBlock0();
    if (!paucBlock) return FALSE;
    // The image is replaced before it is verified: a caller may go on with
    // it, typically to initialize.
    memcpy(&m_cDirBlock, paucBlock.get(), sizeof(m_cDirBlock));
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    UINT uiChecksum1 = CalculateChecksum1();
    UINT uiChecksum2 = CalculateChecksum2();
    m_bChecksumFailed = cDirHeader.m_usChecksum1 != uiChecksum1 || cDirHeader.m_usChecksum2 != uiChecksum2;
    if (m_bChecksumFailed) {
        LogError(CZELK_ERROR_CORRUPT, "invalid directory checksum, initialization recommended");
        // The host may know the directory that was lost.
        return m_pWatch && m_pWatch->OnDamaged(*this);
    }
    // A block with matching checksums may still break the limits the
    // operations rely on; it is refused as corrupt so that an initialize on
    // the same run can still repair the player.
    // Such a block was written whole: no interrupted write to undo, nothing
    // is restored over it.
    m_bRulesBroken = !CheckImage();
    if (m_bRulesBroken) return FALSE;
    m_bDirectorySound = TRUE;
    SetHeld(&m_cDirBlock);
    if (m_pWatch) {
        m_pWatch->OnConfirmed(m_cDirBlock, m_bUseExternalFlash);
        m_pWatch->OnReadSound(*this);
    }
    return TRUE;
}

void CZelk::AdoptDirectory(const CDirBlock& cDirBlock, BOOL bSound) {
    m_cDirBlock = cDirBlock;
    m_bChecksumFailed = FALSE;
    m_bRulesBroken = FALSE;
    m_bDirectorySound = bSound;
}

BOOL CZelk::StoreDirectory(const CDirBlock& cDirBlock) {
    SetHeld(&cDirBlock);
    AdoptDirectory(cDirBlock, FALSE);
    if (!TxDirBlock(m_cDirBlock)) return FALSE;
    m_bDirectorySound = TRUE;
    return TRUE;
}

void CZelk::SetHeld(const CDirBlock* pcDirBlock) {
    if (!pcDirBlock) {
        m_pcDirBlockHeld.reset();
        return;
    }
    if (!m_pcDirBlockHeld) m_pcDirBlockHeld.reset(new (std::nothrow) CDirBlock);
    if (m_pcDirBlockHeld) *m_pcDirBlockHeld = *pcDirBlock;
}

BOOL CZelk::CheckImage() {
    char szReason[CZELK_SIZEERROR];
    if (!CheckDirectory(m_cDirBlock, GetPosLimit(GetCount32KBlockSelected()), szReason, sizeof(szReason))) {
        LogError(CZELK_ERROR_RULES, "%s", szReason);
        return FALSE;
    }
    return TRUE;
}

BOOL CZelk::TxDirectory() { return TxDirBlock(m_cDirBlock); }

BOOL CZelk::TxDirBlock(CDirBlock& cDirBlock) {
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    // The header checksum covers the time and the body checksum: this order.
    cDirHeader.m_lTimeLastUpdate = static_cast<int32_t>(g_pfGetTime(nullptr));
    cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(cDirBlock));
    cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(cDirBlock));
    memcpy(paucBlock.get(), &cDirBlock, sizeof(cDirBlock));
    // Kept before block 0 is erased: a run killed while it is written finds
    // the directory it was writing.
    if (m_pWatch) m_pWatch->OnWrite(m_pcDirBlockHeld.get(), &cDirBlock, m_bUseExternalFlash);
    // From the first erase on, the player may hold this directory.
    m_bStored = TRUE;
    // The directory block names no neighbours: 0 and 0, not 0xFFFF.
    if (!Tx32KBlock(paucBlock.get(), 0, 0, 0)) {
        SetHeld(nullptr);
        return FALSE;
    }
    IOOutro();
    SetHeld(&cDirBlock);
    if (m_pWatch) m_pWatch->OnConfirmed(cDirBlock, m_bUseExternalFlash);
    return TRUE;
}

BOOL CZelk::CheckEditable() {
    if (m_bChecksumFailed) {
        LogError(CZELK_ERROR_CORRUPT, "invalid directory checksum, initialization recommended");
        return FALSE;
    }
    // Matching checksums over a table that breaks the rules: an edit would
    // free or reorder by entries that claim another file's blocks.
    return !m_bRulesBroken || CheckImage();
}

BOOL CZelk::Initialize(BOOL bMarkBadBlock, PFPROGRESS pfProgress) {
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    const UINT uiCount32KBlock = GetCount32KBlockSelected();
    // Without a scan, the blocks an earlier scan found bad stay marked when
    // the directory that says so was sound: files must not go into them.
    std::vector<USHORT> ausBad;
    if (!bMarkBadBlock && m_bDirectorySound) {
        for (UINT ui = 1; ui < GetPosLimit(uiCount32KBlock); ui++) {
            if (m_cDirBlock.m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD) ausBad.push_back(static_cast<USHORT>(ui));
        }
    }
    // Rebuilt from nothing: whatever was read is gone.
    m_bChecksumFailed = FALSE;
    m_bRulesBroken = FALSE;
    memset(&cDirHeader, 0, sizeof(cDirHeader));
    cDirHeader.m_usVersion = 0x0100;
    memset(m_cDirBlock.m_acDirEntry, 0, sizeof(m_cDirBlock.m_acDirEntry));
    memset(m_cDirBlock.m_auc32KBlockUsed, BLOCKSTATE_FREE, sizeof(m_cDirBlock.m_auc32KBlockUsed));
    memset(m_cDirBlock.m_ausFAT, 0, sizeof(m_cDirBlock.m_ausFAT));
    BOOL bResult = TRUE;
    if (bMarkBadBlock && !MarkBadBlocks(pfProgress)) {
        // A scan that stopped early leaves an empty directory that agrees
        // with the blocks it has marked so far.
        USHORT usCount32KBlockBad = 0;
        for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
            if (m_cDirBlock.m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD) usCount32KBlockBad++;
        }
        cDirHeader.m_usCount32KBlockBad = usCount32KBlockBad;
        cDirHeader.m_usCount32KBlockUsed = usCount32KBlockBad;
        bResult = FALSE;
    }
    for (USHORT usPos : ausBad) m_cDirBlock.m_auc32KBlockUsed[usPos] = BLOCKSTATE_BAD;
    cDirHeader.m_usCount32KBlockBad = static_cast<USHORT>(cDirHeader.m_usCount32KBlockBad + ausBad.size());
    cDirHeader.m_usCount32KBlockUsed = static_cast<USHORT>(cDirHeader.m_usCount32KBlockUsed + ausBad.size());
    cDirHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(uiCount32KBlock);
    cDirHeader.m_usCount32KBlockRemaining =
        static_cast<USHORT>(cDirHeader.m_usCount32KBlockAvailable - cDirHeader.m_usCount32KBlockUsed);
    return bResult;
}
