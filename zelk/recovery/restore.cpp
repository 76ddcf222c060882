// The recovery service: a host copy kept around every directory read and
// write, a damaged directory brought back from it when the player still
// holds every file that the copy lists, and the undo of the kept ones.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "zelk/fs/dircheck.h"
#include "zelk/recovery/copymatch.h"
#include "zelk/recovery/hidden.h"
#include "zelk/recovery/recovery.h"
#include "zelk/recovery/undo.h"

namespace {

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

// What writing kept generation uiCandidate over block 0 is weighed against:
// cOnPlayer is block 0 as read, bSound whether it passed its checks.
CWriteSources GetWriteSources(const CHostCopy& cHostCopy, BOOL bExternal,
                              const std::vector<CHostCopyGeneration>& acGeneration, size_t uiCandidate,
                              const CDirBlock& cOnPlayer, BOOL bSound) {
    CWriteSources cSources;
    cSources.pcOnPlayer = &cOnPlayer;
    cSources.bOnPlayerSound = bSound;
    for (const CHostCopyGeneration& c : acGeneration) {
        cSources.apcKept.push_back(c.pcDirBlock.get());
        cSources.apacKeptProof.push_back(&c.acProof);
    }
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
        if (!acGeneration[ui].bWritePending) continue;
        cSources.pcUnfinished = acGeneration[ui - 1].pcDirBlock.get();
        cSources.pacUnfinishedProof = &acGeneration[ui - 1].acProof;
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
    UINT uiSlot = 0;  // the file that failed the match
    BOOL IsUnreadable() const { return iMatch == HOSTCOPY_UNREADABLE || iHidden == HIDDEN_UNREADABLE; }
};

CKeptCheck CheckKept(const CHostCopy& cHostCopy, BOOL bExternal, const std::vector<CHostCopyGeneration>& acGeneration,
                     size_t uiCandidate, const CDirBlock& cOnPlayer, BOOL bSound, UINT uiCount32KBlock,
                     CPageSource& cSource) {
    CKeptCheck cCheck;
    const CDirBlock& cKept = *acGeneration[uiCandidate].pcDirBlock;
    cCheck.iMatch = MatchFiles(cKept, acGeneration[uiCandidate].acProof, bExternal, cSource, &cCheck.uiSlot);
    if (cCheck.iMatch != HOSTCOPY_MATCH) return cCheck;
    CWriteSources cSources = GetWriteSources(cHostCopy, bExternal, acGeneration, uiCandidate, cOnPlayer, bSound);
    cCheck.iHidden = FindHiddenChain(cKept, uiCount32KBlock, bExternal, cSource, cSources, cCheck.cHidden);
    return cCheck;
}

}  // namespace

BOOL CRecovery::OnDamaged(CZelk& cZelk) {
    m_bRestored = FALSE;
    m_szNotRestored[0] = '\0';
    const CZelkError cError = cZelk.KeepError();
    const BOOL bExternal = cZelk.GetUseExternalFlashStatus();
    const UINT uiCount32KBlock = cZelk.GetCount32KBlockSelected();
    CZelkPageSource cLink(cZelk);
    CPageCache cSource(cLink);
    // Only this host's own write, cut before it was confirmed, is undone on
    // its own, and only by the directory kept just before that write: an
    // older one would drop what was stored since.
    std::vector<CHostCopyGeneration> acGeneration = m_cHostCopy.Load(bExternal);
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
            const CKeptCheck cCheck = CheckKept(m_cHostCopy, bExternal, acGeneration, uiHeld, cZelk.GetDirectoryBlock(),
                                                FALSE, uiCount32KBlock, cSource);
            cLink.Close();
            if (cCheck.IsUnreadable()) return FALSE;
            if (cCheck.iMatch == HOSTCOPY_MATCH && cCheck.iHidden != HIDDEN_NONE) {
                FormatHidden(cCheck.iHidden, cCheck.cHidden, m_szNotRestored, sizeof(m_szNotRestored));
                m_lTimeRestored = pcCopy->m_cDirHeader.m_lTimeLastUpdate;
            }
            if (cCheck.iMatch == HOSTCOPY_MATCH && cCheck.iHidden == HIDDEN_NONE) {
                if (!cZelk.StoreDirectory(*pcCopy)) return FALSE;
                m_bRestored = TRUE;
                m_lTimeRestored = pcCopy->m_cDirHeader.m_lTimeLastUpdate;
                return TRUE;
            }
        }
    }
    cLink.Close();
    cZelk.PutBackError(cError);
    return FALSE;
}

void CRecovery::OnConfirmed(const CDirBlock& cDirBlock, BOOL bExternal) {
    // The probe keeps its copy before it has learnt the card's size: the
    // directory's own count bounds its positions.
    if (!IsDirectorySound(cDirBlock, cDirBlock.m_cDirHeader.m_usCount32KBlockAvailable)) return;
    const std::vector<CListedFile> acFresh = ProveWritten(cDirBlock, bExternal);
    m_cHostCopy.Keep(cDirBlock, bExternal, TRUE, &acFresh);
}

void CRecovery::OnBlockWritten(UINT uiPos32KBlock, const UCHAR* pauc32KBlock, BOOL bExternal) {
    std::array<uint64_t, COUNT512BYTEBLOCK>& aul = m_amapWritten[bExternal ? 1 : 0][uiPos32KBlock];
    for (UINT ui = 0; ui < COUNT512BYTEBLOCK; ui++) aul[ui] = HashPage(pauc32KBlock + ui * SIZE512BYTEBLOCK);
}

std::vector<CListedFile> CRecovery::ProveWritten(const CDirBlock& cDirBlock, BOOL bExternal) const {
    const std::map<UINT, std::array<uint64_t, COUNT512BYTEBLOCK>>& mapWritten = m_amapWritten[bExternal ? 1 : 0];
    std::vector<CListedFile> acFresh;
    if (mapWritten.empty()) return acFresh;
    auto fnHash = [&](UINT uiPos, UINT uiPage, uint64_t& ul) {
        auto it = mapWritten.find(uiPos);
        if (it == mapWritten.end() || uiPage >= COUNT512BYTEBLOCK) return FALSE;
        ul = it->second[uiPage];
        return TRUE;
    };
    for (UINT ui = 0; ui < GetCountSlot(cDirBlock); ui++) {
        CListedFile c;
        if (ProveEntry(cDirBlock, ui, fnHash, c)) acFresh.push_back(c);
    }
    return acFresh;
}

void CRecovery::OnReadSound(CZelk& cZelk) {
    const BOOL bExternal = cZelk.GetUseExternalFlashStatus();
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    // Only a directory the host copy keeps now is worth the reads: without
    // a place to keep them they would be read again on every run.
    std::vector<CHostCopyGeneration> acGeneration = m_cHostCopy.Load(bExternal);
    if (acGeneration.empty() || memcmp(acGeneration[0].pcDirBlock.get(), &cDirBlock, sizeof(CDirBlock)) != 0) return;
    std::vector<UINT> auiUnproven;
    for (UINT ui = 0; ui < acGeneration[0].acProof.size(); ui++) {
        if (!IsProofOf(acGeneration[0].acProof[ui], cDirBlock, ui)) auiUnproven.push_back(ui);
    }
    if (auiUnproven.empty()) return;
    // Files first met here: their pages read once, as the sync's match
    // reads them, while they are still the files the directory lists.
    const CZelkError cError = cZelk.KeepError();
    CZelkPageSource cLink(cZelk);
    CPageCache cSource(cLink);
    UCHAR auc512[SIZE512BYTEBLOCK];
    CEnd512ByteBlock cEnd;
    BOOL bUnreadable = FALSE;
    auto fnHash = [&](UINT uiPos, UINT uiPage, uint64_t& ul) {
        if (bUnreadable || !cSource.ReadPage(uiPos, uiPage, auc512, cEnd)) {
            bUnreadable = TRUE;
            return FALSE;
        }
        ul = HashPage(auc512);
        return TRUE;
    };
    std::vector<CListedFile> acFresh;
    for (UINT ui : auiUnproven) {
        CListedFile c;
        if (ProveEntry(cDirBlock, ui, fnHash, c)) acFresh.push_back(c);
    }
    cLink.Close();
    cZelk.PutBackError(cError);
    if (!acFresh.empty()) m_cHostCopy.Keep(cDirBlock, bExternal, TRUE, &acFresh);
}

void CRecovery::OnWrite(const CDirBlock* pcHeld, const CDirBlock* pcNew, BOOL bExternal) {
    auto Sound = [](const CDirBlock* pc) {
        return pc && IsDirectorySound(*pc, pc->m_cDirHeader.m_usCount32KBlockAvailable) ? pc : nullptr;
    };
    pcHeld = Sound(pcHeld);
    pcNew = Sound(pcNew);
    // Only the first write of a run that changes the directory replaces the
    // one from before the run (the probe writes back what it read).
    const BOOL bChange = !pcHeld || !pcNew || memcmp(pcHeld, pcNew, sizeof(CDirBlock)) != 0;
    const BOOL bFirst = bChange && !m_bWritten;
    if (bChange) m_bWritten = TRUE;
    if (!pcHeld && !pcNew) return;
    // The blocks this run wrote prove the files of the directory to be
    // written, not those of the one it replaces.
    std::vector<CListedFile> acFresh;
    if (pcNew) acFresh = ProveWritten(*pcNew, bExternal);
    CRunNote cRun;
    cRun.lTimeRun = static_cast<SIGNED32>(g_pfGetTime(nullptr));
    cRun.sSwitches = m_sSwitches;
    m_cHostCopy.KeepBeforeWrite(pcHeld, pcNew, bExternal, &acFresh, bFirst && pcHeld ? &cRun : nullptr);
}

BOOL CRecovery::ListKept(CZelk& cZelk, std::vector<CKeptDirectory>& acKept) {
    acKept.clear();
    const BOOL bExternal = cZelk.GetUseExternalFlashStatus();
    const UINT uiCount32KBlock = cZelk.GetCount32KBlockSelected();
    // One pass over the player for all of them: a page two directories
    // share is read once.
    CZelkPageSource cLink(cZelk);
    CPageCache cSource(cLink);
    for (const CHostCopyRun& c : m_cHostCopy.LoadRuns(bExternal)) {
        const CDirHeader& cDirHeader = c.pcDirBlock->m_cDirHeader;
        CKeptDirectory cKept;
        cKept.uiNumber = c.uiNumber;
        cKept.lTimeRun = c.lTimeRun;
        cKept.sSwitches = c.sSwitches;
        cKept.lTime = cDirHeader.m_lTimeLastUpdate;
        cKept.uiCount32KBlock = cDirHeader.m_usCount32KBlockAvailable;
        cKept.uiCountFile = cDirHeader.m_usCountEntry;
        cKept.bThisMemory =
            cKept.uiCount32KBlock == uiCount32KBlock && IsDirectorySound(*c.pcDirBlock, uiCount32KBlock);
        cKept.bAllOnPlayer = FALSE;
        if (cKept.bThisMemory) {
            int iMatch = MatchFiles(*c.pcDirBlock, c.acProof, bExternal, cSource);
            if (iMatch == HOSTCOPY_UNREADABLE) return FALSE;
            cKept.bAllOnPlayer = iMatch == HOSTCOPY_MATCH;
        }
        acKept.push_back(cKept);
    }
    cLink.Close();
    return TRUE;
}

BOOL CRecovery::WriteKeptBack(CZelk& cZelk, UINT uiNumber) {
    const BOOL bExternal = cZelk.GetUseExternalFlashStatus();
    std::vector<CHostCopyGeneration> acGeneration = m_cHostCopy.Load(bExternal);
    const std::vector<CHostCopyRun> acRun = m_cHostCopy.LoadRuns(bExternal);
    const CHostCopyRun* pcRun = nullptr;
    for (const CHostCopyRun& c : acRun) {
        if (c.uiNumber == uiNumber) pcRun = &c;
    }
    if (!pcRun) {
        cZelk.LogError(CZELK_ERROR_KEPT, "no kept directory %u on this host", uiNumber);
        return FALSE;
    }
    const CDirBlock& cKept = *pcRun->pcDirBlock;
    // The generation that is the same directory, if one is, is not the
    // newest to weigh it against.
    size_t uiCandidate = acGeneration.size();
    for (size_t ui = 0; ui < acGeneration.size(); ui++) {
        if (uiCandidate == acGeneration.size() &&
            memcmp(acGeneration[ui].pcDirBlock.get(), &cKept, sizeof(CDirBlock)) == 0)
            uiCandidate = ui;
    }
    const UINT uiCount32KBlock = cZelk.GetCount32KBlockSelected();
    if (cKept.m_cDirHeader.m_usCount32KBlockAvailable != uiCount32KBlock || !IsDirectorySound(cKept, uiCount32KBlock)) {
        cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u is not one of this memory", uiNumber);
        return FALSE;
    }
    // Each file on its own: what the player still proves comes back.
    m_acNotBack.clear();
    CZelkPageSource cLink(cZelk);
    CPageCache cSource(cLink);
    const std::vector<CListedFile>& acProof = pcRun->acProof;
    std::vector<BOOL> abBrought;
    for (UINT ui = 0; ui < GetCountSlot(cKept); ui++) {
        const int iMatch = MatchFile(cKept, ui, acProof, bExternal, cSource);
        if (iMatch == HOSTCOPY_UNREADABLE) {
            cLink.Close();
            return FALSE;
        }
        abBrought.push_back(iMatch == HOSTCOPY_MATCH);
        if (iMatch == HOSTCOPY_MATCH) continue;
        CNotBroughtBack cNot;
        snprintf(cNot.szName, sizeof(cNot.szName), "%s", cKept.m_acDirEntry[ui].m_szName);
        cNot.bUnproven = iMatch == HOSTCOPY_UNPROVEN;
        m_acNotBack.push_back(cNot);
    }
    // A directory none of whose files is left undoes nothing.
    if (!m_acNotBack.empty() && m_acNotBack.size() == abBrought.size()) {
        cLink.Close();
        if (m_acNotBack[0].bUnproven)
            cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u lists '%s', whose bytes this host holds no proof of",
                           uiNumber, m_acNotBack[0].szName);
        else
            cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u lists files overwritten since", uiNumber);
        return FALSE;
    }
    // The player's own sound directory is the truth of the files it lists:
    // no size or chain kept here overrides one of them, and they stay.
    const CDirBlock& cPlayer = cZelk.GetDirectoryBlock();
    const BOOL bSound = cZelk.IsDirectorySound();
    const int iDisagree = bSound ? FindDisagreement(cKept, cPlayer, &abBrought) : -1;
    if (iDisagree >= 0) {
        cLink.Close();
        cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u disagrees with the player about '%s'", uiNumber,
                       cPlayer.m_acDirEntry[iDisagree].m_szName);
        return FALSE;
    }
    std::unique_ptr<CDirBlock> pcMerged(new (std::nothrow) CDirBlock);
    if (!pcMerged) {
        cLink.Close();
        cZelk.LogError(CZELK_ERROR_ALLOC, "new failed");
        return FALSE;
    }
    if (!MergeKept(cKept, abBrought, bSound ? &cPlayer : nullptr, uiCount32KBlock, *pcMerged)) {
        cLink.Close();
        cZelk.LogError(CZELK_ERROR_KEPT,
                       "kept directory %u and the files the player holds since take more than %d "
                       "entries",
                       uiNumber, CDIRBLOCK_MAXENTRY);
        return FALSE;
    }
    if (!IsDirectorySound(*pcMerged, uiCount32KBlock)) {
        cLink.Close();
        cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u is not one of this memory", uiNumber);
        return FALSE;
    }
    // Nor may it hide a file on the blocks it leaves free.
    CHiddenChain cHidden;
    const CWriteSources cSources = GetWriteSources(m_cHostCopy, bExternal, acGeneration, uiCandidate, cPlayer, bSound);
    const int iHidden = FindHiddenChain(*pcMerged, uiCount32KBlock, bExternal, cSource, cSources, cHidden);
    cLink.Close();
    if (iHidden == HIDDEN_UNREADABLE) return FALSE;
    if (iHidden != HIDDEN_NONE) {
        char szHidden[CZELK_SIZEERROR + CDIRBLOCK_NAMESIZE];
        FormatHidden(iHidden, cHidden, szHidden, sizeof(szHidden));
        cZelk.LogError(CZELK_ERROR_KEPT, "kept directory %u %s", uiNumber, szHidden);
        return FALSE;
    }
    cZelk.AdoptDirectory(*pcMerged, TRUE);
    return TRUE;
}

std::string GetRunLine(int iCountArg, const char* const* paszArg) {
    std::string s = "zelk";
    BOOL bCut = FALSE;
    for (int i = 1; i < iCountArg && paszArg[i] && !bCut; i++) {
        std::string sArg = " ";
        for (const char* psz = paszArg[i]; *psz; psz++) {
            const unsigned char uc = static_cast<unsigned char>(*psz);
            char sz[8] = {static_cast<char>(uc), '\0'};
            if (uc < 0x20 || uc == 0x7F) snprintf(sz, sizeof(sz), "\\x%02X", uc);
            sArg += sz;
        }
        bCut = s.size() + sArg.size() > HOSTCOPY_SWITCHESMAX;
        s += sArg;
    }
    if (!bCut) return s;
    // Cut where no escape is split, nor a character of several bytes.
    s.resize(HOSTCOPY_SWITCHESMAX);
    const size_t uiEscape = s.find_last_of('\\');
    if (uiEscape != std::string::npos && s.size() - uiEscape < 4) s.resize(uiEscape);
    size_t uiLead = s.size();
    while (uiLead > 0 && (static_cast<unsigned char>(s[uiLead - 1]) & 0xC0) == 0x80) uiLead--;
    if (uiLead > 0 && (static_cast<unsigned char>(s[uiLead - 1]) & 0xC0) == 0xC0) {
        const unsigned char uc = static_cast<unsigned char>(s[uiLead - 1]);
        const size_t uiNeed = uc >= 0xF0 ? 4 : uc >= 0xE0 ? 3 : 2;
        if (s.size() - (uiLead - 1) < uiNeed) s.resize(uiLead - 1);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
