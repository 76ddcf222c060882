// The port report on a fake parport tree and a fake ppdev: what it says in
// each state of the host, and that it sends no write request to the port.
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/ppdev.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/portinfo.h"
#include "support/run_program.h"

namespace {

// Answers the report's requests; records their names.
class CFakeInfoPpdev : public CPpdevSys {
public:
    std::vector<std::string> m_asCall;
    // The errno that Open fails with; 0 lets it succeed. m_iClaimErrno does the same for the
    // claim.
    int m_iOpenErrno = 0;
    int m_iClaimErrno = 0;
    int m_iStatusFailAfter = -1;  // status reads that succeed; -1: all
    UCHAR m_ucStatus = 0x7F;

    // The 7 is just a number: the fake's Ioctl and Close ignore the descriptor, so no real file is
    // touched.
    int Open(const char* pszPath) override {
        m_asCall.push_back(std::string("open ") + pszPath);
        if (m_iOpenErrno == 0) return 7;
        errno = m_iOpenErrno;
        return -1;
    }
    // Status reads are counted in m_iStatus and left out of m_asCall, or a thousand of them would
    // bury the few other requests. A request that is neither claim nor release is recorded as
    // "other request", which is how a write would show.
    int Ioctl(int, unsigned long ulRequest, void* pArg) override {
        if (ulRequest == PPRSTATUS) {
            m_iStatus++;
            // The counter has already been raised, so with a limit of 10 the reads 1 to 10 succeed
            // and the 11th fails; with 0 the first one fails.
            if (m_iStatusFailAfter >= 0 && m_iStatus > m_iStatusFailAfter) {
                errno = ENODEV;
                return -1;
            }
            *static_cast<UCHAR*>(pArg) = m_ucStatus;
            return 0;
        }
        m_asCall.push_back(ulRequest == PPCLAIM ? "claim" : ulRequest == PPRELEASE ? "release" : "other request");
        // A refused claim is in m_asCall as well, so a test that pairs claims with releases must
        // leave it out.
        if (ulRequest == PPCLAIM && m_iClaimErrno != 0) {
            errno = m_iClaimErrno;
            return -1;
        }
        return 0;
    }
    int Close(int) override {
        m_asCall.push_back("close");
        return 0;
    }
    // Includes the reads that fail.
    int m_iStatus = 0;
};

// By default an ordinary user whose port request is refused with EPERM. As BaseListed says FALSE,
// such a user gets past the base check only at the standard bases. One flag answers for both the
// real and the effective user.
class CFakeInfoDirect : public CDirectSys {
public:
    BOOL m_bRealRoot = FALSE;
    int m_iErrno = EPERM;
    BOOL Raise() override { return TRUE; }
    BOOL Lower() override { return TRUE; }
    BOOL EffectiveRoot() override { return m_bRealRoot; }
    BOOL RealRoot() override { return m_bRealRoot; }
    BOOL BaseListed(int) override { return FALSE; }
    int Ioperm(unsigned long, unsigned long, int) override {
        if (m_iErrno == 0) return 0;
        errno = m_iErrno;
        return -1;
    }
};

// The clock: 1.5 ms further at every reading.
uint64_t g_ulNow = 0;
// The report counts in microseconds: two successive readings lie 1500 apart, so 1000 status reads
// between them come out as 1.50 us per access, whatever the speed of the machine.
uint64_t FakeNow() { return g_ulNow += 1500; }

std::string ReportOf(const CPortInfoHost& cHost, int iPortBase) {
    char* psz = nullptr;
    size_t uiSize = 0;
    FILE* fp = open_memstream(&psz, &uiSize);
    PortInfoWith(cHost, iPortBase, fp);
    // open_memstream guarantees the buffer and its size only after a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to the caller, who frees it once it
    // is copied.
    fclose(fp);
    std::string s(psz, uiSize);
    free(psz);
    return s;
}

// Gives each test a tree with two ports, one free and one held by lp0, and fakes that grant the
// open and the claim but refuse direct I/O.
class CPortInfoTest : public testing::Test {
protected:
    void SetUp() override {
        // base-addr holds decimal numbers, the base first: 888 is 0x378 and, for the second port,
        // 53264 is 0xd010.
        MakePort(0, "888\t1912\n", "PCSPP,TRISTATE,COMPAT,EPP,ECP\n", "none\n");
        MakePort(1, "53264\t53272\n", "PCSPP,TRISTATE\n", "lp0\n");
    }
    void MakePort(int iNumber, const char* pszBase, const char* pszModes, const char* pszActive) {
        const std::string sDir = m_cDir / ("parport" + std::to_string(iNumber));
        // The directories are made from the outside in, as mkdir does not create missing parents
        // and WriteFile needs devices to exist for "active".
        ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((sDir + "/devices").c_str(), 0755), 0);
        WriteFile(sDir + "/base-addr", pszBase);
        WriteFile(sDir + "/modes", pszModes);
        WriteFile(sDir + "/devices/active", pszActive);
    }
    std::string Report(int iPortBase) {
        g_ulNow = 0;
        const CPortInfoHost cHost = {m_cDir.Path().c_str(), "/fake-dev", &m_cPpdev, &m_cDirect, FakeNow};
        return ReportOf(cHost, iPortBase);
    }
    CTempDir m_cDir;
    CFakeInfoPpdev m_cPpdev;
    CFakeInfoDirect m_cDirect;
};

TEST_F(CPortInfoTest, AClaimedPortShowsItsModesIdleStatusAndTheCostOfAnAccess) {
    // Together these two make the last line of the report say that direct I/O would be allowed;
    // with the defaults it would be a refusal.
    m_cDirect.m_bRealRoot = TRUE;
    m_cDirect.m_iErrno = 0;
    EXPECT_EQ(Report(0x378),
              "port base: 0x378\n"
              "parallel ports the kernel lists: parport0 at 0x378, parport1 at 0xd010\n"
              "parport device: parport0 (/fake-dev/parport0)\n"
              "modes: PCSPP,TRISTATE,COMPAT,EPP,ECP\n"
              "held by: none\n"
              "ppdev: /fake-dev/parport0 opened and claimed\n"
              "idle status: 0x7f\n"
              "1000 status reads: 1500 us (1.50 us per access)\n"
              "direct I/O: would be allowed at 0x378\n");
    // Nothing but the claim, its release and status reads: no write.
    const std::vector<std::string> asExpected = {"open /fake-dev/parport0", "claim", "release", "close"};
    EXPECT_EQ(m_cPpdev.m_asCall, asExpected);
    // One read for the idle status and 1000 for the timing.
    EXPECT_EQ(m_cPpdev.m_iStatus, 1001);
}

TEST_F(CPortInfoTest, EachWayThePortIsOutOfReachIsSaid) {
    struct CCase {
        int iPortBase;
        int iOpenErrno;
        int iClaimErrno;
        int iStatusFailAfter;
        std::vector<std::string> asLine;  // lines the report must hold
    };
    // At 0x278 and 0xCF7 the tree has no port, so the outcome rests on direct I/O: the first is a
    // standard base and fails at the request, the second is refused before it. For a busy port the
    // holder comes from devices/active: lp0 for parport1, but "another program" for parport0,
    // whose file says none. In the last case the idle status uses the first of ten good reads,
    // which leaves 9 for the timing.
    const CCase acCase[] = {
        {0x278,
         0,
         0,
         -1,
         {"parport device: none at 0x278\n", "direct I/O at 0x278 refused (needs root or CAP_SYS_RAWIO)\n"}},
        {0xCF7,
         0,
         0,
         -1,
         {"parport device: none at 0xcf7\n", "direct I/O at 0xcf7 refused: no parallel port there (root only)\n"}},
        {0x378,
         EACCES,
         0,
         -1,
         {std::string("ppdev: /fake-dev/parport0 cannot be opened: ") + strerror(EACCES) +
          " (join the device's group, log in again)\n"}},
        {0x378,
         ENOENT,
         0,
         -1,
         {std::string("ppdev: /fake-dev/parport0 cannot be opened: ") + strerror(ENOENT) + " (load ppdev)\n"}},
        {0xD010,
         0,
         EBUSY,
         -1,
         {"held by: lp0\n",
          std::string("ppdev: /fake-dev/parport1 opened, claim refused: ") + strerror(EBUSY) + " (held by lp0)\n"}},
        {0x378,
         0,
         EBUSY,
         -1,
         {std::string("ppdev: /fake-dev/parport0 opened, claim refused: ") + strerror(EBUSY) +
          " (held by another program)\n"}},
        {0x378, 0, 0, 0, {std::string("status: cannot be read: ") + strerror(ENODEV) + "\n"}},
        {0x378,
         0,
         0,
         10,
         {"idle status: 0x7f\n", std::string("status reads: read 9 of 1000, then: ") + strerror(ENODEV) + "\n"}},
    };
    for (const CCase& cCase : acCase) {
        // A fresh fake drops the calls and the read count of the case before; a count carried over
        // would make the status reads fail too early.
        m_cPpdev = CFakeInfoPpdev();
        m_cPpdev.m_iOpenErrno = cCase.iOpenErrno;
        m_cPpdev.m_iClaimErrno = cCase.iClaimErrno;
        m_cPpdev.m_iStatusFailAfter = cCase.iStatusFailAfter;
        const std::string sReport = Report(cCase.iPortBase);
        for (const std::string& sLine : cCase.asLine)
            EXPECT_NE(sReport.find(sLine), std::string::npos) << sLine << "in\n" << sReport;
        // A device opened is closed, a claim taken is released.
        int iOpen = 0, iClaim = 0;
        // Both counters go up on taking and down on giving back, so a leak leaves them above the
        // expected value and a surplus close or release below it.
        for (const std::string& sCall : m_cPpdev.m_asCall) {
            // Matched by its start, because the recorded text goes on with the device path.
            if (sCall.rfind("open", 0) == 0) iOpen++;
            if (sCall == "close") iOpen--;
            if (sCall == "claim" && cCase.iClaimErrno == 0) iClaim++;
            if (sCall == "release") iClaim--;
            EXPECT_NE(sCall, "other request");
        }
        // A failed open is recorded too but has nothing to close, so 1 is left over in those
        // cases.
        EXPECT_EQ(iOpen, cCase.iOpenErrno != 0 ? 1 : 0) << sReport;
        EXPECT_EQ(iClaim, 0) << sReport;
    }
}

TEST_F(CPortInfoTest, NoKernelPortsAtAll) {
    // The null stands for a host without direct port access, which the report puts into words
    // instead of leaving the line out.
    const CPortInfoHost cHost = {"/nonexistent-parport", "/fake-dev", &m_cPpdev, nullptr, FakeNow};
    std::string sReport = ReportOf(cHost, 0x378);
    EXPECT_EQ(sReport,
              "port base: 0x378\n"
              "parallel ports the kernel lists: none\n"
              "parport device: none at 0x378\n"
              "direct I/O at 0x378: no port instructions on this processor\n");
    // Without a parport device for the base there is no node to open, so ppdev is not asked at
    // all.
    EXPECT_TRUE(m_cPpdev.m_asCall.empty());
}

// The switch on the built program: the report and nothing else, here
// at a base where nothing can be asked of the kernel.
TEST(PortInfoProgramTest, TheSwitchPrintsTheReportAndRunsNothingElse) {
    CTempDir cDir;
    // Three registers from 0xfffe would end at 0x10000, past the last port, so direct I/O is
    // refused before any request. The -e and -d switches are there to show that the report takes
    // precedence: no image file is made and no listing printed.
    CProgramResult c = RunProgram(ZELK_BIN, {"-e", cDir / "player.img", "--port-info", "-p", "fffe", "-d"});
    EXPECT_EQ(c.iStatus, 1);
    // rfind with position 0 matches at the very start, so nothing may be printed ahead of the
    // report.
    EXPECT_EQ(c.sOut.rfind("port base: 0xfffe\n", 0), 0u) << c.sOut;
    EXPECT_NE(c.sOut.find("\ndirect I/O at 0xfffe: registers beyond port 0xffff\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.sOut.find("flash ram"), std::string::npos) << "no listing";
    EXPECT_TRUE(ListNames(cDir.Path()).empty()) << "no image made";
}

}  // namespace
