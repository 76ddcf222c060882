// The direct I/O backend through a fake system: which permission it asks
// for, which bases a user who is not root may have, that the privilege is
// held only for the request, and the refusal texts. No real ioperm is
// called and no port is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "port/direct.h"
#include "port/ppdev.h"
#include "support/run_program.h"

namespace {

class CFakeDirect : public CDirectSys {
public:
    std::vector<std::string> m_asCall;
    int m_iErrno = 0;  // of the permission request; 0: granted
    BOOL m_bRoot = FALSE;
    BOOL m_bRealRoot = TRUE;
    BOOL m_bListed = FALSE;
    BOOL m_bLowerFails = FALSE;

    BOOL Raise() override {
        m_asCall.push_back("raise");
        return TRUE;
    }
    BOOL Lower() override {
        m_asCall.push_back("lower");
        return !m_bLowerFails;
    }
    BOOL EffectiveRoot() override { return m_bRoot; }
    BOOL RealRoot() override { return m_bRealRoot; }
    BOOL BaseListed(int iPortBase) override {
        m_asCall.push_back(Hex("listed", static_cast<unsigned long>(iPortBase)));
        return m_bListed;
    }
    int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) override {
        m_asCall.push_back(Hex("ioperm", ulFrom) + " " + std::to_string(ulCount) + " " + std::to_string(iOn));
        if (m_iErrno == 0) return 0;
        errno = m_iErrno;
        return -1;
    }

private:
    static std::string Hex(const char* pszName, unsigned long ul) {
        char sz[64];
        snprintf(sz, sizeof(sz), "%s 0x%lx", pszName, ul);
        return sz;
    }
};

std::string Open(CFakeDirect& cSys, int iPortBase, bool* pbOpened = nullptr) {
    char szReason[128] = "";
    std::unique_ptr<CPortBackend> pPort = DirectOpenWith(cSys, iPortBase, szReason, sizeof(szReason));
    if (pbOpened) *pbOpened = pPort != nullptr;
    return szReason;
}

// Every base, low or high, is opened for its three registers alone: never
// all ports at once.
TEST(PortDirectTest, IopermForTheThreeRegistersAtEveryBaseWithThePrivilegeOnlyAroundIt) {
    for (int iPortBase : {0x378, 0x278, 0x3BC, 0x3FD, 0x3FE, 0xCF7, 0xE800, 0xFFFD}) {
        CFakeDirect cSys;
        bool bOpened = false;
        EXPECT_EQ(Open(cSys, iPortBase, &bOpened), "") << std::hex << iPortBase;
        EXPECT_TRUE(bOpened);
        char szRequest[64];
        snprintf(szRequest, sizeof(szRequest), "ioperm 0x%x 3 1", iPortBase);
        const std::vector<std::string> asExpected = {"raise", szRequest, "lower"};
        EXPECT_EQ(cSys.m_asCall, asExpected);
    }
}

// A user who is not root gets the standard bases and the ones the kernel
// lists as a parallel port; any other base is refused before the request.
TEST(PortDirectTest, AUserWhoIsNotRootGetsOnlyStandardOrListedBases) {
    struct CCase {
        int iPortBase;
        BOOL bRealRoot;
        BOOL bListed;
        bool bRequested;
    };
    const CCase acCase[] = {
        {0x378, FALSE, FALSE, true},   {0x278, FALSE, FALSE, true},  {0x3BC, FALSE, FALSE, true},
        {0xE800, FALSE, TRUE, true},   {0xCF7, FALSE, FALSE, false}, {0x379, FALSE, FALSE, false},
        {0xE800, FALSE, FALSE, false}, {0xCF7, TRUE, FALSE, true},
    };
    for (const CCase& cCase : acCase) {
        CFakeDirect cSys;
        cSys.m_bRealRoot = cCase.bRealRoot;
        cSys.m_bListed = cCase.bListed;
        bool bOpened = false;
        std::string sReason = Open(cSys, cCase.iPortBase, &bOpened);
        SCOPED_TRACE(testing::Message() << std::hex << cCase.iPortBase << " root " << cCase.bRealRoot);
        EXPECT_EQ(bOpened, cCase.bRequested);
        bool bAsked = false;
        for (const std::string& sCall : cSys.m_asCall) bAsked = bAsked || sCall.rfind("ioperm", 0) == 0;
        EXPECT_EQ(bAsked, cCase.bRequested);
        ASSERT_FALSE(cSys.m_asCall.empty());
        EXPECT_EQ(cSys.m_asCall.back(), "lower");
        if (!cCase.bRequested) {
            char szExpected[128];
            snprintf(szExpected, sizeof(szExpected), "direct I/O at 0x%x refused: no parallel port there (root only)",
                     cCase.iPortBase);
            EXPECT_EQ(sReason, szExpected);
        }
    }
}

TEST(PortDirectTest, RegistersBeyondTheLastPortAreRefusedWithoutAsking) {
    for (int iPortBase : {0xFFFE, 0xFFFF}) {
        CFakeDirect cSys;
        bool bOpened = true;
        char szExpected[128];
        snprintf(szExpected, sizeof(szExpected), "direct I/O at 0x%x: registers beyond port 0xffff", iPortBase);
        EXPECT_EQ(Open(cSys, iPortBase, &bOpened), szExpected);
        EXPECT_FALSE(bOpened);
        EXPECT_TRUE(cSys.m_asCall.empty());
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
        {0xE800, EPERM, FALSE, "direct I/O at 0xe800 refused (needs root or CAP_SYS_RAWIO)"},
        {0x378, EINVAL, TRUE, std::string("direct I/O at 0x378: ") + strerror(EINVAL)},
        {0xE800, ENOSYS, TRUE, std::string("direct I/O at 0xe800: ") + strerror(ENOSYS)},
    };
    for (const CCase& cCase : acCase) {
        CFakeDirect cSys;
        cSys.m_iErrno = cCase.iErrno;
        cSys.m_bRoot = cCase.bRoot;
        bool bOpened = true;
        EXPECT_EQ(Open(cSys, cCase.iPortBase, &bOpened), cCase.sExpected);
        EXPECT_FALSE(bOpened);
        // The privilege is put away whether or not the permission came.
        ASSERT_FALSE(cSys.m_asCall.empty());
        EXPECT_EQ(cSys.m_asCall.back(), "lower");
    }
}

TEST(PortDirectTest, PrivilegeThatCannotBePutAwayFailsEvenWithThePermission) {
    CFakeDirect cSys;
    cSys.m_bLowerFails = TRUE;
    bool bOpened = true;
    EXPECT_EQ(Open(cSys, 0x378, &bOpened), "direct I/O at 0x378: could not give up root");
    EXPECT_FALSE(bOpened);
}

// What the kernel lists, from a fake parport tree and /proc/ioports.
TEST(PortDirectTest, ListedBasesComeFromTheParportTreeOrParportRangesOfIoports) {
    CTempDir cDir;
    ASSERT_EQ(mkdir((cDir / "parport").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((cDir / "parport/parport0").c_str(), 0755), 0);
    WriteFile(cDir / "parport/parport0/base-addr", "888\t1912\n");
    WriteFile(cDir / "ioports",
              "0000-0cf7 : PCI Bus 0000:00\n"
              "  0378-037a : parport0\n"
              "  0cf8-0cff : PCI conf1\n"
              "  d010-d012 : parport1\n"
              "  e800-e807 : 0000:03:00.0\n"
              "0000-0000 : parport2\n");
    const std::string sParport = cDir / "parport";
    const std::string sIoports = cDir / "ioports";
    const std::string sMissing = cDir / "missing";
    struct CCase {
        const std::string& sParport;
        const std::string& sIoports;
        int iPortBase;
        BOOL bListed;
    };
    const CCase acCase[] = {
        {sParport, sMissing, 0x378, TRUE},    // the tree alone
        {sMissing, sIoports, 0x378, TRUE},    // ioports alone
        {sMissing, sIoports, 0xD010, TRUE},   // a card's range
        {sMissing, sIoports, 0xD011, FALSE},  // its control register would lie outside
        {sMissing, sIoports, 0xE800, FALSE},  // not a parallel port's range
        {sMissing, sIoports, 0xCF7, FALSE},   // inside a bus range only
        {sMissing, sIoports, 0x0, FALSE},     // ranges hidden from an unprivileged reader
        {sParport, sIoports, 0x278, FALSE},  {sMissing, sMissing, 0x378, FALSE},
    };
    for (const CCase& cCase : acCase)
        EXPECT_EQ(DirectBaseListed(cCase.sParport.c_str(), cCase.sIoports.c_str(), cCase.iPortBase), cCase.bListed)
            << cCase.sParport << " " << cCase.sIoports << " 0x" << std::hex << cCase.iPortBase;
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
            for (BOOL bRealRoot : {FALSE, TRUE}) {
                CFakeDirect cSys;
                cSys.m_iErrno = iErrno;
                cSys.m_bRoot = bRoot;
                cSys.m_bRealRoot = bRealRoot;
                std::string sDirect = Open(cSys, 0xE800);
                for (const std::string& sPpdev : asPpdev)
                    EXPECT_LE(sPpdev.size() + 2 + sDirect.size(), 127u) << sPpdev << "; " << sDirect;
            }
        }
    }
}

}  // namespace
