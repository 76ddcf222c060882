// Whether a stored file holds a host file's bytes, told from the first page
// of each of its blocks: one page read per block instead of the whole file.
#ifndef ZELK_SYNC_MATCH_H
#define ZELK_SYNC_MATCH_H

#include <string>
#include <vector>

#include "zelk/zelk.h"

// A stored entry and the host file of the same name and size that it may
// hold; bSame is set by CZelk::MatchFirstPages.
struct CPageMatch {
    UINT uiSlot = 0;
    std::string sPathHost;
    BOOL bSame = FALSE;
};

#endif
