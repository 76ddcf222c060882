// The backup (-b FOLDER) through the built program on emulated players:
// the copies, their times and the play-order list; the repeat that reads
// only page 0 of each block; an interrupted backup; what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/emu_image.h"
#include "support/estimate.h"
#include "support/link_decode.h"
#include "support/run_program.h"
#include "support/terminal_program.h"
#include "support/way_out.h"
#include "zelk/fs/dirblock.h"

namespace {

struct CHostSong {
    std::string sName;
    size_t uiSize;
};

// Three files, one of them a single short block and one whose name starts
// with the M3U comment sign, uploaded and then played in another order.
const CHostSong g_acSong[] = {{"a.mp3", 70000}, {"#b.mp3", 300}, {"c.mp3", 2 * SIZE32KBLOCK}};

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image()}).iStatus, 0);
        std::vector<std::string> asArg = {"-in", "-u"};
        unsigned uiSeed = 1;
        for (const CHostSong& cSong : g_acSong) {
            m_asContent[cSong.sName] = Pattern(cSong.uiSize, uiSeed++);
            WriteFile(m_cDir / cSong.sName, m_asContent[cSong.sName]);
            asArg.push_back(m_cDir / cSong.sName);
        }
        asArg.insert(asArg.end(), {"-o", "3 1 2"});
        ASSERT_EQ(Zelk(asArg).iStatus, 1);
    }
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    }
    std::string Image() const { return m_cDir / m_sImage; }
    std::string Folder() const { return m_cDir / "back"; }
    uint64_t Acks() {
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        return p ? p->GetHeader().m_ulAcks : 0;
    }
    // The names and upload times of the listing, in play order.
    std::vector<std::pair<std::string, std::string>> Listed() {
        CProgramResult c = Zelk({"-d"});
        std::vector<std::pair<std::string, std::string>> acRow;
        std::regex cRow("\\d\\d  \\d+ +(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)  (\\S+) *");
        std::smatch cMatch;
        std::istringstream cIn(c.sOut);
        for (std::string sLine; std::getline(cIn, sLine);)
            if (std::regex_match(sLine, cMatch, cRow)) acRow.push_back({cMatch[2], cMatch[1]});
        return acRow;
    }
    static std::string TimeText(time_t lTime) {
        char sz[32];
        strftime(sz, sizeof(sz), "%d/%m/%y %H:%M:%S", gmtime(&lTime));
        return sz;
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
    std::string m_sImage = "player.img";
    std::map<std::string, std::string> m_asContent;
};

// The blocks and pages that a traced run read, outside block 0.
std::vector<std::pair<unsigned, unsigned>> FileReads(const std::string& sTrace) {
    std::vector<std::pair<unsigned, unsigned>> acRead;
    for (const CFlashOp& cOp : DecodeFlashOps(DecodeLink(DecodeTrace(sTrace)))) {
        if (cOp.ucCommand != 0x00 || cOp.aucAddress.size() < 2) continue;
        size_t ui = cOp.aucAddress.size();
        unsigned uiPage = (static_cast<unsigned>(cOp.ucSelect) << 14) |
                          (static_cast<unsigned>(cOp.aucAddress[ui - 1]) << 8) | cOp.aucAddress[ui - 2];
        if (uiPage / 64 != 0) acRead.push_back({uiPage / 64, uiPage % 64});
    }
    return acRead;
}

size_t CountIntros(const std::string& sTrace) {
    std::vector<CLinkOp> acOp = DecodeLink(DecodeTrace(sTrace));
    size_t uiCount = 0;
    // IOIntro: command 0xAD, data 0x55, command 0xAE, data 0xAA.
    for (size_t ui = 0; ui + 3 < acOp.size(); ui++)
        if (acOp[ui].cOp == 'K' && acOp[ui].ucValue == 0xAD && acOp[ui + 1].ucValue == 0x55 &&
            acOp[ui + 2].ucValue == 0xAE && acOp[ui + 3].ucValue == 0xAA)
            uiCount++;
    return uiCount;
}

size_t CountBlocks() {
    size_t uiCount = 0;
    for (const CHostSong& cSong : g_acSong) uiCount += (cSong.uiSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
    return uiCount;
}

TEST_F(BackupTest, CopiesEveryFileWithItsUploadTimeAndThePlayOrder) {
    CProgramResult c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "3 copied, 0 already in '" + Folder() + "'\n");
    EXPECT_EQ(c.iStatus, 1);
    std::string sList = "#EXTM3U\n";
    for (const auto& cRow : Listed()) {
        EXPECT_EQ(ReadFile(Folder() + "/" + cRow.first), m_asContent[cRow.first]) << cRow.first;
        struct stat cStat;
        ASSERT_EQ(stat((Folder() + "/" + cRow.first).c_str(), &cStat), 0);
        EXPECT_EQ(TimeText(cStat.st_mtime), cRow.second) << cRow.first;
        sList += (cRow.first[0] == '#' ? "./" : "") + cRow.first + "\n";
    }
    EXPECT_EQ(ReadFile(Folder() + "/order.m3u"), sList);
    EXPECT_EQ(ListNames(Folder()), (std::vector<std::string>{"#b.mp3", "a.mp3", "c.mp3", "order.m3u"}));
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
}

TEST_F(BackupTest, RepeatReadsOnlyPageZeroOfEachBlock) {
    ASSERT_EQ(Zelk({"-b", Folder()}).iStatus, 1);
    const std::string sPlain = m_cDir / "plain.trace";
    const std::string sRepeat = m_cDir / "repeat.trace";
    ASSERT_EQ(Zelk({"-t", sPlain}).iStatus, 1);
    CProgramResult c = Zelk({"-b", Folder(), "-t", sRepeat});
    EXPECT_EQ(c.sOut, "0 copied, 3 already in '" + Folder() + "'\n");
    EXPECT_EQ(c.iStatus, 1);
    std::vector<std::pair<unsigned, unsigned>> acRead = FileReads(ReadFile(sRepeat));
    EXPECT_EQ(acRead.size(), CountBlocks());
    std::set<unsigned> auiBlock;
    for (const auto& cRead : acRead) {
        EXPECT_EQ(cRead.second, 0u) << "block " << cRead.first;
        auiBlock.insert(cRead.first);
    }
    EXPECT_EQ(auiBlock.size(), CountBlocks()) << "each block once";
    // The page reads of all files share one opening of the link.
    EXPECT_EQ(CountIntros(ReadFile(sRepeat)), CountIntros(ReadFile(sPlain)) + 1);
}

// What the repeat copies again, after a change to the folder; the match
// sees the name, the size and page 0 of every block, nothing more.
TEST_F(BackupTest, RepeatCopiesWhatNoLongerMatches) {
    const std::string sC = "c.mp3";
    struct {
        const char* pszChange;
        std::function<void(const std::string& sPath)> fnChange;
        unsigned uiCopied;
    } acCases[] = {
        {"nothing", [](const std::string&) {}, 0},
        {"removed", [](const std::string& s) { unlink(s.c_str()); }, 1},
        {"one byte longer", [](const std::string& s) { WriteFile(s, ReadFile(s) + "x"); }, 1},
        {"a byte of page 0 of its last block",
         [](const std::string& s) {
             std::string sData = ReadFile(s);
             sData[SIZE32KBLOCK + 511] ^= 1;
             WriteFile(s, sData);
         },
         1},
        {"a byte past page 0 (not seen: -c reads it all)",
         [](const std::string& s) {
             std::string sData = ReadFile(s);
             sData[SIZE32KBLOCK + 512] ^= 1;
             WriteFile(s, sData);
         },
         0},
    };
    ASSERT_EQ(Zelk({"-b", Folder()}).iStatus, 1);
    for (const auto& cCase : acCases) {
        const std::string sPath = Folder() + "/" + sC;
        WriteFile(sPath, m_asContent[sC]);
        ASSERT_EQ(Zelk({"-b", Folder()}).iStatus, 1);
        cCase.fnChange(sPath);
        CProgramResult c = Zelk({"-b", Folder()});
        EXPECT_EQ(c.sOut, std::to_string(cCase.uiCopied) + " copied, " + std::to_string(3 - cCase.uiCopied) +
                              " already in '" + Folder() + "'\n")
            << cCase.pszChange;
        if (cCase.uiCopied) {
            EXPECT_EQ(ReadFile(sPath), m_asContent[sC]) << cCase.pszChange;
        }
    }
}

// On a terminal the bar covers the whole backup: copy k of n, blocks of
// all (c.mp3 2, a.mp3 3, #b.mp3 1, in play order).
TEST_F(BackupTest, ProgressCoversTheWholeBackup) {
    CTerminalResult c = RunOnTerminal(ZELK_BIN, {"-e", Image(), "-b", Folder()}, TERMINAL_STDERR,
                                      {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    ASSERT_EQ(c.iStatus, 1) << c.sFile;
    EXPECT_NE(c.sTerminal.find("backup 1/3 c.mp3"), std::string::npos) << c.sTerminal;
    EXPECT_NE(c.sTerminal.find("backup 3/3 #b.mp3"), std::string::npos) << c.sTerminal;
    EXPECT_NE(c.sTerminal.find("] 4/6 blocks"), std::string::npos) << c.sTerminal;
}

TEST_F(BackupTest, DryRunListsTheCopiesAndChangesNothing) {
    CProgramResult c = Zelk({"-b", Folder(), "-n"});
    EXPECT_EQ(c.sOut, "copy c.mp3\ncopy a.mp3\ncopy #b.mp3\n3 to copy, 0 already in '" + Folder() + "'\n");
    EXPECT_EQ(c.iStatus, 1);
    struct stat cStat;
    EXPECT_NE(stat(Folder().c_str(), &cStat), 0) << "no folder made";
    ASSERT_EQ(mkdir(Folder().c_str(), 0755), 0);
    WriteFile(Folder() + "/a.mp3", m_asContent["a.mp3"]);
    c = Zelk({"-n", "-b", Folder()});
    EXPECT_EQ(c.sOut, "copy c.mp3\ncopy #b.mp3\n2 to copy, 1 already in '" + Folder() + "'\n");
    EXPECT_EQ(ListNames(Folder()), std::vector<std::string>{"a.mp3"});
}

// Ctrl-C in the second file: the first stays, complete; nothing of the
// second is left; the rerun copies only what was missing.
TEST_F(BackupTest, InterruptedBackupKeepsTheFinishedFiles) {
    const std::string sBase = m_cDir / "base.img";
    ASSERT_TRUE(CopySparse(Image(), sBase));
    uint64_t ulStart = Acks();
    ASSERT_EQ(Zelk({"-b", m_cDir / "count", "-n"}).iStatus, 1);
    // The probe and the directory read, then a block's transfer.
    uint64_t ulPlan = Acks() - ulStart;
    ulStart = Acks();
    ASSERT_EQ(Zelk({"-b", m_cDir / "count"}).iStatus, 1);
    uint64_t ulBlock = (Acks() - ulStart - ulPlan) / CountBlocks();
    ASSERT_TRUE(CopySparse(sBase, Image()));
    // Play order c.mp3 (2 blocks), a.mp3 (3 blocks): stopped in a.mp3's second block.
    {
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        ASSERT_TRUE(p);
        p->SetFaultSignalAfter(ulPlan + ulBlock * 3 + ulBlock / 2, SIGINT);
    }
    CProgramResult c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "backup failed, operation interrupted\n");
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(ListNames(Folder()), std::vector<std::string>{"c.mp3"});
    EXPECT_EQ(ReadFile(Folder() + "/c.mp3"), m_asContent["c.mp3"]);
    c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "2 copied, 1 already in '" + Folder() + "'\n");
    for (const CHostSong& cSong : g_acSong)
        EXPECT_EQ(ReadFile(Folder() + "/" + cSong.sName), m_asContent[cSong.sName]) << cSong.sName;
}

// A backup only copies: with a switch that changes the player it is refused
// before anything is sent.
TEST_F(BackupTest, SwitchesThatChangeThePlayerAreRefused) {
    const std::string sSong = m_cDir / "a.mp3";
    WriteFile(m_cDir / "list.txt", sSong + "\n");
    struct {
        std::vector<std::string> asArg;
        const char* pszSwitch;
    } acCases[] = {
        {{"-u", sSong}, "-u"},   {{"-f", m_cDir / "list.txt"}, "-f"},
        {{"-z", "a.mp3"}, "-z"}, {{"-za"}, "-za"},
        {{"-o", "1 2 3"}, "-o"}, {{"-in"}, "-in"},
        {{"-iy"}, "-iy"},
    };
    uint64_t ulAcks = Acks();
    const std::string sTrace = m_cDir / "refused.trace";
    for (const auto& cCase : acCases) {
        std::vector<std::string> asArg = {"-b", Folder(), "-t", sTrace};
        asArg.insert(asArg.end(), cCase.asArg.begin(), cCase.asArg.end());
        CProgramResult c = Zelk(asArg);
        EXPECT_EQ(c.sOut, std::string("-b cannot be used with ") + cCase.pszSwitch + "\n");
        EXPECT_EQ(c.iStatus, 0);
    }
    EXPECT_EQ(Acks(), ulAcks) << "nothing sent";
    struct stat cStat;
    EXPECT_NE(stat(sTrace.c_str(), &cStat), 0);
    EXPECT_NE(stat(Folder().c_str(), &cStat), 0);
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty()) << "the upload list removed";
}

// Names that the folder cannot hold once: a second copy of a name is left
// out with a line; a file that has the list's name refuses the backup.
TEST_F(BackupTest, NamesTheFolderCannotHoldOnce) {
    const std::string sOther = m_cDir / "other";
    ASSERT_EQ(mkdir(sOther.c_str(), 0755), 0);
    WriteFile(sOther + "/a.mp3", Pattern(5000, 9));
    ASSERT_EQ(Zelk({"-u", sOther + "/a.mp3"}).iStatus, 1);
    CProgramResult c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "'a.mp3' is stored more than once: only its first copy is backed up\n3 copied, 0 already in '" +
                          Folder() + "'\n");
    EXPECT_EQ(ReadFile(Folder() + "/a.mp3"), m_asContent["a.mp3"]);
    EXPECT_EQ(ReadFile(Folder() + "/order.m3u"), "#EXTM3U\nc.mp3\na.mp3\n./#b.mp3\n");

    WriteFile(sOther + "/order.m3u", "#EXTM3U\n");
    ASSERT_EQ(Zelk({"-u", sOther + "/order.m3u"}).iStatus, 1);
    const std::string sFolder2 = m_cDir / "back2";
    c = Zelk({"-b", sFolder2});
    EXPECT_EQ(c.sOut, "backup failed, file 'order.m3u' on the player has the name of the backup's list\n");
    EXPECT_EQ(c.iStatus, 0);
    struct stat cStat;
    EXPECT_NE(stat(sFolder2.c_str(), &cStat), 0);
}

// A stored name that is not valid UTF-8 (a Latin-1 name, uploaded with -u)
// is backed up under one that is, each such byte replaced, and told on
// standard error; two that become one are told apart, and a name the player
// holds keeps it. The list names the copies; a repeat finds them.
TEST_F(BackupTest, NamesNotValidOnTheHostAreReplaced) {
    const std::string sOther = m_cDir / "latin1";
    ASSERT_EQ(mkdir(sOther.c_str(), 0755), 0);
    const std::vector<std::string> asName = {"caf\xE9.mp3", "caf\xE8.mp3", "caf_.mp3"};
    std::vector<std::string> asArg = {"-u"};
    for (size_t ui = 0; ui < asName.size(); ui++) {
        WriteFile(sOther + "/" + asName[ui], Pattern(3000 + ui, 20 + static_cast<unsigned>(ui)));
        asArg.push_back(sOther + "/" + asName[ui]);
    }
    ASSERT_EQ(Zelk(asArg).iStatus, 1);
    CProgramResult c = Zelk({"-b", Folder()});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sOut, "6 copied, 0 already in '" + Folder() + "'\n");
    // The renamed files, then the estimate of the copies.
    EXPECT_EQ(c.sErr.find("zelk: file 4 on the player is backed up as 'caf_ (2).mp3': its name is not valid UTF-8\n"
                          "zelk: file 5 on the player is backed up as 'caf_ (3).mp3': its name is not valid UTF-8\n"
                          "zelk: the backup of 6 files (288 KB) takes about "),
              0u)
        << c.sErr;
    const std::string asHost[] = {"caf_ (2).mp3", "caf_ (3).mp3", "caf_.mp3"};
    for (size_t ui = 0; ui < asName.size(); ui++)
        EXPECT_EQ(ReadFile(Folder() + "/" + asHost[ui]), Pattern(3000 + ui, 20 + static_cast<unsigned>(ui))) << ui;
    EXPECT_EQ(ReadFile(Folder() + "/order.m3u"),
              "#EXTM3U\nc.mp3\na.mp3\n./#b.mp3\ncaf_ (2).mp3\ncaf_ (3).mp3\ncaf_.mp3\n");
    c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "0 copied, 6 already in '" + Folder() + "'\n");
}

// The backup's list puts the player back: initialized, then synced from
// the list, it holds the same names, sizes, order and data.
TEST_F(BackupTest, RoundTripThroughInitializeAndSyncGivesTheSameDirectory) {
    auto fnRows = [&]() {
        std::vector<std::string> asRow;
        std::regex cRow("\\d\\d  (\\d+) +\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  (\\S+) *");
        std::smatch cMatch;
        std::istringstream cIn(Zelk({"-d"}).sOut);
        for (std::string sLine; std::getline(cIn, sLine);)
            if (std::regex_match(sLine, cMatch, cRow)) asRow.push_back(std::string(cMatch[2]) + " " + cMatch[1].str());
        return asRow;
    };
    const std::vector<std::string> asBefore = fnRows();
    ASSERT_EQ(asBefore.size(), 3u);
    ASSERT_EQ(Zelk({"-b", Folder()}).iStatus, 1);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    ASSERT_TRUE(fnRows().empty());
    CProgramResult c = Zelk({"-s", Folder() + "/order.m3u"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(fnRows(), asBefore);
    const std::string sAgain = m_cDir / "again";
    c = Zelk({"-b", sAgain});
    EXPECT_EQ(c.sOut, "3 copied, 0 already in '" + sAgain + "'\n");
    for (const CHostSong& cSong : g_acSong)
        EXPECT_EQ(ReadFile(sAgain + "/" + cSong.sName), m_asContent[cSong.sName]) << cSong.sName;
    EXPECT_EQ(ReadFile(sAgain + "/order.m3u"), ReadFile(Folder() + "/order.m3u"));
}

// A block 0 that fails its checksums holds no names to trust: nothing is
// copied, and -r in the same run makes a directory that can be backed up.
TEST_F(BackupTest, ADirectoryThatFailsItsChecksumsIsNotBackedUp) {
    m_sImage = "never-initialized.img";
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image()}).iStatus, 0);
    CProgramResult c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut,
              "invalid directory checksum, initialization recommended\n"
              "backup failed, invalid directory checksum, rebuild it with -r to back up its files\n");
    EXPECT_EQ(c.sErr, g_pszWayOut);
    EXPECT_EQ(c.iStatus, 0);
    struct stat cStat;
    EXPECT_NE(stat(Folder().c_str(), &cStat), 0);
    c = Zelk({"-r", "-b", Folder()});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("0 copied, 0 already in '" + Folder() + "'\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(ListNames(Folder()), std::vector<std::string>{"order.m3u"});
}

TEST_F(BackupTest, AFolderThatCannotBeMadeFailsTheBackup) {
    WriteFile(Folder(), "a file, not a folder\n");
    CProgramResult c = Zelk({"-b", Folder()});
    EXPECT_EQ(c.sOut, "backup failed, unable to create folder '" + Folder() + "'\n");
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(ReadFile(Folder()), "a file, not a folder\n");
}

}  // namespace

namespace {

// The backup says on standard error how long its copies take before they
// start, at the pace of the run's probe; the estimate is the time the
// emulated player's clock shows they took (whole seconds, rounded up).
TEST_F(BackupTest, TheBackupTellsItsTimeBeforeItStarts) {
    WriteFile(m_cDir / "big.mp3", Pattern(40 * SIZE32KBLOCK, 9));
    ASSERT_EQ(Zelk({"-u", m_cDir / "big.mp3"}).iStatus, 1);
    // The probe and the directory read, then the whole run.
    const double dRead = PlayerSeconds(Image(), [&] { ASSERT_EQ(Zelk({}).iStatus, 1); });
    CProgramResult c;
    const double dRun = PlayerSeconds(Image(), [&] { c = Zelk({"-b", Folder()}); });
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    const double dTaken = dRun - dRead;
    const double dEstimate = EstimatedSeconds(c.sErr, "zelk: the backup of 4 files \\(1472 KB\\) takes ");
    ASSERT_GE(dEstimate, 0) << c.sErr;
    EXPECT_GT(dTaken, 5.0);
    ExpectEstimateOf(dEstimate, dTaken);
    // Nothing to copy: nothing to tell.
    c = Zelk({"-b", Folder()});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr.find("takes about"), std::string::npos) << c.sErr;
}

}  // namespace
