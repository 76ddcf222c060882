// The bad-block scan on a small player behind the scripted port: verdicts,
// counts, progress calls and the ways it stops early.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "support/progress_log.h"
#include "support/scripted_port.h"
#include "support/zelk_under_test.h"

namespace {

// The bad-block scan, MarkBadBlocks, runs here against two kinds of player. The scripted one logs
// the pages programmed and flips a bit where a test asks for it. The emulated one gets its bad
// blocks from its options. Tests then compare block states, header counts, progress calls and
// accesses with what a full or a stopped scan should leave. The progress log is static and shared,
// so both fixtures reset it before each test; Reset(n) makes the n-th call stop the scan.
#define SENTINEL_STATE 0x11
#define SENTINEL_COUNT 99

class ScanTest : public CFakePlayerTest {
protected:
    void SetUp() override {
        CFakePlayerTest::SetUp();
        CProgressLog::Reset();
        CDirBlock& cDirBlock = m_pZelk->m_cDirBlock;
        // With sentinels in the whole map and both counts, a block or total the scan did not store
        // can be told from one it stored as free or zero.
        memset(cDirBlock.m_auc32KBlockUsed, SENTINEL_STATE, sizeof(cDirBlock.m_auc32KBlockUsed));
        cDirBlock.m_cDirHeader.m_usCount32KBlockUsed = SENTINEL_COUNT;
        cDirBlock.m_cDirHeader.m_usCount32KBlockBad = SENTINEL_COUNT;
        // Which 32 KB blocks were programmed with which fill.
        m_pPlayer->m_fnProgram = [this](const CFakePlayer::KEY& cKey, CFakePlayer::APAGE& aucPage) {
            // A block has 64 pages of 512 bytes, so page 130 belongs to block 2.
            UINT uiBlock = cKey.second / 64;
            m_mapProgram[{cKey.first, uiBlock}].push_back(aucPage[0]);
            auto it = m_mapBadCell.find(uiBlock);
            // The page is changed in place after its fill was logged: byte 200 turns from 0xAA to
            // 0xAE, or from 0x55 to 0x51. Byte 0 keeps the fill, so the log stays right.
            if (it != m_mapBadCell.end() && aucPage[0] == it->second) aucPage[200] ^= 0x04;
        };
    }
    // Sets the block count by hand instead of probing, so a test can choose any size, 0 included.
    void UseCard(UINT uiCount32KBlock) {
        m_pZelk->UseExternalFlash(TRUE);
        m_pZelk->m_uiCount32KBlockAvailableExternal = uiCount32KBlock;
    }
    UCHAR State(UINT uiBlock) { return m_pZelk->m_cDirBlock.m_auc32KBlockUsed[uiBlock]; }
    void ExpectCountsUntouched() {
        EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed, SENTINEL_COUNT);
        EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, SENTINEL_COUNT);
    }
    // One number serves both counts, because a bad block also counts as used and the scan leaves
    // nothing else in use.
    void ExpectCounts(int iBad) {
        EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed, iBad);
        EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, iBad);
    }
    // Fill bytes of the pages programmed into a block, one per page.
    size_t CountProgram(int iMemory, UINT uiBlock) { return m_mapProgram[{iMemory, uiBlock}].size(); }

    // Block -> the fill that one of its cells does not hold.
    std::map<UINT, UCHAR> m_mapBadCell;
    // Keyed by memory (0 internal, 1 card) and block. Looking up a block that was never programmed
    // adds an empty list, which counts as 0 pages.
    std::map<std::pair<int, UINT>, std::vector<UCHAR>> m_mapProgram;
};

TEST_F(ScanTest, CardOf64BlocksMarksTheBadOnesAndCountsThem) {
    UseCard(64);
    // Block 5 fails the first fill and block 9 only the second; 63 is the last block, so an end
    // bound one too low would show.
    m_mapBadCell = {{5, 0xAA}, {9, 0x55}, {63, 0xAA}};
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    std::vector<std::pair<int, int>> aiExpected;
    for (int i = 1; i < 64; i++) aiExpected.push_back({i, 64});
    EXPECT_EQ(CProgressLog::Calls(), aiExpected);
    EXPECT_EQ(State(0), BLOCKSTATE_FREE);
    for (UINT ui = 1; ui < 64; ui++)
        EXPECT_EQ(State(ui), m_mapBadCell.count(ui) ? BLOCKSTATE_BAD : BLOCKSTATE_FREE) << ui;
    // Entries past the card's last block must stay as they were. ASSERT ends the loop at the first
    // wrong one instead of printing a failure for each.
    for (UINT ui = 64; ui < CDIRBLOCK_MAX32KBLOCK; ui++) ASSERT_EQ(State(ui), SENTINEL_STATE) << ui;
    ExpectCounts(3);
    // Block 0 is never written; a block failing 0xAA never sees 0x55.
    EXPECT_EQ(CountProgram(1, 0), 0u);
    EXPECT_EQ(m_mapProgram[std::make_pair(1, 5u)], std::vector<UCHAR>(64, 0xAA));
    // 128 is two fills of 64 pages. Block 9 needs both to be found bad, and a good block such as 2
    // needs both to pass.
    EXPECT_EQ(CountProgram(1, 9), 128u);
    EXPECT_EQ(CountProgram(1, 2), 128u);
    EXPECT_EQ(CountProgram(0, 2), 0u) << "the card was selected";
}

TEST_F(ScanTest, CardWithNoKnownDeviceTestsNothing) {
    UseCard(0);
    // Recording has to be on before the scan, or the empty access list below would prove nothing.
    m_pPort->m_bRecord = true;
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    EXPECT_TRUE(CProgressLog::Calls().empty());
    EXPECT_TRUE(m_pPort->m_acAccess.empty());
    EXPECT_EQ(State(0), BLOCKSTATE_FREE);
    EXPECT_EQ(State(1), SENTINEL_STATE);
    ExpectCounts(0);
}

TEST_F(ScanTest, InternalMemoryRunsToBlock1024) {
    // The third call stops the scan. The callback comes before its block is tested, so block 3 is
    // reported yet keeps its sentinel, while 1 and 2 have verdicts.
    CProgressLog::Reset(3);
    EXPECT_FALSE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    EXPECT_EQ(CProgressLog::Calls(), (std::vector<std::pair<int, int>>{{1, 1024}, {2, 1024}, {3, 1024}}));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "operation interrupted");
    EXPECT_EQ(State(1), BLOCKSTATE_FREE);
    EXPECT_EQ(State(2), BLOCKSTATE_FREE);
    EXPECT_EQ(State(3), SENTINEL_STATE);
    EXPECT_EQ(CountProgram(0, 3), 0u) << "stopped before the block was touched";
    ExpectCountsUntouched();
}

TEST_F(ScanTest, StopAtTheFirstCallWritesNoBlock) {
    UseCard(64);
    m_pPort->m_bRecord = true;
    CProgressLog::Reset(1);
    EXPECT_FALSE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
    EXPECT_TRUE(m_pPort->m_acAccess.empty());
    // Block 0 is already marked free when the first callback comes, so even this earliest stop
    // changes its state.
    EXPECT_EQ(State(0), BLOCKSTATE_FREE);
    EXPECT_EQ(State(1), SENTINEL_STATE);
    ExpectCountsUntouched();
}

TEST_F(ScanTest, NoCallbackRunsToTheEnd) {
    UseCard(6);
    m_mapBadCell = {{4, 0x55}};
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(nullptr));
    EXPECT_EQ(State(4), BLOCKSTATE_BAD);
    EXPECT_EQ(State(5), BLOCKSTATE_FREE);
    ExpectCounts(1);
}

TEST_F(ScanTest, TransferFailureEndsTheScanWithoutAVerdict) {
    struct CCase {
        UCHAR ucFlash;  // the step whose acknowledgement stays away in block 3
        int iErrorID;
    };
    for (const CCase& cCase : {CCase{0xD0, CZELK_ERROR_TXBLOCKRETRY}, CCase{0x00, CZELK_ERROR_RXBLOCKRETRY}}) {
        memset(m_pZelk->m_cDirBlock.m_auc32KBlockUsed, SENTINEL_STATE, 8);
        // The hook below compares exact page counts. Left over from the first case, block 2 would
        // climb from 128 to 256 and the second fault would never strike.
        m_mapProgram.clear();
        UseCard(8);
        // The hook finds block 3 by page counts: block 2 at 128 has had both fills. For 0x00 that
        // is not enough, as block 2 is still to be read back then, so the hook also waits until
        // block 3 has its first 64 pages.
        m_pPlayer->m_fnReady = [&]() {
            return !(m_pPlayer->GetFlashCommand() == cCase.ucFlash && CountProgram(1, 2) == 128 &&
                     (cCase.ucFlash == 0xD0 || CountProgram(1, 3) == 64));
        };
        EXPECT_FALSE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
        EXPECT_EQ(m_pZelk->GetErrorID(), cCase.iErrorID);
        EXPECT_EQ(State(1), BLOCKSTATE_FREE);
        EXPECT_EQ(State(2), BLOCKSTATE_FREE);
        // A failed transfer is no verdict: block 3 is not marked bad, unlike a block whose
        // contents read back wrong.
        EXPECT_EQ(State(3), SENTINEL_STATE);
        EXPECT_EQ(State(4), SENTINEL_STATE);
        ExpectCountsUntouched();
    }
}

}  // namespace

namespace {

// Runs the scan on the emulated player. SetUp starts none, so each test calls StartProbed with its
// own options first.
class ScanEmuTest : public CEmuTest {
protected:
    void SetUp() override { CProgressLog::Reset(); }
    // A probed player with an image cleared as initialization leaves it.
    void StartProbed(const CEmuOptions& cOptions, BOOL bExternal) {
        Start(cOptions);
        m_pZelk->UseExternalFlash(bExternal);
        ASSERT_TRUE(m_pZelk->CheckPresent());
        // Blocks start as free here, not as a sentinel, so a free state alone does not show that a
        // block was tested.
        memset(&m_pZelk->m_cDirBlock, 0, sizeof(CDirBlock));
        memset(m_pZelk->m_cDirBlock.m_auc32KBlockUsed, BLOCKSTATE_FREE, CDIRBLOCK_MAX32KBLOCK);
    }
    UCHAR State(UINT uiBlock) { return m_pZelk->m_cDirBlock.m_auc32KBlockUsed[uiBlock]; }
};

TEST_F(ScanEmuTest, CardOf64BlocksWithBothKindsOfBadBlock) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xEA;
    cOptions.auiBadExternal = {3, 40};
    cOptions.auiStuck0External = {7};
    StartProbed(cOptions, TRUE);
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    ExpectNoViolation();
    std::vector<std::pair<int, int>> aiExpected;
    for (int i = 1; i < 64; i++) aiExpected.push_back({i, 64});
    EXPECT_EQ(CProgressLog::Calls(), aiExpected);
    for (UINT ui = 0; ui < 64; ui++)
        EXPECT_EQ(State(ui), (ui == 3 || ui == 7 || ui == 40) ? BLOCKSTATE_BAD : BLOCKSTATE_FREE) << ui;
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, 3);
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed, 3);
    // The good blocks hold the last fill; block 0 the probe's write-back.
    EXPECT_EQ(Peek(TRUE, 63), std::vector<UCHAR>(SIZE32KBLOCK, 0x55));
    EXPECT_EQ(Peek(TRUE, 0), std::vector<UCHAR>(SIZE32KBLOCK, 0xFF));
}

TEST_F(ScanEmuTest, NoCardScansNothing) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = EMU_NO_CARD;
    StartProbed(cOptions, FALSE);
    m_pZelk->UseExternalFlash(TRUE);
    // The virtual clock must not move during the scan, which shows that no time was spent on the
    // link.
    uint64_t ulStart = m_pEmu->GetVirtualMicros();
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    EXPECT_TRUE(CProgressLog::Calls().empty());
    EXPECT_EQ(m_pEmu->GetVirtualMicros(), ulStart);
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, 0);
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed, 0);
    ExpectNoViolation();
}

TEST_F(ScanEmuTest, InternalBlocksUntilInterrupted) {
    CEmuOptions cOptions;
    cOptions.auiBadInternal = {2};
    cOptions.auiStuck0Internal = {4};
    StartProbed(cOptions, FALSE);
    // The sixth call stops the scan, so blocks 1 to 5 are tested and 6 is not. Its free state
    // comes from StartProbed, hence the erase count check below.
    CProgressLog::Reset(6);
    EXPECT_FALSE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_INTERRUPTED);
    ExpectNoViolation();
    EXPECT_EQ(CProgressLog::Calls().front(), std::make_pair(1, 1024));
    const UCHAR aucExpected[] = {BLOCKSTATE_FREE, BLOCKSTATE_FREE, BLOCKSTATE_BAD, BLOCKSTATE_FREE,
                                 BLOCKSTATE_BAD,  BLOCKSTATE_FREE, BLOCKSTATE_FREE};
    for (UINT ui = 0; ui < 7; ui++) EXPECT_EQ(State(ui), aucExpected[ui]) << ui;
    EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 6), 0u);
    // Blocks 2 and 4 are marked by now, but the totals are stored only when a scan reaches its
    // end.
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, 0);
}

// The whole internal memory, once: a few seconds on the emulator.
TEST_F(ScanEmuTest, WholeInternalMemory) {
    CEmuOptions cOptions;
    cOptions.auiBadInternal = {2, 1023};
    cOptions.auiStuck0Internal = {512};
    StartProbed(cOptions, FALSE);
    // Taken after the probe, which may itself have written block 0, so only erases by the scan
    // count.
    uint64_t ulErase0 = m_pEmu->GetEraseCount(FALSE, 0);
    EXPECT_TRUE(m_pZelk->MarkBadBlocks(CProgressLog::Record));
    ExpectNoViolation();
    // 1024 blocks less block 0. ASSERT, since front() and back() need a list that is not empty.
    ASSERT_EQ(CProgressLog::Calls().size(), 1023u);
    EXPECT_EQ(CProgressLog::Calls().front(), std::make_pair(1, 1024));
    EXPECT_EQ(CProgressLog::Calls().back(), std::make_pair(1023, 1024));
    EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 0), ulErase0) << "block 0 is never written";
    UINT uiBad = 0;
    // Counting over the whole map catches a bad mark on any block besides the three named below.
    for (UINT ui = 0; ui < CDIRBLOCK_MAX32KBLOCK; ui++) uiBad += State(ui) == BLOCKSTATE_BAD;
    EXPECT_EQ(uiBad, 3u);
    EXPECT_EQ(State(2), BLOCKSTATE_BAD);
    EXPECT_EQ(State(512), BLOCKSTATE_BAD);
    EXPECT_EQ(State(1023), BLOCKSTATE_BAD);
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockBad, 3);
    EXPECT_EQ(m_pZelk->m_cDirBlock.m_cDirHeader.m_usCount32KBlockUsed, 3);
}

}  // namespace
