// Switch parsing and the upload list.
#include "zelk/cli/cmdline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk/audio/prepare.h"
#include "zelk/fs/hostfile.h"

int ToInt(const char* psz) {
    long lValue = strtol(psz, nullptr, 10);
    if (lValue > INT_MAX) return INT_MAX;
    if (lValue < INT_MIN) return INT_MIN;
    return static_cast<int>(lValue);
}

namespace {

// Reads hexadecimal digits with an optional 0x prefix; keeps iValue when
// there is no digit. A value above the highest port address is refused,
// not cut to another port: FALSE, the reason printed.
BOOL ReadHex(const char* psz, int& iValue) {
    char* pszEnd = nullptr;
    errno = 0;
    unsigned long ulValue = strtoul(psz, &pszEnd, 16);
    if (pszEnd == psz) return TRUE;
    // strtoul takes a sign and wraps a negative value round.
    const char* pszDigits = psz + strspn(psz, " \t\n\v\f\r");
    if (errno == ERANGE || *pszDigits == '-' || ulValue > ZELK_PORTBASE_MAX) {
        printf("port address '%s' is above 0x%x\n", psz, ZELK_PORTBASE_MAX);
        return FALSE;
    }
    iValue = static_cast<int>(ulValue);
    return TRUE;
}

// The list lives in memory, without a name in any folder: a run killed at
// any point leaves nothing behind, and no other user can see or plant it.
// The run opens it by its name in /proc/self/fd, as any playlist.
BOOL CreateUploadList(CRunSettings& cSettings) {
    snprintf(cSettings.szFilePlaylistTemp, sizeof(cSettings.szFilePlaylistTemp), "memfd:zelk-upload");
    int iFd = memfd_create("zelk-upload", MFD_CLOEXEC);
    if (iFd < 0) return FALSE;
    snprintf(cSettings.szFilePlaylistTemp, sizeof(cSettings.szFilePlaylistTemp), "/proc/self/fd/%d", iFd);
    cSettings.iFdPlaylistTemp = iFd;
    cSettings.pszFilePlaylistTemp = cSettings.szFilePlaylistTemp;
    return TRUE;
}

// A name that holds a line end would be read back from the list as another
// name (or two): refused, as is an empty one. The reason is printed, the name with '?' for its
// control characters.
BOOL CheckUploadName(const char* pszName) {
    size_t uiLength = strlen(pszName);
    // An empty line of the list is skipped: an empty name given here would
    // upload nothing and report success.
    if (uiLength == 0) {
        printf("unable to open '' for read\n");
        return FALSE;
    }
    if (!strchr(pszName, '\n') && (uiLength == 0 || pszName[uiLength - 1] != '\r')) return TRUE;
    std::string sShown(pszName);
    for (char& c : sShown)
        if (c == '\n' || c == '\r') c = '?';
    printf("file name '%s' holds a line end\n", sShown.c_str());
    return FALSE;
}

// Appends the names of one "-u" (paszArg[iA] and the arguments after it up
// to the next switch) to the upload list, creating the list first. Every
// write is checked: a list that lost a name would upload
// less than asked. Prints the reason on FALSE.
BOOL AppendUploadNames(int iCountArg, char** paszArg, int& iA, CRunSettings& cSettings) {
    if (!cSettings.pszFilePlaylistTemp && !CreateUploadList(cSettings)) {
        printf("unable to open '%s' for amend\n", cSettings.szFilePlaylistTemp);
        return FALSE;
    }
    BOOL bWritten = TRUE;
    for (;;) {
        if (!CheckUploadName(paszArg[iA])) return FALSE;
        std::string sLine = std::string(paszArg[iA]) + "\n";
        for (size_t uiDone = 0; bWritten && uiDone < sLine.size();) {
            ssize_t lWritten = write(cSettings.iFdPlaylistTemp, sLine.data() + uiDone, sLine.size() - uiDone);
            if (lWritten < 0 && errno == EINTR) continue;
            if (lWritten <= 0) bWritten = FALSE;
            uiDone += lWritten > 0 ? static_cast<size_t>(lWritten) : 0;
        }
        if (iA + 1 >= iCountArg || paszArg[iA + 1][0] == '-') break;
        iA++;
    }
    if (!bWritten) printf("unable to open '%s' for amend\n", cSettings.pszFilePlaylistTemp);
    return bWritten;
}

// Switches that cannot go together, refused before anything is sent: a sync
// decides itself what is uploaded, deleted and in which order; a dry run
// changes nothing. Prints the reason on FALSE.
BOOL CheckCombinations(const CRunSettings& cSettings) {
    if (cSettings.pszSyncList &&
        (cSettings.pszFilePlaylistTemp || cSettings.pszFilePlaylist || cSettings.pszFileDownload ||
         cSettings.pszFileDelete || cSettings.bDeleteAll || cSettings.pszPlaylistOrder)) {
        printf("-s does not go with -u, -f, -g, -z, -za or -o\n");
        return FALSE;
    }
    if (cSettings.bDryRun &&
        (cSettings.pszFilePlaylistTemp || cSettings.pszFilePlaylist || cSettings.pszFileDelete ||
         cSettings.bDeleteAll || cSettings.pszPlaylistOrder || cSettings.bInit || cSettings.bRebuild)) {
        printf("-n changes nothing: it does not go with -u, -f, -z, -za, -o, -iy, -in or -r\n");
        return FALSE;
    }
    return TRUE;
}

// --prepare or --prepare=KBPS; FALSE when pszArg is neither. Prints the
// reason and sets bRefused when the build or the bitrate cannot be had.
BOOL ReadPrepare(const char* pszArg, CRunSettings& cSettings, BOOL& bRefused) {
    bRefused = FALSE;
    if (strcmp(pszArg, "--prepare") != 0 && strncmp(pszArg, "--prepare=", 10) != 0) return FALSE;
    if (!CanPrepareAudio()) {
        printf("this build cannot prepare audio\n");
        bRefused = TRUE;
        return TRUE;
    }
    cSettings.bPrepare = TRUE;
    if (pszArg[9] == '\0') return TRUE;
    const char* pszKbps = pszArg + 10;
    char* pszEnd = nullptr;
    unsigned long ulKbps = strtoul(pszKbps, &pszEnd, 10);
    if (pszEnd == pszKbps || *pszEnd != '\0' || !IsLayer3Kbps(static_cast<UINT>(ulKbps)) || ulKbps > 320) {
        printf("unknown bitrate '%s' for --prepare (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320)\n",
               pszKbps);
        bRefused = TRUE;
        return TRUE;
    }
    cSettings.uiPrepareKbps = static_cast<UINT>(ulKbps);
    return TRUE;
}

}  // namespace

BOOL ReadUploadList(const CRunSettings& cSettings, std::string& sText) {
    sText.clear();
    if (!cSettings.pszFilePlaylistTemp) return FALSE;
    char acBuf[4096];
    for (off_t lAt = 0;;) {
        ssize_t lRead = pread(cSettings.iFdPlaylistTemp, acBuf, sizeof(acBuf), lAt);
        if (lRead < 0 && errno == EINTR) continue;
        if (lRead < 0) return FALSE;
        if (lRead == 0) return TRUE;
        sText.append(acBuf, static_cast<size_t>(lRead));
        lAt += lRead;
    }
}

void RemoveUploadList(CRunSettings& cSettings) {
    if (cSettings.pszFilePlaylistTemp) {
        close(cSettings.iFdPlaylistTemp);
        cSettings.iFdPlaylistTemp = -1;
        cSettings.pszFilePlaylistTemp = nullptr;
    }
}

const char* FindChangingSwitch(const CRunSettings& cSettings) {
    if (cSettings.pszSyncList) return "-s";
    if (cSettings.pszFilePlaylistTemp) return "-u";
    if (cSettings.pszFilePlaylist) return "-f";
    if (cSettings.pszFileDelete) return "-z";
    if (cSettings.bDeleteAll) return "-za";
    if (cSettings.pszPlaylistOrder) return "-o";
    if (cSettings.bInit) return cSettings.bInitMarkBadBlock ? "-iy" : "-in";
    return nullptr;
}

int ParseCommandLine(int iCountArg, char** paszArg, CRunSettings& cSettings) {
    for (int iA = 1; iA < iCountArg; iA++) {
        const char* pszArg = paszArg[iA];
        BOOL bHasValue = iA + 1 < iCountArg;
        BOOL bRefused = FALSE;
        if (ReadPrepare(pszArg, cSettings, bRefused)) {
            if (bRefused) return PARSE_FAILED;
        } else if (strcmp(pszArg, "-d") == 0) {
            cSettings.bDisplayDir = TRUE;
        } else if (strcmp(pszArg, "-iy") == 0) {
            cSettings.bInit = TRUE;
            cSettings.bInitMarkBadBlock = TRUE;
        } else if (strcmp(pszArg, "-in") == 0) {
            cSettings.bInit = TRUE;
        } else if (strcmp(pszArg, "-za") == 0) {
            cSettings.bDeleteAll = TRUE;
        } else if (strcmp(pszArg, "-x") == 0) {
            cSettings.bUseExternalFlash = TRUE;
        } else if (strcmp(pszArg, "-v") == 0) {
            cSettings.bVerbose = TRUE;
        } else if (strcmp(pszArg, "-r") == 0) {
            cSettings.bRebuild = TRUE;
        } else if (strcmp(pszArg, "-c") == 0) {
            cSettings.bCheck = TRUE;
        } else if (strcmp(pszArg, "-kl") == 0) {
            cSettings.bListKept = TRUE;
        } else if (strcmp(pszArg, "-kw") == 0) {
            // A number below 1 names no kept directory: refused as such.
            if (bHasValue) cSettings.iWriteKept = std::max(0, ToInt(paszArg[++iA]));
        } else if (strcmp(pszArg, "-V") == 0) {
            cSettings.bVerifyUpload = TRUE;
        } else if (strcmp(pszArg, "-n") == 0) {
            cSettings.bDryRun = TRUE;
        } else if (strcmp(pszArg, "--fill") == 0) {
            cSettings.bFill = TRUE;
        } else if (strcmp(pszArg, "-s") == 0) {
            if (bHasValue) cSettings.pszSyncList = paszArg[++iA];
        } else if (strcmp(pszArg, "-h") == 0) {
            if (iA + 2 < iCountArg) {
                cSettings.iPosDumpDirectory = ToInt(paszArg[++iA]);
                cSettings.iSizeDumpDirectory = ToInt(paszArg[++iA]);
            }
        } else if (strcmp(pszArg, "-z") == 0) {
            if (bHasValue) cSettings.pszFileDelete = paszArg[++iA];
        } else if (strcmp(pszArg, "-u") == 0) {
            if (!bHasValue) continue;
            iA++;
            if (!AppendUploadNames(iCountArg, paszArg, iA, cSettings)) return PARSE_FAILED;
        } else if (strcmp(pszArg, "-g") == 0) {
            if (bHasValue) cSettings.pszFileDownload = paszArg[++iA];
        } else if (strcmp(pszArg, "-f") == 0) {
            if (bHasValue) cSettings.pszFilePlaylist = paszArg[++iA];
        } else if (strcmp(pszArg, "-o") == 0) {
            if (bHasValue) cSettings.pszPlaylistOrder = paszArg[++iA];
        } else if (strcmp(pszArg, "-p") == 0) {
            if (bHasValue && !ReadHex(paszArg[++iA], cSettings.iPortBase)) return PARSE_FAILED;
        } else if (strcmp(pszArg, "-b") == 0) {
            if (bHasValue) cSettings.pszFolderBackup = paszArg[++iA];
        } else if (strcmp(pszArg, "-e") == 0) {
            if (bHasValue) cSettings.pszFileEmulator = paszArg[++iA];
        } else if (strcmp(pszArg, "-t") == 0) {
            if (bHasValue) cSettings.pszFileTrace = paszArg[++iA];
        } else if (strcmp(pszArg, "--clear-cache") == 0) {
            cSettings.bClearCache = TRUE;
        } else if (strcmp(pszArg, "--keep-damaged") == 0) {
            cSettings.bKeepDamaged = TRUE;
        } else if (strcmp(pszArg, "--port-info") == 0) {
            cSettings.bPortInfo = TRUE;
        } else if (strcmp(pszArg, "--version") == 0) {
            return PARSE_VERSION;
        } else {
            // --help too: like any argument that is not a switch.
            return PARSE_HELP;
        }
    }
    return CheckCombinations(cSettings) ? PARSE_RUN : PARSE_FAILED;
}
