// The limits a directory read from the player must keep before the
// operations walk its slots and chains.
#include "dircheck.h"

#include <bitset>
#include <cstdio>
#include <cstring>

time_t (*g_pfGetTime)(time_t* pTime) = time;

UINT GetPosLimit(UINT uiCount32KBlock) {
    return uiCount32KBlock < CDIRBLOCK_MAX32KBLOCK ? uiCount32KBlock : CDIRBLOCK_MAX32KBLOCK;
}

BOOL IsChainValid(const CDirBlock& cDirBlock, const CDirEntry& cDirEntry, UINT uiPosLimit) {
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    UINT uiCount = cDirEntry.m_usCount32KBlock;
    if (uiCount == 0) return FALSE;
    for (UINT ui = 0; ui < uiCount; ui++) {
        if (uiPos == 0 || uiPos >= uiPosLimit) return FALSE;
        UINT uiPosNext = cDirBlock.m_ausFAT[uiPos];
        if (ui == uiCount - 1) return uiPosNext == 0;
        uiPos = uiPosNext;
    }
    return FALSE;
}

// A chain's blocks must be marked in use and belong to no other chain, or
// an upload would take them as free and overwrite a listed file.
static BOOL IsChainOwned(const CDirBlock& cDirBlock, const CDirEntry& cDirEntry,
                         std::bitset<CDIRBLOCK_MAX32KBLOCK>& cSeen) {
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    for (UINT ui = 0; ui < cDirEntry.m_usCount32KBlock; ui++) {
        if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_USED || cSeen.test(uiPos)) return FALSE;
        cSeen.set(uiPos);
        uiPos = cDirBlock.m_ausFAT[uiPos];
    }
    return TRUE;
}

BOOL CheckDirectory(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason) {
    std::bitset<CDIRBLOCK_MAX32KBLOCK> cSeen;
    UINT uiCountEntry = cDirBlock.m_cDirHeader.m_usCountEntry;
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) {
        snprintf(pszReason, uiSizeReason, "invalid directory, %u entries, initialization recommended", uiCountEntry);
        return FALSE;
    }
    // Block 0 holds the directory: reserved while there are files, so that
    // no upload takes it.
    if (cDirBlock.m_cDirHeader.m_usCountEntry > 0 && cDirBlock.m_auc32KBlockUsed[0] != BLOCKSTATE_USED) {
        snprintf(pszReason, uiSizeReason, "invalid directory, block 0 not reserved, initialization recommended");
        return FALSE;
    }
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        const char* pszWhat = nullptr;
        if (!memchr(cDirEntry.m_szName, '\0', sizeof(cDirEntry.m_szName)))
            pszWhat = "name";
        else if (cDirEntry.m_usSize32KMod >= SIZE32KBLOCK)
            pszWhat = "last block size";
        else if (!IsChainValid(cDirBlock, cDirEntry, uiPosLimit))
            pszWhat = "block chain";
        else if (!IsChainOwned(cDirBlock, cDirEntry, cSeen))
            pszWhat = "block marks";
        if (pszWhat) {
            snprintf(pszReason, uiSizeReason, "invalid directory, %s of file %u, initialization recommended", pszWhat,
                     ui + 1);
            return FALSE;
        }
    }
    return TRUE;
}
