// The sync's engine: a plan carried out on the device object in the order
// that keeps the finished files on the player when the run stops:
// deletions first (stored once), then the missing files, the play order
// with the last store. Block 0 is the one block a real player cannot remap,
// so the directory is not stored after every file: after a file only once
// SYNC_STORE_EVERY_MS of port time have passed since the last store, always
// after the last file, and at a stop asked for (Ctrl-C, a signal) when
// finished files are not stored yet. A cut link or a killed run loses at
// most that much work; the rerun uploads it again. It prints nothing.
#ifndef ZELK_SYNC_ENGINE_H
#define ZELK_SYNC_ENGINE_H

#include <functional>

#include "zelk/sync/plan.h"
#include "zelk/zelk.h"

// Which operation of the sync failed (its error is recorded in the device
// object): the front end's line names it.
enum {
    SYNC_FAILED_EDIT = 0,    // a delete or the play order
    SYNC_FAILED_STORE = 1,   // a store of the directory
    SYNC_FAILED_UPLOAD = 2,  // an upload
    SYNC_FAILED_STOPPED = 3  // asked to stop before an upload
};

// Called before upload uiUpload (from 1) of the plan's uiCountUpload, with
// its item; FALSE stops the sync there ("operation interrupted").
typedef std::function<BOOL(UINT uiUpload, const CSyncItem& cItem)> FBEFOREUPLOAD;

// Carries cPlan out. pfProgress (may be null) is called with the blocks of
// all uploads, from the first block of the first to the last of the last.
// The time between stores is the port's clock (io_clock: the emulator's
// virtual clock on the emulated player). bStored: the image as it is now is
// on the player. FALSE with the error recorded and iFailure set
// (SYNC_FAILED_...); a stop keeps "operation interrupted" as its error
// once the finished files are stored.
BOOL CarryOutSync(CZelk& cZelk, const CSyncPlan& cPlan, const FBEFOREUPLOAD& fnBeforeUpload, PFPROGRESS pfProgress,
                  BOOL& bStored, int& iFailure);

#endif
