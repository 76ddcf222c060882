// The sync of a list onto the selected memory (-s, -n, --fill): the plan,
// printed, then carried out through the upload, delete and reorder of the
// device object.
#ifndef ZELK_CLI_SYNC_H
#define ZELK_CLI_SYNC_H

#include <cstdint>
#include <string>
#include <vector>

#include "zelk/zelk.h"

struct CSyncRequest {
    const char* pszList = nullptr;  // a playlist or a folder
    BOOL bDryRun = FALSE;           // -n: the plan only
    BOOL bFill = FALSE;             // --fill: the files that fit, the others named
    BOOL bRaw = FALSE;              // --raw: every regular file of a folder, none prepared
    BOOL bFit = FALSE;              // --fit: a list too large encoded at the bitrate at which it fits
    BOOL bVerbose = FALSE;
    // --prepare: the list's files prepared first, one that cannot be
    // refused. Without it (and without --raw) a build that can prepare
    // prepares what it can and stores the rest as given, with a warning.
    BOOL bPrepare = FALSE;
    UINT uiKbpsCap = 0;  // --prepare=KBPS: the cap; 0 for none
    // This run's probe: its register accesses and the time they took, the
    // pace the plan's estimate is made with.
    uint64_t ullProbeAccess = 0;
    uint32_t ulProbeMs = 0;
};

// TRUE when the memory holds the list (or, with -n, the plan was shown);
// FALSE after printing one line that says why. bStored: the image as it is
// now has been stored on the player (nothing is left for the run to store).
BOOL ProcessSync(CZelk& cZelk, const CSyncRequest& cRequest, BOOL& bStored);

// A file of a folder or its sub-folders, by its path (the folder's path
// and the file's below it).
struct CFolderFile {
    std::string sPath;
    BOOL bRegular;  // a regular file (through a symbolic link too)
};

// The files below pszFolder, hidden ones and hidden folders left out, in
// natural order of their paths; a symbolic link to a folder is not
// followed. Prints nothing; FALSE when pszFolder cannot be read.
BOOL FindFolderFiles(const char* pszFolder, std::vector<CFolderFile>& acFile);

// The files of a folder a sync takes, in natural order ("2 ..." before
// "10 ...", "CD1/" before "CD2/"): the audio files (by their start or a
// usual audio extension), or with bRaw every regular file. Those not taken
// go to acSkipped. FALSE after printing why the folder cannot be read.
struct CSkipped {
    std::string sPath;
    const char* pszReason;  // "not audio", ...
};
BOOL ReadFolderPaths(const char* pszFolder, BOOL bRaw, std::vector<std::string>& asPath,
                     std::vector<CSkipped>& acSkipped);

// Natural order: runs of digits compare as numbers, the rest byte by byte.
bool NaturalLess(const std::string& s1, const std::string& s2);

#endif
