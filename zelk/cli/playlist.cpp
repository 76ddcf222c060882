// Playlist upload with its pre-check, reordering, and the verbose "blocks N"
// count.
#include "zelk/cli/playlist.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelk/audio/prepare.h"
#include "zelk/audio/prepqueue.h"
#include "zelk/audio/startcheck.h"
#include "zelk/cli/cmdline.h"
#include "zelk/cli/progress.h"
#include "zelk/cli/terminal.h"
#include "zelk/fs/hostfile.h"
#include "zelk/fs/storedname.h"

namespace {

// The names given to the run besides the playlist's (SetGivenNames).
std::vector<std::string> g_asGivenName;

// A descriptor closed by scope.
struct CFd {
    int iFd;
    explicit CFd(int i) : iFd(i) {}
    ~CFd() {
        if (iFd >= 0) close(iFd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
};

// Reads the whole playlist, at most PLAYLIST_MAXSIZE bytes, looking at the
// stop request between reads (a FIFO may never end). Prints the reason on
// FALSE.
BOOL ReadPlaylistText(const char* pszFile, std::string& sText) {
    // A FIFO waits here for its writer; Ctrl-C ends the wait.
    CFd cFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat cStat;
    if (cFd.iFd < 0 || fstat(cFd.iFd, &cStat) != 0 || S_ISDIR(cStat.st_mode)) {
        if (IsInterruptRequested())
            printf("operation interrupted\n");
        else
            printf("unable to open '%s' for read\n", pszFile);
        return FALSE;
    }
    char acBuf[4096];
    for (;;) {
        if (IsInterruptRequested()) {
            printf("operation interrupted\n");
            return FALSE;
        }
        ssize_t lRead = read(cFd.iFd, acBuf, sizeof(acBuf));
        if (lRead == 0) return TRUE;
        if (lRead < 0) {
            if (errno == EINTR) continue;
            printf("error reading from file '%s'\n", pszFile);
            return FALSE;
        }
        if (sText.size() + static_cast<size_t>(lRead) > PLAYLIST_MAXSIZE) {
            printf("playlist '%s' is larger than %d bytes\n", pszFile, PLAYLIST_MAXSIZE);
            return FALSE;
        }
        sText.append(acBuf, static_cast<size_t>(lRead));
    }
}

// An M3U playlist is one whose name ends in .m3u or .m3u8, in any case.
BOOL IsM3U(const char* pszFile) {
    size_t uiLength = strlen(pszFile);
    for (const char* pszEnd : {".m3u", ".m3u8"}) {
        size_t uiEnd = strlen(pszEnd);
        if (uiLength >= uiEnd && strcasecmp(pszFile + uiLength - uiEnd, pszEnd) == 0) return TRUE;
    }
    return FALSE;
}

// A file:// entry of an M3U list, as media players export them: the path
// behind the scheme and an empty or "localhost" host, percent-decoded. FALSE
// (reason printed when bReport) for another host, whose files are not here.
BOOL DecodeFileUrl(std::string& sPath, int iLine, const char* pszFile, BOOL bReport) {
    std::string sRest = sPath.substr(7);
    if (sRest.compare(0, 9, "localhost") == 0) sRest.erase(0, 9);
    if (sRest.empty() || sRest[0] != '/') {
        if (bReport) printf("line %d of '%s' names a file of another host\n", iLine, pszFile);
        return FALSE;
    }
    std::string sDecoded;
    for (size_t ui = 0; ui < sRest.size(); ui++) {
        if (sRest[ui] == '%' && ui + 2 < sRest.size() && isxdigit(static_cast<UCHAR>(sRest[ui + 1])) &&
            isxdigit(static_cast<UCHAR>(sRest[ui + 2]))) {
            sDecoded += static_cast<char>(std::stoi(sRest.substr(ui + 1, 2), nullptr, 16));
            ui += 2;
        } else {
            sDecoded += sRest[ui];
        }
    }
    // %00 would cut the path short, as a NUL in the line would.
    if (sDecoded.find('\0') != std::string::npos) {
        if (bReport) printf("line %d of '%s' holds a NUL byte\n", iLine, pszFile);
        return FALSE;
    }
    sPath = sDecoded;
    return TRUE;
}

// The paths of a playlist's text, one per line without its line end (LF,
// or CR LF). A line of the buffer's 260 characters holds a path of up to
// 258 characters and its line end (LF and CR LF alike), or 259 on a last
// line without one, which is taken whole, a CR at its end included. Empty
// lines are skipped. In an M3U playlist, lines starting with '#' are its
// tags and comments, a relative path is taken from the playlist's folder,
// a UTF-8 byte order mark before the first line is not part of it, and a
// file:// entry is read as the path it names.
// Prints the reason on FALSE; without bReport a line that cannot be read
// is passed over in silence and the result is TRUE.
BOOL SplitPlaylist(const std::string& sText, const char* pszFile, std::vector<std::string>& asPath,
                   BOOL bReport = TRUE) {
    const BOOL bM3U = IsM3U(pszFile);
    const char* pszSlash = strrchr(pszFile, '/');
    const std::string sFolder = pszSlash ? std::string(pszFile, pszSlash + 1) : "";
    size_t uiStart = bM3U && sText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (int iLine = 1; uiStart < sText.size(); iLine++) {
        size_t uiEnd = sText.find('\n', uiStart);
        BOOL bLineEnd = uiEnd != std::string::npos;
        if (!bLineEnd) uiEnd = sText.size();
        std::string sPath = sText.substr(uiStart, uiEnd - uiStart);
        uiStart = uiEnd + 1;
        if (bLineEnd && !sPath.empty() && sPath.back() == '\r') sPath.pop_back();
        // A NUL would cut the path short: another file than the one named.
        if (sPath.find('\0') != std::string::npos) {
            if (!bReport) continue;
            printf("line %d of '%s' holds a NUL byte\n", iLine, pszFile);
            return FALSE;
        }
        if (bM3U && !sPath.empty() && sPath[0] == '#') continue;
        if (bM3U && sPath.compare(0, 7, "file://") == 0 && !DecodeFileUrl(sPath, iLine, pszFile, bReport)) {
            if (!bReport) continue;
            return FALSE;
        }
        if (sPath.size() > static_cast<size_t>(PLAYLIST_SIZELINE - (bLineEnd ? 2 : 1))) {
            if (!bReport) continue;
            printf("line %d of '%s' holds a path longer than %d characters\n", iLine, pszFile, PLAYLIST_SIZELINE - 2);
            return FALSE;
        }
        if (sPath.empty()) continue;
        asPath.push_back(bM3U && sPath[0] != '/' ? sFolder + sPath : sPath);
    }
    return TRUE;
}

// The pre-check, one file at a time: every path is a regular file that
// opens, the files fit the free 32 KB blocks as the upload counts them
// (block 0 too, when the first upload must reserve it), and the entries fit
// the directory. Prints the reason on FALSE.
class CPrecheck {
public:
    explicit CPrecheck(CZelk& cZelk) {
        CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
        CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
        m_lCount32KBlockFree =
            static_cast<int64_t>(cDirHeader.m_usCount32KBlockAvailable) - cDirHeader.m_usCount32KBlockUsed;
        m_iCountEntryCurrent = cDirHeader.m_usCountEntry;
        m_bBlock0Free = cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE;
    }
    // The file named sPath, whose bytes to upload are at pszPathData.
    BOOL Add(const std::string& sPath, char* pszPathData) {
        int64_t lSize = GetFileSize(pszPathData);
        if (lSize == 0) {
            printf("unable to open '%s' for read\n", sPath.c_str());
            return FALSE;
        }
        int64_t lCount32KBlock = (lSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
        if (m_iCountEntryCurrent == 0 && m_bBlock0Free) {
            lCount32KBlock += 1;
            m_bBlock0Free = FALSE;
        }
        m_lCount32KBlockFree -= lCount32KBlock;
        if (m_lCount32KBlockFree < 0) {
            printf("entry '%s' exceed's memory capacity of device\n", sPath.c_str());
            return FALSE;
        }
        m_iCountEntryCurrent += 1;
        if (m_iCountEntryCurrent > CDIRBLOCK_MAXENTRY) {
            printf("entry '%s' exceed's maximum directory entry count for device\n", sPath.c_str());
            return FALSE;
        }
        return TRUE;
    }

private:
    int64_t m_lCount32KBlockFree;
    int m_iCountEntryCurrent;
    BOOL m_bBlock0Free;
};

BOOL PrecheckPlaylist(CZelk& cZelk, std::vector<std::string>& asPath) {
    CPrecheck cPrecheck(cZelk);
    for (std::string& sPath : asPath)
        if (!cPrecheck.Add(sPath, &sPath[0])) return FALSE;
    return TRUE;
}

// The names of a list kept apart from the run's other names and, with
// bWithin, from each other (NamesKeptApart); checked before anything of the
// list is sent. (Prepared names are fitted and told apart instead, among
// themselves and from the -u names that are this list.)
BOOL ListNamesKeptApart(const std::vector<std::string>& asPath, BOOL bWithin) {
    for (size_t ui = 0; ui < asPath.size(); ui++) {
        for (const std::string& sGiven : g_asGivenName)
            if ((bWithin || std::find(asPath.begin(), asPath.end(), sGiven) == asPath.end()) &&
                !NamesKeptApart(sGiven.c_str(), asPath[ui].c_str()))
                return FALSE;
        for (size_t uj = 0; bWithin && uj < ui; uj++)
            if (!NamesKeptApart(asPath[uj].c_str(), asPath[ui].c_str())) return FALSE;
    }
    return TRUE;
}

// The player keeps the first 99 bytes of a longer name: told, not refused.
void WarnIfCut(const std::string& sPath) {
    if (!IsStoredNameShortened(sPath.c_str())) return;
    const std::string sName = ShownName(StoredName(sPath.c_str(), STOREDNAME_CUT));
    fprintf(stderr, "zelk: '%s' is stored under the first %d bytes of its name, '%s'\n", sPath.c_str(),
            CDIRBLOCK_NAMESIZE - 1, sName.c_str());
}

BOOL UploadOne(CZelk& cZelk, const std::string& sPath, char* pszPathData, const char* pszNameStored, BOOL bVerbose) {
    if (bVerbose) printf("uploading %s\n", sPath.c_str());
    if (!RunWithProgress(bVerbose, "upload", sPath.c_str(), 0,
                         [&](PFPROGRESS pf) { return cZelk.TxFile(pszPathData, pszNameStored, pf); })) {
        printf("tx file failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    return TRUE;
}

// The name as the upload stores it, and in full.
std::string BaseName(const char* pszPath) {
    std::string s(pszPath);
    return GetFile(&s[0]);
}

BOOL RefusePrepared(const std::string& sPath, const std::string& sReason) {
    printf("unable to prepare '%s': %s\n", sPath.c_str(), sReason.c_str());
    return FALSE;
}

// The room a prepared file may take: the blocks free now (less block 0
// when the first upload must reserve it), or with bWhole every block a
// sync may free.
long long RoomForPrepared(CZelk& cZelk, BOOL bWhole) {
    CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    long long llCount = cDirHeader.m_usCount32KBlockAvailable;
    if (!bWhole) llCount -= cDirHeader.m_usCount32KBlockUsed;
    if (bWhole || (cDirHeader.m_usCountEntry == 0 && cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE)) llCount -= 1;
    return std::max(0LL, llCount) * SIZE32KBLOCK;
}

// File uiIndex of the queue, waited for; with -v a line tells whether it
// was prepared now or earlier, and one on standard error what was done to
// a file prepared now. Prints the reason on FALSE. bAsGiven: a file that
// cannot be prepared stands as it is, with a warning.
BOOL TakePrepared(CPrepareQueue& cQueue, const std::vector<std::string>& asPath, size_t uiIndex, BOOL bVerbose,
                  CPreparedFile& cFile, BOOL bAsGiven = FALSE) {
    std::string sReason;
    if (IsInterruptRequested() || !cQueue.Wait(uiIndex, cFile, sReason)) {
        if (IsInterruptRequested()) {
            printf("operation interrupted\n");
            return FALSE;
        }
        if (!bAsGiven) return RefusePrepared(asPath[uiIndex], sReason);
        // Stored as given, as an upload without --prepare stores it.
        fprintf(stderr, "zelk: warning: '%s' cannot be prepared (%s); it is stored as given\n", asPath[uiIndex].c_str(),
                sReason.c_str());
        cFile = CPreparedFile();
        cFile.sPathHost = asPath[uiIndex];
        cFile.sNameStored = BaseName(asPath[uiIndex].c_str());
        cFile.bUnchanged = TRUE;
        return TRUE;
    }
    if (bVerbose && cFile.bFromCache) printf("%s prepared earlier, from the cache\n", asPath[uiIndex].c_str());
    if (bVerbose && !cFile.bFromCache && !cFile.bUnchanged)
        printf("%s prepared as %s\n", asPath[uiIndex].c_str(), cFile.sNameStored.c_str());
    // What was done, for a person: on standard error, beside the upload's
    // own lines.
    if (bVerbose && !cFile.bFromCache)
        fprintf(stderr, "'%s' \u2192 '%s', %s\n", asPath[uiIndex].c_str(), cFile.sNameStored.c_str(),
                cFile.sDone.c_str());
    return TRUE;
}

// The upload of prepared files. Each file passes the pre-check once it is
// prepared, in the list's order, while the files after it are prepared on
// the other cores. A file refused ends the run before the directory is
// stored: the player lists none of the files, whatever blocks they took.
// Where a directory is to be stored ahead of the first block (after an
// initialize or a delete of all files), every file is prepared first, so
// that a refusal leaves the player as it was.
BOOL UploadPrepared(CZelk& cZelk, std::vector<std::string>& asPath, BOOL bVerbose, UINT uiKbpsCap) {
    // What needs no preparation is checked before any: the paths open and
    // the entries fit.
    const int iCountEntry = cZelk.GetDirectoryBlock().m_cDirHeader.m_usCountEntry;
    for (size_t ui = 0; ui < asPath.size(); ui++) {
        if (GetFileSize(&asPath[ui][0]) == 0) {
            printf("unable to open '%s' for read\n", asPath[ui].c_str());
            return FALSE;
        }
        if (iCountEntry + static_cast<int>(ui) + 1 > CDIRBLOCK_MAXENTRY) {
            printf("entry '%s' exceed's maximum directory entry count for device\n", asPath[ui].c_str());
            return FALSE;
        }
    }
    // The prepared names, shortened where they must be as a sync shortens
    // them.
    std::vector<std::string> asNamePrepared;
    for (const std::string& sPath : asPath) asNamePrepared.push_back(PreparedName(sPath));
    const std::vector<std::string> asNameStored = FitStoredNames(asNamePrepared);
    CPrepareQueue cQueue(asPath, uiKbpsCap, RoomForPrepared(cZelk, FALSE), IsInterruptRequested);
    std::vector<CPreparedFile> acFile(asPath.size());
    CPrecheck cPrecheck(cZelk);
    const size_t uiCountFirst = cZelk.IsWriteAhead() ? asPath.size() : 1;
    size_t uiChecked = 0;
    for (size_t ui = 0; ui < asPath.size(); ui++) {
        std::string sReason;
        size_t uiFailed = 0;
        if (cQueue.FindFailed(uiChecked, uiFailed, sReason)) return RefusePrepared(asPath[uiFailed], sReason);
        for (; uiChecked < std::max(ui + 1, uiCountFirst); uiChecked++) {
            if (!TakePrepared(cQueue, asPath, uiChecked, bVerbose, acFile[uiChecked])) return FALSE;
            CPreparedFile& cFile = acFile[uiChecked];
            if (!cPrecheck.Add(asPath[uiChecked], &cFile.sPathHost[0])) return FALSE;
        }
        if (!UploadOne(cZelk, asPath[ui], &acFile[ui].sPathHost[0], asNameStored[ui].c_str(), bVerbose)) return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL ReadPlaylistPaths(const char* pszFile, std::vector<std::string>& asPath) {
    std::string sText;
    return ReadPlaylistText(pszFile, sText) && SplitPlaylist(sText, pszFile, asPath);
}

void FindListedPaths(const std::string& sText, const char* pszFile, std::vector<std::string>& asPath) {
    SplitPlaylist(sText, pszFile, asPath, FALSE);
}

BOOL NamesKeptApart(const char* pszA, const char* pszB) {
    const std::string sA = BaseName(pszA), sB = BaseName(pszB);
    const size_t uiKept = CDIRBLOCK_NAMESIZE - 1;
    if (sA == sB || StoredName(pszA, STOREDNAME_CUT) != StoredName(pszB, STOREDNAME_CUT)) return TRUE;
    printf("file names '%s' and '%s' are the same in their first %u bytes, all that the player keeps\n", sA.c_str(),
           sB.c_str(), static_cast<unsigned>(uiKept));
    return FALSE;
}

BOOL PreparedNamesKeptApart(const std::vector<std::string>& asPath) {
    std::vector<std::string> asPrepared;
    for (const std::string& sPath : asPath) asPrepared.push_back(PreparedName(sPath));
    // Names that become one by the shortening are told apart there; those
    // that are one already are not.
    asPrepared = FitStoredNames(asPrepared);
    for (size_t ui = 0; ui < asPath.size(); ui++) {
        for (size_t uj = 0; uj < ui; uj++) {
            // One name given twice is stored twice, as without --prepare.
            if (asPrepared[uj] != asPrepared[ui] || BaseName(asPath[uj].c_str()) == BaseName(asPath[ui].c_str()))
                continue;
            printf("'%s' and '%s' would be stored under the same name\n", asPath[uj].c_str(), asPath[ui].c_str());
            return FALSE;
        }
    }
    return TRUE;
}

void SetGivenNames(const std::vector<std::string>& asName) { g_asGivenName = asName; }

// The list is read once: the pre-check and the uploads see the same lines,
// also from a pipe, a FIFO or a process substitution.
BOOL ProcessPlaylist(CZelk& cZelk, char* pszFile, BOOL bVerbose, BOOL bPrepare, UINT uiKbpsCap,
                     const std::string* psText) {
    if (!cZelk.CheckEditable()) {
        printf("tx file failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    std::vector<std::string> asPath;
    if (psText ? !SplitPlaylist(*psText, pszFile, asPath) : !ReadPlaylistPaths(pszFile, asPath)) return FALSE;
    if (!ListNamesKeptApart(asPath, !bPrepare)) return FALSE;
    if (bPrepare) return PreparedNamesKeptApart(asPath) && UploadPrepared(cZelk, asPath, bVerbose, uiKbpsCap);
    // Told, not refused: the files are stored as given.
    for (const std::string& sPath : asPath) {
        WarnIfNotPlayable(sPath.c_str());
        WarnIfCut(sPath);
    }
    if (!PrecheckPlaylist(cZelk, asPath)) return FALSE;
    for (std::string& sPath : asPath)
        if (!UploadOne(cZelk, sPath, &sPath[0], nullptr, bVerbose)) return FALSE;
    return TRUE;
}

BOOL PrepareAll(CZelk& cZelk, const std::vector<std::string>& asPath, UINT uiKbpsCap, BOOL bVerbose,
                std::vector<CPreparedFile>& acFile, BOOL bAsGiven) {
    CPrepareQueue cQueue(asPath, uiKbpsCap, RoomForPrepared(cZelk, TRUE), IsInterruptRequested);
    acFile.assign(asPath.size(), CPreparedFile());
    for (size_t ui = 0; ui < asPath.size(); ui++)
        if (!TakePrepared(cQueue, asPath, ui, bVerbose, acFile[ui], bAsGiven)) return FALSE;
    return TRUE;
}

BOOL ChangePlaylistOrder(CZelk& cZelk, char* pszPlaylistOrder) {
    UINT auiPosNew[PLAYLIST_MAXORDER];
    UINT uiPosNew = 0;
    char* pszSave = nullptr;
    for (char* pszToken = strtok_r(pszPlaylistOrder, " ", &pszSave);
         pszToken != nullptr && uiPosNew < PLAYLIST_MAXORDER; pszToken = strtok_r(nullptr, " ", &pszSave)) {
        auiPosNew[uiPosNew] = static_cast<UINT>(ToInt(pszToken)) - 1;
        uiPosNew += 1;
    }
    if (!cZelk.SetFileOrder(auiPosNew, uiPosNew)) {
        printf("change in playlist order failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    return TRUE;
}

// Only a regular file has a size worth uploading: a directory opens for
// reading on Linux but cannot be read, a FIFO would wait for a writer. Both
// are reported like a missing file, without being opened for reading.
long GetFileSize(char* pszPathFile) {
    struct stat cStat;
    if (stat(pszPathFile, &cStat) != 0 || !S_ISREG(cStat.st_mode)) return 0;
    // Opened without waiting, in case it was swapped for a FIFO meanwhile.
    CFd cFd(open(pszPathFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (cFd.iFd < 0 || fstat(cFd.iFd, &cStat) != 0 || !S_ISREG(cStat.st_mode)) return 0;
    return static_cast<long>(cStat.st_size);
}

BOOL ProgressCallback(int iPos, int iCount) {
    printf("blocks %-5hd\r", static_cast<short>(iCount - iPos));
    fflush(stdout);
    return InterruptCallback(iPos, iCount);
}
