// Block transmit and receive, checked on what crossed the link: address
// bytes, streamed pages and trailers, retries on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/pattern.h"
#include "support/scripted_port.h"
#include "support/zelk_under_test.h"

namespace {

// The flash commands of one kind in a run of recorded accesses.
std::vector<CFlashOp> FlashOpsOf(const std::vector<CAccess>& acAccess, UCHAR ucCommand) {
    // The accesses are decoded twice, first into link operations and then into flash commands, and
    // the matches keep the order in which they crossed the link. Callers rely on that order, since
    // they use the index in the result as the page or erase step.
    std::vector<CFlashOp> acOp;
    for (const CFlashOp& cOp : DecodeFlashOps(DecodeLink(acAccess)))
        if (cOp.ucCommand == ucCommand) acOp.push_back(cOp);
    return acOp;
}

// Block transfers on a scripted port, for the tests that choose the status
// values.
class BlockTest : public CScriptedPortTest {
protected:
    std::vector<CFlashOp> FlashOps(UCHAR ucCommand) { return FlashOpsOf(m_pPort->m_acAccess, ucCommand); }
    // Each attempt at a transfer opens the link once, and this counts the openings by their
    // command byte 0xAE. The retry tests read the result as the number of attempts made.
    int CountIOIntro() {
        int iCount = 0;
        for (const CLinkOp& cOp : DecodeLink(m_pPort->m_acAccess))
            if (cOp.cOp == 'K' && cOp.ucValue == 0xAE) iCount++;
        return iCount;
    }
};

// Block transfers on the emulated player (with a card of 1024 blocks), the
// link traffic recorded on its way there; the player must have seen no
// violation.
class BlockLinkTest : public CEmuTest {
protected:
    // The second argument of Start turns on the recorder that FlashOps reads. The card must be
    // present because many of these tests switch to the external memory.
    void SetUp() override {
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = 0x75;
        Start(cOptions, TRUE);
    }
    // The violation check runs before the base class teardown, while the player it asks is still
    // there. Because it sits here, a test in this class need not check for itself.
    void TearDown() override {
        ExpectNoViolation();
        CEmuTest::TearDown();
    }
    std::vector<CFlashOp> FlashOps(UCHAR ucCommand) { return FlashOpsOf(m_pRecorder->m_acAccess, ucCommand); }
};

// A block of one repeated byte gives 64 identical pages, so a single expected trailer holds for
// all of them.
std::vector<UCHAR> Filled(UCHAR uc) { return std::vector<UCHAR>(SIZE32KBLOCK, uc); }

// A page is numbered block * 64 + page, and the last three fields are the pieces of that number as
// sent. ucLo is its low 8 bits. In the internal memory ucMid holds the next 6 bits and ucHi what
// is above them; for the card ucMid holds 8 bits and ucHi is the fixed value 0x04.
struct CAddressCase {
    BOOL bExternal;
    UINT uiPos32KBlock;
    int iPage;
    UCHAR ucHi;
    UCHAR ucLo;
    UCHAR ucMid;
};

// Block 300, page 5 is page 300 * 64 + 5 = 19205 = 0x4B05. Internally that splits into select
// 0x01, low 0x05 and middle 0x0B, as 0x4B is 1 * 64 + 0x0B; on the card the middle byte is 0x4B
// whole. Blocks 255 and 256 stand on either side of the point where the internal select value goes
// from 0 to 1.
TEST_F(BlockLinkTest, ReadAddressesEveryPageOfTheBlock) {
    const CAddressCase acCase[] = {
        {FALSE, 0, 0, 0x00, 0x00, 0x00},    {TRUE, 0, 0, 0x04, 0x00, 0x00},      {FALSE, 300, 5, 0x01, 0x05, 0x0B},
        {TRUE, 300, 5, 0x04, 0x05, 0x4B},   {FALSE, 255, 63, 0x00, 0xFF, 0x3F},  {FALSE, 256, 0, 0x01, 0x00, 0x00},
        {TRUE, 1023, 63, 0x04, 0xFF, 0xFF}, {FALSE, 1023, 63, 0x03, 0xFF, 0x3F},
    };
    std::vector<UCHAR> auc(SIZE32KBLOCK);
    for (const CAddressCase& cCase : acCase) {
        // The recorder keeps adding to one list, so it is emptied before each case; otherwise the
        // index into the reads would find those of an earlier case.
        m_pRecorder->m_acAccess.clear();
        m_pZelk->UseExternalFlash(cCase.bExternal);
        ASSERT_TRUE(m_pZelk->Rx32KBlock(auc.data(), cCase.uiPos32KBlock));
        std::vector<CFlashOp> acRead = FlashOps(0x00);
        ASSERT_EQ(acRead.size(), 64u);
        const CFlashOp& cOp = acRead[cCase.iPage];
        EXPECT_EQ(cOp.ucSelect, cCase.ucHi) << cCase.uiPos32KBlock;
        // The first address byte is 0x00, so a read starts at the beginning of the page and runs
        // through data and trailer in one go.
        EXPECT_EQ(cOp.aucAddress, (std::vector<UCHAR>{0x00, cCase.ucLo, cCase.ucMid})) << cCase.uiPos32KBlock;
    }
}

// An erase step covers 16 pages in the internal memory and 32 on the card, so the 64 pages of a
// block take four steps or two. Block 300 starts at page 19200 = 0x4B00, which gives the low bytes
// 0x00, 0x10, 0x20, 0x30 or 0x00, 0x20. Erase addresses have two bytes, without the leading 0x00
// of reads and programs.
TEST_F(BlockLinkTest, EraseAndProgramAddresses) {
    struct CCase {
        BOOL bExternal;
        std::vector<std::vector<UCHAR>> aaucErase;
        UCHAR ucHi;
        UCHAR ucMid;
    };
    const CCase acCase[] = {
        {FALSE, {{0x00, 0x0B}, {0x10, 0x0B}, {0x20, 0x0B}, {0x30, 0x0B}}, 0x01, 0x0B},
        {TRUE, {{0x00, 0x4B}, {0x20, 0x4B}}, 0x04, 0x4B},
    };
    std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
    for (const CCase& cCase : acCase) {
        m_pRecorder->m_acAccess.clear();
        m_pZelk->UseExternalFlash(cCase.bExternal);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 300, CZELK_NOBLOCK, CZELK_NOBLOCK));
        std::vector<CFlashOp> acErase = FlashOps(0x60);
        ASSERT_EQ(acErase.size(), cCase.aaucErase.size());
        for (size_t ui = 0; ui < acErase.size(); ui++) {
            EXPECT_EQ(acErase[ui].ucSelect, cCase.ucHi);
            EXPECT_EQ(acErase[ui].aucAddress, cCase.aaucErase[ui]);
        }
        std::vector<CFlashOp> acProgram = FlashOps(0x80);
        ASSERT_EQ(acProgram.size(), 64u);
        for (size_t ui = 0; ui < acProgram.size(); ui++) {
            EXPECT_EQ(acProgram[ui].ucSelect, cCase.ucHi);
            // The block's first page has the low byte 0x00, so the low byte of each program
            // address equals the page index, 0 to 63, and the middle byte does not change within
            // the block.
            EXPECT_EQ(acProgram[ui].aucAddress, (std::vector<UCHAR>{0x00, static_cast<UCHAR>(ui), cCase.ucMid}));
            // The size is asserted before the stream is compared, since std::equal reads 512 bytes
            // from it unchecked. The 528 bytes are 512 of data and the 16 of the trailer.
            ASSERT_EQ(acProgram[ui].aucStream.size(), 528u);
            EXPECT_TRUE(
                std::equal(auc.begin() + ui * 512, auc.begin() + ui * 512 + 512, acProgram[ui].aucStream.begin()));
        }
        // The erases come first, then the programs.
        std::vector<CFlashOp> acAll = DecodeFlashOps(DecodeLink(m_pRecorder->m_acAccess));
        // All erases must precede the first program, because an erase step takes in 16 or 32 pages
        // and would wipe any of them already programmed.
        for (size_t ui = 0; ui < cCase.aaucErase.size(); ui++) EXPECT_EQ(acAll[ui].ucCommand, 0x60);
    }
}

// One expected trailer for a block whose bytes are all ucFill. Offsets 0 to 5 depend on uiNext, 6
// to 11 on uiPrev, 12 and 13 hold the checksum and 14 and 15 depend on uiPrev again, with the low
// byte first in each number.
struct CTrailerCase {
    BOOL bExternal;
    UINT uiPrev;
    UINT uiNext;
    UCHAR ucFill;
    const char* pszTrailer;  // hexadecimal, offset 0 first
};

// strtoul skips the blanks between the numbers and moves pszEnd past each one it reads. When it
// finds no further number it leaves pszEnd at the start, and that ends the loop; an empty string
// therefore gives an empty vector.
std::vector<UCHAR> FromHex(const char* psz) {
    std::vector<UCHAR> auc;
    for (char* pszEnd = nullptr;; psz = pszEnd) {
        ULONG ul = strtoul(psz, &pszEnd, 16);
        if (pszEnd == psz) return auc;
        auc.push_back(static_cast<UCHAR>(ul));
    }
}

// For N = 302 offsets 0 to 3 hold 302 * 0x4000 = 0x4B8000, sent as 00 80 4B 00. The internal
// memory then repeats bits 8 to 15 of the block number twice, here 01 01, while the card has 00 00
// there and 01 at offset 3. P = 300 fills offsets 6 to 11 in the same way. A neighbour of 0xFFFF
// turns its whole part to FF.
TEST_F(BlockLinkTest, TrailersCarryChecksumAndChain) {
    const CTrailerCase acCase[] = {
        {FALSE, 300, 302, 0xFF, "00 80 4B 00 01 01 00 00 4B 00 01 01 00 01 00 2C"},
        {TRUE, 300, 302, 0xFF, "00 80 4B 01 00 00 00 00 4B 01 00 00 00 01 00 2C"},
        {FALSE, 0xFFFF, 0xFFFF, 0x00, "FF FF FF FF FF FF FF FF FF FF FF FF 00 00 FF FF"},
        {TRUE, 0xFFFF, 0xFFFF, 0x00, "FF FF FF FF FF FF FF FF FF FF FF FF 00 00 FF FF"},
        {FALSE, 0, 0, 0x00, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {TRUE, 0, 0, 0x00, "00 00 00 01 00 00 00 00 00 01 00 00 00 00 00 00"},
        // Only the low 16 bits of P * 256: P = 44 gives the 0x2C00 of P = 300.
        {FALSE, 44, 0xFFFF, 0xAA, "FF FF FF FF FF FF 00 00 0B 00 00 00 00 56 00 2C"},
        // The no-block values only for exactly 0xFFFF.
        {FALSE, 0xFFFE, 0x10000, 0x55, "00 00 00 40 00 00 00 80 FF 3F FF FF 00 AB 00 FE"},
    };
    for (const CTrailerCase& cCase : acCase) {
        m_pRecorder->m_acAccess.clear();
        m_pZelk->UseExternalFlash(cCase.bExternal);
        std::vector<UCHAR> auc = Filled(cCase.ucFill);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 7, cCase.uiPrev, cCase.uiNext));
        std::vector<CFlashOp> acProgram = FlashOps(0x80);
        ASSERT_EQ(acProgram.size(), 64u);
        // Every page of the block carries the same trailer, since the neighbours belong to the
        // block and the uniform fill gives each page the same checksum.
        for (const CFlashOp& cOp : acProgram) {
            ASSERT_EQ(cOp.aucStream.size(), 528u);
            EXPECT_EQ(std::vector<UCHAR>(cOp.aucStream.begin() + 512, cOp.aucStream.end()), FromHex(cCase.pszTrailer))
                << "P " << cCase.uiPrev << " N " << cCase.uiNext << " external " << cCase.bExternal;
        }
    }
}

// The checksum is the negated sum of the page's 256 words, cut to 16 bits. For 0xAA the sum is
// 0xAAAA * 256, whose low 16 bits are 0xAA00, and 0x10000 - 0xAA00 = 0x5600. For 0x00 the sum is 0
// and so is the checksum.
TEST_F(BlockLinkTest, UniformPagesHaveTheKnownChecksums) {
    const std::pair<UCHAR, USHORT> acCase[] = {{0x00, 0x0000}, {0xFF, 0x0100}, {0xAA, 0x5600}, {0x55, 0xAB00}};
    for (const auto& cCase : acCase) {
        m_pRecorder->m_acAccess.clear();
        std::vector<UCHAR> auc = Filled(cCase.first);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 1, CZELK_NOBLOCK, CZELK_NOBLOCK));
        std::vector<UCHAR> aucStream = FlashOps(0x80)[0].aucStream;
        // Stream offset 524 is 512 + 12, the checksum's place in the trailer, with its low byte
        // first.
        EXPECT_EQ(aucStream[524] | (aucStream[525] << 8), cCase.second) << int(cCase.first);
    }
}

// Here the data varies, so the pages are summed as a reader would check them: 256 words, low byte
// first, plus the stored checksum must come to 0 modulo 0x10000. Swapped bytes in the words or in
// the checksum would not show with uniform pages of data, but they do here.
TEST_F(BlockLinkTest, EachPageAndItsChecksumSumToZero) {
    std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
    ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 2, 1, 3));
    for (const CFlashOp& cOp : FlashOps(0x80)) {
        UINT uiSum = 0;
        for (size_t ui = 0; ui < 512; ui += 2) uiSum += cOp.aucStream[ui] | (cOp.aucStream[ui + 1] << 8);
        uiSum += cOp.aucStream[524] | (cOp.aucStream[525] << 8);
        EXPECT_EQ(uiSum & 0xFFFF, 0u);
    }
}

// A streamed byte takes three accesses: the data, one control write and one status read. The
// control value alternates between 0x00 and 0x04, so each byte makes a single change, where a byte
// sent the ordinary way needs two control writes.
TEST_F(BlockLinkTest, StreamedBytesAreMarkedByOneControlChangeEach) {
    std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
    ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 2, 1, 3));
    const std::vector<CAccess>& acAccess = m_pRecorder->m_acAccess;
    int iRuns = 0;
    for (size_t ui = 0; ui + 2 < acAccess.size(); ui++) {
        bool bCommandA3 = acAccess[ui].cKind == 'D' && acAccess[ui].ucValue == 0xA3 && acAccess[ui + 1].ucValue == 0x0C;
        if (!bCommandA3) continue;
        iRuns++;
        // Command 0xA3 itself takes three accesses, the data and the control writes 0x0C and 0x04.
        // It leaves the control at 0x04, which is why the first streamed byte, with an even index,
        // changes it to 0x00.
        size_t uiAt = ui + 3;
        // The data and the trailer are two runs, and the count starts again at 0 for the second.
        // As 512 is even, the first run ends on 0x04 and the alternation goes on across the join.
        for (int iRun : {512, 16}) {
            for (int iB = 0; iB < iRun; iB++, uiAt += 3) {
                ASSERT_EQ(acAccess[uiAt].cKind, 'D');
                ASSERT_EQ(acAccess[uiAt + 1].cKind, 'C');
                ASSERT_EQ(acAccess[uiAt + 1].ucValue, (iB & 1) ? 0x04 : 0x00) << iB;
                ASSERT_EQ(acAccess[uiAt + 2].cKind, 'S');
            }
        }
        // Then the program confirm, with no other access between.
        EXPECT_TRUE(acAccess[uiAt] == (CAccess{'D', 0xA1}));
    }
    // Without this count the test would pass if no 0xA3 command were found at all. One run is due
    // for each page of the block.
    EXPECT_EQ(iRuns, 64);
}

// The erase and program sequences written out access for access, the
// status clock-out after each included (a player that is always ready).
TEST_F(BlockTest, EraseAndProgramSequencesAccessForAccess) {
    std::vector<CAccess> acExpected;
    // A command and a data byte differ only in the first control write, 0x0C against 0x00; both
    // return the control to 0x04 before the next byte.
    auto Command = [&](UCHAR uc) { acExpected.insert(acExpected.end(), {{'D', uc}, {'C', 0x0C}, {'C', 0x04}}); };
    auto Data = [&](UCHAR uc) { acExpected.insert(acExpected.end(), {{'D', uc}, {'C', 0x00}, {'C', 0x04}}); };
    auto Reads = [&](int iCount) { acExpected.insert(acExpected.end(), static_cast<size_t>(iCount), {'S', 0x08}); };
    // The clock-out holds the control low and then high for 100 status reads each, so both halves
    // are checked for length as well as order.
    auto ClockOut = [&]() {
        acExpected.push_back({'C', 0x00});
        Reads(100);
        acExpected.push_back({'C', 0x04});
        Reads(100);
    };
    // Block 1 of the internal memory: pages 64 to 127, erased in four steps.
    for (UCHAR ucLo : {0x40, 0x50, 0x60, 0x70}) {
        // The comma operator runs these calls from left to right, so the expected accesses are
        // appended in the order written. The single status read after 0xD0 is the wait for the
        // erase, which ends at its first look because the player is ready.
        Command(0xAB), Data(0x00), Command(0xA1), Data(0x60), Command(0xA2), Data(ucLo), Data(0x00);
        Command(0xA1), Data(0xD0), Reads(1);
        Command(0xA1), Data(0x70), Command(0xA0), ClockOut();
    }
    // The first page: data all 0x00, trailer with no neighbours.
    Command(0xAB), Data(0x00), Command(0xA1), Data(0x80), Command(0xA2), Data(0x00), Data(0x40), Data(0x00);
    Command(0xA3);
    for (int iB = 0; iB < 512; iB++)
        acExpected.insert(acExpected.end(), {{'D', 0x00}, {'C', UCHAR(iB & 1 ? 0x04 : 0x00)}, {'S', 0x08}});
    const UCHAR aucTrailer[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    // The trailer's index starts at 0 again, as its control values do on the link. Its checksum at
    // offsets 12 and 13 is 0x0000 because the page is all zero.
    for (int iB = 0; iB < 16; iB++)
        acExpected.insert(acExpected.end(), {{'D', aucTrailer[iB]}, {'C', UCHAR(iB & 1 ? 0x04 : 0x00)}, {'S', 0x08}});
    Command(0xA1), Data(0x10), Reads(1);
    Command(0xA1), Data(0x70), Command(0xA0), ClockOut();

    // With this status the port reports ready at every read, so each wait takes one read and each
    // recorded status access has the value 0x08. Any other ready pattern would change the length
    // of the sequence.
    m_pPort->m_ucStatus = 0x08;
    std::vector<UCHAR> auc = Filled(0x00);
    ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 1, CZELK_NOBLOCK, CZELK_NOBLOCK));
    // Opening the link takes this many accesses before the first erase command. The comparison
    // starts right after them, so a change in the opening shifts every access that follows and
    // makes this test fail.
    const size_t uiIntro = 80023;
    const std::vector<CAccess>& acAccess = m_pPort->m_acAccess;
    // The length is asserted first because the loop indexes the recorded accesses unchecked. Only
    // the first page is compared; the accesses of the other 63 come after the expected ones.
    ASSERT_GE(acAccess.size(), uiIntro + acExpected.size());
    for (size_t ui = 0; ui < acExpected.size(); ui++)
        ASSERT_TRUE(acAccess[uiIntro + ui] == acExpected[ui])
            << "access " << ui << ": " << acAccess[uiIntro + ui].cKind << " " << int(acAccess[uiIntro + ui].ucValue);
}

// Three copies are compared: the caller's buffer after the write, the player's memory and the
// block read back. Checking the memory directly keeps a write and a read with the same addressing
// mistake from hiding each other.
TEST_F(BlockLinkTest, RoundTripThroughThePlayerLeavesTheCallersBufferAlone) {
    for (BOOL bExternal : {FALSE, TRUE}) {
        m_pZelk->UseExternalFlash(bExternal);
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 513, 512, 514));
        EXPECT_EQ(auc, MakeBytes(SIZE32KBLOCK));
        EXPECT_EQ(Peek(bExternal, 513), auc);
        // The receive stores exactly the 32 KB: no trailer byte, nothing past it.
        std::vector<UCHAR> aucIn(SIZE32KBLOCK + 64, 0x5A);
        ASSERT_TRUE(m_pZelk->Rx32KBlock(aucIn.data(), 513));
        EXPECT_TRUE(std::equal(auc.begin(), auc.end(), aucIn.begin()));
        EXPECT_EQ(std::vector<UCHAR>(aucIn.begin() + SIZE32KBLOCK, aucIn.end()), std::vector<UCHAR>(64, 0x5A));
    }
}

TEST_F(BlockLinkTest, ReceiveMakesTwoAcknowledgedReadsPerPage) {
    std::vector<UCHAR> auc(SIZE32KBLOCK);
    ASSERT_TRUE(m_pZelk->Rx32KBlock(auc.data(), 3));
    std::vector<CLinkOp> acOp = DecodeLink(m_pRecorder->m_acAccess);
    // Per page: 8 command and data bytes, then A0 and 528 byte reads of two
    // control writes each; nothing is streamed.
    int iCommand = 0;
    // Reading a byte takes two control writes, so a block needs 64 * 528 * 2 = 67584 of them
    // besides the 5 of the opening. The trailers are read over the link even when the caller does
    // not ask for them.
    int iControl = 0;
    for (const CLinkOp& cOp : acOp) {
        if (cOp.cOp == 'K' || cOp.cOp == 'B') iCommand++;
        if (cOp.cOp == 'C') iControl++;
        EXPECT_NE(cOp.cOp, 'T');
    }
    EXPECT_EQ(iCommand, 6 /* IOIntro */ + 64 * 9);
    EXPECT_EQ(iControl, 5 /* IOIntro */ + 64 * 528 * 2);
}

// A page read is block receive cut to that page: the same IOIntro, then
// exactly the accesses block receive makes for the page, and the trailer
// bytes kept.
TEST_F(BlockTest, PageReadMakesBlockReceivesAccessesForThatPage) {
    // The fake player answers from its own pages on the scripted port, so the recorded status
    // values carry the stored data. The two recordings can match only if both transfers read the
    // same bytes.
    CFakePlayer cPlayer(m_pPort);
    std::vector<UCHAR> aucStored = MakeBytes(64 * 528);
    for (const std::pair<BOOL, UINT>& cCase :
         {std::make_pair(FALSE, 300u), std::make_pair(TRUE, 300u), std::make_pair(FALSE, 1023u)}) {
        m_pZelk->UseExternalFlash(cCase.first);
        for (ULONG ul = 0; ul < 64; ul++) {
            CFakePlayer::APAGE& aucPage = cPlayer.Page(cCase.first ? 1 : 0, cCase.second * 64 + ul);
            // Each page is stored as 528 bytes, data and trailer together, with no regard for a
            // valid trailer, so the test also shows that the trailer is handed over as it was
            // read.
            std::copy(aucStored.begin() + ul * 528, aucStored.begin() + ul * 528 + 528, aucPage.begin());
        }
        m_pPort->m_acAccess.clear();
        std::vector<UCHAR> aucBlock(SIZE32KBLOCK);
        ASSERT_TRUE(m_pZelk->Rx32KBlock(aucBlock.data(), cCase.second));
        const std::vector<CAccess> acBlock = m_pPort->m_acAccess;
        for (UINT uiPage : {0u, 3u, 63u}) {
            m_pPort->m_acAccess.clear();
            std::vector<UCHAR> aucPage(512);
            CEnd512ByteBlock cEnd;
            ASSERT_TRUE(m_pZelk->RxPage(aucPage.data(), cEnd, cCase.second, uiPage));
            const std::vector<CAccess>& acPage = m_pPort->m_acAccess;
            // Block receive: the intro and 64 page reads of one length.
            ASSERT_EQ((acBlock.size() - acPage.size()) % 63, 0u);
            size_t uiPageLength = (acBlock.size() - acPage.size()) / 63;
            size_t uiIntro = acPage.size() - uiPageLength;
            ASSERT_TRUE(std::equal(acBlock.begin(), acBlock.begin() + uiIntro, acPage.begin()));
            auto itBlockPage = acBlock.begin() + uiIntro + uiPage * uiPageLength;
            EXPECT_TRUE(std::equal(itBlockPage, itBlockPage + uiPageLength, acPage.begin() + uiIntro))
                << "block " << cCase.second << " page " << uiPage;
            auto itStored = aucStored.begin() + uiPage * 528;
            EXPECT_TRUE(std::equal(itStored, itStored + 512, aucPage.begin()));
            EXPECT_TRUE(std::equal(itStored + 512, itStored + 528, reinterpret_cast<const UCHAR*>(&cEnd)));
            // On a link left open, the page's accesses alone.
            m_pPort->m_acAccess.clear();
            // The last argument says that the link is already open, so the recording must hold the
            // L accesses of the page and nothing of the opening.
            ASSERT_TRUE(m_pZelk->RxPage(aucPage.data(), cEnd, cCase.second, uiPage, TRUE));
            EXPECT_TRUE(m_pPort->m_acAccess.size() == uiPageLength &&
                        std::equal(itBlockPage, itBlockPage + uiPageLength, m_pPort->m_acAccess.begin()))
                << "block " << cCase.second << " page " << uiPage << " on an open link";
        }
    }
}

// The three retried transfers: a block write, a block read and a read of
// one page (page 0 of the block, with its trailer).
struct CFailCase {
    // bTx takes precedence over bPage in Transfer. Both kinds of read share one error ID and one
    // text, so a caller cannot tell from the error whether a block or a page was asked for.
    bool bTx;
    bool bPage;
    int iErrorID;
    const char* pszError;
};
const CFailCase g_acFailCase[] = {
    {true, false, CZELK_ERROR_TXBLOCKRETRY, "too many retries for tx block"},
    {false, false, CZELK_ERROR_RXBLOCKRETRY, "too many retries for rx block"},
    {false, true, CZELK_ERROR_RXBLOCKRETRY, "too many retries for rx block"},
};

// This lets one loop drive all three transfers. The trailer of a page read is dropped here and the
// writes use block 0 as both neighbours, as these tests look only at the outcome and the data.
BOOL Transfer(CZelkUnderTest& cZelk, const CFailCase& cCase, UCHAR* pauc, UINT uiPos) {
    CEnd512ByteBlock cEnd;
    if (cCase.bTx) return cZelk.Tx32KBlock(pauc, uiPos, 0, 0);
    if (cCase.bPage) return cZelk.RxPage(pauc, cEnd, uiPos, 0);
    return cZelk.Rx32KBlock(pauc, uiPos);
}

// The bytes a case reads or writes.
size_t TransferSize(const CFailCase& cCase) { return cCase.bPage ? 512 : SIZE32KBLOCK; }

TEST_F(BlockTest, ThreeAttemptsWithPausesThenTheError) {
    for (const CFailCase& cCase : g_acFailCase) {
        m_pPort->m_acAccess.clear();
        // 0xF7 is every bit except 0x08, the value that stands for ready in the other tests, so
        // each wait runs to its limit.
        m_pPort->m_ucStatus = 0xF7;  // never ready
        uint64_t ulLastRead = 0;
        // The hook notes the time of the latest status read, in milliseconds. The check that the
        // clock has moved on by another second after it shows that the pause follows the last
        // attempt too.
        m_pPort->m_fnStatus = [&]() -> UCHAR {
            ulLastRead = m_pPort->m_ulClockUs / 1000;
            return 0xF7;
        };
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        uint64_t ulStart = NowMs();
        EXPECT_FALSE(Transfer(*m_pZelk, cCase, auc.data(), 9));
        EXPECT_EQ(m_pZelk->GetErrorID(), cCase.iErrorID);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), cCase.pszError);
        EXPECT_EQ(CountIOIntro(), 3);
        // Each attempt ends at its first acknowledgement.
        EXPECT_EQ(FlashOps(cCase.bTx ? 0x60 : 0x00).size(), 3u);
        EXPECT_EQ(FlashOps(0x80).size(), 0u);
        // Three one-second waits and three one-second pauses, the last pause
        // after the last attempt.
        EXPECT_GE(NowMs(), ulStart + 6000);
        EXPECT_GE(NowMs(), ulLastRead + 1000);
        // The upper bound allows 200 ms per attempt for the rest of the work, so a fourth attempt
        // or a longer wait would break it.
        EXPECT_LT(NowMs(), ulStart + 6000 + 3 * 200);
    }
}

TEST_F(BlockTest, SecondAttemptSucceedsWithoutRecordingAnError) {
    for (const CFailCase& cCase : g_acFailCase) {
        m_pPort->m_acAccess.clear();
        CFakePlayer cPlayer(m_pPort);
        // Ready stays low for the first attempt's wait only.
        uint64_t ulReadyFrom = NowMs() + 1500;
        cPlayer.m_fnReady = [&]() { return NowMs() >= ulReadyFrom; };
        // An error recorded beforehand must still be there afterwards. This shows that a failed
        // attempt records nothing while a later one can still succeed, and that success does not
        // clear the error either.
        m_pZelk->LogError(CZELK_ERROR_FILENOTFOUND, "earlier failure");
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        if (!cCase.bTx) cPlayer.SetBlock(0, 9, auc);
        std::vector<UCHAR> aucIn(SIZE32KBLOCK, 0);
        EXPECT_TRUE(Transfer(*m_pZelk, cCase, cCase.bTx ? auc.data() : aucIn.data(), 9));
        EXPECT_EQ(CountIOIntro(), 2);
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_FILENOTFOUND);
        EXPECT_STREQ(m_pZelk->GetErrorStr(), "earlier failure");
        if (cCase.bTx)
            EXPECT_EQ(cPlayer.Block(0, 9), auc);
        else
            EXPECT_TRUE(std::equal(aucIn.begin(), aucIn.begin() + TransferSize(cCase), auc.begin()));
    }
}

// Block 1024 would start at page 65536, one past what 16 bits hold. For 0x80000000 the product
// with 64 is 0 in 32 bits, so a limit checked only after multiplying would let it through as block
// 0.
TEST_F(BlockTest, BlockNumbersBeyondTheAddressesAreRefusedUntouched) {
    for (BOOL bExternal : {FALSE, TRUE}) {
        for (UINT uiPos : {1024u, 1025u, 8191u, 0xFFFFu, 0x80000000u}) {
            for (const CFailCase& cCase : g_acFailCase) {
                m_pZelk->UseExternalFlash(bExternal);
                m_pPort->m_ucStatus = 0x08;
                uint64_t ulClockRead = m_pPort->m_ulCountClockRead;
                std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
                EXPECT_FALSE(Transfer(*m_pZelk, cCase, auc.data(), uiPos));
                EXPECT_EQ(m_pZelk->GetErrorID(), cCase.iErrorID);
                EXPECT_STREQ(m_pZelk->GetErrorStr(), cCase.pszError);
                // A refused number must not even open the link, so not one access is recorded. The
                // port reports ready, which means that a transfer let through by mistake would
                // show up here.
                EXPECT_TRUE(m_pPort->m_acAccess.empty()) << uiPos;
                // Refused at once: no pauses.
                EXPECT_EQ(m_pPort->m_ulCountClockRead, ulClockRead);
                EXPECT_EQ(auc, MakeBytes(SIZE32KBLOCK));
            }
        }
    }
}

}  // namespace

namespace {

// These tests start the player themselves, since they need different options, and so each must
// also call ExpectNoViolation itself.
class BlockEmuTest : public CEmuTest {};

TEST_F(BlockEmuTest, RoundTripsInEitherMemory) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0x75;
    Start(cOptions);
    const std::pair<BOOL, UINT> acCase[] = {{FALSE, 0}, {FALSE, 255}, {FALSE, 256}, {FALSE, 1023},
                                            {TRUE, 0},  {TRUE, 300},  {TRUE, 1023}};
    for (const auto& cCase : acCase) {
        m_pZelk->UseExternalFlash(cCase.first);
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        // The block number's low byte goes into the data, 44 for block 300, so that neighbouring
        // cases differ in content as well as in place.
        auc[0] = static_cast<UCHAR>(cCase.second);
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), cCase.second, CZELK_NOBLOCK, CZELK_NOBLOCK));
        ExpectNoViolation();
        EXPECT_EQ(Peek(cCase.first, cCase.second), auc) << cCase.second;
        std::vector<UCHAR> aucIn(SIZE32KBLOCK, 0);
        ASSERT_TRUE(m_pZelk->Rx32KBlock(aucIn.data(), cCase.second));
        ExpectNoViolation();
        EXPECT_EQ(aucIn, auc) << cCase.second;
    }
}

TEST_F(BlockEmuTest, ThePlayerStoresTheTrailers) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0x75;
    Start(cOptions);
    for (BOOL bExternal : {FALSE, TRUE}) {
        m_pZelk->UseExternalFlash(bExternal);
        std::vector<UCHAR> auc = Filled(0xFF);
        // Block 301 with the neighbours 300 and 302 and a fill of 0xFF gives the trailers worked
        // out for the link tests; the block's own number does not enter into them.
        ASSERT_TRUE(m_pZelk->Tx32KBlock(auc.data(), 301, 300, 302));
        ExpectNoViolation();
        std::vector<UCHAR> aucExpected = FromHex(bExternal ? "00 80 4B 01 00 00 00 00 4B 01 00 00 00 01 00 2C"
                                                           : "00 80 4B 00 01 01 00 00 4B 00 01 01 00 01 00 2C");
        // PeekSpare takes the page number within the memory, so block 301 covers the pages 19264
        // to 19327.
        for (UINT uiPage = 301 * 64; uiPage < 302 * 64; uiPage++) {
            std::vector<UCHAR> aucSpare(16);
            m_pEmu->PeekSpare(bExternal, uiPage, aucSpare.data());
            EXPECT_EQ(aucSpare, aucExpected) << uiPage;
        }
        // A page read returns them as stored.
        for (UINT uiPage = 0; uiPage < 64; uiPage += 21) {
            std::vector<UCHAR> aucPage(512);
            CEnd512ByteBlock cEnd;
            ASSERT_TRUE(m_pZelk->RxPage(aucPage.data(), cEnd, 301, uiPage));
            ExpectNoViolation();
            EXPECT_EQ(aucPage, std::vector<UCHAR>(512, 0xFF));
            const UCHAR* pucEnd = reinterpret_cast<const UCHAR*>(&cEnd);
            EXPECT_EQ(std::vector<UCHAR>(pucEnd, pucEnd + sizeof(cEnd)), aucExpected) << uiPage;
        }
        // So does a block read that keeps them.
        std::vector<CEnd512ByteBlock> acEnd(64);
        // The optional third argument receives one trailer per page, so the array must have 64
        // elements.
        ASSERT_TRUE(m_pZelk->Rx32KBlock(auc.data(), 301, acEnd.data()));
        for (const CEnd512ByteBlock& cEnd : acEnd) {
            const UCHAR* pucEnd = reinterpret_cast<const UCHAR*>(&cEnd);
            EXPECT_EQ(std::vector<UCHAR>(pucEnd, pucEnd + sizeof(cEnd)), aucExpected);
        }
    }
}

TEST_F(BlockEmuTest, LostAcknowledgementIsRetried) {
    Start(CEmuOptions());
    for (const CFailCase& cCase : g_acFailCase) {
        m_pZelk->LogError(CZELK_ERROR_FILENOTFOUND, "earlier failure");
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        if (!cCase.bTx) m_pEmu->Poke32KBlock(FALSE, 17, auc.data());
        std::vector<UCHAR> aucIn(SIZE32KBLOCK, 0);
        // A wait of the first attempt goes unanswered: the tenth, or the
        // second of a page read's two.
        m_pEmu->SetFaultStopAcksAfter(cCase.bPage ? 1 : 9, 1);
        uint64_t ulStart = m_pEmu->GetVirtualMicros();
        EXPECT_TRUE(Transfer(*m_pZelk, cCase, cCase.bTx ? auc.data() : aucIn.data(), 17));
        ExpectNoViolation();
        EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_FILENOTFOUND);
        if (cCase.bTx)
            EXPECT_EQ(Peek(FALSE, 17), auc);
        else
            EXPECT_TRUE(std::equal(aucIn.begin(), aucIn.begin() + TransferSize(cCase), auc.begin()));
        // The failed attempt's wait and pause.
        EXPECT_GE(m_pEmu->GetVirtualMicros(), ulStart + 2000000);
    }
}

TEST_F(BlockEmuTest, DeadLinkFailsAfterThreeAttempts) {
    Start(CEmuOptions());
    for (const CFailCase& cCase : g_acFailCase) {
        // With -1 the fault lasts until it is cleared, so all three attempts fail. It is cleared
        // at the end of each case, before the player is asked for violations.
        m_pEmu->SetFaultStopAcksAfter(0, -1);
        std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
        uint64_t ulStart = m_pEmu->GetVirtualMicros();
        EXPECT_FALSE(Transfer(*m_pZelk, cCase, auc.data(), 5));
        EXPECT_EQ(m_pZelk->GetErrorID(), cCase.iErrorID);
        EXPECT_GE(m_pEmu->GetVirtualMicros(), ulStart + 6000000);
        m_pEmu->ClearFault();
        ExpectNoViolation();
    }
}

TEST_F(BlockEmuTest, BlockBeyondTheCardIsRefusedUnsent) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0x75;
    Start(cOptions);
    m_pZelk->UseExternalFlash(TRUE);
    // Block 0 gets known contents first, because 1024 * 64 = 65536 has its low 16 bits zero and
    // would address block 0 if it were sent.
    std::vector<UCHAR> aucBefore = Filled(0x3C);
    m_pEmu->Poke32KBlock(TRUE, 0, aucBefore.data());
    std::vector<UCHAR> auc = MakeBytes(SIZE32KBLOCK);
    uint64_t ulStart = m_pEmu->GetVirtualMicros();
    EXPECT_FALSE(m_pZelk->Tx32KBlock(auc.data(), 1024, 0, 0));
    EXPECT_EQ(m_pZelk->GetErrorID(), CZELK_ERROR_TXBLOCKRETRY);
    // The virtual clock has not moved at all, so the refusal came without a wait, a pause or a
    // retry.
    EXPECT_EQ(m_pEmu->GetVirtualMicros(), ulStart);
    EXPECT_EQ(Peek(TRUE, 0), aucBefore) << "1024 would have wrapped onto block 0";
    ExpectNoViolation();
}

}  // namespace

namespace {

// With -v a block transfer that gives up prints where its last attempt
// timed out, before its caller prints the failure; without -v, or when an
// attempt succeeds, it prints nothing.
class BlockTimeoutTest : public CFakePlayerTest {
protected:
    // GetAddressed gives the page number within the memory, and the remainder by 64 is the page
    // within its block. For an erase it is the first page of the step.
    ULONG AddressedPage() const { return m_pPlayer->GetAddressed().second % 64; }
};

// fnArm sets up when the fake player is ready and fnRun makes the transfer. An empty sLine has two
// meanings at once: the transfer must return TRUE and nothing may be printed.
struct CTimeoutCase {
    const char* pszName;
    BOOL bExternal;
    std::function<void()> fnArm;
    std::function<BOOL()> fnRun;
    std::string sLine;  // empty: the transfer succeeds
};

TEST_F(BlockTimeoutTest, GivingUpNamesThePageOfTheLastAttempt) {
    // Being static, the buffer can be used in the lambdas below without being captured, and it
    // outlives them all.
    static UCHAR s_aucBlock[SIZE32KBLOCK];
    // The wait after flash command ucFlash at page ulPage never sees the
    // ready line.
    auto FailAfter = [this](UCHAR ucFlash, ULONG ulPage) -> std::function<void()> {
        // The returned function only installs the ready rule when it is called. The rule looks at
        // the player's state at each wait, so earlier pages and other commands pass, and every
        // retry stops at the same place.
        return [this, ucFlash, ulPage]() {
            m_pPlayer->m_fnReady = [this, ucFlash, ulPage]() {
                return !(m_pPlayer->GetFlashCommand() == ucFlash && AddressedPage() == ulPage);
            };
        };
    };
    auto WriteBlock3 = [this]() { return m_pZelk->Tx32KBlock(s_aucBlock, 3, 2, 4); };
    const CTimeoutCase acCase[] = {
        {"a read without answer", FALSE, [this]() { m_pPlayer->m_fnReady = []() { return false; }; },
         [this]() { return m_pZelk->Rx32KBlock(s_aucBlock, 5); },
         "rx block 5: the last attempt timed out at page 0, after the page address"},
        {"a read whose page 2 never ends", FALSE,
         [this]() {
             m_pPlayer->m_fnReady = [this]() {
                 // Both waits of a page read happen under flash command 0x00. The link command
                 // 0xA0 is set only once the bytes are being read, so testing for it lets the wait
                 // after the address pass and fails the one after the 528 bytes.
                 return !(m_pPlayer->GetFlashCommand() == 0x00 && m_pPlayer->GetCommand() == 0xA0 &&
                          AddressedPage() == 2);
             };
         },
         [this]() { return m_pZelk->Rx32KBlock(s_aucBlock, 5); },
         "rx block 5: the last attempt timed out at page 2, after the page's 528 bytes"},
        {"a read of the card stopping at page 40", TRUE, FailAfter(0x00, 40),
         [this]() { return m_pZelk->Rx32KBlock(s_aucBlock, 7); },
         "rx block 7: the last attempt timed out at page 40, after the page address"},
        {"a page read", FALSE, FailAfter(0x00, 6),
         [this]() {
             CEnd512ByteBlock cEnd;
             return m_pZelk->RxPage(s_aucBlock, cEnd, 4, 6);
         },
         "rx block 4: the last attempt timed out at page 6, after the page address"},
        {"a write whose third erase fails", FALSE, FailAfter(0xD0, 32), WriteBlock3,
         "tx block 3: the last attempt timed out at page 32, after the erase command"},
        {"a write to the card whose second erase fails", TRUE, FailAfter(0xD0, 32), WriteBlock3,
         "tx block 3: the last attempt timed out at page 32, after the erase command"},
        {"a write whose page 9 fails", FALSE, FailAfter(0x10, 9), WriteBlock3,
         "tx block 3: the last attempt timed out at page 9, after the program command"},
        {"a read that succeeds at its second attempt", FALSE,
         [this]() { m_pPlayer->m_fnReady = [this]() { return m_pPlayer->m_iCountRead > 1; }; },
         [this]() { return m_pZelk->Rx32KBlock(s_aucBlock, 5); }, ""},
    };
    for (const CTimeoutCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszName);
        for (BOOL bVerbose : {TRUE, FALSE}) {
            // A new player for each run starts with fresh counters and no ready rule. It has to be
            // in place before fnArm, which sets its rule on the current player.
            m_pPlayer.reset(new CFakePlayer(m_pPort));
            m_pZelk->UseExternalFlash(cCase.bExternal);
            m_pZelk->SetVerbose(bVerbose);
            cCase.fnArm();
            BOOL bResult = FALSE;
            std::string sOut = CaptureStdout([&]() { bResult = cCase.fnRun(); });
            EXPECT_EQ(bResult, cCase.sLine.empty());
            // The result must be the same with and without -v; only the output differs, and it is
            // compared whole, so a line for each failed attempt would not pass.
            EXPECT_EQ(sOut, bVerbose && !cCase.sLine.empty() ? cCase.sLine + "\n" : "");
        }
    }
}

}  // namespace
