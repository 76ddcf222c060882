// Compares by device and inode, so that another name for the same file (a
// link, "./", a path through a symbolic link) is caught as well.
#include "zelk/cli/runfiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// A line of the list at pszList names the trace. Only a regular list is
// read here: a FIFO read now would be empty for the upload.
BOOL ListNames(const struct stat& cTrace, const char* pszList, char* pszWhich, size_t uiSizeWhich) {
    struct stat cStat;
    if (!pszList || stat(pszList, &cStat) != 0 || !S_ISREG(cStat.st_mode)) return FALSE;
    FILE* fp = fopen(pszList, "rb");
    if (!fp) return FALSE;
    std::string sLine;
    BOOL bFound = FALSE;
    size_t uiRead = 0;
    for (int iChar; !bFound && uiRead < LIST_SIZEMAX; uiRead++) {
        iChar = getc(fp);
        if (iChar != '\n' && iChar != EOF) {
            sLine += static_cast<char>(iChar);
            continue;
        }
        // With and without a CR before the end: either may be the path.
        if (Same(cTrace, sLine.c_str())) bFound = Found(sLine.c_str(), pszWhich, uiSizeWhich);
        if (!bFound && !sLine.empty() && sLine.back() == '\r') {
            sLine.pop_back();
            if (Same(cTrace, sLine.c_str())) bFound = Found(sLine.c_str(), pszWhich, uiSizeWhich);
        }
        sLine.clear();
        if (iChar == EOF) break;
    }
    fclose(fp);
    return bFound;
}

}  // namespace

BOOL TraceSparesRunFiles(const CRunSettings& cSettings, const char* pszTrace, char* pszWhich, size_t uiSizeWhich) {
    struct stat cTrace;
    if (stat(pszTrace, &cTrace) != 0) return TRUE;
    const char* apszFile[] = {cSettings.pszFileEmulator, cSettings.pszFilePlaylist, cSettings.pszFilePlaylistTemp,
                              cSettings.pszFileDownload};
    for (const char* pszFile : apszFile)
        if (Same(cTrace, pszFile)) return !Found(pszFile, pszWhich, uiSizeWhich);
    if (ListNames(cTrace, cSettings.pszFilePlaylist, pszWhich, uiSizeWhich)) return FALSE;
    if (ListNames(cTrace, cSettings.pszFilePlaylistTemp, pszWhich, uiSizeWhich)) return FALSE;
    return TRUE;
}
