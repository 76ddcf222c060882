// Copying one host file onto the player, in steps: the host file is opened
// and checked, the entry reserved, its blocks allocated and chained, written
// one by one, and the upload committed. Until the commit a guard holds the
// image as it was before, and puts it back on every other way out: an image
// half-way through an upload must not reach the player.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "zelk/fs/dircheck.h"
#include "zelk/fs/hostfile.h"
#include "zelk/fs/storedname.h"
#include "zelk/link/pagetrailer.h"
#include "zelk/zelk.h"

namespace {

// Files of 2 GB or more fit neither the signed size field nor a 16-bit
// block count.
const long long SIZEFILEMAX = 0x7FFFFFFFLL;

// The copy of the image taken before an upload changes it; put back when
// the guard goes out of scope unless the upload was committed.
class CImageGuard {
public:
    explicit CImageGuard(CDirBlock& cDirBlock) : m_cDirBlock(cDirBlock), m_pcSaved(new (std::nothrow) CDirBlock) {}
    ~CImageGuard() {
        if (m_bSaved && !m_bCommitted) m_cDirBlock = *m_pcSaved;
    }
    CImageGuard(const CImageGuard&) = delete;
    CImageGuard& operator=(const CImageGuard&) = delete;

    BOOL IsAllocated() const { return m_pcSaved != nullptr; }
    void Save() {
        *m_pcSaved = m_cDirBlock;
        m_bSaved = TRUE;
    }
    CDirBlock& GetSaved() { return *m_pcSaved; }
    void Commit() { m_bCommitted = TRUE; }

private:
    CDirBlock& m_cDirBlock;
    std::unique_ptr<CDirBlock> m_pcSaved;
    BOOL m_bSaved = FALSE;
    BOOL m_bCommitted = FALSE;
};

}  // namespace

// The host file of an upload, opened, with what the entry needs of it.
struct CTxSource {
    char* pszPathFile;
    // The entry's name; the host file's when null.
    const char* pszNameStored = nullptr;
    PFILE fpFile;
    long long llSize;
    USHORT usCount32KBlock;
    UCHAR aucProperty[4];
    // Block 0 is reserved for the directory with the first entry, unless a
    // directory emptied elsewhere still holds it.
    BOOL bReserve0;
};

BOOL CZelk::OpenTxSource(char* pszPathFile, CTxSource& cSource) {
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    if (cDirHeader.m_usCountEntry >= CDIRBLOCK_MAXENTRY) {
        LogError(CZELK_ERROR_MAXDIRENTRY, "max number of directory entries (%d) already in use", CDIRBLOCK_MAXENTRY);
        return FALSE;
    }
    cSource.pszPathFile = pszPathFile;
    cSource.fpFile.reset(fopen(pszPathFile, "rb"));
    if (!cSource.fpFile) {
        LogError(CZELK_ERROR_OPEN, "unable to open '%s' for read", pszPathFile);
        return FALSE;
    }
    FILE* fpFile = cSource.fpFile.get();
    struct stat cStat;
    if (fstat(fileno(fpFile), &cStat) != 0) {
        LogError(CZELK_ERROR_STAT, "stat() failed for '%s'", pszPathFile);
        return FALSE;
    }
    cSource.llSize = static_cast<long long>(cStat.st_size);
    cSource.bReserve0 = cDirHeader.m_usCountEntry == 0 && m_cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE;
    long long llCount32KBlock = (cSource.llSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
    if (cSource.llSize > SIZEFILEMAX ||
        cDirHeader.m_usCount32KBlockRemaining < llCount32KBlock + (cSource.bReserve0 ? 1 : 0)) {
        LogError(CZELK_ERROR_MEMORY, "not enough memory on device to upload '%s'", pszPathFile);
        return FALSE;
    }
    cSource.usCount32KBlock = static_cast<USHORT>(llCount32KBlock);
    // The block count comes from the size: a size below 4 is refused even
    // when more can be read (a file that grows, a /proc file).
    if (cSource.llSize < 4 ||
        fread(cSource.aucProperty, 1, sizeof(cSource.aucProperty), fpFile) != sizeof(cSource.aucProperty) ||
        fseek(fpFile, 0, SEEK_SET) != 0) {
        LogError(CZELK_ERROR_READ, "error reading from file '%s'", pszPathFile);
        return FALSE;
    }
    return TRUE;
}

// Positions beyond the selected memory are never taken, whatever a damaged
// block-state table says.
UINT CZelk::FindFirstFree32KBlockSelected() {
    UINT uiPos = FindFirstFree32KBlock();
    return uiPos < GetPosLimit(GetCount32KBlockSelected()) ? uiPos : static_cast<UINT>(CZELK_NOBLOCK);
}

CDirEntry* CZelk::ReserveEntry(const CTxSource& cSource) {
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    if (cSource.bReserve0) {
        cDirHeader.m_usCount32KBlockUsed += 1;
        cDirHeader.m_usCount32KBlockRemaining -= 1;
        m_cDirBlock.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
        m_cDirBlock.m_ausFAT[0] = 0;
    }
    CDirEntry& cDirEntry = m_cDirBlock.m_acDirEntry[cDirHeader.m_usCountEntry];
    cDirHeader.m_usCountEntry += 1;
    cDirHeader.m_usCount32KBlockUsed += cSource.usCount32KBlock;
    cDirHeader.m_usCount32KBlockRemaining -= cSource.usCount32KBlock;
    UINT uiPos32KBlockFree = FindFirstFree32KBlockSelected();
    if (uiPos32KBlockFree == CZELK_NOBLOCK) {
        LogError(CZELK_ERROR_CORRUPT, "no free 32K blocks, initialization recommended");
        return nullptr;
    }
    memset(&cDirEntry, 0, sizeof(cDirEntry));
    cDirEntry.m_usPos32KBlock = static_cast<USHORT>(uiPos32KBlockFree);
    cDirEntry.m_usCount32KBlock = cSource.usCount32KBlock;
    cDirEntry.m_usSize32KMod = static_cast<USHORT>(cSource.llSize % SIZE32KBLOCK);
    cDirEntry.m_lSize = static_cast<int32_t>(cSource.llSize);
    cDirEntry.m_lTimeUpload = static_cast<int32_t>(g_pfGetTime(nullptr));
    PropertyFromFirst(cSource.aucProperty, cDirEntry.m_aucProperty);
    // 99 bytes of a longer name are kept: the field keeps its terminator.
    const std::string sName =
        StoredName(cSource.pszNameStored ? cSource.pszNameStored : cSource.pszPathFile, STOREDNAME_CUT);
    memcpy(cDirEntry.m_szName, sName.data(), sName.size());
    return &cDirEntry;
}

// Lowest free positions first, each marked before the next is looked for,
// so the chain runs through rising positions and reuses the lowest gaps.
BOOL CZelk::AllocateChain(const CDirEntry& cDirEntry) {
    USHORT usPos32KBlockCurrent = cDirEntry.m_usPos32KBlock;
    for (USHORT usPos32KBlock = 0; usPos32KBlock < cDirEntry.m_usCount32KBlock; usPos32KBlock++) {
        m_cDirBlock.m_auc32KBlockUsed[usPos32KBlockCurrent] = BLOCKSTATE_USED;
        if (usPos32KBlock == cDirEntry.m_usCount32KBlock - 1) {
            m_cDirBlock.m_ausFAT[usPos32KBlockCurrent] = 0;
            break;
        }
        UINT uiPos32KBlockNext = FindFirstFree32KBlockSelected();
        if (uiPos32KBlockNext == CZELK_NOBLOCK) {
            LogError(CZELK_ERROR_CORRUPT, "no free 32K blocks, initialization recommended");
            return FALSE;
        }
        m_cDirBlock.m_ausFAT[usPos32KBlockCurrent] = static_cast<USHORT>(uiPos32KBlockNext);
        usPos32KBlockCurrent = static_cast<USHORT>(uiPos32KBlockNext);
    }
    return TRUE;
}

// Walks the chain that AllocateChain made: each block is read from the host
// file into paucBlock (zeros behind the file's end) and sent with its
// neighbours, the first with no previous block and the last with no next.
BOOL CZelk::TxChain(CTxSource& cSource, CDirEntry& cDirEntry, UCHAR* paucBlock, CDirBlock& cDirBlockSaved,
                    PFPROGRESS pfProgress) {
    // A verified upload keeps the chain's positions: a block moved elsewhere
    // changes its neighbours' trailers.
    std::vector<USHORT> ausPos32KBlock;
    if (m_bVerifyUpload) {
        USHORT usPos = cDirEntry.m_usPos32KBlock;
        for (USHORT us = 0; us < cDirEntry.m_usCount32KBlock; us++, usPos = m_cDirBlock.m_ausFAT[usPos])
            ausPos32KBlock.push_back(usPos);
    }
    USHORT usPos32KBlockCurrent = cDirEntry.m_usPos32KBlock;
    USHORT usPos32KBlockPrev = CZELK_NOBLOCK;
    USHORT usPos32KBlockEnd = cDirEntry.m_usCount32KBlock;
    for (USHORT usPos32KBlock = 0; usPos32KBlock < usPos32KBlockEnd; usPos32KBlock++) {
        if (!CheckProgress(pfProgress, usPos32KBlock, usPos32KBlockEnd)) return FALSE;
        BOOL bLast = usPos32KBlock == usPos32KBlockEnd - 1;
        USHORT usPos32KBlockNext = bLast ? static_cast<USHORT>(CZELK_NOBLOCK)
                                         : static_cast<USHORT>(m_cDirBlock.m_ausFAT[usPos32KBlockCurrent]);
        size_t uiSize = SIZE32KBLOCK;
        if (bLast && cDirEntry.m_usSize32KMod != 0) {
            uiSize = cDirEntry.m_usSize32KMod;
            memset(paucBlock + uiSize, 0, SIZE32KBLOCK - uiSize);
        }
        if (fread(paucBlock, 1, uiSize, cSource.fpFile.get()) != uiSize) {
            LogError(CZELK_ERROR_READ, "error reading from file '%s'", cSource.pszPathFile);
            return FALSE;
        }
        if (m_bWriteAhead) {
            // The directory as it was before this upload reaches the player
            // before its first block overwrites one that the stored
            // directory may still list.
            if (!TxDirBlock(cDirBlockSaved)) return FALSE;
            m_bWriteAhead = FALSE;
        }
        if (!Tx32KBlock(paucBlock, usPos32KBlockCurrent, usPos32KBlockPrev, usPos32KBlockNext)) return FALSE;
        if (m_pWatch) m_pWatch->OnBlockWritten(usPos32KBlockCurrent, paucBlock, m_bUseExternalFlash);
        if (m_bVerifyUpload) {
            if (!VerifyChainBlock(cSource, cDirEntry, ausPos32KBlock, usPos32KBlock + 1, usPos32KBlock, paucBlock))
                return FALSE;
            // The block may have moved; the next one reads on from the host
            // file where the verification left it.
            usPos32KBlockCurrent = ausPos32KBlock[usPos32KBlock];
            if (fseek(cSource.fpFile.get(), static_cast<long>(usPos32KBlock + 1) * SIZE32KBLOCK, SEEK_SET) != 0) {
                LogError(CZELK_ERROR_READ, "error reading from file '%s'", cSource.pszPathFile);
                return FALSE;
            }
        }
        usPos32KBlockPrev = usPos32KBlockCurrent;
        usPos32KBlockCurrent = usPos32KBlockNext;
    }
    return TRUE;
}

// Block uiIndex of the host file into paucBlock, zeros behind its end.
static BOOL ReadSourceBlock(CTxSource& cSource, const CDirEntry& cDirEntry, size_t uiIndex, UCHAR* paucBlock) {
    size_t uiSize = SIZE32KBLOCK;
    if (uiIndex + 1 == cDirEntry.m_usCount32KBlock && cDirEntry.m_usSize32KMod != 0) uiSize = cDirEntry.m_usSize32KMod;
    memset(paucBlock + uiSize, 0, SIZE32KBLOCK - uiSize);
    return fseek(cSource.fpFile.get(), static_cast<long>(uiIndex) * SIZE32KBLOCK, SEEK_SET) == 0 &&
           fread(paucBlock, 1, uiSize, cSource.fpFile.get()) == uiSize;
}

BOOL CZelk::VerifyChainBlock(CTxSource& cSource, CDirEntry& cDirEntry, std::vector<USHORT>& ausPos32KBlock,
                             size_t uiCountWritten, size_t uiIndex, UCHAR* paucBlock) {
    std::unique_ptr<UCHAR[]> paucRead = New32KBlock();
    if (!paucRead) return FALSE;
    std::unique_ptr<CEnd512ByteBlock[]> pacEnd = New32KBlockEnds();
    if (!pacEnd) return FALSE;
    CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
    const size_t uiCount = ausPos32KBlock.size();
    // Blocks to check, each with whether it must be written first.
    std::vector<std::pair<size_t, BOOL>> acTodo = {{uiIndex, FALSE}};
    while (!acTodo.empty()) {
        size_t uiAt = acTodo.back().first;
        BOOL bWrite = acTodo.back().second;
        acTodo.pop_back();
        if (!ReadSourceBlock(cSource, cDirEntry, uiAt, paucBlock)) {
            LogError(CZELK_ERROR_READ, "error reading from file '%s'", cSource.pszPathFile);
            return FALSE;
        }
        for (;;) {
            UINT uiPrev = uiAt > 0 ? ausPos32KBlock[uiAt - 1] : CZELK_NOBLOCK;
            UINT uiNext = uiAt + 1 < uiCount ? ausPos32KBlock[uiAt + 1] : CZELK_NOBLOCK;
            if (bWrite) {
                if (!Tx32KBlock(paucBlock, ausPos32KBlock[uiAt], uiPrev, uiNext)) return FALSE;
                if (m_pWatch) m_pWatch->OnBlockWritten(ausPos32KBlock[uiAt], paucBlock, m_bUseExternalFlash);
            }
            if (!Rx32KBlock(paucRead.get(), ausPos32KBlock[uiAt], pacEnd.get())) return FALSE;
            if (memcmp(paucRead.get(), paucBlock, SIZE32KBLOCK) == 0 &&
                CheckBlockPages(paucRead.get(), pacEnd.get(), m_bUseExternalFlash, uiPrev, uiNext).IsSound())
                break;
            // Marked bad, counted as the scan counts it; the replacement is
            // one more block in use.
            UINT uiPosNew = FindFirstFree32KBlockSelected();
            if (uiPosNew == CZELK_NOBLOCK || cDirHeader.m_usCount32KBlockRemaining == 0) {
                LogError(CZELK_ERROR_MEMORY, "not enough memory on device to upload '%s'", cSource.pszPathFile);
                return FALSE;
            }
            USHORT usPosOld = ausPos32KBlock[uiAt];
            m_cDirBlock.m_auc32KBlockUsed[usPosOld] = BLOCKSTATE_BAD;
            m_cDirBlock.m_auc32KBlockUsed[uiPosNew] = BLOCKSTATE_USED;
            m_cDirBlock.m_ausFAT[uiPosNew] = m_cDirBlock.m_ausFAT[usPosOld];
            m_cDirBlock.m_ausFAT[usPosOld] = 0;
            if (uiAt == 0)
                cDirEntry.m_usPos32KBlock = static_cast<USHORT>(uiPosNew);
            else
                m_cDirBlock.m_ausFAT[ausPos32KBlock[uiAt - 1]] = static_cast<USHORT>(uiPosNew);
            cDirHeader.m_usCount32KBlockBad += 1;
            cDirHeader.m_usCount32KBlockUsed += 1;
            cDirHeader.m_usCount32KBlockRemaining -= 1;
            ausPos32KBlock[uiAt] = static_cast<USHORT>(uiPosNew);
            bWrite = TRUE;
            // The written neighbours name the old position in their trailers.
            if (uiAt > 0) acTodo.push_back({uiAt - 1, TRUE});
            if (uiAt + 1 < uiCountWritten) acTodo.push_back({uiAt + 1, TRUE});
        }
    }
    return TRUE;
}

BOOL CZelk::TxFile(char* pszPathFile, PFPROGRESS pfProgress) { return TxFile(pszPathFile, nullptr, pfProgress); }

BOOL CZelk::TxFile(char* pszPathFile, const char* pszNameStored, PFPROGRESS pfProgress) {
    CTxSource cSource;
    if (!OpenTxSource(pszPathFile, cSource)) return FALSE;
    cSource.pszNameStored = pszNameStored;
    std::unique_ptr<UCHAR[]> paucBlock = New32KBlock();
    if (!paucBlock) return FALSE;
    CImageGuard cImageGuard(m_cDirBlock);
    if (!cImageGuard.IsAllocated()) {
        LogError(CZELK_ERROR_ALLOC, "new failed");
        return FALSE;
    }
    // The blocks that the image lists must be where it says, or a free-looking
    // block may be a listed file's: a damaged image takes no upload.
    if (!CheckImage()) return FALSE;
    cImageGuard.Save();
    CDirEntry* pcDirEntry = ReserveEntry(cSource);
    if (!pcDirEntry || !AllocateChain(*pcDirEntry)) return FALSE;
    if (!TxChain(cSource, *pcDirEntry, paucBlock.get(), cImageGuard.GetSaved(), pfProgress)) return FALSE;
    IOOutro();
    cImageGuard.Commit();
    return TRUE;
}
