// The contents check: every block of every listed file read with its
// trailers and held against the directory. Nothing is written.
#include "zelk/recovery/contents.h"

#include <memory>

#include "zelk/fs/dircheck.h"

// Goes through the directory that cZelk holds twice: a first pass totals the blocks that can be
// read, so that progress has an end value, and a second walks each file's chain through the FAT
// and holds every block against its neighbours. Faults go into cReport and do not stop the run.
// FALSE comes from a missing buffer, a stop by the progress callback or a failed read, and cReport
// then holds only what was found up to there.
BOOL CheckContents(CZelk& cZelk, PFPROGRESS pfProgress, CContentsReport& cReport) {
    cReport = CContentsReport();
    const CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();
    std::unique_ptr<UCHAR[]> paucBlock = cZelk.New32KBlock();
    if (!paucBlock) return FALSE;
    std::unique_ptr<CEnd512ByteBlock[]> pacEnd = cZelk.New32KBlockEnds();
    if (!pacEnd) return FALSE;
    const CDirHeader& cDirHeader = cDirBlock.m_cDirHeader;
    if (cDirHeader.m_usChecksum1 != cZelk.CalculateChecksum1() ||
        cDirHeader.m_usChecksum2 != cZelk.CalculateChecksum2())
        cReport.asDirectory.push_back("invalid directory checksum");
    const UINT uiPosLimit = GetPosLimit(cZelk.GetCount32KBlockSelected());
    char szReason[CZELK_SIZEERROR];
    // The counts are checked only when the first check passes, so szReason carries one reason at
    // most.
    if (!CheckDirectory(cDirBlock, uiPosLimit, szReason, sizeof(szReason)) ||
        !CheckDirectoryCounts(cDirBlock, uiPosLimit, szReason, sizeof(szReason)))
        cReport.asDirectory.push_back(szReason);

    // Files whose chain cannot be walked are reported as such; the others
    // are read, also when the directory breaks a rule elsewhere.
    const UINT uiCountEntry = GetCountSlot(cDirBlock);
    cReport.uiCountFile = uiCountEntry;
    // The total uses the same chain test as the reading loop, or progress would not end at it:
    // with files of 3 and 5 blocks and the second chain unusable, it is 3.
    UINT uiCountBlockAll = 0;
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        if (IsChainValid(cDirBlock, cDirEntry, uiPosLimit)) uiCountBlockAll += cDirEntry.m_usCount32KBlock;
    }
    BOOL bRead = FALSE;
    for (UINT ui = 0; ui < uiCountEntry; ui++) {
        const CDirEntry& cDirEntry = cDirBlock.m_acDirEntry[ui];
        CFileDamage cDamage;
        cDamage.uiEntry = ui;
        if (!IsChainValid(cDirBlock, cDirEntry, uiPosLimit)) {
            cDamage.bChainUnusable = TRUE;
            cReport.acDamaged.push_back(cDamage);
            continue;
        }
        UINT uiPrev = CZELK_NOBLOCK;
        UINT uiPos = cDirEntry.m_usPos32KBlock;
        for (UINT uiB = 0; uiB < cDirEntry.m_usCount32KBlock; uiB++) {
            if (!cZelk.CheckProgress(pfProgress, static_cast<int>(cReport.uiCountBlock),
                                     static_cast<int>(uiCountBlockAll)))
                return FALSE;
            UINT uiNext = cDirBlock.m_ausFAT[uiPos];
            // The chain ends by the entry's count, whatever the FAT holds for the last block. For
            // blocks 5 and 9, block 5 must name none and 9, block 9 must name 5 and none.
            if (uiB + 1 == cDirEntry.m_usCount32KBlock) uiNext = CZELK_NOBLOCK;
            if (!cZelk.Rx32KBlock(paucBlock.get(), uiPos, pacEnd.get())) return FALSE;
            bRead = TRUE;
            cReport.uiCountBlock++;
            CBlockCheck cCheck =
                CheckBlockPages(paucBlock.get(), pacEnd.get(), cZelk.GetUseExternalFlashStatus(), uiPrev, uiNext);
            if (!cCheck.IsSound()) cDamage.acBlock.push_back({uiPos, cCheck});
            uiPrev = uiPos;
            uiPos = uiNext;
        }
        if (!cDamage.acBlock.empty()) cReport.acDamaged.push_back(cDamage);
    }
    // With no files, or only unusable chains, nothing was read and there is no transfer to close.
    if (bRead) cZelk.IOOutro();
    return TRUE;
}
