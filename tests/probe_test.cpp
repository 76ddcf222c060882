// The device probe on a small player behind the scripted port: the card's
// size from its device code, and block 0 kept whatever the test's outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/pattern.h"
#include "support/scripted_port.h"
#include "support/zelk_under_test.h"

namespace {

// Drives CheckPresent, which saves block 0, writes a test pattern over it, reads that back to
// compare, restores the saved contents and asks the card for its device code. On the scripted
// player, faults come from the ready and program hooks, whose conditions count erases and
// programmed pages to tell the pattern from the write-back. Further fixtures record the link
// traffic, run an emulated player with a bad cell, lost acknowledgements or no card, and compare
// the line printed for a failing stage. A fault has to be armed before the probe runs.
class ProbeTest : public CFakePlayerTest {
protected:
    void SetUp() override {
        CFakePlayerTest::SetUp();
        m_aucDirectory.resize(SIZE32KBLOCK);
        // The value climbs by one every three bytes from 0x40, so byte 300 is 0xA4 where the test
        // pattern has 0x2C. A pattern left behind in block 0 cannot pass for the directory.
        for (size_t ui = 0; ui < m_aucDirectory.size(); ui++) m_aucDirectory[ui] = static_cast<UCHAR>(ui / 3 + 0x40);
        m_pPlayer->SetBlock(0, 0, m_aucDirectory);
        m_pPlayer->SetBlock(1, 0, m_aucDirectory);
    }
    // Runs the probe itself, so callers arm their fault first. They must also have set the count
    // to 77, which is none of the card sizes tested, so that a stored count shows.
    void ExpectDeviceNotFound() {
        EXPECT_FALSE(m_pZelk->CheckPresent());
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_DEVICENOTFOUND);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "device not found");
        EXPECT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, 77u) << "a failed probe stores no count";
    }

    std::vector<UCHAR> m_aucDirectory;
};

TEST_F(ProbeTest, DeviceCodeGivesTheCardSize) {
    // The codes 0x00, 0xFF and 0x76 expect a count of 0 but still a successful probe, even with
    // the card selected: block 0 passing its test decides presence, the code only the size.
    const std::pair<UCHAR, UINT> acCase[] = {{0x75, 1024}, {0xEA, 64},  {0x64, 64}, {0xE3, 128}, {0xE5, 128},
                                             {0xE6, 256},  {0x73, 512}, {0x00, 0},  {0xFF, 0},   {0x76, 0}};
    for (BOOL bExternal : {FALSE, TRUE}) {
        for (const auto& cCase : acCase) {
            m_pZelk->UseExternalFlash(bExternal);
            m_pPlayer->m_ucDevice = cCase.first;
            // Set again in each round, so that a count left by the round before cannot satisfy the
            // check. An expected 0 has to be stored as well.
            m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
            EXPECT_TRUE(m_pZelk->CheckPresent()) << std::hex << int(cCase.first);
            EXPECT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, cCase.second) << std::hex << int(cCase.first);
            EXPECT_EQ(m_pPlayer->Block(bExternal ? 1 : 0, 0), m_aucDirectory);
        }
    }
    // Every row of the card table has its case above, with its count written
    // out here rather than taken from the table.
    for (const CCardDevice& cCardDevice : g_acCardDevice) {
        // Looks from the table back to the cases: a device code added to g_acCardDevice fails here
        // until acCase has a row for it.
        bool bCase = std::any_of(std::begin(acCase), std::end(acCase),
                                 [&](const std::pair<UCHAR, UINT>& c) { return c.first == cCardDevice.ucDevice; });
        EXPECT_TRUE(bCase) << "device code 0x" << std::hex << std::uppercase << int(cCardDevice.ucDevice)
                           << " has no case in this test";
    }
}

TEST_F(ProbeTest, OneDifferentByteOfTheReadBackIsNoDevice) {
    // The first byte, one in the middle and the last. 12345 is byte 57 of page 24 and 32767 is
    // byte 511 of page 63, so a compare that stops short is caught.
    for (size_t uiOffset : {size_t(0), size_t(12345), size_t(SIZE32KBLOCK - 1)}) {
        // The hook below strikes only while the count is under 64. A finished round leaves it at
        // 128, and without this reset the next fault would not fire.
        m_pPlayer->m_iCountProgram = 0;
        m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
        // A stuck bit in block 0, seen only while the pattern is there.
        m_pPlayer->m_fnProgram = [&](const CFakePlayer::KEY& cKey, CFakePlayer::APAGE& aucPage) {
            if (m_pPlayer->m_iCountProgram < 64 && cKey.second == uiOffset / 512) aucPage[uiOffset % 512] ^= 0x10;
        };
        ExpectDeviceNotFound();
        EXPECT_EQ(m_pPlayer->Block(0, 0), m_aucDirectory) << uiOffset;
        // 64 pages of pattern and 64 of write-back: a failed compare does not lead to a second try
        // at the pattern.
        EXPECT_EQ(m_pPlayer->m_iCountProgram, 128);
    }
}

TEST_F(ProbeTest, FailedFirstReadIsNoDeviceAndWritesNothing) {
    m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
    m_pPlayer->m_fnReady = []() { return false; };
    ExpectDeviceNotFound();
    // Without a complete copy of block 0 there is nothing to restore, so the probe has to give up
    // before its first erase.
    EXPECT_EQ(m_pPlayer->m_iCountErase, 0);
    EXPECT_EQ(m_pPlayer->m_iCountProgram, 0);
}

TEST_F(ProbeTest, FailedPatternWriteStillPutsBlockZeroBack) {
    m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
    // The pattern's erases are never acknowledged, though each clears the
    // directory's first 8 KB; the write-back's are.
    m_pPlayer->m_fnReady = [&]() { return m_pPlayer->GetFlashCommand() != 0xD0 || m_pPlayer->m_iCountErase > 3; };
    ExpectDeviceNotFound();
    EXPECT_EQ(m_pPlayer->Block(0, 0), m_aucDirectory);
    // All 64 belong to the write-back, as the pattern gets no further than its first erase. Three
    // unanswered attempts at that erase use up counts 1 to 3; the write-back's first erase is the
    // fourth and is acknowledged.
    EXPECT_EQ(m_pPlayer->m_iCountProgram, 64);
}

TEST_F(ProbeTest, FailedReadBackStillPutsBlockZeroBack) {
    m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
    // Reads fail once the pattern has been programmed, until the write-back.
    m_pPlayer->m_fnReady = [&]() { return m_pPlayer->m_iCountProgram != 64 || m_pPlayer->GetFlashCommand() != 0x00; };
    ExpectDeviceNotFound();
    EXPECT_EQ(m_pPlayer->Block(0, 0), m_aucDirectory);
    // The hook blocks only reads at a count of exactly 64. The write-back uses erase and program
    // commands, so it gets through and takes the count from 64 to 128.
    EXPECT_EQ(m_pPlayer->m_iCountProgram, 128);
}

TEST_F(ProbeTest, FailedWriteBackIsNoDevice) {
    m_pZelk->m_uiCount32KBlockAvailableExternal = 77;
    // The pattern's four erases are acknowledged and its read-back matches. The write-back's first
    // erase is the fifth, and from there nothing is acknowledged, so the probe fails at its last
    // step on block 0.
    m_pPlayer->m_fnReady = [&]() { return m_pPlayer->m_iCountErase < 5; };
    ExpectDeviceNotFound();
}

}  // namespace

namespace {

// The probe's link traffic, recorded on its way to the emulated player,
// which must have seen no violation.
class ProbeLinkTest : public CEmuTest {
protected:
    void SetUp() override {
        Start(CEmuOptions(), TRUE);
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        m_pEmu->Poke32KBlock(FALSE, 0, auc.data());
    }
    void TearDown() override {
        ExpectNoViolation();
        CEmuTest::TearDown();
    }
};

TEST_F(ProbeLinkTest, SuccessfulProbeMakesFourTransfersThenAsksTheCard) {
    EXPECT_TRUE(m_pZelk->CheckPresent());
    std::vector<CLinkOp> acOp = DecodeLink(m_pRecorder->m_acAccess);
    std::vector<CFlashOp> acFlashOp = DecodeFlashOps(acOp);
    std::vector<UCHAR> aucCommand;
    // Runs of the same command shrink to one entry: 64 page reads leave a single 0x00, four erases
    // a single 0x60 and 64 programs a single 0x80.
    for (const CFlashOp& cOp : acFlashOp)
        if (aucCommand.empty() || aucCommand.back() != cOp.ucCommand) aucCommand.push_back(cOp.ucCommand);
    EXPECT_EQ(aucCommand, (std::vector<UCHAR>{0x00, 0x60, 0x80, 0x00, 0x60, 0x80, 0x90}));
    // The pattern went out first, the saved contents last.
    for (int iA = 0; iA < 64; iA++) {
        // The saving read's 64 pages and the four erases come before, so the pattern's pages are
        // operations 68 to 131.
        const std::vector<UCHAR>& aucPattern = acFlashOp[64 + 4 + iA].aucStream;
        // The pattern starts over on each page and wraps after 255, so byte 300 is 0x2C.
        for (int iB = 0; iB < 512; iB++) ASSERT_EQ(aucPattern[iB], static_cast<UCHAR>(iB)) << iA;
    }
    // The identification query, always to the card, ends the probe: two
    // byte reads and no IOOutro.
    std::vector<CLinkOp> acTail(acOp.end() - 7 - 16, acOp.end());
    const char acKind[] = "KBKBKBK";
    const UCHAR aucValue[] = {0xAB, 0x04, 0xA1, 0x90, 0xA2, 0x00, 0xA0};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(acTail[i].cOp, acKind[i]) << i;
        EXPECT_EQ(acTail[i].ucValue, aucValue[i]) << i;
    }
    // Two bytes at eight operations each fill the last 16 places. Anything sent after them would
    // shift the tail and fail the checks above.
    for (int i = 7; i < 23; i++) EXPECT_TRUE(acTail[i].cOp == 'C' || acTail[i].cOp == 'S');
    EXPECT_EQ(acFlashOp.back().ucSelect, 0x04);
}

class ProbeEmuTest : public CEmuTest {};

std::vector<UCHAR> Directory() {
    std::vector<UCHAR> auc(SIZE32KBLOCK);
    // Every byte odd, so that a cell stuck at 1 in bit 0 keeps it.
    for (size_t ui = 0; ui < auc.size(); ui++) auc[ui] = static_cast<UCHAR>((ui * 5) | 1);
    return auc;
}

TEST_F(ProbeEmuTest, CardSizeFromTheEmulatedCard) {
    // With EMU_NO_CARD and internal memory selected the probe still succeeds; only the count is 0.
    const std::pair<int, UINT> acCase[] = {{0x75, 1024}, {0xEA, 64}, {0x64, 64}, {0xE6, 256}, {EMU_NO_CARD, 0}};
    for (const auto& cCase : acCase) {
        for (BOOL bExternal : {FALSE, TRUE}) {
            CEmuOptions cOptions;
            cOptions.iCardDeviceCode = cCase.first;
            Start(cOptions);
            // The round skipped here is the last one, so what its Start set up is left to the
            // TearDown that gtest calls after the test body.
            if (bExternal && cCase.first == EMU_NO_CARD) continue;
            std::vector<UCHAR> auc = Directory();
            m_pEmu->Poke32KBlock(bExternal, 0, auc.data());
            m_pZelk->UseExternalFlash(bExternal);
            EXPECT_TRUE(m_pZelk->CheckPresent()) << cCase.first;
            ExpectNoViolation();
            EXPECT_EQ(m_pZelk->m_uiCount32KBlockAvailableExternal, cCase.second) << cCase.first;
            EXPECT_EQ(Peek(bExternal, 0), auc);
            // Called by hand because the next round calls Start again with other options.
            TearDown();
        }
    }
}

TEST_F(ProbeEmuTest, NoCardMeansNoPlayerWhenTheCardIsSelected) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = EMU_NO_CARD;
    Start(cOptions);
    m_pZelk->UseExternalFlash(TRUE);
    EXPECT_FALSE(m_pZelk->CheckPresent());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_DEVICENOTFOUND);
    ExpectNoViolation();
}

TEST_F(ProbeEmuTest, BadCellInBlockZeroFailsTheCompareAndKeepsTheDirectory) {
    CEmuOptions cOptions;
    // The pattern's even bytes cannot survive a bit 0 stuck at 1, so the compare fails, while the
    // directory's odd bytes come back intact.
    cOptions.auiBadInternal = {0};
    Start(cOptions);
    std::vector<UCHAR> auc = Directory();
    m_pEmu->Poke32KBlock(FALSE, 0, auc.data());
    EXPECT_FALSE(m_pZelk->CheckPresent());
    EXPECT_STREQ(m_pZelk->GetErrorStr(), "device not found");
    ExpectNoViolation();
    EXPECT_EQ(Peek(FALSE, 0), auc);
    // Four erases of 8 KB for the pattern and four for the write-back.
    EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 0), 8u);
}

TEST_F(ProbeEmuTest, LinkLostDuringTheReadBackStillRestoresBlockZero) {
    Start(CEmuOptions());
    std::vector<UCHAR> auc = Directory();
    m_pEmu->Poke32KBlock(FALSE, 0, auc.data());
    // Read 128 and write 4 + 64 acknowledgements, then the read-back's
    // three attempts go unanswered.
    m_pEmu->SetFaultStopAcksAfter(128 + 68, 3);
    // Each of the 64 pages read waits twice, after its address and after its data, which gives the
    // 128. Only three waits are lost, so the write-back is acknowledged again.
    EXPECT_FALSE(m_pZelk->CheckPresent());
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_DEVICENOTFOUND);
    ExpectNoViolation();
    EXPECT_EQ(Peek(FALSE, 0), auc);
    EXPECT_EQ(m_pEmu->GetEraseCount(FALSE, 0), 8u) << "the pattern, then the write-back";
}

}  // namespace

namespace {

// With -v a failing probe prints one line naming the stage that failed,
// before its caller prints "device not found"; without -v it prints nothing.
std::string Hex(UCHAR uc) {
    char sz[3];
    snprintf(sz, sizeof(sz), "%02X", uc);
    return sz;
}

class ProbeStageTest : public ProbeTest {
protected:
    // The page within its 32 KB block that the player was last addressed at.
    ULONG AddressedPage() const { return m_pPlayer->GetAddressed().second % 64; }
    std::string ProbeAndCapture(BOOL bVerbose) {
        m_pZelk->SetVerbose(bVerbose);
        // Starts as TRUE, so the check below fails unless the probe ran and reported a failure.
        BOOL bResult = TRUE;
        std::string sOut = CaptureStdout([&]() { bResult = m_pZelk->CheckPresent(); });
        EXPECT_FALSE(bResult);
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_DEVICENOTFOUND);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "device not found");
        return sOut;
    }
};

// The player is replaced in each round before fnArm is called, so fnArm has to reach it through
// m_pPlayer at that time and not hold a pointer taken earlier.
struct CStageCase {
    const char* pszName;
    BOOL bExternal;
    // Arms the fault on the player.
    std::function<void()> fnArm;
    // Expected with verbose on, without the closing newline, which the loop adds.
    std::string sLine;
};

TEST_F(ProbeStageTest, EachFailingStageIsNamed) {
    // 1000 cut to a byte is 0xE8 (1000 - 3 * 256 = 232). With bit 0x10 flipped it reads back as
    // 0xF8.
    const UCHAR ucAt1000 = static_cast<UCHAR>(1000);
    const CStageCase acCase[] = {
        {"no answer at all", FALSE, [this]() { m_pPlayer->m_fnReady = []() { return false; }; },
         "probe: reading block 0 timed out at page 0, after the page address"},
        {"the first read stops at page 7", FALSE,
         [this]() {
             m_pPlayer->m_fnReady = [this]() {
                 return !(m_pPlayer->GetFlashCommand() == 0x00 && AddressedPage() == 7);
             };
         },
         "probe: reading block 0 timed out at page 7, after the page address"},
        {"the first read's page 2 never ends", FALSE,
         [this]() {
             // A page's read waits twice under flash command 0x00. The 0xA0 condition picks the
             // wait after the data; without it page 2 would already time out after its address.
             m_pPlayer->m_fnReady = [this]() {
                 return !(m_pPlayer->GetFlashCommand() == 0x00 && m_pPlayer->GetCommand() == 0xA0 &&
                          AddressedPage() == 2);
             };
         },
         "probe: reading block 0 timed out at page 2, after the page's 528 bytes"},
        {"the pattern's erases", FALSE,
         [this]() {
             m_pPlayer->m_fnReady = [this]() {
                 return m_pPlayer->GetFlashCommand() != 0xD0 || m_pPlayer->m_iCountErase > 3;
             };
         },
         "probe: writing the test pattern to block 0 timed out at page 0, after the erase command"},
        {"the pattern's page 9", FALSE,
         [this]() {
             // Three attempts at the pattern, each beginning with four erases, make 12. The
             // write-back's erases count from 13, so its own page 9 is acknowledged and the line
             // reports no second failure.
             m_pPlayer->m_fnReady = [this]() {
                 return !(m_pPlayer->GetFlashCommand() == 0x10 && AddressedPage() == 9 &&
                          m_pPlayer->m_iCountErase <= 12);
             };
         },
         "probe: writing the test pattern to block 0 timed out at page 9, after the program command"},
        {"the read-back's page 3", FALSE,
         [this]() {
             // A program count of 64 holds only between the pattern and the write-back, so page 3
             // of the first read still succeeds.
             m_pPlayer->m_fnReady = [this]() {
                 return !(m_pPlayer->m_iCountProgram == 64 && m_pPlayer->GetFlashCommand() == 0x00 &&
                          AddressedPage() == 3);
             };
         },
         "probe: reading the test pattern back timed out at page 3, after the page address"},
        {"a byte of the read-back", FALSE,
         [this]() {
             // Byte 1000 is byte 488 of page 1. The limit of 64 leaves the write-back's pages
             // unchanged.
             m_pPlayer->m_fnProgram = [this](const CFakePlayer::KEY& cKey, CFakePlayer::APAGE& aucPage) {
                 if (m_pPlayer->m_iCountProgram < 64 && cKey.second == 1000 / 512) aucPage[1000 % 512] ^= 0x10;
             };
         },
         "probe: the test pattern read back differs at byte 1000: wrote 0x" + Hex(ucAt1000) + ", read 0x" +
             Hex(static_cast<UCHAR>(ucAt1000 ^ 0x10))},
        {"the write-back", FALSE,
         [this]() { m_pPlayer->m_fnReady = [this]() { return m_pPlayer->m_iCountErase < 5; }; },
         "probe: writing block 0 back timed out at page 0, after the erase command"},
        {"the pattern's erases and the write-back", FALSE,
         [this]() { m_pPlayer->m_fnReady = [this]() { return m_pPlayer->GetFlashCommand() != 0xD0; }; },
         "probe: writing the test pattern to block 0 timed out at page 0, after the erase command; writing block 0 "
         "back failed too"},
        {"no card", TRUE,
         [this]() {
             // The reads time out here just as for a known card that does not answer; the
             // identification bytes are what make the line say there is no card.
             m_pPlayer->m_fnReady = []() { return false; };
             m_pPlayer->m_ucMaker = m_pPlayer->m_ucDevice = 0xFF;
         },
         "probe: the card's identification is FF FF: no card"},
        {"a card of unknown size", TRUE,
         [this]() {
             m_pPlayer->m_fnReady = []() { return false; };
             m_pPlayer->m_ucDevice = 0x12;
         },
         "probe: the card's identification is EC 12: unknown device code 0x12"},
        {"a known card that does not answer", TRUE, [this]() { m_pPlayer->m_fnReady = []() { return false; }; },
         "probe: reading block 0 timed out at page 0, after the page address"},
    };
    for (const CStageCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszName);
        for (BOOL bVerbose : {TRUE, FALSE}) {
            // A new player for each round, so that the counters and hooks of the round before do
            // not carry over. The block has to be filled and the fault armed again after it.
            m_pPlayer.reset(new CFakePlayer(m_pPort));
            m_pPlayer->SetBlock(cCase.bExternal ? 1 : 0, 0, m_aucDirectory);
            m_pZelk->UseExternalFlash(cCase.bExternal);
            cCase.fnArm();
            // The whole output is compared, so a second line, or anything printed with verbose
            // off, fails too.
            EXPECT_EQ(ProbeAndCapture(bVerbose), bVerbose ? cCase.sLine + "\n" : "");
        }
    }
}

}  // namespace
