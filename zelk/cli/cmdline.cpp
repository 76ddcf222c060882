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
#include <vector>

#include "zelk/cli/switches.h"
#include "zelk/fs/hostfile.h"

int ToInt(const char* psz) {
    long lValue = strtol(psz, nullptr, 10);
    if (lValue > INT_MAX) return INT_MAX;
    if (lValue < INT_MIN) return INT_MIN;
    return static_cast<int>(lValue);
}

namespace {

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

// Switches that do not go together, refused before anything is sent, as
// the rows of the table say: the first row given whose list holds a switch
// given. Prints the refusal on FALSE.
BOOL CheckCombinations(const std::vector<BOOL>& abGiven) {
    const std::vector<CSwitch>& acSwitch = Switches();
    for (size_t ui = 0; ui < acSwitch.size(); ui++) {
        if (!abGiven[ui]) continue;
        for (const std::string& sOther : NotWith(acSwitch[ui])) {
            const CSwitch* pcOther = FindSwitch(sOther.c_str());
            if (!pcOther || !abGiven[static_cast<size_t>(pcOther - acSwitch.data())]) continue;
            printf("%s\n", RefusalLine(acSwitch[ui], pcOther->pszName).c_str());
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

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

BOOL AppendUploadNames(char** apszName, int iCount, CRunSettings& cSettings) {
    if (!cSettings.pszFilePlaylistTemp && !CreateUploadList(cSettings)) {
        printf("unable to open '%s' for amend\n", cSettings.szFilePlaylistTemp);
        return FALSE;
    }
    BOOL bWritten = TRUE;
    for (int i = 0; i < iCount; i++) {
        if (!CheckUploadName(apszName[i])) return FALSE;
        std::string sLine = std::string(apszName[i]) + "\n";
        for (size_t uiDone = 0; bWritten && uiDone < sLine.size();) {
            ssize_t lWritten = write(cSettings.iFdPlaylistTemp, sLine.data() + uiDone, sLine.size() - uiDone);
            if (lWritten < 0 && errno == EINTR) continue;
            if (lWritten <= 0) bWritten = FALSE;
            uiDone += lWritten > 0 ? static_cast<size_t>(lWritten) : 0;
        }
    }
    if (!bWritten) printf("unable to open '%s' for amend\n", cSettings.pszFilePlaylistTemp);
    return bWritten;
}

int ParseCommandLine(int iCountArg, char** paszArg, CRunSettings& cSettings) {
    const std::vector<CSwitch>& acSwitch = Switches();
    std::vector<BOOL> abGiven(acSwitch.size(), FALSE);
    for (int iA = 1; iA < iCountArg; iA++) {
        char* pszArg = paszArg[iA];
        const CSwitch* pcSwitch = FindSwitch(pszArg);
        if (!pcSwitch) {
            // The usage text, and the argument named on standard error.
            cSettings.pszNotSwitch = pszArg;
            return PARSE_HELP;
        }
        // Its values: those after it, or the one after '=' in it.
        char** apszValue = paszArg + iA + 1;
        const int iLeft = iCountArg - iA - 1;
        int iCount = pcSwitch->iValues;
        char* pszAttached = nullptr;
        if (pcSwitch->uiFlags & SWITCH_ATTACHED) {
            const size_t uiLength = strlen(pcSwitch->pszName);
            if (pszArg[uiLength] == '=') pszAttached = pszArg + uiLength + 1;
            apszValue = &pszAttached;
            iCount = pszAttached ? 1 : 0;
        } else if (iCount == SWITCH_NAMES) {
            // The first name whatever it looks like, then up to the next switch.
            iCount = iLeft > 0 ? 1 : 0;
            while (iCount < iLeft && apszValue[iCount][0] != '-') iCount++;
            if (iCount == 0) continue;
        } else if (iLeft < iCount) {
            continue;
        }
        const size_t uiRow = static_cast<size_t>(pcSwitch - acSwitch.data());
        if (abGiven[uiRow] && IsSetting(*pcSwitch)) {
            printf("%s is given twice: a run takes it once\n", pcSwitch->pszName);
            return PARSE_FAILED;
        }
        abGiven[uiRow] = TRUE;
        const int iResult = pcSwitch->pfRead(cSettings, apszValue, iCount);
        if (iResult != PARSE_RUN) return iResult;
        if (!pszAttached) iA += iCount;
    }
    return CheckCombinations(abGiven) ? PARSE_RUN : PARSE_FAILED;
}
