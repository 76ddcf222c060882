// The direct I/O backend through a fake system: which permission it asks
// for, that root is held only for the request, and the refusal texts. No
// real ioperm or iopl is called and no port is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "port/direct.h"
#include "port/ppdev.h"
#include "run_program.h"

namespace {

class CFakeDirect : public CDirectSys {
public:
    std::vector<std::string> m_asCall;
    int m_iErrno = 0;  // of the permission request; 0: granted
    BOOL m_bRoot = FALSE;
    BOOL m_bDropFails = FALSE;

    BOOL Raise() override {
        m_asCall.push_back("raise");
        return TRUE;
    }
    BOOL DropForGood() override {
        m_asCall.push_back("drop");
        return !m_bDropFails;
    }
    BOOL EffectiveRoot() override { return m_bRoot; }
    int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) override {
        char sz[64];
        snprintf(sz, sizeof(sz), "ioperm 0x%lx %lu %d", ulFrom, ulCount, iOn);
        return Result(sz);
    }
    int Iopl(int iLevel) override { return Result("iopl " + std::to_string(iLevel)); }

private:
    int Result(const std::string& sCall) {
        m_asCall.push_back(sCall);
        if (m_iErrno == 0) return 0;
        errno = m_iErrno;
        return -1;
    }
};

std::string Open(CFakeDirect& cSys, int iPortBase, bool* pbOpened = nullptr) {
    char szReason[128] = "";
    std::unique_ptr<CPortBackend> pPort = DirectOpenWith(cSys, iPortBase, szReason, sizeof(szReason));
    if (pbOpened) *pbOpened = pPort != nullptr;
    return szReason;
}

TEST(PortDirectTest, IopermUpToItsReachIoplBeyondAndRootOnlyAroundTheRequest) {
    struct CCase {
        int iPortBase;
        const char* pszRequest;
    };
    const CCase acCase[] = {
        {0x378, "ioperm 0x378 3 1"}, {0x278, "ioperm 0x278 3 1"},
        {0x3BC, "ioperm 0x3bc 3 1"}, {0x3FD, "ioperm 0x3fd 3 1"},  // its status and control registers still in reach
        {0x3FE, "iopl 3"},           {0xE800, "iopl 3"},
    };
    for (const CCase& cCase : acCase) {
        CFakeDirect cSys;
        bool bOpened = false;
        EXPECT_EQ(Open(cSys, cCase.iPortBase, &bOpened), "") << std::hex << cCase.iPortBase;
        EXPECT_TRUE(bOpened);
        const std::vector<std::string> asExpected = {"raise", cCase.pszRequest, "drop"};
        EXPECT_EQ(cSys.m_asCall, asExpected);
    }
}

TEST(PortDirectTest, RefusalsSayWhichBaseAndWhy) {
    struct CCase {
        int iPortBase;
        int iErrno;
        BOOL bRoot;
        std::string sExpected;
    };
    const CCase acCase[] = {
        {0x378, EPERM, FALSE, "direct I/O at 0x378 refused (needs root or CAP_SYS_RAWIO)"},
        {0x378, EPERM, TRUE, "direct I/O at 0x378 refused to root (lockdown, container?)"},
        {0xE800, EPERM, FALSE, "direct iopl(3) at 0xe800 refused (needs root or CAP_SYS_RAWIO)"},
        {0xE800, EPERM, TRUE, "direct iopl(3) at 0xe800 refused to root (lockdown, container?)"},
        {0x378, EINVAL, TRUE, std::string("direct I/O at 0x378: ") + strerror(EINVAL)},
        {0xE800, ENOSYS, TRUE, std::string("direct iopl(3) at 0xe800: ") + strerror(ENOSYS)},
    };
    for (const CCase& cCase : acCase) {
        CFakeDirect cSys;
        cSys.m_iErrno = cCase.iErrno;
        cSys.m_bRoot = cCase.bRoot;
        bool bOpened = true;
        EXPECT_EQ(Open(cSys, cCase.iPortBase, &bOpened), cCase.sExpected);
        EXPECT_FALSE(bOpened);
        // Root is given up whether or not the permission came.
        ASSERT_FALSE(cSys.m_asCall.empty());
        EXPECT_EQ(cSys.m_asCall.back(), "drop");
    }
}

TEST(PortDirectTest, RootThatCannotBeGivenUpFailsEvenWithThePermission) {
    CFakeDirect cSys;
    cSys.m_bDropFails = TRUE;
    bool bOpened = true;
    EXPECT_EQ(Open(cSys, 0x378, &bOpened), "direct I/O at 0x378: could not give up root");
    EXPECT_FALSE(bOpened);
}

// A device node that its group alone may open.
class CDeniedPpdev : public CPpdevSys {
public:
    int Open(const char*) override {
        errno = EACCES;
        return -1;
    }
    int Ioctl(int, unsigned long, void*) override { return 0; }
    int Close(int) override { return 0; }
};

// The layer joins the two reasons with "; " into the device object's
// 127-character error text: the longest usual pairs must fit whole.
TEST(PortDirectTest, BothReasonsTogetherFitTheErrorText) {
    CTempDir cDir;
    ASSERT_EQ(mkdir((cDir / "parport10").c_str(), 0755), 0);
    WriteFile(cDir / "parport10/base-addr", "59392\t59400\n");
    CDeniedPpdev cDenied;
    std::vector<std::string> asPpdev;
    for (const std::string& sProc : {cDir.Path(), cDir / "missing"}) {
        char szPpdev[128] = "";
        EXPECT_EQ(PpdevOpenWith(cDenied, sProc.c_str(), "/dev", 0xE800, szPpdev, sizeof(szPpdev)), nullptr);
        asPpdev.push_back(szPpdev);
    }
    ASSERT_NE(asPpdev[0].find("denied"), std::string::npos);
    for (int iErrno : {EPERM, EINVAL}) {
        for (BOOL bRoot : {FALSE, TRUE}) {
            CFakeDirect cSys;
            cSys.m_iErrno = iErrno;
            cSys.m_bRoot = bRoot;
            std::string sDirect = Open(cSys, 0xE800);
            for (const std::string& sPpdev : asPpdev)
                EXPECT_LE(sPpdev.size() + 2 + sDirect.size(), 127u) << sPpdev << "; " << sDirect;
        }
    }
}

}  // namespace
