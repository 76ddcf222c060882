// The chains of blocks that the page trailers describe, as a rebuild and a
// check assemble them. Pure functions: nothing here touches the port.
#ifndef ZELK_CHAINS_H
#define ZELK_CHAINS_H

#include <vector>

#include "zelk/zelk.h"

// What the first page of one block says.
struct CBlockLinks {
    BOOL bValid = FALSE;  // the page was read, its trailer was programmed and its chain fields decode
    UINT uiPos32KBlockPrev = CZELK_NOBLOCK;
    UINT uiPos32KBlockNext = CZELK_NOBLOCK;
};

// The links of a block from its first page as read: its 512 data bytes and
// its trailer. A page whose data fail their checksum still names its
// neighbours when its trailer was programmed (its chain is most of a file,
// to be reported damaged); an erased trailer names none.
CBlockLinks GetBlockLinks(const UCHAR* pauc512, const CEnd512ByteBlock& cEnd, BOOL bUseExternalFlash);

// Why a chain, or some blocks, were left out.
enum {
    CHAIN_BROKEN = 1,   // a next block that is not there or does not name the block before it
    CHAIN_CLAIMED = 2,  // a next block that belongs to another chain (two chains claim it)
    CHAIN_ORPHAN = 3,   // blocks that name a previous block but that no chain start reaches
    // Found when the whole chain is read:
    CHAIN_CHECKSUM = 4,    // a page whose data do not match its trailer's checksum
    CHAIN_NEIGHBOURS = 5,  // a page whose trailer names other neighbours than the chain gives
    CHAIN_NOROOM = 6,      // a complete chain beyond the 60 files a directory holds
};

struct CChain {
    std::vector<UINT> auiPos32KBlock;  // in chain order; the first one names no previous block
};

struct CChainLeftOut {
    int iReason;              // CHAIN_...
    UINT uiPos32KBlockFirst;  // where the chain (or the run of orphans) starts
    UINT uiPos32KBlockAt;     // the next block where the chain breaks (orphans: their first one)
    UINT uiCount32KBlock;     // blocks of it up to the break (orphans: in the run)
    UINT uiPage = 0;          // CHAIN_CHECKSUM, CHAIN_NEIGHBOURS: the page of block uiPos32KBlockAt
    // CHAIN_CHECKSUM, CHAIN_NEIGHBOURS: the chain is listed all the same
    // (most of a song is worth more than none) and reported damaged.
    BOOL bListed = FALSE;
};

// Assembles the chains that the trailers of acLinks (one per block
// position; position 0, the directory's, never belongs to a file) describe:
// a chain starts at a block that names no previous block and follows the
// next blocks, each of which must name the block before it as its previous
// one, until a block names no next one. Blocks that name block 0 as a
// neighbour are the directory's, the probe's or the scan's writes, not a
// file's. Chains that break are left out, with the reason; so are the
// blocks that no complete chain reaches. Chains come in the order of their
// first block's position.
void AssembleChains(const std::vector<CBlockLinks>& acLinks, std::vector<CChain>& acChain,
                    std::vector<CChainLeftOut>& acLeftOut);

#endif
