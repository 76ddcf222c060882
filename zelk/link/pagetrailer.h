// The trailer after every page: built for a block write, read back into
// block positions, and the check of a block's pages against theirs. Pure
// functions: nothing here touches the port.
#ifndef ZELK_PAGETRAILER_H
#define ZELK_PAGETRAILER_H

#include <cstddef>

#include "zelk/zelk.h"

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

#endif
