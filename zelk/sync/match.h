// Whether a stored file holds a host file's bytes, told from the first page
// of each of its blocks: one page read per block instead of the whole file.
#ifndef ZELK_SYNC_MATCH_H
#define ZELK_SYNC_MATCH_H

#include <string>
#include <vector>

#include "zelk/zelk.h"

// A stored entry and the host file of the same name and size that it may
// hold; bSame is set by MatchFirstPages.
struct CPageMatch {
    UINT uiSlot = 0;
    std::string sPathHost;
    BOOL bSame = FALSE;
};

// For each pair, whether page 0 of every block of the stored chain holds
// the host file's bytes at that block's offset: one page read per block,
// all under one IOIntro, the link closed after the last. Proves the name,
// size and first pages, not the other 63 pages of a block. pfProgress is
// called before each page, with the pages of all pairs.
BOOL MatchFirstPages(CZelk& cZelk, std::vector<CPageMatch>& acMatch, PFPROGRESS pfProgress);

#endif
