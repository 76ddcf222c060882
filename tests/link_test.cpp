// The link primitives, checked against the register accesses they make.
#include <gtest/gtest.h>

#include <vector>

#include "support/scripted_port.h"
#include "support/zelk_under_test.h"

namespace {

// Runs the link primitives against a scripted port and compares its access log with a list built
// by hand. An entry is a kind, 'D', 'C' or 'S', and a value, and order counts. Tests first set
// what a status read returns, as a fixed m_ucStatus or through m_fnStatus when the answer must
// change between reads, then make the call and examine the log. The waits are also timed with
// NowMs.
class LinkTest : public CScriptedPortTest {};

// The data byte goes out before control moves, so Command(0xA8) is D A8, C 0C, C 04. Data()
// differs in the middle value alone.
std::vector<CAccess> Command(UCHAR uc) { return {{'D', uc}, {'C', 0x0C}, {'C', 0x04}}; }
std::vector<CAccess> Data(UCHAR uc) { return {{'D', uc}, {'C', 0x00}, {'C', 0x04}}; }
// The value is a placeholder: a log taken with other status values matches only after
// WithoutReadValues.
std::vector<CAccess> Reads(int iCount) { return std::vector<CAccess>(iCount, CAccess{'S', 0x00}); }
void Append(std::vector<CAccess>& acTo, const std::vector<CAccess>& acFrom) {
    acTo.insert(acTo.end(), acFrom.begin(), acFrom.end());
}
// The accesses with the values read set aside: what the host did.
std::vector<CAccess> WithoutReadValues(std::vector<CAccess> acAccess) {
    // Works on a copy, so the port's log stays whole. Written values are kept because they are
    // under test.
    for (CAccess& cAccess : acAccess)
        if (cAccess.cKind == 'S') cAccess.ucValue = 0x00;
    return acAccess;
}

struct CNibbleCase {
    UCHAR ucFirst;
    UCHAR ucSecond;
    UINT uiExpected;
};

TEST_F(LinkTest, GetDataByteJoinsTheTwoHalvesSampledAfterEachControlValue) {
    const CNibbleCase acCase[] = {
        {0x5F, 0xA7, 0xB4}, {0x10, 0x80, 0x90}, {0x78, 0x78, 0xFF}, {0x80, 0x80, 0x00}, {0x00, 0x00, 0x11},
    };
    // A sample counts by its top four bits, with bit 7 inverted and the order reversed. For 0x5F,
    // 0101 becomes 1101 and reads backwards as 1011, the high half B; for 0xA7, 1010 becomes 0010,
    // then 0100, the low half 4. Together they give 0xB4.
    for (const CNibbleCase& cCase : acCase) {
        m_pPort->m_acAccess.clear();
        // The delay reads show other values: only the third read after
        // each control write may count.
        int iRead = 0;
        m_pPort->m_fnStatus = [&]() -> UCHAR {
            int i = iRead++;
            if (i == 2) return cCase.ucFirst;
            if (i == 5) return cCase.ucSecond;
            // The complement flips every bit, so sampling one read early shows: 0xA0 in place of
            // 0x5F would make the high half 4 instead of B.
            return static_cast<UCHAR>(~(i == 0 || i == 1 ? cCase.ucFirst : cCase.ucSecond));
        };
        EXPECT_EQ(m_pZelk->GetDataByte(), cCase.uiExpected)
            << std::hex << int(cCase.ucFirst) << " " << int(cCase.ucSecond);
        std::vector<CAccess> acExpected = {{'C', 0x00}};
        Append(acExpected, Reads(3));
        Append(acExpected, {{'C', 0x04}});
        Append(acExpected, Reads(3));
        EXPECT_TRUE(WithoutReadValues(m_pPort->m_acAccess) == acExpected);
    }
}

TEST_F(LinkTest, WaitAckPassesOnTheFirstReadWhenReadyIsAlreadyHigh) {
    m_pPort->m_ucStatus = 0x08;
    EXPECT_TRUE(m_pZelk->WaitAck());
    EXPECT_EQ(m_pPort->m_ulCountStatusRead, 1u);
    EXPECT_EQ(m_pPort->m_acAccess.size(), 1u);
}

TEST_F(LinkTest, WaitAckPassesAtTheReadThatFirstShowsReady) {
    int iRead = 0;
    // 0xF7 sets every bit except bit 3, so reads 1 to 49 must not pass. Read 50 must end the wait
    // with no further read.
    m_pPort->m_fnStatus = [&]() -> UCHAR { return ++iRead < 50 ? 0xF7 : 0x08; };
    EXPECT_TRUE(m_pZelk->WaitAck());
    EXPECT_EQ(m_pPort->m_ulCountStatusRead, 50u);
}

TEST_F(LinkTest, WaitAckGivesUpAtTheOneSecondDeadline) {
    // The clock starts well past one second, so a deadline counted from zero instead of from the
    // call would end the wait at once.
    m_pPort->m_ulClockUs = 5000000;
    m_pPort->m_ucStatus = 0xF7;  // every line but ready
    uint64_t ulStart = NowMs();
    EXPECT_FALSE(m_pZelk->WaitAck());
    uint64_t ulEnd = NowMs();
    EXPECT_GE(ulEnd, ulStart + 1000);
    // It stops at the deadline, not some time after it.
    EXPECT_LE(ulEnd, ulStart + 1001);
    for (const CAccess& cAccess : m_pPort->m_acAccess) EXPECT_EQ(cAccess.cKind, 'S');
    // Many reads show that the line is polled throughout the wait, not sampled once at its end.
    EXPECT_GT(m_pPort->m_ulCountStatusRead, 100u);
}

TEST_F(LinkTest, WaitInputComparesTheFiveInputLines) {
    struct CCase {
        UCHAR ucStatus;
        int iValue;
        BOOL bExpected;
    };
    const CCase acCase[] = {
        {0x87, 0x80, TRUE},    // bits 0 to 2 are not looked at
        {0xF8, 0xF8, TRUE},    //
        {0x80, 0x88, FALSE},   // nError differs
        {0x87, 0x81, FALSE},   // a low bit in the value never matches
        {0xFF, 0x1F8, FALSE},  // nor a value above 0xF8
    };
    // The status is masked with 0xF8 but the wanted value is not: 0x87 gives 0x80 and matches
    // 0x80, never 0x81. 0x1F8 must stay an int, since cut to a byte it would become 0xF8 and
    // match.
    for (const CCase& cCase : acCase) {
        m_pPort->m_ucStatus = cCase.ucStatus;
        uint64_t ulStart = NowMs();
        EXPECT_EQ(m_pZelk->WaitInput(cCase.iValue), cCase.bExpected) << std::hex << cCase.iValue;
        if (!cCase.bExpected) {
            EXPECT_GE(NowMs(), ulStart + 1000);
        }
    }
}

TEST_F(LinkTest, IOIntroMakesExactlyTheListedAccesses) {
    std::vector<CAccess> acExpected = {{'C', 0x04}};
    Append(acExpected, Command(0xA8));
    Append(acExpected, {{'C', 0x00}});
    Append(acExpected, Reads(20000));
    Append(acExpected, {{'C', 0x04}});
    Append(acExpected, Reads(20000));
    Append(acExpected, Command(0xAD));
    Append(acExpected, Data(0x55));
    Append(acExpected, Command(0xAE));
    Append(acExpected, Data(0xAA));
    Append(acExpected, Command(0xA8));
    Append(acExpected, {{'C', 0x00}});
    Append(acExpected, Reads(20000));
    Append(acExpected, {{'C', 0x04}});
    Append(acExpected, Reads(20000));
    // All lines low, then all high: the intro must neither depend on the status nor fail because
    // of it.
    for (UCHAR ucStatus : {0x00, 0xFF}) {
        m_pPort->m_acAccess.clear();
        // The counter adds up across calls; without the reset the second pass would show 160000
        // instead of four delays of 20000.
        m_pPort->m_ulCountStatusRead = 0;
        m_pPort->m_ucStatus = ucStatus;
        EXPECT_TRUE(m_pZelk->IOIntro());
        EXPECT_EQ(m_pPort->m_ulCountStatusRead, 80000u);
        EXPECT_TRUE(WithoutReadValues(m_pPort->m_acAccess) == acExpected);
    }
}

TEST_F(LinkTest, IOOutroLeavesDataLowAndControlAtRest) {
    EXPECT_TRUE(m_pZelk->IOOutro());
    std::vector<CAccess> acExpected = Command(0xAD);
    Append(acExpected, Data(0xFF));
    Append(acExpected, {{'D', 0x00}});
    // Compared without masking, as no reads are expected. Control is back at 0x04 before the data
    // lines drop to 0x00.
    EXPECT_TRUE(m_pPort->m_acAccess == acExpected);
    EXPECT_EQ(m_pPort->m_ulCountStatusRead, 0u);
}

TEST_F(LinkTest, StatusReadDelayReadsEveryTime) {
    m_pZelk->StatusReadDelay(2);
    m_pZelk->StatusReadDelay(100);
    // A count of zero must read nothing, which leaves 2 + 100 = 102.
    m_pZelk->StatusReadDelay(0);
    EXPECT_EQ(m_pPort->m_ulCountStatusRead, 102u);
    EXPECT_EQ(m_pPort->m_acAccess.size(), 102u);
}

}  // namespace
