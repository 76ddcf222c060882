// The built program's status and output when what it writes does not
// arrive: no status 0 after a store, warnings on standard error, standard
// descriptors open the wrong way, a killed run that leaves nothing behind,
// the trace and the port address refused, an image cut short mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/emu_program.h"

namespace {

class RunStatusTest : public CEmuProgramTest {};

const char* const g_pszLost = "zelk: error writing to standard output\n";

// Output lost before the directory is stored stops the run before it
// stores; once it is stored the status stays 1 (a script that retried
// would store the files twice) and the lost output goes to standard error.
TEST_F(RunStatusTest, StatusZeroNeverFollowsAStore) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sA = Host("a.mp3", 40000, 1);
    const std::string sB = Host("b.mp3", 5000, 2);
    auto ClosedPipe = [] {
        int aiPipe[2];
        if (pipe(aiPipe) != 0) _exit(126);
        close(aiPipe[0]);
        dup2(aiPipe[1], 1);
    };
    auto Full = [] {
        int iFd = open("/dev/full", O_WRONLY);
        dup2(iFd, 1);
    };
    struct {
        const char* pszWhat;
        std::vector<std::string> asArg;
        std::function<void()> fnOut;
        int iStatus;
        UINT uiEntries;
    } acCases[] = {
        {"verbose into a closed pipe", {"-v", "-u", sA, sB}, ClosedPipe, 0, 0},
        {"verbose into a full disk", {"-v", "-u", sA, sB}, Full, 0, 0},
        {"the listing into a closed pipe", {"-u", sA, sB, "-d"}, ClosedPipe, 1, 2},
        {"the listing into a full disk", {"-u", sA, sB, "-d"}, Full, 1, 2},
    };
    for (const auto& cCase : acCases) {
        SCOPED_TRACE(cCase.pszWhat);
        ASSERT_EQ(Zelk({"-za"}).iStatus, 1);
        CProgramResult c = Wait(Start(cCase.asArg, cCase.fnOut));
        EXPECT_EQ(c.iStatus, cCase.iStatus);
        EXPECT_EQ(StoredEntries(), cCase.uiEntries);
        if (cCase.iStatus == 0) {
            EXPECT_EQ(c.sErr, g_pszLost);
        } else {
            // The listing that did not arrive, then the line.
            ASSERT_GT(c.sErr.size(), strlen(g_pszLost));
            EXPECT_EQ(c.sErr.substr(c.sErr.size() - strlen(g_pszLost)), g_pszLost);
            EXPECT_NE(c.sErr.find("   entry count: 2\n"), std::string::npos) << c.sErr;
            EXPECT_NE(c.sErr.find("b.mp3"), std::string::npos) << c.sErr;
        }
    }
}

// The host-copy warning goes to standard error; the listing stays whole.
TEST_F(RunStatusTest, HostCopyWarningGoesToStandardError) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sState = m_cDir / "state-file";
    WriteFile(sState, "not a directory\n");
    CEnvList asEnv = Env();
    asEnv.push_back({"XDG_STATE_HOME", sState});  // set after the one of Env()
    CProgramResult c = RunProgram(ZELK_BIN, Args({"-d"}), asEnv);
    EXPECT_EQ(c.iStatus, 1);
    EXPECT_EQ(c.sOut, Zelk({"-d"}).sOut);
    EXPECT_EQ(c.sErr, "warning: no host copy of the directory kept in '" + sState + "/zelk', Not a directory\n");
}

// glibc reopens a closed standard descriptor the wrong way round under a
// set-user-id install (standard output read-only): treated as closed, the
// run completes.
TEST_F(RunStatusTest, AStandardDescriptorOpenTheWrongWayIsTakenAsClosed) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CProgramResult c = Wait(Start({"-d"}, [] {
        int iFd = open("/dev/null", O_RDONLY);
        dup2(iFd, 1);
    }));
    EXPECT_EQ(c.iStatus, 1);
    EXPECT_EQ(c.sErr, "");
}

// A run killed while it waits (here on a playlist FIFO) leaves no upload
// list anywhere: it never had a name in a folder.
TEST_F(RunStatusTest, AKilledRunLeavesNoUploadListBehind) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sFifo = m_cDir / "list.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    const std::vector<std::string> asBefore = ListNames(m_cDir.Path());
    pid_t iPid = Start({"-u", Host("a.mp3", 5000, 1), "-f", sFifo});
    // Opens once the run has opened it for reading: the run is past the
    // directory read, the upload list made.
    int iFd = open(sFifo.c_str(), O_WRONLY);
    ASSERT_GE(iFd, 0);
    kill(iPid, SIGKILL);
    close(iFd);
    CProgramResult c = Wait(iPid);
    EXPECT_EQ(c.iStatus, 128 + SIGKILL);
    EXPECT_TRUE(TmpIsEmpty());
    std::vector<std::string> asAfter = ListNames(m_cDir.Path());
    EXPECT_EQ(asAfter.size(), asBefore.size() + 1) << "a.mp3 only";
}

// A trace named as the host copy's file is refused like any file of the run.
TEST_F(RunStatusTest, ATraceNamedAsTheHostCopyIsRefused) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sCopy = HostCopy();
    ASSERT_NE(sCopy, "");
    const std::string sBefore = ReadFile(sCopy);
    CProgramResult c = Zelk({"-t", sCopy, "-d"});
    EXPECT_EQ(c.sOut, "trace '" + sCopy + "' would overwrite '" + sCopy + "', a file of this run\n");
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_TRUE(ReadFile(sCopy) == sBefore);
}

// Port addresses above the highest there is, or negative, are refused, not
// cut to another port, each with its own reason.
TEST_F(RunStatusTest, APortAddressAbove0xFFFFOrNegativeIsRefused) {
    struct {
        const char* pszValue;
        const char* pszReason;
    } acCase[] = {{"0x10000", "is above 0xffff"},
                  {"0x10378", "is above 0xffff"},
                  {"1ffffffff", "is above 0xffff"},
                  {"99999999999999999999", "is above 0xffff"},
                  {"-1", "is negative"},
                  {" -0x378", "is negative"},
                  {"-99999999999999999999", "is negative"}};
    for (const auto& cCase : acCase) {
        const char* psz = cCase.pszValue;
        CProgramResult c = Zelk({"-p", psz, "-d"});
        EXPECT_EQ(c.sOut, std::string("port address '") + psz + "' " + cCase.pszReason + "\n");
        EXPECT_EQ(c.iStatus, 0);
        struct stat cStat;
        EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "nothing was opened";
    }
}

// An emulator image cut short while a run uses it: a line that says so and
// a failed run, not a death by SIGBUS.
TEST_F(RunStatusTest, AnImageCutShortDuringTheRunFailsWithItsLine) {
    const std::string sFifo = m_cDir / "list.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    const std::string sA = Host("a.mp3", 5000, 1);
    for (off_t lSize : {static_cast<off_t>(64), static_cast<off_t>(sizeof(CEmuHeader) + 1000)}) {
        remove(Image().c_str());
        ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
        pid_t iPid = Start({"-f", sFifo});
        int iFd = open(sFifo.c_str(), O_WRONLY);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(truncate(Image().c_str(), lSize), 0);
        std::string sLine = sA + "\n";
        ASSERT_EQ(write(iFd, sLine.data(), sLine.size()), static_cast<ssize_t>(sLine.size()));
        close(iFd);
        CProgramResult c = Wait(iPid);
        EXPECT_EQ(c.iStatus, 0) << lSize;
        EXPECT_EQ(c.sOut.find("emulator image '" + Image() + "'"), 0u) << c.sOut;
    }
}

}  // namespace
