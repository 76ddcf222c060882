// The table of the switches and how each reads its values.
#include "zelk/cli/switches.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelk/audio/prepare.h"
#include "zelk/cli/terminal.h"

namespace {

// Reads hexadecimal digits with an optional 0x prefix; keeps iValue when
// there is no digit. A negative value, or one above the highest port
// address, is refused, not cut to another port: FALSE, the reason printed.
BOOL ReadHex(const char* psz, int& iValue) {
    char* pszEnd = nullptr;
    errno = 0;
    unsigned long ulValue = strtoul(psz, &pszEnd, 16);
    if (pszEnd == psz) return TRUE;
    // strtoul takes a sign and wraps a negative value round.
    const char* pszDigits = psz + strspn(psz, " \t\n\v\f\r");
    if (*pszDigits == '-') {
        printf("port address '%s' is negative\n", psz);
        return FALSE;
    }
    if (errno == ERANGE || ulValue > ZELK_PORTBASE_MAX) {
        printf("port address '%s' is above 0x%x\n", psz, ZELK_PORTBASE_MAX);
        return FALSE;
    }
    iValue = static_cast<int>(ulValue);
    return TRUE;
}

// --prepare, with the bitrate cap when pszKbps is not null. Refused with
// its reason when the build or the bitrate cannot be had.
int ReadPrepare(CRunSettings& cSettings, const char* pszKbps) {
    if (!CanPrepareAudio()) {
        printf("this build cannot prepare audio\n");
        return PARSE_FAILED;
    }
    cSettings.bPrepare = TRUE;
    if (!pszKbps) return PARSE_RUN;
    char* pszEnd = nullptr;
    unsigned long ulKbps = strtoul(pszKbps, &pszEnd, 10);
    if (pszEnd == pszKbps || *pszEnd != '\0' || !IsLayer3Kbps(static_cast<UINT>(ulKbps)) || ulKbps > 320) {
        printf("unknown bitrate '%s' for --prepare (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320)\n",
               pszKbps);
        return PARSE_FAILED;
    }
    cSettings.uiPrepareKbps = static_cast<UINT>(ulKbps);
    return PARSE_RUN;
}

// The readers of the usual rows: a flag set, a value kept as given.
template <BOOL CRunSettings::*pbFlag>
int SetFlag(CRunSettings& cSettings, char**, int) {
    cSettings.*pbFlag = TRUE;
    return PARSE_RUN;
}

template <char* CRunSettings::*ppszValue>
int SetText(CRunSettings& cSettings, char** apszValue, int) {
    cSettings.*ppszValue = apszValue[0];
    return PARSE_RUN;
}

const std::vector<CSwitch> g_acSwitch = {
    // The usage text's own, in its order.
    {"-d", "", 0, SWITCH_USAGE, "display directory", "", nullptr, SetFlag<&CRunSettings::bDisplayDir>},
    {"-iy", "", 0, SWITCH_USAGE | SWITCH_CHANGES, "initialize with check for bad blocks", "", nullptr,
     [](CRunSettings& c, char**, int) -> int {
         c.bInit = TRUE;
         c.bInitMarkBadBlock = TRUE;
         return PARSE_RUN;
     }},
    // Leaves bInitMarkBadBlock as it is: -iy anywhere selects the scan.
    {"-in", "", 0, SWITCH_USAGE | SWITCH_CHANGES, "initialize without check for bad blocks", "", nullptr,
     SetFlag<&CRunSettings::bInit>},
    {"-x", "", 0, SWITCH_USAGE, "perform operations on external flash ram", "", nullptr,
     SetFlag<&CRunSettings::bUseExternalFlash>},
    {"-u", "FILE...", SWITCH_NAMES, SWITCH_USAGE | SWITCH_CHANGES | SWITCH_FILE, "specify file(s) to upload", "",
     nullptr,
     [](CRunSettings& c, char** apsz, int iCount) -> int {
         return AppendUploadNames(apsz, iCount, c) ? PARSE_RUN : PARSE_FAILED;
     }},
    {"-g", "PATH", 1, SWITCH_USAGE | SWITCH_FILE, "specify file to download", "", nullptr,
     SetText<&CRunSettings::pszFileDownload>},
    {"-f", "PLAYLIST", 1, SWITCH_USAGE | SWITCH_CHANGES | SWITCH_FILE,
     "specify text based playlist file which contains files to be upload", "", nullptr,
     SetText<&CRunSettings::pszFilePlaylist>},
    {"-z", "NAME", 1, SWITCH_USAGE | SWITCH_CHANGES, "specify file to delete", "", nullptr,
     SetText<&CRunSettings::pszFileDelete>},
    {"-za", "", 0, SWITCH_USAGE | SWITCH_CHANGES, "delete all files", "", nullptr, SetFlag<&CRunSettings::bDeleteAll>},
    {"-o", "\"ORDER\"", 1, SWITCH_USAGE | SWITCH_CHANGES, "specify new playlist order in quotes", "", nullptr,
     SetText<&CRunSettings::pszPlaylistOrder>},
    {"-p", "BASE", 1, SWITCH_USAGE, "specify parallel port base IO address, default=0x378", "", nullptr,
     [](CRunSettings& c, char** apsz, int) -> int { return ReadHex(apsz[0], c.iPortBase) ? PARSE_RUN : PARSE_FAILED; }},
    {"-v", "", 0, SWITCH_USAGE, "enable verbose mode", "", nullptr, SetFlag<&CRunSettings::bVerbose>},
    // Never in the usage text.
    {"-h", "POS SIZE", 2, 0, "dump SIZE bytes of the directory from offset POS", "", nullptr,
     [](CRunSettings& c, char** apsz, int) -> int {
         c.iPosDumpDirectory = ToInt(apsz[0]);
         c.iSizeDumpDirectory = ToInt(apsz[1]);
         return PARSE_RUN;
     }},
    // This system's own.
    {"-e", "IMAGE", 1, SWITCH_FILE, "use the emulated player stored in IMAGE", "", nullptr,
     SetText<&CRunSettings::pszFileEmulator>},
    {"-t", "FILE", 1, SWITCH_FILE, "record every register access into FILE", "", nullptr,
     SetText<&CRunSettings::pszFileTrace>},
    {"--port-info", "", 0, 0, "tell what the host knows of the port, do nothing else", "", nullptr,
     SetFlag<&CRunSettings::bPortInfo>},
    {"-r", "", 0, SWITCH_CHANGES, "rebuild a lost directory from the blocks' trailers", "", nullptr,
     SetFlag<&CRunSettings::bRebuild>},
    {"-kl", "", 0, 0, "list the directories kept on this host", "", nullptr, SetFlag<&CRunSettings::bListKept>},
    // A number below 1 names no kept directory: refused as such.
    {"-kw", "N", 1, SWITCH_CHANGES, "write kept directory N back (undo -in, -za, -z)", "", nullptr,
     [](CRunSettings& c, char** apsz, int) -> int {
         c.iWriteKept = std::max(0, ToInt(apsz[0]));
         return PARSE_RUN;
     }},
    {"-c", "", 0, 0, "check every block of every file, change nothing", "", nullptr, SetFlag<&CRunSettings::bCheck>},
    {"-V", "", 0, 0, "read back every block an upload writes", "", nullptr, SetFlag<&CRunSettings::bVerifyUpload>},
    // A sync decides itself what is uploaded, deleted and in which order.
    {"-s", "LIST", 1, SWITCH_CHANGES | SWITCH_FILE, "sync: the memory holds exactly LIST's files, in order",
     "-u -f -g -z -za -o", "-s does not go with %s", SetText<&CRunSettings::pszSyncList>},
    // A dry run shows a sync's plan, a backup's copies or the directory -kw
    // would write back, and changes nothing.
    {"-n", "", 0, 0, "dry run of -s, -b or -kw: show, change nothing", "-u -f -z -za -o -iy -in -r",
     "-n changes nothing: it does not go with %s", SetFlag<&CRunSettings::bDryRun>},
    {"--fill", "", 0, 0, "with -s: take the list's files while they fit", "", nullptr, SetFlag<&CRunSettings::bFill>},
    // A sync prepares what it can unless told not to; both at once say
    // nothing clear.
    {"--raw", "", 0, 0, "with -s: take every file of a folder, upload as it is", "--prepare --fit",
     "--raw does not go with %s", SetFlag<&CRunSettings::bRaw>},
    // The fit encodes: a build that cannot is refused as for --prepare.
    {"--fit", "", 0, 0, "with -s: encode a list too large at a bitrate that fits", "", nullptr,
     [](CRunSettings& c, char**, int) -> int {
         if (!CanPrepareAudio()) {
             printf("this build cannot prepare audio\n");
             return PARSE_FAILED;
         }
         c.bFit = TRUE;
         return PARSE_RUN;
     }},
    // A backup copies the player as it is; a rebuild before it is the way
    // to the files of a lost directory (a kept directory is written back in
    // a run of its own, after its checks, not under a copy).
    {"-b", "FOLDER", 1, SWITCH_FOLDER | SWITCH_FIRST, "back up every file and the play order into FOLDER",
     "-s -u -f -z -za -o -iy -in -kw", "-b cannot be used with %s", SetText<&CRunSettings::pszFolderBackup>},
    {"--prepare", "KBPS", 0, SWITCH_ATTACHED, "make every upload playable: MP3, at most KBPS", "", nullptr,
     [](CRunSettings& c, char** apsz, int iCount) -> int { return ReadPrepare(c, iCount > 0 ? apsz[0] : nullptr); }},
    {"--clear-cache", "", 0, 0, "remove the prepared files, do nothing else", "", nullptr,
     SetFlag<&CRunSettings::bClearCache>},
    {"--keep-damaged", "", 0, 0, "with -g: keep pages that fail their checksum", "", nullptr,
     SetFlag<&CRunSettings::bKeepDamaged>},
    {"--version", "", 0, 0, "print the version", "", nullptr,
     [](CRunSettings&, char**, int) -> int { return PARSE_VERSION; }},
    {"--help", "", 0, 0, "print this text", "", nullptr,
     [](CRunSettings&, char**, int) -> int { return PARSE_FULL_HELP; }},
};

}  // namespace

const std::vector<CSwitch>& Switches() { return g_acSwitch; }

const CSwitch* FindSwitch(const char* pszArg) {
    for (const CSwitch& cSwitch : g_acSwitch) {
        const size_t uiLength = strlen(cSwitch.pszName);
        if (strncmp(pszArg, cSwitch.pszName, uiLength) != 0) continue;
        if (pszArg[uiLength] == '\0') return &cSwitch;
        if (pszArg[uiLength] == '=' && (cSwitch.uiFlags & SWITCH_ATTACHED)) return &cSwitch;
    }
    return nullptr;
}

std::vector<std::string> NotWith(const CSwitch& cSwitch) {
    std::vector<std::string> asName;
    for (const char* psz = cSwitch.pszNotWith; *psz;) {
        const size_t uiLength = strcspn(psz, " ");
        if (uiLength > 0) asName.emplace_back(psz, uiLength);
        psz += uiLength + strspn(psz + uiLength, " ");
    }
    return asName;
}

std::string RefusalLine(const CSwitch& cSwitch, const char* pszGiven) {
    std::string sNamed = pszGiven;
    if (!(cSwitch.uiFlags & SWITCH_FIRST)) {
        // "-u, -f or -o"
        const std::vector<std::string> asName = NotWith(cSwitch);
        sNamed.clear();
        for (size_t ui = 0; ui < asName.size(); ui++)
            sNamed += (ui == 0 ? "" : ui + 1 == asName.size() ? " or " : ", ") + asName[ui];
    }
    std::string sLine = cSwitch.pszRefusal ? cSwitch.pszRefusal : "";
    const size_t uiAt = sLine.find("%s");
    return uiAt == std::string::npos ? sLine : sLine.replace(uiAt, 2, sNamed);
}

BOOL IsSetting(const CSwitch& cSwitch) {
    return (cSwitch.iValues > 0 || (cSwitch.uiFlags & SWITCH_ATTACHED)) ? TRUE : FALSE;
}

std::string ShownWithValues(const CSwitch& cSwitch) {
    std::string s = cSwitch.pszName;
    if (!*cSwitch.pszValues) return s;
    if (cSwitch.uiFlags & SWITCH_ATTACHED) return s + "[=" + cSwitch.pszValues + "]";
    return s + " " + cSwitch.pszValues;
}

void PrintMoreSwitches() {
    size_t uiWidth = 0;
    for (const CSwitch& cSwitch : g_acSwitch)
        if (!(cSwitch.uiFlags & SWITCH_USAGE)) uiWidth = std::max(uiWidth, ShownWithValues(cSwitch).size());
    printf("\nswitches not listed above :-\n");
    for (const CSwitch& cSwitch : g_acSwitch) {
        if (cSwitch.uiFlags & SWITCH_USAGE) continue;
        printf("      %-*s %s\n", static_cast<int>(uiWidth), ShownWithValues(cSwitch).c_str(), cSwitch.pszHelp);
    }
    printf("\nevery switch in full: man zelk\n");
}

void PrintNotSwitch(const char* pszArg) {
    std::string sShown = pszArg;
    MakeTerminalSafe(&sShown[0], sShown.size());
    fprintf(stderr, "zelk: '%s' is not a switch (zelk --help lists them)\n", sShown.c_str());
}
