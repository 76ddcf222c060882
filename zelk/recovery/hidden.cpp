// The chains that a restored directory would hide, and the judgement of
// each against the newer directories and this host's history.
#include "zelk/recovery/hidden.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "zelk/fs/chains.h"

namespace {

BOOL IsListedFile(const CListedFile& cListed, const CRecoveredFile& cChain) {
    if (cListed.uiPos32KBlock != cChain.auiPos32KBlock[0] || cListed.uiCount32KBlock != cChain.auiPos32KBlock.size())
        return FALSE;
    UCHAR aucProperty[sizeof(cListed.aucProperty)];
    PropertyFromFirst(cChain.aucFirst, aucProperty);
    return memcmp(cListed.aucProperty, aucProperty, sizeof(aucProperty)) == 0 ? TRUE : FALSE;
}

}  // namespace

int JudgeFreeChain(const CRecoveredFile& cChain, const CWriteSources& cSources, CHiddenChain& cHidden) {
    cHidden = CHiddenChain();
    if (cChain.auiPos32KBlock.empty()) return HIDDEN_NONE;
    cHidden.uiPos32KBlock = cChain.auiPos32KBlock[0];
    cHidden.uiCount32KBlock = static_cast<UINT>(cChain.auiPos32KBlock.size());
    auto Proven = [&](const CDirBlock* pc) { return pc ? FindProvenEntry(*pc, cChain) : nullptr; };
    // What this host's cut write was about to list was never stored: a
    // damaged block 0 may show it only because that write began.
    if (Proven(cSources.pcUnfinished)) return HIDDEN_NONE;
    for (const CDirBlock* pc : {cSources.pcOnPlayer, cSources.pcNewest}) {
        const CDirEntry* pcEntry = Proven(pc);
        if (!pcEntry) continue;
        snprintf(cHidden.szName, sizeof(cHidden.szName), "%s", pcEntry->m_szName);
        return HIDDEN_LISTED;
    }
    if (cSources.bOnPlayerSound) return HIDDEN_NONE;
    // Listed once and by none of the newer directories: deleted.
    for (const CDirBlock* pc : cSources.apcKept) {
        if (Proven(pc)) return HIDDEN_NONE;
    }
    for (const CListedFile& cListed : cSources.acListed) {
        if (IsListedFile(cListed, cChain)) return HIDDEN_NONE;
    }
    return HIDDEN_UNKNOWN;
}

int FindHiddenChain(const CDirBlock& cDirBlock, UINT uiCount32KBlock, BOOL bUseExternalFlash, CPageSource& cSource,
                    const CWriteSources& cSources, CHiddenChain& cHidden) {
    cHidden = CHiddenChain();
    if (uiCount32KBlock > CDIRBLOCK_MAX32KBLOCK) uiCount32KBlock = CDIRBLOCK_MAX32KBLOCK;
    // Blocks the directory holds stay out: a chain that runs into one is
    // no whole file on the free blocks.
    std::vector<CBlockLinks> acLinks(uiCount32KBlock);
    std::vector<std::array<UCHAR, sizeof(CRecoveredFile::aucFirst)>> aacFirst(uiCount32KBlock);
    UCHAR auc512[SIZE512BYTEBLOCK];
    for (UINT uiPos = 1; uiPos < uiCount32KBlock; uiPos++) {
        if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_FREE) continue;
        CEnd512ByteBlock cEnd;
        if (!cSource.ReadPage(uiPos, 0, auc512, cEnd)) return HIDDEN_UNREADABLE;
        acLinks[uiPos] = GetBlockLinks(auc512, cEnd, bUseExternalFlash);
        memcpy(aacFirst[uiPos].data(), auc512, aacFirst[uiPos].size());
    }
    std::vector<CChain> acChain;
    std::vector<CChainLeftOut> acLeftOut;
    AssembleChains(acLinks, acChain, acLeftOut);
    for (const CChain& cChain : acChain) {
        CRecoveredFile cFile;
        cFile.auiPos32KBlock = cChain.auiPos32KBlock;
        memcpy(cFile.aucFirst, aacFirst[cChain.auiPos32KBlock[0]].data(), sizeof(cFile.aucFirst));
        cFile.uiSizeLastBlock = 0;
        int iJudge = JudgeFreeChain(cFile, cSources, cHidden);
        if (iJudge != HIDDEN_NONE) return iJudge;
    }
    cHidden = CHiddenChain();
    return HIDDEN_NONE;
}

void FormatHidden(int iHidden, const CHiddenChain& cHidden, char* psz, size_t uiSize) {
    if (iHidden == HIDDEN_LISTED) {
        snprintf(psz, uiSize, "would hide '%s', stored since", cHidden.szName);
        return;
    }
    snprintf(psz, uiSize, "would hide the file of %u block%s from block %u, which no directory kept on this host lists",
             cHidden.uiCount32KBlock, cHidden.uiCount32KBlock == 1 ? "" : "s", cHidden.uiPos32KBlock);
}
