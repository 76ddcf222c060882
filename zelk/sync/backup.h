// A backup of the selected memory into a host folder: every file copied
// unless an equal copy is there already, and the play order beside them as
// an M3U list that a sync from it restores.
#ifndef ZELK_BACKUP_H
#define ZELK_BACKUP_H

#include <functional>
#include <string>
#include <vector>

#include "zelk/zelk.h"

// The list of the play order, written in the backup's folder.
#define BACKUP_LISTNAME "order.m3u"

struct CBackupFile {
    UINT uiEntry;       // its entry in the directory image
    std::string sName;  // the stored name, which the copy bears
    std::string sPath;  // the copy: the folder and the name
    BOOL bPresent;      // an equal copy is there already (MatchHostFile)
};

struct CBackupPlan {
    std::string sFolder;
    std::vector<CBackupFile> acFile;     // in play order, each name once
    std::vector<std::string> asLeftOut;  // names stored more than once: copies after the first
    UINT CountToCopy() const;
};

// Runs fnOperation with the progress display of the command line,
// labelled with pszWhat and pszName (which may be null).
typedef std::function<BOOL(const char* pszWhat, const char* pszName,
                           const std::function<BOOL(PFPROGRESS)>& fnOperation)>
    FRUNWITHPROGRESS;

// The backup step: plans it, prints a line for each copy left out; with
// bDryRun the files that would be copied and a summary, nothing else;
// otherwise creates the folder if need be, copies each missing file (each
// complete or not at all, with its upload time), writes the list and prints
// the summary. FALSE after printing the failure's line.
BOOL RunBackup(CZelk& cZelk, const char* pszFolder, BOOL bDryRun, BOOL bVerbose,
               const FRUNWITHPROGRESS& fnRunWithProgress);

#endif
