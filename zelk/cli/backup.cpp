// The backup's front end: the plan of zelk/sync/backup.h made with the
// progress display, the copies left out told; with -n the files that would
// be copied, otherwise each missing file downloaded (complete or not at
// all) and the list written, then the summary.
#include "zelk/cli/backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "zelk/cli/progress.h"
#include "zelk/fs/shownname.h"
#include "zelk/sync/backup.h"

BOOL RunBackup(CZelk& cZelk, const char* pszFolder, BOOL bDryRun, BOOL bVerbose) {
    CBackupPlan cPlan;
    if (!RunWithProgress(bVerbose, "compare", nullptr, 0,
                         [&](PFPROGRESS pfProgress) { return PlanBackup(cZelk, pszFolder, cPlan, pfProgress); })) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    for (const std::string& sName : cPlan.asLeftOut)
        printf("'%s' is stored more than once: only its first copy is backed up\n", ShownName(sName).c_str());
    for (const CBackupFile& cFile : cPlan.acFile)
        if (cFile.sNameHost != cFile.sName)
            fprintf(stderr, "zelk: file %u on the player is backed up as '%s': its name is not valid UTF-8\n",
                    cFile.uiEntry + 1, ShownName(cFile.sNameHost).c_str());
    const UINT uiCountCopy = cPlan.CountToCopy();
    const UINT uiCountPresent = static_cast<UINT>(cPlan.acFile.size()) - uiCountCopy;
    if (bDryRun) {
        for (const CBackupFile& cFile : cPlan.acFile)
            if (!cFile.bPresent) printf("copy %s\n", ShownName(cFile.sNameHost).c_str());
        printf("%u to copy, %u already in '%s'\n", uiCountCopy, uiCountPresent, pszFolder);
        return TRUE;
    }
    struct stat cStat;
    if (mkdir(pszFolder, 0777) != 0 && (errno != EEXIST || stat(pszFolder, &cStat) != 0 || !S_ISDIR(cStat.st_mode))) {
        printf("backup failed, unable to create folder '%s'\n", pszFolder);
        return FALSE;
    }
    CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    for (const CBackupFile& cFile : cPlan.acFile) {
        if (cFile.bPresent) continue;
        if (bVerbose) printf("backing up %s\n", ShownName(cFile.sNameHost).c_str());
        // Each copy is complete or not there: an interruption keeps the
        // files finished before it.
        if (!RunWithProgress(bVerbose, "backup", cFile.sNameHost.c_str(), 0, [&](PFPROGRESS pfProgress) {
                return cZelk.RxEntry(cDirBlock.m_acDirEntry[cFile.uiEntry], cFile.sPath.c_str(), TRUE, pfProgress);
            })) {
            printf("backup failed, %s\n", cZelk.GetErrorStr());
            return FALSE;
        }
    }
    if (!WriteBackupList(cZelk, cPlan)) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    printf("%u copied, %u already in '%s'\n", uiCountCopy, uiCountPresent, pszFolder);
    return TRUE;
}
