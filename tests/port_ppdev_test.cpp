// The ppdev backend on a fake parport tree and a fake device: the base
// lookup, the claim, the mapping of register accesses onto requests, and a
// device that goes away in the middle of a run.
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/ppdev.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "port/ppdev.h"
#include "support/run_program.h"
#include "zelk/std.h"

namespace {

// One call the backend made on the fake. It compares as a whole, so a test can check a complete
// run, order and arguments included, with a single vector comparison.
struct CCall {
    std::string sName;
    int iValue;  // the byte written, the direction, or -1
    bool operator==(const CCall& c) const { return sName == c.sName && iValue == c.iValue; }
};

// Lets a failed comparison print the calls. Values come out in decimal, so a data write of 0xA5
// reads WDATA:165.
std::ostream& operator<<(std::ostream& cOut, const CCall& cCall) { return cOut << cCall.sName << ":" << cCall.iValue; }

// Records the calls; fails the ones it is told to with the given errno.
class CFakePpdev : public CPpdevSys {
public:
    // Holds failed calls as well as successful ones, because each is recorded before its outcome
    // is decided.
    std::vector<CCall> m_acCall;
    std::vector<int> m_aiOpenErrno;  // errno of the n-th open; missing or 0: success
    // A positive iTimes counts down to 0, after which the request succeeds again; -1 is never
    // counted down and so never runs out.
    struct CFail {
        int iErrno;
        int iTimes;  // calls that fail; -1: every call
    };
    std::map<std::string, CFail> m_cFail;  // by request name
    int m_iGoneAfter = -1;                 // requests that succeed before all fail with ENODEV
    UCHAR m_ucStatus = 0xFF;
    // Attempted opens, failed ones included. It is both the index into m_aiOpenErrno and the part
    // of the descriptor that changes.
    int m_iOpen = 0;
    // Moves only while m_iGoneAfter is not negative, since the test in Ioctl stops short before
    // the increment otherwise.
    int m_iCountRequest = 0;

    int Open(const char* pszPath) override {
        m_acCall.push_back({std::string("open ") + pszPath, -1});
        size_t uiOpen = static_cast<size_t>(m_iOpen);
        if (uiOpen < m_aiOpenErrno.size() && m_aiOpenErrno[uiOpen] != 0) {
            errno = m_aiOpenErrno[uiOpen];
            m_iOpen++;
            return -1;
        }
        m_iOpen++;
        m_iCountOpenFd++;
        // The first open gives 41, the second 42. A descriptor kept from before a reopen therefore
        // no longer matches what Ioctl expects.
        return 40 + m_iOpen;
    }
    // The order matters: the call is recorded, then a vanished device overrides everything, then
    // the failures set by name apply, and only a request that succeeds may fill in the status.
    int Ioctl(int iFd, unsigned long ulRequest, void* pArg) override {
        EXPECT_EQ(iFd, 40 + m_iOpen);
        std::string sName = Name(ulRequest);
        int iValue = -1;
        // The argument is read with the type the request defines: one byte for the data and
        // control registers, an int for the direction. Reading an int through a pointer to a byte
        // would run past the caller's variable.
        if (ulRequest == PPWDATA || ulRequest == PPWCONTROL) iValue = *static_cast<UCHAR*>(pArg);
        if (ulRequest == PPDATADIR) iValue = *static_cast<int*>(pArg);
        m_acCall.push_back({sName, iValue});
        // With m_iGoneAfter at 2 the requests counted 0 and 1 pass, and the third and all later
        // ones fail with ENODEV.
        if (m_iGoneAfter >= 0 && m_iCountRequest++ >= m_iGoneAfter) {
            errno = ENODEV;
            return -1;
        }
        auto it = m_cFail.find(sName);
        if (it != m_cFail.end() && it->second.iTimes != 0) {
            if (it->second.iTimes > 0) it->second.iTimes--;
            errno = it->second.iErrno;
            return -1;
        }
        if (ulRequest == PPRSTATUS) *static_cast<UCHAR*>(pArg) = m_ucStatus;
        return 0;
    }
    // The descriptor is not checked here, but a handle closed twice would bring m_iCountOpenFd
    // below zero, which the tests' comparison with 0 catches.
    int Close(int) override {
        m_acCall.push_back({"close", -1});
        m_iCountOpenFd--;
        return 0;
    }
    int m_iCountOpenFd = 0;

private:
    // The names serve both the expected call lists and the keys of m_cFail, so a key must be
    // spelled exactly as returned here.
    static std::string Name(unsigned long ulRequest) {
        switch (ulRequest) {
            case PPEXCL:
                return "EXCL";
            case PPCLAIM:
                return "CLAIM";
            case PPRELEASE:
                return "RELEASE";
            case PPDATADIR:
                return "DATADIR";
            case PPWDATA:
                return "WDATA";
            case PPWCONTROL:
                return "WCONTROL";
            case PPRSTATUS:
                return "RSTATUS";
            default:
                return "other";
        }
    }
};

// Gives each test an empty tree with a proc part for the lookup and a dev part that only supplies
// paths. No device nodes are created, because the fake opens nothing real.
class PortPpdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((m_cDir / "proc").c_str(), 0755);
        mkdir((m_cDir / "dev").c_str(), 0755);
    }
    // Writes the address text unchanged, so a test can also plant malformed content.
    void AddPort(const std::string& sName, const std::string& sBaseAddr) {
        mkdir((m_cDir / ("proc/" + sName)).c_str(), 0755);
        WriteFile(m_cDir / ("proc/" + sName + "/base-addr"), sBaseAddr);
    }
    int Find(int iPortBase) { return PpdevFindPort((m_cDir / "proc").c_str(), iPortBase); }
    // Clears the reason first, so text from an earlier attempt cannot pass for this one's.
    std::unique_ptr<CPortBackend> Open(int iPortBase = 0x378) {
        m_szReason[0] = '\0';
        return PpdevOpenWith(m_cSys, (m_cDir / "proc").c_str(), (m_cDir / "dev").c_str(), iPortBase, m_szReason,
                             sizeof(m_szReason));
    }
    std::string DevPath(int iNumber) { return m_cDir / ("dev/parport" + std::to_string(iNumber)); }

    CTempDir m_cDir;
    // A backend held in a test's local variable is destroyed before the fixture, so its release
    // and close still reach a living fake.
    CFakePpdev m_cSys;
    char m_szReason[128];
};

TEST_F(PortPpdevTest, FindsThePortByTheFirstNumberOfItsBaseAddress) {
    AddPort("parport0", "888\t1912\n");
    AddPort("parport1", "632\t0\n");
    AddPort("parport2", "59392\t59400\n");  // a PCIe card at 0xE800
    // 956 is 0x3BC. The two-digit name shows that the whole number after "parport" is used, not
    // just its first digit.
    AddPort("parport10", "956\t-1\n");
    mkdir((m_cDir / "proc/default").c_str(), 0755);  // the kernel's settings, not a port
    WriteFile(m_cDir / "proc/default/base-addr", "1020\n");
    struct CCase {
        int iPortBase;
        int iExpected;
    };
    const CCase acCase[] = {
        {0x378, 0},  {0x278, 1}, {0xE800, 2}, {0x3BC, 10}, {1912, -1},  // the extended-register base is not a port base
        {59400, -1},                                                    // nor is the card's
        {1020, -1},                                                     // "default" is no port
        {0x3F8, -1},
    };
    // The base is printed in hexadecimal on a failure, to match the table.
    for (const CCase& cCase : acCase) EXPECT_EQ(Find(cCase.iPortBase), cCase.iExpected) << std::hex << cCase.iPortBase;
}

// Only parport5 is a usable entry for 0x378; each of the others has one flaw that must neither
// match nor end the search.
TEST_F(PortPpdevTest, UnreadableOrMalformedEntriesAreSkippedAndTheSearchGoesOn) {
    mkdir((m_cDir / "proc/parport0").c_str(), 0755);  // no base-addr at all
    mkdir((m_cDir / "proc/parport1").c_str(), 0755);
    mkdir((m_cDir / "proc/parport1/base-addr").c_str(), 0755);  // cannot be read as a file
    AddPort("parport2", "");
    AddPort("parport3", "0x378\t0\n");
    // A parser that stops at the first character that is no digit would take this for 888 and
    // answer 4.
    AddPort("parport4", "888abc\n");
    // The address is right, but the name carries no port number to return.
    AddPort("parportx", "888\t0\n");
    AddPort("parport5", "888\t1912\n");
    EXPECT_EQ(Find(0x378), 5);
    // An empty file or "0x378" read leniently as decimal would yield 0, so a search for base 0
    // must find nothing.
    EXPECT_EQ(Find(0), -1);
}

TEST_F(PortPpdevTest, NoParportTreeMeansNoPort) {
    EXPECT_EQ(PpdevFindPort((m_cDir / "missing").c_str(), 0x378), -1);
    EXPECT_EQ(Open(), nullptr);
    EXPECT_STREQ(m_szReason, "ppdev: no /dev/parport at 0x378 (load parport_pc, ppdev)");
    // The lookup comes before the first open, so a missing port costs no call on the device layer.
    EXPECT_TRUE(m_cSys.m_acCall.empty());
}

TEST_F(PortPpdevTest, ClaimsExclusivelyBeforeAnyAccessAndMapsEachRegister) {
    // The wanted base belongs to parport1, which shows that the device path follows the lookup and
    // not simply the first port.
    AddPort("parport0", "632\t0\n");
    AddPort("parport1", "888\t1912\n");
    m_cSys.m_ucStatus = 0x5F;
    {
        // The inner block ends the backend's life before the lists are compared, so the release
        // and the close are part of the record.
        std::unique_ptr<CPortBackend> pPort = Open();
        ASSERT_NE(pPort, nullptr) << m_szReason;
        pPort->WriteData(0xA5);
        pPort->WriteControl(0x0C);
        EXPECT_EQ(pPort->ReadStatus(), 0x5F);
        pPort->WriteData(0x00);
        pPort->WriteControl(0x04);
        EXPECT_EQ(m_cSys.m_iCountOpenFd, 1);
    }
    // Direction 0 makes the data lines outputs, and it is set after the claim and before the first
    // write. The status read carries -1 because the fake records no value for it.
    const std::vector<CCall> acExpected = {
        {"open " + DevPath(1), -1},
        {"EXCL", -1},
        {"CLAIM", -1},
        {"DATADIR", 0},
        {"WDATA", 0xA5},
        {"WCONTROL", 0x0C},
        {"RSTATUS", -1},
        {"WDATA", 0x00},
        {"WCONTROL", 0x04},
        {"RELEASE", -1},
        {"close", -1},
    };
    EXPECT_EQ(m_cSys.m_acCall, acExpected);
    EXPECT_EQ(m_cSys.m_iCountOpenFd, 0);
}

TEST_F(PortPpdevTest, ExclusiveAccessRefusedFallsBackToAPlainClaimHeldForTheRun) {
    AddPort("parport0", "888\t0\n");
    // The kernel refuses the exclusive registration at the claim, as it
    // does when lp shares the port.
    m_cSys.m_cFail["CLAIM"] = {ENXIO, 1};
    std::unique_ptr<CPortBackend> pPort = Open();
    ASSERT_NE(pPort, nullptr) << m_szReason;
    pPort->WriteData(0x11);
    // Destroyed by hand, so that the release and the close are recorded before the comparison.
    pPort.reset();
    // The refused handle is closed without a RELEASE, since it never held the port. The second
    // handle leaves out EXCL and its claim succeeds, because the failure was set for one call
    // only.
    const std::vector<CCall> acExpected = {
        {"open " + DevPath(0), -1},
        {"EXCL", -1},
        {"CLAIM", -1},
        {"close", -1},
        {"open " + DevPath(0), -1},
        {"CLAIM", -1},
        {"DATADIR", 0},
        {"WDATA", 0x11},
        {"RELEASE", -1},
        {"close", -1},
    };
    EXPECT_EQ(m_cSys.m_acCall, acExpected);
    EXPECT_EQ(m_cSys.m_iCountOpenFd, 0);
}

TEST_F(PortPpdevTest, AnExclusiveRequestTheKernelDoesNotKnowLeavesAPlainClaim) {
    AddPort("parport0", "888\t0\n");
    m_cSys.m_cFail["EXCL"] = {EINVAL, -1};
    std::unique_ptr<CPortBackend> pPort = Open();
    ASSERT_NE(pPort, nullptr) << m_szReason;
    // One open is enough here: the claim goes ahead on the same handle. The list ends at DATADIR
    // because the backend is still alive when it is compared.
    const std::vector<CCall> acExpected = {{"open " + DevPath(0), -1}, {"EXCL", -1}, {"CLAIM", -1}, {"DATADIR", 0}};
    EXPECT_EQ(m_cSys.m_acCall, acExpected);
}

// Every way of failing to obtain the port: no backend, the reason with the
// base and the hint, and no handle left open.
TEST_F(PortPpdevTest, EachFailureGivesItsHintAndLeavesNothingOpen) {
    struct CCase {
        const char* pszWhat;
        // Taken in order of the opens: {0, EACCES} lets the first one through and denies the
        // second, which only the fallback after a refused exclusive claim reaches.
        std::vector<int> aiOpenErrno;
        const char* pszRequest;  // the request that fails every time, or null
        int iErrno;
        std::string sExpected;
    };
    // The system's own text for the error is looked up at run time, so the expected messages do
    // not depend on the C library's wording.
    const std::string sEio = strerror(EIO);
    // The first five cases fail at the open, the others at a request or at the reopen. ENXIO on
    // every claim means that the plain claim after the exclusive one is refused too, and only then
    // is the port reported as held.
    const CCase acCase[] = {
        {"denied", {EACCES}, nullptr, 0, "ppdev 0x378: parport0 denied (join group lp, log in again)"},
        {"not permitted", {EPERM}, nullptr, 0, "ppdev 0x378: parport0 denied (join group lp, log in again)"},
        {"no device node", {ENOENT}, nullptr, 0, "ppdev: no /dev/parport0 for 0x378 (load ppdev)"},
        {"no driver", {ENODEV}, nullptr, 0, "ppdev: no /dev/parport0 for 0x378 (load ppdev)"},
        {"open fails otherwise", {EIO}, nullptr, 0, "ppdev 0x378: parport0: " + sEio},
        {"held", {}, "CLAIM", EBUSY, "ppdev: port 0x378 held by another program"},
        {"held exclusively", {}, "CLAIM", ENXIO, "ppdev: port 0x378 held by another program"},
        {"wait for the holder interrupted", {}, "CLAIM", EINTR, "ppdev: port 0x378 held by another program"},
        {"reopen denied", {0, EACCES}, "CLAIM", ENXIO, "ppdev 0x378: parport0 denied (join group lp, log in again)"},
        {"claim fails", {}, "CLAIM", EIO, "ppdev 0x378: claim of parport0: " + sEio},
        {"direction refused", {}, "DATADIR", EIO, "ppdev 0x378: data direction of parport0: " + sEio},
    };
    AddPort("parport0", "888\t0\n");
    for (const CCase& cCase : acCase) {
        // A new fake for each case starts the open count at 0, which the errno list is indexed by,
        // and drops earlier calls and failures.
        m_cSys = CFakePpdev();
        m_cSys.m_aiOpenErrno = cCase.aiOpenErrno;
        if (cCase.pszRequest) m_cSys.m_cFail[cCase.pszRequest] = {cCase.iErrno, -1};
        EXPECT_EQ(Open(), nullptr) << cCase.pszWhat;
        EXPECT_EQ(m_szReason, cCase.sExpected) << cCase.pszWhat;
        EXPECT_EQ(m_cSys.m_iCountOpenFd, 0) << cCase.pszWhat;
        // A claim that succeeded is given back before the handle is closed.
        int iClaimed = 0;
        // DATADIR stands for a successful claim, as it is only sent after one. Counting CLAIM
        // would not do, because refused claims are recorded too. In the last case DATADIR adds one
        // and RELEASE must take it away.
        for (const CCall& cCall : m_cSys.m_acCall) {
            if (cCall.sName == "DATADIR") iClaimed++;
            if (cCall.sName == "RELEASE") iClaimed--;
        }
        EXPECT_EQ(iClaimed, 0) << cCase.pszWhat;
    }
}

TEST_F(PortPpdevTest, ADeviceGoneMidRunReadsAsASilentLinkAndTakesNoMoreRequests) {
    AddPort("parport0", "888\t0\n");
    // The values 0 to 3 let the device vanish at the data write, the control write, the status
    // read and the first request of the second round.
    for (int iGoneAfter = 0; iGoneAfter < 4; iGoneAfter++) {
        m_cSys = CFakePpdev();
        std::unique_ptr<CPortBackend> pPort = Open();
        ASSERT_NE(pPort, nullptr) << m_szReason;
        // Calls made while opening are left out of the count below.
        size_t uiCallsOpen = m_cSys.m_acCall.size();
        m_cSys.m_iGoneAfter = iGoneAfter;  // the fake's status has the ready line high till then
        m_cSys.m_iCountRequest = 0;
        std::vector<UCHAR> aucStatus;
        for (int i = 0; i < 3; i++) {
            pPort->WriteData(0x90);
            pPort->WriteControl(0x0C);
            aucStatus.push_back(pPort->ReadStatus());
        }
        size_t uiRequests = m_cSys.m_acCall.size() - uiCallsOpen;
        // Up to the failed request and not one more.
        EXPECT_EQ(uiRequests, static_cast<size_t>(iGoneAfter) + 1) << iGoneAfter;
        for (size_t ui = 0; ui < aucStatus.size(); ui++) {
            // Read number ui is request ui * 3 + 2, counted from 0. With iGoneAfter at 3, read 0
            // is request 2 and returns 0xFF; reads 1 and 2 would be requests 5 and 8 and give
            // 0x00.
            bool bAnswered = static_cast<int>(ui * 3 + 2) < iGoneAfter;
            EXPECT_EQ(aucStatus[ui], bAnswered ? 0xFF : 0x00) << iGoneAfter << " read " << ui;
        }
        // The backend must go before the next round replaces the fake it works on. Its handle is
        // closed even though the device is gone.
        pPort.reset();
        EXPECT_EQ(m_cSys.m_iCountOpenFd, 0);
    }
}

}  // namespace
