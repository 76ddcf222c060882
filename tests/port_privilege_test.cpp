// Privilege an install grants. A process that was granted nothing keeps its
// ids; the set-user-id, set-group-id and file-capability cases run in a
// child that root turns into one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "port/ppdev.h"
#include "port/privilege.h"
#include "support/temp_dir.h"

namespace {

struct CIds {
    uid_t uiReal, uiEffective, uiSaved;
    gid_t uiRealGroup, uiEffectiveGroup, uiSavedGroup;
    bool operator==(const CIds& c) const {
        return uiReal == c.uiReal && uiEffective == c.uiEffective && uiSaved == c.uiSaved &&
               uiRealGroup == c.uiRealGroup && uiEffectiveGroup == c.uiEffectiveGroup && uiSavedGroup == c.uiSavedGroup;
    }
};

CIds Ids() {
    CIds cIds{};
    getresuid(&cIds.uiReal, &cIds.uiEffective, &cIds.uiSaved);
    getresgid(&cIds.uiRealGroup, &cIds.uiEffectiveGroup, &cIds.uiSavedGroup);
    return cIds;
}

// The low word of the effective and permitted capability sets.
struct CCapWords {
    __u32 uiEffective, uiPermitted;
};

CCapWords Caps() {
    __user_cap_header_struct cHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct acData[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capget, &cHeader, acData);
    return {acData[0].effective, acData[0].permitted};
}

bool SetCaps(__u32 uiEffective, __u32 uiPermitted) {
    __user_cap_header_struct cHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct acData[_LINUX_CAPABILITY_U32S_3] = {};
    acData[0].effective = uiEffective;
    acData[0].permitted = uiPermitted;
    return syscall(SYS_capset, &cHeader, acData) == 0;
}

TEST(PortPrivilegeTest, NothingGrantedNothingChanges) {
    CIds cBefore = Ids();
    if (!(cBefore == CIds{cBefore.uiReal, cBefore.uiReal, cBefore.uiReal, cBefore.uiRealGroup, cBefore.uiRealGroup,
                          cBefore.uiRealGroup}))
        GTEST_SKIP() << "the test runner itself runs with mixed ids";
    CCapWords cCaps = Caps();
    EXPECT_TRUE(PrivilegeLowerEarly());
    EXPECT_TRUE(Ids() == cBefore);
    EXPECT_TRUE(PrivilegeRaise());
    EXPECT_TRUE(Ids() == cBefore);
    EXPECT_TRUE(PrivilegeLower());
    EXPECT_TRUE(PrivilegeDropForGood());
    EXPECT_TRUE(Ids() == cBefore);
    // Root's own capabilities are root's: a root run keeps them.
    EXPECT_EQ(Caps().uiEffective, cCaps.uiEffective);
    EXPECT_EQ(Caps().uiPermitted, cCaps.uiPermitted);
}

const uid_t USER = 65534;
const gid_t GROUP = 65534;
const gid_t GROUP_INSTALL = 42;  // the group a set-group-id install gives
const __u32 RAWIO = 1u << CAP_SYS_RAWIO;

// The steps of a set-user-id root, set-group-id run started by an ordinary
// user. Each failed check sets one bit of the child's exit status.
int SetUserIdRun() {
    int iFailed = 0;
    auto Check = [&](bool bOk, int iBit) {
        if (!bOk) iFailed |= 1 << iBit;
    };
    Check(PrivilegeLowerEarly(), 0);
    Check(Ids() == CIds{USER, USER, 0, GROUP, GROUP, GROUP_INSTALL}, 1);
    Check(Caps().uiEffective == 0, 2);
    Check(PrivilegeRaise(), 3);
    Check(Ids() == CIds{USER, 0, 0, GROUP, GROUP_INSTALL, GROUP_INSTALL}, 4);
    Check(PrivilegeLower(), 5);
    Check(Ids() == CIds{USER, USER, 0, GROUP, GROUP, GROUP_INSTALL}, 6);
    Check(PrivilegeDropForGood(), 7);
    Check(Ids() == CIds{USER, USER, USER, GROUP, GROUP, GROUP}, 8);
    Check(Caps().uiPermitted == 0, 9);
    // Nothing can come back.
    PrivilegeRaise();
    Check(geteuid() == USER && getegid() == GROUP, 10);
    Check(setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0, 11);
    Check(setresgid(static_cast<gid_t>(-1), GROUP_INSTALL, static_cast<gid_t>(-1)) != 0, 12);
    return iFailed;
}

int DropStraightFromExec() {
    // A drop when nothing lowered before: the install's ids straight from
    // exec.
    int iFailed = PrivilegeDropForGood() ? 0 : 1;
    if (!(Ids() == CIds{USER, USER, USER, GROUP, GROUP, GROUP})) iFailed |= 2;
    if (Caps().uiPermitted != 0) iFailed |= 4;
    return iFailed;
}

// The steps of a run of a program with the file capability cap_sys_rawio
// started by an ordinary user.
int CapabilityRun() {
    int iFailed = 0;
    auto Check = [&](bool bOk, int iBit) {
        if (!bOk) iFailed |= 1 << iBit;
    };
    Check(PrivilegeLowerEarly(), 0);
    Check(Caps().uiEffective == 0 && Caps().uiPermitted == RAWIO, 1);
    Check(PrivilegeRaise(), 2);
    Check(Caps().uiEffective == RAWIO, 3);
    Check(PrivilegeLower(), 4);
    Check(Caps().uiEffective == 0 && Caps().uiPermitted == RAWIO, 5);
    Check(PrivilegeDropForGood(), 6);
    Check(Caps().uiEffective == 0 && Caps().uiPermitted == 0, 7);
    PrivilegeRaise();
    Check(Caps().uiEffective == 0, 8);
    Check(!SetCaps(RAWIO, RAWIO), 9);
    Check(Ids() == CIds{USER, USER, USER, GROUP, GROUP, GROUP}, 10);
    return iFailed;
}

// What the kernel does at exec of the installed program.
bool BecomeSetUserId() {
    return setgroups(0, nullptr) == 0 && setresgid(GROUP, GROUP_INSTALL, GROUP_INSTALL) == 0 &&
           setresuid(USER, 0, 0) == 0;
}

bool BecomeCapability() {
    return setgroups(0, nullptr) == 0 && setresgid(GROUP, GROUP, GROUP) == 0 &&
           prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && setresuid(USER, USER, USER) == 0 && SetCaps(RAWIO, RAWIO);
}

// Runs pfRun in a child made into what pfBecome makes; its exit status, or
// -1.
int InChild(bool (*pfBecome)(), int (*pfRun)()) {
    pid_t iPid = fork();
    if (iPid < 0) return -1;
    if (iPid == 0) {
        if (!pfBecome()) _exit(255);
        _exit(pfRun());
    }
    int iStatus = 0;
    if (waitpid(iPid, &iStatus, 0) != iPid || !WIFEXITED(iStatus)) return -1;
    return WEXITSTATUS(iStatus);
}

TEST(PortPrivilegeTest, SetUserIdAndGroupIdAreLoweredAtOnceRaisedForTheRequestAndThenGivenUp) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id child";
    EXPECT_EQ(InChild(BecomeSetUserId, SetUserIdRun), 0) << "failed checks, as bits";
}

TEST(PortPrivilegeTest, DroppingFromAStillRaisedStateGivesUpEverythingToo) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id child";
    EXPECT_EQ(InChild(BecomeSetUserId, DropStraightFromExec), 0) << "failed checks, as bits";
}

TEST(PortPrivilegeTest, AFileCapabilityIsEffectiveOnlyForTheRequestAndThenGivenUp) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a child with a capability";
    EXPECT_EQ(InChild(BecomeCapability, CapabilityRun), 0) << "failed checks, as bits";
}

// A device only the install's group may open, as /dev/parportN is for lp.
std::string g_sGroupDevice;

// The steps of a set-group-id run: the ppdev open, and only that, has the
// install's group; after the drop not even that.
int SetGroupIdRun() {
    int iFailed = 0;
    auto Check = [&](bool bOk, int iBit) {
        if (!bOk) iFailed |= 1 << iBit;
    };
    Check(PrivilegeLowerEarly(), 0);
    int iFd = open(g_sGroupDevice.c_str(), O_RDWR);
    Check(iFd < 0, 1);
    if (iFd >= 0) close(iFd);
    iFd = PpdevSysReal().Open(g_sGroupDevice.c_str());
    Check(iFd >= 0, 2);
    if (iFd >= 0) close(iFd);
    Check(Ids() == CIds{USER, USER, USER, GROUP, GROUP, GROUP_INSTALL}, 3);
    Check(PrivilegeDropForGood(), 4);
    iFd = PpdevSysReal().Open(g_sGroupDevice.c_str());
    Check(iFd < 0, 5);
    if (iFd >= 0) close(iFd);
    Check(Ids() == CIds{USER, USER, USER, GROUP, GROUP, GROUP}, 6);
    return iFailed;
}

bool BecomeSetGroupId() {
    return setgroups(0, nullptr) == 0 && setresgid(GROUP, GROUP_INSTALL, GROUP_INSTALL) == 0 &&
           setresuid(USER, USER, USER) == 0;
}

TEST(PortPrivilegeTest, ASetGroupIdInstallGivesItsGroupToThePpdevOpenAlone) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a set-group-id child";
    CTempDir cDir;
    ASSERT_EQ(chmod(cDir.Path().c_str(), 0755), 0);
    g_sGroupDevice = cDir / "parport0";
    int iFd = open(g_sGroupDevice.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(iFd, 0);
    close(iFd);
    ASSERT_EQ(chown(g_sGroupDevice.c_str(), 0, GROUP_INSTALL), 0);
    ASSERT_EQ(chmod(g_sGroupDevice.c_str(), 0060), 0);
    EXPECT_EQ(InChild(BecomeSetGroupId, SetGroupIdRun), 0) << "failed checks, as bits";
}

}  // namespace
