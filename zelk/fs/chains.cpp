// The chains that the trailers of the blocks form.
#include "zelk/fs/chains.h"

#include "zelk/link/pagetrailer.h"

CBlockLinks GetBlockLinks(const UCHAR* pauc512, const CEnd512ByteBlock& cEnd, BOOL bUseExternalFlash) {
    CBlockLinks cLinks;
    const UCHAR* pucEnd = reinterpret_cast<const UCHAR*>(&cEnd);
    BOOL bErased = TRUE;
    for (size_t ui = 0; ui < sizeof(cEnd); ui++) bErased = bErased && pucEnd[ui] == 0xFF;
    cLinks.bValid = (IsPageChecksumValid(pauc512, cEnd) || !bErased) &&
                    DecodeEnd512ByteBlock(cEnd, bUseExternalFlash, cLinks.uiPos32KBlockPrev, cLinks.uiPos32KBlockNext);
    return cLinks;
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
