// The built program installed set-user-id root and set-group-id, or with
// the file capability cap_sys_rawio, and started by an ordinary user: its
// real, effective and saved ids and its capabilities, read by the test from
// /proc while the run is held at two points. Held at the open of a trace
// that is a FIFO (before the port is bound), and at the write of its last
// line into a full pipe (after every drop). Needs root to make the install;
// no port is touched (-e, or a base no port can have).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

const uid_t USER = 65534;
const gid_t GROUP = 65534;

bool Copy(const std::string& sFrom, const std::string& sTo, mode_t uiMode) {
    WriteFile(sTo, ReadFile(sFrom));
    return chown(sTo.c_str(), 0, 0) == 0 && chmod(sTo.c_str(), uiMode) == 0;
}

// What setcap cap_sys_rawio+ep does.
bool GiveRawio(const std::string& sPath) {
    vfs_cap_data cData = {};
    cData.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cData.data[0].permitted = 1u << CAP_SYS_RAWIO;
    return setxattr(sPath.c_str(), "security.capability", &cData, sizeof(cData), 0) == 0;
}

// Starts sProgram as USER:GROUP with no other groups, in sDir, standard
// output to iFdOut.
pid_t StartAsUser(const std::string& sProgram, const std::vector<std::string>& asArg, const std::string& sDir,
                  int iFdOut) {
    pid_t iPid = fork();
    if (iPid != 0) return iPid;
    int iNull = open("/dev/null", O_RDWR);
    dup2(iNull, 0);
    dup2(iFdOut, 1);
    dup2(iNull, 2);
    setenv("TMPDIR", sDir.c_str(), 1);
    // The sanitizers' leak check cannot inspect a process that was
    // set-user-id.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (chdir(sDir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setresgid(GROUP, GROUP, GROUP) != 0 ||
        setresuid(USER, USER, USER) != 0)
        _exit(126);
    std::vector<char*> apsz;
    apsz.push_back(const_cast<char*>(sProgram.c_str()));
    for (const std::string& s : asArg) apsz.push_back(const_cast<char*>(s.c_str()));
    apsz.push_back(nullptr);
    execv(sProgram.c_str(), apsz.data());
    _exit(127);
}

// Waits (at most 20 s) until iPid sleeps in the system call iCall; false
// when it ended or never got there.
bool HeldIn(pid_t iPid, long lCall) {
    const std::string sFile = "/proc/" + std::to_string(iPid) + "/syscall";
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tEnd) {
        std::ifstream cIn(sFile);
        long lNow = -1;
        if (cIn >> lNow && lNow == lCall) return true;
        int iStatus = 0;
        if (waitpid(iPid, &iStatus, WNOHANG) == iPid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// "Uid r e s | Gid r e s | CapPrm | CapEff" from /proc/PID/status.
std::string Privilege(pid_t iPid) {
    std::ifstream cIn("/proc/" + std::to_string(iPid) + "/status");
    std::string sLine, sUid, sGid, sPrm, sEff;
    while (std::getline(cIn, sLine)) {
        std::istringstream cLine(sLine);
        std::string sKey, sA, sB, sC;
        cLine >> sKey >> sA >> sB >> sC;
        if (sKey == "Uid:") sUid = sA + " " + sB + " " + sC;
        if (sKey == "Gid:") sGid = sA + " " + sB + " " + sC;
        if (sKey == "CapPrm:") sPrm = sA;
        if (sKey == "CapEff:") sEff = sA;
    }
    return "Uid " + sUid + " | Gid " + sGid + " | CapPrm " + sPrm + " | CapEff " + sEff;
}

std::string Expected(const char* pszUid, const char* pszGid, const char* pszPrm, const char* pszEff) {
    return std::string("Uid ") + pszUid + " | Gid " + pszGid + " | CapPrm " + pszPrm + " | CapEff " + pszEff;
}

// A pipe whose buffer is full: the run's first write into it blocks.
bool FullPipe(int aiFd[2]) {
    if (pipe(aiFd) != 0) return false;
    fcntl(aiFd[1], F_SETPIPE_SZ, 4096);
    fcntl(aiFd[1], F_SETFL, O_NONBLOCK);
    const std::string sFill(4096, 'x');
    while (write(aiFd[1], sFill.data(), sFill.size()) > 0) {
    }
    return fcntl(aiFd[1], F_SETFL, 0) == 0;
}

class CInstallTest : public testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0 || geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
        ASSERT_EQ(chmod(m_cDir.Path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_sWork.c_str(), 0755), 0);
        ASSERT_EQ(chown(m_sWork.c_str(), USER, GROUP), 0);
        // Whether this file system and this process let set-user-id work.
        ASSERT_TRUE(Copy("/usr/bin/id", m_cDir / "id", 06755));
        int aiFd[2];
        ASSERT_EQ(pipe(aiFd), 0);
        pid_t iPid = StartAsUser(m_cDir / "id", {}, m_sWork, aiFd[1]);
        close(aiFd[1]);
        std::string sOut = ReadAll(aiFd[0]);
        close(aiFd[0]);
        waitpid(iPid, nullptr, 0);
        if (sOut.find("euid=0") == std::string::npos) GTEST_SKIP() << "set-user-id is not honoured here: " << sOut;
        ASSERT_TRUE(Copy(ZELK_BIN, m_sSetUserId, 06755));
        ASSERT_TRUE(Copy(ZELK_BIN, m_sCapability, 0755));
        m_bCapability = GiveRawio(m_sCapability);
        ASSERT_EQ(mkfifo((m_sWork + "/fifo").c_str(), 0666), 0);
        ASSERT_EQ(chown((m_sWork + "/fifo").c_str(), USER, GROUP), 0);
    }

    // The privilege of a run of sProgram held in the open of the trace FIFO
    // given in asArg.
    std::string AtTraceOpen(const std::string& sProgram, const std::vector<std::string>& asArg) {
        pid_t iPid = StartAsUser(sProgram, asArg, m_sWork, 1);
        std::string s = HeldIn(iPid, SYS_openat) ? Privilege(iPid) : "never held in the trace's open";
        kill(iPid, SIGKILL);
        waitpid(iPid, nullptr, 0);
        return s;
    }

    // The privilege of a run held in the write of its output; sOut gets the
    // output.
    std::string AtLastWrite(const std::string& sProgram, const std::vector<std::string>& asArg, std::string& sOut) {
        int aiFd[2];
        if (!FullPipe(aiFd)) return "no pipe";
        pid_t iPid = StartAsUser(sProgram, asArg, m_sWork, aiFd[1]);
        close(aiFd[1]);
        std::string s = HeldIn(iPid, SYS_write) ? Privilege(iPid) : "never held in a write";
        sOut = ReadAll(aiFd[0]).substr(4096);
        close(aiFd[0]);
        waitpid(iPid, nullptr, 0);
        return s;
    }

    CTempDir m_cDir;
    const std::string m_sWork = m_cDir / "work";
    const std::string m_sSetUserId = m_cDir / "zelk-suid";
    const std::string m_sCapability = m_cDir / "zelk-cap";
    bool m_bCapability = false;
};

const char RAWIO[] = "0000000000020000";
const char NONE[] = "0000000000000000";

TEST_F(CInstallTest, SetUserIdWithTheEmulatorGivesEverythingUpBeforeAnyFileIsOpened) {
    EXPECT_EQ(AtTraceOpen(m_sSetUserId, {"-e", "player.img", "-t", "fifo"}),
              Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE));
    std::string sOut;
    EXPECT_EQ(AtLastWrite(m_sSetUserId, {"-e", "player.img", "-d"}, sOut),
              Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE));
    EXPECT_NE(sOut.find("flash ram type: internal"), std::string::npos) << sOut;
    struct stat cStat;
    ASSERT_EQ(stat((m_sWork + "/player.img").c_str(), &cStat), 0);
    EXPECT_EQ(cStat.st_uid, USER);
    EXPECT_EQ(cStat.st_gid, GROUP);
}

TEST_F(CInstallTest, SetUserIdOnThePortPathIsLoweredUntilTheBindAndGivenUpAfterIt) {
    // Root and the group are kept, not effective, for the port request.
    std::string sFull = AtTraceOpen(m_sSetUserId, {"-p", "fffe", "-t", "fifo"});
    EXPECT_EQ(sFull.substr(0, sFull.find(" | CapPrm")), "Uid 65534 65534 0 | Gid 65534 65534 0");
    EXPECT_NE(sFull.find("CapEff 0000000000000000"), std::string::npos) << sFull;
    std::string sOut;
    EXPECT_EQ(AtLastWrite(m_sSetUserId, {"-p", "fffe", "-d"}, sOut),
              Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE));
    EXPECT_NE(sOut.find("direct I/O at 0xfffe: registers beyond port 0xffff"), std::string::npos) << sOut;
}

TEST_F(CInstallTest, AFileCapabilityIsNeverEffectiveOutsideTheRequestAndGivenUpAfterTheBind) {
    if (!m_bCapability) GTEST_SKIP() << "this file system takes no file capabilities";
    EXPECT_EQ(AtTraceOpen(m_sCapability, {"-p", "fffe", "-t", "fifo"}),
              Expected("65534 65534 65534", "65534 65534 65534", RAWIO, NONE));
    EXPECT_EQ(AtTraceOpen(m_sCapability, {"-e", "player.img", "-t", "fifo"}),
              Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE));
    for (const std::vector<std::string>& asArg :
         {std::vector<std::string>{"-p", "fffe", "-d"}, std::vector<std::string>{"-e", "player.img", "-d"}}) {
        std::string sOut;
        EXPECT_EQ(AtLastWrite(m_sCapability, asArg, sOut),
                  Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE))
            << asArg[0];
    }
}

}  // namespace
