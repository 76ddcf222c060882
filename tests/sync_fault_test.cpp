// A sync whose link dies, or that is killed or stopped, at sampled
// acknowledgement points: afterwards the player's directory reads sound
// and holds only files of the old player or of the list, each with its
// bytes; the rerun completes, and a third run transfers nothing. Sampled,
// not every point: each point costs some ten runs of the program (about
// 8 s for the test, 27 s under the sanitizers before they take half the
// points).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/emu_image.h"
#include "support/link_decode.h"
#include "support/listed_names.h"
#include "support/run_program.h"

namespace {

class SyncFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((m_cDir / "old").c_str(), 0755);
        mkdir((m_cDir / "new").c_str(), 0755);
        mkdir((m_cDir / "check").c_str(), 0755);
        // The player holds o1, k and o2; the list keeps k, adds n1 and n2
        // (n2 replaces o2 under its name) and drops o1: every kind of work.
        const std::string o1 = Host("old", "o1.mp3", 40000, 1), k = Host("old", "k.mp3", 70000, 2),
                          o2 = Host("old", "n2.mp3", 50000, 3);
        const std::string n1 = Host("new", "n1.mp3", 100000, 4), n2 = Host("new", "n2.mp3", 50000, 5);
        m_sList = m_cDir / "list.txt";
        WriteFile(m_sList, n1 + "\n" + k + "\n" + n2 + "\n");
        m_asListNames = {"n1.mp3", "k.mp3", "n2.mp3"};
        CProgramResult c = Zelk(Base(), {"-in", "-u", o1, k, o2});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
    }
    std::string Host(const std::string& sFolder, const std::string& sName, size_t uiSize, unsigned uiSeed) {
        std::string sPath = m_cDir / (sFolder + "/" + sName);
        std::string sData = Pattern(uiSize, uiSeed);
        WriteFile(sPath, sData);
        m_asContents[sName].push_back(sData);
        return sPath;
    }
    CProgramResult Zelk(const std::string& sImage, std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", sImage});
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    }
    std::string Base() const { return m_cDir / "base.img"; }
    std::string Image() const { return m_cDir / "player.img"; }
    uint64_t Acks() { return OpenImage(Image())->GetHeader().m_ulAcks; }

    std::vector<std::string> Names() {
        CProgramResult c = Zelk(Image(), {"-d"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
        return ListedNames(c.sOut);
    }

    void CheckAfter(const CProgramResult& cFaulted, const std::string& sWhere) {
        SCOPED_TRACE(sWhere + "; the faulted run printed: " + cFaulted.sOut);
        {
            std::unique_ptr<CEmuPort> p = OpenImage(Image());
            ASSERT_TRUE(p);
            EXPECT_EQ(p->GetViolationCount(), 0u) << p->GetLastViolation();
            p->ClearFault();
        }
        // Sound (a block 0 caught half-written comes back from the host
        // copy), and every file one of the old player's or the list's.
        const std::vector<std::string> asName = Names();
        if (HasFatalFailure()) return;
        if (asName != m_asOldNames && asName != m_asListNames) m_iCountBetween++;
        for (const std::string& sName : asName) {
            ASSERT_TRUE(m_asContents.count(sName)) << sName;
            const std::string sBack = m_cDir / ("check/" + sName);
            CProgramResult cGet = Zelk(Image(), {"-g", sBack});
            ASSERT_EQ(cGet.iStatus, 1) << cGet.sOut;
            const std::string sData = ReadFile(sBack);
            BOOL bKnown = FALSE;
            for (const std::string& s : m_asContents[sName]) bKnown |= sData == s;
            EXPECT_TRUE(bKnown) << sName << " holds other bytes";
            unlink(sBack.c_str());
        }
        CProgramResult cRerun = Zelk(Image(), {"-s", m_sList});
        ASSERT_EQ(cRerun.iStatus, 1) << "the rerun printed: " << cRerun.sOut;
        EXPECT_EQ(Names(), m_asListNames);
        const std::string sTrace = m_cDir / "third.trace";
        CProgramResult cThird = Zelk(Image(), {"-t", sTrace, "-s", m_sList});
        ASSERT_EQ(cThird.iStatus, 1) << cThird.sOut;
        const CTraffic cTraffic = CountTraffic(ReadFile(sTrace));
        EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores, 0u) << "the third run transferred";
        unlink(sTrace.c_str());
    }

    CTempDir m_cDir;
    CTempDir m_cTmp;
    std::string m_sList;
    std::vector<std::string> m_asListNames;
    const std::vector<std::string> m_asOldNames = {"o1.mp3", "k.mp3", "n2.mp3"};
    // Faulted runs that left the player part of the way (neither as it
    // was nor as the list): the points do reach into the work.
    int m_iCountBetween = 0;
    std::map<std::string, std::vector<std::string>> m_asContents;
};

TEST_F(SyncFaultTest, SampledPointsKeepThePromise) {
    ASSERT_TRUE(CopySparse(Base(), Image()));
    const uint64_t ulBefore = Acks();
    CProgramResult cClean = Zelk(Image(), {"-s", m_sList});
    ASSERT_EQ(cClean.iStatus, 1) << cClean.sOut;
    const uint64_t ulTotal = Acks() - ulBefore;
    ASSERT_GT(ulTotal, 100u);

    // Spread points through the whole run: the probe, the matches, the
    // deletions' store, each upload and its store, the last store.
#ifdef ZELK_SANITIZED
    const int iPoints = 5;
#else
    const int iPoints = 10;
#endif
    for (int i = 0; i < iPoints; i++) {
        const uint64_t ulAt = ulTotal * static_cast<uint64_t>(2 * i + 1) / (2 * iPoints);
        struct {
            const char* pszHow;
            int iSignal;  // 0: the link dies for good
        } acFault[] = {{"link lost", 0}, {"killed", SIGKILL}, {"interrupted", SIGINT}};
        for (const auto& cFault : acFault) {
            // Ctrl-C at every third point: it stops where the link would.
            if (cFault.iSignal == SIGINT && i % 3 != 1) continue;
            ASSERT_TRUE(CopySparse(Base(), Image()));
            {
                std::unique_ptr<CEmuPort> p = OpenImage(Image());
                ASSERT_TRUE(p);
                if (cFault.iSignal == 0)
                    p->SetFaultStopAcksAfter(ulAt, -1);
                else
                    ASSERT_TRUE(p->SetFaultSignalAfter(ulAt, cFault.iSignal));
            }
            CProgramResult c = Zelk(Image(), {"-s", m_sList});
            EXPECT_NE(c.iStatus, 1) << c.sOut;
            CheckAfter(c, std::string(cFault.pszHow) + " after " + std::to_string(ulAt) + " of " +
                              std::to_string(ulTotal) + " acks");
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(m_iCountBetween, 0);
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
}

}  // namespace
