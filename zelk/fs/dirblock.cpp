// Checksums and the free-block search of the directory image.
#include "zelk/fs/dirblock.h"

#include "zelk/zelk.h"

// Reverses the property bytes of a directory entry, bounds its slot count, computes the image's
// two checksums and finds a free block. The reversal must not run in place, since early writes
// would destroy bytes still to be read.
void PropertyFromFirst(const UCHAR* paucFirst, UCHAR* paucProperty) {
    const size_t uiSize = sizeof(CDirEntry::m_aucProperty);
    for (size_t ui = 0; ui < uiSize; ui++) paucProperty[ui] = paucFirst[uiSize - 1 - ui];
}

// Reversing twice restores the order, so one routine serves both directions.
void FirstFromProperty(const UCHAR* paucProperty, UCHAR* paucFirst) { PropertyFromFirst(paucProperty, paucFirst); }

UINT GetCountSlot(const CDirBlock& cDirBlock) {
    UINT uiCountEntry = cDirBlock.m_cDirHeader.m_usCountEntry;
    // Clamped so that a corrupt count cannot lead past the entry array.
    return uiCountEntry < CDIRBLOCK_MAXENTRY ? uiCountEntry : CDIRBLOCK_MAXENTRY;
}

UINT ChecksumWords(const void* pv, size_t uiCountWord, UINT uiStart) {
    const UCHAR* puc = static_cast<const UCHAR*>(pv);
    UINT uiChecksum = uiStart;
    // Subtracts little-endian words modulo 65536: from 0, words 1 and 2 give 0xFFFD.
    for (size_t i = 0; i < uiCountWord; i++) uiChecksum -= puc[2 * i] | (puc[2 * i + 1] << 8);
    return uiChecksum & 0xFFFF;
}

UINT DirChecksum1(const CDirBlock& cDirBlock) {
    // Starting from the stored checksum cancels its own subtraction within the header, so its old
    // value does not matter.
    return ChecksumWords(&cDirBlock.m_cDirHeader, sizeof(CDirHeader) / 2, cDirBlock.m_cDirHeader.m_usChecksum1);
}

UINT DirChecksum2(const CDirBlock& cDirBlock) {
    const UCHAR* puc = reinterpret_cast<const UCHAR*>(&cDirBlock);
    return ChecksumWords(puc + sizeof(CDirHeader), (sizeof(CDirBlock) - sizeof(CDirHeader)) / 2, 0);
}

UINT CZelk::CalculateChecksum1() { return DirChecksum1(m_cDirBlock); }

UINT CZelk::CalculateChecksum2() { return DirChecksum2(m_cDirBlock); }

UINT CZelk::FindFirstFree32KBlock() {
    // The lowest free position wins, block 0 included unless it is marked.
    for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) {
        if (m_cDirBlock.m_auc32KBlockUsed[ui] == BLOCKSTATE_FREE) return ui;
    }
    return CZELK_NOBLOCK;
}
