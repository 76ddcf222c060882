// The trailer chains of a rebuild as untrusted input: the first-page
// trailers of every block, assembled into chains and made into a
// directory. Every chain must follow its trailers and own its blocks, the
// directory made from them must keep every rule a read holds it to, and
// (60 chains or fewer) it may leave no whole chain on the blocks it marks
// free, as the check before a restore reads them from the trailers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zelk/fs/chains.h"
#include "zelk/fs/dircheck.h"
#include "zelk/link/pagetrailer.h"
#include "zelk/recovery/hidden.h"
#include "zelk/recovery/recovered.h"

namespace {

// The first pages as a block write leaves them: a trailer naming the links
// of a block that read sound, an erased one for the others.
class CLinkPages : public CPageSource {
public:
    explicit CLinkPages(const std::vector<CBlockLinks>& acLinks) : m_acLinks(acLinks) {}
    BOOL ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) override {
        if (uiPage != 0 || uiPos32KBlock >= m_acLinks.size()) abort();
        memset(pauc512, 0, SIZE512BYTEBLOCK);
        const CBlockLinks& cLinks = m_acLinks[uiPos32KBlock];
        if (!cLinks.bValid) {
            memset(&cEnd, 0xFF, sizeof(cEnd));
            return TRUE;
        }
        BuildEnd512ByteBlock(cEnd, 0, cLinks.uiPos32KBlockPrev, cLinks.uiPos32KBlockNext, FALSE);
        return TRUE;
    }

private:
    const std::vector<CBlockLinks>& m_acLinks;
};

// A trailer can name a block below 1024, or none.
BOOL IsEncodable(UINT uiPos) { return uiPos < CZELK_MAX32KBLOCKADDRESS || uiPos == CZELK_NOBLOCK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    // Five bytes a block: bit 0 of the first says the page read sound, then
    // the previous and the next block, little endian. Small positions are
    // likelier: the high bits of each are kept only when bit 1 is set.
    if (uiSize < 2) return 0;
    UINT uiCount = 2 + (pucData[0] | (pucData[1] << 8)) % (CDIRBLOCK_MAX32KBLOCK - 1);
    pucData += 2;
    uiSize -= 2;
    std::vector<CBlockLinks> acLinks(uiCount);
    for (UINT ui = 0; ui < uiCount && (ui + 1) * 5 <= uiSize; ui++) {
        const uint8_t* puc = pucData + ui * 5;
        CBlockLinks& cLinks = acLinks[ui];
        cLinks.bValid = (puc[0] & 1) ? TRUE : FALSE;
        UINT uiMask = (puc[0] & 2) ? 0xFFFF : 0x3F;
        cLinks.uiPos32KBlockPrev = (puc[1] | (puc[2] << 8)) & uiMask;
        cLinks.uiPos32KBlockNext = (puc[3] | (puc[4] << 8)) & uiMask;
        if ((puc[0] & 4) && !(puc[0] & 2)) cLinks.uiPos32KBlockPrev = CZELK_NOBLOCK;
        if ((puc[0] & 8) && !(puc[0] & 2)) cLinks.uiPos32KBlockNext = CZELK_NOBLOCK;
    }
    std::vector<CChain> acChain;
    std::vector<CChainLeftOut> acLeftOut;
    AssembleChains(acLinks, acChain, acLeftOut);

    std::vector<bool> abTaken(uiCount, false);
    std::vector<CRecoveredFile> acFile;
    for (const CChain& cChain : acChain) {
        const std::vector<UINT>& auiPos = cChain.auiPos32KBlock;
        if (auiPos.empty() || acLinks[auiPos[0]].uiPos32KBlockPrev != CZELK_NOBLOCK) abort();
        for (size_t ui = 0; ui < auiPos.size(); ui++) {
            UINT uiPos = auiPos[ui];
            if (uiPos == 0 || uiPos >= uiCount || abTaken[uiPos] || !acLinks[uiPos].bValid) abort();
            abTaken[uiPos] = true;
            UINT uiNext = ui + 1 < auiPos.size() ? auiPos[ui + 1] : static_cast<UINT>(CZELK_NOBLOCK);
            if (acLinks[uiPos].uiPos32KBlockNext != uiNext) abort();
            if (ui > 0 && acLinks[uiPos].uiPos32KBlockPrev != auiPos[ui - 1]) abort();
        }
        CRecoveredFile cFile;
        cFile.auiPos32KBlock = auiPos;
        memset(cFile.aucFirst, 0, sizeof(cFile.aucFirst));
        cFile.uiSizeLastBlock = auiPos.size() % 3 == 0 ? 0 : auiPos.size() * 1000 % SIZE32KBLOCK;
        acFile.push_back(cFile);
    }
    // As the rebuild keeps them: none is named, so the first 60 by block.
    OrderRecoveredFiles(acFile);
    ChooseRecoveredFiles(acFile, acLeftOut);
    for (const CChainLeftOut& cLeftOut : acLeftOut) {
        char szLine[160];
        FormatLeftOut(cLeftOut, szLine, sizeof(szLine));
    }

    // What is left of the input is the block-state table of the directory
    // that was lost: its bad marks stay where no chain holds the block.
    std::unique_ptr<CDirBlock> pcOld(new CDirBlock);
    memset(pcOld.get(), 0, sizeof(CDirBlock));
    size_t uiUsed = static_cast<size_t>(uiCount) * 5;
    if (uiSize > uiUsed) {
        size_t uiTable = uiSize - uiUsed;
        if (uiTable > sizeof(pcOld->m_auc32KBlockUsed)) uiTable = sizeof(pcOld->m_auc32KBlockUsed);
        memcpy(pcOld->m_auc32KBlockUsed, pucData + uiUsed, uiTable);
    }
    std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
    BuildRecoveredDirectory(*pcDir, acFile, *pcOld, uiCount, 946684800);
    char szReason[128];
    if (!CheckDirectory(*pcDir, GetPosLimit(uiCount), szReason, sizeof(szReason))) {
        fprintf(stderr, "%s\n", szReason);
        abort();
    }
    if (!CheckDirectoryCounts(*pcDir, GetPosLimit(uiCount), szReason, sizeof(szReason))) {
        fprintf(stderr, "%s\n", szReason);
        abort();
    }

    // Read back through the trailers: only links a trailer can carry.
    BOOL bEncodable = TRUE;
    for (const CBlockLinks& cLinks : acLinks) {
        if (cLinks.bValid && (!IsEncodable(cLinks.uiPos32KBlockPrev) || !IsEncodable(cLinks.uiPos32KBlockNext)))
            bEncodable = FALSE;
    }
    if (!bEncodable) return 0;
    CLinkPages cPages(acLinks);
    CWriteSources cSources;
    cSources.pcOnPlayer = pcOld.get();
    CHiddenChain cHidden;
    int iHidden = FindHiddenChain(*pcDir, uiCount, FALSE, cPages, cSources, cHidden);
    if (acChain.size() <= CDIRBLOCK_MAXENTRY && iHidden != HIDDEN_NONE) {
        fprintf(stderr, "a whole chain from block %u left free\n", cHidden.uiPos32KBlock);
        abort();
    }
    if (iHidden == HIDDEN_UNREADABLE) abort();
    char szHidden[256];
    if (iHidden != HIDDEN_NONE) FormatHidden(iHidden, cHidden, szHidden, sizeof(szHidden));
    return 0;
}
