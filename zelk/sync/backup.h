// A backup of the selected memory into a host folder: every file copied
// unless an equal copy is there already, and the play order beside them as
// an M3U list that a sync from it restores.
#ifndef ZELK_BACKUP_H
#define ZELK_BACKUP_H

#include <string>
#include <vector>

#include "zelk/zelk.h"

// The list of the play order, written in the backup's folder.
#define BACKUP_LISTNAME "order.m3u"

struct CBackupFile {
    UINT uiEntry;           // its entry in the directory image
    std::string sName;      // the stored name
    std::string sNameHost;  // the copy's name: the stored one, made valid UTF-8 where it is not
    std::string sPath;      // the copy: the folder and sNameHost
    BOOL bPresent;          // an equal copy is there already (MatchHostFile)
};

struct CBackupPlan {
    std::string sFolder;
    std::vector<CBackupFile> acFile;     // in play order, each name once
    std::vector<std::string> asLeftOut;  // names stored more than once: copies after the first
    UINT CountToCopy() const;
};

// The plan of a backup into pszFolder: each file of the selected memory in
// play order, told whether its copy is there already. A stored name that is
// not valid UTF-8 is given a host name that is (HostName), told apart from
// the others' names with a number. FALSE when a name
// cannot be a file in the folder, the player could not be read or
// pfProgress stopped the comparison of the first pages.
BOOL PlanBackup(CZelk& cZelk, const char* pszFolder, CBackupPlan& cPlan, PFPROGRESS pfProgress);

// Writes the plan's play order beside the copies as an M3U list.
BOOL WriteBackupList(CZelk& cZelk, const CBackupPlan& cPlan);

#endif
