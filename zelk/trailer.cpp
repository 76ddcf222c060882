// The chain fields of the trailers, both ways, and the chains they form.
#include "trailer.h"

#include <cstring>

namespace {

// Page number of a block's first page, times 256, as the trailer stores it;
// the card's pages carry the selector in the top byte.
const UINT ULMULT256_EXTERNAL = 0x01000000;
const UINT PAGES_PER_32KBLOCK_MULT256 = 64 * 256;

// The chain fields of one neighbour: its first page number times 256 and
// its 8192 KB block index (twice), or all bits set when there is none.
void SetNeighbour(UINT uiPos32KBlock, BOOL bUseExternalFlash, UNSIGNED32& ulMult256, UCHAR& uc8192K1, UCHAR& uc8192K2) {
    if (uiPos32KBlock == CZELK_NOBLOCK) {
        ulMult256 = 0xFFFFFFFF;
        uc8192K1 = uc8192K2 = 0xFF;
    } else if (bUseExternalFlash) {
        ulMult256 = ((uiPos32KBlock << 6) << 8) + ULMULT256_EXTERNAL;
        uc8192K1 = uc8192K2 = 0;
    } else {
        ulMult256 = (uiPos32KBlock << 6) << 8;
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
    return ChecksumWords(pvPage, 256, 0) == cEnd.m_usChecksum;
}

CBlockCheck CheckBlockPages(const UCHAR* pauc32K, const CEnd512ByteBlock* pacEnd64, BOOL bUseExternalFlash,
                            UINT uiPos32KBlockPrev, UINT uiPos32KBlockNext) {
    CBlockCheck cCheck;
    for (UINT uiPage = 0; uiPage < SIZE32KBLOCK / 512; uiPage++) {
        if (!IsPageChecksumValid(pauc32K + uiPage * 512, pacEnd64[uiPage])) {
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

void AssembleChains(const std::vector<CBlockLinks>& acLinks, std::vector<CChain>& acChain,
                    std::vector<CChainLeftOut>& acLeftOut) {
    acChain.clear();
    acLeftOut.clear();
    const UINT uiCount = static_cast<UINT>(acLinks.size());
    // A block of a file: its trailer read sound, and it names no block 0 as
    // a neighbour (the directory, the probe and the scan write those).
    auto IsFileBlock = [&](UINT uiPos) {
        if (uiPos == 0 || uiPos >= uiCount || !acLinks[uiPos].bValid) return false;
        return acLinks[uiPos].uiPos32KBlockPrev != 0 && acLinks[uiPos].uiPos32KBlockNext != 0;
    };
    // Each block is taken at most once: only by the block it names as its
    // previous one.
    std::vector<int> aiOwner(uiCount, -1);
    struct CWalk {
        CChain cChain;
        UINT uiPosBreak;  // CZELK_NOBLOCK when complete
    };
    std::vector<CWalk> acWalk;
    for (UINT uiStart = 1; uiStart < uiCount; uiStart++) {
        if (!IsFileBlock(uiStart) || acLinks[uiStart].uiPos32KBlockPrev != CZELK_NOBLOCK) continue;
        CWalk cWalk;
        cWalk.uiPosBreak = CZELK_NOBLOCK;
        int iWalk = static_cast<int>(acWalk.size());
        for (UINT uiPos = uiStart;;) {
            cWalk.cChain.auiPos32KBlock.push_back(uiPos);
            aiOwner[uiPos] = iWalk;
            UINT uiNext = acLinks[uiPos].uiPos32KBlockNext;
            if (uiNext == CZELK_NOBLOCK) break;
            // The back link makes the walk end: a block already taken names
            // its own previous block, so no walk can come back to it.
            if (!IsFileBlock(uiNext) || acLinks[uiNext].uiPos32KBlockPrev != uiPos) {
                cWalk.uiPosBreak = uiNext;
                break;
            }
            uiPos = uiNext;
        }
        acWalk.push_back(cWalk);
    }
    for (size_t ui = 0; ui < acWalk.size(); ui++) {
        const CWalk& cWalk = acWalk[ui];
        if (cWalk.uiPosBreak == CZELK_NOBLOCK) {
            acChain.push_back(cWalk.cChain);
            continue;
        }
        UINT uiBreak = cWalk.uiPosBreak;
        BOOL bClaimed = uiBreak < uiCount && aiOwner[uiBreak] >= 0 && aiOwner[uiBreak] != static_cast<int>(ui);
        acLeftOut.push_back({bClaimed ? CHAIN_CLAIMED : CHAIN_BROKEN, cWalk.cChain.auiPos32KBlock.front(), uiBreak,
                             static_cast<UINT>(cWalk.cChain.auiPos32KBlock.size())});
    }
    // Runs of file blocks that no start reached, each from the block whose
    // previous block does not lead to it; then what is left, which can only
    // be runs that close on themselves.
    std::vector<bool> abCovered(uiCount, false);
    auto IsOrphan = [&](UINT uiPos) { return IsFileBlock(uiPos) && aiOwner[uiPos] < 0 && !abCovered[uiPos]; };
    auto AddRun = [&](UINT uiFirst) {
        UINT uiCountRun = 0;
        for (UINT uiAt = uiFirst;;) {
            abCovered[uiAt] = true;
            uiCountRun++;
            UINT uiNext = acLinks[uiAt].uiPos32KBlockNext;
            if (!IsOrphan(uiNext) || acLinks[uiNext].uiPos32KBlockPrev != uiAt) break;
            uiAt = uiNext;
        }
        acLeftOut.push_back({CHAIN_ORPHAN, uiFirst, uiFirst, uiCountRun});
    };
    for (UINT uiPos = 1; uiPos < uiCount; uiPos++) {
        if (!IsOrphan(uiPos)) continue;
        UINT uiPrev = acLinks[uiPos].uiPos32KBlockPrev;
        if (IsOrphan(uiPrev) && acLinks[uiPrev].uiPos32KBlockNext == uiPos) continue;
        AddRun(uiPos);
    }
    for (UINT uiPos = 1; uiPos < uiCount; uiPos++) {
        if (IsOrphan(uiPos)) AddRun(uiPos);
    }
}
