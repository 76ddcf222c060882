// Edits of the directory image that need no link: the base name of a host
// path, finding, deleting and reordering files.
#include <cstring>
#include <memory>
#include <new>

#include "zelk/zelk.h"

char* GetFile(char* pszPathFile) {
    for (char* psz = pszPathFile + strlen(pszPathFile); psz > pszPathFile; psz--) {
        char c = psz[-1];
        if (c == '\\' || c == '/' || c == ':') return psz;
    }
    return pszPathFile;
}

// A stored name without a terminator is compared as its whole field, never
// beyond it. The upload keeps the first 99 bytes of a long name: the name is
// cut the same way here, so the file is found by the name it was uploaded
// with.
CDirEntry* CZelk::FindFile(char* pszFile) {
    size_t uiLength = strnlen(pszFile, sizeof(CDirEntry::m_szName) - 1);
    UINT uiCountSlot = GetCountSlot(m_cDirBlock);
    for (UINT ui = 0; ui < uiCountSlot; ui++) {
        CDirEntry& cDirEntry = m_cDirBlock.m_acDirEntry[ui];
        if (strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)) == uiLength &&
            memcmp(cDirEntry.m_szName, pszFile, uiLength) == 0)
            return &cDirEntry;
    }
    return nullptr;
}

BOOL CZelk::RemoveFile(char* pszFile) {
    if (!CheckEditable()) return FALSE;
    CDirEntry* pcDirEntry = FindFile(pszFile);
    if (!pcDirEntry) {
        LogError(CZELK_ERROR_FILENOTFOUND, "file '%s' not present on device", pszFile);
        return FALSE;
    }
    return RemoveEntry(static_cast<UINT>(pcDirEntry - m_cDirBlock.m_acDirEntry));
}

BOOL CZelk::RemoveEntry(UINT uiSlot) {
    if (!CheckEditable()) return FALSE;
    if (uiSlot >= GetCountSlot(m_cDirBlock)) {
        LogError(CZELK_ERROR_INVALIDFILEPOSITION, "invalid file position");
        return FALSE;
    }
    CDirEntry* pcDirEntry = &m_cDirBlock.m_acDirEntry[uiSlot];
    // Each visited chain entry is cleared, so a chain that loops ends when
    // it comes back; positions beyond the tables end it too.
    UINT uiPos = pcDirEntry->m_usPos32KBlock;
    while (uiPos != 0 && uiPos < CDIRBLOCK_MAX32KBLOCK) {
        m_cDirBlock.m_auc32KBlockUsed[uiPos] = BLOCKSTATE_FREE;
        UINT uiPosNext = m_cDirBlock.m_ausFAT[uiPos];
        m_cDirBlock.m_ausFAT[uiPos] = 0;
        uiPos = uiPosNext;
    }
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    USHORT usCount32KBlock = pcDirEntry->m_usCount32KBlock;
    cDirHeader.m_usCountEntry -= 1;
    cDirHeader.m_usCount32KBlockUsed -= usCount32KBlock;
    cDirHeader.m_usCount32KBlockRemaining += usCount32KBlock;
    // The last file gone, block 0 is released as deleting all files does, so
    // that the next upload reserves and counts it once.
    if (cDirHeader.m_usCountEntry == 0 && m_cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_USED) {
        m_cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_FREE;
        cDirHeader.m_usCount32KBlockUsed -= 1;
        cDirHeader.m_usCount32KBlockRemaining += 1;
    }
    memset(pcDirEntry, 0, sizeof(*pcDirEntry));
    UINT uiCountSlot = GetCountSlot(m_cDirBlock);
    for (UINT ui = uiSlot; ui < uiCountSlot && ui + 1 < CDIRBLOCK_MAXENTRY; ui++)
        m_cDirBlock.m_acDirEntry[ui] = m_cDirBlock.m_acDirEntry[ui + 1];
    return TRUE;
}

BOOL CZelk::RemoveAllFiles() {
    if (!CheckEditable()) return FALSE;
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    cDirHeader.m_usCountEntry = 0;
    for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
        if (m_cDirBlock.m_auc32KBlockUsed[ui] != BLOCKSTATE_BAD) m_cDirBlock.m_auc32KBlockUsed[ui] = BLOCKSTATE_FREE;
    }
    memset(m_cDirBlock.m_ausFAT, 0, sizeof(m_cDirBlock.m_ausFAT));
    cDirHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(GetCount32KBlockSelected());
    cDirHeader.m_usCount32KBlockUsed = cDirHeader.m_usCount32KBlockBad;
    cDirHeader.m_usCount32KBlockRemaining =
        static_cast<USHORT>(cDirHeader.m_usCount32KBlockAvailable - cDirHeader.m_usCount32KBlockUsed);
    return TRUE;
}

// Only a rearrangement is taken: the list must name each of the slots 0 to
// uiCount - 1 exactly once, or two entries would share one chain and
// another's blocks would leak.
BOOL CZelk::SetFileOrder(UINT* pauiPosOrder, UINT uiCount) {
    if (!CheckEditable()) return FALSE;
    std::unique_ptr<CDirEntry[]> pacDirEntry(new (std::nothrow) CDirEntry[CDIRBLOCK_MAXENTRY]);
    if (!pacDirEntry) {
        LogError(CZELK_ERROR_ALLOC, "new failed");
        return FALSE;
    }
    memcpy(pacDirEntry.get(), m_cDirBlock.m_acDirEntry, sizeof(m_cDirBlock.m_acDirEntry));
    UINT uiCountEntry = GetCountSlot(m_cDirBlock);
    BOOL abTaken[CDIRBLOCK_MAXENTRY] = {FALSE};
    for (UINT uiPosNew = 0; uiPosNew < uiCount; uiPosNew++) {
        UINT uiPosOld = pauiPosOrder[uiPosNew];
        if (uiPosOld >= uiCountEntry || uiPosNew >= uiCountEntry || uiPosOld >= uiCount || abTaken[uiPosOld]) {
            LogError(CZELK_ERROR_INVALIDFILEPOSITION, "invalid file position");
            return FALSE;
        }
        abTaken[uiPosOld] = TRUE;
        pacDirEntry[uiPosNew] = m_cDirBlock.m_acDirEntry[uiPosOld];
    }
    memcpy(m_cDirBlock.m_acDirEntry, pacDirEntry.get(), sizeof(m_cDirBlock.m_acDirEntry));
    return TRUE;
}
