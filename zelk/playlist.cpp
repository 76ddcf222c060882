// Playlist upload with its pre-check, reordering, and the progress display.
#include "playlist.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdline.h"
#include "hostfile.h"
#include "progress.h"

namespace {

enum { LINE_END = 0, LINE_OK = 1, LINE_TOOLONG = -1 };

// Reads one line without its line end (LF, or CR LF) into szBuf, which
// holds PLAYLIST_SIZELINE + 1 characters. A line of the buffer's 260
// characters holds a path of up to 258 characters and its line end (LF and
// CR LF alike), or 259 on a last line without one, which is taken whole, a
// CR at its end included.
int ReadPlaylistLine(FILE* fp, char* szBuf) {
    int iLength = 0;
    int iChar = getc(fp);
    if (iChar == EOF) return LINE_END;
    BOOL bTooLong = FALSE;
    while (iChar != EOF && iChar != '\n') {
        if (iLength < PLAYLIST_SIZELINE)
            szBuf[iLength++] = static_cast<char>(iChar);
        else
            bTooLong = TRUE;
        iChar = getc(fp);
    }
    BOOL bLineEnd = iChar == '\n';
    if (bLineEnd && iLength > 0 && szBuf[iLength - 1] == '\r') iLength--;
    if (bTooLong || iLength > PLAYLIST_SIZELINE - (bLineEnd ? 2 : 1)) return LINE_TOOLONG;
    szBuf[iLength] = '\0';
    return LINE_OK;
}

// The pre-check pass: every path opens, the sizes fit the memory and the
// entries fit the directory. Prints the reason on FALSE.
BOOL PrecheckPlaylist(CZelk& cZelk, FILE* fp, const char* pszFile) {
    CDirHeader& cDirHeader = cZelk.GetDirectoryBlock().m_cDirHeader;
    int64_t lSizeAvailable = static_cast<int64_t>(cDirHeader.m_usCount32KBlockAvailable) * SIZE32KBLOCK;
    int64_t lSizeCurrent = static_cast<int64_t>(cDirHeader.m_usCount32KBlockUsed) * SIZE32KBLOCK;
    int iCountEntryCurrent = cDirHeader.m_usCountEntry;
    char szBuf[PLAYLIST_SIZELINE + 1];
    int iLine = 0;
    for (;;) {
        int iResult = ReadPlaylistLine(fp, szBuf);
        iLine++;
        if (iResult == LINE_END) return TRUE;
        if (iResult == LINE_TOOLONG) {
            printf("line %d of '%s' holds a path longer than %d characters\n", iLine, pszFile, PLAYLIST_SIZELINE - 2);
            return FALSE;
        }
        int64_t lSize = GetFileSize(szBuf);
        if (lSize == 0) {
            printf("unable to open '%s' for read\n", szBuf);
            return FALSE;
        }
        lSizeCurrent += lSize;
        if (lSizeCurrent > lSizeAvailable) {
            printf("entry '%s' exceed's memory capacity of device\n", szBuf);
            return FALSE;
        }
        iCountEntryCurrent += 1;
        if (iCountEntryCurrent > CDIRBLOCK_MAXENTRY) {
            printf("entry '%s' exceed's maximum directory entry count for device\n", szBuf);
            return FALSE;
        }
    }
}

}  // namespace

BOOL ProcessPlaylist(CZelk& cZelk, char* pszFile, BOOL bVerbose) {
    PFILE fp(fopen(pszFile, "r"));
    if (!fp) {
        printf("unable to open '%s' for read\n", pszFile);
        return FALSE;
    }
    if (!PrecheckPlaylist(cZelk, fp.get(), pszFile)) return FALSE;
    rewind(fp.get());

    char szBuf[PLAYLIST_SIZELINE + 1];
    for (;;) {
        int iResult = ReadPlaylistLine(fp.get(), szBuf);
        if (iResult == LINE_END) break;
        if (iResult == LINE_TOOLONG) {
            // The list changed under us since the pre-check.
            printf("line of '%s' holds a path longer than %d characters\n", pszFile, PLAYLIST_SIZELINE - 2);
            return FALSE;
        }
        if (bVerbose) printf("uploading %s\n", szBuf);
        if (!RunWithProgress(bVerbose, "upload", szBuf, 0, [&](PFPROGRESS pf) { return cZelk.TxFile(szBuf, pf); })) {
            printf("tx file failed, %s\n", cZelk.GetErrorStr());
            return FALSE;
        }
    }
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
// reading on Linux but cannot be read, and is reported like a missing file.
long GetFileSize(char* pszPathFile) {
    FILE* fp = fopen(pszPathFile, "rb");
    if (!fp) return 0;
    struct stat cStat;
    long lSize = 0;
    if (fstat(fileno(fp), &cStat) == 0 && S_ISREG(cStat.st_mode)) lSize = static_cast<long>(cStat.st_size);
    fclose(fp);
    return lSize;
}

BOOL ProgressCallback(int iPos, int iCount) {
    printf("blocks %-5hd\r", static_cast<short>(iCount - iPos));
    fflush(stdout);
    return InterruptCallback(iPos, iCount);
}
