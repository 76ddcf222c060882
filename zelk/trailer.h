// The trailer after every page: built for a block write, read back into
// block positions, and the chains of blocks that the trailers describe.
// Pure functions: nothing here touches the port.
#ifndef ZELK_TRAILER_H
#define ZELK_TRAILER_H

#include <cstddef>
#include <vector>

#include "zelk.h"

// The trailer of one page: the data's checksum (uiChecksum) and the
// previous and next 32 KB blocks of the chain, CZELK_NOBLOCK for none.
void BuildEnd512ByteBlock(CEnd512ByteBlock& cEnd, UINT uiChecksum, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext,
                          BOOL bUseExternalFlash);

// Reads the chain fields of cEnd back into block positions (or
// CZELK_NOBLOCK). FALSE when the fields are not ones that a block write
// into that memory gives, for a position below 1024: then the page holds
// no trailer of ours (erased, never written, damaged).
BOOL DecodeEnd512ByteBlock(const CEnd512ByteBlock& cEnd, BOOL bUseExternalFlash, UINT& uiPos32KBlockPrev,
                           UINT& uiPos32KBlockNext);

// TRUE when the 512 bytes at pvPage have the checksum that cEnd carries.
BOOL IsPageChecksumValid(const void* pvPage, const CEnd512ByteBlock& cEnd);

// What the pages of one block, read with their trailers, break: pages
// whose data fail their checksum, and pages whose trailer does not name
// the given neighbours (CZELK_NOBLOCK for none).
struct CBlockCheck {
    UINT uiCountChecksum = 0;
    UINT uiPageChecksum = 0;  // the first of them
    UINT uiCountNeighbours = 0;
    UINT uiPageNeighbours = 0;
    BOOL IsSound() const { return uiCountChecksum == 0 && uiCountNeighbours == 0; }
};
CBlockCheck CheckBlockPages(const UCHAR* pauc32K, const CEnd512ByteBlock* pacEnd64, BOOL bUseExternalFlash,
                            UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext);

// What the first page of one block says.
struct CBlockLinks {
    BOOL bValid = FALSE;  // the page was read, its checksum matches and its chain fields decode
    UINT uiPos32KBlockPrev = CZELK_NOBLOCK;
    UINT uiPos32KBlockNext = CZELK_NOBLOCK;
};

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
