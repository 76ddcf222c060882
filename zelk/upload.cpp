// Copying one host file onto the player: a new entry, the lowest free
// blocks chained one by one, each written as it is taken.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dircheck.h"
#include "hostfile.h"
#include "zelk.h"

namespace {

// Files of 2 GB or more fit neither the signed size field nor a 16-bit
// block count.
const long long SIZEFILEMAX = 0x7FFFFFFFLL;

}  // namespace

BOOL CZelk::TxFile(char* pszPathFile, PFPROGRESS pfProgress) {
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    if (cDirHeader.m_usCountEntry >= CDIRBLOCK_MAXENTRY) {
        LogError(CZELK_ERROR_MAXDIRENTRY, "max number of directory entries (%d) already in use", CDIRBLOCK_MAXENTRY);
        return FALSE;
    }
    PFILE fpFile(fopen(pszPathFile, "rb"));
    if (!fpFile) {
        LogError(CZELK_ERROR_OPEN, "unable to open '%s' for read", pszPathFile);
        return FALSE;
    }
    struct stat cStat;
    if (fstat(fileno(fpFile.get()), &cStat) != 0) {
        LogError(CZELK_ERROR_STAT, "stat() failed for '%s'", pszPathFile);
        return FALSE;
    }
    long long llSize = static_cast<long long>(cStat.st_size);
    // Block 0 is reserved for the directory with the first entry, unless a
    // directory emptied elsewhere still holds it.
    BOOL bReserve0 = cDirHeader.m_usCountEntry == 0 && m_cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE;
    long long llCount32KBlock = (llSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
    if (llSize > SIZEFILEMAX || cDirHeader.m_usCount32KBlockRemaining < llCount32KBlock + (bReserve0 ? 1 : 0)) {
        LogError(CZELK_ERROR_MEMORY, "not enough memory on device to upload '%s'", pszPathFile);
        return FALSE;
    }
    USHORT usCount32KBlock = static_cast<USHORT>(llCount32KBlock);
    UCHAR aucProperty[4];
    // The block count comes from the size: a size below 4 is refused even
    // when more can be read (a file that grows, a /proc file).
    if (llSize < 4 || fread(aucProperty, 1, sizeof(aucProperty), fpFile.get()) != sizeof(aucProperty) ||
        fseek(fpFile.get(), 0, SEEK_SET) != 0) {
        LogError(CZELK_ERROR_READ, "error reading from file '%s'", pszPathFile);
        return FALSE;
    }
    // Taken before the image changes, so that a failure can put the image
    // back as it was: an image half-way through an upload must not reach
    // the player.
    std::unique_ptr<UCHAR[]> paucBlock(new (std::nothrow) UCHAR[SIZE32KBLOCK]());
    std::unique_ptr<CDirBlock> pcDirBlockSaved(new (std::nothrow) CDirBlock);
    if (!paucBlock || !pcDirBlockSaved) {
        LogError(CZELK_ERROR_ALLOC, "new failed");
        return FALSE;
    }
    // The blocks that the image lists must be where it says, or a free-looking
    // block may be a listed file's: a damaged image takes no upload.
    if (!CheckImage()) return FALSE;
    *pcDirBlockSaved = m_cDirBlock;
    // Positions beyond the selected memory are never taken, whatever a
    // damaged block-state table says.
    UINT uiPosLimit = GetPosLimit(GetCount32KBlockSelected());
    auto FindFirstFree32KBlockBelowLimit = [&]() {
        UINT uiPos = FindFirstFree32KBlock();
        return uiPos < uiPosLimit ? uiPos : static_cast<UINT>(CZELK_NOBLOCK);
    };
    BOOL bResult = [&]() {
        if (bReserve0) {
            cDirHeader.m_usCount32KBlockUsed += 1;
            cDirHeader.m_usCount32KBlockRemaining -= 1;
            m_cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
            m_cDirBlock.m_ausFAT[0] = 0;
        }
        CDirEntry& cDirEntry = m_cDirBlock.m_acDirEntry[cDirHeader.m_usCountEntry];
        cDirHeader.m_usCountEntry += 1;
        cDirHeader.m_usCount32KBlockUsed += usCount32KBlock;
        cDirHeader.m_usCount32KBlockRemaining -= usCount32KBlock;
        UINT uiPos32KBlockFree = FindFirstFree32KBlockBelowLimit();
        if (uiPos32KBlockFree == CZELK_NOBLOCK) {
            LogError(CZELK_ERROR_CORRUPT, "no free 32K blocks, initialization recommended");
            return FALSE;
        }
        memset(&cDirEntry, 0, sizeof(cDirEntry));
        cDirEntry.m_usPos32KBlock = static_cast<USHORT>(uiPos32KBlockFree);
        cDirEntry.m_usCount32KBlock = usCount32KBlock;
        cDirEntry.m_usSize32KMod = static_cast<USHORT>(llSize % SIZE32KBLOCK);
        cDirEntry.m_lSize = static_cast<int32_t>(llSize);
        cDirEntry.m_lTimeUpload = static_cast<int32_t>(g_pfGetTime(nullptr));
        for (int i = 0; i < 4; i++) cDirEntry.m_aucProperty[i] = aucProperty[3 - i];
        // 99 bytes of a longer name are kept: the field keeps its terminator.
        strncpy(cDirEntry.m_szName, GetFile(pszPathFile), sizeof(cDirEntry.m_szName) - 1);

        USHORT usPos32KBlockCurrent = cDirEntry.m_usPos32KBlock;
        USHORT usPos32KBlockPrev = CZELK_NOBLOCK;
        USHORT usPos32KBlockEnd = usCount32KBlock;
        for (USHORT usPos32KBlock = 0; usPos32KBlock < usPos32KBlockEnd; usPos32KBlock++) {
            if (pfProgress && !pfProgress(usPos32KBlock, usPos32KBlockEnd)) {
                LogError(CZELK_ERROR_INTERRUPTED, "operation interrupted");
                return FALSE;
            }
            m_cDirBlock.m_auc32KBlockUsed[usPos32KBlockCurrent] = BLOCKSTATE_USED;
            USHORT usPos32KBlockNext = CZELK_NOBLOCK;
            size_t uiSize = SIZE32KBLOCK;
            if (usPos32KBlock == usPos32KBlockEnd - 1) {
                m_cDirBlock.m_ausFAT[usPos32KBlockCurrent] = 0;
                if (cDirEntry.m_usSize32KMod != 0) {
                    uiSize = cDirEntry.m_usSize32KMod;
                    memset(paucBlock.get() + uiSize, 0, SIZE32KBLOCK - uiSize);
                }
            } else {
                UINT uiPos32KBlockNext = FindFirstFree32KBlockBelowLimit();
                if (uiPos32KBlockNext == CZELK_NOBLOCK) {
                    LogError(CZELK_ERROR_CORRUPT, "no free 32K blocks, initialization recommended");
                    return FALSE;
                }
                usPos32KBlockNext = static_cast<USHORT>(uiPos32KBlockNext);
                m_cDirBlock.m_ausFAT[usPos32KBlockCurrent] = usPos32KBlockNext;
            }
            if (fread(paucBlock.get(), 1, uiSize, fpFile.get()) != uiSize) {
                LogError(CZELK_ERROR_READ, "error reading from file '%s'", pszPathFile);
                return FALSE;
            }
            if (m_bWriteAhead) {
                // The directory as it was before this upload reaches the player
                // before its first block overwrites one that the stored
                // directory may still list.
                if (!TxDirBlock(*pcDirBlockSaved)) return FALSE;
                m_bWriteAhead = FALSE;
            }
            if (!Tx32KBlock(paucBlock.get(), usPos32KBlockCurrent, usPos32KBlockPrev, usPos32KBlockNext)) return FALSE;
            usPos32KBlockPrev = usPos32KBlockCurrent;
            usPos32KBlockCurrent = usPos32KBlockNext;
        }
        IOOutro();
        return TRUE;
    }();
    if (!bResult) m_cDirBlock = *pcDirBlockSaved;
    return bResult;
}
