// The chains that a restored directory would hide, and the judgement of
// each against the newer directories and this host's history.
#include "zelk/recovery/hidden.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "zelk/fs/chains.h"

namespace {

// Position, length and the first bytes in the entry's form rule out most files before the page
// hashes decide. The chain must have at least one block, as its first is read here; JudgeFreeChain
// turns empty chains away beforehand.
BOOL IsListedFile(const CListedFile& cListed, const CRecoveredFile& cChain) {
    if (cListed.uiPos32KBlock != cChain.auiPos32KBlock[0] || cListed.uiCount32KBlock != cChain.auiPos32KBlock.size())
        return FALSE;
    UCHAR aucProperty[sizeof(cListed.aucProperty)];
    PropertyFromFirst(cChain.aucFirst, aucProperty);
    if (memcmp(cListed.aucProperty, aucProperty, sizeof(aucProperty)) != 0) return FALSE;
    return IsChainProof(cListed, cChain.auiPos32KBlock, cChain.aulPage0, cChain.mapLastPage);
}

// Every proof the sources keep.
std::vector<const CListedFile*> GetProofs(const CWriteSources& cSources) {
    // The pointers lead into the vectors of cSources, which must stay unchanged while the list is
    // in use. A file kept by several sources appears once for each.
    std::vector<const CListedFile*> apc;
    for (const CListedFile& c : cSources.acListed) apc.push_back(&c);
    if (cSources.pacUnfinishedProof) {
        for (const CListedFile& c : *cSources.pacUnfinishedProof) apc.push_back(&c);
    }
    for (const std::vector<CListedFile>* pac : cSources.apacKeptProof) {
        if (!pac) continue;
        for (const CListedFile& c : *pac) apc.push_back(&c);
    }
    return apc;
}

}  // namespace

// The order of the tests is the rule: the cut write first, then the newer directories, then the
// soundness of block 0, and the history last. Each return settles the chain, so moving a test
// changes verdicts. cHidden gets the position and length even when the result is HIDDEN_NONE.
int JudgeFreeChain(const CRecoveredFile& cChain, const CWriteSources& cSources, CHiddenChain& cHidden) {
    cHidden = CHiddenChain();
    if (cChain.auiPos32KBlock.empty()) return HIDDEN_NONE;
    cHidden.uiPos32KBlock = cChain.auiPos32KBlock[0];
    cHidden.uiCount32KBlock = static_cast<UINT>(cChain.auiPos32KBlock.size());
    auto Proven = [&](const CDirBlock* pc) { return pc ? FindProvenEntry(*pc, cChain) : nullptr; };
    // A chain may stay free only on a proof of its bytes.
    auto ProvenBytes = [&](const CDirBlock* pc, const std::vector<CListedFile>* pacProof) {
        // Missing proofs become an empty list, so a directory kept without them cannot free a
        // chain on its listing alone.
        static const std::vector<CListedFile> acNone;
        return pc ? FindProvenEntry(*pc, cChain, pacProof ? pacProof : &acNone) : nullptr;
    };
    // What this host's cut write was about to list was never stored: a
    // damaged block 0 may show it only because that write began.
    if (ProvenBytes(cSources.pcUnfinished, cSources.pacUnfinishedProof)) return HIDDEN_NONE;
    // No proof list is passed here, unlike in the tests that let a chain stay free. The player's
    // own directory comes first, so its name is the one reported when both list the chain.
    for (const CDirBlock* pc : {cSources.pcOnPlayer, cSources.pcNewest}) {
        const CDirEntry* pcEntry = Proven(pc);
        if (!pcEntry) continue;
        snprintf(cHidden.szName, sizeof(cHidden.szName), "%s", pcEntry->m_szName);
        return HIDDEN_LISTED;
    }
    // This has to follow the loop above: a chain that a sound block 0 lists has already returned
    // HIDDEN_LISTED, so one that gets here is not listed there. Tested earlier, it would let
    // listed files be hidden.
    if (cSources.bOnPlayerSound) return HIDDEN_NONE;
    // Listed once and by none of the newer directories: deleted.
    for (size_t ui = 0; ui < cSources.apcKept.size(); ui++) {
        // The proof list may be shorter than the list of directories; a directory without a
        // partner is treated as having no proofs.
        const std::vector<CListedFile>* pac = ui < cSources.apacKeptProof.size() ? cSources.apacKeptProof[ui] : nullptr;
        if (ProvenBytes(cSources.apcKept[ui], pac)) return HIDDEN_NONE;
    }
    for (const CListedFile& cListed : cSources.acListed) {
        if (IsListedFile(cListed, cChain)) return HIDDEN_NONE;
    }
    return HIDDEN_UNKNOWN;
}

// Works in two passes: the first reads page 0 of the free blocks and keeps links, first bytes and
// hash by position, the second turns each assembled chain into a CRecoveredFile and has
// JudgeFreeChain weigh it. Only the end pages that a matching proof needs are read on top.
int FindHiddenChain(const CDirBlock& cDirBlock, UINT uiCount32KBlock, BOOL bUseExternalFlash, CPageSource& cSource,
                    const CWriteSources& cSources, CHiddenChain& cHidden) {
    cHidden = CHiddenChain();
    // Keeps uiPos within the directory's block table, whatever size the caller gives.
    if (uiCount32KBlock > CDIRBLOCK_MAX32KBLOCK) uiCount32KBlock = CDIRBLOCK_MAX32KBLOCK;
    // Blocks the directory holds stay out: a chain that runs into one is
    // no whole file on the free blocks.
    std::vector<CBlockLinks> acLinks(uiCount32KBlock);
    std::vector<std::array<UCHAR, sizeof(CRecoveredFile::aucFirst)>> aacFirst(uiCount32KBlock);
    std::vector<uint64_t> aulPage0(uiCount32KBlock, 0);
    UCHAR auc512[SIZE512BYTEBLOCK];
    CEnd512ByteBlock cEnd;
    // Starts at 1 because block 0 holds the directory and is no part of a file.
    for (UINT uiPos = 1; uiPos < uiCount32KBlock; uiPos++) {
        if (cDirBlock.m_auc32KBlockUsed[uiPos] != BLOCKSTATE_FREE) continue;
        if (!cSource.ReadPage(uiPos, 0, auc512, cEnd)) return HIDDEN_UNREADABLE;
        acLinks[uiPos] = GetBlockLinks(auc512, cEnd, bUseExternalFlash);
        memcpy(aacFirst[uiPos].data(), auc512, aacFirst[uiPos].size());
        aulPage0[uiPos] = HashPage(auc512);
    }
    const std::vector<const CListedFile*> apcProof = GetProofs(cSources);
    std::vector<CChain> acChain;
    std::vector<CChainLeftOut> acLeftOut;
    AssembleChains(acLinks, acChain, acLeftOut);
    for (const CChain& cChain : acChain) {
        CRecoveredFile cFile;
        cFile.auiPos32KBlock = cChain.auiPos32KBlock;
        memcpy(cFile.aucFirst, aacFirst[cChain.auiPos32KBlock[0]].data(), sizeof(cFile.aucFirst));
        cFile.uiSizeLastBlock = 0;
        // One hash per block in chain order, taken from the first pass without another read.
        for (UINT uiPos : cChain.auiPos32KBlock) cFile.aulPage0.push_back(aulPage0[uiPos]);
        // The pages where a file that a proof names on this chain ends.
        const UINT uiLast = cChain.auiPos32KBlock.back();
        for (const CListedFile* pc : apcProof) {
            // Only a proof of exactly this chain can settle it, so the end pages of other proofs
            // are not read.
            if (!pc->IsProven() || pc->auiChain != cChain.auiPos32KBlock) continue;
            const UINT uiPageEnd = GetPageEnd(pc->lSize);
            // Takes the end page and the one after it, if the block has one: an end page of 10
            // gives pages 10 and 11, while the block's last page is taken alone.
            for (UINT uiPage = uiPageEnd; uiPage <= uiPageEnd + 1 && uiPage < COUNT512BYTEBLOCK; uiPage++) {
                // Several proofs may name the same chain and end page; the page is read once for
                // all of them.
                if (cFile.mapLastPage.count(uiPage)) continue;
                // The first pass already hashed page 0 of this block.
                if (uiPage == 0) {
                    cFile.mapLastPage[0] = aulPage0[uiLast];
                    continue;
                }
                if (!cSource.ReadPage(uiLast, uiPage, auc512, cEnd)) return HIDDEN_UNREADABLE;
                cFile.mapLastPage[uiPage] = HashPage(auc512);
            }
        }
        int iJudge = JudgeFreeChain(cFile, cSources, cHidden);
        if (iJudge != HIDDEN_NONE) return iJudge;
    }
    // The last chain judged left its position in cHidden although it may stay free, so the result
    // is cleared.
    cHidden = CHiddenChain();
    return HIDDEN_NONE;
}

// Every value but HIDDEN_LISTED gets the second text, so the caller must not pass HIDDEN_NONE or
// HIDDEN_UNREADABLE. Text beyond uiSize is cut off.
void FormatHidden(int iHidden, const CHiddenChain& cHidden, char* psz, size_t uiSize) {
    if (iHidden == HIDDEN_LISTED) {
        snprintf(psz, uiSize, "would hide '%s', stored since", cHidden.szName);
        return;
    }
    snprintf(psz, uiSize, "would hide the file of %u block%s from block %u, which no directory kept on this host lists",
             cHidden.uiCount32KBlock, cHidden.uiCount32KBlock == 1 ? "" : "s", cHidden.uiPos32KBlock);
}
