// The sync's engine: the plan carried out through the delete, reorder,
// upload and store of the device object.
#include "zelk/sync/engine.h"

#include <string>
#include <vector>

#include "api/cio.h"

namespace {

// The progress of the whole sync: each upload's block positions are moved
// behind the blocks of the files before it.
PFPROGRESS g_pfSyncProgress = nullptr;
int g_iSyncDone = 0;
int g_iSyncTotal = 0;

BOOL SyncProgress(int iPos, int) { return g_pfSyncProgress(g_iSyncDone + iPos, g_iSyncTotal); }

BOOL Failed(int iWhich, int& iFailure) {
    iFailure = iWhich;
    return FALSE;
}

// A stop asked for (the error is "operation interrupted"): the files
// finished since the last store reach the player first, so that the rerun
// goes on from the last of them. The image is theirs: a stopped upload puts
// the image back as it was before it.
BOOL Stopped(CZelk& cZelk, BOOL bUnstored, int iWhich, BOOL& bStored, int& iFailure) {
    if (bUnstored) {
        const CZelkError cStop = cZelk.KeepError();
        if (!cZelk.TxDirectory()) return Failed(SYNC_FAILED_STORE, iFailure);
        bStored = TRUE;
        cZelk.PutBackError(cStop);
    }
    return Failed(iWhich, iFailure);
}

}  // namespace

BOOL CarryOutSync(CZelk& cZelk, const CSyncPlan& cPlan, const FBEFOREUPLOAD& fnBeforeUpload, PFPROGRESS pfProgress,
                  BOOL& bStored, int& iFailure) {
    const std::vector<UINT> auiOrder = SyncOrder(cPlan);
    // From the highest slot down, so that the slots still to go stay put.
    for (auto it = cPlan.auiSlotDelete.rbegin(); it != cPlan.auiSlotDelete.rend(); ++it)
        if (!cZelk.RemoveEntry(*it)) return Failed(SYNC_FAILED_EDIT, iFailure);
    std::vector<UINT> auiOrderCopy = auiOrder;
    BOOL bOrderAlone = cPlan.bOrderChanged && cPlan.uiCountUpload == 0;
    if (bOrderAlone && !cZelk.SetFileOrder(auiOrderCopy.data(), static_cast<UINT>(auiOrderCopy.size())))
        return Failed(SYNC_FAILED_EDIT, iFailure);
    // Stored before any upload reuses a freed block.
    if (!cPlan.auiSlotDelete.empty() || bOrderAlone) {
        if (!cZelk.TxDirectory()) return Failed(SYNC_FAILED_STORE, iFailure);
        bStored = TRUE;
    }
    if (cPlan.uiCountUpload == 0) return TRUE;
    g_pfSyncProgress = pfProgress;
    g_iSyncDone = 0;
    g_iSyncTotal = static_cast<int>(cPlan.uiCount32KBlockUpload);
    // Port time since the last store (or since the uploads began), compared
    // as the link compares its clock: unsigned, so a wrap does no harm.
    uint32_t ulStoredMs = io_clock();
    BOOL bUnstored = FALSE;  // finished uploads the player does not list yet
    UINT uiUpload = 0;
    for (const CSyncItem& cItem : cPlan.acItem) {
        if (cItem.bLeftOut || cItem.iSlotKept >= 0) continue;
        uiUpload++;
        if (!fnBeforeUpload(uiUpload, cItem)) {
            cZelk.LogError(CZELK_ERROR_INTERRUPTED, "operation interrupted");
            return Stopped(cZelk, bUnstored, SYNC_FAILED_STOPPED, bStored, iFailure);
        }
        std::string sPath = cItem.sPathHost;
        if (!cZelk.TxFile(&sPath[0], cItem.sName.c_str(), pfProgress ? SyncProgress : nullptr)) {
            // A failed link is not written to again: the rerun repeats what
            // was not stored.
            if (cZelk.GetErrorID() == CZELK_ERROR_INTERRUPTED)
                return Stopped(cZelk, bUnstored, SYNC_FAILED_UPLOAD, bStored, iFailure);
            return Failed(SYNC_FAILED_UPLOAD, iFailure);
        }
        g_iSyncDone += static_cast<int>(cItem.uiCount32KBlock);
        const BOOL bLast = uiUpload == cPlan.uiCountUpload;
        if (bLast && cPlan.bOrderChanged &&
            !cZelk.SetFileOrder(auiOrderCopy.data(), static_cast<UINT>(auiOrderCopy.size())))
            return Failed(SYNC_FAILED_EDIT, iFailure);
        if (!bLast && io_clock() - ulStoredMs < SYNC_STORE_EVERY_MS) {
            bUnstored = TRUE;
            bStored = FALSE;
            continue;
        }
        if (!cZelk.TxDirectory()) return Failed(SYNC_FAILED_STORE, iFailure);
        bStored = TRUE;
        bUnstored = FALSE;
        ulStoredMs = io_clock();
    }
    return TRUE;
}
