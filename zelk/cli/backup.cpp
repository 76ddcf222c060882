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
#include "zelk/sync/plan.h"

namespace {

// The progress of the whole backup: each copy's block positions are moved
// behind the blocks of the copies before it.
PFPROGRESS g_pfBackupProgress = nullptr;
int g_iBackupDone = 0;
int g_iBackupTotal = 0;

BOOL BackupProgress(int iPos, int) { return g_pfBackupProgress(g_iBackupDone + iPos, g_iBackupTotal); }

}  // namespace

BOOL RunBackup(CZelk& cZelk, const char* pszFolder, BOOL bDryRun, BOOL bVerbose, uint64_t ullProbeAccess,
               uint32_t ulProbeMs) {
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
    uint64_t ullCountBlock = 0;
    for (const CBackupFile& cFile : cPlan.acFile)
        if (!cFile.bPresent) ullCountBlock += cDirBlock.m_acDirEntry[cFile.uiEntry].m_usCount32KBlock;
    if (ullProbeAccess > 0 && ullCountBlock > 0) {
        // Each block copied is one block read, at the probe's pace.
        char szTime[32];
        FormatDuration(szTime, sizeof(szTime),
                       (ullCountBlock * BlockReadAccesses() * ulProbeMs / ullProbeAccess + 999) / 1000);
        fflush(stdout);
        fprintf(stderr, "zelk: the backup of %u files (%llu KB) takes about %s on this port\n", uiCountCopy,
                static_cast<unsigned long long>(ullCountBlock * 32), szTime);
    }
    BOOL bCopied = TRUE;
    {
        // One bar for the whole job: copy k of n, blocks done of all.
        CProgress cProgress(bVerbose, "backup", nullptr);
        g_pfBackupProgress = cProgress.Callback();
        g_iBackupDone = 0;
        g_iBackupTotal = static_cast<int>(ullCountBlock);
        UINT uiCopy = 0;
        for (const CBackupFile& cFile : cPlan.acFile) {
            if (cFile.bPresent) continue;
            if (bVerbose) printf("backing up %s\n", ShownName(cFile.sNameHost).c_str());
            char szWhat[32];
            snprintf(szWhat, sizeof(szWhat), "backup %u/%u", ++uiCopy, uiCountCopy);
            cProgress.SetLabel(szWhat, cFile.sNameHost.c_str());
            // Each copy is complete or not there: an interruption keeps the
            // files finished before it.
            const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[cFile.uiEntry];
            bCopied =
                cZelk.RxEntry(cDirEntry, cFile.sPath.c_str(), TRUE, g_pfBackupProgress ? BackupProgress : nullptr);
            if (!bCopied) break;
            g_iBackupDone += cDirEntry.m_usCount32KBlock;
        }
        g_pfBackupProgress = nullptr;
    }
    // The bar is gone: the line starts on a clean line.
    if (!bCopied) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    if (!WriteBackupList(cZelk, cPlan)) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    printf("%u copied, %u already in '%s'\n", uiCountCopy, uiCountPresent, pszFolder);
    return TRUE;
}
