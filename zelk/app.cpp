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
#include "zelk/cli/output.h"
#include "zelk/cli/playlist.h"
#include "zelk/cli/progress.h"
#include "zelk/cli/runfiles.h"
#include "zelk/cli/steps.h"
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
        if (bStored) fwrite(LostOutput().data(), 1, LostOutput().size(), stderr);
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

// A verbose line with one text in it; "" without the text (the step does
// not run).
std::string VerboseLine(const char* pszFormat, const char* pszArg) {
    if (!pszArg) return "";
    std::string s(pszFormat);
    size_t uiAt = s.find("%s");
    return s.replace(uiAt, 2, pszArg);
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
    cSync.bFit = cSettings.bFit;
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
        {cSettings.bListKept, "", [&] { return ListKeptStep(cZelk, cRecovery); }, "list kept directories failed, ",
         STEP_STOPPOINT},
        // A kept directory written back is stored by the directory update.
        {cSettings.iWriteKept >= 0, "",
         [&] {
             bDirectorySound =
                 WriteKeptStep(cZelk, cRecovery, static_cast<UINT>(cSettings.iWriteKept), cSettings.bDryRun, bChanged);
             return bDirectorySound;
         },
         "write kept directory back failed, ", STEP_STOPPOINT},
        // Changes the image only when it rebuilds; it says so itself.
        {cSettings.bRebuild, "", [&] { return RebuildStep(cZelk, cRecovery, bDirectorySound, bVerbose, bChanged); },
         nullptr, STEP_STOPPOINT},
        {cSettings.bCheck, "checking contents", [&] { return CheckStep(cZelk, bVerbose); }, nullptr, STEP_STOPPOINT},
        {cSettings.bInit,
         VerboseLine("initializing with bad block check %s", cSettings.bInitMarkBadBlock ? "enabled" : "disabled"),
         [&] { return InitializeStep(cZelk, cSettings.bInitMarkBadBlock, bVerbose, pfProgress, cSync.ulProbeMs); },
         nullptr, STEP_CHANGES | STEP_STOPPOINT},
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
         [&] {
             return RunBackup(cZelk, cSettings.pszFolderBackup, cSettings.bDryRun, bVerbose, cSync.ullProbeAccess,
                              cSync.ulProbeMs);
         },
         nullptr, STEP_STOPPOINT},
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

// The privilege steps. Installed set-user-id, set-group-id or with a
// capability, everything up to the port permission runs as the user, and
// nothing the install grants outlives the port's binding. FALSE with the
// line printed.
BOOL GiveUpRootForGood() {
    if (PrivilegeDropForGood()) return TRUE;
    printf("unable to give up root privileges\n");
    return FALSE;
}

// A closed standard descriptor would go to the next file opened: the
// listing would be written into the emulator's image. One open but not for
// its direction (glibc reopens a closed one read-only under a set-user-id
// install) is treated as closed. FALSE when /dev/null cannot stand in.
BOOL KeepStandardDescriptors() {
    for (int iFd = 0; iFd <= 2; iFd++) {
        int iFlags = fcntl(iFd, F_GETFL);
        if (iFlags >= 0 && (iFlags & O_ACCMODE) != (iFd == 0 ? O_WRONLY : O_RDONLY)) continue;
        if (iFlags >= 0) close(iFd);
        if (open("/dev/null", O_RDWR) != iFd) return FALSE;
    }
    return TRUE;
}

// What to do after the switches: PARSE_RUN goes on to the player; any other
// result ends the run with iStatus (the usage text, the version, a
// refusal, a job that needs no player).
int ReadSwitches(int iCountArg, char** paszArg, CRunSettings& cSettings, int& iStatus) {
    iStatus = 0;
    if (iCountArg < 2) {
        Help();
        return PARSE_HELP;
    }
    const int iParse = ParseCommandLine(iCountArg, paszArg, cSettings);
    if (iParse == PARSE_HELP) {
        Help();
        PrintNotSwitch(cSettings.pszNotSwitch);
    } else if (iParse == PARSE_FULL_HELP) {
        Help();
        PrintMoreSwitches();
    } else if (iParse == PARSE_VERSION) {
        // A completed run: status 1, as every run that did what it was asked.
        Version();
        iStatus = 1;
    }
    if (iParse != PARSE_RUN) return iParse;
    if (IsInterruptRequested()) {
        printf("operation interrupted\n");
        return PARSE_FAILED;
    }
    if (cSettings.bClearCache) {
        iStatus = ClearCache();
        return PARSE_FAILED;
    }
    if (cSettings.bPortInfo) {
        // What the host knows of the port; nothing is sent to it.
        PortInfo(cSettings.iPortBase);
        iStatus = GiveUpRootForGood() ? 1 : 0;
        return PARSE_FAILED;
    }
    return PARSE_RUN;
}

// The emulated player stands behind the port in place of the hardware; it
// needs nothing the install grants, so root is given up before any file of
// the run is opened. FALSE with the line printed.
BOOL InstallEmulator(const CRunSettings& cSettings) {
    if (!cSettings.pszFileEmulator) return TRUE;
    if (!GiveUpRootForGood()) return FALSE;
    char szReason[256];
    std::unique_ptr<CPortBackend> pEmu = EmuOpenPort(cSettings.pszFileEmulator, szReason, sizeof(szReason));
    if (!pEmu) {
        printf("%s\n", szReason);
        return FALSE;
    }
    io_install(std::move(pEmu), cSettings.pszFileEmulator);
    return TRUE;
}

// The run-file guards, before anything is sent: the trace, a download and
// the given names may not overwrite a file of the run (the image, the host
// copies cHostCopy names, each other). FALSE with the line printed.
BOOL GuardRunFiles(const CRunSettings& cSettings, CHostCopy& cHostCopy) {
    if (cSettings.pszFileEmulator)
        cHostCopy.SetKeyImage(cSettings.pszFileEmulator);
    else
        cHostCopy.SetKeyPort(cSettings.iPortBase);
    const std::string asHostCopy[2] = {cHostCopy.GetPath(FALSE), cHostCopy.GetPath(TRUE)};
    const char* pszHostCopy = asHostCopy[0].empty() ? nullptr : asHostCopy[0].c_str();
    const char* pszHostCopyExternal = asHostCopy[1].empty() ? nullptr : asHostCopy[1].c_str();
    if (cSettings.pszFileTrace && !OpenTrace(cSettings, pszHostCopy, pszHostCopyExternal)) return FALSE;
    char szWhich[PATH_MAX];
    if (!DownloadSparesRunFiles(cSettings, szWhich, sizeof(szWhich), pszHostCopy, pszHostCopyExternal)) {
        printf("download '%s' would overwrite '%s', a file of this run\n", cSettings.pszFileDownload, szWhich);
        return FALSE;
    }
    return GivenNamesKeptApart(cSettings);
}

// A new device object bound to the port, root given up for good whether it
// bound or not; null with the line printed (the object, if any, in pZelk
// for the clean-up).
CZelk* BindPlayer(const CRunSettings& cSettings, CZelk*& pZelk) {
    pZelk = new (std::nothrow) CZelk;
    if (!pZelk) {
        printf("not enough memory\n");
        return nullptr;
    }
    const BOOL bBound = pZelk->Set(cSettings.iPortBase);
    if (!GiveUpRootForGood()) return nullptr;
    if (!bBound) {
        printf("%s\n", pZelk->GetErrorStr());
        return nullptr;
    }
    pZelk->SetVerifyUpload(cSettings.bVerifyUpload);
    pZelk->SetKeepDamaged(cSettings.bKeepDamaged);
    return pZelk;
}

}  // namespace

int main(int iCountArg, char** paszArg) {
    if (!KeepStandardDescriptors()) return 0;
    WatchOutput();
    if (!PrivilegeLowerEarly()) {
        printf("unable to give up root privileges\n");
        return 0;
    }
    // From here on Ctrl-C only asks the run to stop, so that the upload list
    // is always removed and the player is left at a block boundary.
    CatchSignals();
    CRunSettings cSettings;
    CZelk* pZelk = nullptr;
    int iStatus = 0;
    if (ReadSwitches(iCountArg, paszArg, cSettings, iStatus) != PARSE_RUN) return CleanUp(cSettings, pZelk, iStatus);
    if (!InstallEmulator(cSettings)) return CleanUp(cSettings, pZelk, 0);
    // The host copies are the user's files: kept only once root is gone (see
    // BindPlayer). Their names are known now, so that no file of the run
    // overwrites them.
    CHostCopy cHostCopy;
    if (!GuardRunFiles(cSettings, cHostCopy)) return CleanUp(cSettings, pZelk, 0);
    CZelk* pcZelk = BindPlayer(cSettings, pZelk);
    if (!pcZelk) return CleanUp(cSettings, pZelk, 0);
    // Every directory read and written from here on is kept on the host.
    CRecovery cRecovery(cHostCopy, GetRunLine(iCountArg, paszArg));
    pcZelk->SetWatch(&cRecovery);
    // Ctrl-C while the port was being obtained: nothing has been sent yet.
    if (IsInterruptRequested()) {
        printf("operation interrupted\n");
        return CleanUp(cSettings, pZelk, 0);
    }
    return CleanUp(cSettings, pZelk, RunSteps(*pcZelk, cRecovery, cSettings));
}
