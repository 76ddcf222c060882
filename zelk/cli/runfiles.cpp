// Compares by device and inode, so that another name for the same file (a
// link, "./", a path through a symbolic link) is caught as well.
#include "zelk/cli/runfiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zelk/cli/playlist.h"
#include "zelk/cli/sync.h"

namespace {

// How much of a list is looked at: a longer one is refused by the upload.
const size_t LIST_SIZEMAX = 1 << 20;

BOOL Same(const struct stat& cTrace, const char* pszPath) {
    struct stat cStat;
    return pszPath && stat(pszPath, &cStat) == 0 && cStat.st_dev == cTrace.st_dev && cStat.st_ino == cTrace.st_ino
               ? TRUE
               : FALSE;
}

// The file is one of the run's; its name goes to pszWhich.
BOOL Found(const char* pszPath, char* pszWhich, size_t uiSizeWhich) {
    snprintf(pszWhich, uiSizeWhich, "%s", pszPath);
    return TRUE;
}

// A line of the list's text sText names the trace.
BOOL TextNames(const struct stat& cTrace, const std::string& sText, char* pszWhich, size_t uiSizeWhich) {
    std::string sLine;
    for (size_t uiRead = 0; uiRead <= sText.size() && uiRead < LIST_SIZEMAX; uiRead++) {
        int iChar = uiRead < sText.size() ? static_cast<unsigned char>(sText[uiRead]) : EOF;
        if (iChar != '\n' && iChar != EOF) {
            sLine += static_cast<char>(iChar);
            continue;
        }
        // With and without a CR before the end: either may be the path.
        if (Same(cTrace, sLine.c_str())) return Found(sLine.c_str(), pszWhich, uiSizeWhich);
        if (!sLine.empty() && sLine.back() == '\r') {
            sLine.pop_back();
            if (Same(cTrace, sLine.c_str())) return Found(sLine.c_str(), pszWhich, uiSizeWhich);
        }
        sLine.clear();
    }
    return FALSE;
}

// A file of the list at pszList names the trace: a line as written (with
// or without a CR before its end) or the path it is read as (an M3U
// line's from the list's folder, a file:// entry). Only a regular list is
// read here: a FIFO read now would be empty for the upload.
BOOL ListNames(const struct stat& cTrace, const char* pszList, char* pszWhich, size_t uiSizeWhich) {
    struct stat cStat;
    if (!pszList || stat(pszList, &cStat) != 0 || !S_ISREG(cStat.st_mode)) return FALSE;
    FILE* fp = fopen(pszList, "rb");
    if (!fp) return FALSE;
    std::string sText;
    for (int iChar; sText.size() < LIST_SIZEMAX && (iChar = getc(fp)) != EOF;) sText += static_cast<char>(iChar);
    fclose(fp);
    if (TextNames(cTrace, sText, pszWhich, uiSizeWhich)) return TRUE;
    std::vector<std::string> asPath;
    FindListedPaths(sText, pszList, asPath);
    for (const std::string& sPath : asPath)
        if (Same(cTrace, sPath.c_str())) return Found(sPath.c_str(), pszWhich, uiSizeWhich);
    return FALSE;
}

// A file of the folder a sync reads, or of its sub-folders, is the trace
// (whether or not the sync would take it).
BOOL FolderNames(const struct stat& cTrace, const char* pszFolder, char* pszWhich, size_t uiSizeWhich) {
    struct stat cStat;
    std::vector<CFolderFile> acFile;
    if (!pszFolder || stat(pszFolder, &cStat) != 0 || !S_ISDIR(cStat.st_mode) || !FindFolderFiles(pszFolder, acFile))
        return FALSE;
    for (const CFolderFile& cFile : acFile)
        if (Same(cTrace, cFile.sPath.c_str())) return Found(cFile.sPath.c_str(), pszWhich, uiSizeWhich);
    return FALSE;
}

}  // namespace

BOOL TraceSparesRunFiles(const CRunSettings& cSettings, const char* pszTrace, char* pszWhich, size_t uiSizeWhich,
                         const char* pszFileHostCopy, const char* pszFileHostCopyExternal) {
    struct stat cTrace;
    if (stat(pszTrace, &cTrace) != 0) return TRUE;
    const char* apszFile[] = {cSettings.pszFileEmulator, cSettings.pszFilePlaylist, cSettings.pszSyncList,
                              cSettings.pszFileDownload, pszFileHostCopy,           pszFileHostCopyExternal};
    for (const char* pszFile : apszFile)
        if (Same(cTrace, pszFile)) return !Found(pszFile, pszWhich, uiSizeWhich);
    if (ListNames(cTrace, cSettings.pszFilePlaylist, pszWhich, uiSizeWhich)) return FALSE;
    if (ListNames(cTrace, cSettings.pszSyncList, pszWhich, uiSizeWhich)) return FALSE;
    if (FolderNames(cTrace, cSettings.pszSyncList, pszWhich, uiSizeWhich)) return FALSE;
    std::string sList;
    if (ReadUploadList(cSettings, sList) && TextNames(cTrace, sList, pszWhich, uiSizeWhich)) return FALSE;
    return TRUE;
}

BOOL DownloadSparesRunFiles(const CRunSettings& cSettings, char* pszWhich, size_t uiSizeWhich,
                            const char* pszFileHostCopy, const char* pszFileHostCopyExternal) {
    struct stat cTarget;
    if (!cSettings.pszFileDownload || stat(cSettings.pszFileDownload, &cTarget) != 0) return TRUE;
    const char* apszFile[] = {cSettings.pszFileEmulator, cSettings.pszFileTrace, pszFileHostCopy,
                              pszFileHostCopyExternal};
    for (const char* pszFile : apszFile)
        if (Same(cTarget, pszFile)) return !Found(pszFile, pszWhich, uiSizeWhich);
    return TRUE;
}
