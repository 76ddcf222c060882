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

#ifdef ZELK_HAVE_AUDIO
extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}
#include <memory>
#endif

namespace {

// A digest of 64 hexadecimal digits and the extension: the cache's own
// files, the only ones it removes (with their half-written companions).
const size_t SIZEDIGEST = 64;

// Only the first 68 characters are checked, so a name that goes on after ".mp3" passes too. That
// is how the temporary files of CacheStore, ".mp3." and six more characters, get listed and
// removed.
BOOL IsCacheName(const char* pszName) {
    size_t uiLength = strlen(pszName);
    if (uiLength < SIZEDIGEST + 4 || strncmp(pszName + SIZEDIGEST, ".mp3", 4) != 0) return FALSE;
    for (size_t ui = 0; ui < SIZEDIGEST; ui++)
        if (!strchr("0123456789abcdef", pszName[ui])) return FALSE;
    return TRUE;
}

// Creates the folder and its parents, for the user alone.
BOOL MakeFolder(const std::string& sFolder) {
    // Makes one folder per pass, parents first: "/a/b" gives "/a" at 2 and "/a/b" at 4. Starting
    // at 1 skips the leading slash, which would give an empty path.
    for (size_t uiAt = 1; uiAt <= sFolder.size(); uiAt++) {
        if (uiAt < sFolder.size() && sFolder[uiAt] != '/') continue;
        std::string sPart = sFolder.substr(0, uiAt);
        if (mkdir(sPart.c_str(), 0700) != 0 && errno != EEXIST) return FALSE;
    }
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
        // lstat does not follow links, so a symbolic link with a matching name is neither counted
        // nor removed. An entry that vanished since readdir is skipped.
        if (lstat(sPath.c_str(), &cStat) != 0 || !S_ISREG(cStat.st_mode)) continue;
        acFile.push_back({sPath, static_cast<long long>(cStat.st_size), cStat.st_mtim});
    }
    closedir(pDir);
    return acFile;
}

}  // namespace

std::string CacheFolder() { return GetUserFolder("XDG_CACHE_HOME", ".cache"); }

// The name depends on both settings and source, so a change in either leads to another file. The
// result is empty when no digest can be made.
std::string CachePath(const std::string& sFolder, const std::string& sSettings, const std::vector<UCHAR>& aucSource) {
#ifdef ZELK_HAVE_AUDIO
    std::unique_ptr<AVSHA, void (*)(void*)> pSha(av_sha_alloc(), av_free);
    if (!pSha || av_sha_init(pSha.get(), 256) < 0) return "";
    // The extra byte is the string's terminating null. It separates the two inputs: settings "ab"
    // with source "c" would otherwise hash like "a" with "bc".
    av_sha_update(pSha.get(), reinterpret_cast<const uint8_t*>(sSettings.data()), sSettings.size() + 1);
    av_sha_update(pSha.get(), aucSource.data(), aucSource.size());
    uint8_t aucDigest[32];
    av_sha_final(pSha.get(), aucDigest);
    std::string sName;
    char sz[3];
    for (uint8_t uc : aucDigest) {
        // Two digits per byte, 10 becoming "0a", make the 32 bytes the 64 digits IsCacheName
        // expects.
        snprintf(sz, sizeof(sz), "%02x", uc);
        sName += sz;
    }
    return sFolder + "/" + sName + ".mp3";
#else
    (void)sFolder;
    (void)sSettings;
    (void)aucSource;
    return "";
#endif
}

BOOL CacheLookUp(const std::string& sPath) {
    struct stat cStat;
    if (lstat(sPath.c_str(), &cStat) != 0 || !S_ISREG(cStat.st_mode) || cStat.st_size == 0) return FALSE;
    // A hit renews the modification time, by which CacheTrim sorts, so files unused the longest go
    // first. A failure here still counts as a hit.
    utimensat(AT_FDCWD, sPath.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return TRUE;
}

BOOL CacheStore(const std::string& sPath, const std::vector<UCHAR>& aucPrepared, std::string& sReason) {
    const std::string sFolder = sPath.substr(0, sPath.rfind('/'));
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the target in one step. Readers never see a partial file under the final name.
    std::string sTemp = sPath + ".XXXXXX";
    int iFd = MakeFolder(sFolder) ? mkstemp(&sTemp[0]) : -1;
    if (iFd < 0) {
        sReason = "unable to write to the cache '" + sFolder + "'";
        return FALSE;
    }
    size_t uiDone = 0;
    while (uiDone < aucPrepared.size()) {
        ssize_t lWritten = write(iFd, aucPrepared.data() + uiDone, aucPrepared.size() - uiDone);
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten <= 0) break;
        uiDone += static_cast<size_t>(lWritten);
    }
    // The data is synced before the rename, so that the final name is not given to content the
    // disk has refused.
    BOOL bWritten = uiDone == aucPrepared.size() && fsync(iFd) == 0;
    if (close(iFd) != 0) bWritten = FALSE;
    if (!bWritten || rename(sTemp.c_str(), sPath.c_str()) != 0) {
        unlink(sTemp.c_str());
        sReason = "unable to write to the cache '" + sFolder + "'";
        return FALSE;
    }
    return TRUE;
}

// Removes the oldest files until the total fits: 40, 30 and 50 with a limit of 70 lose the first
// two, going from 120 to 80 to 50. Kept files count towards the total, which may therefore stay
// above the limit. Their paths must be spelled as CachePath builds them from the same folder.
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

// A failed removal does not stop the others, and a missing folder gives TRUE with a count of 0.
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
