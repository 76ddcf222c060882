// The chain fields of the trailers, both ways, and the check of a block's
// pages.
#include "zelk/link/pagetrailer.h"

#include <cstring>

namespace {

// Page number of a block's first page, times 256, as the trailer stores it;
// the card's pages carry the selector in the top byte.
const UINT ULMULT256_EXTERNAL = 0x01000000;
const UINT PAGES_PER_32KBLOCK_MULT256 = COUNT512BYTEBLOCK * 256;

// The chain fields of one neighbour: its first page number times 256 and
// its 8192 KB block index (twice), or all bits set when there is none.
void SetNeighbour(UINT uiPos32KBlock, BOOL bUseExternalFlash, UNSIGNED32& ulMult256, UCHAR& uc8192K1, UCHAR& uc8192K2) {
    if (uiPos32KBlock == CZELK_NOBLOCK) {
        ulMult256 = 0xFFFFFFFF;
        uc8192K1 = uc8192K2 = 0xFF;
    } else if (bUseExternalFlash) {
        ulMult256 = uiPos32KBlock * PAGES_PER_32KBLOCK_MULT256 + ULMULT256_EXTERNAL;
        uc8192K1 = uc8192K2 = 0;
    } else {
        ulMult256 = uiPos32KBlock * PAGES_PER_32KBLOCK_MULT256;
        uc8192K1 = uc8192K2 = static_cast<UCHAR>(uiPos32KBlock >> 8);
    }
}

// The inverse of SetNeighbour for positions the addresses reach: FALSE for
// any field that SetNeighbour never gives.
BOOL GetNeighbour(UINT ulMult256, UCHAR uc8192K1, UCHAR uc8192K2, BOOL bUseExternalFlash, UINT& uiPos32KBlock) {
    if (ulMult256 == 0xFFFFFFFF) {
        uiPos32KBlock = CZELK_NOBLOCK;
        return uc8192K1 == 0xFF && uc8192K2 == 0xFF;
    }
    UINT ulBase = bUseExternalFlash ? ULMULT256_EXTERNAL : 0;
    if (ulMult256 < ulBase) return FALSE;
    UINT ulOffset = ulMult256 - ulBase;
    if (ulOffset % PAGES_PER_32KBLOCK_MULT256 != 0) return FALSE;
    uiPos32KBlock = ulOffset / PAGES_PER_32KBLOCK_MULT256;
    if (uiPos32KBlock >= CZELK_MAX32KBLOCKADDRESS) return FALSE;
    UCHAR uc8192K = bUseExternalFlash ? 0 : static_cast<UCHAR>(uiPos32KBlock >> 8);
    return uc8192K1 == uc8192K && uc8192K2 == uc8192K;
}

}  // namespace

void BuildEnd512ByteBlock(CEnd512ByteBlock& cEnd, UINT uiChecksum, UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext,
                          BOOL bUseExternalFlash) {
    memset(&cEnd, 0, sizeof(cEnd));
    SetNeighbour(uiPos32KBlockNext, bUseExternalFlash, cEnd.m_ulPos512ByteBlockNextMult256, cEnd.m_ucPos8192KBlockNext1,
                 cEnd.m_ucPos8192KBlockNext2);
    SetNeighbour(uiPos32KBlockPrev, bUseExternalFlash, cEnd.m_ulPos512ByteBlockPrevMult256, cEnd.m_ucPos8192KBlockPrev1,
                 cEnd.m_ucPos8192KBlockPrev2);
    cEnd.m_usChecksum = static_cast<USHORT>(uiChecksum);
    cEnd.m_usPos32KBlockPrevMult256 =
        static_cast<USHORT>(uiPos32KBlockPrev == CZELK_NOBLOCK ? 0xFFFF : (uiPos32KBlockPrev << 8) & 0xFFFF);
}

BOOL DecodeEnd512ByteBlock(const CEnd512ByteBlock& cEnd, BOOL bUseExternalFlash, UINT& uiPos32KBlockPrev,
                           UINT& uiPos32KBlockNext) {
    if (!GetNeighbour(cEnd.m_ulPos512ByteBlockNextMult256, cEnd.m_ucPos8192KBlockNext1, cEnd.m_ucPos8192KBlockNext2,
                      bUseExternalFlash, uiPos32KBlockNext))
        return FALSE;
    if (!GetNeighbour(cEnd.m_ulPos512ByteBlockPrevMult256, cEnd.m_ucPos8192KBlockPrev1, cEnd.m_ucPos8192KBlockPrev2,
                      bUseExternalFlash, uiPos32KBlockPrev))
        return FALSE;
    // The short copy of the previous block agrees with the long one.
    UINT uiPrevMult256 = uiPos32KBlockPrev == CZELK_NOBLOCK ? 0xFFFF : (uiPos32KBlockPrev << 8) & 0xFFFF;
    return cEnd.m_usPos32KBlockPrevMult256 == uiPrevMult256;
}

BOOL IsPageChecksumValid(const void* pvPage, const CEnd512ByteBlock& cEnd) {
    return ChecksumWords(pvPage, SIZE512BYTEBLOCK / 2, 0) == cEnd.m_usChecksum;
}

CBlockCheck CheckBlockPages(const UCHAR* pauc32K, const CEnd512ByteBlock* pacEnd64, BOOL bUseExternalFlash,
                            UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext) {
    CBlockCheck cCheck;
    for (UINT uiPage = 0; uiPage < COUNT512BYTEBLOCK; uiPage++) {
        if (!IsPageChecksumValid(pauc32K + uiPage * SIZE512BYTEBLOCK, pacEnd64[uiPage])) {
            if (cCheck.uiCountChecksum++ == 0) cCheck.uiPageChecksum = uiPage;
        }
        UINT uiPrev = 0, uiNext = 0;
        if (!DecodeEnd512ByteBlock(pacEnd64[uiPage], bUseExternalFlash, uiPrev, uiNext) ||
            uiPrev != uiPos32KBlockPrev || uiNext != uiPos32KBlockNext) {
            if (cCheck.uiCountNeighbours++ == 0) cCheck.uiPageNeighbours = uiPage;
        }
    }
    return cCheck;
}
