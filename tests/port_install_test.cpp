// The built program installed set-user-id root and set-group-id, or with
// the file capability cap_sys_rawio, and started by an ordinary user: its
// real, effective and saved ids and its capabilities, read by the test from
// /proc at two points: while the run is held in the open of its trace (a
// file watched with fanotify, before the port is bound), and once it has
// ended (not yet reaped, after every drop). Needs root to make the install;
// no port is touched (-e, or a base no port can have).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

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
// output to iFdOut; its home, state, cache and temporary files in sDir,
// which the user owns.
pid_t StartAsUser(const std::string& sProgram, const std::vector<std::string>& asArg, const std::string& sDir,
                  int iFdOut) {
    pid_t iPid = fork();
    if (iPid != 0) return iPid;
    int iNull = open("/dev/null", O_RDWR);
    dup2(iFdOut, 1);
    dup2(iNull, 2);
    if (chdir(sDir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setresgid(GROUP, GROUP, GROUP) != 0 ||
        setresuid(USER, USER, USER) != 0)
        _exit(126);
    // The sanitizers' leak check cannot inspect a process that was
    // set-user-id.
    ExecProgram(
        sProgram, asArg,
        {{"TMPDIR", sDir}, {"HOME", sDir}, {"XDG_CACHE_HOME", sDir + "/cache"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
        sDir + "/state");
}

// Waits at most 20 s for iFd to be readable; false when the process behind
// pidfd iPidFd ended first or time ran out.
bool Readable(int iFd, int iPidFd) {
    pollfd acPoll[2] = {{iFd, POLLIN, 0}, {iPidFd, POLLIN, 0}};
    return poll(acPoll, iPidFd >= 0 ? 2 : 1, 20000) > 0 && (acPoll[0].revents & POLLIN);
}

int PidFd(pid_t iPid) { return static_cast<int>(syscall(SYS_pidfd_open, iPid, 0)); }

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
        WriteFile(m_sWork + "/trace", "");
        ASSERT_EQ(chown((m_sWork + "/trace").c_str(), USER, GROUP), 0);
    }

    // The privilege of a run of sProgram held in the open of the file
    // "trace" (asArg names it with -t); the open is then refused.
    std::string AtTraceOpen(const std::string& sProgram, const std::vector<std::string>& asArg) {
        int iWatch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (iWatch < 0 ||
            fanotify_mark(iWatch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, (m_sWork + "/trace").c_str()) != 0) {
            if (iWatch >= 0) close(iWatch);
            return "no fanotify";
        }
        pid_t iPid = StartAsUser(sProgram, asArg, m_sWork, 1);
        int iPidFd = PidFd(iPid);
        std::string s = "never held in the trace's open";
        fanotify_event_metadata cEvent = {};
        if (Readable(iWatch, iPidFd) && read(iWatch, &cEvent, sizeof(cEvent)) == sizeof(cEvent)) {
            if (cEvent.pid == iPid) s = Privilege(iPid);
            fanotify_response cAnswer = {cEvent.fd, FAN_DENY};
            if (write(iWatch, &cAnswer, sizeof(cAnswer)) != sizeof(cAnswer)) s = "no answer";
            close(cEvent.fd);
        }
        kill(iPid, SIGKILL);
        waitpid(iPid, nullptr, 0);
        if (iPidFd >= 0) close(iPidFd);
        close(iWatch);
        return s;
    }

    // The privilege of a run once it has ended; sOut gets its output.
    std::string AtExit(const std::string& sProgram, const std::vector<std::string>& asArg, std::string& sOut) {
        int aiFd[2];
        if (pipe(aiFd) != 0) return "no pipe";
        pid_t iPid = StartAsUser(sProgram, asArg, m_sWork, aiFd[1]);
        close(aiFd[1]);
        int iPidFd = PidFd(iPid);
        std::string s = "did not end";
        for (char ac[4096]; Readable(aiFd[0], -1);) {
            ssize_t l = read(aiFd[0], ac, sizeof(ac));
            if (l <= 0) break;
            sOut.append(ac, static_cast<size_t>(l));
        }
        // Ended but not reaped: its ids are still there to read.
        siginfo_t cInfo;
        if (Readable(iPidFd, -1) && waitid(P_PID, static_cast<id_t>(iPid), &cInfo, WEXITED | WNOWAIT) == 0)
            s = Privilege(iPid);
        kill(iPid, SIGKILL);
        waitpid(iPid, nullptr, 0);
        close(aiFd[0]);
        if (iPidFd >= 0) close(iPidFd);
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

// Before the bind: lowered, with what the port request needs kept but not
// effective; with -e nothing kept at all.
TEST_F(CInstallTest, BeforeTheBindTheInstallIsLoweredAndWithTheEmulatorGivenUp) {
    struct CCase {
        const std::string& sProgram;
        std::vector<std::string> asArg;
        std::string sExpected;
    };
    const CCase acCase[] = {
        {m_sSetUserId,
         {"-e", "player.img", "-t", "trace"},
         Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE)},
        {m_sSetUserId,
         {"-p", "fffe", "-t", "trace"},
         Expected("65534 65534 0", "65534 65534 0", "000001ffffffffff", NONE)},
        {m_sCapability,
         {"-e", "player.img", "-t", "trace"},
         Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE)},
        {m_sCapability, {"-p", "fffe", "-t", "trace"}, Expected("65534 65534 65534", "65534 65534 65534", RAWIO, NONE)},
    };
    for (const CCase& cCase : acCase) {
        if (&cCase.sProgram == &m_sCapability && !m_bCapability) continue;
        std::string s = AtTraceOpen(cCase.sProgram, cCase.asArg);
        if (s == "no fanotify") GTEST_SKIP() << "no fanotify permission events here";
        // The full set of a root process depends on the kernel: only the
        // user's own bits are compared for it.
        if (cCase.sExpected.find("000001ffffffffff") != std::string::npos) {
            EXPECT_EQ(s.substr(0, s.find(" | CapPrm")), "Uid 65534 65534 0 | Gid 65534 65534 0") << cCase.asArg[0];
            EXPECT_EQ(s.find("CapPrm 0000000000000000"), std::string::npos) << s;
            EXPECT_NE(s.find(std::string("CapEff ") + NONE), std::string::npos) << s;
        } else {
            EXPECT_EQ(s, cCase.sExpected) << cCase.sProgram << " " << cCase.asArg[0];
        }
    }
}

// After the run: nothing granted is left, on the port path (which fails
// here without hardware) and on the emulator's.
TEST_F(CInstallTest, AfterTheBindNothingGrantedIsLeft) {
    for (const std::string* pProgram : {&m_sSetUserId, &m_sCapability}) {
        if (pProgram == &m_sCapability && !m_bCapability) continue;
        std::string sOut;
        EXPECT_EQ(AtExit(*pProgram, {"-p", "fffe", "-d"}, sOut),
                  Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE))
            << *pProgram;
        EXPECT_NE(sOut.find("direct I/O at 0xfffe: registers beyond port 0xffff"), std::string::npos) << sOut;
        sOut.clear();
        EXPECT_EQ(AtExit(*pProgram, {"-e", "player.img", "-d"}, sOut),
                  Expected("65534 65534 65534", "65534 65534 65534", NONE, NONE))
            << *pProgram;
        EXPECT_NE(sOut.find("flash ram type: internal"), std::string::npos) << sOut;
        // The image was made by the user, not by root.
        struct stat cStat;
        ASSERT_EQ(stat((m_sWork + "/player.img").c_str(), &cStat), 0);
        EXPECT_EQ(cStat.st_uid, USER);
        EXPECT_EQ(cStat.st_gid, GROUP);
    }
}

}  // namespace
