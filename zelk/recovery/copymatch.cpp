// The match of a kept directory against the player's trailers and pages.
#include "zelk/recovery/copymatch.h"

#include <cstring>

#include "zelk/link/pagetrailer.h"

// Decides whether a kept directory still describes the player, reading pages through a CPageSource
// that may be this cache. MatchFiles runs MatchFile slot by slot; MatchFile first follows the
// chain and compares each block's first trailer, then lets the file's proof decide on the bytes.
// FindDisagreement needs no player: it compares two directories by the blocks their files occupy.
BOOL CPageCache::ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) {
    auto it = m_mapPage.find({uiPos32KBlock, uiPage});
    if (it == m_mapPage.end()) {
        CPage cPage;
        // The page enters the map only after a good read, so a failed one is asked of the source
        // again next time.
        if (!m_cSource.ReadPage(uiPos32KBlock, uiPage, cPage.auc, cPage.cEnd)) return FALSE;
        it = m_mapPage.emplace(std::make_pair(uiPos32KBlock, uiPage), cPage).first;
    }
    memcpy(pauc512, it->second.auc, sizeof(it->second.auc));
    cEnd = it->second.cEnd;
    return TRUE;
}

// The checks run from the chain to the content, and the first that fails gives the result. An
// entry with a count of 0 skips the loop and rests on its proof alone.
int MatchFile(const CDirBlock& cDirBlock, UINT uiEntry, const std::vector<CListedFile>& acProof, BOOL bUseExternalFlash,
              CPageSource& cSource) {
    UCHAR aucPage[SIZE512BYTEBLOCK];
    CEnd512ByteBlock cEnd, cEndExpected;
    const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[uiEntry];
    UINT uiPrev = CZELK_NOBLOCK;
    UINT uiPos = cDirEntry.m_usPos32KBlock;
    for (UINT uiStep = 0; uiStep < cDirEntry.m_usCount32KBlock; uiStep++) {
        // Block 0 is the directory's own, and uiPos indexes the FAT below, so a position outside
        // the table counts as a mismatch before it is used.
        if (uiPos == 0 || uiPos >= CDIRBLOCK_MAX32KBLOCK) return HOSTCOPY_DIFFERS;
        const BOOL bLast = uiStep + 1 == cDirEntry.m_usCount32KBlock;
        const UINT uiNext = bLast ? static_cast<UINT>(CZELK_NOBLOCK) : static_cast<UINT>(cDirBlock.m_ausFAT[uiPos]);
        if (!cSource.ReadPage(uiPos, 0, aucPage, cEnd)) return HOSTCOPY_UNREADABLE;
        // The trailer that the upload wrote after this page: its data's
        // checksum and the block's neighbours in the chain.
        BuildEnd512ByteBlock(cEndExpected, ChecksumWords(aucPage, sizeof(aucPage) / 2, 0), uiPrev, uiNext,
                             bUseExternalFlash);
        // The expected checksum comes from the page just read. Equality therefore shows that the
        // page agrees with its trailer and its links fit the chain, not that the bytes are this
        // file's.
        if (memcmp(&cEnd, &cEndExpected, sizeof(cEnd)) != 0) return HOSTCOPY_DIFFERS;
        // The entry keeps the file's first four bytes, reversed.
        if (uiStep == 0) {
            UCHAR aucFirst[sizeof(cDirEntry.m_aucProperty)];
            FirstFromProperty(cDirEntry.m_aucProperty, aucFirst);
            if (memcmp(aucFirst, aucPage, sizeof(aucFirst)) != 0) return HOSTCOPY_DIFFERS;
        }
        uiPrev = uiPos;
        uiPos = uiNext;
    }
    // The same first bytes and the same chain are what look-alikes share:
    // the bytes themselves decide.
    if (uiEntry >= acProof.size() || !IsProofOf(acProof[uiEntry], cDirBlock, uiEntry)) return HOSTCOPY_UNPROVEN;
    // Tells a page that could not be read from one whose hash differs, as HoldsProof returns FALSE
    // for both.
    BOOL bUnread = FALSE;
    auto fnHash = [&](UINT uiPosPage, UINT uiPage, uint64_t& ul) {
        if (!cSource.ReadPage(uiPosPage, uiPage, aucPage, cEnd)) return FALSE;
        ul = HashPage(aucPage);
        return TRUE;
    };
    if (!HoldsProof(acProof[uiEntry], fnHash, bUnread)) return bUnread ? HOSTCOPY_UNREADABLE : HOSTCOPY_DIFFERS;
    return HOSTCOPY_MATCH;
}

int MatchFiles(const CDirBlock& cDirBlock, const std::vector<CListedFile>& acProof, BOOL bUseExternalFlash,
               CPageSource& cSource, UINT* puiSlot) {
    for (UINT uiEntry = 0; uiEntry < GetCountSlot(cDirBlock); uiEntry++) {
        // Set before the match, so it names the failing slot on return. An empty directory leaves
        // it untouched and matches.
        if (puiSlot) *puiSlot = uiEntry;
        const int iMatch = MatchFile(cDirBlock, uiEntry, acProof, bUseExternalFlash, cSource);
        if (iMatch != HOSTCOPY_MATCH) return iMatch;
    }
    return HOSTCOPY_MATCH;
}

int FindDisagreement(const CDirBlock& cKept, const CDirBlock& cPlayer, const std::vector<BOOL>* pabOf) {
    // The kept file on each block, by slot.
    std::vector<int> aiKept(CDIRBLOCK_MAX32KBLOCK, -1);
    for (UINT ui = 0; ui < GetCountSlot(cKept); ui++) {
        // A slot beyond the end of pabOf counts as unmarked.
        if (pabOf && (ui >= pabOf->size() || !(*pabOf)[ui])) continue;
        for (UINT uiPos : GetEntryChain(cKept, ui)) aiKept[uiPos] = static_cast<int>(ui);
    }
    for (UINT ui = 0; ui < GetCountSlot(cPlayer); ui++) {
        const std::vector<UINT> auiChain = GetEntryChain(cPlayer, ui);
        for (UINT uiPos : auiChain) {
            const int iKept = aiKept[uiPos];
            if (iKept < 0) continue;
            // Slot numbers may differ between the two directories; only the fields and the chain
            // count. If kept slot 2 holds blocks 5 and 6 and player slot 0 holds 6 and 7, they
            // meet at block 6, the chains differ, and the result is 0.
            if (!IsSameFields(GetListedFields(cKept.m_acDirEntry[iKept]), GetListedFields(cPlayer.m_acDirEntry[ui])) ||
                GetEntryChain(cKept, static_cast<UINT>(iKept)) != auiChain)
                return static_cast<int>(ui);
        }
    }
    return -1;
}
