// The sync's front end: the list read, pre-checked, matched against the
// stored files by their first pages, planned, printed, and handed to the
// engine (zelk/sync/engine.h) with the progress display.
#include "zelk/cli/sync.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/cio.h"
#include "zelk/audio/fit.h"
#include "zelk/audio/mpegframe.h"
#include "zelk/audio/prepare.h"
#include "zelk/audio/startcheck.h"
#include "zelk/cli/cmdline.h"
#include "zelk/cli/interrupt.h"
#include "zelk/cli/playlist.h"
#include "zelk/cli/progress.h"
#include "zelk/fs/hostfile.h"
#include "zelk/fs/shownname.h"
#include "zelk/fs/storedname.h"
#include "zelk/sync/engine.h"
#include "zelk/sync/match.h"
#include "zelk/sync/plan.h"

namespace {

long long KB(long long llSize) { return (llSize + 1023) / 1024; }

// How deep a folder's sub-folders are read (disc folders, artist/album).
const int FOLDER_MAXDEPTH = 8;

// Audio by its start (a confirmed MPEG frame) or by a usual audio
// extension: a folder's cover pictures, cue sheets, texts and playlists are
// no songs.
BOOL IsAudioFile(const std::string& sPath) {
    static const char* const apszExtension[] = {"mp3", "mp2", "mp1", "mpa",  "wav", "flac", "ogg",  "oga", "opus",
                                                "m4a", "m4b", "aac", "wma",  "aif", "aiff", "aifc", "ape", "wv",
                                                "mpc", "ac3", "mka", "webm", "au",  "snd",  "dsf"};
    const size_t uiSlash = sPath.rfind('/');
    const size_t uiDot = sPath.rfind('.');
    if (uiDot != std::string::npos && (uiSlash == std::string::npos || uiDot > uiSlash + 1))
        for (const char* pszExtension : apszExtension)
            if (strcasecmp(sPath.c_str() + uiDot + 1, pszExtension) == 0) return TRUE;
    std::string sFound;
    return CheckAudioStart(sPath.c_str(), sFound) && !sFound.empty() ? TRUE : FALSE;
}

// The entries of a list that name no file (a media player's list keeps
// songs moved or deleted since) go to acSkipped; the rest stays.
void SkipMissing(std::vector<std::string>& asPath, std::vector<CSkipped>& acSkipped) {
    std::vector<std::string> asThere;
    for (const std::string& sPath : asPath) {
        struct stat cStat;
        if (stat(sPath.c_str(), &cStat) != 0 && (errno == ENOENT || errno == ENOTDIR))
            acSkipped.push_back({sPath, "not found"});
        else
            asThere.push_back(sPath);
    }
    asPath.swap(asThere);
}

// A sync prepares its files when asked, and by default where the build
// can; --raw sends them as they are.
BOOL SyncPrepares(const CSyncRequest& cRequest) {
    return cRequest.bPrepare || (!cRequest.bRaw && CanPrepareAudio()) ? TRUE : FALSE;
}

// The list's files with their sizes and stored names: each readable, regular
// and not empty, no two under one stored name. A prepared file (acPrepared,
// empty without --prepare) stands in for its source. A name too long for
// the player is shortened, keeping its extension and whole characters
// (names that become one told apart). bFolder: the files of a folder tree,
// where the disc folders of an album hold the same names ("01.mp3"): those
// are told apart too. Prints the reason on FALSE.
BOOL PrecheckSyncList(const std::vector<std::string>& asPath, const std::vector<CPreparedFile>& acPrepared,
                      BOOL bFolder, std::vector<CSyncItem>& acItem) {
    std::vector<std::string> asNameFull;
    for (size_t uiIndex = 0; uiIndex < asPath.size(); uiIndex++)
        asNameFull.push_back(uiIndex < acPrepared.size() ? acPrepared[uiIndex].sNameStored : asPath[uiIndex]);
    const std::vector<std::string> asName = FitStoredNames(asNameFull, bFolder ? asPath : std::vector<std::string>());
    for (size_t uiIndex = 0; uiIndex < asPath.size(); uiIndex++) {
        const std::string& sPath = asPath[uiIndex];
        const BOOL bPrepared = uiIndex < acPrepared.size();
        CSyncItem cItem;
        cItem.sPathHost = bPrepared ? acPrepared[uiIndex].sPathHost : sPath;
        cItem.sName = asName[uiIndex];
        cItem.llSize = GetFileSize(&cItem.sPathHost[0]);
        if (cItem.llSize == 0) {
            printf("unable to open '%s' for read\n", sPath.c_str());
            return FALSE;
        }
        long long llCount32KBlock = (cItem.llSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
        cItem.uiCount32KBlock = static_cast<UINT>(std::min<long long>(llCount32KBlock, 0x7FFFFFFF));
        for (size_t uiOther = 0; uiOther < acItem.size(); uiOther++) {
            if (acItem[uiOther].sName == cItem.sName) {
                printf("'%s' and '%s' would be stored under the same name\n", asPath[uiOther].c_str(), sPath.c_str());
                return FALSE;
            }
        }
        acItem.push_back(cItem);
    }
    return TRUE;
}

// The property the player will find for a file of the list: its entry's
// when it is kept, else made from the first four bytes of what is
// uploaded. FALSE when those cannot be read.
BOOL PropertyForPlayer(const CDirBlock& cDirBlock, const CSyncItem& cItem, UCHAR* paucProperty) {
    if (cItem.iSlotKept >= 0) {
        memcpy(paucProperty, cDirBlock.m_acDirEntry[cItem.iSlotKept].m_aucProperty, 4);
        return TRUE;
    }
    UCHAR aucFirst[4] = {0, 0, 0, 0};
    PFILE fp(fopen(cItem.sPathHost.c_str(), "rb"));
    if (!fp || fread(aucFirst, 1, sizeof(aucFirst), fp.get()) == 0) return FALSE;
    PropertyFromFirst(aucFirst, paucProperty);
    return TRUE;
}

// The blocks of the memory a sync may fill: block 0 holds the directory,
// bad blocks hold nothing.
long long SyncCapacity(const CDirHeader& cDirHeader) {
    return static_cast<long long>(cDirHeader.m_usCount32KBlockAvailable) - cDirHeader.m_usCount32KBlockBad - 1;
}

// --fit: a list that does not fit the memory as prepared is prepared again
// at the highest bitrate at which it does, no file above its own; with
// --fill at the lowest when none does, and filled after. acPrepared and
// acItem are made anew (bFolder as for PrecheckSyncList). Prints the plan's line on
// the fit, and the reason on FALSE.
BOOL FitList(CZelk& cZelk, const CSyncRequest& cRequest, const std::vector<std::string>& asPath,
             std::vector<CPreparedFile>& acPrepared, BOOL bFolder, std::vector<CSyncItem>& acItem) {
    const long long llCapacity = SyncCapacity(cZelk.GetDirectoryBlock().m_cDirHeader);
    long long llNeeded = 0;
    for (const CSyncItem& cItem : acItem) llNeeded += cItem.uiCount32KBlock;
    if (llNeeded <= llCapacity || acPrepared.size() != asPath.size()) return TRUE;
    std::vector<CFitFile> acFit(acItem.size());
    for (size_t ui = 0; ui < acItem.size(); ui++) {
        if (!ReadFitFile(acItem[ui].sPathHost, acFit[ui])) {
            printf("unable to open '%s' for read\n", acItem[ui].sPathHost.c_str());
            return FALSE;
        }
    }
    UINT uiKbpsFit = ChooseFitKbps(acFit, llCapacity);
    if (uiKbpsFit == 0 && !cRequest.bFill) {
        printf("fit: the list does not fit even at 32 kbps\n");
        return TRUE;
    }
    const BOOL bFits = uiKbpsFit != 0;
    if (!bFits) uiKbpsFit = 32;
    std::vector<std::string> asAgain;
    std::vector<size_t> auiAgain;
    for (size_t ui = 0; ui < acFit.size(); ui++) {
        if (!FitEncodes(acFit[ui], uiKbpsFit)) continue;
        asAgain.push_back(asPath[ui]);
        auiAgain.push_back(ui);
    }
    std::vector<CPreparedFile> acAgain;
    if (!PrepareAll(cZelk, asAgain, uiKbpsFit, cRequest.bVerbose, acAgain)) return FALSE;
    for (size_t ui = 0; ui < auiAgain.size(); ui++) acPrepared[auiAgain[ui]] = acAgain[ui];
    if (bFits)
        printf("fit: %u of %u files encoded at %u kbps, the highest bitrate at which the list fits\n",
               static_cast<UINT>(asAgain.size()), static_cast<UINT>(asPath.size()), uiKbpsFit);
    else
        printf("fit: %u of %u files encoded at 32 kbps; even so the list does not fit, --fill takes what does\n",
               static_cast<UINT>(asAgain.size()), static_cast<UINT>(asPath.size()));
    acItem.clear();
    return PrecheckSyncList(asPath, acPrepared, bFolder, acItem);
}

// One row of the plan's table.
struct CPlanRow {
    const char* pszAction;
    std::string sName;
    std::string sSize;
    std::string sFinds;
    const char* pszPlays;
};

// "79 KB", "4.1 MB".
std::string SizeText(long long llSize) {
    char sz[32];
    if (llSize < 1024 * 1024)
        snprintf(sz, sizeof(sz), "%lld KB", KB(llSize));
    else
        snprintf(sz, sizeof(sz), "%.1f MB", static_cast<double>(llSize) / (1024 * 1024));
    return sz;
}

// What the player finds in the property bytes, and whether it plays them:
// a frame header it can set its decoder from.
void SetFinds(const UCHAR* paucProperty, CPlanRow& cRow) {
    UCHAR aucFirst[4];
    FirstFromProperty(paucProperty, aucFirst);
    CMpegFrame cFrame;
    cRow.sFinds = DescribeProperty(paucProperty);
    cRow.pszPlays = ParseMpegHeader(aucFirst, cFrame) ? "yes" : "no";
}

// The columns as wide as their widest text, counted in characters.
size_t Width(const std::string& s) {
    size_t uiWidth = 0;
    for (char c : s)
        if ((static_cast<UCHAR>(c) & 0xC0) != 0x80) uiWidth++;
    return uiWidth;
}

std::string Padded(const std::string& s, size_t uiWidth) {
    const size_t uiHave = Width(s);
    return uiHave >= uiWidth ? s : s + std::string(uiWidth - uiHave, ' ');
}

// "14.1 → 29.2 of 32 MB": 32 KB blocks as megabytes.
std::string MegaBytes(long long llCount32KBlock) {
    char sz[32];
    const double dMB = static_cast<double>(llCount32KBlock) / 32;
    snprintf(sz, sizeof(sz), dMB == static_cast<double>(static_cast<long long>(dMB)) ? "%.0f" : "%.1f", dMB);
    return sz;
}

// The memory before and after the plan, and the entries.
void PrintMemoryBar(const CDirBlock& cDirBlock, const CSyncPlan& cPlan) {
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    long long llAfter = cDirHeader.m_usCount32KBlockUsed;
    for (UINT uiSlot : cPlan.auiSlotDelete) llAfter -= cDirBlock.m_acDirEntry[uiSlot].m_usCount32KBlock;
    llAfter += cPlan.uiCount32KBlockUpload;
    // The first file of an empty memory takes block 0 for the directory.
    if (cPlan.uiCountUpload > 0 && cDirHeader.m_usCountEntry == 0 && cDirBlock.m_auc32KBlockUsed[0] == BLOCKSTATE_FREE)
        llAfter++;
    printf("memory: %s → %s of %s MB, %u → %u of %d entries\n", MegaBytes(cDirHeader.m_usCount32KBlockUsed).c_str(),
           MegaBytes(llAfter).c_str(), MegaBytes(cDirHeader.m_usCount32KBlockAvailable).c_str(),
           GetCountSlot(cDirBlock), cPlan.uiCountKept + cPlan.uiCountUpload, CDIRBLOCK_MAXENTRY);
}

// The plan as a table, one row per file: what is done with it, its name in
// full, its size, what the player finds at its start and whether it plays
// that; the play order, the memory before and after, and the summary.
// ullCompareAccess: the port accesses the comparison took; the estimate is
// that of the whole sync, the comparison done before the plan included.
void PrintPlan(CZelk& cZelk, const CSyncPlan& cPlan, const CSyncRequest& cRequest, uint64_t ullCompareAccess) {
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    std::vector<CPlanRow> acRow;
    for (UINT uiSlot : cPlan.auiSlotDelete) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiSlot];
        CPlanRow cRow = {"delete", ShownName(cDirEntry.m_szName, CDIRBLOCK_NAMESIZE), SizeText(cDirEntry.m_lSize), "",
                         ""};
        SetFinds(cDirEntry.m_aucProperty, cRow);
        acRow.push_back(cRow);
    }
    for (const CSyncItem& cItem : cPlan.acItem) {
        CPlanRow cRow = {cItem.bLeftOut         ? "left out"
                         : cItem.iSlotKept >= 0 ? "keep"
                                                : "upload",
                         ShownName(cItem.sName), SizeText(cItem.llSize), "-", "-"};
        if (!cItem.bLeftOut) {
            UCHAR aucProperty[4];
            if (PropertyForPlayer(cDirBlock, cItem, aucProperty))
                SetFinds(aucProperty, cRow);
            else
                cRow.sFinds = "what cannot be read";
        }
        acRow.push_back(cRow);
    }
    CPlanRow cHead = {"action", "name", "size", "the player finds", "plays"};
    size_t auiWidth[4] = {Width(cHead.pszAction), Width(cHead.sName), Width(cHead.sSize), Width(cHead.sFinds)};
    for (const CPlanRow& cRow : acRow) {
        auiWidth[0] = std::max(auiWidth[0], Width(cRow.pszAction));
        auiWidth[1] = std::max(auiWidth[1], Width(cRow.sName));
        auiWidth[2] = std::max(auiWidth[2], Width(cRow.sSize));
        auiWidth[3] = std::max(auiWidth[3], Width(cRow.sFinds));
    }
    acRow.insert(acRow.begin(), cHead);
    for (const CPlanRow& cRow : acRow)
        printf("%s  %s  %s  %s  %s\n", Padded(cRow.pszAction, auiWidth[0]).c_str(),
               Padded(cRow.sName, auiWidth[1]).c_str(), Padded(cRow.sSize, auiWidth[2]).c_str(),
               Padded(cRow.sFinds, auiWidth[3]).c_str(), cRow.pszPlays);
    if (cPlan.bOrderChanged) printf("set the play order to the list's\n");
    PrintMemoryBar(cDirBlock, cPlan);
    char szTime[32] = "unknown";
    if (cRequest.ullProbeAccess > 0) {
        // At the probe's pace; a probe too quick for the clock to see
        // stores after every upload.
        const uint64_t ullStoreEvery =
            cRequest.ulProbeMs > 0 ? uint64_t{SYNC_STORE_EVERY_MS} * cRequest.ullProbeAccess / cRequest.ulProbeMs : 0;
        uint64_t ullAccess = SyncAccesses(cPlan, cZelk.GetUseExternalFlashStatus(), ullStoreEvery) + ullCompareAccess;
        uint64_t ullMs = ullAccess * cRequest.ulProbeMs / cRequest.ullProbeAccess;
        FormatDuration(szTime, sizeof(szTime), (ullMs + 999) / 1000);
    }
    printf("sync: %u kept, %u uploaded (%lld KB), %u deleted, order %s, about %s on this port\n", cPlan.uiCountKept,
           cPlan.uiCountUpload, KB(cPlan.llSizeUpload), static_cast<UINT>(cPlan.auiSlotDelete.size()),
           cPlan.bOrderChanged ? "changed" : "unchanged", szTime);
}

BOOL Fail(CZelk& cZelk, const char* pszPrefix) {
    printf("%s%s\n", pszPrefix, cZelk.GetErrorStr());
    return FALSE;
}

// The plan carried out, with the whole sync's progress and the line of a
// failure.
BOOL CarryOut(CZelk& cZelk, const CSyncPlan& cPlan, BOOL bVerbose, BOOL& bStored) {
    CProgress cProgress(bVerbose, "sync", nullptr);
    int iFailure = SYNC_FAILED_EDIT;
    auto BeforeUpload = [&](UINT uiUpload, const CSyncItem& cItem) {
        if (IsInterruptRequested()) return FALSE;
        if (bVerbose) printf("uploading %s\n", cItem.sPathHost.c_str());
        char szWhat[32];
        snprintf(szWhat, sizeof(szWhat), "sync %u/%u", uiUpload, cPlan.uiCountUpload);
        cProgress.SetLabel(szWhat, cItem.sName.c_str());
        return TRUE;
    };
    if (CarryOutSync(cZelk, cPlan, BeforeUpload, cProgress.Callback(), bStored, iFailure)) return TRUE;
    static const char* const apszPrefix[] = {"sync failed, ", "tx directory failed, ", "tx file failed, ", ""};
    return Fail(cZelk, apszPrefix[iFailure]);
}

}  // namespace

bool NaturalLess(const std::string& s1, const std::string& s2) {
    size_t ui1 = 0, ui2 = 0;
    while (ui1 < s1.size() && ui2 < s2.size()) {
        const UCHAR uc1 = static_cast<UCHAR>(s1[ui1]);
        const UCHAR uc2 = static_cast<UCHAR>(s2[ui2]);
        if (isdigit(uc1) && isdigit(uc2)) {
            // Leading zeros aside, the longer run is the larger number.
            while (ui1 < s1.size() && s1[ui1] == '0') ui1++;
            while (ui2 < s2.size() && s2[ui2] == '0') ui2++;
            size_t uiEnd1 = ui1, uiEnd2 = ui2;
            while (uiEnd1 < s1.size() && isdigit(static_cast<UCHAR>(s1[uiEnd1]))) uiEnd1++;
            while (uiEnd2 < s2.size() && isdigit(static_cast<UCHAR>(s2[uiEnd2]))) uiEnd2++;
            if (uiEnd1 - ui1 != uiEnd2 - ui2) return uiEnd1 - ui1 < uiEnd2 - ui2;
            int iCompare = s1.compare(ui1, uiEnd1 - ui1, s2, ui2, uiEnd2 - ui2);
            if (iCompare != 0) return iCompare < 0;
            ui1 = uiEnd1;
            ui2 = uiEnd2;
            continue;
        }
        if (uc1 != uc2) return uc1 < uc2;
        ui1++;
        ui2++;
    }
    if (s1.size() - ui1 != s2.size() - ui2) return s1.size() - ui1 < s2.size() - ui2;
    // Equal as numbers ("01" and "1"): byte order decides.
    return s1 < s2;
}

BOOL FindFolderFiles(const char* pszFolder, std::vector<CFolderFile>& acFile) {
    std::string sTop(pszFolder);
    if (sTop.empty() || sTop.back() != '/') sTop += '/';
    // Folders still to read, by their path below the top (empty for it);
    // a depth limit keeps a bind-mounted loop from going on forever.
    struct CPending {
        std::string sBelow;
        int iDepth;
    };
    std::vector<CPending> acPending = {{"", 0}};
    std::vector<std::string> asBelow;
    std::vector<BOOL> abRegular;
    while (!acPending.empty()) {
        CPending cPending = acPending.back();
        acPending.pop_back();
        std::unique_ptr<DIR, int (*)(DIR*)> pDir(opendir((sTop + cPending.sBelow).c_str()), closedir);
        if (!pDir) {
            if (cPending.sBelow.empty()) return FALSE;
            continue;
        }
        while (struct dirent* pcEntry = readdir(pDir.get())) {
            if (pcEntry->d_name[0] == '.') continue;
            const std::string sBelow = cPending.sBelow + pcEntry->d_name;
            struct stat cStat;
            if (lstat((sTop + sBelow).c_str(), &cStat) != 0) continue;
            if (S_ISDIR(cStat.st_mode)) {
                if (cPending.iDepth < FOLDER_MAXDEPTH) acPending.push_back({sBelow + "/", cPending.iDepth + 1});
                continue;
            }
            // A link to a file is that file; a link to a folder is left.
            if (S_ISLNK(cStat.st_mode) && (stat((sTop + sBelow).c_str(), &cStat) != 0 || S_ISDIR(cStat.st_mode)))
                continue;
            asBelow.push_back(sBelow);
            abRegular.push_back(S_ISREG(cStat.st_mode) ? TRUE : FALSE);
        }
    }
    std::vector<size_t> auiOrder(asBelow.size());
    for (size_t ui = 0; ui < auiOrder.size(); ui++) auiOrder[ui] = ui;
    std::sort(auiOrder.begin(), auiOrder.end(),
              [&](size_t uiA, size_t uiB) { return NaturalLess(asBelow[uiA], asBelow[uiB]); });
    for (size_t ui : auiOrder) acFile.push_back({sTop + asBelow[ui], abRegular[ui]});
    return TRUE;
}

BOOL ReadFolderPaths(const char* pszFolder, BOOL bRaw, std::vector<std::string>& asPath,
                     std::vector<CSkipped>& acSkipped) {
    std::vector<CFolderFile> acFile;
    if (!FindFolderFiles(pszFolder, acFile)) {
        printf("unable to open '%s' for read\n", pszFolder);
        return FALSE;
    }
    for (const CFolderFile& cFile : acFile) {
        if (!cFile.bRegular)
            acSkipped.push_back({cFile.sPath, "not a regular file"});
        else if (bRaw || IsAudioFile(cFile.sPath))
            asPath.push_back(cFile.sPath);
        else
            acSkipped.push_back({cFile.sPath, "not audio"});
    }
    return TRUE;
}

BOOL ProcessSync(CZelk& cZelk, const CSyncRequest& cRequest, BOOL& bStored) {
    bStored = FALSE;
    if (!cZelk.CheckEditable()) return Fail(cZelk, "sync failed, ");
    std::vector<std::string> asPath;
    std::vector<CSkipped> acSkipped;
    struct stat cStat;
    BOOL bFolder = stat(cRequest.pszList, &cStat) == 0 && S_ISDIR(cStat.st_mode);
    if (bFolder ? !ReadFolderPaths(cRequest.pszList, cRequest.bRaw, asPath, acSkipped)
                : !ReadPlaylistPaths(cRequest.pszList, asPath))
        return FALSE;
    if (!bFolder) SkipMissing(asPath, acSkipped);
    for (const CSkipped& cSkipped : acSkipped)
        printf("skip '%s': %s\n", ShownName(cSkipped.sPath).c_str(), cSkipped.pszReason);
    // An empty list would delete every file: that is what -za is for.
    if (asPath.empty()) {
        printf("'%s' names no file to sync; nothing changed (-za empties the player)\n", cRequest.pszList);
        return FALSE;
    }
    // Every path checked as -u checks it, before anything is prepared or
    // sent: a FIFO, a device or a folder is refused without waiting on it.
    for (std::string& sPath : asPath) {
        if (!CheckUploadName(sPath.c_str())) return FALSE;
        if (GetFileSize(&sPath[0]) == 0) {
            printf("unable to open '%s' for read\n", sPath.c_str());
            return FALSE;
        }
    }
    // The plan compares the player's files with the prepared bytes: every
    // file is prepared before it, unless the user said not to (--raw) or
    // the build cannot. A list once synced prepared is kept so when
    // --prepare is forgotten.
    const BOOL bPrepare = SyncPrepares(cRequest);
    std::vector<CPreparedFile> acPrepared;
    if (bPrepare && !PrepareAll(cZelk, asPath, cRequest.uiKbpsCap, cRequest.bVerbose, acPrepared, !cRequest.bPrepare))
        return FALSE;
    // Otherwise the files are stored as given: told, not refused, as for
    // the upload list.
    if (!bPrepare)
        for (const std::string& sPath : asPath) WarnIfNotPlayable(sPath.c_str());
    std::vector<CSyncItem> acItem;
    if (!PrecheckSyncList(asPath, acPrepared, bFolder, acItem)) return FALSE;
    if (cRequest.bFit && !FitList(cZelk, cRequest, asPath, acPrepared, bFolder, acItem)) return FALSE;
    CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    std::vector<CPageMatch> acMatch = FindSyncCandidates(cDirBlock, acItem);
    const uint64_t ullBeforeCompare = io_count();
    if (!RunWithProgress(cRequest.bVerbose, "compare", nullptr, 0,
                         [&](PFPROGRESS pf) { return MatchFirstPages(cZelk, acMatch, pf); }))
        return Fail(cZelk, "sync failed, ");
    const uint64_t ullCompareAccess = io_count() - ullBeforeCompare;
    std::unique_ptr<CSyncPlan> pcPlan(new (std::nothrow) CSyncPlan);
    if (!pcPlan) {
        printf("not enough memory\n");
        return FALSE;
    }
    CSyncPlan& cPlan = *pcPlan;
    BuildSyncPlan(cDirBlock, acItem, acMatch, cDirBlock.m_cDirHeader.m_usCount32KBlockAvailable, cRequest.bFill, cPlan);
    PrintPlan(cZelk, cPlan, cRequest, ullCompareAccess);
    if (cPlan.uiCountEntryMissing > 0) {
        printf("list does not fit: %u files more than the %d directory entries\n", cPlan.uiCountEntryMissing,
               CDIRBLOCK_MAXENTRY);
        return FALSE;
    }
    if (cPlan.uiCount32KBlockMissing > 0) {
        printf("list does not fit: %u 32 KB blocks missing\n", cPlan.uiCount32KBlockMissing);
        return FALSE;
    }
    if (cRequest.bDryRun) {
        printf("dry run: nothing changed\n");
        return TRUE;
    }
    return CarryOut(cZelk, cPlan, cRequest.bVerbose, bStored);
}
