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
// files, the only ones it removes (with the half-written files of its
// writers).
const size_t SIZEDIGEST = 64;

BOOL IsCacheName(const char* pszName) {
    if (IsHostWriterTemp(pszName)) return TRUE;
    size_t uiLength = strlen(pszName);
    // The length check comes first so that the comparison at offset 64 and the digit loop stay
    // inside the name. Upper-case digits do not match.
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
        // lstat does not follow links, so a symbolic link or folder with a fitting name is neither
        // counted nor removed. A file gone since readdir is skipped too.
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
    // An empty file counts as a miss, as does a symbolic link.
    if (lstat(sPath.c_str(), &cStat) != 0 || !S_ISREG(cStat.st_mode) || cStat.st_size == 0) return FALSE;
    // Null times mean now. CacheTrim sorts by this modification time, so a hit moves the file to
    // the end of the removal order. The result is ignored: a failed renewal still leaves a usable
    // file.
    utimensat(AT_FDCWD, sPath.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return TRUE;
}

BOOL CCacheWriter::Open(const std::string& sPath, std::string& sReason) {
    const std::string sFolder = sPath.substr(0, sPath.rfind('/'));
    // The folder has to exist before the writer can create its file there; mode 0600 keeps the
    // file to its owner.
    if (MakeUserFolder(sFolder) != 0 || !m_cWriter.Open(sPath, 0600)) {
        sReason = "unable to write to the cache '" + sFolder + "'";
        return FALSE;
    }
    m_sFolder = sFolder;
    return TRUE;
}

BOOL CCacheWriter::Write(const UCHAR* puc, size_t uiSize) { return m_cWriter.Write(puc, uiSize); }

BOOL CCacheWriter::WriteStart(const UCHAR* puc, size_t uiSize) { return m_cWriter.WriteAt(puc, uiSize, 0); }

BOOL CCacheWriter::Commit(std::string& sReason) {
    if (m_cWriter.Commit()) return TRUE;
    sReason = "unable to write to the cache '" + m_sFolder + "'";
    return FALSE;
}

void CacheTrim(const std::string& sFolder, long long llSizeMax, const std::set<std::string>& asKeep) {
    std::vector<CCacheFile> acFile = ListCache(sFolder);
    long long llSize = 0;
    for (const CCacheFile& c : acFile) llSize += c.llSize;
    // Oldest first; nanoseconds decide between files of the same second.
    std::sort(acFile.begin(), acFile.end(), [](const CCacheFile& a, const CCacheFile& b) {
        return a.cTime.tv_sec != b.cTime.tv_sec ? a.cTime.tv_sec < b.cTime.tv_sec : a.cTime.tv_nsec < b.cTime.tv_nsec;
    });
    for (const CCacheFile& c : acFile) {
        // With files of 400, 300 and 500 bytes, oldest first, and a limit of 1000, the total of
        // 1200 drops to 800 after the first removal and the loop ends.
        if (llSize <= llSizeMax) break;
        // A kept file still counts in the total, so the cache can stay above the limit when the
        // others are gone.
        if (asKeep.count(c.sPath)) continue;
        // Only a successful removal lowers the total; after a failure the next oldest file is
        // tried.
        if (unlink(c.sPath.c_str()) == 0) llSize -= c.llSize;
    }
}

BOOL CacheClear(const std::string& sFolder, int& iCount) {
    iCount = 0;
    BOOL bAll = TRUE;
    // A failure does not end the loop, so the remaining files are still removed. A missing folder
    // gives a count of 0 and TRUE.
    for (const CCacheFile& c : ListCache(sFolder)) {
        if (unlink(c.sPath.c_str()) == 0)
            iCount++;
        else
            bAll = FALSE;
    }
    return bAll;
}
