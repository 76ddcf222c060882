// What a check of the player's contents found: the directory's own faults,
// and per damaged file the blocks whose pages disagree with their trailers
// or with the directory's chain.
#ifndef ZELK_CONTENTS_H
#define ZELK_CONTENTS_H

#include <string>
#include <utility>
#include <vector>

#include "zelk/link/pagetrailer.h"
#include "zelk/zelk.h"

struct CFileDamage {
    UINT uiEntry;                                       // slot in the directory
    BOOL bChainUnusable = FALSE;                        // the directory's chain cannot be walked: no block was read
    std::vector<std::pair<UINT, CBlockCheck>> acBlock;  // block position and what its pages break
};

struct CContentsReport {
    std::vector<std::string> asDirectory;  // what is wrong with the directory itself
    UINT uiCountFile = 0;
    UINT uiCountBlock = 0;  // blocks read and checked
    std::vector<CFileDamage> acDamaged;
    BOOL IsSound() const { return asDirectory.empty() && acDamaged.empty(); }
};

// Reads every block of every listed file with its trailers and checks the
// directory's rules, each page's checksum and each trailer's neighbours
// against the directory's chain. TRUE when the check ran to its end,
// whatever it found (cReport); changes nothing.
BOOL CheckContents(CZelk& cZelk, PFPROGRESS pfProgress, CContentsReport& cReport);

#endif
