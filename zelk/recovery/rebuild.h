// The rebuild of a lost directory from the trailers of the player's blocks.
#ifndef ZELK_REBUILD_H
#define ZELK_REBUILD_H

#include <vector>

#include "zelk/fs/chains.h"
#include "zelk/recovery/hostcopy.h"
#include "zelk/zelk.h"

// Makes the directory image of cZelk anew from the trailers of the selected
// memory: the first page of every block gives the chains, each chain is
// read whole and kept as a file (one with a failing page too, reported in
// acLeftOut as listed damaged); acLeftOut gets what was left out. Names come
// from the best source the trailers bear out: the damaged image's own
// entries, then the directories kept in pHostCopy (may be null) where the
// chain holds the bytes their proof keeps, else
// recovered-NN. Of more than 60 files the first 60 of the play order are
// kept (the named ones first). The image changes only on success; nothing
// is written to the player.
BOOL RebuildDirectory(CZelk& cZelk, const CHostCopy* pHostCopy, PFPROGRESS pfProgress,
                      std::vector<CChainLeftOut>& acLeftOut);

#endif
