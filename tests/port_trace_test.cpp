// The port trace, through the layer's own calls: two bytes per register
// access, in order, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "api/cio.h"
#include "support/run_program.h"
#include "support/scripted_port.h"

namespace {

class PortTraceTest : public ::testing::Test {
protected:
    void SetUp() override { io_exit(); }
    void TearDown() override { io_exit(); }
    CScriptedPort* Attach(int iPortBase = 0x378) {
        CScriptedPort* pPort = InstallScriptedPort();
        char szReason[128] = "";
        EXPECT_EQ(io_attach(iPortBase, szReason, sizeof(szReason)), 0) << szReason;
        return pPort;
    }
    CTempDir m_cDir;
};

TEST_F(PortTraceTest, RecordsEachRegisterAccessAsKindAndValue) {
    const std::string sFile = m_cDir / "trace";
    WriteFile(sFile, "left over from an earlier run");
    ASSERT_EQ(io_trace(sFile.c_str()), 0);
    CScriptedPort* pPort = Attach(0x278);
    const UCHAR aucStatus[] = {0x5F, 0x87};
    int iRead = 0;
    pPort->m_fnStatus = [&]() { return aucStatus[iRead++ % 2]; };
    c_outb(0x278, 0xA5);
    c_outb(0x27A, 0x0C);
    EXPECT_EQ(c_inb(0x279), 0x5F);
    c_outb(0x279, 0x33);     // the status register is never written: no record
    c_inb(0x278);            // nor is the data register read
    c_outb(0x1027A, 0x104);  // only the low 16 bits of the port, the low 8 of the value
    EXPECT_EQ(c_inb(0x279), 0x87);
    c_outb(0x278, 0x00);
    // The backend behind the trace saw the same accesses.
    EXPECT_EQ(pPort->m_acAccess.size(), 6u);
    io_exit();
    const std::string sExpected(
        "D\xA5"
        "C\x0C"
        "S\x5F"
        "C\x04"
        "S\x87"
        "D\x00",
        12);
    EXPECT_EQ(ReadFile(sFile), sExpected);
}

TEST_F(PortTraceTest, ATraceOpenedAfterTheAttachTakesOverTheRecording) {
    const std::string sFirst = m_cDir / "first";
    const std::string sSecond = m_cDir / "second";
    ASSERT_EQ(io_trace(sFirst.c_str()), 0);
    Attach();
    c_outb(0x378, 0x01);
    ASSERT_EQ(io_trace(sSecond.c_str()), 0);
    c_outb(0x37A, 0x02);
    io_exit();
    EXPECT_EQ(ReadFile(sFirst), std::string("D\x01", 2));
    EXPECT_EQ(ReadFile(sSecond), std::string("C\x02", 2));
}

TEST_F(PortTraceTest, AnUnopenablePathFails) {
    for (const std::string& sFile : {m_cDir / "no-such-dir/trace", m_cDir.Path()})
        EXPECT_NE(io_trace(sFile.c_str()), 0) << sFile;
    // The run goes on untraced if it went on at all: nothing breaks.
    Attach();
    c_outb(0x378, 0x01);
    EXPECT_EQ(c_inb(0x379), 0x00);
}

}  // namespace
