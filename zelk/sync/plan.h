// The plan of a sync: which stored files the list keeps, which it uploads
// and which go, whether the play order changes, and what that costs on the
// link. Built from the directory image and the list; nothing here touches
// the player.
#ifndef ZELK_SYNC_PLAN_H
#define ZELK_SYNC_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "zelk/sync/match.h"
#include "zelk/zelk.h"

// One file of the list: where its bytes are on the host and the name it is
// stored under (a prepared file stands in for its source by its path).
struct CSyncItem {
    std::string sPathHost;
    std::string sName;
    long long llSize = 0;
    UINT uiCount32KBlock = 0;
    int iSlotKept = -1;  // the stored entry that holds it already, or -1
    BOOL bLeftOut = FALSE;
};

struct CSyncPlan {
    std::vector<CSyncItem> acItem;    // in list order
    std::vector<UINT> auiSlotDelete;  // rising
    BOOL bOrderChanged = FALSE;
    UINT uiCountKept = 0;
    UINT uiCountUpload = 0;
    UINT uiCountLeftOut = 0;
    UINT uiCount32KBlockUpload = 0;
    long long llSizeUpload = 0;
    // What the list needs beyond the memory; both 0 when it fits.
    UINT uiCount32KBlockMissing = 0;
    UINT uiCountEntryMissing = 0;
};

// The stored entries that may hold a list file: same name and size. Each
// needs its first pages read before the plan is made.
std::vector<CPageMatch> FindSyncCandidates(const CDirBlock& cDirBlock, const std::vector<CSyncItem>& acItem);

// Makes the plan for the selected memory of uiCount32KBlockMemory blocks.
// acMatch: the candidates with their result. bFill: a list that does not
// fit keeps the files of its longest beginning that does, the rest left
// out; else the plan notes what is missing.
void BuildSyncPlan(const CDirBlock& cDirBlock, const std::vector<CSyncItem>& acItem,
                   const std::vector<CPageMatch>& acMatch, UINT uiCount32KBlockMemory, BOOL bFill, CSyncPlan& cPlan);

// The play order to set once the deletions and the uploads are done: slot k
// receives the entry now in slot auiOrder[k] (the kept files stay in their
// old order, the uploaded ones follow in list order).
std::vector<UINT> SyncOrder(const CSyncPlan& cPlan);

// A sync stores the directory after an upload only once this much port
// time has passed since its last store (and after its last upload): block
// 0 is written a bounded number of times, and a cut loses at most this much
// work.
const uint32_t SYNC_STORE_EVERY_MS = 30000;

// The port accesses the plan needs, as the protocol counts them when every
// wait passes at once: the first pages that were read are not counted (they
// are done when the plan is shown), the block writes and directory stores
// are. ullAccessStoreEvery: the accesses that take SYNC_STORE_EVERY_MS at
// this port's pace, which tells after which uploads the directory is
// stored; 0 counts a store after every upload.
uint64_t SyncAccesses(const CSyncPlan& cPlan, BOOL bUseExternalFlash, uint64_t ullAccessStoreEvery);

// Accesses of one 32 KB block write (IOIntro, erases, 64 programmed pages).
uint64_t BlockWriteAccesses(BOOL bUseExternalFlash);
// Accesses of one 32 KB block read (IOIntro, 64 pages with their
// trailers), as a download or a backup reads each block of a file.
uint64_t BlockReadAccesses();
// Accesses of the first-page read of a block under an open link.
const uint64_t SYNC_ACCESSES_PAGEREAD = 4253;
// Accesses of the IOIntro that opens an exchange.
const uint64_t SYNC_ACCESSES_IOINTRO = 80023;

#endif
