// The steps of a run that print more than one line or decide how the run
// goes on: the directory read, the undo, the rebuild, the contents check,
// the initialize and the download.
#include "zelk/cli/steps.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zelk/cli/listing.h"
#include "zelk/cli/progress.h"
#include "zelk/cli/terminal.h"
#include "zelk/fs/shownname.h"
#include "zelk/recovery/contents.h"
#include "zelk/recovery/rebuild.h"

namespace {

const char* const g_pszWayOut =
    "the files may still be on the player: -r rebuilds the directory from them, -kl lists the directories kept "
    "on this host";

}  // namespace

BOOL PrintFailure(CZelk& cZelk, const char* pszPrefix) {
    printf("%s%s\n", pszPrefix, cZelk.GetErrorStr());
    return FALSE;
}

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

BOOL ListKeptStep(CZelk& cZelk, CRecovery& cRecovery) {
    std::vector<CKeptDirectory> acKept;
    if (!cRecovery.ListKept(cZelk, acKept)) return FALSE;
    PrintKept(acKept);
    return TRUE;
}

BOOL WriteKeptStep(CZelk& cZelk, CRecovery& cRecovery, UINT uiNumber, BOOL bDryRun, BOOL& bChanged) {
    if (!cRecovery.WriteKeptBack(cZelk, uiNumber)) return FALSE;
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    const char* pszTime = TimeStr(cDirBlock.m_cDirHeader.m_lTimeLastUpdate);
    // Each file the undo cannot bring back, and why.
    auto PrintNotBack = [&] {
        for (const CNotBroughtBack& cNot : cRecovery.GetNotBroughtBack()) {
            printf("not brought back: '%s', %s\n", ShownName(cNot.szName, sizeof(cNot.szName)).c_str(),
                   cNot.bUnproven ? "no proof of its bytes kept on this host" : "overwritten since");
        }
    };
    if (!bDryRun) {
        printf("kept directory %u of %s written back\n", uiNumber, pszTime);
        PrintNotBack();
        bChanged = TRUE;
        return TRUE;
    }
    // What the player would hold; the image is never stored.
    const UINT uiCount = GetCountSlot(cDirBlock);
    printf("kept directory %u of %s would be written back, with %u files:\n", uiNumber, pszTime, uiCount);
    for (UINT ui = 0; ui < uiCount; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        printf("  %s\n", ShownName(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)).c_str());
    }
    PrintNotBack();
    printf("dry run: nothing changed\n");
    return TRUE;
}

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

BOOL CheckStep(CZelk& cZelk, BOOL bVerbose) {
    CContentsReport cReport;
    if (!RunWithProgress(bVerbose, "check", nullptr, 0,
                         [&](PFPROGRESS pf) { return CheckContents(cZelk, pf, cReport); }))
        return PrintFailure(cZelk, "check contents failed, ");
    PrintContentsReport(cZelk, cReport);
    return cReport.IsSound();
}

BOOL InitializeStep(CZelk& cZelk, BOOL bMarkBadBlock, BOOL bVerbose, PFPROGRESS pfProgress, uint32_t ulProbeMs) {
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
    // The scan writes and reads back each block twice: the probe's own
    // work on block 0 (two reads, two writes), once per block.
    const UINT uiCountScanned = cZelk.GetCount32KBlockSelected() - 1;
    if (ulProbeMs > 0) {
        char szTime[32];
        FormatDuration(szTime, sizeof(szTime), (static_cast<uint64_t>(ulProbeMs) * uiCountScanned + 999) / 1000);
        fflush(stdout);
        fprintf(stderr, "zelk: the bad-block scan of %u blocks takes about %s on this port\n", uiCountScanned, szTime);
    }
    if (!RunWithProgress(bVerbose, "bad-block scan", nullptr, 1,
                         [&](PFPROGRESS pf) { return cZelk.Initialize(TRUE, pf); }))
        return PrintFailure(cZelk, "Initialize failed, ");
    return TRUE;
}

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
