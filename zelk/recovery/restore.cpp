// The device object's side of the host copy: a copy kept around every
// directory read and write, and a damaged directory brought back from it
// when the player still holds every file that the copy lists.
#include <cstdio>
#include <cstring>
#include <new>

#include "zelk/fs/dircheck.h"
#include "zelk/recovery/copymatch.h"
#include "zelk/recovery/hostcopy.h"
#include "zelk/zelk.h"

// The first pages of the blocks under one IOIntro, page after page as block
// receive reads a block's pages: one attempt on the open link, and a page
// that fails is read again with the page read's own attempts, each opened
// afresh.
class CZelkPageSource : public CPageSource {
public:
    explicit CZelkPageSource(CZelk& cZelk) : m_cZelk(cZelk) {}
    BOOL ReadPage(UINT uiPos32KBlock, UINT uiPage, UCHAR* pauc512, CEnd512ByteBlock& cEnd) override {
        if (m_cZelk.RxPageRetry(pauc512, cEnd, uiPos32KBlock, uiPage, m_bOpen)) {
            m_bOpen = TRUE;
            return TRUE;
        }
        m_bOpen = m_cZelk.RxPage(pauc512, cEnd, uiPos32KBlock, uiPage);
        return m_bOpen;
    }
    // Closes the link after the last page that was read.
    void Close() {
        if (m_bOpen) m_cZelk.IOOutro();
        m_bOpen = FALSE;
    }

private:
    CZelk& m_cZelk;
    BOOL m_bOpen = FALSE;
};

BOOL CZelk::RestoreDirectory() {
    if (!m_pHostCopy) return FALSE;
    const CZelkError cError = KeepError();
    const UINT uiCount32KBlock = GetCount32KBlockSelected();
    CZelkPageSource cSource(*this);
    // Only this host's own write, cut before it was confirmed, is undone on
    // its own, and only by the directory kept just before that write: an
    // older one would drop what was stored since.
    std::vector<CHostCopyGeneration> acGeneration = m_pHostCopy->Load(m_bUseExternalFlash);
    const CHostCopyGeneration* pcHeld = nullptr;
    for (const CHostCopyGeneration& c : acGeneration) {
        if (c.bWritePending) pcHeld = &c;
    }
    if (pcHeld) {
        const std::unique_ptr<CDirBlock>& pcCopy = pcHeld->pcDirBlock;
        // A copy of another memory size (another card in the slot) cannot be
        // this memory's directory.
        if (pcCopy->m_cDirHeader.m_usCount32KBlockAvailable == uiCount32KBlock &&
            IsDirectorySound(*pcCopy, uiCount32KBlock)) {
            int iMatch = MatchFiles(*pcCopy, m_bUseExternalFlash, cSource);
            cSource.Close();
            if (iMatch == HOSTCOPY_UNREADABLE) return FALSE;
            if (iMatch == HOSTCOPY_MATCH) {
                m_cDirBlock = *pcCopy;
                // Block 0 stands for the copy: a write of it that is cut
                // too leaves the same mark.
                SetHeld(pcCopy.get());
                m_bChecksumFailed = FALSE;
                m_bRulesBroken = FALSE;
                if (!TxDirBlock(m_cDirBlock)) return FALSE;
                m_bDirectorySound = TRUE;
                m_bRestored = TRUE;
                m_lTimeRestored = pcCopy->m_cDirHeader.m_lTimeLastUpdate;
                return TRUE;
            }
        }
    }
    cSource.Close();
    PutBackError(cError);
    return FALSE;
}

void CZelk::KeepHostCopy(const CDirBlock& cDirBlock, BOOL bOnPlayer) {
    // The probe keeps its copy before it has learnt the card's size: the
    // directory's own count bounds its positions.
    if (!m_pHostCopy || !IsDirectorySound(cDirBlock, cDirBlock.m_cDirHeader.m_usCount32KBlockAvailable)) return;
    m_pHostCopy->Keep(cDirBlock, m_bUseExternalFlash, bOnPlayer);
}

void CZelk::KeepHostCopyBeforeWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew) {
    auto Sound = [](const CDirBlock* pc) {
        return pc && IsDirectorySound(*pc, pc->m_cDirHeader.m_usCount32KBlockAvailable) ? pc : nullptr;
    };
    pcHeld = Sound(pcHeld);
    pcNew = Sound(pcNew);
    if (!m_pHostCopy || (!pcHeld && !pcNew)) return;
    m_pHostCopy->KeepBeforeWrite(pcHeld, pcNew, m_bUseExternalFlash);
}

void CZelk::SetHeld(const CDirBlock* pcDirBlock) {
    if (!pcDirBlock) {
        m_pcDirBlockHeld.reset();
        return;
    }
    if (!m_pcDirBlockHeld) m_pcDirBlockHeld.reset(new (std::nothrow) CDirBlock);
    if (m_pcDirBlockHeld) *m_pcDirBlockHeld = *pcDirBlock;
}

BOOL CZelk::ListKept(std::vector<CKeptDirectory>& acKept) {
    acKept.clear();
    if (!m_pHostCopy) return TRUE;
    const UINT uiCount32KBlock = GetCount32KBlockSelected();
    CZelkPageSource cSource(*this);
    for (const CHostCopyGeneration& c : m_pHostCopy->Load(m_bUseExternalFlash)) {
        const CDirHeader& cDirHeader = c.pcDirBlock->m_cDirHeader;
        CKeptDirectory cKept;
        cKept.lTime = cDirHeader.m_lTimeLastUpdate;
        cKept.uiCount32KBlock = cDirHeader.m_usCount32KBlockAvailable;
        cKept.uiCountFile = cDirHeader.m_usCountEntry;
        cKept.bThisMemory =
            cKept.uiCount32KBlock == uiCount32KBlock && IsDirectorySound(*c.pcDirBlock, uiCount32KBlock);
        cKept.bAllOnPlayer = FALSE;
        if (cKept.bThisMemory) {
            int iMatch = MatchFiles(*c.pcDirBlock, m_bUseExternalFlash, cSource);
            if (iMatch == HOSTCOPY_UNREADABLE) return FALSE;
            cKept.bAllOnPlayer = iMatch == HOSTCOPY_MATCH;
        }
        acKept.push_back(cKept);
    }
    cSource.Close();
    return TRUE;
}

BOOL CZelk::WriteKeptBack(UINT uiNumber) {
    std::vector<CHostCopyGeneration> acGeneration;
    if (m_pHostCopy) acGeneration = m_pHostCopy->Load(m_bUseExternalFlash);
    if (uiNumber == 0 || uiNumber > acGeneration.size()) {
        LogError(CZELK_ERROR_CORRUPT, "no kept directory %u on this host", uiNumber);
        return FALSE;
    }
    const CDirBlock& cKept = *acGeneration[uiNumber - 1].pcDirBlock;
    const UINT uiCount32KBlock = GetCount32KBlockSelected();
    if (cKept.m_cDirHeader.m_usCount32KBlockAvailable != uiCount32KBlock || !IsDirectorySound(cKept, uiCount32KBlock)) {
        LogError(CZELK_ERROR_CORRUPT, "kept directory %u is not one of this memory", uiNumber);
        return FALSE;
    }
    CZelkPageSource cSource(*this);
    int iMatch = MatchFiles(cKept, m_bUseExternalFlash, cSource);
    if (iMatch == HOSTCOPY_MATCH && m_bDirectorySound) {
        // A file that the directory on the player lists, whose blocks are
        // still its own, stays listed: the kept one must list it too.
        const CDirHeader& cDirHeader = m_cDirBlock.m_cDirHeader;
        for (UINT ui = 0; ui < cDirHeader.m_usCountEntry && ui < CDIRBLOCK_MAXENTRY && iMatch == HOSTCOPY_MATCH; ui++) {
            const CDirEntry& cDirEntry = m_cDirBlock.m_acDirEntry[ui];
            BOOL bListed = FALSE;
            for (UINT uiK = 0; uiK < cKept.m_cDirHeader.m_usCountEntry && uiK < CDIRBLOCK_MAXENTRY; uiK++) {
                const CDirEntry& cKeptEntry = cKept.m_acDirEntry[uiK];
                bListed = bListed || (cKeptEntry.m_usPos32KBlock == cDirEntry.m_usPos32KBlock &&
                                      cKeptEntry.m_usCount32KBlock == cDirEntry.m_usCount32KBlock);
            }
            if (bListed) continue;
            std::unique_ptr<CDirBlock> pcOne(new (std::nothrow) CDirBlock(m_cDirBlock));
            if (!pcOne) {
                cSource.Close();
                LogError(CZELK_ERROR_ALLOC, "new failed");
                return FALSE;
            }
            pcOne->m_acDirEntry[0] = cDirEntry;
            pcOne->m_cDirHeader.m_usCountEntry = 1;
            int iOne = MatchFiles(*pcOne, m_bUseExternalFlash, cSource);
            if (iOne == HOSTCOPY_UNREADABLE) iMatch = iOne;
            if (iOne == HOSTCOPY_MATCH) {
                cSource.Close();
                LogError(CZELK_ERROR_CORRUPT, "kept directory %u would hide '%s', stored since", uiNumber,
                         cDirEntry.m_szName);
                return FALSE;
            }
        }
    }
    cSource.Close();
    if (iMatch == HOSTCOPY_UNREADABLE) return FALSE;
    if (iMatch != HOSTCOPY_MATCH) {
        LogError(CZELK_ERROR_CORRUPT, "kept directory %u lists files overwritten since", uiNumber);
        return FALSE;
    }
    m_cDirBlock = cKept;
    m_bChecksumFailed = FALSE;
    m_bRulesBroken = FALSE;
    m_bDirectorySound = TRUE;
    return TRUE;
}
