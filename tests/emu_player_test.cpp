// The emulated player driven with register accesses written out here: the
// host's idioms, the NAND commands, presentation of bytes, strictness and
// the link fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/pattern.h"

namespace {

// The host's side of the link, access for access as the link primitives
// make them.
class CHost {
public:
    // Borrows the port and does not own it, so the port has to outlive the use of this object.
    explicit CHost(CEmuPort* pPort) : m_pPort(pPort) {}

    // The byte must be on the data lines before control 0x0C strobes it as a command. The strobe
    // has to end with 0x04, as ending it with 0x00 is a violation.
    void Command(UCHAR uc) {
        m_pPort->WriteData(uc);
        m_pPort->WriteControl(0x0C);
        m_pPort->WriteControl(0x04);
    }
    // Control 0x00 marks a data byte where Command uses 0x0C. It fits only where the last command
    // expects data.
    void Data(UCHAR uc) {
        m_pPort->WriteData(uc);
        m_pPort->WriteControl(0x00);
        m_pPort->WriteControl(0x04);
    }
    void Delay(int iCount) {
        // A status read costs one virtual microsecond, so the count is also the length of the
        // pause in microseconds.
        for (int i = 0; i < iCount; i++) m_pPort->ReadStatus();
    }
    // This and DataLines give single register writes, for tests that need a strobe the helpers
    // above would not produce.
    void Control(UCHAR uc) { m_pPort->WriteControl(uc); }
    void DataLines(UCHAR uc) { m_pPort->WriteData(uc); }
    // The two status values of one byte read.
    void ReadHalves(UCHAR* pucFirst, UCHAR* pucSecond) {
        m_pPort->WriteControl(0x00);
        Delay(2);
        *pucFirst = m_pPort->ReadStatus();
        m_pPort->WriteControl(0x04);
        Delay(2);
        *pucSecond = m_pPort->ReadStatus();
    }
    UCHAR Byte() {
        UCHAR ucFirst, ucSecond;
        ReadHalves(&ucFirst, &ucSecond);
        // Status bit 7 arrives inverted, hence the XOR with 0x80. The first read holds the low
        // four bits and the second the high four, in reversed bit order. For 0xB4 the reads are
        // 0x50 and 0xA0, giving 0x0D and 0x20, together 0x2D.
        UINT uiIn = (((ucFirst & 0xF0u) ^ 0x80u) >> 4) | ((ucSecond & 0xF0u) ^ 0x80u);
        UINT uiReversed = 0;
        for (int i = 0; i < 8; i++) {
            // Moves the lowest bit of uiIn into the result, so the first bit taken ends up
            // highest: 0x2D, binary 00101101, becomes 10110100, which is 0xB4.
            uiReversed = ((uiReversed << 1) & 0xFF) | (uiIn & 1);
            uiIn >>= 1;
        }
        return static_cast<UCHAR>(uiReversed);
    }
    // Holds the line low and then high for 20000 reads, or 20 virtual milliseconds, each. A pulse
    // that is too short, or a command too soon after it, is a violation.
    void Pulse() {
        m_pPort->WriteControl(0x00);
        Delay(20000);
        m_pPort->WriteControl(0x04);
        Delay(20000);
    }
    // The handshake that opens the link. The order, both bytes and both pulses are checked by the
    // player, and a completed one also brings back a player that a violation has stopped.
    void Intro() {
        m_pPort->WriteControl(0x04);
        Command(0xA8);
        Pulse();
        Command(0xAD);
        Data(0x55);
        Command(0xAE);
        Data(0xAA);
        Command(0xA8);
        Pulse();
    }
    // Closes the link. A command sent after this is a violation until the next Intro.
    void Outro() {
        Command(0xAD);
        Data(0xFF);
        m_pPort->WriteData(0x00);
    }
    BOOL WaitAck() {
        // The clock is the player's virtual one and moves on with the status reads in the loop, so
        // a wait that fails ends without a real second passing.
        uint32_t ulEnd = m_pPort->ClockMs() + 1000;
        while (m_pPort->ClockMs() < ulEnd)
            if (m_pPort->ReadStatus() & 0x08) return TRUE;
        return FALSE;
    }
    // Clocks one byte out without looking at it. Status uses this because the tests judge a
    // program by reading the page back.
    void ClockOut() {
        m_pPort->WriteControl(0x00);
        Delay(100);
        m_pPort->WriteControl(0x04);
        Delay(100);
    }
    // Selects the memory, 0 to 3 for the internal chips and 4 for the card, then sends the flash
    // command and its address bytes. It does not wait, so the caller must do so where the command
    // makes the player busy.
    void Address(UCHAR ucSelect, UCHAR ucFlash, std::vector<UCHAR> aucAddress) {
        Command(0xAB);
        Data(ucSelect);
        Command(0xA1);
        Data(ucFlash);
        Command(0xA2);
        for (UCHAR uc : aucAddress) Data(uc);
    }
    // Reads a page: 512 data bytes and 16 spare bytes.
    BOOL Read(UCHAR ucSelect, UINT uiPage, UCHAR* pauc528) {
        // The address is the column, here 0, then the page with its low byte first: page 0x3F40
        // goes out as 0x00, 0x40, 0x3F.
        Address(ucSelect, 0x00, {0x00, static_cast<UCHAR>(uiPage), static_cast<UCHAR>(uiPage >> 8)});
        // The ready line must be seen before 0xA0, as asking for data while the player is busy is
        // a violation.
        if (!WaitAck()) return FALSE;
        Command(0xA0);
        for (int i = 0; i < 528; i++) pauc528[i] = Byte();
        // The player acknowledges again after the last byte, so a complete page read counts two
        // acknowledgements.
        return WaitAck();
    }
    void Status() {
        Command(0xA1);
        Data(0x70);
        Command(0xA0);
        ClockOut();
    }
    void Stream(const UCHAR* pauc, int iCount) {
        for (int i = 0; i < iCount; i++) {
            m_pPort->WriteData(pauc[i]);
            // One control edge carries one byte: even positions use 0x00 and odd ones 0x04. An
            // even count leaves the control at 0x04, where Command expects to start, and the
            // counts used here are all even.
            m_pPort->WriteControl((i % 2 == 0) ? 0x00 : 0x04);
            Delay(1);
        }
    }
    // Sends the page into the player with 0xA3 and starts the programming with 0x10. TRUE means
    // that the player acknowledged, not that the page holds the data, since a bad block
    // acknowledges as well. The count can differ from 528 to provoke a length error.
    BOOL Program(UCHAR ucSelect, UINT uiPage, const UCHAR* pauc, int iCount = 528) {
        Address(ucSelect, 0x80, {0x00, static_cast<UCHAR>(uiPage), static_cast<UCHAR>(uiPage >> 8)});
        Command(0xA3);
        Stream(pauc, iCount);
        Command(0xA1);
        Data(0x10);
        if (!WaitAck()) return FALSE;
        Status();
        return TRUE;
    }
    BOOL Erase(UCHAR ucSelect, UINT uiPage) {
        // An erase address has no column, just the two page bytes. The page may lie anywhere in
        // the erase block.
        Address(ucSelect, 0x60, {static_cast<UCHAR>(uiPage), static_cast<UCHAR>(uiPage >> 8)});
        Command(0xA1);
        Data(0xD0);
        if (!WaitAck()) return FALSE;
        Status();
        return TRUE;
    }
    void Identify(UCHAR* pucMaker, UCHAR* pucDevice) {
        // Identification needs no wait for the ready line and offers two bytes. Taking a third one
        // is a violation.
        Address(0x04, 0x90, {0x00});
        Command(0xA0);
        *pucMaker = Byte();
        *pucDevice = Byte();
    }

private:
    CEmuPort* m_pPort;
};

// A page with its spare bytes.
std::vector<UCHAR> Page(UCHAR ucSeed) { return MakeBytes(528, ucSeed); }

// Gives each test a fresh player in memory with a host on it. Most tests begin with Intro, since
// the player accepts no other exchange before the handshake, and end with ExpectClean to show that
// correct use counted no violation.
class CEmuPlayerTest : public ::testing::Test {
protected:
    // A test may call this again to go on with a new player, which resets the memory, the counters
    // and the link state.
    void Make(const CEmuOptions& cOptions = CEmuOptions()) {
        m_pPort = CEmuPort::CreateInMemory(cOptions);
        ASSERT_TRUE(m_pPort);
        // The old host still points to the port that was just replaced, so a new one has to be
        // made with each port.
        m_pHost.reset(new CHost(m_pPort.get()));
    }
    void SetUp() override { Make(); }
    void ExpectClean() { EXPECT_EQ(m_pPort->GetViolationCount(), 0u) << m_pPort->GetLastViolation(); }

    std::unique_ptr<CEmuPort> m_pPort;
    std::unique_ptr<CHost> m_pHost;
};

TEST_F(CEmuPlayerTest, PresentsBytesAsTheWorkedExamplesOfTheByteRead) {
    // Each identification device code is shown on the status lines exactly
    // as the host's byte read decodes it.
    struct {
        int iCode;
        // For 0x90 the reversed bits are 0x09. The low half 9 with its top bit inverted shows as
        // 0x10, and the high half 0 as 0x80.
        UCHAR ucFirst, ucSecond;  // status bits 7..4 of the two reads
    } acCase[] = {{0xB4, 0x50, 0xA0}, {0x90, 0x10, 0x80}, {0xFF, 0x70, 0x70}, {0x00, 0x80, 0x80}, {0x11, 0x00, 0x00}};
    // Program a page that starts with these bytes and read the raw status
    // values back.
    std::vector<UCHAR> auc(528, 0xFF);
    for (size_t ui = 0; ui < sizeof(acCase) / sizeof(acCase[0]); ui++) auc[ui] = static_cast<UCHAR>(acCase[ui].iCode);
    m_pHost->Intro();
    ASSERT_TRUE(m_pHost->Erase(0, 0));
    ASSERT_TRUE(m_pHost->Program(0, 0, auc.data()));
    // The page read is spelled out up to 0xA0 because Read would decode the bytes, and the raw
    // status values are wanted here.
    m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
    ASSERT_TRUE(m_pHost->WaitAck());
    m_pHost->Command(0xA0);
    for (const auto& c : acCase) {
        UCHAR ucFirst, ucSecond;
        m_pHost->ReadHalves(&ucFirst, &ucSecond);
        // The mask drops the low status bits, among them the ready line in bit 3, which are not
        // part of the byte.
        EXPECT_EQ(ucFirst & 0xF0, c.ucFirst) << std::hex << c.iCode;
        EXPECT_EQ(ucSecond & 0xF0, c.ucSecond) << std::hex << c.iCode;
    }
    ExpectClean();
}

TEST_F(CEmuPlayerTest, EraseGivesFFAndProgramOnlyClearsBits) {
    std::vector<UCHAR> aucA = Page(1), aucB = Page(90), auc(528);
    m_pHost->Intro();
    ASSERT_TRUE(m_pHost->Read(0, 5, auc.data()));
    EXPECT_EQ(auc, std::vector<UCHAR>(528, 0xFF)) << "fresh memory is erased";

    ASSERT_TRUE(m_pHost->Program(0, 5, aucA.data()));
    ASSERT_TRUE(m_pHost->Read(0, 5, auc.data()));
    EXPECT_EQ(auc, aucA) << "data and spare bytes come back";

    // A second program without erase ANDs the bytes.
    ASSERT_TRUE(m_pHost->Program(0, 5, aucB.data()));
    ASSERT_TRUE(m_pHost->Read(0, 5, auc.data()));
    // Programming can turn a 1 into a 0 but not back: 0xF0 followed by 0x3C leaves 0x30. The spare
    // bytes follow the same rule, so the loop runs over all 528.
    for (size_t ui = 0; ui < 528; ui++) ASSERT_EQ(auc[ui], aucA[ui] & aucB[ui]) << ui;

    ExpectClean();
}

TEST_F(CEmuPlayerTest, EraseClearsTheWholeEraseBlockAndNoMore) {
    struct {
        UCHAR ucSelect;
        // An internal erase block is half the size of one in the card, so the same erase has to
        // stop at page 16 in one case and at page 32 in the other.
        UINT uiPages;  // of one erase block
    } acCase[] = {{0, 16}, {4, 32}};
    for (const auto& c : acCase) {
        std::vector<UCHAR> aucA = Page(3), auc(528);
        m_pHost->Intro();
        // Fills the last page of the first erase block and the first page of the next. After the
        // erase of page 0 the former must be empty and the latter untouched.
        ASSERT_TRUE(m_pHost->Program(c.ucSelect, c.uiPages - 1, aucA.data()));
        ASSERT_TRUE(m_pHost->Program(c.ucSelect, c.uiPages, aucA.data()));
        ASSERT_TRUE(m_pHost->Erase(c.ucSelect, 0));
        ASSERT_TRUE(m_pHost->Read(c.ucSelect, c.uiPages - 1, auc.data()));
        EXPECT_EQ(auc, std::vector<UCHAR>(528, 0xFF)) << int(c.ucSelect);
        ASSERT_TRUE(m_pHost->Read(c.ucSelect, c.uiPages, auc.data()));
        EXPECT_EQ(auc, aucA) << int(c.ucSelect);
        // One erase covers a quarter of the 32 KB block inside and half of it in the card, and
        // either way it counts as one for that block.
        EXPECT_EQ(m_pPort->GetEraseCount(c.ucSelect == 4, 0), 1u);
    }
    ExpectClean();
}

TEST_F(CEmuPlayerTest, MemoriesAreDistinct) {
    // The same page address in each chip and in the card.
    m_pHost->Intro();
    // The five memories are written before the first is read back, each with its own contents. If
    // two shared storage, the later write would have spoiled the earlier one.
    for (UCHAR uc = 0; uc <= 4; uc++) ASSERT_TRUE(m_pHost->Program(uc, 0x3F40, Page(uc).data()));
    std::vector<UCHAR> auc(528);
    for (UCHAR uc = 0; uc <= 4; uc++) {
        ASSERT_TRUE(m_pHost->Read(uc, 0x3F40, auc.data()));
        EXPECT_EQ(auc, Page(uc)) << "memory " << int(uc);
    }
    // Chip n, page p is internal page n * 16384 + p: 32 KB block (n * 16384 + p) / 64.
    std::vector<UCHAR> auc32K(32768);
    // (32768 + 16192) / 64 = 765 exactly, so the page is the first of its 32 KB block and its data
    // starts the buffer.
    m_pPort->Peek32KBlock(FALSE, (2 * 16384 + 0x3F40) / 64, auc32K.data());
    // Only 512 bytes are compared, because the block view holds the data of 64 pages without their
    // spare bytes.
    EXPECT_TRUE(std::equal(auc32K.begin(), auc32K.begin() + 512, Page(2).begin()));
    m_pPort->Peek32KBlock(TRUE, 0x3F40 / 64, auc32K.data());
    EXPECT_TRUE(std::equal(auc32K.begin(), auc32K.begin() + 512, Page(4).begin()));
    UCHAR auc16[16];
    m_pPort->PeekSpare(TRUE, 0x3F40, auc16);
    EXPECT_TRUE(std::equal(auc16, auc16 + 16, Page(4).begin() + 512));
    ExpectClean();
}

TEST_F(CEmuPlayerTest, IdentifiesEachCard) {
    struct {
        int iCode;
        UCHAR ucMaker, ucDevice;
    } acCase[] = {{0xEA, 0xEC, 0xEA}, {0x64, 0xEC, 0x64}, {0xE3, 0xEC, 0xE3}, {0xE5, 0xEC, 0xE5},
                  {0xE6, 0xEC, 0xE6}, {0x73, 0xEC, 0x73}, {0x75, 0xEC, 0x75}, {-1, 0xFF, 0xFF}};
    for (const auto& c : acCase) {
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = c.iCode;
        // The card is fixed when the player is made, so each code needs a new player and a new
        // handshake.
        Make(cOptions);
        m_pHost->Intro();
        UCHAR ucMaker, ucDevice;
        m_pHost->Identify(&ucMaker, &ucDevice);
        EXPECT_EQ(ucMaker, c.ucMaker) << c.iCode;
        EXPECT_EQ(ucDevice, c.ucDevice) << c.iCode;
        ExpectClean();
    }
}

TEST_F(CEmuPlayerTest, CardAddressesEndAtItsSize) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xEA;  // 2 MB: pages 0..4095
    Make(cOptions);
    std::vector<UCHAR> auc(528);
    m_pHost->Intro();
    // The last page of the card, since 64 blocks of 64 pages make 4096. The next page number is
    // the first one refused.
    ASSERT_TRUE(m_pHost->Read(4, 4095, auc.data()));
    ExpectClean();
    // The bad address stops the player, so the read fails by waiting a virtual second for an
    // acknowledgement that does not come.
    EXPECT_FALSE(m_pHost->Read(4, 4096, auc.data()));
    EXPECT_EQ(m_pPort->GetViolationCount(), 1u);
    EXPECT_NE(strstr(m_pPort->GetLastViolation(), "outside"), nullptr) << m_pPort->GetLastViolation();
}

TEST_F(CEmuPlayerTest, AbsentCardIsNeverReadyAndThatIsNoViolation) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = -1;
    Make(cOptions);
    std::vector<UCHAR> auc(528);
    m_pHost->Intro();
    EXPECT_FALSE(m_pHost->Erase(4, 0));
    // The unanswered erase is still open, and a new handshake abandons it before the next attempt.
    m_pHost->Intro();
    EXPECT_FALSE(m_pHost->Read(4, 0, auc.data()));
    m_pHost->Intro();
    EXPECT_TRUE(m_pHost->Read(0, 0, auc.data())) << "internal memory still answers";
    // Both come from the internal read, one after the address and one after the last byte. The two
    // attempts on the card added none.
    EXPECT_EQ(m_pPort->GetAckCount(), 2u);
    ExpectClean();
}

TEST_F(CEmuPlayerTest, ReadyLineStaysLowForTheBusyReads) {
    for (int iBusy : {0, 3, 50}) {
        m_pPort->SetBusyReads(iBusy);
        m_pHost->Intro();
        m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
        // Counts the reads that find the ready line low. The bound of 1000 in the loop ends the
        // test if the line does not rise.
        int iLow = 0;
        while (!(m_pPort->ReadStatus() & 0x08)) ASSERT_LT(++iLow, 1000);
        EXPECT_EQ(iLow, iBusy);
    }
    ExpectClean();
}

TEST_F(CEmuPlayerTest, VirtualClockCountsAccessesAndMakesTimeoutsCheap) {
    uint64_t ulStart = m_pPort->GetVirtualMicros();
    // The writes are 1 for the first control value, 4 commands and 2 data bytes of 3 writes each,
    // and 2 pulses of 2: 1 + 12 + 6 + 4 = 23. A change to Intro changes this sum.
    m_pHost->Intro();
    // 80,000 status reads and 23 writes, one microsecond each.
    EXPECT_EQ(m_pPort->GetVirtualMicros() - ulStart, 80023u);
    // A wait that never succeeds ends after one virtual second.
    m_pHost->Command(0xAB);  // nothing to acknowledge
    ulStart = m_pPort->GetVirtualMicros();
    EXPECT_FALSE(m_pHost->WaitAck());
    uint64_t ulSpent = m_pPort->GetVirtualMicros() - ulStart;
    // The wait is timed in whole milliseconds, so one that begins within a millisecond can end up
    // to 1000 microseconds early.
    EXPECT_GE(ulSpent, 999000u);
    EXPECT_LE(ulSpent, 1002000u);
}

// One deliberate error each: counted once, then no acknowledgement until
// the next IOIntro, after which the player answers again.
TEST_F(CEmuPlayerTest, StrictnessCountsOneViolationAndStopsUntilIOIntro) {
    struct {
        const char* pszName;
        // A plain function pointer, so the lambdas in the table capture nothing and act on the
        // host they are given.
        void (*pfBreak)(CHost& cHost);
        const char* pszViolation;  // what the player says about it
    } acCase[] = {
        {"data byte with no command", [](CHost& c) { c.Data(0x12); }, "data strobe"},
        {"unknown command", [](CHost& c) { c.Command(0xA5); }, "unknown command 0xA5"},
        {"memory 5",
         [](CHost& c) {
             // The memories are numbered 0 to 4, so 5 is the first number refused.
             c.Command(0xAB);
             c.Data(5);
         },
         "memory 5"},
        {"internal page beyond the chip",
         [](CHost& c) {
             // The bytes 0x00, 0x40 mean page 0x4000 = 16384, one past the last page of an
             // internal chip.
             c.Address(0, 0x00, {0x00, 0x00, 0x40});
         },
         "page 0x4000 outside"},
        {"short stream",
         [](CHost& c) {
             // Two bytes fewer than a page, and still an even count, so the control lines end at
             // rest and the length is the one thing wrong.
             std::vector<UCHAR> auc = Page(0);
             c.Program(0, 0, auc.data(), 526);
         },
         "526 bytes"},
        {"long stream",
         [](CHost& c) {
             std::vector<UCHAR> auc(530, 0);
             c.Program(0, 0, auc.data(), 530);
         },
         "more than 528"},
        {"read beyond the offered bytes",
         [](CHost& c) {
             // Identify takes the two bytes on offer, so this Byte clocks the player when nothing
             // is left to send.
             UCHAR uc1, uc2;
             c.Identify(&uc1, &uc2);
             c.Byte();
         },
         "no command"},
        {"erase confirm with no erase",
         [](CHost& c) {
             // A memory is selected first, so the refusal concerns the missing 0x60 and not a
             // missing selection.
             c.Command(0xAB);
             c.Data(0);
             c.Command(0xA1);
             c.Data(0xD0);
         },
         "0xD0 out of order"},
        {"0xA0 with nothing to read", [](CHost& c) { c.Command(0xA0); }, "nothing to read"},
        {"flash command with no memory selected",
         [](CHost& c) {
             c.Command(0xA1);
             c.Data(0x70);
         },
         "no memory selected"},
        {"read data taken without waiting for the ready line",
         [](CHost& c) {
             c.Address(0, 0x00, {0x00, 0x00, 0x00});
             c.Command(0xA0);
         },
         "while the player is busy"},
        {"column other than 0",
         [](CHost& c) {
             c.Address(0, 0x00, {0x05, 0x00, 0x00});
         },
         "column 0x05"},
        {"identification address other than 0", [](CHost& c) { c.Address(4, 0x90, {0x01}); },
         "identification address 0x01"},
        {"flash command while another is unfinished",
         [](CHost& c) {
             // An erase address takes two bytes. After one the command is still open when 0x70
             // arrives.
             c.Address(0, 0x60, {0x00});
             c.Command(0xA1);
             c.Data(0x70);
         },
         "while another is unfinished"},
        {"control value 0x08", [](CHost& c) { c.Control(0x08); }, "control value 0x08"},
        {"command strobe ended with 0x00",
         [](CHost& c) {
             // Written out by hand, because Command ends its strobe correctly with 0x04.
             c.DataLines(0xAB);
             c.Control(0x0C);
             c.Control(0x00);
         },
         "not ended with control 0x04"},
        {"handshake command too soon after the nInit pulse",
         [](CHost& c) {
             // The same as Pulse without its second pause, so the low time is long enough and the
             // missing wait afterwards is the error.
             c.Command(0xA8);
             c.Control(0x00);
             c.Delay(20000);
             c.Control(0x04);
             c.Command(0xAD);
         },
         "too soon after the nInit pulse"},
    };
    for (const auto& c : acCase) {
        // A new player for each case, so the expected count is 1 and not a running total.
        Make();
        std::vector<UCHAR> auc(528);
        m_pHost->Intro();
        c.pfBreak(*m_pHost);
        // Some of the lambdas go on sending after their error, so a count of 1 also shows that a
        // stopped player ignores what follows.
        EXPECT_EQ(m_pPort->GetViolationCount(), 1u) << c.pszName;
        std::string sText = m_pPort->GetLastViolation();
        EXPECT_NE(sText.find(c.pszViolation), std::string::npos) << c.pszName << ": " << sText;
        // Stopped: even a correct read is not acknowledged, nor counted again.
        uint64_t ulAcks = m_pPort->GetAckCount();
        EXPECT_FALSE(m_pHost->Read(0, 0, auc.data())) << c.pszName;
        EXPECT_EQ(m_pPort->GetAckCount(), ulAcks) << c.pszName;
        EXPECT_EQ(m_pPort->GetViolationCount(), 1u) << c.pszName;
        EXPECT_EQ(m_pPort->GetLastViolation(), sText) << c.pszName;
        // The handshake restarts the player but does not reset the count, which is why 1 is still
        // expected after the good read.
        m_pHost->Intro();
        EXPECT_TRUE(m_pHost->Read(0, 0, auc.data())) << c.pszName;
        EXPECT_EQ(m_pPort->GetViolationCount(), 1u) << c.pszName;
    }
}

TEST_F(CEmuPlayerTest, WrongHandshakesAreViolations) {
    struct {
        const char* pszName;
        void (*pfIntro)(CHost& cHost);
    } acCase[] = {
        {"short pulse",
         [](CHost& c) {
             c.Command(0xA8);
             c.Data(0x00);  // control 0x00 and back at once
         }},
        {"wrong first byte",
         [](CHost& c) {
             c.Command(0xA8);
             c.Pulse();
             c.Command(0xAD);
             c.Data(0x56);
         }},
        {"0xAE missing",
         [](CHost& c) {
             // The second half of the handshake is played although 0xAE was left out. The later
             // steps and the 0xAB must not add to the count.
             c.Command(0xA8);
             c.Pulse();
             c.Command(0xAD);
             c.Data(0x55);
             c.Command(0xA8);
             c.Pulse();
             c.Command(0xAB);
         }},
        {"command before any IOIntro", [](CHost& c) { c.Command(0xAB); }},
        {"command after IOOutro",
         [](CHost& c) {
             c.Intro();
             c.Outro();
             c.Command(0xAB);
         }},
    };
    for (const auto& c : acCase) {
        // No Intro here, because the handshake is what is being tested and a fresh player has not
        // seen one yet.
        Make();
        c.pfIntro(*m_pHost);
        EXPECT_EQ(m_pPort->GetViolationCount(), 1u) << c.pszName;
    }
}

TEST_F(CEmuPlayerTest, AbandonedAttemptsFollowedByIOIntroAreNoViolation) {
    std::vector<UCHAR> auc = Page(7);
    // Stopped after an address, after part of a page read and in the middle
    // of a stream; then IOIntro, and the next exchange works.
    m_pHost->Intro();
    m_pHost->Address(0, 0x00, {0x00, 0x01, 0x00});
    m_pHost->Intro();
    m_pHost->Address(0, 0x00, {0x00, 0x01, 0x00});
    ASSERT_TRUE(m_pHost->WaitAck());
    m_pHost->Command(0xA0);
    for (int i = 0; i < 100; i++) m_pHost->Byte();
    m_pHost->Intro();
    // Breaks off after 300 of the 528 bytes, before the 0x10 that would start the programming. The
    // Program below then goes to the same page.
    m_pHost->Address(1, 0x80, {0x00, 0x01, 0x00});
    m_pHost->Command(0xA3);
    m_pHost->Stream(auc.data(), 300);
    m_pHost->Intro();
    ASSERT_TRUE(m_pHost->Program(1, 1, auc.data()));
    m_pHost->Outro();
    m_pHost->Intro();
    std::vector<UCHAR> aucRead(528);
    ASSERT_TRUE(m_pHost->Read(1, 1, aucRead.data()));
    EXPECT_EQ(aucRead, auc);
    ExpectClean();
}

TEST_F(CEmuPlayerTest, LinkFaultFailsKPointsAfterNAcks) {
    struct {
        // How many acknowledgement points fail once the first 3 have passed: -1 means until
        // cleared, and 0 means that none do.
        int64_t lFor;
        int iExpectFailed;  // of the 10 points after the 3 acks
    } acCase[] = {{2, 2}, {-1, 10}, {0, 0}};
    for (const auto& c : acCase) {
        Make();
        m_pPort->SetFaultStopAcksAfter(3, c.lFor);
        m_pHost->Intro();
        int iOk = 0;
        for (int i = 0; i < 3; i++) {
            // Each address is one acknowledgement point, so three of them use up the allowance.
            // The page data is left unread, which would otherwise add a second point per read.
            m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
            iOk += m_pHost->WaitAck();
        }
        EXPECT_EQ(iOk, 3);
        int iFailed = 0;
        for (int i = 0; i < 10; i++) {
            // A failed attempt leaves its exchange unfinished, so each one starts with a new
            // handshake, which is not itself an acknowledgement point.
            m_pHost->Intro();
            m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
            iFailed += !m_pHost->WaitAck();
        }
        EXPECT_EQ(iFailed, c.iExpectFailed) << c.lFor;
        ExpectClean();
    }
    // With 0 the very next point fails, and -1 keeps it so until ClearFault.
    m_pPort->SetFaultStopAcksAfter(0, -1);
    m_pHost->Intro();
    m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
    EXPECT_FALSE(m_pHost->WaitAck());
    m_pPort->ClearFault();
    m_pHost->Intro();
    m_pHost->Address(0, 0x00, {0x00, 0x00, 0x00});
    EXPECT_TRUE(m_pHost->WaitAck());
}

TEST_F(CEmuPlayerTest, BadBlocksOfBothKinds) {
    CEmuOptions cOptions;
    cOptions.auiBadInternal = {2};
    cOptions.auiStuck0Internal = {3};
    cOptions.auiBadExternal = {4};
    Make(cOptions);
    struct {
        UCHAR ucSelect;
        UINT uiPage;
        UCHAR ucFill;
        // A stuck cell shows only when the opposite bit is written. The cell is a 0 in 0xAA and a
        // 1 in 0x55, so a block stuck at 1 spoils 0xAA and one stuck at 0 spoils 0x55. A scan
        // needs both patterns to find both kinds.
        BOOL bIntact;
    } acCase[] = {
        {0, 2 * 64, 0xAA, FALSE},    {0, 2 * 64, 0x55, TRUE}, {0, 3 * 64, 0xAA, TRUE},  {0, 3 * 64, 0x55, FALSE},
        {0, 5 * 64, 0xAA, TRUE},     {0, 5 * 64, 0x55, TRUE}, {4, 4 * 64, 0xAA, FALSE}, {4, 2 * 64, 0xAA, TRUE},
        {0, 2 * 64 + 1, 0xAA, TRUE},  // only the block's first byte holds the defective cell
    };
    for (const auto& c : acCase) {
        std::vector<UCHAR> aucFill(528, c.ucFill), auc(528);
        m_pHost->Intro();
        // Needed before each fill, as programming only clears bits: 0x55 on top of 0xAA would
        // leave 0x00 even in a good block.
        ASSERT_TRUE(m_pHost->Erase(c.ucSelect, c.uiPage));
        // Bad blocks still acknowledge the erase and the program, so these steps succeed and the
        // comparison alone finds the defect.
        ASSERT_TRUE(m_pHost->Program(c.ucSelect, c.uiPage, aucFill.data()));
        ASSERT_TRUE(m_pHost->Read(c.ucSelect, c.uiPage, auc.data()));
        EXPECT_EQ(auc == aucFill, c.bIntact) << int(c.ucSelect) << " " << c.uiPage << " " << int(c.ucFill);
    }
    ExpectClean();
}

TEST(CEmuOptionsTest, InvalidOptionsAreRefused) {
    CEmuOptions cUnknownCard, cBadInternal, cBadCard;
    cUnknownCard.iCardDeviceCode = 0x12;
    cBadInternal.auiBadInternal = {1024};
    cBadCard.iCardDeviceCode = 0xEA;
    cBadCard.auiBadExternal = {64};  // a 2 MB card has blocks 0..63
    // A refusal is a null pointer. Besides an unknown card code, a block number is refused when it
    // lies outside its memory, which for the card depends on the size chosen.
    for (const CEmuOptions* p : {&cUnknownCard, &cBadInternal, &cBadCard}) EXPECT_FALSE(CEmuPort::CreateInMemory(*p));
    // The same options with the number one lower are accepted, so it was the block number and not
    // the card that caused the refusal.
    cBadCard.auiBadExternal = {63};
    EXPECT_TRUE(CEmuPort::CreateInMemory(cBadCard));
}

}  // namespace
