// The device object's side of the host copy: a copy kept around every
// directory read and write, and a damaged directory brought back from it
// when the player still holds every file that the copy lists.
#include <algorithm>
#include <cstdio>
#include <cstring>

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
    // A directory the player held comes first, newest first: one that a run
    // was still writing when it stopped holds that run's changes, and a
    // failed run stores none (a retry would store its files twice). Such a
    // copy is only the last resort.
    std::vector<CHostCopyGeneration> acGeneration = m_pHostCopy->Load(m_bUseExternalFlash);
    std::stable_partition(acGeneration.begin(), acGeneration.end(),
                          [](const CHostCopyGeneration& c) { return c.bOnPlayer; });
    for (const CHostCopyGeneration& cGeneration : acGeneration) {
        const std::unique_ptr<CDirBlock>& pcCopy = cGeneration.pcDirBlock;
        // A copy of another memory size (another card in the slot) cannot be
        // this memory's directory.
        if (pcCopy->m_cDirHeader.m_usCount32KBlockAvailable != uiCount32KBlock ||
            !IsDirectorySound(*pcCopy, uiCount32KBlock))
            continue;
        int iMatch = MatchFiles(*pcCopy, m_bUseExternalFlash, cSource);
        if (iMatch == HOSTCOPY_UNREADABLE) return FALSE;
        if (iMatch != HOSTCOPY_MATCH) continue;
        cSource.Close();
        m_cDirBlock = *pcCopy;
        m_bChecksumFailed = FALSE;
        m_bRulesBroken = FALSE;
        if (!TxDirBlock(m_cDirBlock)) return FALSE;
        m_bDirectorySound = TRUE;
        m_bRestored = TRUE;
        m_lTimeRestored = pcCopy->m_cDirHeader.m_lTimeLastUpdate;
        return TRUE;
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
