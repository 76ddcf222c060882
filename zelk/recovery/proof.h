// What proves that a file a kept directory lists still lies on the player
// with the bytes it had: its entry's fields, its chain, and a hash of the
// pages that tell one file from another of the same first bytes (page 0
// of every block, and the pages where the file ends). Pure functions.
#ifndef ZELK_PROOF_H
#define ZELK_PROOF_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/std.h"

// A file that a kept directory listed, as its entry held it (its first
// block, its count of blocks, its size and its four property bytes: the
// file's first four bytes, last first, as an upload stores them), and,
// when this host knew its bytes, the proof of its content.
struct CListedFile {
    UINT uiPos32KBlock = 0;
    UINT uiCount32KBlock = 0;
    SIGNED32 lSize = 0;
    UCHAR aucProperty[4] = {};
    // The proof; all empty when the file's bytes were never known here.
    std::vector<UINT> auiChain;      // its blocks, first to last
    std::vector<uint64_t> aulPage0;  // HashPage of page 0 of each
    uint64_t ulPageEnd = 0;          // of the last block's page that holds the file's last byte
    uint64_t ulPageAfter = 0;        // of the page after that one; 0 when it is the block's last
    BOOL IsProven() const { return !aulPage0.empty(); }
};

// A 64-bit hash of a 512-byte page (FNV-1a, then mixed): not a defence
// against a forger, but two pages of different bytes get one hash only by
// an accident of 1 in 2^64. A 16-bit sum, as the trailer keeps, is matched
// by one page in 65536.
uint64_t HashPage(const UCHAR* pauc512);

// The page of the last block that holds byte lSize - 1 (0 for no bytes).
UINT GetPageEnd(SIGNED32 lSize);

// The entry's four fields, as a record without proof.
CListedFile GetListedFields(const CDirEntry& cDirEntry);

// The chain of slot uiSlot of cDirBlock through its table: empty when it
// runs out of the table, through block 0 or into itself.
std::vector<UINT> GetEntryChain(const CDirBlock& cDirBlock, UINT uiSlot);

// The four fields are equal.
BOOL IsSameFields(const CListedFile& c1, const CListedFile& c2);
// Equal fields and equal proofs (both without one counts as equal).
BOOL IsSameRecord(const CListedFile& c1, const CListedFile& c2);

// cProof is a proof of slot uiSlot of cDirBlock: proven, its fields the
// entry's, its chain the table's.
BOOL IsProofOf(const CListedFile& cProof, const CDirBlock& cDirBlock, UINT uiSlot);

// Gives the hash of page uiPage of block uiPos32KBlock; FALSE when it
// cannot (not known, or the player could not be read).
typedef std::function<BOOL(UINT uiPos32KBlock, UINT uiPage, uint64_t& ulHash)> FNPAGEHASH;

// The proof of slot uiSlot of cDirBlock from the pages fnHash gives:
// FALSE when the chain cannot be walked or a page is not given.
BOOL ProveEntry(const CDirBlock& cDirBlock, UINT uiSlot, const FNPAGEHASH& fnHash, CListedFile& cProof);

// Whether the pages the proof names hold what it says, each page asked of
// fnHash once: TRUE when all do; FALSE, bUnread set, when fnHash could not
// give one; FALSE when one differs.
BOOL HoldsProof(const CListedFile& cProof, const FNPAGEHASH& fnHash, BOOL& bUnread);

// Whether cProof proves a chain found on the player: its blocks auiChain,
// the hashes of their pages 0 aulPage0, and of the last block's pages
// those of mapLastPage (page to hash; a page not in it is not known).
BOOL IsChainProof(const CListedFile& cProof, const std::vector<UINT>& auiChain, const std::vector<uint64_t>& aulPage0,
                  const std::map<UINT, uint64_t>& mapLastPage);

#endif
