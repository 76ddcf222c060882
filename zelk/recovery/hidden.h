// Whether a directory about to be written over block 0 by a restore would
// hide a file the player holds: a chain on the blocks it marks free that a
// newer directory lists, or that no directory this host kept ever listed.
// Pure: the player is read through a page source.
#ifndef ZELK_HIDDEN_H
#define ZELK_HIDDEN_H

#include <vector>

#include "zelk/fs/dirblock.h"
#include "zelk/recovery/copymatch.h"
#include "zelk/recovery/hostcopy.h"
#include "zelk/recovery/recovered.h"

// What a directory about to be written is weighed against.
struct CWriteSources {
    // Block 0 as this run read it, sound or not: a file it proves to be on
    // the player stays listed.
    const CDirBlock* pcOnPlayer = nullptr;
    // Block 0 passed its checks: a file it does not list is hidden already,
    // and a write hides it no more.
    BOOL bOnPlayerSound = FALSE;
    // The newest directory this host knows the player held, when block 0
    // is not sound and that one is not the directory to be written (null:
    // none): a file it lists stays listed.
    const CDirBlock* pcNewest = nullptr;
    // The directory of this host's own write of block 0 that was cut (null:
    // none): a file only it lists was never stored and may stay free. Its
    // proofs, one per slot (null: none).
    const CDirBlock* pcUnfinished = nullptr;
    const std::vector<CListedFile>* pacUnfinishedProof = nullptr;
    // This host's history: every directory kept (with its proofs, null:
    // none), and every file they listed. A file in it that the newer
    // directories no longer list was deleted and may stay free; a file not
    // in it is another's. Only a proof that the chain holds the deleted
    // file's bytes lets it stay free: a look-alike is another file.
    std::vector<const CDirBlock*> apcKept;
    std::vector<const std::vector<CListedFile>*> apacKeptProof;
    std::vector<CListedFile> acListed;
};

enum {
    HIDDEN_NONE = 0,        // nothing hidden
    HIDDEN_LISTED = 1,      // a newer directory lists the chain
    HIDDEN_UNKNOWN = 2,     // no directory of this host ever listed it
    HIDDEN_UNREADABLE = 3,  // the player could not be read
};

// The first chain found that writing would hide.
struct CHiddenChain {
    UINT uiPos32KBlock = 0;    // its first block
    UINT uiCount32KBlock = 0;  // its blocks
    // HIDDEN_LISTED: the name the newer directory gives it.
    char szName[CDIRBLOCK_NAMESIZE] = {};
};

// What may become of a chain on the player that the directory to be
// written does not list: HIDDEN_NONE when it may stay free, else why not;
// the name a newer directory gives it in szName.
int JudgeFreeChain(const CRecoveredFile& cChain, const CWriteSources& cSources, CHiddenChain& cHidden);

// Reads the first page of every block that cDirBlock (a sound directory of
// uiCount32KBlock blocks) marks free, assembles the chains whose every
// block is free, reads the pages where a file of the sources' proofs of
// that chain ends, and judges each: the first one that writing cDirBlock
// would hide is cHidden. Chains that break are no file of the player's:
// they may stay free.
int FindHiddenChain(const CDirBlock& cDirBlock, UINT uiCount32KBlock, BOOL bUseExternalFlash, CPageSource& cSource,
                    const CWriteSources& cSources, CHiddenChain& cHidden);

// "would hide 'NAME', stored since" (HIDDEN_LISTED) or "would hide the
// file of N blocks from block P, which no directory kept on this host
// lists" (HIDDEN_UNKNOWN), no line end.
void FormatHidden(int iHidden, const CHiddenChain& cHidden, char* psz, size_t uiSize);

#endif
