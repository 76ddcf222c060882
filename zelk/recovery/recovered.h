// A directory made anew from the chains that the trailers describe, for a
// player whose directory is lost: each chain becomes a file, under the name
// of an entry proven to be its, else recovered-NN with an extension guessed
// from its first bytes. Pure functions: the
// device object reads the player and hands the chains over.
#ifndef ZELK_RECOVERED_H
#define ZELK_RECOVERED_H

#include <cstddef>
#include <ctime>
#include <vector>

#include "zelk/fs/chains.h"
#include "zelk/fs/dirblock.h"
#include "zelk/recovery/proof.h"

// ".mp3" for an ID3 tag or an MPEG frame sync, ".wav" for RIFF, a few
// others by their signatures, else ".bin".
const char* GuessExtension(const UCHAR* puc, size_t uiSize);

// Bytes up to and with the last non-zero byte; 0 when all are zero.
size_t GetSizeToLastNonZero(const UCHAR* puc, size_t uiSize);

// A chain that read sound from end to end, with what the directory needs.
struct CRecoveredFile {
    std::vector<UINT> auiPos32KBlock;
    UCHAR aucFirst[16];      // the first bytes of its first block
    size_t uiSizeLastBlock;  // bytes of the last block up to its last non-zero one
    // What a kept proof is held against (IsChainProof): the hash of page 0
    // of each block, and of the last block's pages that were read.
    std::vector<uint64_t> aulPage0;
    std::map<UINT, uint64_t> mapLastPage;
    // An entry that the trailers prove to be this chain's (FindProvenEntry):
    // its name, size and upload time are kept. Otherwise the file is named
    // recovered-NN.
    BOOL bNamed = FALSE;
    CDirEntry cEntry = {};
    // Where that entry stands, for the play order: its source (0 the
    // damaged block's own entries, 1 and up the kept directories, newest
    // first) and its slot there.
    UINT uiSource = 0;
    UINT uiSlot = 0;
    // The first page of the chain that failed its checksum or named other
    // neighbours: the file is kept all the same and reported damaged.
    BOOL bDamaged = FALSE;
    CChainLeftOut cDamage = {};
};

// The first entry of cDirBlock (any of its 60 slots, whatever its header
// counts) that names this chain: it starts at the chain's first block,
// counts its blocks, has a size that fills them and a terminated name, and
// keeps the chain's first four bytes as an upload stores them. With
// pacProof (the proofs of cDirBlock's files, one per slot), that is not
// enough: the entry's proof must also prove the chain's bytes
// (IsChainProof). Null when none does.
const CDirEntry* FindProvenEntry(const CDirBlock& cDirBlock, const CRecoveredFile& cFile,
                                 const std::vector<CListedFile>* pacProof = nullptr);

// Names cFile from the entry of cDirBlock, the source uiSource, that
// FindProvenEntry proves its (with pacProof), with the entry's slot; FALSE
// (and cFile unchanged) when none does.
BOOL NameRecoveredFile(CRecoveredFile& cFile, const CDirBlock& cDirBlock, UINT uiSource,
                       const std::vector<CListedFile>* pacProof = nullptr);

// Puts the files in the play order that their sources keep: those named
// from the damaged block's entries by their slots, then those named from a
// kept directory by its rank and slot, then the unnamed ones. Files that
// tie keep the order they came in (their first blocks').
void OrderRecoveredFiles(std::vector<CRecoveredFile>& acFile);

// Keeps the first 60 files of acFile, in the order OrderRecoveredFiles
// gave them, and appends to acLeftOut a line for each file that has one,
// in the order of their first blocks: a damaged file's damage (bListed
// when the file is kept) and, for a sound file beyond the 60, that there
// was no room.
void ChooseRecoveredFiles(std::vector<CRecoveredFile>& acFile, std::vector<CChainLeftOut>& acLeftOut);

// TRUE when every block state of the first uiCount32KBlock positions is
// one of free, used and bad: the table can still tell bad blocks.
BOOL IsBlockStateTableReadable(const CDirBlock& cDirBlock, UINT uiCount32KBlock);

// Marks bad the blocks abBad names (from block 1 on) and sets the header's
// counts: uiCountFile files on uiCountUsed blocks (block 0 counted with
// them when reserved), the bad ones, the rest remaining.
void SetBlockCounts(CDirBlock& cDirBlock, const std::vector<bool>& abBad, UINT uiCountFile, UINT uiCountUsed,
                    UINT uiCount32KBlock);

// cDirBlock becomes a directory of a memory of uiCount32KBlock blocks that
// lists the files of acFile (at most 60, in that order), uploaded at lTime.
// Blocks marked bad in cDirBlockOld stay marked when its table is
// readable, unless a file holds them; cDirBlockOld may be cDirBlock. The
// checksums are left to the directory write.
void BuildRecoveredDirectory(CDirBlock& cDirBlock, const std::vector<CRecoveredFile>& acFile,
                             const CDirBlock& cDirBlockOld, UINT uiCount32KBlock, time_t lTime);

// One line (no line end) saying why a chain or some blocks were left out.
void FormatLeftOut(const CChainLeftOut& cLeftOut, char* psz, size_t uiSize);

#endif
