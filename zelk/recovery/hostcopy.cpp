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
#include <new>
#include <set>

#include "zelk/fs/userdir.h"

int (*g_pfSyncHostCopy)(int iFd) = fsync;

namespace {

// File layout: magic, key length (32-bit little endian), key, generation
// count (32-bit), then the generations newest first, each a 32-bit flag word
// and the 32 KB block; from the third version on, a 32-bit count of listed
// files and their records. Flag bit 0: on the player; bit 1 (from the second
// version on): held by the player when this host began an unfinished write
// of block 0. Files of the two versions before are still read: the first
// knew no such write, neither kept a list (theirs is what their generations
// list).
const char g_acMagic[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '4'};
const char g_acMagicNoList[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '3'};
const char g_acMagicOld[8] = {'Z', 'E', 'L', 'K', 'D', 'I', 'R', '2'};
const UINT FLAG_ONPLAYER = 1;
const UINT FLAG_WRITEPENDING = 2;
const size_t SIZEGENERATION = 4 + sizeof(CDirBlock);
// A listed file's record: first block and count (16 bits each), size
// (32 bits), the four property bytes.
const size_t SIZELISTED = 12;
const size_t SIZEKEYMAX = PATH_MAX + 64;

void PutU32(std::vector<UCHAR>& auc, UINT ui) {
    for (int i = 0; i < 4; i++) auc.push_back(static_cast<UCHAR>(ui >> (8 * i)));
}

void PutU16(std::vector<UCHAR>& auc, UINT ui) {
    auc.push_back(static_cast<UCHAR>(ui));
    auc.push_back(static_cast<UCHAR>(ui >> 8));
}

BOOL GetU32(const std::vector<UCHAR>& auc, size_t& uiPos, UINT& ui) {
    if (auc.size() - uiPos < 4) return FALSE;
    ui = 0;
    for (int i = 0; i < 4; i++) ui |= static_cast<UINT>(auc[uiPos + i]) << (8 * i);
    uiPos += 4;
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

BOOL WriteAll(int iFd, const UCHAR* puc, size_t uiSize) {
    while (uiSize > 0) {
        ssize_t l = write(iFd, puc, uiSize);
        if (l < 0 && errno == EINTR) continue;
        if (l <= 0) return FALSE;
        puc += l;
        uiSize -= static_cast<size_t>(l);
    }
    return TRUE;
}

BOOL ReadWhole(const std::string& sPath, std::vector<UCHAR>& auc) {
    int iFd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) return FALSE;
    const size_t uiMax =
        sizeof(g_acMagic) + 8 + SIZEKEYMAX + HOSTCOPY_GENERATIONS * SIZEGENERATION + 4 + HOSTCOPY_LISTED * SIZELISTED;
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

BOOL SameListed(const CListedFile& c1, const CListedFile& c2) {
    return c1.uiPos32KBlock == c2.uiPos32KBlock && c1.uiCount32KBlock == c2.uiCount32KBlock &&
           static_cast<int32_t>(c1.lSize) == static_cast<int32_t>(c2.lSize) &&
           memcmp(c1.aucProperty, c2.aucProperty, sizeof(c1.aucProperty)) == 0;
}

// The list as it is built: newest first, each file once, the oldest past
// HOSTCOPY_LISTED dropped. A record that names no chain (no block, or the
// directory's own block 0) is no file.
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
        if (!m_setSeen.insert({ulBlocks, ulContent}).second) return;
        m_acListed.push_back(cListed);
    }
    // The files that pcDirBlock (null: none) lists, in its order.
    void AddDirectory(const CDirBlock* pcDirBlock) {
        if (!pcDirBlock) return;
        for (UINT ui = 0; ui < GetCountSlot(*pcDirBlock); ui++) {
            const CDirEntry& cEntry = pcDirBlock->m_acDirEntry[ui];
            CListedFile cListed;
            cListed.uiPos32KBlock = cEntry.m_usPos32KBlock;
            cListed.uiCount32KBlock = cEntry.m_usCount32KBlock;
            cListed.lSize = cEntry.m_lSize;
            memcpy(cListed.aucProperty, cEntry.m_aucProperty, sizeof(cListed.aucProperty));
            Add(cListed);
        }
    }
    std::vector<CListedFile>& Get() { return m_acListed; }

    static void Put(std::vector<UCHAR>& auc, const CListedFile& cListed) {
        PutU16(auc, cListed.uiPos32KBlock);
        PutU16(auc, cListed.uiCount32KBlock);
        PutU32(auc, static_cast<UINT>(static_cast<int32_t>(cListed.lSize)));
        auc.insert(auc.end(), cListed.aucProperty, cListed.aucProperty + sizeof(cListed.aucProperty));
    }

private:
    std::vector<CListedFile> m_acListed;
    std::set<std::pair<uint64_t, uint64_t>> m_setSeen;
};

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

BOOL CHostCopy::Read(BOOL bExternal, std::vector<CHostCopyGeneration>& acGeneration,
                     std::vector<CListedFile>& acListed) const {
    acGeneration.clear();
    acListed.clear();
    std::string sPath = GetPath(bExternal);
    std::vector<UCHAR> auc;
    if (sPath.empty() || !ReadWhole(sPath, auc)) return FALSE;
    size_t uiPos = sizeof(g_acMagic);
    UINT uiSizeKey = 0, uiCount = 0, uiCountListed = 0;
    if (auc.size() < uiPos) return FALSE;
    const BOOL bOld = memcmp(auc.data(), g_acMagicOld, sizeof(g_acMagicOld)) == 0;
    const BOOL bNoList = bOld || memcmp(auc.data(), g_acMagicNoList, sizeof(g_acMagicNoList)) == 0;
    if (!bNoList && memcmp(auc.data(), g_acMagic, sizeof(g_acMagic)) != 0) return FALSE;
    if (!GetU32(auc, uiPos, uiSizeKey) || uiSizeKey > auc.size() - uiPos) return FALSE;
    // Another player's file under the same name (a hash collision) is not ours.
    if (std::string(reinterpret_cast<const char*>(auc.data() + uiPos), uiSizeKey) != m_sKey) return FALSE;
    uiPos += uiSizeKey;
    if (!GetU32(auc, uiPos, uiCount) || uiCount > HOSTCOPY_GENERATIONS ||
        (auc.size() - uiPos) / SIZEGENERATION < uiCount)
        return FALSE;
    const size_t uiPosListed = uiPos + uiCount * SIZEGENERATION;
    if (bNoList) {
        if (uiPosListed != auc.size()) return FALSE;
    } else {
        size_t uiPosRecord = uiPosListed;
        if (!GetU32(auc, uiPosRecord, uiCountListed) || uiCountListed > HOSTCOPY_LISTED ||
            auc.size() - uiPosRecord != uiCountListed * SIZELISTED)
            return FALSE;
    }
    CListedSet cListed;
    for (UINT ui = 0; ui < uiCount; ui++) {
        CHostCopyGeneration cGeneration;
        UINT uiFlags = 0;
        GetU32(auc, uiPos, uiFlags);
        cGeneration.bOnPlayer = (uiFlags & FLAG_ONPLAYER) ? TRUE : FALSE;
        cGeneration.bWritePending = !bOld && (uiFlags & FLAG_WRITEPENDING) ? TRUE : FALSE;
        cGeneration.pcDirBlock.reset(new (std::nothrow) CDirBlock);
        if (!cGeneration.pcDirBlock) break;
        memcpy(cGeneration.pcDirBlock.get(), auc.data() + uiPos, sizeof(CDirBlock));
        uiPos += sizeof(CDirBlock);
        if (bNoList) cListed.AddDirectory(cGeneration.pcDirBlock.get());
        acGeneration.push_back(std::move(cGeneration));
    }
    uiPos = uiPosListed + 4;
    for (UINT ui = 0; ui < uiCountListed; ui++, uiPos += SIZELISTED) {
        const UCHAR* puc = auc.data() + uiPos;
        CListedFile c;
        c.uiPos32KBlock = puc[0] | (static_cast<UINT>(puc[1]) << 8);
        c.uiCount32KBlock = puc[2] | (static_cast<UINT>(puc[3]) << 8);
        memcpy(&c.lSize, puc + 4, sizeof(c.lSize));
        memcpy(c.aucProperty, puc + 8, sizeof(c.aucProperty));
        cListed.Add(c);
    }
    acListed.swap(cListed.Get());
    return TRUE;
}

std::vector<CHostCopyGeneration> CHostCopy::Load(BOOL bExternal) const {
    std::vector<CHostCopyGeneration> acGeneration;
    std::vector<CListedFile> acListed;
    Read(bExternal, acGeneration, acListed);
    return acGeneration;
}

std::vector<CListedFile> CHostCopy::LoadListed(BOOL bExternal) const {
    std::vector<CHostCopyGeneration> acGeneration;
    std::vector<CListedFile> acListed;
    Read(bExternal, acGeneration, acListed);
    return acListed;
}

BOOL CHostCopy::Keep(const CDirBlock& cDirBlock, BOOL bExternal, BOOL bOnPlayer) {
    return Store(&cDirBlock, bOnPlayer, nullptr, FALSE, bExternal);
}

BOOL CHostCopy::KeepBeforeWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal) {
    return Store(pcNew, FALSE, pcHeld, TRUE, bExternal);
}

BOOL CHostCopy::Store(const CDirBlock* pcNew, BOOL bOnPlayer, const CDirBlock* pcHeld, BOOL bMark, BOOL bExternal) {
    if (m_sKey.empty()) return FALSE;
    std::string sDir = GetHostCopyDir();
    if (sDir.empty()) {
        Warn("~/.local/state/zelk", ENOENT);
        return FALSE;
    }
    std::vector<CHostCopyGeneration> acGeneration;
    std::vector<CListedFile> acListedOld;
    Read(bExternal, acGeneration, acListedOld);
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
        acPut.push_back({pcNew, bOnPlayer || bHeld || WasOnPlayer(pcNew), bPending});
    }
    if (bMark && pcHeld && !Same(pcHeld, pcNew)) acPut.push_back({pcHeld, TRUE, TRUE});
    for (const CHostCopyGeneration& c : acGeneration) {
        if (acPut.size() == HOSTCOPY_GENERATIONS) break;
        const CDirBlock* pc = c.pcDirBlock.get();
        if (Same(pc, pcNew) || (bMark && Same(pc, pcHeld))) continue;
        acPut.push_back({pc, c.bOnPlayer, bKeepMarks && c.bWritePending});
    }
    // The files of what is put in come first; the list outlives the
    // generations.
    CListedSet cListed;
    cListed.AddDirectory(pcNew);
    if (bMark) cListed.AddDirectory(pcHeld);
    for (const CListedFile& c : acListedOld) cListed.Add(c);
    const std::vector<CListedFile>& acListed = cListed.Get();
    // Nothing to write when the file already says all of it.
    BOOL bUnchanged = acPut.size() == acGeneration.size() && acListed.size() == acListedOld.size();
    for (size_t ui = 0; bUnchanged && ui < acListed.size(); ui++)
        bUnchanged = SameListed(acListed[ui], acListedOld[ui]);
    for (size_t ui = 0; bUnchanged && ui < acPut.size(); ui++) {
        const CHostCopyGeneration& c = acGeneration[ui];
        bUnchanged = Same(acPut[ui].pcDirBlock, c.pcDirBlock.get()) && acPut[ui].bOnPlayer == c.bOnPlayer &&
                     acPut[ui].bWritePending == c.bWritePending;
    }
    if (bUnchanged) return TRUE;
    int iErrno = MakeUserFolder(sDir);
    if (iErrno != 0) {
        Warn(sDir, iErrno);
        return FALSE;
    }
    std::vector<UCHAR> auc(g_acMagic, g_acMagic + sizeof(g_acMagic));
    auc.reserve(sizeof(g_acMagic) + 12 + m_sKey.size() + acPut.size() * SIZEGENERATION + acListed.size() * SIZELISTED);
    PutU32(auc, static_cast<UINT>(m_sKey.size()));
    auc.insert(auc.end(), m_sKey.begin(), m_sKey.end());
    PutU32(auc, static_cast<UINT>(acPut.size()));
    for (const CPut& c : acPut) {
        PutU32(auc, (c.bOnPlayer ? FLAG_ONPLAYER : 0) | (c.bWritePending ? FLAG_WRITEPENDING : 0));
        const UCHAR* puc = reinterpret_cast<const UCHAR*>(c.pcDirBlock);
        auc.insert(auc.end(), puc, puc + sizeof(CDirBlock));
    }
    PutU32(auc, static_cast<UINT>(acListed.size()));
    for (const CListedFile& c : acListed) CListedSet::Put(auc, c);

    std::string sPath = GetPath(bExternal);
    std::string sTemp = sPath + ".XXXXXX";
    std::vector<char> acTemp(sTemp.begin(), sTemp.end());
    acTemp.push_back('\0');
    int iFd = mkstemp(acTemp.data());
    if (iFd < 0) {
        Warn(sDir, errno);
        return FALSE;
    }
    BOOL bResult = WriteAll(iFd, auc.data(), auc.size()) && g_pfSyncHostCopy(iFd) == 0;
    iErrno = errno;
    if (close(iFd) != 0 && bResult) {
        bResult = FALSE;
        iErrno = errno;
    }
    if (bResult && rename(acTemp.data(), sPath.c_str()) != 0) {
        bResult = FALSE;
        iErrno = errno;
    }
    if (!bResult) {
        unlink(acTemp.data());
        Warn(sPath, iErrno);
        return FALSE;
    }
    // The rename itself reaches the disk with the directory.
    int iFdDir = open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFdDir >= 0) {
        fsync(iFdDir);
        close(iFdDir);
    }
    return TRUE;
}
