// The undo's directory: the files of a kept directory that the player
// still proves, with the files the player lists now that share no block
// with them. Pure: the proofs are judged before (MatchFile).
#ifndef ZELK_UNDO_H
#define ZELK_UNDO_H

#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/std.h"

// Makes cMerged (a memory of uiCount32KBlock blocks) from cKept, listing
// the files of the slots abBrought marks, in cKept's order, then the files
// of pcPlayer (the player's sound directory; null: none) that share no
// block with those and are not one of them, in its order. The blocks
// either marks bad stay bad unless a file holds them; the header is
// cKept's with its counts made anew, the checksums sealed. FALSE when the
// files do not fit in 60 entries.
BOOL MergeKept(const CDirBlock& cKept, const std::vector<BOOL>& abBrought, const CDirBlock* pcPlayer,
               UINT uiCount32KBlock, CDirBlock& cMerged);

#endif
