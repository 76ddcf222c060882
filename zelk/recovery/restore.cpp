// The device object's side of the host copy: a copy kept around every
// directory read and write, and a damaged directory brought back from it
// when the player still holds every file that the copy lists.
#include <cstdio>
#include <cstring>
#include <new>

#include "zelk/fs/dircheck.h"
#include "zelk/recovery/copymatch.h"
#include "zelk/recovery/hidden.h"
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

namespace {

// What writing kept generation uiCandidate over block 0 is weighed against:
// cOnPlayer is block 0 as read, bSound whether it passed its checks.
CWriteSources GetWriteSources(const CHostCopy& cHostCopy, BOOL bExternal,
                              const std::vector<CHostCopyGeneration>& acGeneration, size_t uiCandidate,
                              const CDirBlock& cOnPlayer, BOOL bSound) {
    CWriteSources cSources;
    cSources.pcOnPlayer = &cOnPlayer;
    cSources.bOnPlayerSound = bSound;
    for (const CHostCopyGeneration& c : acGeneration) cSources.apcKept.push_back(c.pcDirBlock.get());
    cSources.acListed = cHostCopy.LoadListed(bExternal);
    if (bSound) return cSources;
    for (size_t ui = 0; ui < acGeneration.size(); ui++) {
        if (!acGeneration[ui].bOnPlayer) continue;
        if (ui != uiCandidate) cSources.pcNewest = acGeneration[ui].pcDirBlock.get();
        break;
    }
    // The mark of this host's cut write sits on the directory held when it
    // began; the one it was writing was kept just before it.
    for (size_t ui = 1; ui < acGeneration.size(); ui++) {
        if (acGeneration[ui].bWritePending) cSources.pcUnfinished = acGeneration[ui - 1].pcDirBlock.get();
    }
    return cSources;
}

// Whether kept generation uiCandidate may be written over block 0: every
// file it lists still on the player (iMatch, HOSTCOPY_...), and then no
// file the player holds hidden by it (iHidden, HIDDEN_..., and which one).
struct CKeptCheck {
    int iMatch = HOSTCOPY_DIFFERS;
    int iHidden = HIDDEN_NONE;
    CHiddenChain cHidden;
    BOOL IsUnreadable() const { return iMatch == HOSTCOPY_UNREADABLE || iHidden == HIDDEN_UNREADABLE; }
};

CKeptCheck CheckKept(const CHostCopy& cHostCopy, BOOL bExternal, const std::vector<CHostCopyGeneration>& acGeneration,
                     size_t uiCandidate, const CDirBlock& cOnPlayer, BOOL bSound, UINT uiCount32KBlock,
                     CPageSource& cSource) {
    CKeptCheck cCheck;
    const CDirBlock& cKept = *acGeneration[uiCandidate].pcDirBlock;
    cCheck.iMatch = MatchFiles(cKept, bExternal, cSource);
    if (cCheck.iMatch != HOSTCOPY_MATCH) return cCheck;
    CWriteSources cSources = GetWriteSources(cHostCopy, bExternal, acGeneration, uiCandidate, cOnPlayer, bSound);
    cCheck.iHidden = FindHiddenChain(cKept, uiCount32KBlock, bExternal, cSource, cSources, cCheck.cHidden);
    return cCheck;
}

}  // namespace

BOOL CZelk::RestoreDirectory() {
    if (!m_pHostCopy) return FALSE;
    const CZelkError cError = KeepError();
    const UINT uiCount32KBlock = GetCount32KBlockSelected();
    CZelkPageSource cSource(*this);
    // Only this host's own write, cut before it was confirmed, is undone on
    // its own, and only by the directory kept just before that write: an
    // older one would drop what was stored since.
    std::vector<CHostCopyGeneration> acGeneration = m_pHostCopy->Load(m_bUseExternalFlash);
    size_t uiHeld = acGeneration.size();
    for (size_t ui = 0; ui < acGeneration.size(); ui++) {
        if (acGeneration[ui].bWritePending) uiHeld = ui;
    }
    if (uiHeld < acGeneration.size()) {
        const std::unique_ptr<CDirBlock>& pcCopy = acGeneration[uiHeld].pcDirBlock;
        // A copy of another memory size (another card in the slot) cannot be
        // this memory's directory.
        if (pcCopy->m_cDirHeader.m_usCount32KBlockAvailable == uiCount32KBlock &&
            IsDirectorySound(*pcCopy, uiCount32KBlock)) {
            // Nor may it hide a file that the player holds and this host
            // did not see deleted.
            const CKeptCheck cCheck = CheckKept(*m_pHostCopy, m_bUseExternalFlash, acGeneration, uiHeld, m_cDirBlock,
                                                FALSE, uiCount32KBlock, cSource);
            cSource.Close();
            if (cCheck.IsUnreadable()) return FALSE;
            if (cCheck.iMatch == HOSTCOPY_MATCH && cCheck.iHidden != HIDDEN_NONE) {
                FormatHidden(cCheck.iHidden, cCheck.cHidden, m_szNotRestored, sizeof(m_szNotRestored));
                m_lTimeRestored = pcCopy->m_cDirHeader.m_lTimeLastUpdate;
            }
            if (cCheck.iMatch == HOSTCOPY_MATCH && cCheck.iHidden == HIDDEN_NONE) {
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
    const CKeptCheck cCheck = CheckKept(*m_pHostCopy, m_bUseExternalFlash, acGeneration, uiNumber - 1, m_cDirBlock,
                                        m_bDirectorySound, uiCount32KBlock, cSource);
    cSource.Close();
    if (cCheck.IsUnreadable()) return FALSE;
    if (cCheck.iMatch != HOSTCOPY_MATCH) {
        LogError(CZELK_ERROR_CORRUPT, "kept directory %u lists files overwritten since", uiNumber);
        return FALSE;
    }
    if (cCheck.iHidden != HIDDEN_NONE) {
        char szHidden[CZELK_SIZEERROR + CDIRBLOCK_NAMESIZE];
        FormatHidden(cCheck.iHidden, cCheck.cHidden, szHidden, sizeof(szHidden));
        LogError(CZELK_ERROR_CORRUPT, "kept directory %u %s", uiNumber, szHidden);
        return FALSE;
    }
    m_cDirBlock = cKept;
    m_bChecksumFailed = FALSE;
    m_bRulesBroken = FALSE;
    m_bDirectorySound = TRUE;
    return TRUE;
}
