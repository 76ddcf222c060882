// Copying one file from the player to the host: the chain read block by
// block into the download's host target (hostfile.h).
#include <memory>

#include "zelk/fs/dircheck.h"
#include "zelk/fs/hostfile.h"
#include "zelk/fs/shownname.h"
#include "zelk/zelk.h"

BOOL CZelk::RxFile(char* pszPathFile, PFPROGRESS pfProgress) {
    char* pszFile = GetFile(pszPathFile);
    CDirEntry* pcDirEntry = FindFile(pszFile);
    if (!pcDirEntry) {
        LogError(CZELK_ERROR_FILENOTFOUND, "file '%s' not present on device", pszFile);
        return FALSE;
    }
    return RxEntry(*pcDirEntry, pszPathFile, FALSE, pfProgress);
}

BOOL CZelk::CheckChain(const CDirEntry& cDirEntry) {
    if (IsChainValid(m_cDirBlock, cDirEntry, GetPosLimit(GetCount32KBlockSelected()))) return TRUE;
    LogError(CZELK_ERROR_RULES, "invalid directory, block chain of '%s', rebuild it with -r",
             ShownName(cDirEntry.m_szName, sizeof(cDirEntry.m_szName) - 1).c_str());
    return FALSE;
}

// The host path may end in a stored name (a backup's copy): the errors show
// it as every text shows a stored name.
BOOL CZelk::RxEntry(const CDirEntry& cDirEntry, const char* pszPathFile, BOOL bStampTime, PFPROGRESS pfProgress) {
    // A damaged chain is refused before the host file is touched: no block
    // outside the memory is read.
    if (!CheckChain(cDirEntry)) return FALSE;
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    CHostTarget cHostTarget;
    if (!cHostTarget.Open(pszPathFile)) {
        LogError(CZELK_ERROR_OPEN, "unable to open '%s' for write", ShownName(pszPathFile).c_str());
        return FALSE;
    }
    m_iPos32KBlockDamaged = -1;
    m_iPageDamaged = -1;
    m_uiCountDamagedKept = 0;
    // Every page's trailer comes with the block read: its checksum is
    // checked at no cost to the link.
    CEnd512ByteBlock acEnd[SIZE32KBLOCK / 512];
    if (bStampTime) cHostTarget.SetTimeModified(static_cast<long>(cDirEntry.m_lTimeUpload));
    USHORT usPos32KBlockCurrent = cDirEntry.m_usPos32KBlock;
    USHORT usPos32KBlockEnd = cDirEntry.m_usCount32KBlock;
    UINT uiSize32KMod = cDirEntry.m_usSize32KMod;
    for (USHORT usPos32KBlock = 0; usPos32KBlock < usPos32KBlockEnd; usPos32KBlock++) {
        if (!CheckProgress(pfProgress, usPos32KBlock, usPos32KBlockEnd)) return FALSE;
        if (!Rx32KBlock(paucBlock.get(), usPos32KBlockCurrent, acEnd)) return FALSE;
        size_t uiSizeWrite = SIZE32KBLOCK;
        if (usPos32KBlock == usPos32KBlockEnd - 1 && uiSize32KMod != 0 && uiSize32KMod < SIZE32KBLOCK)
            uiSizeWrite = uiSize32KMod;
        // The pages behind the file's end are not written to the host: a
        // damage there costs nothing.
        if (!VerifyRxPages(paucBlock.get(), acEnd, usPos32KBlockCurrent, static_cast<UINT>((uiSizeWrite + 511) / 512)))
            return FALSE;
        if (!cHostTarget.Write(paucBlock.get(), uiSizeWrite)) {
            LogError(CZELK_ERROR_WRITE, "error writing to file '%s'", ShownName(pszPathFile).c_str());
            return FALSE;
        }
        usPos32KBlockCurrent = m_cDirBlock.m_ausFAT[usPos32KBlockCurrent];
    }
    IOOutro();
    if (!cHostTarget.Commit()) {
        LogError(CZELK_ERROR_WRITE, "error writing to file '%s'", ShownName(pszPathFile).c_str());
        return FALSE;
    }
    return TRUE;
}
