// The plan of a sync, from the directory image, the list and the first-page
// matches.
#include "zelk/sync/plan.h"

#include <algorithm>
#include <cstring>

namespace {

// A stored name compared as the upload stores it (see FindFile).
BOOL IsStoredAs(const CDirEntry& cDirEntry, const std::string& sName) {
    return strnlen(cDirEntry.m_szName, sizeof(cDirEntry.m_szName)) == sName.size() &&
                   memcmp(cDirEntry.m_szName, sName.data(), sName.size()) == 0
               ? TRUE
               : FALSE;
}

}  // namespace

std::vector<CPageMatch> FindSyncCandidates(const CDirBlock& cDirBlock, const std::vector<CSyncItem>& acItem) {
    std::vector<CPageMatch> acMatch;
    for (const CSyncItem& cItem : acItem) {
        for (UINT ui = 0; ui < GetCountSlot(cDirBlock); ui++) {
            const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
            if (IsStoredAs(cDirEntry, cItem.sName) && cDirEntry.m_lSize == cItem.llSize) {
                CPageMatch cMatch;
                cMatch.uiSlot = ui;
                cMatch.sPathHost = cItem.sPathHost;
                acMatch.push_back(cMatch);
            }
        }
    }
    return acMatch;
}

void BuildSyncPlan(const CDirBlock& cDirBlock, const std::vector<CSyncItem>& acItem,
                   const std::vector<CPageMatch>& acMatch, UINT uiCount32KBlockMemory, BOOL bFill, CSyncPlan& cPlan) {
    cPlan = CSyncPlan();
    cPlan.acItem = acItem;
    const UINT uiCountSlot = GetCountSlot(cDirBlock);
    std::vector<BOOL> abKept(uiCountSlot, FALSE);
    // The lowest stored copy that matches is kept; every other copy goes.
    for (CSyncItem& cItem : cPlan.acItem) {
        cItem.iSlotKept = -1;
        cItem.bLeftOut = FALSE;
        for (const CPageMatch& cMatch : acMatch) {
            if (cMatch.bSame && cMatch.sPathHost == cItem.sPathHost && cMatch.uiSlot < uiCountSlot &&
                !abKept[cMatch.uiSlot] && IsStoredAs(cDirBlock.m_acDirEntry[cMatch.uiSlot], cItem.sName)) {
                cItem.iSlotKept = static_cast<int>(cMatch.uiSlot);
                abKept[cMatch.uiSlot] = TRUE;
                break;
            }
        }
    }
    // Block 0 holds the directory once any file is stored; bad blocks hold
    // nothing.
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    const long long llCapacity = static_cast<long long>(uiCount32KBlockMemory) - cDirHeader.m_usCount32KBlockBad - 1;
    long long llNeeded = 0;
    UINT uiCountEntry = 0;
    for (CSyncItem& cItem : cPlan.acItem) {
        UINT uiBlocks = cItem.iSlotKept >= 0
                            ? static_cast<UINT>(cDirBlock.m_acDirEntry[cItem.iSlotKept].m_usCount32KBlock)
                            : cItem.uiCount32KBlock;
        BOOL bFits = llNeeded + uiBlocks <= llCapacity && uiCountEntry + 1 <= CDIRBLOCK_MAXENTRY;
        if (bFill && (!bFits || cPlan.uiCountLeftOut > 0)) {
            // The longest beginning of the list that fits: from the first
            // file that does not, every file is left out.
            cItem.bLeftOut = TRUE;
            cPlan.uiCountLeftOut++;
            if (cItem.iSlotKept >= 0) abKept[cItem.iSlotKept] = FALSE;
            cItem.iSlotKept = -1;
            continue;
        }
        llNeeded += uiBlocks;
        uiCountEntry++;
        if (cItem.iSlotKept >= 0) {
            cPlan.uiCountKept++;
        } else {
            cPlan.uiCountUpload++;
            cPlan.uiCount32KBlockUpload += cItem.uiCount32KBlock;
            cPlan.llSizeUpload += cItem.llSize;
        }
    }
    if (llNeeded > llCapacity) cPlan.uiCount32KBlockMissing = static_cast<UINT>(llNeeded - llCapacity);
    if (uiCountEntry > CDIRBLOCK_MAXENTRY) cPlan.uiCountEntryMissing = uiCountEntry - CDIRBLOCK_MAXENTRY;
    for (UINT ui = 0; ui < uiCountSlot; ui++)
        if (!abKept[ui]) cPlan.auiSlotDelete.push_back(ui);
    std::vector<UINT> auiOrder = SyncOrder(cPlan);
    for (UINT ui = 0; ui < auiOrder.size(); ui++)
        if (auiOrder[ui] != ui) cPlan.bOrderChanged = TRUE;
}

std::vector<UINT> SyncOrder(const CSyncPlan& cPlan) {
    // Kept files by their old slot: after the deletions they fill the first
    // slots in that order.
    std::vector<int> aiSlotKept;
    for (const CSyncItem& cItem : cPlan.acItem)
        if (!cItem.bLeftOut && cItem.iSlotKept >= 0) aiSlotKept.push_back(cItem.iSlotKept);
    std::sort(aiSlotKept.begin(), aiSlotKept.end());
    std::vector<UINT> auiOrder;
    UINT uiSlotUpload = static_cast<UINT>(aiSlotKept.size());
    for (const CSyncItem& cItem : cPlan.acItem) {
        if (cItem.bLeftOut) continue;
        if (cItem.iSlotKept >= 0)
            auiOrder.push_back(static_cast<UINT>(
                std::lower_bound(aiSlotKept.begin(), aiSlotKept.end(), cItem.iSlotKept) - aiSlotKept.begin()));
        else
            auiOrder.push_back(uiSlotUpload++);
    }
    return auiOrder;
}

// Counted from the link's sequences with every wait passing at its first
// read: the IOIntro, 4 erases of the internal memory (2 on the card) and
// 64 programmed pages.
uint64_t BlockWriteAccesses(BOOL bUseExternalFlash) {
    return bUseExternalFlash ? 34718 + 35781 + 127058 : 34742 + 35833 + 127460;
}

uint64_t BlockReadAccesses() { return SYNC_ACCESSES_IOINTRO + COUNT512BYTEBLOCK * SYNC_ACCESSES_PAGEREAD; }

uint64_t SyncAccesses(const CSyncPlan& cPlan, BOOL bUseExternalFlash, uint64_t ullAccessStoreEvery) {
    const uint64_t ullBlock = BlockWriteAccesses(bUseExternalFlash);
    // One directory store after the deletions (or for the order alone when
    // nothing else changes), then the stores among the uploads as the
    // engine makes them: once the port time since the last store has
    // passed, and after the last upload, which sets the order.
    uint64_t ullStores = 0;
    if (!cPlan.auiSlotDelete.empty() || (cPlan.bOrderChanged && cPlan.uiCountUpload == 0)) ullStores++;
    uint64_t ullSinceStore = 0;
    UINT uiUpload = 0;
    for (const CSyncItem& cItem : cPlan.acItem) {
        if (cItem.bLeftOut || cItem.iSlotKept >= 0) continue;
        uiUpload++;
        ullSinceStore += cItem.uiCount32KBlock * ullBlock;
        if (uiUpload == cPlan.uiCountUpload || ullSinceStore >= ullAccessStoreEvery) {
            ullStores++;
            ullSinceStore = 0;
        }
    }
    return (cPlan.uiCount32KBlockUpload + ullStores) * ullBlock;
}
