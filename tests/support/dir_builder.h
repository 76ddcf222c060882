// Directory images built by hand, consistent as the writer leaves them:
// an empty one, files on chosen chains, bad blocks, and the checksums.
#ifndef ZELK_TESTS_SUPPORT_DIR_BUILDER_H
#define ZELK_TESTS_SUPPORT_DIR_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/zelk.h"

// An empty directory of a memory of uiCount32KBlock blocks, as initialize
// leaves it.
inline void MakeEmptyDirectory(CDirBlock& cDirBlock, UINT uiCount32KBlock = CZELK_COUNT32KBLOCKINTERNAL) {
    memset(&cDirBlock, 0, sizeof(cDirBlock));
    cDirBlock.m_cDirHeader.m_usVersion = 0x0100;
    cDirBlock.m_cDirHeader.m_usCount32KBlockAvailable = static_cast<USHORT>(uiCount32KBlock);
    cDirBlock.m_cDirHeader.m_usCount32KBlockRemaining = static_cast<USHORT>(uiCount32KBlock);
    memset(cDirBlock.m_auc32KBlockUsed, BLOCKSTATE_FREE, sizeof(cDirBlock.m_auc32KBlockUsed));
}

// Appends a file on the given chain of positions with consistent counts,
// reserving block 0 with the first file.
inline CDirEntry& AddFile(CDirBlock& cDirBlock, const char* pszName, const std::vector<USHORT>& ausChain,
                          int32_t lSize = -1) {
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    if (cDirHeader.m_usCountEntry == 0 && cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE) {
        cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
        cDirHeader.m_usCount32KBlockUsed += 1;
        cDirHeader.m_usCount32KBlockRemaining -= 1;
    }
    CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[cDirHeader.m_usCountEntry];
    memset(&cDirEntry, 0, sizeof(cDirEntry));
    if (lSize < 0) lSize = static_cast<int32_t>(ausChain.size() * SIZE32KBLOCK - 100);
    cDirEntry.m_usPos32KBlock = ausChain.empty() ? 0 : ausChain[0];
    cDirEntry.m_usCount32KBlock = static_cast<USHORT>(ausChain.size());
    cDirEntry.m_usSize32KMod = static_cast<USHORT>(lSize % SIZE32KBLOCK);
    cDirEntry.m_lSize = lSize;
    snprintf(cDirEntry.m_szName, sizeof(cDirEntry.m_szName), "%s", pszName);
    for (size_t ui = 0; ui < ausChain.size(); ui++) {
        cDirBlock.m_auc32KBlockUsed[ausChain[ui]] = BLOCKSTATE_USED;
        cDirBlock.m_ausFAT[ausChain[ui]] = ui + 1 < ausChain.size() ? ausChain[ui + 1] : 0;
    }
    cDirHeader.m_usCountEntry += 1;
    cDirHeader.m_usCount32KBlockUsed += static_cast<USHORT>(ausChain.size());
    cDirHeader.m_usCount32KBlockRemaining -= static_cast<USHORT>(ausChain.size());
    return cDirEntry;
}

inline void MarkBad(CDirBlock& cDirBlock, USHORT usPos) {
    cDirBlock.m_auc32KBlockUsed[usPos] = BLOCKSTATE_BAD;
    cDirBlock.m_cDirHeader.m_usCount32KBlockBad += 1;
    cDirBlock.m_cDirHeader.m_usCount32KBlockUsed += 1;
    cDirBlock.m_cDirHeader.m_usCount32KBlockRemaining -= 1;
}

// Stores both checksums as the writer does, so the image passes a read.
inline void SealDirectory(CDirBlock& cDirBlock) {
    CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    const UCHAR* puc = reinterpret_cast<const UCHAR*>(&cDirBlock);
    cDirHeader.m_usChecksum2 =
        static_cast<USHORT>(ChecksumWords(puc + sizeof(CDirHeader), (sizeof(CDirBlock) - sizeof(CDirHeader)) / 2, 0));
    cDirHeader.m_usChecksum1 = 0;
    cDirHeader.m_usChecksum1 = static_cast<USHORT>(ChecksumWords(&cDirHeader, sizeof(CDirHeader) / 2, 0));
}

#endif
