// The backup's plan, made from the directory and the folder (which copies
// are there already), and the play order written beside the copies.
#include "zelk/sync/backup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "zelk/fs/hostfile.h"
#include "zelk/fs/shownname.h"
#include "zelk/fs/storedname.h"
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

}  // namespace

UINT CBackupPlan::CountToCopy() const {
    UINT uiCount = 0;
    for (const CBackupFile& cFile : acFile)
        if (!cFile.bPresent) uiCount++;
    return uiCount;
}

BOOL PlanBackup(CZelk& cZelk, const char* pszFolder, CBackupPlan& cPlan, PFPROGRESS pfProgress) {
    cPlan = CBackupPlan();
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    cPlan.sFolder = pszFolder;
    // Names and chains of a block whose checksums failed are noise: they
    // would become files of noise in the folder.
    if (cZelk.IsChecksumFailed()) {
        cZelk.LogError(CZELK_ERROR_CORRUPT, "invalid directory checksum, rebuild it with -r to back up its files");
        return FALSE;
    }
    const UINT uiCountEntry = GetCountSlot(cDirBlock);
    std::set<std::string> asSeen;
    // The host names taken: first every stored name that is one already, so
    // that a replaced name never takes a name the player holds.
    std::set<std::string> asHostTaken;
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        std::string sName(cDirEntry.m_szName, strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)));
        if (HostName(sName) == sName) asHostTaken.insert(sName);
    }
    std::vector<CPageMatch> acMatch;
    BOOL bResult = TRUE;
    for (UINT ui = 0; ui < uiCountEntry && bResult; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        std::string sName(cDirEntry.m_szName, strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)));
        std::string sNameHost = HostName(sName);
        if (sNameHost != sName && IsHostName(sNameHost) && sNameHost != BACKUP_LISTNAME && !asSeen.count(sName)) {
            for (UINT uiNumber = 2; asHostTaken.count(sNameHost); uiNumber++)
                sNameHost = NumberedName(HostName(sName), uiNumber, NAME_MAX);
            asHostTaken.insert(sNameHost);
        }
        if (!IsHostName(sNameHost)) {
            cZelk.LogError(CZELK_ERROR_HOSTNAME, "file name '%s' on the player cannot be a host file name",
                           ShownName(sName).c_str());
            bResult = FALSE;
        } else if (sNameHost == BACKUP_LISTNAME) {
            cZelk.LogError(CZELK_ERROR_HOSTNAME, "file '%s' on the player has the name of the backup's list",
                           sName.c_str());
            bResult = FALSE;
        } else if (!asSeen.insert(sName).second) {
            // One copy of a name in the folder and in the list: the first,
            // which the player plays first and a download finds.
            cPlan.asLeftOut.push_back(sName);
        } else {
            CBackupFile cFile = {ui, sName, sNameHost, cPlan.sFolder + "/" + sNameHost, FALSE};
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
    if (!bResult || !MatchFirstPages(cZelk, acMatch, pfProgress)) return FALSE;
    for (const CPageMatch& cMatch : acMatch)
        for (CBackupFile& cFile : cPlan.acFile)
            if (cFile.uiEntry == cMatch.uiSlot) cFile.bPresent = cMatch.bSame;
    return TRUE;
}

BOOL WriteBackupList(CZelk& cZelk, const CBackupPlan& cPlan) {
    std::string sText = "#EXTM3U\n";
    for (const CBackupFile& cFile : cPlan.acFile)
        // A line that starts with '#' would be read as a comment.
        sText += (cFile.sNameHost[0] == '#' ? "./" : "") + cFile.sNameHost + "\n";
    std::string sPath = cPlan.sFolder + "/" BACKUP_LISTNAME;
    CHostTarget cHostTarget;
    if (!cHostTarget.Open(sPath.c_str())) {
        cZelk.LogError(CZELK_ERROR_OPEN, "unable to open '%s' for write", sPath.c_str());
        return FALSE;
    }
    if (!cHostTarget.Write(sText.data(), sText.size()) || !cHostTarget.Commit()) {
        cZelk.LogError(CZELK_ERROR_WRITE, "error writing to file '%s'", sPath.c_str());
        return FALSE;
    }
    return TRUE;
}
