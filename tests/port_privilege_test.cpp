// Set-user-id handling. A process that is not set-user-id keeps its ids;
// the set-user-id path runs in a child that root turns into one.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "port/privilege.h"

namespace {

struct CIds {
    uid_t uiReal, uiEffective, uiSaved;
    bool operator==(const CIds& c) const {
        return uiReal == c.uiReal && uiEffective == c.uiEffective && uiSaved == c.uiSaved;
    }
};

CIds Ids() {
    CIds cIds{};
    getresuid(&cIds.uiReal, &cIds.uiEffective, &cIds.uiSaved);
    return cIds;
}

TEST(PortPrivilegeTest, NotSetUserIdNothingChanges) {
    CIds cBefore = Ids();
    if (cBefore.uiEffective != cBefore.uiReal || cBefore.uiSaved != cBefore.uiReal)
        GTEST_SKIP() << "the test runner itself runs with mixed user ids";
    EXPECT_TRUE(PrivilegeLowerEarly());
    EXPECT_TRUE(Ids() == cBefore);
    EXPECT_TRUE(PrivilegeRaise());
    EXPECT_TRUE(Ids() == cBefore);
    EXPECT_TRUE(PrivilegeDropForGood());
    EXPECT_TRUE(Ids() == cBefore);
}

// The steps of a set-user-id root run started by an ordinary user. Each
// failed check sets one bit of the child's exit status.
int SetUserIdRun(uid_t uiUser) {
    int iFailed = 0;
    auto Check = [&](bool bOk, int iBit) {
        if (!bOk) iFailed |= 1 << iBit;
    };
    Check(PrivilegeLowerEarly(), 0);
    Check(Ids() == CIds{uiUser, uiUser, 0}, 1);
    Check(PrivilegeRaise(), 2);
    Check(geteuid() == 0, 3);
    Check(PrivilegeDropForGood(), 4);
    Check(Ids() == CIds{uiUser, uiUser, uiUser}, 5);
    // Root cannot come back.
    PrivilegeRaise();
    Check(geteuid() == uiUser, 6);
    Check(setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0, 7);
    return iFailed;
}

int DropStraightFromExec(uid_t uiUser) {
    // main's drop after Set when nothing lowered before: effective root
    // straight from exec.
    int iFailed = PrivilegeDropForGood() ? 0 : 1;
    if (!(Ids() == CIds{uiUser, uiUser, uiUser})) iFailed |= 2;
    return iFailed;
}

// Runs pfRun in a child made into a set-user-id root process started by
// an ordinary user; its exit status, or -1.
int InSetUserIdChild(int (*pfRun)(uid_t uiUser)) {
    const uid_t uiUser = 65534;
    pid_t iPid = fork();
    if (iPid < 0) return -1;
    if (iPid == 0) {
        // What the kernel does at exec of a set-user-id root program.
        if (setresuid(uiUser, 0, 0) != 0) _exit(255);
        _exit(pfRun(uiUser));
    }
    int iStatus = 0;
    if (waitpid(iPid, &iStatus, 0) != iPid || !WIFEXITED(iStatus)) return -1;
    return WEXITSTATUS(iStatus);
}

TEST(PortPrivilegeTest, SetUserIdRootIsLoweredAtOnceRaisedForTheRequestAndThenGivenUp) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id child";
    EXPECT_EQ(InSetUserIdChild(SetUserIdRun), 0) << "failed checks, as bits";
}

TEST(PortPrivilegeTest, DroppingFromAStillRaisedStateGivesUpRootToo) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id child";
    EXPECT_EQ(InSetUserIdChild(DropStraightFromExec), 0);
}

}  // namespace
