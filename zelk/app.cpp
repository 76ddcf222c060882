// zelk: manages a flash-memory audio player on the parallel port.
// main reads the switches, then runs the operations in a fixed order on one
// device object; the first failing step ends the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "port/portinfo.h"
#include "port/privilege.h"
#include "zelk/audio/cache.h"
#include "zelk/cli/backup.h"
#include "zelk/cli/cmdline.h"
#include "zelk/cli/interrupt.h"
#include "zelk/cli/listing.h"
#include "zelk/cli/playlist.h"
#include "zelk/cli/progress.h"
#include "zelk/cli/runfiles.h"
#include "zelk/cli/switches.h"
#include "zelk/cli/sync.h"
#include "zelk/cli/terminal.h"
#include "zelk/recovery/contents.h"
#include "zelk/recovery/rebuild.h"
#include "zelk/recovery/recovery.h"
#include "zelk/zelk.h"

namespace {

void Help() {
    printf("\nZelk utility v%d.%02d for Linux parallel ports\n", ZELK_VERSION_MAJOR, ZELK_VERSION_MINOR);
    printf("--------------------------------------------\n");
    printf("command line switches available :-\n");
    printf("      -d  display directory\n");
    printf("      -iy initialize with check for bad blocks\n");
    printf("      -in initialize without check for bad blocks\n");
    printf("      -x  perform operations on external flash ram\n");
    printf("      -u  specify file(s) to upload\n");
    printf("      -g  specify file to download\n");
    printf("      -f  specify text based playlist file which contains files to be upload\n");
    printf("      -z  specify file to delete\n");
    printf("      -za delete all files\n");
    printf("      -o  specify new playlist order in quotes\n");
    printf("      -p  specify parallel port base IO address, default=0x%x\n", ZELK_PORTBASE_DEFAULT);
    printf("      -v  enable verbose mode\n");
    printf("\nexamples...\n");
    printf("      ; display directory using parallel port at 0x278\n");
    printf("              zelk -p 0x278 -d\n");
    printf("      ; initialize (with bad block check) and upload files\n");
    printf("              zelk -iy -u *.mp3\n");
    printf("      ; delete existing files and upload playlist onto external flash ram\n");
    printf("              zelk -za -f playlist.txt -x\n");
    printf("      ; initialize, upload files in playlist and then display directory\n");
    printf("              zelk -d -in -f playlist.txt\n");
    printf("      ; download file then delete it and finally display directory\n");
    printf("              zelk -d -g mp3Files/song.mp3 -z song.mp3\n");
    printf("      ; reverse playlist order and then display directory\n");
    printf("              zelk -o \"5 4 3 2 1\" -d\n");
}

// The utility's version and the project's own (its releases and package).
void Version() { printf("zelk v%d.%02d (zelk %s)\n", ZELK_VERSION_MAJOR, ZELK_VERSION_MINOR, ZELK_PROJECT_VERSION); }

// --clear-cache: the prepared files removed; nothing is sent to a player.
int ClearCache() {
    const std::string sFolder = CacheFolder();
    int iCount = 0;
    if (sFolder.empty() || !CacheClear(sFolder, iCount)) {
        printf("unable to remove every prepared file from '%s'\n", sFolder.c_str());
        return 0;
    }
    printf("removed %d prepared files from '%s'\n", iCount, sFolder.c_str());
    return 1;
}

void OnSignal(int) { RequestInterrupt(); }

// Standard output as the run writes it: once a write fails (a closed pipe,
// a full disk), the rest is kept here, so that a run that has stored its
// directory can still tell it on standard error.
struct COutput {
    BOOL bLost = FALSE;
    std::string sLost;
};
COutput g_cOutput;

ssize_t WriteOutput(void*, const char* pc, size_t uiSize) {
    size_t uiDone = 0;
    while (!g_cOutput.bLost && uiDone < uiSize) {
        ssize_t lWritten = write(STDOUT_FILENO, pc + uiDone, uiSize - uiDone);
        if (lWritten < 0 && errno == EINTR) continue;
        if (lWritten <= 0) g_cOutput.bLost = TRUE;
        uiDone += lWritten > 0 ? static_cast<size_t>(lWritten) : 0;
    }
    g_cOutput.sLost.append(pc + uiDone, uiSize - uiDone);
    return static_cast<ssize_t>(uiSize);
}

// Buffered as the C library buffers a terminal or a file.
void WatchOutput() {
    cookie_io_functions_t cFunctions = {nullptr, WriteOutput, nullptr, nullptr};
    FILE* fp = fopencookie(nullptr, "w", cFunctions);
    if (!fp) return;
    setvbuf(fp, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = fp;
}

// TRUE while everything printed so far has arrived.
BOOL OutputArrived() {
    fflush(stdout);
    return !g_cOutput.bLost;
}

// Every signal that would end the run by default and can be caught only
// asks it to stop, so that the run ends through its clean-up (the upload
// list removed, the player at a block boundary). A closed pipe or an
// exceeded file size limit make the write fail instead, which is reported.
void CatchSignals() {
    struct sigaction cAction = {};
    cAction.sa_handler = OnSignal;
    sigemptyset(&cAction.sa_mask);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(iSignal, &cAction, nullptr);
    cAction.sa_handler = SIG_IGN;
    for (int iSignal : {SIGPIPE, SIGXFSZ}) sigaction(iSignal, &cAction, nullptr);
}

int CleanUp(CRunSettings& cSettings, CZelk*& pZelk, int iStatus) {
    const BOOL bStored = pZelk && pZelk->HasStored();
    delete pZelk;
    pZelk = nullptr;
    RemoveUploadList(cSettings);
    if (io_exit() != 0 && cSettings.pszFileTrace) {
        // The trace asked for is not whole: the run did not do all it was asked.
        printf("error writing to file '%s'\n", cSettings.pszFileTrace);
        iStatus = 0;
    }
    // Output that did not arrive (a closed pipe, a full disk) can only be
    // told on standard error. Before a store the run did not do all it was
    // asked; after one it did: status 0 would have a script store it again,
    // so the status stands and the lost output goes to standard error.
    if (!OutputArrived() || fflush(stdout) != 0 || ferror(stdout)) {
        if (bStored) fwrite(g_cOutput.sLost.data(), 1, g_cOutput.sLost.size(), stderr);
        fprintf(stderr, "zelk: error writing to standard output\n");
        if (!bStored) iStatus = 0;
    }
    return iStatus;
}

// Opens the trace of -t, unless it is one of the run's own files. Checked
// before the trace is truncated, and again once a new one exists (a
// download target or a name not yet there may be it). FALSE with its line
// printed.
BOOL OpenTrace(const CRunSettings& cSettings, const char* pszHostCopy, const char* pszHostCopyExternal) {
    char szWhich[PATH_MAX];
    struct stat cStat;
    const BOOL bNew = stat(cSettings.pszFileTrace, &cStat) != 0 ? TRUE : FALSE;
    BOOL bSpared = TraceSparesRunFiles(cSettings, cSettings.pszFileTrace, szWhich, sizeof(szWhich), pszHostCopy,
                                       pszHostCopyExternal);
    if (bSpared && io_trace(cSettings.pszFileTrace) != 0) {
        printf("unable to open '%s' for write\n", cSettings.pszFileTrace);
        return FALSE;
    }
    if (bSpared && bNew) {
        bSpared = TraceSparesRunFiles(cSettings, cSettings.pszFileTrace, szWhich, sizeof(szWhich), pszHostCopy,
                                      pszHostCopyExternal);
        if (!bSpared) unlink(cSettings.pszFileTrace);
    }
    if (!bSpared) {
        printf("trace '%s' would overwrite '%s', a file of this run\n", cSettings.pszFileTrace, szWhich);
        return FALSE;
    }
    return TRUE;
}

// What a step of the fixed order is (uiFlags).
enum {
    STEP_CHANGES = 1,    // its success must reach the player
    STEP_STOPPOINT = 2,  // an interrupt ends the run before it (run or not)
    STEP_IFCHANGED = 4,  // runs only when an earlier step changed the directory
    STEP_STORES = 8,     // may store the directory itself
};

// One step of the fixed order. Adding a step is adding one to the table.
struct CStep {
    BOOL bRun;                     // its switch asked for it
    std::string sVerbose;          // printed first in verbose mode; "" for none
    std::function<BOOL()> pfStep;  // TRUE when it succeeded
    // The failing line is this prefix and the error text; null when the step
    // prints its own line.
    const char* pszFailure;
    UINT uiFlags;
};

// The step, run only when bRun holds too.
CStep When(BOOL bRun, CStep cStep) {
    cStep.bRun = cStep.bRun && bRun;
    return cStep;
}

// Prints a failing step's line: the prefix and the recorded error.
BOOL PrintFailure(CZelk& cZelk, const char* pszPrefix) {
    printf("%s%s\n", pszPrefix, cZelk.GetErrorStr());
    return FALSE;
}

// A verbose line with one text in it; "" without the text (the step does
// not run).
std::string VerboseLine(const char* pszFormat, const char* pszArg) {
    if (!pszArg) return "";
    std::string s(pszFormat);
    size_t uiAt = s.find("%s");
    return s.replace(uiAt, 2, pszArg);
}

const char* const g_pszWayOut =
    "the files may still be on the player: -r rebuilds the directory from them, -kl lists the directories kept "
    "on this host";

// Reads the directory. A checksum error is not a failure of the run: its
// line is printed and an initialize on the same command line may repair
// the player. bSound tells whether the directory passed (or was brought
// back from the host copy, which it says).
BOOL RxDirectoryStep(CZelk& cZelk, const CRecovery& cRecovery, BOOL& bSound) {
    bSound = cZelk.RxDirectory();
    long lTimeRestored = 0;
    if (bSound && cRecovery.GetRestored(lTimeRestored))
        printf("directory restored from the host copy of %s\n", TimeStr(lTimeRestored));
    if (bSound) return TRUE;
    const int iIDError = cZelk.GetErrorID();
    if (iIDError != CZELK_ERROR_CORRUPT && iIDError != CZELK_ERROR_RULES)
        return PrintFailure(cZelk, "rx directory failed, ");
    printf("%s\n", cZelk.GetErrorStr());
    // Nothing is restored over damage that this host's own cut write did
    // not leave, nor over a file the player holds: the user picks the way
    // back. Advice for a person, after the line it explains: standard
    // output keeps the read's own text.
    fflush(stdout);
    const char* pszNotRestored = cRecovery.GetNotRestored(lTimeRestored);
    if (pszNotRestored)
        fprintf(stderr, "host copy of %s not restored: it %s\n", TimeStr(lTimeRestored), pszNotRestored);
    fprintf(stderr, "%s\n", g_pszWayOut);
    return TRUE;
}

// Downloads pszPath. A page that fails its checksum fails the step with its own line;
// pages kept as read (--keep-damaged) are told on standard error.
BOOL DownloadStep(CZelk& cZelk, char* pszPath, BOOL bVerbose) {
    BOOL bResult =
        RunWithProgress(bVerbose, "download", pszPath, 0, [&](PFPROGRESS pf) { return cZelk.RxFile(pszPath, pf); });
    UINT uiPos32KBlock = 0, uiPage = 0;
    const BOOL bDamaged = cZelk.GetDamagedPage(uiPos32KBlock, uiPage);
    std::string sName = pszPath;
    const char* pszName = GetFile(&sName[0]);
    if (bResult && bDamaged && cZelk.GetCountDamagedKept() == 1)
        fprintf(stderr, "warning: 1 page of '%s' fails its checksum and was kept as read, block %u page %u\n", pszName,
                uiPos32KBlock, uiPage);
    else if (bResult && bDamaged)
        fprintf(stderr,
                "warning: %u pages of '%s' fail their checksum and were kept as read, the first block %u page %u\n",
                cZelk.GetCountDamagedKept(), pszName, uiPos32KBlock, uiPage);
    if (bResult) return TRUE;
    if (!bDamaged) return PrintFailure(cZelk, "rx file failed, ");
    printf("rx file failed, block %u page %u of '%s' fails its checksum; --keep-damaged takes the data as read\n",
           uiPos32KBlock, uiPage, pszName);
    return FALSE;
}

// FALSE, with the line, when two names given to this run would be stored
// as the same name; checked before anything is sent. A playlist's names
// are checked against these once it is read. (A stored name keeps only its
// first bytes: whether it came from the same long name cannot be told.)
BOOL GivenNamesKeptApart(const CRunSettings& cSettings) {
    std::vector<std::string> asName;
    std::string sList;
    if (ReadUploadList(cSettings, sList)) {
        for (size_t uiStart = 0, uiEnd; (uiEnd = sList.find('\n', uiStart)) != std::string::npos; uiStart = uiEnd + 1)
            asName.push_back(sList.substr(uiStart, uiEnd - uiStart));
    }
    // Prepared, the -u names are stored under the names preparing gives them,
    // shortened and told apart where they must be.
    if (cSettings.bPrepare && !PreparedNamesKeptApart(asName)) return FALSE;
    const size_t uiCountUpload = cSettings.bPrepare ? asName.size() : 0;
    for (const char* psz : {cSettings.pszFileDownload, cSettings.pszFileDelete})
        if (psz) asName.push_back(psz);
    for (size_t ui = 0; ui < asName.size(); ui++)
        for (size_t uj = 0; uj < ui; uj++)
            if (ui >= uiCountUpload && !NamesKeptApart(asName[uj].c_str(), asName[ui].c_str())) return FALSE;
    SetGivenNames(asName);
    return TRUE;
}

// Rebuilds a directory that did not read sound from the trailers, with
// its report; a sound one keeps its names and order. bChanged: the image
// was rebuilt and must reach the player.
BOOL RebuildStep(CZelk& cZelk, const CRecovery& cRecovery, BOOL bDirectorySound, BOOL bVerbose, BOOL& bChanged) {
    if (bDirectorySound) {
        printf("directory is sound, not rebuilt\n");
        return TRUE;
    }
    if (bVerbose) printf("rebuilding directory from the trailers\n");
    std::vector<CChainLeftOut> acLeftOut;
    // The scan of the first pages starts at block 1.
    if (!RunWithProgress(bVerbose, "rebuild", nullptr, 1, [&](PFPROGRESS pf) {
            return RebuildDirectory(cZelk, &cRecovery.GetHostCopy(), pf, acLeftOut);
        }))
        return PrintFailure(cZelk, "rebuild directory failed, ");
    PrintRebuildReport(cZelk, acLeftOut);
    bChanged = TRUE;
    return TRUE;
}

// Checks the contents and prints what it found; damage fails the step, so
// that the run ends with status 0 and nothing later runs.
BOOL CheckStep(CZelk& cZelk, BOOL bVerbose) {
    CContentsReport cReport;
    if (!RunWithProgress(bVerbose, "check", nullptr, 0,
                         [&](PFPROGRESS pf) { return CheckContents(cZelk, pf, cReport); }))
        return PrintFailure(cZelk, "check contents failed, ");
    PrintContentsReport(cZelk, cReport);
    return cReport.IsSound();
}

BOOL InitializeStep(CZelk& cZelk, BOOL bMarkBadBlock, BOOL bVerbose, PFPROGRESS pfProgress) {
    if (!bMarkBadBlock) {
        if (!cZelk.Initialize(FALSE, pfProgress)) return PrintFailure(cZelk, "Initialize failed, ");
        // Stored just before the first uploaded block, if any.
        cZelk.SetWriteAhead(TRUE);
        return TRUE;
    }
    // The scan overwrites every block: store an empty directory first, so
    // that no stored directory lists a block the scan destroys.
    cZelk.Initialize(FALSE, nullptr);
    if (!cZelk.TxDirectory()) return PrintFailure(cZelk, "tx directory failed, ");
    if (!RunWithProgress(bVerbose, "bad-block scan", nullptr, 1,
                         [&](PFPROGRESS pf) { return cZelk.Initialize(TRUE, pf); }))
        return PrintFailure(cZelk, "Initialize failed, ");
    return TRUE;
}

// The fixed order of steps on a bound device; the order of the switches
// never matters. 1 when the run completed, 0 after the first failure. A
// failed run stores nothing: the player keeps the directory the run found
// (or the empty one stored ahead after an initialize), which lists no block
// that this run overwrote.
int RunSteps(CZelk& cZelk, CRecovery& cRecovery, CRunSettings& cSettings) {
    const BOOL bVerbose = cSettings.bVerbose;
    cZelk.SetVerbose(bVerbose);
    // Not verbose: nothing is printed, but Ctrl-C still stops at a block boundary.
    PFPROGRESS pfProgress = bVerbose ? ProgressCallback : InterruptCallback;
    BOOL bChanged = FALSE;
    BOOL bDirectorySound = FALSE;
    CSyncRequest cSync;
    cSync.pszList = cSettings.pszSyncList;
    cSync.bDryRun = cSettings.bDryRun;
    cSync.bFill = cSettings.bFill;
    cSync.bRaw = cSettings.bRaw;
    cSync.bVerbose = bVerbose;
    cSync.bPrepare = cSettings.bPrepare;
    cSync.uiKbpsCap = cSettings.uiPrepareKbps;
    // Delete all together with uploads empties the player before them (and
    // so the download and the delete before it): uploading first would
    // delete the new files too. The uploads reuse the freed blocks, so the
    // emptied directory is stored ahead of the first, as after an initialize.
    const BOOL bEmptyFirst =
        cSettings.bDeleteAll && (cSettings.pszFilePlaylist != nullptr || cSettings.pszFilePlaylistTemp != nullptr);
    const CStep cDownload = {
        cSettings.pszFileDownload != nullptr, VerboseLine("downloading %s", cSettings.pszFileDownload),
        [&] { return DownloadStep(cZelk, cSettings.pszFileDownload, bVerbose); }, nullptr, STEP_STOPPOINT};
    const CStep cDelete = {cSettings.pszFileDelete != nullptr, VerboseLine("deleting %s", cSettings.pszFileDelete),
                           [&] { return cZelk.RemoveFile(cSettings.pszFileDelete); }, "delete file failed, ",
                           STEP_CHANGES | STEP_STOPPOINT};
    const CStep cDeleteAll = {cSettings.bDeleteAll, "deleting all files",
                              [&] {
                                  if (!cZelk.RemoveAllFiles()) return FALSE;
                                  if (bEmptyFirst) cZelk.SetWriteAhead(TRUE);
                                  return TRUE;
                              },
                              "delete all files failed, ", STEP_CHANGES | STEP_STOPPOINT};
    const CStep acStep[] = {
        {TRUE,
         VerboseLine("performing operations on %s flash ram", cSettings.bUseExternalFlash ? "external" : "internal"),
         [&] {
             cZelk.UseExternalFlash(cSettings.bUseExternalFlash);
             return TRUE;
         },
         nullptr, 0},
        {TRUE, "check device present",
         [&] {
             // The probe's pace is the one a sync estimates its time with.
             const uint64_t ullAccess = io_count();
             const uint32_t ulMs = io_clock();
             BOOL bPresent = cZelk.CheckPresent();
             cSync.ullProbeAccess = io_count() - ullAccess;
             cSync.ulProbeMs = io_clock() - ulMs;
             return bPresent;
         },
         "", 0},
        {TRUE, "downloading directory", [&] { return RxDirectoryStep(cZelk, cRecovery, bDirectorySound); }, nullptr,
         STEP_STOPPOINT},
        // The dump shows the block as it was read, before a rebuild replaces it.
        {cSettings.iSizeDumpDirectory != 0, "",
         [&] {
             DumpDirectory(cZelk, cSettings.iPosDumpDirectory, cSettings.iSizeDumpDirectory);
             return TRUE;
         },
         nullptr, STEP_STOPPOINT},
        {cSettings.bListKept, "",
         [&] {
             std::vector<CKeptDirectory> acKept;
             if (!cRecovery.ListKept(cZelk, acKept)) return FALSE;
             PrintKept(acKept);
             return TRUE;
         },
         "list kept directories failed, ", STEP_STOPPOINT},
        // A kept directory written back is stored by the directory update.
        {cSettings.iWriteKept >= 0, "",
         [&] {
             if (!cRecovery.WriteKeptBack(cZelk, static_cast<UINT>(cSettings.iWriteKept))) return FALSE;
             const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
             const char* pszTime = TimeStr(cDirBlock.m_cDirHeader.m_lTimeLastUpdate);
             bDirectorySound = TRUE;
             // Each file the undo cannot bring back, and why.
             auto PrintNotBack = [&] {
                 for (const CNotBroughtBack& cNot : cRecovery.GetNotBroughtBack()) {
                     std::string sName(cNot.szName, strnlen(cNot.szName, sizeof(cNot.szName)));
                     MakeTerminalSafe(&sName[0], sName.size());
                     printf("not brought back: '%s', %s\n", sName.c_str(),
                            cNot.bUnproven ? "no proof of its bytes kept on this host" : "overwritten since");
                 }
             };
             if (!cSettings.bDryRun) {
                 printf("kept directory %d of %s written back\n", cSettings.iWriteKept, pszTime);
                 PrintNotBack();
                 bChanged = TRUE;
                 return TRUE;
             }
             // What the player would hold; the image is never stored.
             const UINT uiCount = GetCountSlot(cDirBlock);
             printf("kept directory %d of %s would be written back, with %u files:\n", cSettings.iWriteKept, pszTime,
                    uiCount);
             for (UINT ui = 0; ui < uiCount; ui++) {
                 const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
                 std::string sName(cDirEntry.m_szName, strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)));
                 MakeTerminalSafe(&sName[0], sName.size());
                 printf("  %s\n", sName.c_str());
             }
             PrintNotBack();
             printf("dry run: nothing changed\n");
             return TRUE;
         },
         "write kept directory back failed, ", STEP_STOPPOINT},
        // Changes the image only when it rebuilds; it says so itself.
        {cSettings.bRebuild, "", [&] { return RebuildStep(cZelk, cRecovery, bDirectorySound, bVerbose, bChanged); },
         nullptr, STEP_STOPPOINT},
        {cSettings.bCheck, "checking contents", [&] { return CheckStep(cZelk, bVerbose); }, nullptr, STEP_STOPPOINT},
        {cSettings.bInit,
         VerboseLine("initializing with bad block check %s", cSettings.bInitMarkBadBlock ? "enabled" : "disabled"),
         [&] { return InitializeStep(cZelk, cSettings.bInitMarkBadBlock, bVerbose, pfProgress); }, nullptr,
         STEP_CHANGES | STEP_STOPPOINT},
        When(bEmptyFirst, cDownload),
        When(bEmptyFirst, cDelete),
        When(bEmptyFirst, cDeleteAll),
        {cSettings.pszFilePlaylist != nullptr, "",
         [&] {
             return ProcessPlaylist(cZelk, cSettings.pszFilePlaylist, bVerbose, cSettings.bPrepare,
                                    cSettings.uiPrepareKbps);
         },
         nullptr, STEP_CHANGES | STEP_STOPPOINT},
        {cSettings.pszFilePlaylistTemp != nullptr, "",
         [&] {
             std::string sList;
             if (!ReadUploadList(cSettings, sList)) {
                 printf("error reading from file '%s'\n", cSettings.pszFilePlaylistTemp);
                 return FALSE;
             }
             return ProcessPlaylist(cZelk, cSettings.pszFilePlaylistTemp, bVerbose, cSettings.bPrepare,
                                    cSettings.uiPrepareKbps, &sList);
         },
         nullptr, STEP_CHANGES | STEP_STOPPOINT},
        // Stores the directory itself, after each file it uploads.
        {cSettings.pszSyncList != nullptr, "",
         [&] {
             BOOL bStored = FALSE;
             if (!ProcessSync(cZelk, cSync, bStored)) return FALSE;
             // An initialize before it is stored with its uploads, or still
             // to be stored when it uploaded nothing.
             if (bStored) bChanged = FALSE;
             return TRUE;
         },
         nullptr, STEP_STORES | STEP_STOPPOINT},
        When(!bEmptyFirst, cDownload),
        // Only with switches that leave the player as it is (see main).
        {cSettings.pszFolderBackup != nullptr, VerboseLine("backing up into %s", cSettings.pszFolderBackup),
         [&] { return RunBackup(cZelk, cSettings.pszFolderBackup, cSettings.bDryRun, bVerbose); }, nullptr,
         STEP_STOPPOINT},
        When(!bEmptyFirst, cDelete),
        When(!bEmptyFirst, cDeleteAll),
        {cSettings.pszPlaylistOrder != nullptr, "changing playlist order",
         [&] { return ChangePlaylistOrder(cZelk, cSettings.pszPlaylistOrder); }, nullptr,
         STEP_CHANGES | STEP_STOPPOINT},
        {TRUE, "updating directory", [&] { return cZelk.TxDirectory(); }, "tx directory failed, ",
         STEP_IFCHANGED | STEP_STOPPOINT},
        {cSettings.bDisplayDir, "",
         [&] {
             DisplayDirectory(cZelk, bVerbose);
             return TRUE;
         },
         nullptr, 0},
    };
    for (const CStep& cStep : acStep) {
        if ((cStep.uiFlags & STEP_STOPPOINT) && IsInterruptRequested()) {
            printf("operation interrupted\n");
            return 0;
        }
        if (!cStep.bRun || ((cStep.uiFlags & STEP_IFCHANGED) && !bChanged)) continue;
        // Output lost before the first store ends the run before it: the
        // user sees the run fail and nothing of it is on the player.
        if ((cStep.uiFlags & (STEP_CHANGES | STEP_IFCHANGED | STEP_STORES)) && !cZelk.HasStored() && !OutputArrived())
            return 0;
        if (bVerbose && !cStep.sVerbose.empty()) printf("%s\n", cStep.sVerbose.c_str());
        if (!cStep.pfStep()) {
            if (cStep.pszFailure) PrintFailure(cZelk, cStep.pszFailure);
            return 0;
        }
        if (cStep.uiFlags & STEP_CHANGES) bChanged = TRUE;
    }
    return 1;
}

}  // namespace

int main(int iCountArg, char** paszArg) {
    // A closed standard descriptor would go to the next file opened: the
    // listing would be written into the emulator's image.
    // One open but not for its direction (glibc reopens a closed one
    // read-only under a set-user-id install) is treated as closed.
    for (int iFd = 0; iFd <= 2; iFd++) {
        int iFlags = fcntl(iFd, F_GETFL);
        if (iFlags >= 0 && (iFlags & O_ACCMODE) != (iFd == 0 ? O_WRONLY : O_RDONLY)) continue;
        if (iFlags >= 0) close(iFd);
        if (open("/dev/null", O_RDWR) != iFd) return 0;
    }
    WatchOutput();
    // Installed set-user-id, set-group-id or with a capability: everything
    // up to the port permission runs as the user.
    if (!PrivilegeLowerEarly()) {
        printf("unable to give up root privileges\n");
        return 0;
    }
    // From here on Ctrl-C only asks the run to stop, so that the upload list
    // is always removed and the player is left at a block boundary.
    CatchSignals();
    CRunSettings cSettings;
    CZelk* pZelk = nullptr;
    if (iCountArg < 2) {
        Help();
        return CleanUp(cSettings, pZelk, 0);
    }
    switch (ParseCommandLine(iCountArg, paszArg, cSettings)) {
        case PARSE_HELP:
            Help();
            PrintNotSwitch(cSettings.pszNotSwitch);
            return CleanUp(cSettings, pZelk, 0);
        case PARSE_FULL_HELP:
            Help();
            PrintMoreSwitches();
            return CleanUp(cSettings, pZelk, 0);
        case PARSE_VERSION:
            // A completed run: status 1, as every run that did what it was asked.
            Version();
            return CleanUp(cSettings, pZelk, 1);
        case PARSE_FAILED:
            return CleanUp(cSettings, pZelk, 0);
        default:
            break;
    }
    if (IsInterruptRequested()) {
        printf("operation interrupted\n");
        return CleanUp(cSettings, pZelk, 0);
    }
    if (cSettings.bClearCache) return CleanUp(cSettings, pZelk, ClearCache());
    if (cSettings.bPortInfo) {
        // What the host knows of the port; nothing is sent to it.
        PortInfo(cSettings.iPortBase);
        if (!PrivilegeDropForGood()) {
            printf("unable to give up root privileges\n");
            return CleanUp(cSettings, pZelk, 0);
        }
        return CleanUp(cSettings, pZelk, 1);
    }
    // The emulated player needs nothing the install grants: given up before
    // any file of the run is opened.
    if (cSettings.pszFileEmulator && !PrivilegeDropForGood()) {
        printf("unable to give up root privileges\n");
        return CleanUp(cSettings, pZelk, 0);
    }

    if (cSettings.pszFileEmulator) {
        // The emulated player stands behind the port in place of the hardware.
        char szReason[256];
        std::unique_ptr<CPortBackend> pEmu = EmuOpenPort(cSettings.pszFileEmulator, szReason, sizeof(szReason));
        if (!pEmu) {
            printf("%s\n", szReason);
            return CleanUp(cSettings, pZelk, 0);
        }
        io_install(std::move(pEmu), cSettings.pszFileEmulator);
    }
    // The host copies are the user's files: kept only once root is gone.
    // Their names are known now, so that no file of the run overwrites them.
    CHostCopy cHostCopy;
    if (cSettings.pszFileEmulator)
        cHostCopy.SetKeyImage(cSettings.pszFileEmulator);
    else
        cHostCopy.SetKeyPort(cSettings.iPortBase);
    const std::string asHostCopy[2] = {cHostCopy.GetPath(FALSE), cHostCopy.GetPath(TRUE)};
    const char* pszHostCopy = asHostCopy[0].empty() ? nullptr : asHostCopy[0].c_str();
    const char* pszHostCopyExternal = asHostCopy[1].empty() ? nullptr : asHostCopy[1].c_str();
    if (cSettings.pszFileTrace && !OpenTrace(cSettings, pszHostCopy, pszHostCopyExternal))
        return CleanUp(cSettings, pZelk, 0);
    char szWhich[PATH_MAX];
    if (!DownloadSparesRunFiles(cSettings, szWhich, sizeof(szWhich), pszHostCopy, pszHostCopyExternal)) {
        printf("download '%s' would overwrite '%s', a file of this run\n", cSettings.pszFileDownload, szWhich);
        return CleanUp(cSettings, pZelk, 0);
    }
    if (!GivenNamesKeptApart(cSettings)) return CleanUp(cSettings, pZelk, 0);

    pZelk = new (std::nothrow) CZelk;
    if (!pZelk) {
        printf("not enough memory\n");
        return CleanUp(cSettings, pZelk, 0);
    }
    CZelk& cZelk = *pZelk;
    const BOOL bBound = cZelk.Set(cSettings.iPortBase);
    // Bound or not, nothing the install grants is needed again.
    if (!PrivilegeDropForGood()) {
        printf("unable to give up root privileges\n");
        return CleanUp(cSettings, pZelk, 0);
    }
    if (!bBound) {
        printf("%s\n", cZelk.GetErrorStr());
        return CleanUp(cSettings, pZelk, 0);
    }
    // Every directory read and written from here on is kept on the host.
    CRecovery cRecovery(cHostCopy);
    cZelk.SetWatch(&cRecovery);
    cZelk.SetVerifyUpload(cSettings.bVerifyUpload);
    cZelk.SetKeepDamaged(cSettings.bKeepDamaged);
    // Ctrl-C while the port was being obtained: nothing has been sent yet.
    if (IsInterruptRequested()) {
        printf("operation interrupted\n");
        return CleanUp(cSettings, pZelk, 0);
    }
    return CleanUp(cSettings, pZelk, RunSteps(cZelk, cRecovery, cSettings));
}
