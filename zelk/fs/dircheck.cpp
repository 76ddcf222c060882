// The limits a directory read from the player must keep before the
// operations walk its slots and chains.
#include "zelk/fs/dircheck.h"

#include <bitset>
#include <cstdio>
#include <cstring>

// Decides whether a directory image is consistent enough to be walked and edited, reading it
// without changing it. CheckDirectory goes from the header inwards: entry count, counters, block
// 0, then each entry's fields and chain, stopping at the first breach and writing it to the
// caller's buffer. CheckDirectoryCounts is the stricter comparison of stored counts with the
// tables. IsDirectorySound puts the checksums in front of CheckDirectory and drops the reason.
// Positions index tables of 8192 elements, so uiPosLimit must not exceed that. The clock pointer
// takes no part in the checks.
time_t (*g_pfGetTime)(time_t* pTime) = time;

// The limit is exclusive: 4000 blocks allow positions up to 3999, and 10000 blocks are cut to
// 8192, allowing up to 8191.
UINT GetPosLimit(UINT uiCount32KBlock) {
    return uiCount32KBlock < CDIRBLOCK_MAX32KBLOCK ? uiCount32KBlock : CDIRBLOCK_MAX32KBLOCK;
}

// With start 5, count 3 and table entries 5 to 6, 6 to 9 and 9 to 0, the third pass finds the 0
// and accepts. Were entry 6 already 0, the third pass would stand on position 0 and refuse the
// chain as too short.
BOOL IsChainValid(const CDirBlock& cDirBlock, const CDirEntry& cDirEntry, UINT uiPosLimit) {
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    UINT uiCount = cDirEntry.m_usCount32KBlock;
    if (uiCount == 0) return FALSE;
    for (UINT ui = 0; ui < uiCount; ui++) {
        // Tested before the position is used as an index, since a 16-bit table entry can name
        // positions far beyond the table.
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
    // Positions are not bounded here, so IsChainValid must have accepted the same entry first.
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    for (UINT ui = 0; ui < cDirEntry.m_usCount32KBlock; ui++) {
        // A chain that ends in 0 cannot visit a position twice, so a bit already set belongs to an
        // earlier entry.
        if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_USED || cSeen.test(uiPos)) return FALSE;
        cSeen.set(uiPos);
        uiPos = cDirBlock.m_ausFAT[uiPos];
    }
    return TRUE;
}

// The upload trusts the header's counters for the room it needs: they must
// not promise more than the memory has or more than the table leaves free.
// A counter that promises less (blocks marked in use that no file holds)
// costs room, not data, and is accepted.
static BOOL AreCountersValid(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    UINT uiAvailable = cDirHeader.m_usCount32KBlockAvailable;
    UINT uiUsed = cDirHeader.m_usCount32KBlockUsed;
    UINT uiRemaining = cDirHeader.m_usCount32KBlockRemaining;
    // This also bounds the count of free blocks below, which indexes the state table up to
    // uiAvailable.
    if (uiAvailable > uiPosLimit) {
        snprintf(pszReason, uiSizeReason, "invalid directory, %u blocks in a memory of %u, rebuild it with -r",
                 uiAvailable, uiPosLimit);
        return FALSE;
    }
    if (uiUsed + uiRemaining != uiAvailable) {
        snprintf(pszReason, uiSizeReason,
                 "invalid directory, %u used and %u remaining of %u blocks, rebuild it with -r", uiUsed, uiRemaining,
                 uiAvailable);
        return FALSE;
    }
    UINT uiFree = 0;
    for (UINT ui = 0; ui < uiAvailable; ui++) {
        if (cDirBlock.m_auc32KBlockUsed[ui] == BLOCKSTATE_FREE) uiFree++;
    }
    // With 100 used and 3900 remaining of 4000, 3899 free states are refused, while 3950 pass.
    if (uiRemaining > uiFree) {
        snprintf(pszReason, uiSizeReason, "invalid directory, %u blocks remaining of %u free, rebuild it with -r",
                 uiRemaining, uiFree);
        return FALSE;
    }
    return TRUE;
}

BOOL CheckDirectory(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason) {
    std::bitset<CDIRBLOCK_MAX32KBLOCK> cSeen;
    UINT uiCountEntry = cDirBlock.m_cDirHeader.m_usCountEntry;
    // Keeps the loop over the entries inside the 60 slots of the image.
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) {
        snprintf(pszReason, uiSizeReason, "invalid directory, %u entries, rebuild it with -r", uiCountEntry);
        return FALSE;
    }
    if (!AreCountersValid(cDirBlock, uiPosLimit, pszReason, uiSizeReason)) return FALSE;
    // Block 0 holds the directory: reserved while there are files, so that
    // no upload takes it.
    if (cDirBlock.m_cDirHeader.m_usCountEntry > 0 && cDirBlock.m_auc32KBlockUsed[0] != BLOCKSTATE_USED) {
        snprintf(pszReason, uiSizeReason, "invalid directory, block 0 not reserved, rebuild it with -r");
        return FALSE;
    }
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        const char* pszWhat = nullptr;
        // The order matters: the ownership walk relies on the chain test before it. A last block
        // size of 0 passes, as it stands for a full last block.
        if (!memchr(cDirEntry.m_szName, '\0', sizeof(cDirEntry.m_szName)))
            pszWhat = "name";
        else if (cDirEntry.m_usSize32KMod >= SIZE32KBLOCK)
            pszWhat = "last block size";
        else if (!IsChainValid(cDirBlock, cDirEntry, uiPosLimit))
            pszWhat = "block chain";
        else if (!IsChainOwned(cDirBlock, cDirEntry, cSeen))
            pszWhat = "block marks";
        if (pszWhat) {
            snprintf(pszReason, uiSizeReason, "invalid directory, %s of file %u, rebuild it with -r", pszWhat, ui + 1);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CheckDirectoryCounts(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    std::bitset<CDIRBLOCK_MAX32KBLOCK> cOwned;
    for (UINT ui = 0; ui < GetCountSlot(cDirBlock); ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        // Widened so that a negative size shows as such and rounding up cannot overflow.
        long long llSize = static_cast<int32_t>(cDirEntry.m_lSize);
        // A size of 70000 needs 3 blocks and a remainder of 4464; 65536 needs 2 and a remainder of
        // 0.
        if (llSize < 0 || cDirEntry.m_usCount32KBlock != (llSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK ||
            cDirEntry.m_usSize32KMod != llSize % SIZE32KBLOCK) {
            snprintf(pszReason, uiSizeReason, "invalid directory, size of file %u, rebuild it with -r", ui + 1);
            return FALSE;
        }
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        // The bound on uiPos keeps both the bitset and the table access in range, whatever the
        // chain holds.
        for (UINT uiB = 0; uiB < cDirEntry.m_usCount32KBlock && uiPos < CDIRBLOCK_MAX32KBLOCK; uiB++) {
            cOwned.set(uiPos);
            uiPos = cDirBlock.m_ausFAT[uiPos];
        }
    }
    UINT uiCountUsed = 0;
    UINT uiCountBad = 0;
    // Runs over the whole table, not just to uiPosLimit, to find marks beyond the memory.
    for (UINT uiPos = 0; uiPos < CDIRBLOCK_MAX32KBLOCK; uiPos++) {
        UCHAR ucState = cDirBlock.m_auc32KBlockUsed[uiPos];
        const char* pszWhat = nullptr;
        if (ucState != BLOCKSTATE_FREE && ucState != BLOCKSTATE_USED && ucState != BLOCKSTATE_BAD)
            pszWhat = "state";
        else if (ucState != BLOCKSTATE_FREE && uiPos >= uiPosLimit)
            pszWhat = "mark beyond the memory";
        else if (ucState == BLOCKSTATE_USED && uiPos != 0 && !cOwned.test(uiPos))
            pszWhat = "mark of no file";
        if (pszWhat) {
            snprintf(pszReason, uiSizeReason, "invalid directory, %s of block %u, rebuild it with -r", pszWhat, uiPos);
            return FALSE;
        }
        // Bad blocks count as used too, as in Initialize: block 0, 10 file blocks and 2 bad ones
        // give 13 used and 2 bad.
        if (ucState != BLOCKSTATE_FREE) uiCountUsed++;
        if (ucState == BLOCKSTATE_BAD) uiCountBad++;
    }
    // The subtraction cannot wrap, because marks at or above uiPosLimit were refused in the loop.
    // Unlike CheckDirectory, this takes only an available count equal to the limit.
    if (cDirHeader.m_usCount32KBlockUsed != uiCountUsed || cDirHeader.m_usCount32KBlockBad != uiCountBad ||
        cDirHeader.m_usCount32KBlockAvailable != uiPosLimit ||
        cDirHeader.m_usCount32KBlockRemaining != uiPosLimit - uiCountUsed) {
        snprintf(pszReason, uiSizeReason, "invalid directory, block counts of the header, rebuild it with -r");
        return FALSE;
    }
    return TRUE;
}

BOOL IsDirectorySound(const CDirBlock& cDirBlock, UINT uiCount32KBlock) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    char szReason[128];
    // CheckDirectory runs only when both checksums match; its text goes to a local buffer and is
    // discarded.
    return cDirHeader.m_usChecksum1 == DirChecksum1(cDirBlock) && cDirHeader.m_usChecksum2 == DirChecksum2(cDirBlock) &&
           CheckDirectory(cDirBlock, GetPosLimit(uiCount32KBlock), szReason, sizeof(szReason));
}
