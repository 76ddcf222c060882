// The sync's engine: the plan carried out through the delete, reorder,
// upload and store of the device object.
#include "zelk/sync/engine.h"

#include <string>
#include <vector>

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
    UINT uiUpload = 0;
    for (const CSyncItem& cItem : cPlan.acItem) {
        if (cItem.bLeftOut || cItem.iSlotKept >= 0) continue;
        uiUpload++;
        if (!fnBeforeUpload(uiUpload, cItem)) {
            cZelk.LogError(CZELK_ERROR_INTERRUPTED, "operation interrupted");
            return Failed(SYNC_FAILED_STOPPED, iFailure);
        }
        std::string sPath = cItem.sPathHost;
        if (!cZelk.TxFile(&sPath[0], cItem.sName.c_str(), pfProgress ? SyncProgress : nullptr))
            return Failed(SYNC_FAILED_UPLOAD, iFailure);
        g_iSyncDone += static_cast<int>(cItem.uiCount32KBlock);
        if (uiUpload == cPlan.uiCountUpload && cPlan.bOrderChanged &&
            !cZelk.SetFileOrder(auiOrderCopy.data(), static_cast<UINT>(auiOrderCopy.size())))
            return Failed(SYNC_FAILED_EDIT, iFailure);
        // Each finished file reaches the player's directory at once: a run
        // that stops later keeps it, and a rerun goes on from there.
        if (!cZelk.TxDirectory()) return Failed(SYNC_FAILED_STORE, iFailure);
        bStored = TRUE;
    }
    return TRUE;
}
