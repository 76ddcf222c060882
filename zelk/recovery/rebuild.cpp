// Reading the player for the rebuild of a lost directory: the trailers of
// every block's first page, then every block of each chain they form.
#include "zelk/recovery/rebuild.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "zelk/fs/chains.h"
#include "zelk/fs/dircheck.h"
#include "zelk/link/pagetrailer.h"
#include "zelk/recovery/recovered.h"

BOOL RebuildDirectory(CZelk& cZelk, const CHostCopy* pHostCopy, PFPROGRESS pfProgress,
                      std::vector<CChainLeftOut>& acLeftOut) {
    acLeftOut.clear();
    const BOOL bExternal = cZelk.GetUseExternalFlashStatus();
    const CDirBlock& cDamaged = cZelk.GetDirectoryBlock();
    const UINT uiCount32KBlock = GetPosLimit(cZelk.GetCount32KBlockSelected());
    std::unique_ptr<UCHAR[]> paucBlock = cZelk.New32KBlock();
    if (!paucBlock) return FALSE;
    std::unique_ptr<CEnd512ByteBlock[]> pacEnd = cZelk.New32KBlockEnds();
    if (!pacEnd) return FALSE;
    std::unique_ptr<CDirBlock> pcDirBlock(new (std::nothrow) CDirBlock);
    if (!pcDirBlock) {
        cZelk.LogError(CZELK_ERROR_ALLOC, "new failed");
        return FALSE;
    }

    // The first pages, all under one opening of the link while it answers.
    std::vector<CBlockLinks> acLinks(uiCount32KBlock);
    std::vector<std::array<UCHAR, sizeof(CRecoveredFile::aucFirst)>> aacFirst(uiCount32KBlock);
    BOOL bLinkOpen = FALSE;
    for (UINT uiPos = 1; uiPos < uiCount32KBlock; uiPos++) {
        if (!cZelk.CheckProgress(pfProgress, static_cast<int>(uiPos), static_cast<int>(uiCount32KBlock))) return FALSE;
        CEnd512ByteBlock& cEnd = pacEnd[0];
        if (!cZelk.RxPage(paucBlock.get(), cEnd, uiPos, 0, bLinkOpen)) return FALSE;
        bLinkOpen = TRUE;
        acLinks[uiPos] = GetBlockLinks(paucBlock.get(), cEnd, bExternal);
        memcpy(aacFirst[uiPos].data(), paucBlock.get(), aacFirst[uiPos].size());
    }
    std::vector<CChain> acChain;
    AssembleChains(acLinks, acChain, acLeftOut);

    // Every page of every chain, against its checksum and the chain.
    UINT uiCountChainBlock = 0;
    for (const CChain& cChain : acChain) uiCountChainBlock += static_cast<UINT>(cChain.auiPos32KBlock.size());
    std::vector<CRecoveredFile> acFile;
    UINT uiDone = 0;
    for (const CChain& cChain : acChain) {
        const std::vector<UINT>& auiPos = cChain.auiPos32KBlock;
        CRecoveredFile cFile;
        memcpy(cFile.aucFirst, aacFirst[auiPos[0]].data(), sizeof(cFile.aucFirst));
        cFile.uiSizeLastBlock = 0;
        for (size_t ui = 0; ui < auiPos.size(); ui++) {
            if (!cZelk.CheckProgress(pfProgress, static_cast<int>(uiDone++), static_cast<int>(uiCountChainBlock)))
                return FALSE;
            if (!cZelk.Rx32KBlock(paucBlock.get(), auiPos[ui], pacEnd.get())) return FALSE;
            cFile.aulPage0.push_back(HashPage(paucBlock.get()));
            UINT uiPrev = ui == 0 ? CZELK_NOBLOCK : auiPos[ui - 1];
            UINT uiNext = ui + 1 == auiPos.size() ? CZELK_NOBLOCK : auiPos[ui + 1];
            CBlockCheck cCheck = CheckBlockPages(paucBlock.get(), pacEnd.get(), bExternal, uiPrev, uiNext);
            if (!cCheck.IsSound() && !cFile.bDamaged) {
                // The first damage of the chain is named; the rest is read
                // for the size of its last block.
                BOOL bChecksum = cCheck.uiCountChecksum > 0;
                cFile.bDamaged = TRUE;
                cFile.cDamage = {bChecksum ? CHAIN_CHECKSUM : CHAIN_NEIGHBOURS, auiPos[0], auiPos[ui],
                                 static_cast<UINT>(auiPos.size())};
                cFile.cDamage.uiPage = bChecksum ? cCheck.uiPageChecksum : cCheck.uiPageNeighbours;
            }
            if (ui + 1 == auiPos.size()) {
                cFile.uiSizeLastBlock = GetSizeToLastNonZero(paucBlock.get(), SIZE32KBLOCK);
                for (UINT uiPage = 0; uiPage < COUNT512BYTEBLOCK; uiPage++)
                    cFile.mapLastPage[uiPage] = HashPage(paucBlock.get() + uiPage * SIZE512BYTEBLOCK);
            }
        }
        cFile.auiPos32KBlock = auiPos;
        acFile.push_back(cFile);
    }
    if (bLinkOpen) cZelk.IOOutro();
    // Names from the best source that the trailers bear out: the damaged
    // block's own entries, then the directories kept on this host, newest
    // first, whose proof of the file's bytes the chain holds (a look-alike
    // of the same first bytes and blocks does not take a kept name);
    // recovered-NN for the rest. The files then take the play order
    // their sources kept, and the first 60 of it are listed: a file the
    // directory listed goes before a deleted file's remains.
    std::vector<CHostCopyGeneration> acGeneration;
    if (pHostCopy) acGeneration = pHostCopy->Load(bExternal);
    for (CRecoveredFile& cFile : acFile) {
        BOOL bNamed = NameRecoveredFile(cFile, cDamaged, 0);
        for (size_t ui = 0; !bNamed && ui < acGeneration.size(); ui++)
            bNamed = NameRecoveredFile(cFile, *acGeneration[ui].pcDirBlock, static_cast<UINT>(ui + 1),
                                       &acGeneration[ui].acProof);
    }
    OrderRecoveredFiles(acFile);
    ChooseRecoveredFiles(acFile, acLeftOut);
    BuildRecoveredDirectory(*pcDirBlock, acFile, cDamaged, uiCount32KBlock, g_pfGetTime(nullptr));
    // Sealed as the write will seal it, so that a check in the same run
    // takes it as it will be stored.
    pcDirBlock->m_cDirHeader.m_usChecksum2 = static_cast<USHORT>(DirChecksum2(*pcDirBlock));
    pcDirBlock->m_cDirHeader.m_usChecksum1 = static_cast<USHORT>(DirChecksum1(*pcDirBlock));
    // Rebuilt whole: nothing of a block that failed its checksums is left.
    cZelk.AdoptDirectory(*pcDirBlock, FALSE);
    return TRUE;
}
