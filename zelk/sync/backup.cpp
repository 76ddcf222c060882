// The backup: a plan made from the directory and the folder (which copies
// are there already), the missing files downloaded one by one, and the
// play order written beside them.
#include "zelk/sync/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "zelk/fs/hostfile.h"
#include "zelk/sync/match.h"

namespace {

// A stored name that cannot be the name of a file in the folder (it would
// land elsewhere) nor a line of the list.
BOOL IsHostName(const std::string& sName) {
    if (sName.empty() || sName == "." || sName == "..") return FALSE;
    return sName.find_first_of("/\n\r") == std::string::npos;
}

// Only a readable regular file of the stored size can be the copy; any
// other is copied anew.
BOOL IsCandidate(const std::string& sPath, const CDirEntry& cDirEntry) {
    struct stat cStat;
    return stat(sPath.c_str(), &cStat) == 0 && S_ISREG(cStat.st_mode) &&
           cStat.st_size == static_cast<off_t>(static_cast<int32_t>(cDirEntry.m_lSize)) &&
           access(sPath.c_str(), R_OK) == 0;
}

// The name as it can be shown on one line: controls as '?'.
std::string Shown(const std::string& sName) {
    std::string s(sName);
    for (char& c : s)
        if (static_cast<UCHAR>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

}  // namespace

UINT CBackupPlan::CountToCopy() const {
    UINT uiCount = 0;
    for (const CBackupFile& cFile : acFile)
        if (!cFile.bPresent) uiCount++;
    return uiCount;
}

BOOL CZelk::PlanBackup(const char* pszFolder, CBackupPlan& cPlan, PFPROGRESS pfProgress) {
    cPlan = CBackupPlan();
    cPlan.sFolder = pszFolder;
    // Names and chains of a block whose checksums failed are noise: they
    // would become files of noise in the folder.
    if (m_bChecksumFailed) {
        LogError(CZELK_ERROR_CORRUPT, "invalid directory checksum, rebuild it with -r to back up its files");
        return FALSE;
    }
    UINT uiCountEntry = m_cDirBlock.m_cDirHeader.m_usCountEntry;
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) uiCountEntry = CDIRBLOCK_MAXENTRY;
    std::set<std::string> asSeen;
    std::vector<CPageMatch> acMatch;
    BOOL bResult = TRUE;
    for (UINT ui = 0; ui < uiCountEntry && bResult; ui++) {
        const CDirEntry& cDirEntry = m_cDirBlock.m_acDirEntry[ui];
        std::string sName(cDirEntry.m_szName, strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)));
        if (!IsHostName(sName)) {
            LogError(CZELK_ERROR_CREATEFILE, "file name '%s' on the player cannot be a host file name",
                     Shown(sName).c_str());
            bResult = FALSE;
        } else if (sName == BACKUP_LISTNAME) {
            LogError(CZELK_ERROR_CREATEFILE, "file '%s' on the player has the name of the backup's list",
                     sName.c_str());
            bResult = FALSE;
        } else if (!asSeen.insert(sName).second) {
            // One copy of a name in the folder and in the list: the first,
            // which the player plays first and a download finds.
            cPlan.asLeftOut.push_back(sName);
        } else {
            CBackupFile cFile = {ui, sName, cPlan.sFolder + "/" + sName, FALSE};
            if (IsCandidate(cFile.sPath, cDirEntry)) {
                CPageMatch cMatch;
                cMatch.uiSlot = ui;
                cMatch.sPathHost = cFile.sPath;
                acMatch.push_back(cMatch);
            }
            cPlan.acFile.push_back(cFile);
        }
    }
    // The candidates' first pages, all under one opening of the link.
    if (!bResult || !MatchFirstPages(acMatch, pfProgress)) return FALSE;
    for (const CPageMatch& cMatch : acMatch)
        for (CBackupFile& cFile : cPlan.acFile)
            if (cFile.uiEntry == cMatch.uiSlot) cFile.bPresent = cMatch.bSame;
    return TRUE;
}

BOOL CZelk::WriteBackupList(const CBackupPlan& cPlan) {
    std::string sText = "#EXTM3U\n";
    for (const CBackupFile& cFile : cPlan.acFile)
        // A line that starts with '#' would be read as a comment.
        sText += (cFile.sName[0] == '#' ? "./" : "") + cFile.sName + "\n";
    std::string sPath = cPlan.sFolder + "/" BACKUP_LISTNAME;
    CHostTarget cHostTarget;
    if (!cHostTarget.Open(sPath.c_str())) {
        LogError(CZELK_ERROR_OPEN, "unable to open '%s' for write", sPath.c_str());
        return FALSE;
    }
    if (!cHostTarget.Write(sText.data(), sText.size()) || !cHostTarget.Commit()) {
        LogError(CZELK_ERROR_WRITE, "error writing to file '%s'", sPath.c_str());
        return FALSE;
    }
    return TRUE;
}

BOOL RunBackup(CZelk& cZelk, const char* pszFolder, BOOL bDryRun, BOOL bVerbose,
               const FRUNWITHPROGRESS& fnRunWithProgress) {
    CBackupPlan cPlan;
    if (!fnRunWithProgress("compare", nullptr,
                           [&](PFPROGRESS pfProgress) { return cZelk.PlanBackup(pszFolder, cPlan, pfProgress); })) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    for (const std::string& sName : cPlan.asLeftOut)
        printf("'%s' is stored more than once: only its first copy is backed up\n", Shown(sName).c_str());
    const UINT uiCountCopy = cPlan.CountToCopy();
    const UINT uiCountPresent = static_cast<UINT>(cPlan.acFile.size()) - uiCountCopy;
    if (bDryRun) {
        for (const CBackupFile& cFile : cPlan.acFile)
            if (!cFile.bPresent) printf("copy %s\n", Shown(cFile.sName).c_str());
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
        if (bVerbose) printf("backing up %s\n", Shown(cFile.sName).c_str());
        // Each copy is complete or not there: an interruption keeps the
        // files finished before it.
        if (!fnRunWithProgress("backup", cFile.sName.c_str(), [&](PFPROGRESS pfProgress) {
                return cZelk.RxEntry(cDirBlock.m_acDirEntry[cFile.uiEntry], cFile.sPath.c_str(), TRUE, pfProgress);
            })) {
            printf("backup failed, %s\n", cZelk.GetErrorStr());
            return FALSE;
        }
    }
    if (!cZelk.WriteBackupList(cPlan)) {
        printf("backup failed, %s\n", cZelk.GetErrorStr());
        return FALSE;
    }
    printf("%u copied, %u already in '%s'\n", uiCountCopy, uiCountPresent, pszFolder);
    return TRUE;
}
