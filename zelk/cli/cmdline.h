// The run's settings, read from the command line, and the upload list
// that collects the "-u" names (in memory: no kill leaves it behind).
#ifndef ZELK_CMDLINE_H
#define ZELK_CMDLINE_H

#include <climits>
#include <string>

#include "zelk/std.h"

#define ZELK_PORTBASE_DEFAULT 0x378
// The highest port address there is.
#define ZELK_PORTBASE_MAX 0xFFFF
// The utility's version, shown as v1.06.
#define ZELK_VERSION_MAJOR 1
#define ZELK_VERSION_MINOR 6

struct CRunSettings {
    BOOL bDisplayDir = FALSE;
    BOOL bInit = FALSE;
    BOOL bInitMarkBadBlock = FALSE;
    BOOL bUseExternalFlash = FALSE;
    BOOL bDeleteAll = FALSE;
    BOOL bVerbose = FALSE;
    BOOL bPortInfo = FALSE;      // --port-info: report on the port, no run
    BOOL bRebuild = FALSE;       // -r: the directory made anew from the trailers
    BOOL bCheck = FALSE;         // -c: every listed file's blocks checked, nothing changed
    BOOL bVerifyUpload = FALSE;  // -V: every uploaded block read back
    BOOL bDryRun = FALSE;        // -n: what would change is shown, nothing changes
    BOOL bFill = FALSE;          // --fill: a sync takes the list's files while they fit
    BOOL bRaw = FALSE;           // --raw: a sync takes every regular file of its folder, unprepared
    BOOL bFit = FALSE;           // --fit: a sync's list encoded at the bitrate at which it fits
    BOOL bPrepare = FALSE;       // --prepare: every upload made playable first
    UINT uiPrepareKbps = 0;      // --prepare=KBPS: the bitrate cap; 0 for none
    BOOL bClearCache = FALSE;    // --clear-cache: the prepared files removed, no run
    BOOL bListKept = FALSE;      // -kl: the directories kept on this host listed
    int iWriteKept = -1;         // -kw N: kept directory N written back (1 the newest); -1 none
    BOOL bKeepDamaged = FALSE;   // --keep-damaged: a download keeps damaged pages as read
    char* pszFileDelete = nullptr;
    char* pszFileDownload = nullptr;
    char* pszFilePlaylist = nullptr;
    char* pszFilePlaylistTemp = nullptr;  // points to szFilePlaylistTemp once the list exists
    int iFdPlaylistTemp = -1;             // the list's descriptor; its name is this process's view of it
    char* pszPlaylistOrder = nullptr;
    char* pszFileEmulator = nullptr;
    char* pszFileTrace = nullptr;
    char* pszSyncList = nullptr;      // -s: the playlist or folder the memory is to hold
    char* pszFolderBackup = nullptr;  // -b: every file copied into this folder
    int iPortBase = ZELK_PORTBASE_DEFAULT;
    int iPosDumpDirectory = 0;
    int iSizeDumpDirectory = 0;
    char szFilePlaylistTemp[PATH_MAX] = "";
    const char* pszNotSwitch = nullptr;  // PARSE_HELP: the argument that is not a switch
};

enum {
    PARSE_RUN = 0,        // settings complete: go on with the run
    PARSE_HELP = 1,       // an argument that is not a switch: show the usage text
    PARSE_FAILED = 2,     // the reason has been printed
    PARSE_VERSION = 3,    // --version: show the version
    PARSE_FULL_HELP = 4,  // --help: the usage text, then the switches it leaves out
};

// Reads the switches of paszArg[1 ..] into cSettings, as the table of the
// switches (switches.h) says, and refuses a setting given twice and
// switches that do not go together, with the reason printed. The string
// settings point into paszArg.
int ParseCommandLine(int iCountArg, char** paszArg, CRunSettings& cSettings);

// A decimal number read as atoi reads it, without atoi's undefined
// behaviour on overflow: it saturates instead.
int ToInt(const char* psz);

// Appends the iCount names of one "-u" to the upload list, creating the
// list first. Every write is checked: a list that lost a name would upload
// less than asked. Prints the reason on FALSE.
BOOL AppendUploadNames(char** apszName, int iCount, CRunSettings& cSettings);

// FALSE, with the line printed, when the name of a file to upload is empty
// or holds a line end (it would be read back from a list as another name).
BOOL CheckUploadName(const char* pszName);

// The whole upload list into sText; FALSE when there is none or it cannot
// be read. Read through its descriptor: the name in /proc/self/fd is not
// open to a set-user-id run.
BOOL ReadUploadList(const CRunSettings& cSettings, std::string& sText);

// Drops the upload list, if there is one.
void RemoveUploadList(CRunSettings& cSettings);

#endif
