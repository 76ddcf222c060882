// The invariants every directory this system stores keeps, as one check:
// EXPECT_TRUE(KeepsInvariants(cDirBlock)) names the first one broken.
// Names may repeat (a second upload of a name adds an entry); a test whose
// names are unique checks that itself.
#ifndef ZELK_TESTS_SUPPORT_DIR_INVARIANTS_H
#define ZELK_TESTS_SUPPORT_DIR_INVARIANTS_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zelk/fs/dirblock.h"

// Checks a directory image in two passes. The first follows each entry's chain through the FAT and
// notes which slot owns each position; the second goes through the state map and compares it with
// those owners and with the header counts. The order matters, since a used position without an
// owner is a leak only once all chains have been walked.
inline ::testing::AssertionResult KeepsInvariants(const CDirBlock& cDirBlock) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    UINT uiCountEntry = cDirHeader.m_usCountEntry;
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) return ::testing::AssertionFailure() << uiCountEntry << " entries";
    std::vector<int> aiOwner(CDIRBLOCK_MAX32KBLOCK, -1);
    UINT uiSumBlocks = 0;
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        UINT uiCount = cDirEntry.m_usCount32KBlock;
        int32_t lSize = cDirEntry.m_lSize;
        // The block count is the size rounded up: 32769 bytes need 2 blocks with remainder 1,
        // 65536 need 2 with remainder 0. An empty file has no blocks, so its chain is not walked.
        if (uiCount != static_cast<UINT>((lSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK) ||
            cDirEntry.m_usSize32KMod != lSize % SIZE32KBLOCK)
            return ::testing::AssertionFailure() << "counts of slot " << ui << " disagree with its size";
        if (!memchr(cDirEntry.m_szName, '\0', sizeof(cDirEntry.m_szName)))
            return ::testing::AssertionFailure() << "name of slot " << ui << " not terminated";
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        for (UINT uiB = 0; uiB < uiCount; uiB++) {
            // Position 0 ends a chain and is never part of one, so a chain shorter than its count
            // fails here.
            if (uiPos == 0 || uiPos >= cDirHeader.m_usCount32KBlockAvailable)
                return ::testing::AssertionFailure() << "slot " << ui << " chain reaches position " << uiPos;
            // Also catches a chain that loops back on itself, as the position then already belongs
            // to this slot.
            if (aiOwner[uiPos] != -1)
                return ::testing::AssertionFailure()
                       << "position " << uiPos << " in slots " << aiOwner[uiPos] << " and " << ui;
            if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_USED)
                return ::testing::AssertionFailure() << "position " << uiPos << " of slot " << ui << " not marked";
            aiOwner[uiPos] = static_cast<int>(ui);
            UINT uiNext = cDirBlock.m_ausFAT[uiPos];
            if (uiB == uiCount - 1 && uiNext != 0)
                return ::testing::AssertionFailure() << "slot " << ui << " chain longer than its count";
            uiPos = uiNext;
        }
        uiSumBlocks += uiCount;
    }
    UINT uiBad = 0, uiUsedMarks = 0;
    for (UINT uiPos = 0; uiPos < CDIRBLOCK_MAX32KBLOCK; uiPos++) {
        UCHAR uc = cDirBlock.m_auc32KBlockUsed[uiPos];
        if (uc == BLOCKSTATE_BAD) uiBad++;
        if (uc != BLOCKSTATE_FREE && uiPos >= cDirHeader.m_usCount32KBlockAvailable)
            return ::testing::AssertionFailure() << "position " << uiPos << " beyond the memory not free";
        // Block 0 belongs to no entry, so it is left out here and checked against the entry count
        // below.
        if (uc == BLOCKSTATE_USED && uiPos != 0) {
            uiUsedMarks++;
            if (aiOwner[uiPos] == -1) return ::testing::AssertionFailure() << "position " << uiPos << " leaked";
        }
        if (uc != BLOCKSTATE_FREE && uc != BLOCKSTATE_USED && uc != BLOCKSTATE_BAD)
            return ::testing::AssertionFailure() << "position " << uiPos << " state " << static_cast<int>(uc);
    }
    BOOL bReserved = cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_USED;
    if (uiCountEntry == 0 && bReserved) return ::testing::AssertionFailure() << "block 0 reserved with no file";
    if (uiCountEntry > 0 && !bReserved) return ::testing::AssertionFailure() << "block 0 free with files";
    if (cDirHeader.m_usCount32KBlockBad != uiBad)
        return ::testing::AssertionFailure() << "Bad " << cDirHeader.m_usCount32KBlockBad << ", marks " << uiBad;
    // With 2 bad blocks and files of 3 and 1 blocks, Used must be 2 + 1 + 4 = 7, and of 1024
    // available blocks 1017 must remain.
    UINT uiUsed = uiBad + (bReserved ? 1 : 0) + uiSumBlocks;
    if (cDirHeader.m_usCount32KBlockUsed != uiUsed)
        return ::testing::AssertionFailure() << "Used " << cDirHeader.m_usCount32KBlockUsed << ", expected " << uiUsed;
    if (cDirHeader.m_usCount32KBlockRemaining + cDirHeader.m_usCount32KBlockUsed !=
        cDirHeader.m_usCount32KBlockAvailable)
        return ::testing::AssertionFailure() << "Remaining " << cDirHeader.m_usCount32KBlockRemaining;
    return ::testing::AssertionSuccess();
}

#endif
