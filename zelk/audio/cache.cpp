// The cache of prepared files.
#include "zelk/audio/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelk/fs/userdir.h"

namespace {

// A digest of 64 hexadecimal digits and the extension: the cache's own
// files, the only ones it removes (with their half-written companions).
const size_t SIZEDIGEST = 64;

BOOL IsCacheName(const char* pszName) {
    size_t uiLength = strlen(pszName);
    if (uiLength < SIZEDIGEST + 4 || strncmp(pszName + SIZEDIGEST, ".mp3", 4) != 0) return FALSE;
    for (size_t ui = 0; ui < SIZEDIGEST; ui++)
        if (!strchr("0123456789abcdef", pszName[ui])) return FALSE;
    return TRUE;
}

struct CCacheFile {
    std::string sPath;
    long long llSize;
    struct timespec cTime;
};

// The cache's files; the folder's absence is an empty cache.
std::vector<CCacheFile> ListCache(const std::string& sFolder) {
    std::vector<CCacheFile> acFile;
    DIR* pDir = opendir(sFolder.c_str());
    if (!pDir) return acFile;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (!IsCacheName(pEntry->d_name)) continue;
        std::string sPath = sFolder + "/" + pEntry->d_name;
        struct stat cStat;
        if (lstat(sPath.c_str(), &cStat) != 0 || !S_ISREG(cStat.st_mode)) continue;
        acFile.push_back({sPath, static_cast<long long>(cStat.st_size), cStat.st_mtim});
    }
    closedir(pDir);
    return acFile;
}

}  // namespace

std::string CacheFolder() { return GetUserFolder("XDG_CACHE_HOME", ".cache"); }

std::string CachePath(const std::string& sFolder, const std::string& sDigest) {
    return sFolder + "/" + sDigest + ".mp3";
}

BOOL CacheLookUp(const std::string& sPath) {
    struct stat cStat;
    if (lstat(sPath.c_str(), &cStat) != 0 || !S_ISREG(cStat.st_mode) || cStat.st_size == 0) return FALSE;
    utimensat(AT_FDCWD, sPath.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return TRUE;
}

CCacheWriter::~CCacheWriter() {
    if (m_iFd >= 0) close(m_iFd);
    if (!m_sTemp.empty()) unlink(m_sTemp.c_str());
}

BOOL CCacheWriter::Open(const std::string& sPath, std::string& sReason) {
    const std::string sFolder = sPath.substr(0, sPath.rfind('/'));
    std::string sTemp = sPath + ".XXXXXX";
    m_iFd = MakeUserFolder(sFolder) == 0 ? mkostemp(&sTemp[0], O_CLOEXEC) : -1;
    if (m_iFd < 0) {
        sReason = "unable to write to the cache '" + sFolder + "'";
        return FALSE;
    }
    m_sPath = sPath;
    m_sTemp = sTemp;
    return TRUE;
}

BOOL CCacheWriter::Write(const UCHAR* puc, size_t uiSize) {
    while (uiSize > 0) {
        ssize_t lWritten = write(m_iFd, puc, uiSize);
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten <= 0) return FALSE;
        puc += lWritten;
        uiSize -= static_cast<size_t>(lWritten);
    }
    return TRUE;
}

BOOL CCacheWriter::WriteStart(const UCHAR* puc, size_t uiSize) {
    for (size_t uiDone = 0; uiDone < uiSize;) {
        ssize_t lWritten = pwrite(m_iFd, puc + uiDone, uiSize - uiDone, static_cast<off_t>(uiDone));
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten <= 0) return FALSE;
        uiDone += static_cast<size_t>(lWritten);
    }
    return TRUE;
}

BOOL CCacheWriter::Commit(std::string& sReason) {
    BOOL bWritten = fsync(m_iFd) == 0;
    if (close(m_iFd) != 0) bWritten = FALSE;
    m_iFd = -1;
    if (!bWritten || rename(m_sTemp.c_str(), m_sPath.c_str()) != 0) {
        sReason = "unable to write to the cache '" + m_sPath.substr(0, m_sPath.rfind('/')) + "'";
        return FALSE;
    }
    m_sTemp.clear();
    return TRUE;
}

void CacheTrim(const std::string& sFolder, long long llSizeMax, const std::set<std::string>& asKeep) {
    std::vector<CCacheFile> acFile = ListCache(sFolder);
    long long llSize = 0;
    for (const CCacheFile& c : acFile) llSize += c.llSize;
    std::sort(acFile.begin(), acFile.end(), [](const CCacheFile& a, const CCacheFile& b) {
        return a.cTime.tv_sec != b.cTime.tv_sec ? a.cTime.tv_sec < b.cTime.tv_sec : a.cTime.tv_nsec < b.cTime.tv_nsec;
    });
    for (const CCacheFile& c : acFile) {
        if (llSize <= llSizeMax) break;
        if (asKeep.count(c.sPath)) continue;
        if (unlink(c.sPath.c_str()) == 0) llSize -= c.llSize;
    }
}

BOOL CacheClear(const std::string& sFolder, int& iCount) {
    iCount = 0;
    BOOL bAll = TRUE;
    for (const CCacheFile& c : ListCache(sFolder)) {
        if (unlink(c.sPath.c_str()) == 0)
            iCount++;
        else
            bAll = FALSE;
    }
    return bAll;
}
