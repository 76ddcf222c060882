// The fault matrix: runs of zelk on an emulated player whose link fails at
// one acknowledgement point after another, or that is killed there. After
// each, with the link restored, the player must keep the promise: its
// directory passes its checksums (unless block 0 itself was being written
// when the link died), keeps its invariants, and every file it lists
// downloads with exactly the bytes that were uploaded. A run that did not
// complete stored none of its changes: the player lists what the run found
// (or nothing, when the run initializes), and a retry of the same command
// completes with the full result. The emulator must have seen no protocol
// violation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "port/backend.h"
#include "support/dir_invariants.h"
#include "support/emu_image.h"
#include "support/env_setting.h"
#include "support/host_files.h"
#include "support/run_program.h"
#include "zelk/fs/dirblock.h"
#include "zelk/fs/dircheck.h"
#include "zelk/recovery/hostcopy.h"
#include "zelk/recovery/recovery.h"
#include "zelk/zelk.h"

namespace {

struct CHostFile {
    const char* pszName;
    size_t uiSize;
};

// Files that exist on the player before the faulted run, and those it uploads.
const CHostFile g_acOld[] = {{"old1.mp3", 40000}, {"old2.mp3", 70000}};
const CHostFile g_acNew[] = {{"new1.mp3", 50000}, {"new2.mp3", 32768}};

struct CScenario {
    const char* pszName;
    BOOL bExternal;                                  // on a 2 MB card with a bad block
    std::vector<std::vector<std::string>> aasSetup;  // runs before the faulted one
    std::vector<std::string> asRun;                  // the faulted run; $OLD/$NEW expand to host paths
    std::set<std::string> asNamesAfter;              // the directory of a completed run
};

const CScenario g_acScenario[] = {
    {"InitializeAndUpload", FALSE, {{"-in", "-u", "$OLD"}}, {"-in", "-u", "$NEW"}, {"new1.mp3", "new2.mp3"}},
    {"ScanAndPlaylist", TRUE, {{"-x", "-in", "-u", "$OLD"}}, {"-x", "-iy", "-f", "$LIST"}, {"new1.mp3", "new2.mp3"}},
    {"UploadMore", FALSE, {{"-in", "-u", "$OLD"}}, {"-u", "$NEW"}, {"old1.mp3", "old2.mp3", "new1.mp3", "new2.mp3"}},
    {"DeleteThenUpload",
     FALSE,
     {{"-in", "-u", "$OLD"}, {"-z", "old1.mp3"}},
     {"-u", "$NEW"},
     {"old2.mp3", "new1.mp3", "new2.mp3"}},
    {"Download", FALSE, {{"-in", "-u", "$OLD"}}, {"-g", "$BACK/old2.mp3"}, {"old1.mp3", "old2.mp3"}},
    // The uploads reuse the blocks that delete all freed.
    {"DeleteAllThenUpload", FALSE, {{"-in", "-u", "$OLD"}}, {"-za", "-u", "$NEW"}, {"new1.mp3", "new2.mp3"}},
};

const char* const g_apszFailure[] = {"device not found",     "rx directory failed, ", "Initialize failed, ",
                                     "tx file failed, ",     "rx file failed, ",      "tx directory failed, ",
                                     "operation interrupted"};

class FaultMatrix : public ::testing::TestWithParam<int> {
protected:
    virtual int Scenario() const { return GetParam(); }
    void SetUp() override {
        m_cScenario = g_acScenario[Scenario()];
        for (const CHostFile& c : g_acOld) AddHost(c);
        for (const CHostFile& c : g_acNew) AddHost(c);
        WriteFile(m_cDir / "list.txt", m_cDir / "new1.mp3\n" + m_cDir / "new2.mp3\n");
        mkdir((m_cDir / "back").c_str(), 0755);
        // The base image, as the setup runs leave it.
        CEmuOptions cOptions;
        if (m_cScenario.bExternal) {
            cOptions.iCardDeviceCode = 0xEA;  // 2 MB, 64 blocks
            cOptions.auiBadExternal = {40};   // beyond the files, found by the scan
        }
        char szReason[256];
        ASSERT_TRUE(CEmuPort::CreateImage(Base().c_str(), cOptions, szReason, sizeof(szReason))) << szReason;
        for (const auto& asSetup : m_cScenario.aasSetup) {
            CProgramResult c = Zelk(Base(), asSetup);
            ASSERT_EQ(c.iStatus, 1) << c.sOut;
        }
        m_asNamesFound = StoredNames(Base());
        // Delete all with uploads stores the emptied directory ahead of them.
        for (const std::string& s : m_cScenario.asRun) m_bInitializes |= s == "-in" || s == "-iy" || s == "-za";
    }

    // The whole stored directory as "-h" shows it.
    CProgramResult DumpStored(const std::string& sImage) {
        std::vector<std::string> asDump = {"-h", "0", "32768"};
        if (m_cScenario.bExternal) asDump.push_back("-x");
        return Zelk(sImage, asDump);
    }
    // The names of the directory stored on the image.
    std::set<std::string> StoredNames(const std::string& sImage) {
        CProgramResult c = DumpStored(sImage);
        CDirBlock cDir;
        EXPECT_TRUE(ParseDump(c.sOut, cDir)) << c.sOut;
        return NamesOf(cDir);
    }

    void AddHost(const CHostFile& c) {
        std::string sData = Pattern(c.uiSize, static_cast<unsigned>(m_asContent.size() + 1));
        WriteFile(m_cDir / c.pszName, sData);
        m_asContent[c.pszName] = sData;
    }
    std::string Base() const { return m_cDir / "base.img"; }
    std::string Image() const { return m_cDir / "player.img"; }

    std::vector<std::string> Expand(const std::vector<std::string>& asArg) const {
        std::vector<std::string> asOut;
        for (const std::string& s : asArg) {
            if (s == "$OLD" || s == "$NEW") {
                for (const CHostFile& c : (s == "$OLD" ? g_acOld : g_acNew)) asOut.push_back(m_cDir / c.pszName);
            } else if (s == "$LIST") {
                asOut.push_back(m_cDir / "list.txt");
            } else {
                asOut.push_back(std::regex_replace(s, std::regex("\\$BACK"), m_cDir / "back"));
            }
        }
        return asOut;
    }
    CProgramResult Zelk(const std::string& sImage, const std::vector<std::string>& asArg) {
        std::vector<std::string> asFull = {"-e", sImage};
        for (const std::string& s : Expand(asArg)) asFull.push_back(s);
        return RunProgram(ZELK_BIN, asFull, {{"TMPDIR", m_cTmp.Path()}});
    }
    // The second host: its own state folder, whose copies are older than
    // the faulted run's.
    CProgramResult ZelkOlder(const std::string& sImage, std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", sImage});
        if (m_cScenario.bExternal) asArg.push_back("-x");
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"XDG_STATE_HOME", m_cOlder.Path()}});
    }
    // Before the faulted run: the second host last saw the player as the
    // faulted run finds it.
    void SeeWithOlderHost() {
        CProgramResult c = ZelkOlder(Image(), {"-d"});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
    }
    // After it: the second host restores nothing that its own write did not
    // leave, and hides nothing the faulted run found. On a damaged block 0
    // its rebuild (on a copy of the image, so that the first host's check
    // that follows sees the player as the faulted run left it) brings back
    // every such file byte for byte, and nothing else but known files.
    void CheckOlderHost(const CProgramResult& cFaulted) {
        SCOPED_TRACE("the second host, after the faulted run printed: " + cFaulted.sOut);
        CProgramResult c = ZelkOlder(Image(), {"-h", "0", "32768"});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_EQ(c.sOut.find("directory restored"), std::string::npos) << c.sOut;
        if (c.sOut.find("invalid directory") == std::string::npos) {
            CDirBlock cDir;
            ASSERT_TRUE(ParseDump(c.sOut, cDir));
            ExpectNamesAfter(cFaulted.iStatus, CheckInvariants(cDir));
            return;
        }
        m_uiCountRebuilt++;
        const std::string sCopy = m_cDir / "second.img";
        ASSERT_TRUE(CopySparse(Image(), sCopy));
        c = ZelkOlder(sCopy, {"-r"});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        std::set<std::string> asContent;
        std::regex cFound("^found ([^:/]+): ");
        std::istringstream cIn(c.sOut);
        std::string sLine;
        mkdir((m_cDir / "second").c_str(), 0755);
        while (std::getline(cIn, sLine)) {
            std::smatch cMatch;
            if (!std::regex_search(sLine, cMatch, cFound)) continue;
            // A name proven from the damaged block, or recovered-NN.
            const std::string sBack = m_cDir / ("second/" + cMatch[1].str());
            CProgramResult cGet = ZelkOlder(sCopy, {"-g", sBack});
            ASSERT_EQ(cGet.iStatus, 1) << cGet.sOut;
            asContent.insert(ReadFile(sBack));
            unlink(sBack.c_str());
        }
        // A rebuilt file ends at its last non-zero byte.
        std::set<std::string> asKnown;
        for (const auto& cContent : m_asContent) asKnown.insert(WithoutTrailingZeros(cContent.second));
        for (const std::string& sContent : asContent) EXPECT_TRUE(asKnown.count(sContent)) << "a file no run uploaded";
        // An initialize is the user's choice to drop the files found.
        if (!m_bInitializes) {
            for (const std::string& sName : m_asNamesFound)
                EXPECT_TRUE(asContent.count(WithoutTrailingZeros(m_asContent[sName]))) << sName << " hidden";
        }
        unlink(sCopy.c_str());
    }
    static std::string WithoutTrailingZeros(std::string s) {
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
    bool TmpIsEmpty() { return ListNames(m_cTmp.Path()).empty(); }
    void ClearTmp() {
        for (const std::string& sName : ListNames(m_cTmp.Path())) {
            std::error_code cError;
            if (!std::filesystem::remove(m_cTmp / sName, cError)) ADD_FAILURE() << "cannot remove " << sName;
        }
    }
    void SetSignal(uint64_t ulAcks, int iSignal) {
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        ASSERT_TRUE(p);
        p->SetFaultSignalAfter(ulAcks, iSignal);
    }
    void CopyBase() {
        ASSERT_TRUE(CopySparse(Base(), Image()));
        // The setup runs were made on this host: what it kept of them goes
        // with the copy, as if they had run on it (a file they deleted is
        // one this host saw listed, and the proofs of the files' bytes).
        CEnvSetting cStateHome("XDG_STATE_HOME", TestStateDir().c_str());
        CHostCopy cFrom, cTo;
        ASSERT_TRUE(cFrom.SetKeyImage(Base().c_str()));
        ASSERT_TRUE(cTo.SetKeyImage(Image().c_str()));
        std::vector<CHostCopyGeneration> acGeneration = cFrom.Load(m_cScenario.bExternal);
        for (auto it = acGeneration.rbegin(); it != acGeneration.rend(); ++it)
            cTo.Keep(*it->pcDirBlock, m_cScenario.bExternal, it->bOnPlayer, &it->acProof);
    }
    void ClearFaultOf(const std::string& sImage) {
        std::unique_ptr<CEmuPort> p = OpenImage(sImage);
        ASSERT_TRUE(p);
        p->ClearFault();
    }
    uint64_t Acks(const std::string& sImage) {
        std::unique_ptr<CEmuPort> p = OpenImage(sImage);
        return p ? p->GetHeader().m_ulAcks : 0;
    }
    void SetFault(uint64_t ulAcks, int64_t lPoints) {
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        ASSERT_TRUE(p);
        if (lPoints == 0)
            p->ClearFault();
        else
            p->SetFaultStopAcksAfter(ulAcks, lPoints);
    }

    // Reads the stored directory back through "-h" and checks the promise.
    void CheckPromise(const CProgramResult& cFaulted, const std::string& sWhere) {
        SCOPED_TRACE(sWhere + "; faulted run printed: " + cFaulted.sOut);
        // The run ended while block 0 was being written (erased and not yet
        // programmed to its end), or while it held the probe's test pattern.
        BOOL bBlock0 = FALSE;
        {
            std::unique_ptr<CEmuPort> p = OpenImage(Image());
            ASSERT_TRUE(p);
            EXPECT_EQ(p->GetViolationCount(), 0u) << p->GetLastViolation();
            std::vector<UCHAR> aucBlock0(SIZE32KBLOCK), aucPattern(SIZE32KBLOCK);
            p->Peek32KBlock(m_cScenario.bExternal, 0, aucBlock0.data());
            for (size_t ui = 0; ui < aucPattern.size(); ui++) aucPattern[ui] = static_cast<UCHAR>(ui);
            bBlock0 = (p->GetHeader().m_ulBlock0Incomplete & (m_cScenario.bExternal ? 2u : 1u)) != 0 ||
                      aucBlock0 == aucPattern;
            p->ClearFault();
        }
        const BOOL bKilled = cFaulted.iStatus == 128 + SIGKILL;
        if (!bKilled) {
            EXPECT_TRUE(TmpIsEmpty()) << "the upload list was left behind";
        }
        ClearTmp();
        // The faulted run ended with its failing step's line, or completed
        // (a killed run says nothing).
        if (bKilled) {
            // nothing to read
        } else if (cFaulted.iStatus == 0) {
            std::string sLast = cFaulted.sOut;
            while (!sLast.empty() && sLast.back() == '\n') sLast.pop_back();
            sLast = sLast.substr(sLast.find_last_of("\n\r") == std::string::npos ? 0 : sLast.find_last_of("\n\r") + 1);
            BOOL bKnown = FALSE;
            for (const char* psz : g_apszFailure) bKnown |= sLast.compare(0, strlen(psz), psz) == 0;
            EXPECT_TRUE(bKnown) << "last line: " << sLast;
        } else {
            ASSERT_EQ(cFaulted.iStatus, 1);
        }

        CProgramResult c = DumpStored(Image());
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        // Also when the run ended while block 0 was being written, or held
        // the probe's pattern: the host copy brings the directory back.
        EXPECT_EQ(c.sOut.find("invalid directory checksum"), std::string::npos)
            << "checksum error after: " << cFaulted.sOut;
        EXPECT_TRUE(!bBlock0 || c.sOut.find("directory restored from the host copy of ") == 0) << c.sOut;
        CDirBlock cDir;
        ASSERT_TRUE(ParseDump(c.sOut, cDir));
        std::set<std::string> asNames = CheckInvariants(cDir);
        ExpectNamesAfter(cFaulted.iStatus, asNames);
        for (const std::string& sName : asNames) {
            ASSERT_TRUE(m_asContent.count(sName)) << sName;
            std::string sPath = m_cDir / ("check-" + sName);
            std::vector<std::string> asGet = {"-g", sPath};
            if (m_cScenario.bExternal) asGet.push_back("-x");
            // The download selects the player's file by the base name.
            std::string sTarget = m_cDir / "check";
            mkdir(sTarget.c_str(), 0755);
            asGet[1] = sTarget + "/" + sName;
            CProgramResult cGet = Zelk(Image(), asGet);
            ASSERT_EQ(cGet.iStatus, 1) << cGet.sOut;
            EXPECT_TRUE(ReadFile(asGet[1]) == m_asContent[sName]) << sName << " differs";
            unlink(asGet[1].c_str());
        }
        if (cFaulted.iStatus != 1) {
            // The same command again does the whole work, no file twice.
            CProgramResult cRetry = Zelk(Image(), m_cScenario.asRun);
            ASSERT_EQ(cRetry.iStatus, 1) << "the retry printed: " << cRetry.sOut;
            CheckPromise(cRetry, sWhere + "; retried");
        }
    }

    // What the player may list after the faulted run ended with iStatus.
    void ExpectNamesAfter(int iStatus, const std::set<std::string>& asNames) {
        if (iStatus == 1) {
            EXPECT_EQ(asNames, m_cScenario.asNamesAfter);
        } else if (iStatus == 128 + SIGKILL) {
            // Killed after the final directory write, the run is complete.
            EXPECT_TRUE(asNames == m_asNamesFound || (m_bInitializes && asNames.empty()) ||
                        asNames == m_cScenario.asNamesAfter);
        } else {
            EXPECT_TRUE(asNames == m_asNamesFound || (m_bInitializes && asNames.empty()))
                << "a failed run stored its changes";
        }
    }

    // Runs the scenario once without a fault and returns its count of
    // acknowledgement points.
    uint64_t CountAcks() {
        CopyBase();
        uint64_t ulBefore = Acks(Image());
        CProgramResult cClean = Zelk(Image(), m_cScenario.asRun);
        EXPECT_EQ(cClean.iStatus, 1) << cClean.sOut;
        uint64_t ulTotal = Acks(Image()) - ulBefore;
        EXPECT_GT(ulTotal, 100u);
        CheckPromise(cClean, "no fault");
        return ulTotal;
    }

    static BOOL ParseDump(const std::string& sOut, CDirBlock& cDir) {
        std::vector<UCHAR> aucBytes;
        std::regex cLine("^[0-9a-f]{8}  (.{50})");
        std::istringstream cIn(sOut);
        std::string sLine;
        while (std::getline(cIn, sLine)) {
            std::smatch cMatch;
            if (!std::regex_search(sLine, cMatch, cLine)) continue;
            std::istringstream cHex(cMatch[1].str());
            unsigned ui;
            while (cHex >> std::hex >> ui) aucBytes.push_back(static_cast<UCHAR>(ui));
        }
        if (aucBytes.size() != sizeof(CDirBlock)) return FALSE;
        memcpy(&cDir, aucBytes.data(), sizeof(cDir));
        return TRUE;
    }

    // The directory's invariants, also as the program itself checks them;
    // returns the names it lists, each once.
    static std::set<std::string> CheckInvariants(const CDirBlock& cDir) {
        char szReason[256];
        EXPECT_TRUE(
            CheckDirectory(cDir, GetPosLimit(cDir.m_cDirHeader.m_usCount32KBlockAvailable), szReason, sizeof(szReason)))
            << szReason;
        EXPECT_TRUE(KeepsInvariants(cDir));
        std::set<std::string> asNames = NamesOf(cDir);
        EXPECT_EQ(asNames.size(), cDir.m_cDirHeader.m_usCountEntry) << "a name listed twice";
        return asNames;
    }
    static std::set<std::string> NamesOf(const CDirBlock& cDir) {
        std::set<std::string> asNames;
        for (UINT ui = 0; ui < cDir.m_cDirHeader.m_usCountEntry && ui < CDIRBLOCK_MAXENTRY; ui++)
            asNames.insert(cDir.m_acDirEntry[ui].m_szName);
        return asNames;
    }

    CTempDir m_cDir;
    CTempDir m_cTmp;            // the runs' temporary directory, where the upload list lives
    CTempDir m_cOlder;          // the second host's state folder
    UINT m_uiCountRebuilt = 0;  // the second host's rebuilds of a damaged block 0
    CScenario m_cScenario;
    std::set<std::string> m_asNamesFound;  // the directory the faulted run finds
    BOOL m_bInitializes = FALSE;           // the faulted run empties the player first
    std::map<std::string, std::string> m_asContent;
};

TEST_P(FaultMatrix, LinkFailureAtEachPointKeepsThePromise) {
    uint64_t ulTotal = CountAcks();
    if (HasFatalFailure()) return;

    // A link that dies for good at evenly spread points (the first and the
    // last included), and one that drops two points and recovers.
    const int iPoints = 16;
    for (int i = 0; i <= iPoints; i++) {
        uint64_t ulAt = ulTotal * static_cast<uint64_t>(i) / iPoints;
        if (ulAt == ulTotal) ulAt = ulTotal - 1;
        for (int64_t lFor : {int64_t(-1), int64_t(2)}) {
            if (lFor == 2 && i % 4 != 1) continue;
            CopyBase();
            // Every other point, a second host saw the player before the run.
            const BOOL bOlder = lFor == -1 && i % 2 == 0;
            if (bOlder) {
                ASSERT_NO_FATAL_FAILURE(SeeWithOlderHost());
            }
            SetFault(ulAt, lFor);
            // A download's target holds a file that a failure must not damage.
            const std::string sBack = m_cDir / "back/old2.mp3";
            WriteFile(sBack, "the previous copy\n");
            CProgramResult c = Zelk(Image(), m_cScenario.asRun);
            std::string sBackAfter = ReadFile(sBack);
            EXPECT_TRUE(sBackAfter == "the previous copy\n" ||
                        (c.iStatus == 1 && sBackAfter == m_asContent["old2.mp3"]))
                << "download target damaged";
            if (bOlder) {
                ClearFaultOf(Image());
                ASSERT_NO_FATAL_FAILURE(CheckOlderHost(c));
            }
            CheckPromise(c, "fault after " + std::to_string(ulAt) + " of " + std::to_string(ulTotal) + " acks, for " +
                                std::to_string(lFor));
            if (HasFatalFailure()) return;
        }
    }
}

// The process killed (SIGKILL) or stopped (SIGINT as Ctrl-C, SIGTERM) at spread
// points: only the write ahead keeps the stored directory true.
TEST_P(FaultMatrix, KillOrInterruptAtEachPointKeepsThePromise) {
    uint64_t ulTotal = CountAcks();
    if (HasFatalFailure()) return;
    const int iPoints = 12;
    for (int i = 0; i < iPoints; i++) {
        uint64_t ulAt = ulTotal * static_cast<uint64_t>(2 * i + 1) / (2 * iPoints);
        for (int iSignal : {SIGKILL, SIGINT, SIGTERM}) {
            if (iSignal == SIGINT && i % 3 != 1) continue;
            if (iSignal == SIGTERM && i % 6 != 4) continue;
            CopyBase();
            SetSignal(ulAt, iSignal);
            CProgramResult c = Zelk(Image(), m_cScenario.asRun);
            if (iSignal == SIGKILL) {
                EXPECT_EQ(c.iStatus, 128 + SIGKILL) << c.sOut;
            } else {
                EXPECT_EQ(c.iStatus, 0) << c.sOut;
                EXPECT_NE(c.sOut.find("operation interrupted\n"), std::string::npos) << c.sOut;
            }
            CheckPromise(c, std::string(iSignal == SIGKILL ? "killed" : "stopped by a signal") + " after " +
                                std::to_string(ulAt) + " of " + std::to_string(ulTotal) + " acks");
            if (HasFatalFailure()) return;
        }
    }
}

// Every acknowledgement point of the probe and of each directory write,
// with the link dying for good there or the process killed (SIGKILL): the
// windows where block 0 is being written. After each the next run, here in
// this process (the probe, the directory read with the host copy, every
// listed file downloaded), must list what the last completed run left, or
// what the faulted run stored, byte for byte. Each case takes one kind of
// fault and every FAULTDENSE_CHUNKS-th point of one scenario, so that ctest
// spreads them; a sanitizer build takes every 8th point of those (or every
// ZELK_FAULT_STRIDE-th, when set).
#define FAULTDENSE_CHUNKS 4
#ifdef ZELK_SANITIZED
#define FAULTDENSE_STRIDE 8
#else
#define FAULTDENSE_STRIDE 1
#endif

class FaultMatrixDense : public FaultMatrix {
protected:
    int Scenario() const override { return GetParam() / (2 * FAULTDENSE_CHUNKS); }
    BOOL Killed() const { return (GetParam() / FAULTDENSE_CHUNKS) % 2; }
    int Chunk() const { return GetParam() % FAULTDENSE_CHUNKS; }

    // The acknowledgement points [uiFirst, uiEnd) of the windows that write
    // block 0 in a run of ulTotal points: the probe (read, write, read,
    // write), the directory written before the first overwrite when the run
    // initializes, and the final directory write, the run's last transfer.
    std::vector<std::pair<uint64_t, uint64_t>> Windows(uint64_t ulTotal) const {
        const uint64_t ulRead = 2 * 64;                                 // two per page
        const uint64_t ulWrite = (m_cScenario.bExternal ? 2 : 4) + 64;  // the erases, then one per page
        const uint64_t ulProbe = 2 * ulRead + 2 * ulWrite;
        std::vector<std::pair<uint64_t, uint64_t>> aWindow = {{0, ulProbe}};
        if (m_bInitializes) aWindow.push_back({ulProbe + ulRead, ulProbe + ulRead + ulWrite});
        if (m_cScenario.asNamesAfter != m_asNamesFound) aWindow.push_back({ulTotal - ulWrite, ulTotal});
        return aWindow;
    }

    // The next run: what it lists and downloads.
    void CheckNextRun(const CProgramResult& cFaulted, const std::string& sWhere) {
        SCOPED_TRACE(sWhere + "; faulted run printed: " + cFaulted.sOut);
        char szReason[256];
        std::unique_ptr<CPortBackend> pEmu = EmuOpenPort(Image().c_str(), szReason, sizeof(szReason));
        ASSERT_TRUE(pEmu) << szReason;
        io_install(std::move(pEmu), Image().c_str());
        CHostCopy cHostCopy;
        ASSERT_TRUE(cHostCopy.SetKeyImage(Image().c_str()));
        std::unique_ptr<CZelk> pZelk(new CZelk);
        ASSERT_TRUE(pZelk->Set(0x378));
        pZelk->UseExternalFlash(m_cScenario.bExternal);
        CRecovery cRecovery(cHostCopy);
        pZelk->SetWatch(&cRecovery);
        ASSERT_TRUE(pZelk->CheckPresent()) << pZelk->GetErrorStr();
        ASSERT_TRUE(pZelk->RxDirectory()) << pZelk->GetErrorStr();
        std::set<std::string> asNames = CheckInvariants(pZelk->GetDirectoryBlock());
        ExpectNamesAfter(cFaulted.iStatus, asNames);
        mkdir((m_cDir / "check").c_str(), 0755);
        for (const std::string& sName : asNames) {
            ASSERT_TRUE(m_asContent.count(sName)) << sName;
            std::string sPath = m_cDir / "check/" + sName;
            std::vector<char> acPath(sPath.begin(), sPath.end());
            acPath.push_back('\0');
            ASSERT_TRUE(pZelk->RxFile(acPath.data(), nullptr)) << pZelk->GetErrorStr();
            EXPECT_TRUE(ReadFile(sPath) == m_asContent[sName]) << sName << " differs";
            unlink(sPath.c_str());
        }
        pZelk.reset();
        io_exit();
        ClearTmp();
    }
    void SetUp() override {
        FaultMatrix::SetUp();
        // This process reads the host copies that the programs it runs keep.
        setenv("XDG_STATE_HOME", TestStateDir().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }
};

TEST_P(FaultMatrixDense, EveryPointThatWritesBlock0KeepsEveryFile) {
    uint64_t ulTotal = CountAcks();
    if (HasFatalFailure()) return;
    const char* pszStride = getenv("ZELK_FAULT_STRIDE");
    const uint64_t ulStride =
        FAULTDENSE_CHUNKS *
        static_cast<uint64_t>(pszStride && atoi(pszStride) > 0 ? atoi(pszStride) : FAULTDENSE_STRIDE);
    uint64_t ulCount = 0;
    for (const auto& cWindow : Windows(ulTotal)) {
        for (uint64_t ulAt = cWindow.first + static_cast<uint64_t>(Chunk()); ulAt < cWindow.second; ulAt += ulStride) {
            CopyBase();
            // Every fourth point, a second host saw the player before the run.
            const BOOL bOlder = ulCount % 4 == 0;
            if (bOlder) {
                ASSERT_NO_FATAL_FAILURE(SeeWithOlderHost());
            }
            if (Killed())
                SetSignal(ulAt, SIGKILL);
            else
                SetFault(ulAt, -1);
            CProgramResult c = Zelk(Image(), m_cScenario.asRun);
            const std::string sWhere = std::string(Killed() ? "killed" : "link lost") + " after " +
                                       std::to_string(ulAt) + " of " + std::to_string(ulTotal) + " acks";
            {
                std::unique_ptr<CEmuPort> p = OpenImage(Image());
                ASSERT_TRUE(p);
                EXPECT_EQ(p->GetViolationCount(), 0u) << p->GetLastViolation();
                if (Killed()) {
                    EXPECT_EQ(c.iStatus, 128 + SIGKILL) << sWhere << ": " << c.sOut;
                } else if (ulAt >= 2 * 64) {
                    // The window is where block 0 is written: the last write
                    // the player saw was there.
                    EXPECT_LT(p->GetHeader().m_ulLastWritePage, 64u) << sWhere;
                    EXPECT_EQ(p->GetHeader().m_ulLastWriteCard != 0, m_cScenario.bExternal) << sWhere;
                }
                p->ClearFault();
            }
            if (bOlder) {
                ASSERT_NO_FATAL_FAILURE(CheckOlderHost(c));
            }
            CheckNextRun(c, sWhere);
            if (HasFatalFailure()) return;
            ulCount++;
        }
    }
    EXPECT_GT(ulCount, 0u);
    RecordProperty("points", static_cast<int>(ulCount));
    RecordProperty("second-host rebuilds", static_cast<int>(m_uiCountRebuilt));
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultMatrixDense,
                         ::testing::Range(0, static_cast<int>(sizeof(g_acScenario) / sizeof(g_acScenario[0])) * 2 *
                                                 FAULTDENSE_CHUNKS),
                         [](const ::testing::TestParamInfo<int>& cInfo) {
                             int iScenario = cInfo.param / (2 * FAULTDENSE_CHUNKS);
                             BOOL bKilled = (cInfo.param / FAULTDENSE_CHUNKS) % 2;
                             return std::string(g_acScenario[iScenario].pszName) + (bKilled ? "_Kill_" : "_Link_") +
                                    std::to_string(cInfo.param % FAULTDENSE_CHUNKS);
                         });

INSTANTIATE_TEST_SUITE_P(Runs, FaultMatrix,
                         ::testing::Range(0, static_cast<int>(sizeof(g_acScenario) / sizeof(g_acScenario[0]))),
                         [](const ::testing::TestParamInfo<int>& cInfo) {
                             return std::string(g_acScenario[cInfo.param].pszName);
                         });

}  // namespace
