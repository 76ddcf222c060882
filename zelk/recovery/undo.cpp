// The undo's directory made from the kept files it proves and the player's
// own.
#include "zelk/recovery/undo.h"

#include <cstring>

#include "zelk/recovery/proof.h"
#include "zelk/recovery/recovered.h"

// Merges by claiming blocks: the kept files take theirs first, then each player file joins only if
// its whole chain is still unclaimed. The merged block is then built from nothing out of the
// collected chains, so the FAT and block states of files left out do not carry over.
BOOL MergeKept(const CDirBlock& cKept, const std::vector<BOOL>& abBrought, const CDirBlock* pcPlayer,
               UINT uiCount32KBlock, CDirBlock& cMerged) {
    if (uiCount32KBlock > CDIRBLOCK_MAX32KBLOCK) uiCount32KBlock = CDIRBLOCK_MAX32KBLOCK;
    // Each file with its chain, in the order the directory will list them.
    std::vector<std::pair<const CDirEntry*, std::vector<UINT>>> acFile;
    std::vector<bool> abHeld(CDIRBLOCK_MAX32KBLOCK, false);
    for (UINT ui = 0; ui < GetCountSlot(cKept); ui++) {
        // A slot beyond the end of abBrought counts as not brought back.
        if (ui >= abBrought.size() || !abBrought[ui]) continue;
        acFile.push_back({&cKept.m_acDirEntry[ui], GetEntryChain(cKept, ui)});
        for (UINT uiPos : acFile.back().second) abHeld[uiPos] = true;
    }
    for (UINT ui = 0; pcPlayer && ui < GetCountSlot(*pcPlayer); ui++) {
        const std::vector<UINT> auiChain = GetEntryChain(*pcPlayer, ui);
        // A player file with an empty chain is left out, while a kept one is listed even so.
        BOOL bApart = !auiChain.empty();
        for (UINT uiPos : auiChain) bApart = bApart && !abHeld[uiPos];
        if (!bApart) continue;
        acFile.push_back({&pcPlayer->m_acDirEntry[ui], auiChain});
        // Claimed as well, so that a later player file cannot share these blocks.
        for (UINT uiPos : auiChain) abHeld[uiPos] = true;
    }
    // Checked before cMerged is touched: on FALSE it keeps what it held.
    if (acFile.size() > CDIRBLOCK_MAXENTRY) return FALSE;
    std::vector<bool> abBad(uiCount32KBlock, false);
    for (UINT ui = 1; ui < uiCount32KBlock; ui++) {
        abBad[ui] = cKept.m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD ||
                    (pcPlayer && pcPlayer->m_auc32KBlockUsed[ui] == BLOCKSTATE_BAD);
    }
    const CDirHeader cHeader = cKept.m_cDirHeader;
    memset(&cMerged, 0, sizeof(cMerged));
    cMerged.m_cDirHeader = cHeader;
    memset(cMerged.m_auc32KBlockUsed, BLOCKSTATE_FREE, sizeof(cMerged.m_auc32KBlockUsed));
    UINT uiCountUsed = 0;
    for (size_t ui = 0; ui < acFile.size(); ui++) {
        cMerged.m_acDirEntry[ui] = *acFile[ui].first;
        const std::vector<UINT>& auiChain = acFile[ui].second;
        for (size_t uj = 0; uj < auiChain.size(); uj++) {
            cMerged.m_auc32KBlockUsed[auiChain[uj]] = BLOCKSTATE_USED;
            // Each block points to the next and the last holds 0: chain 5, 6, 9 gives FAT[5] = 6,
            // FAT[6] = 9, FAT[9] = 0.
            cMerged.m_ausFAT[auiChain[uj]] = static_cast<USHORT>(uj + 1 < auiChain.size() ? auiChain[uj + 1] : 0);
            // abBad has only uiCount32KBlock elements, hence the bound.
            if (auiChain[uj] < uiCount32KBlock) abBad[auiChain[uj]] = false;
        }
        uiCountUsed += static_cast<UINT>(auiChain.size());
    }
    // Block 0 stays reserved where the kept directory reserved it, and is
    // reserved with the first file.
    if (!acFile.empty() || cKept.m_auc32KBlockUsed[0] == BLOCKSTATE_USED) {
        cMerged.m_auc32KBlockUsed[0] = BLOCKSTATE_USED;
        // Block 0 counts as used too: chains of 3 and 2 blocks make 6.
        uiCountUsed++;
    }
    SetBlockCounts(cMerged, abBad, static_cast<UINT>(acFile.size()), uiCountUsed, uiCount32KBlock);
    CDirHeader& cDirHeader = cMerged.m_cDirHeader;
    // The checksums come after the entries, FAT and counts, so that they are taken from the
    // finished directory.
    cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(cMerged));
    cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(cMerged));
    return TRUE;
}
