// The host copy store: one file per player memory, a few generations each
// and the list of every file they listed.
#include "zelk/recovery/hostcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "zelk/fs/hostwriter.h"
#include "zelk/fs/userdir.h"

namespace {

// File layout: magic, key length (32-bit little endian), key, generation
// count (32-bit), then the generations newest first, each a 32-bit flag word
// and the 32 KB block (from the fourth version on, followed by one record
// per entry: the proof of its file); from the third version on, a 32-bit
// count of listed files and their records (from the fourth, each with its
// proof). Flag bit 0: on the player; bit 1 (from the second version on):
// held by the player when this host began an unfinished write of block 0.
// Files of the versions before are still read, their files without proof:
// the first knew no such write, the first two kept no list (theirs is what
// their generations list). From the sixth version on, the list is followed
// by the runs: the highest number given (32-bit), their count (32-bit) and
// each newest first: its number and time (32-bit each), the length of its
// switches (16-bit) and their bytes, the 32 KB block and a proof record per
// entry, as a generation's.
const char g_acMagic[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '6'};
const char g_acMagicNoRuns[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '5'};
const char g_acMagicNoProof[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '4'};
const char g_acMagicNoList[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '3'};
const char g_acMagicOld[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '2'};
const UINT FLAG_ONPLAYER = 1;
const UINT FLAG_WRITEPENDING = 2;
const size_t SIZEGENERATION = 4 + sizeof(CDirBlock);
// A listed file's record: first block and count (16 bits each), size
// (32 bits), the four property bytes; from the fourth version on, a 16-bit
// count of proven blocks (0: no proof, else the block count), per block its
// position (16 bits) and the hash of its page 0 (64 bits), and when there
// are any the hashes of the page that holds the file's end and of the one
// after it (64 bits each).
const size_t SIZELISTED = 12;

void PutU32(std::vector<UCHAR>& auc, UINT ui) {
    for (int i = 0; i < 4; i++) auc.push_back(static_cast<UCHAR>(ui >> (8 * i)));
}

void PutU16(std::vector<UCHAR>& auc, UINT ui) {
    auc.push_back(static_cast<UCHAR>(ui));
    auc.push_back(static_cast<UCHAR>(ui >> 8));
}

void PutU64(std::vector<UCHAR>& auc, uint64_t ul) {
    for (int i = 0; i < 8; i++) auc.push_back(static_cast<UCHAR>(ul >> (8 * i)));
}

// The uiBytes little-endian bytes at uiPos; FALSE when the file ends first.
BOOL GetLittleEndian(const std::vector<UCHAR>& auc, size_t& uiPos, size_t uiBytes, uint64_t& ul) {
    if (auc.size() - uiPos < uiBytes) return FALSE;
    ul = 0;
    for (size_t ui = 0; ui < uiBytes; ui++) ul |= static_cast<uint64_t>(auc[uiPos + ui]) << (8 * ui);
    uiPos += uiBytes;
    return TRUE;
}

BOOL GetU64(const std::vector<UCHAR>& auc, size_t& uiPos, uint64_t& ul) { return GetLittleEndian(auc, uiPos, 8, ul); }

BOOL GetU16(const std::vector<UCHAR>& auc, size_t& uiPos, UINT& ui) {
    uint64_t ul = 0;
    if (!GetLittleEndian(auc, uiPos, 2, ul)) return FALSE;
    ui = static_cast<UINT>(ul);
    return TRUE;
}

BOOL GetU32(const std::vector<UCHAR>& auc, size_t& uiPos, UINT& ui) {
    uint64_t ul = 0;
    if (!GetLittleEndian(auc, uiPos, 4, ul)) return FALSE;
    ui = static_cast<UINT>(ul);
    return TRUE;
}

// FNV-1a: the key is kept whole in the file, the hash only names it.
uint64_t Hash(const std::string& s) {
    uint64_t ul = 0xCBF29CE484222325ULL;
    for (unsigned char uc : s) {
        ul ^= uc;
        ul *= 0x100000001B3ULL;
    }
    return ul;
}

BOOL ReadWhole(const std::string& sPath, std::vector<UCHAR>& auc) {
    int iFd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return FALSE;
    const size_t uiMax = HOSTCOPY_SIZEMAX;
    UCHAR auc4K[4096];
    BOOL bResult = TRUE;
    for (;;) {
        ssize_t l = read(iFd, auc4K, sizeof(auc4K));
        if (l < 0 && errno == EINTR) continue;
        if (l < 0 || auc.size() + static_cast<size_t>(l) > uiMax) bResult = FALSE;
        if (l <= 0 || !bResult) break;
        auc.insert(auc.end(), auc4K, auc4K + l);
    }
    close(iFd);
    return bResult;
}

// Bytes of cListed's record.
size_t GetSizeRecord(const CListedFile& cListed) {
    const size_t uiCount = cListed.aulPage0.size();
    return SIZELISTED + 2 + uiCount * 10 + (uiCount ? 16 : 0);
}

// Bytes of a run with the records acProof, but for its switches.
size_t GetSizeRun(const std::vector<CListedFile>& acProof) {
    size_t uiSize = 10 + sizeof(CDirBlock);
    for (const CListedFile& c : acProof) uiSize += GetSizeRecord(c);
    return uiSize;
}

void PutRecord(std::vector<UCHAR>& auc, const CListedFile& cListed) {
    PutU16(auc, cListed.uiPos32KBlock);
    PutU16(auc, cListed.uiCount32KBlock);
    PutU32(auc, static_cast<UINT>(static_cast<int32_t>(cListed.lSize)));
    auc.insert(auc.end(), cListed.aucProperty, cListed.aucProperty + sizeof(cListed.aucProperty));
    PutU16(auc, static_cast<UINT>(cListed.aulPage0.size()));
    for (size_t ui = 0; ui < cListed.aulPage0.size(); ui++) {
        PutU16(auc, cListed.auiChain[ui]);
        PutU64(auc, cListed.aulPage0[ui]);
    }
    if (cListed.aulPage0.empty()) return;
    PutU64(auc, cListed.ulPageEnd);
    PutU64(auc, cListed.ulPageAfter);
}

// A record at uiPos; bProof: of a version that keeps proofs. A proof must
// name as many blocks as the record counts, each one a block of a memory.
BOOL GetRecord(const std::vector<UCHAR>& auc, size_t& uiPos, BOOL bProof, CListedFile& c) {
    c = CListedFile();
    UINT uiSize = 0;
    if (!GetU16(auc, uiPos, c.uiPos32KBlock) || !GetU16(auc, uiPos, c.uiCount32KBlock) || !GetU32(auc, uiPos, uiSize) ||
        auc.size() - uiPos < sizeof(c.aucProperty))
        return FALSE;
    c.lSize = static_cast<int32_t>(uiSize);
    memcpy(c.aucProperty, auc.data() + uiPos, sizeof(c.aucProperty));
    uiPos += sizeof(c.aucProperty);
    if (!bProof) return TRUE;
    UINT uiCount = 0;
    if (!GetU16(auc, uiPos, uiCount)) return FALSE;
    if (uiCount == 0) return TRUE;
    if (uiCount != c.uiCount32KBlock || (auc.size() - uiPos) / 10 < uiCount) return FALSE;
    for (UINT ui = 0; ui < uiCount; ui++) {
        UINT uiBlock = 0;
        uint64_t ul = 0;
        GetU16(auc, uiPos, uiBlock);
        GetU64(auc, uiPos, ul);
        if (uiBlock == 0 || uiBlock >= CDIRBLOCK_MAX32KBLOCK) return FALSE;
        c.auiChain.push_back(uiBlock);
        c.aulPage0.push_back(ul);
    }
    return GetU64(auc, uiPos, c.ulPageEnd) && GetU64(auc, uiPos, c.ulPageAfter);
}

// The list as it is built: newest first, each file once, the oldest past
// HOSTCOPY_LISTED dropped. A record that names no chain (no block, or the
// directory's own block 0) is no file. Two records of the same fields are
// two files when both prove their content and the proofs differ.
class CListedSet {
public:
    void Add(const CListedFile& cListed) {
        if (m_acListed.size() == HOSTCOPY_LISTED || cListed.uiPos32KBlock == 0 || cListed.uiCount32KBlock == 0) return;
        const uint64_t ulBlocks = (static_cast<uint64_t>(cListed.uiPos32KBlock) << 32) | cListed.uiCount32KBlock;
        const uint64_t ulContent =
            (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(cListed.lSize))) << 32) |
            (static_cast<uint64_t>(cListed.aucProperty[0]) << 24) |
            (static_cast<uint64_t>(cListed.aucProperty[1]) << 16) |
            (static_cast<uint64_t>(cListed.aucProperty[2]) << 8) | cListed.aucProperty[3];
        std::vector<size_t>& auiSame = m_mapSeen[{ulBlocks, ulContent}];
        for (size_t ui : auiSame) {
            if (IsSameRecord(m_acListed[ui], cListed)) return;
        }
        auiSame.push_back(m_acListed.size());
        m_acListed.push_back(cListed);
    }
    // The files that pcDirBlock (null: none) lists, in its order, each with
    // its proof in pacProof (null: none) when there is one.
    void AddDirectory(const CDirBlock* pcDirBlock, const std::vector<CListedFile>* pacProof = nullptr) {
        if (!pcDirBlock) return;
        for (UINT ui = 0; ui < GetCountSlot(*pcDirBlock); ui++) {
            if (pacProof && ui < pacProof->size() && IsProofOf((*pacProof)[ui], *pcDirBlock, ui))
                Add((*pacProof)[ui]);
            else
                Add(GetListedFields(pcDirBlock->m_acDirEntry[ui]));
        }
    }
    std::vector<CListedFile>& Get() { return m_acListed; }

private:
    std::vector<CListedFile> m_acListed;
    std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> m_mapSeen;
};

// The proof of each file that cDirBlock lists, one per slot: from
// pacFresh (may be null), else from a kept generation that is the same
// directory, else from the newest proof kept of the same entry and chain.
std::vector<CListedFile> ProveDirectory(const CDirBlock& cDirBlock, const std::vector<CListedFile>* pacFresh,
                                        const std::vector<CHostCopyGeneration>& acGeneration,
                                        const std::vector<CListedFile>& acListed) {
    const UINT uiCount = GetCountSlot(cDirBlock);
    const CHostCopyGeneration* pcSame = nullptr;
    for (const CHostCopyGeneration& c : acGeneration) {
        if (!pcSame && memcmp(c.pcDirBlock.get(), &cDirBlock, sizeof(CDirBlock)) == 0) pcSame = &c;
    }
    std::vector<CListedFile> acProof;
    for (UINT uiSlot = 0; uiSlot < uiCount; uiSlot++) {
        auto Find = [&](const std::vector<CListedFile>& ac) -> const CListedFile* {
            for (const CListedFile& c : ac) {
                if (IsProofOf(c, cDirBlock, uiSlot)) return &c;
            }
            return nullptr;
        };
        const CListedFile* pc = pacFresh ? Find(*pacFresh) : nullptr;
        if (!pc && pcSame && uiSlot < pcSame->acProof.size() && IsProofOf(pcSame->acProof[uiSlot], cDirBlock, uiSlot))
            pc = &pcSame->acProof[uiSlot];
        for (size_t ui = 0; !pc && ui < acGeneration.size(); ui++) pc = Find(acGeneration[ui].acProof);
        if (!pc) pc = Find(acListed);
        acProof.push_back(pc ? *pc : GetListedFields(cDirBlock.m_acDirEntry[uiSlot]));
    }
    return acProof;
}

}  // namespace

std::string GetHostCopyDir() { return GetUserFolder("XDG_STATE_HOME", ".local/state"); }

void CHostCopy::SetKeyPort(int iPortBase) {
    char sz[32];
    snprintf(sz, sizeof(sz), "port 0x%x", static_cast<unsigned>(iPortBase));
    m_sKey = sz;
    snprintf(sz, sizeof(sz), "port-%x", static_cast<unsigned>(iPortBase));
    m_sName = sz;
}

BOOL CHostCopy::SetKeyImage(const char* pszImage) {
    char szReal[PATH_MAX];
    struct stat cStat;
    if (!realpath(pszImage, szReal) || stat(szReal, &cStat) != 0) {
        Warn(pszImage, errno);
        return FALSE;
    }
    char szId[96];
    snprintf(szId, sizeof(szId), " %llu:%llu", static_cast<unsigned long long>(cStat.st_dev),
             static_cast<unsigned long long>(cStat.st_ino));
    m_sKey = std::string("image ") + szReal + szId;
    // A file made anew under the old name may get the old inode back; its
    // birth time, where the file system keeps one, tells them apart.
    struct statx cStatx;
    if (statx(AT_FDCWD, szReal, 0, STATX_BTIME, &cStatx) == 0 && (cStatx.stx_mask & STATX_BTIME)) {
        snprintf(szId, sizeof(szId), " born %lld.%09u", static_cast<long long>(cStatx.stx_btime.tv_sec),
                 static_cast<unsigned>(cStatx.stx_btime.tv_nsec));
        m_sKey += szId;
    }
    snprintf(szId, sizeof(szId), "image-%016llx", static_cast<unsigned long long>(Hash(m_sKey)));
    m_sName = szId;
    return TRUE;
}

std::string CHostCopy::GetPath(BOOL bExternal) const {
    if (m_sKey.empty()) return std::string();
    std::string sDir = GetHostCopyDir();
    if (sDir.empty()) return std::string();
    return sDir + "/" + m_sName + (bExternal ? "-external" : "-internal");
}

void CHostCopy::Warn(const std::string& sWhere, int iErrno) {
    if (m_bWarned) return;
    m_bWarned = TRUE;
    // On standard error: the listing on standard output stays the listing.
    fprintf(stderr, "warning: no host copy of the directory kept in '%s', %s\n", sWhere.c_str(), strerror(iErrno));
}

BOOL CHostCopy::Read(BOOL bExternal, std::vector<CHostCopyGeneration>& acGeneration, std::vector<CListedFile>& acListed,
                     std::vector<CHostCopyRun>& acRun, UINT& uiNumberLast) const {
    acGeneration.clear();
    acListed.clear();
    acRun.clear();
    uiNumberLast = 0;
    std::string sPath = GetPath(bExternal);
    std::vector<UCHAR> auc;
    if (sPath.empty() || !ReadWhole(sPath, auc)) return FALSE;
    size_t uiPos = sizeof(g_acMagic);
    UINT uiSizeKey = 0, uiCount = 0, uiCountListed = 0;
    if (auc.size() < uiPos) return FALSE;
    const BOOL bOld = memcmp(auc.data(), g_acMagicOld, sizeof(g_acMagicOld)) == 0;
    const BOOL bNoList = bOld || memcmp(auc.data(), g_acMagicNoList, sizeof(g_acMagicNoList)) == 0;
    const BOOL bNoProof = bNoList || memcmp(auc.data(), g_acMagicNoProof, sizeof(g_acMagicNoProof)) == 0;
    const BOOL bNoRuns = bNoProof || memcmp(auc.data(), g_acMagicNoRuns, sizeof(g_acMagicNoRuns)) == 0;
    if (!bNoRuns && memcmp(auc.data(), g_acMagic, sizeof(g_acMagic)) != 0) return FALSE;
    if (!GetU32(auc, uiPos, uiSizeKey) || uiSizeKey > auc.size() - uiPos) return FALSE;
    // Another player's file under the same name (a hash collision) is not ours.
    if (std::string(reinterpret_cast<const char*>(auc.data() + uiPos), uiSizeKey) != m_sKey) return FALSE;
    uiPos += uiSizeKey;
    if (!GetU32(auc, uiPos, uiCount) || uiCount > HOSTCOPY_GENERATIONS ||
        (auc.size() - uiPos) / SIZEGENERATION < uiCount)
        return FALSE;
    std::vector<CHostCopyGeneration> acRead;
    for (UINT ui = 0; ui < uiCount; ui++) {
        CHostCopyGeneration cGeneration;
        UINT uiFlags = 0;
        if (!GetU32(auc, uiPos, uiFlags) || auc.size() - uiPos < sizeof(CDirBlock)) return FALSE;
        cGeneration.bOnPlayer = (uiFlags & FLAG_ONPLAYER) ? TRUE : FALSE;
        cGeneration.bWritePending = !bOld && (uiFlags & FLAG_WRITEPENDING) ? TRUE : FALSE;
        cGeneration.pcDirBlock.reset(new (std::nothrow) CDirBlock);
        if (!cGeneration.pcDirBlock) return FALSE;
        memcpy(cGeneration.pcDirBlock.get(), auc.data() + uiPos, sizeof(CDirBlock));
        uiPos += sizeof(CDirBlock);
        for (UINT uiSlot = 0; uiSlot < GetCountSlot(*cGeneration.pcDirBlock); uiSlot++) {
            CListedFile c = GetListedFields(cGeneration.pcDirBlock->m_acDirEntry[uiSlot]);
            if (!bNoProof && !GetRecord(auc, uiPos, TRUE, c)) return FALSE;
            cGeneration.acProof.push_back(c);
        }
        acRead.push_back(std::move(cGeneration));
    }
    CListedSet cListed;
    if (bNoList) {
        for (const CHostCopyGeneration& c : acRead) cListed.AddDirectory(c.pcDirBlock.get());
    } else {
        if (!GetU32(auc, uiPos, uiCountListed) || uiCountListed > HOSTCOPY_LISTED) return FALSE;
        for (UINT ui = 0; ui < uiCountListed; ui++) {
            CListedFile c;
            if (!GetRecord(auc, uiPos, !bNoProof, c)) return FALSE;
            cListed.Add(c);
        }
    }
    std::vector<CHostCopyRun> acRunRead;
    UINT uiLast = 0, uiCountRun = 0;
    if (!bNoRuns) {
        if (!GetU32(auc, uiPos, uiLast) || !GetU32(auc, uiPos, uiCountRun)) return FALSE;
        // Each run takes a whole block: the count cannot pass the bytes.
        if ((auc.size() - uiPos) / sizeof(CDirBlock) < uiCountRun) return FALSE;
        for (UINT ui = 0; ui < uiCountRun; ui++) {
            CHostCopyRun cRun;
            UINT uiTime = 0, uiSizeSwitches = 0;
            if (!GetU32(auc, uiPos, cRun.uiNumber) || !GetU32(auc, uiPos, uiTime) ||
                !GetU16(auc, uiPos, uiSizeSwitches) || uiSizeSwitches > HOSTCOPY_SWITCHESMAX ||
                auc.size() - uiPos < uiSizeSwitches)
                return FALSE;
            // Numbers fall from the newest run to the oldest, none above the
            // highest given.
            if (cRun.uiNumber == 0 || cRun.uiNumber > uiLast ||
                (!acRunRead.empty() && cRun.uiNumber >= acRunRead.back().uiNumber))
                return FALSE;
            cRun.lTimeRun = static_cast<int32_t>(uiTime);
            cRun.sSwitches.assign(reinterpret_cast<const char*>(auc.data() + uiPos), uiSizeSwitches);
            uiPos += uiSizeSwitches;
            if (auc.size() - uiPos < sizeof(CDirBlock)) return FALSE;
            cRun.pcDirBlock.reset(new (std::nothrow) CDirBlock);
            if (!cRun.pcDirBlock) return FALSE;
            memcpy(cRun.pcDirBlock.get(), auc.data() + uiPos, sizeof(CDirBlock));
            uiPos += sizeof(CDirBlock);
            for (UINT uiSlot = 0; uiSlot < GetCountSlot(*cRun.pcDirBlock); uiSlot++) {
                CListedFile c;
                if (!GetRecord(auc, uiPos, TRUE, c)) return FALSE;
                cRun.acProof.push_back(c);
            }
            acRunRead.push_back(std::move(cRun));
        }
    }
    if (uiPos != auc.size()) return FALSE;
    acGeneration.swap(acRead);
    acListed.swap(cListed.Get());
    acRun.swap(acRunRead);
    uiNumberLast = uiLast;
    return TRUE;
}

struct CHostCopy::CContent {
    std::vector<CHostCopyGeneration> acGeneration;
    std::vector<CListedFile> acListed;
    std::vector<CHostCopyRun> acRun;
    UINT uiNumberLast = 0;
};

CHostCopy::CContent CHostCopy::ReadContent(BOOL bExternal) const {
    CContent c;
    Read(bExternal, c.acGeneration, c.acListed, c.acRun, c.uiNumberLast);
    return c;
}

std::vector<CHostCopyGeneration> CHostCopy::Load(BOOL bExternal) const { return ReadContent(bExternal).acGeneration; }

std::vector<CListedFile> CHostCopy::LoadListed(BOOL bExternal) const { return ReadContent(bExternal).acListed; }

std::vector<CHostCopyRun> CHostCopy::LoadRuns(BOOL bExternal) const { return ReadContent(bExternal).acRun; }

BOOL CHostCopy::Keep(const CDirBlock& cDirBlock, BOOL bExternal, BOOL bOnPlayer,
                     const std::vector<CListedFile>* pacFresh) {
    return Store(&cDirBlock, bOnPlayer, nullptr, FALSE, bExternal, pacFresh);
}

BOOL CHostCopy::KeepBeforeWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal,
                                const std::vector<CListedFile>* pacFresh, const CRunNote* pcRun) {
    return Store(pcNew, FALSE, pcHeld, TRUE, bExternal, pacFresh, pcRun);
}

BOOL CHostCopy::Store(const CDirBlock* pcNew, BOOL bOnPlayer, const CDirBlock* pcHeld, BOOL bMark, BOOL bExternal,
                      const std::vector<CListedFile>* pacFresh, const CRunNote* pcRun) {
    if (m_sKey.empty()) return FALSE;
    std::string sDir = GetHostCopyDir();
    if (sDir.empty()) {
        Warn("~/.local/state/zelk", ENOENT);
        return FALSE;
    }
    std::vector<CHostCopyGeneration> acGeneration;
    std::vector<CListedFile> acListedOld;
    std::vector<CHostCopyRun> acRun;
    UINT uiNumberLast = 0;
    Read(bExternal, acGeneration, acListedOld, acRun, uiNumberLast);
    // The run's first write: the directory it replaces, newest of the runs.
    const BOOL bNewRun = pcRun && pcHeld && uiNumberLast < UINT32_MAX;
    if (bNewRun) {
        CHostCopyRun cRun;
        cRun.uiNumber = ++uiNumberLast;
        cRun.lTimeRun = pcRun->lTimeRun;
        cRun.sSwitches = pcRun->sSwitches.substr(0, HOSTCOPY_SWITCHESMAX);
        cRun.pcDirBlock.reset(new (std::nothrow) CDirBlock);
        if (cRun.pcDirBlock) {
            memcpy(cRun.pcDirBlock.get(), pcHeld, sizeof(CDirBlock));
            cRun.acProof = ProveDirectory(*pcHeld, nullptr, acGeneration, acListedOld);
            acRun.insert(acRun.begin(), std::move(cRun));
        }
    }
    auto Same = [](const CDirBlock* pc1, const CDirBlock* pc2) {
        return pc1 && pc2 && memcmp(pc1, pc2, sizeof(CDirBlock)) == 0;
    };
    auto WasOnPlayer = [&](const CDirBlock* pc) {
        for (const CHostCopyGeneration& c : acGeneration) {
            if (c.bOnPlayer && Same(c.pcDirBlock.get(), pc)) return TRUE;
        }
        return FALSE;
    };
    struct CPut {
        const CDirBlock* pcDirBlock;
        BOOL bOnPlayer;
        BOOL bWritePending;
        std::vector<CListedFile> acProof;
    };
    // A confirmed write or a sound read ends the mark of an unfinished one,
    // and a new mark replaces it (a host writes block 0 once at a time).
    const BOOL bKeepMarks = !bMark && !bOnPlayer;
    std::vector<CPut> acPut;
    if (pcNew) {
        BOOL bHeld = bMark && Same(pcNew, pcHeld);
        BOOL bPending = bHeld;
        if (bKeepMarks && !acGeneration.empty() && Same(acGeneration[0].pcDirBlock.get(), pcNew))
            bPending = acGeneration[0].bWritePending;
        acPut.push_back({pcNew, bOnPlayer || bHeld || WasOnPlayer(pcNew), bPending,
                         ProveDirectory(*pcNew, pacFresh, acGeneration, acListedOld)});
    }
    if (bMark && pcHeld && !Same(pcHeld, pcNew))
        acPut.push_back({pcHeld, TRUE, TRUE, ProveDirectory(*pcHeld, nullptr, acGeneration, acListedOld)});
    const size_t uiCountNew = acPut.size();
    for (const CHostCopyGeneration& c : acGeneration) {
        if (acPut.size() == HOSTCOPY_GENERATIONS) break;
        const CDirBlock* pc = c.pcDirBlock.get();
        if (Same(pc, pcNew) || (bMark && Same(pc, pcHeld))) continue;
        acPut.push_back({pc, c.bOnPlayer, bKeepMarks && c.bWritePending, c.acProof});
    }
    // The files of what is put in come first; the list outlives the
    // generations.
    CListedSet cListed;
    for (size_t ui = 0; ui < uiCountNew; ui++) cListed.AddDirectory(acPut[ui].pcDirBlock, &acPut[ui].acProof);
    for (const CListedFile& c : acListedOld) cListed.Add(c);
    std::vector<CListedFile>& acListed = cListed.Get();
    // The oldest files go to keep the file within its bound.
    size_t uiSizeAll = sizeof(g_acMagic) + 12 + m_sKey.size();
    for (const CPut& c : acPut) {
        uiSizeAll += SIZEGENERATION;
        for (const CListedFile& cProof : c.acProof) uiSizeAll += GetSizeRecord(cProof);
    }
    uiSizeAll += 8;
    // The newest runs come before the list, the older ones after it: the
    // last HOSTCOPY_RUNS runs are kept while the bound allows.
    size_t uiCountRun = 0;
    auto AddRuns = [&](size_t uiUpTo) {
        for (; uiCountRun < acRun.size() && uiCountRun < uiUpTo; uiCountRun++) {
            const size_t uiSize = GetSizeRun(acRun[uiCountRun].acProof) + acRun[uiCountRun].sSwitches.size();
            if (uiSizeAll + uiSize > HOSTCOPY_SIZEMAX) break;
            uiSizeAll += uiSize;
        }
    };
    AddRuns(HOSTCOPY_RUNS);
    size_t uiCountListed = 0;
    while (uiCountListed < acListed.size() && uiSizeAll + GetSizeRecord(acListed[uiCountListed]) <= HOSTCOPY_SIZEMAX)
        uiSizeAll += GetSizeRecord(acListed[uiCountListed++]);
    acListed.resize(uiCountListed);
    if (uiCountRun == HOSTCOPY_RUNS) AddRuns(acRun.size());
    const BOOL bRunsDropped = uiCountRun < acRun.size();
    acRun.resize(uiCountRun);
    // Nothing to write when the file already says all of it.
    BOOL bUnchanged =
        !bNewRun && !bRunsDropped && acPut.size() == acGeneration.size() && acListed.size() == acListedOld.size();
    for (size_t ui = 0; bUnchanged && ui < acListed.size(); ui++)
        bUnchanged = IsSameRecord(acListed[ui], acListedOld[ui]);
    for (size_t ui = 0; bUnchanged && ui < acPut.size(); ui++) {
        const CHostCopyGeneration& c = acGeneration[ui];
        bUnchanged = Same(acPut[ui].pcDirBlock, c.pcDirBlock.get()) && acPut[ui].bOnPlayer == c.bOnPlayer &&
                     acPut[ui].bWritePending == c.bWritePending && acPut[ui].acProof.size() == c.acProof.size();
        for (size_t uj = 0; bUnchanged && uj < c.acProof.size(); uj++)
            bUnchanged = IsSameRecord(acPut[ui].acProof[uj], c.acProof[uj]);
    }
    if (bUnchanged) return TRUE;
    int iErrno = MakeUserFolder(sDir);
    if (iErrno != 0) {
        Warn(sDir, iErrno);
        return FALSE;
    }
    std::vector<UCHAR> auc(g_acMagic, g_acMagic + sizeof(g_acMagic));
    auc.reserve(uiSizeAll);
    PutU32(auc, static_cast<UINT>(m_sKey.size()));
    auc.insert(auc.end(), m_sKey.begin(), m_sKey.end());
    PutU32(auc, static_cast<UINT>(acPut.size()));
    for (const CPut& c : acPut) {
        PutU32(auc, (c.bOnPlayer ? FLAG_ONPLAYER : 0) | (c.bWritePending ? FLAG_WRITEPENDING : 0));
        const UCHAR* puc = reinterpret_cast<const UCHAR*>(c.pcDirBlock);
        auc.insert(auc.end(), puc, puc + sizeof(CDirBlock));
        for (const CListedFile& cProof : c.acProof) PutRecord(auc, cProof);
    }
    PutU32(auc, static_cast<UINT>(acListed.size()));
    for (const CListedFile& c : acListed) PutRecord(auc, c);
    PutU32(auc, uiNumberLast);
    PutU32(auc, static_cast<UINT>(acRun.size()));
    for (const CHostCopyRun& c : acRun) {
        PutU32(auc, c.uiNumber);
        PutU32(auc, static_cast<UINT>(c.lTimeRun));
        PutU16(auc, static_cast<UINT>(c.sSwitches.size()));
        auc.insert(auc.end(), c.sSwitches.begin(), c.sSwitches.end());
        const UCHAR* puc = reinterpret_cast<const UCHAR*>(c.pcDirBlock.get());
        auc.insert(auc.end(), puc, puc + sizeof(CDirBlock));
        for (const CListedFile& cProof : c.acProof) PutRecord(auc, cProof);
    }

    std::string sPath = GetPath(bExternal);
    CHostWriter cWriter;
    if (!cWriter.Open(sPath, 0600)) {
        Warn(sDir, errno);
        return FALSE;
    }
    if (!cWriter.Write(auc.data(), auc.size()) || !cWriter.Commit()) {
        Warn(sPath, errno);
        return FALSE;
    }
    return TRUE;
}
