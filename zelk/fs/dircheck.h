// Checks of a directory image against the limits of the format, and the
// clock that stamps the directory and its entries.
#ifndef ZELK_DIRCHECK_H
#define ZELK_DIRCHECK_H

#include <cstddef>
#include <ctime>

#include "zelk/fs/dirblock.h"
#include "zelk/std.h"

// Seconds since 1970-01-01 00:00:00 UTC for the time stamps; tests replace
// it to stamp a fixed time.
extern time_t (*g_pfGetTime)(time_t* pTime);

// Limit of block positions in a memory of uiCount32KBlock blocks: its count,
// never more than the tables hold.
UINT GetPosLimit(UINT uiCount32KBlock);

// TRUE when the chain of cDirEntry starts at a position other than 0, visits
// exactly m_usCount32KBlock positions, all below uiPosLimit, and ends there
// with the chain entry 0. The walk takes at most that many steps, so a chain
// that loops is caught as too long.
BOOL IsChainValid(const CDirBlock& cDirBlock, const CDirEntry& cDirEntry, UINT uiPosLimit);

// TRUE when the image keeps the limits every operation relies on: at most 60
// entries; header counters that claim no more blocks than the memory has
// (uiPosLimit), add up, and promise no more room than the table shows free;
// block 0 reserved while there are files; each name terminated within its
// field, a last-block byte count below 32,768 and a valid chain (above)
// whose blocks are marked and owned once. Otherwise FALSE, with the first
// breach described in pszReason.
BOOL CheckDirectory(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason);

// TRUE when the counts agree with the tables of an image that passed
// CheckDirectory: each file's block count and last-block size with its
// size, the header's used, bad and remaining counts with the block-state
// table, no block marked in use that no file holds (block 0 aside), only
// the three states, nothing marked beyond the memory. Otherwise FALSE,
// with the first disagreement in pszReason.
BOOL CheckDirectoryCounts(const CDirBlock& cDirBlock, UINT uiPosLimit, char* pszReason, size_t uiSizeReason);

// TRUE when both checksums of cDirBlock match and it keeps the format's
// limits for a memory of uiCount32KBlock blocks: the only directories kept
// and the only copies trusted.
BOOL IsDirectorySound(const CDirBlock& cDirBlock, UINT uiCount32KBlock);

#endif
