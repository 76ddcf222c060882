// The built zelk program on emulated player images: texts, exit status,
// the fixed order of steps, and what crossed the link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/emu_image.h"
#include "support/estimate.h"
#include "support/link_decode.h"
#include "support/run_program.h"
#include "support/way_out.h"
#include "zelk/cli/switches.h"
#include "zelk/fs/dirblock.h"

namespace {

const char* const g_pszUsage =
    "\nZelk utility v1.06 for Linux parallel ports\n"
    "--------------------------------------------\n"
    "command line switches available :-\n"
    "      -d  display directory\n"
    "      -iy initialize with check for bad blocks\n"
    "      -in initialize without check for bad blocks\n"
    "      -x  perform operations on external flash ram\n"
    "      -u  specify file(s) to upload\n"
    "      -g  specify file to download\n"
    "      -f  specify text based playlist file which contains files to be upload\n"
    "      -z  specify file to delete\n"
    "      -za delete all files\n"
    "      -o  specify new playlist order in quotes\n"
    "      -p  specify parallel port base IO address, default=0x378\n"
    "      -v  enable verbose mode\n"
    "\nexamples...\n"
    "      ; display directory using parallel port at 0x278\n"
    "              zelk -p 0x278 -d\n"
    "      ; initialize (with bad block check) and upload files\n"
    "              zelk -iy -u *.mp3\n"
    "      ; delete existing files and upload playlist onto external flash ram\n"
    "              zelk -za -f playlist.txt -x\n"
    "      ; initialize, upload files in playlist and then display directory\n"
    "              zelk -d -in -f playlist.txt\n"
    "      ; download file then delete it and finally display directory\n"
    "              zelk -d -g mp3Files/song.mp3 -z song.mp3\n"
    "      ; reverse playlist order and then display directory\n"
    "              zelk -o \"5 4 3 2 1\" -d\n";

// A damaged directory's line, exactly as standard output carries it, and
// the way out that standard error adds (g_pszWayOut).
const char* const g_pszChecksum = "invalid directory checksum, initialization recommended\n";

// Each test gets its own folder: the player image, host files, and the
// temporary directory of the runs (so that a left-over upload list shows).
class E2eTest : public ::testing::Test {
protected:
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return ZelkRaw(asArg);
    }
    CProgramResult ZelkRaw(const std::vector<std::string>& asArg) {
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    }
    std::string Image() const { return m_cDir / "player.img"; }
    std::string Host(const std::string& sName, size_t uiSize, unsigned uiSeed) {
        std::string sPath = m_cDir / sName;
        WriteFile(sPath, Pattern(uiSize, uiSeed));
        return sPath;
    }
    bool TmpIsEmpty() { return ListNames(m_cTmp.Path()).empty(); }
    // Listing rows with the upload time blanked, which the test cannot know.
    static std::string Untimed(const std::string& s) {
        return std::regex_replace(s, std::regex("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d"), "DD/MM/YY hh:mm:ss");
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

TEST_F(E2eTest, NoArgumentsPrintsTheUsageText) {
    CProgramResult c = ZelkRaw({});
    EXPECT_EQ(c.sOut, g_pszUsage);
    EXPECT_EQ(c.sErr, "");
    EXPECT_EQ(c.iStatus, 0);
}

// The usage text alone on standard output; the argument is named on
// standard error, its control characters shown as '?'.
TEST_F(E2eTest, UnknownSwitchPrintsUsageAndRemovesTheUploadList) {
    std::string sSong = Host("a.mp3", 100, 1);
    struct {
        const char* pszArg;
        const char* pszShown;
    } acCase[] = {{"-D", "-D"}, {"--HELP", "--HELP"}, {"stray.mp3", "stray.mp3"}, {"-\x1b]0;x\a", "-?]0;x?"}};
    for (const auto& cCase : acCase) {
        CProgramResult c = Zelk({"-u", sSong, "-d", cCase.pszArg});
        EXPECT_EQ(c.sOut, g_pszUsage) << cCase.pszArg;
        EXPECT_EQ(c.sErr, std::string("zelk: '") + cCase.pszShown + "' is not a switch (zelk --help lists them)\n");
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_TRUE(TmpIsEmpty());
    }
    struct stat cStat;
    EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
}

TEST_F(E2eTest, VersionAndHelpTouchNothing) {
    const std::string sVersion = std::string("zelk v1.06 (zelk ") + ZELK_PROJECT_VERSION + ")\n";
    // The usage text as it is, then a line for each switch it leaves out,
    // their texts in one column.
    size_t uiWidth = 0;
    for (const CSwitch& cSwitch : Switches())
        if (!(cSwitch.uiFlags & SWITCH_USAGE)) uiWidth = std::max(uiWidth, ShownWithValues(cSwitch).size());
    std::string sHelp = std::string(g_pszUsage) + "\nswitches not listed above :-\n";
    for (const CSwitch& cSwitch : Switches()) {
        if (cSwitch.uiFlags & SWITCH_USAGE) continue;
        std::string sShown = ShownWithValues(cSwitch);
        sShown.resize(uiWidth, ' ');
        sHelp += "      " + sShown + " " + cSwitch.pszHelp + "\n";
        EXPECT_LE(6 + uiWidth + 1 + strlen(cSwitch.pszHelp), 80u) << cSwitch.pszName;
    }
    sHelp += "\nevery switch in full: man zelk\n";
    struct {
        std::vector<std::string> asArg;
        int iStatus;
        std::string sOut;
    } acCase[] = {
        {{"--version"}, 1, sVersion},  // a completed run
        {{"-u", "song.mp3", "--version"}, 1, sVersion},
        {{"--help"}, 0, sHelp},
        {{"-d", "--help", "--version"}, 0, sHelp},  // the first one counts
        {{"--version", "--help"}, 1, sVersion},
    };
    for (const auto& c : acCase) {
        CProgramResult cRun = Zelk(c.asArg);
        EXPECT_EQ(cRun.iStatus, c.iStatus) << c.asArg.back();
        EXPECT_EQ(cRun.sOut, c.sOut) << c.asArg.back();
        EXPECT_EQ(cRun.sErr, "");
        // No player was opened (the image is never created) and no upload list is left.
        struct stat cStat;
        EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
        EXPECT_TRUE(TmpIsEmpty());
    }
    // Neither is in the usage text.
    EXPECT_EQ(std::string(g_pszUsage).find("--version"), std::string::npos);
    EXPECT_EQ(std::string(g_pszUsage).find("--help"), std::string::npos);
}

TEST_F(E2eTest, VerboseAloneProbesAndReadsTheDirectory) {
    CProgramResult c = Zelk({"-v"});
    EXPECT_EQ(c.sOut, std::string("performing operations on internal flash ram\ncheck device present\n"
                                  "downloading directory\n") +
                          g_pszChecksum);
    EXPECT_NE(c.sErr.find(g_pszWayOut), std::string::npos) << c.sErr;
    EXPECT_EQ(c.iStatus, 1);
}

// A setting given twice is refused before the player is opened.
TEST_F(E2eTest, SettingGivenTwiceTouchesNothing) {
    CProgramResult c = Zelk({"-u", Host("a.mp3", 100, 1), "-g", m_cDir / "a.mp3", "-d", "-g", m_cDir / "b.mp3"});
    EXPECT_EQ(c.sOut, "-g is given twice: a run takes it once\n");
    EXPECT_EQ(c.sErr, "");
    EXPECT_EQ(c.iStatus, 0);
    struct stat cStat;
    EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
    EXPECT_TRUE(TmpIsEmpty());
}

// With -v a probe that fails names its stage on the line before the failure,
// which stays as it is; without -v the failure comes alone.
TEST_F(E2eTest, VerboseProbeFailureNamesTheStage) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"fault", Image(), "--stop-acks-after", "0"}).iStatus, 0);
    CProgramResult c = Zelk({"-v", "-d"});
    EXPECT_EQ(c.sOut,
              "performing operations on internal flash ram\ncheck device present\n"
              "probe: reading block 0 timed out at page 0, after the page address\ndevice not found\n");
    EXPECT_EQ(c.iStatus, 0);
    c = Zelk({"-d"});
    EXPECT_EQ(c.sOut, "device not found\n");
    EXPECT_EQ(c.iStatus, 0);

    ASSERT_EQ(remove(Image().c_str()), 0);
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image(), "--card", "none"}).iStatus, 0);
    c = Zelk({"-v", "-x", "-d"});
    EXPECT_EQ(c.sOut,
              "performing operations on external flash ram\ncheck device present\n"
              "probe: the card's identification is FF FF: no card\ndevice not found\n");
    EXPECT_EQ(c.iStatus, 0);
}

TEST_F(E2eTest, InitializeUploadListDownloadDelete) {
    std::string sA = Host("a.mp3", 70000, 1);
    std::string sB = Host("b.mp3", 32768, 2);
    CProgramResult c = Zelk({"-in", "-u", sA, sB, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    const std::string sRule(77, '-');
    EXPECT_EQ(Untimed(c.sOut), std::string(g_pszChecksum) +
                                   "\n   entry count: 2\n  total memory: 32768 KB\n   used memory: 160 KB\n"
                                   " unused memory: 32608 KB\nflash ram type: internal\n\n"
                                   "No  Size      Upload Date/Time   Title\n" +
                                   sRule + "\n01  70000     DD/MM/YY hh:mm:ss  a.mp3" + std::string(35, ' ') +
                                   "\n02  32768     DD/MM/YY hh:mm:ss  b.mp3" + std::string(35, ' ') + "\n");
    EXPECT_TRUE(TmpIsEmpty());

    // Download then delete the same file in one run.
    mkdir((m_cDir / "back").c_str(), 0755);
    c = Zelk({"-d", "-v", "-g", m_cDir / "back/a.mp3", "-z", "a.mp3"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(ReadFile(m_cDir / "back/a.mp3"), ReadFile(sA));
    EXPECT_NE(c.sOut.find("downloading " + m_cDir / "back/a.mp3\n"), std::string::npos);
    EXPECT_NE(c.sOut.find("deleting a.mp3\nupdating directory\n"), std::string::npos);
    EXPECT_NE(c.sOut.find("   entry count: 1\n"), std::string::npos);
    EXPECT_NE(Untimed(c.sOut).find("\n01 0x0004 1        0x0000 32768    DD/MM/YY hh:mm:ss b.mp3"), std::string::npos)
        << c.sOut;

    // Gone from the player now.
    c = Zelk({"-g", m_cDir / "back/a.mp3"});
    EXPECT_EQ(c.sOut, "rx file failed, file 'a.mp3' not present on device\n");
    EXPECT_EQ(c.iStatus, 0);
}

// Nothing written, nothing changed: an initialize whose upload is refused
// before its first block leaves the stored directory as it was.
TEST_F(E2eTest, RefusedUploadAfterInitializeKeepsTheStoredDirectory) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("a.mp3", 40000, 1), Host("b.mp3", 5000, 2)}).iStatus, 1);
    std::string sTiny = Host("tiny.mp3", 3, 3);
    CProgramResult c = Zelk({"-in", "-u", sTiny, "-d"});
    EXPECT_EQ(c.sOut, "tx file failed, error reading from file '" + sTiny + "'\n");
    EXPECT_EQ(c.iStatus, 0);
    c = Zelk({"-d"});
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.sOut.find("invalid directory"), std::string::npos) << c.sOut;
}

// A run whose step fails stores none of its changes, whatever earlier steps
// of the run did; the retry of the mended command does the work once.
TEST_F(E2eTest, FailedRunStoresNothing) {
    std::string sA = Host("a.mp3", 40000, 1);
    std::string sB = Host("b.mp3", 70000, 2);
    ASSERT_EQ(Zelk({"-in", "-u", sA}).iStatus, 1);
    const std::vector<std::string> asDump = {"-h", "0", "32768"};
    const std::string sStored = Zelk(asDump).sOut;
    struct {
        std::vector<std::string> asArg;
        std::string sOut;
    } acCases[] = {
        {{"-u", sB, "-z", "typo.mp3"}, "delete file failed, file 'typo.mp3' not present on device\n"},
        {{"-z", "a.mp3", "-u", sB, "-o", "9"}, "change in playlist order failed, invalid file position\n"},
        {{"-u", sB, "-g", m_cDir / "nodir/a.mp3"},
         "rx file failed, unable to open '" + m_cDir / "nodir/a.mp3' for write\n"},
    };
    for (const auto& cCase : acCases) {
        CProgramResult c = Zelk(cCase.asArg);
        EXPECT_EQ(c.sOut, cCase.sOut);
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(Zelk(asDump).sOut, sStored) << "stored after: " << c.sOut;
    }
    CProgramResult c = Zelk({"-u", sB, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos) << c.sOut;
}

// The card's directory as stored, read past the protocol.
CDirBlock StoredCardDirectory(const std::string& sImage) {
    CDirBlock cDir;
    char szReason[256];
    std::unique_ptr<CEmuPort> p = CEmuPort::Open(sImage.c_str(), szReason, sizeof(szReason));
    EXPECT_TRUE(p) << szReason;
    if (p) p->Peek32KBlock(TRUE, 0, reinterpret_cast<UCHAR*>(&cDir));
    return cDir;
}

// Blocks that a scan found bad stay bad through an initialize without the
// scan, when the directory that says so passed its checks; files are then
// kept out of them and download as they were.
TEST_F(E2eTest, InitializeWithoutScanKeepsTheBadBlocksOfASoundDirectory) {
    struct CCase {
        const char* pszName;
        BOOL bDamaged;    // block 0 fails its checksums before the -in
        UINT uiCountBad;  // marks after the -in
    };
    const CCase acCase[] = {{"sound", FALSE, 2}, {"damaged", TRUE, 0}};
    for (const CCase& cCase : acCase) {
        SCOPED_TRACE(cCase.pszName);
        CTempDir cDir, cState;
        const std::string sImage = cDir / "player.img";
        CEmuOptions cOptions;
        cOptions.iCardDeviceCode = 0xEA;  // 64 blocks: a quick scan
        cOptions.auiBadExternal = {3, 5};
        char szReason[256];
        ASSERT_TRUE(CEmuPort::CreateImage(sImage.c_str(), cOptions, szReason, sizeof(szReason))) << szReason;
        // No host copy either: the damaged case is a player from elsewhere.
        auto Run = [&](std::vector<std::string> asArg) {
            asArg.insert(asArg.begin(), {"-e", sImage, "-x"});
            return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"XDG_STATE_HOME", cState.Path()}});
        };
        CProgramResult c = Run({"-iy"});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        ASSERT_EQ(StoredCardDirectory(sImage).m_cDirHeader.m_usCount32KBlockBad, 2);
        if (cCase.bDamaged) {
            std::unique_ptr<CEmuPort> p = CEmuPort::Open(sImage.c_str(), szReason, sizeof(szReason));
            ASSERT_TRUE(p) << szReason;
            std::vector<UCHAR> auc(SIZE32KBLOCK);
            p->Peek32KBlock(TRUE, 0, auc.data());
            auc[100] ^= 0x01;
            p->Poke32KBlock(TRUE, 0, auc.data());
            std::filesystem::remove_all(cState.Path() + "/zelk");
        }
        // Seven blocks: without the marks the file would take blocks 1 to 7.
        std::string sSong = Host("song.mp3", 200000, 3);
        c = Run({"-in", "-u", sSong});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        CDirBlock cStored = StoredCardDirectory(sImage);
        const CDirHeader& cHeader = cStored.m_cDirHeader;
        EXPECT_EQ(cHeader.m_usCount32KBlockBad, cCase.uiCountBad);
        EXPECT_EQ(cHeader.m_usCount32KBlockUsed, cCase.uiCountBad + 1 + 7);
        EXPECT_EQ(cHeader.m_usCount32KBlockRemaining, 64 - cHeader.m_usCount32KBlockUsed);
        EXPECT_EQ(cStored.m_auc32KBlockUsed[3] == BLOCKSTATE_BAD, cCase.uiCountBad != 0);
        EXPECT_EQ(cStored.m_auc32KBlockUsed[5] == BLOCKSTATE_BAD, cCase.uiCountBad != 0);
        if (cCase.uiCountBad == 0) continue;
        std::vector<UINT> auiChain;
        for (UINT uiPos = cStored.m_acDirEntry[0].m_usPos32KBlock; uiPos != 0 && auiChain.size() < 64;
             uiPos = cStored.m_ausFAT[uiPos])
            auiChain.push_back(uiPos);
        EXPECT_EQ(auiChain, (std::vector<UINT>{1, 2, 4, 6, 7, 8, 9}));
        mkdir((cDir / "back").c_str(), 0755);
        c = Run({"-g", cDir / "back/song.mp3"});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_TRUE(ReadFile(cDir / "back/song.mp3") == ReadFile(sSong)) << "the download differs";
    }
}

// A run that loses the link while it writes block 0 leaves a directory that
// fails its checksums; the next run brings back the host copy of what the
// player held (the failed run's delete is not stored), says so once, and
// goes on with it.
TEST_F(E2eTest, ADirectoryLostInItsWriteIsRestoredFromTheHostCopy) {
    std::string sA = Host("a.mp3", 70000, 1);
    std::string sB = Host("b.mp3", 32768, 2);
    ASSERT_EQ(Zelk({"-in", "-u", sA, sB}).iStatus, 1);
    {
        char szReason[256];
        std::unique_ptr<CEmuPort> p = CEmuPort::Open(Image().c_str(), szReason, sizeof(szReason));
        ASSERT_TRUE(p) << szReason;
        // The probe (two block reads of 128 acknowledgements, two writes of
        // 68) and the directory read, then two erases of the directory write.
        p->SetFaultStopAcksAfter(2 * 128 + 2 * 68 + 128 + 2, -1);
    }
    CProgramResult c = Zelk({"-z", "b.mp3"});
    EXPECT_EQ(c.sOut, "tx directory failed, too many retries for tx block\n");
    {
        char szReason[256];
        std::unique_ptr<CEmuPort> p = CEmuPort::Open(Image().c_str(), szReason, sizeof(szReason));
        ASSERT_TRUE(p) << szReason;
        p->ClearFault();
    }
    c = Zelk({"-d"});
    EXPECT_EQ(c.iStatus, 1);
    EXPECT_TRUE(
        std::regex_search(c.sOut, std::regex("^directory restored from the host copy of "
                                             "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n\n   entry count: 2\n")))
        << c.sOut;
    EXPECT_EQ(c.sOut.find("invalid directory checksum"), std::string::npos) << c.sOut;
    // Written back: the next run reads it as it is.
    c = Zelk({"-d"});
    EXPECT_EQ(c.sOut.find("restored"), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos) << c.sOut;
    mkdir((m_cDir / "back").c_str(), 0755);
    ASSERT_EQ(Zelk({"-g", m_cDir / "back/a.mp3"}).iStatus, 1);
    EXPECT_TRUE(ReadFile(m_cDir / "back/a.mp3") == ReadFile(sA));
}

// Delete all with a playlist empties the player first: the list's files stay.
TEST_F(E2eTest, DeleteAllBeforePlaylistKeepsTheListsFiles) {
    std::string sList = m_cDir / "list.txt";
    WriteFile(sList, Host("a.mp3", 1000, 1) + "\n" + Host("b.mp3", 2000, 2) + "\n");
    CProgramResult c = Zelk({"-in", "-za", "-f", sList, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos);
    c = Zelk({"-d"});
    EXPECT_EQ(c.sOut.find(g_pszChecksum), std::string::npos) << "the directory was written back";
    EXPECT_NE(c.sOut.find("   entry count: 2\n  total memory: 32768 KB\n   used memory: 96 KB\n"), std::string::npos)
        << c.sOut;
}

TEST_F(E2eTest, ReorderChangesThePlayingOrder) {
    std::vector<std::string> asArg = {"-in", "-u"};
    for (int i = 1; i <= 5; i++) asArg.push_back(Host("s" + std::to_string(i) + ".mp3", 100 * i, i));
    ASSERT_EQ(Zelk(asArg).iStatus, 1);
    CProgramResult c = Zelk({"-o", "5 4 3 2 1", "-d"});
    EXPECT_EQ(c.iStatus, 1);
    std::regex cRow("\n0(\\d)  (\\d+) ");
    std::string sOrder;
    for (auto it = std::sregex_iterator(c.sOut.begin(), c.sOut.end(), cRow); it != std::sregex_iterator(); ++it)
        sOrder += (*it)[2].str() + " ";
    EXPECT_EQ(sOrder, "500 400 300 200 100 ");
    c = Zelk({"-o", "6", "-d"});
    EXPECT_EQ(c.sOut, "change in playlist order failed, invalid file position\n");
    EXPECT_EQ(c.iStatus, 0);
}

TEST_F(E2eTest, CardIsSeparateFromTheInternalMemory) {
    std::string sA = Host("a.mp3", 5000, 1);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CProgramResult c = Zelk({"-x", "-in", "-u", sA, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("  total memory: 16384 KB\n"), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find("flash ram type: external\n"), std::string::npos);
    c = Zelk({"-d"});
    EXPECT_NE(c.sOut.find("   entry count: 0\n  total memory: 32768 KB\n"), std::string::npos) << c.sOut;
}

TEST_F(E2eTest, DumpShowsTheDirectoryAsRead) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CProgramResult c = Zelk({"-h", "0", "16", "-za"});
    EXPECT_EQ(c.iStatus, 1);
    // Entry count 0, 1024 blocks available, none used, 1024 remaining.
    EXPECT_EQ(c.sOut.substr(0, 41), "00000000  00 00 00 04 00 00 00 04  00 00 ");
}

TEST_F(E2eTest, DownloadFailuresKeepTheHostSide) {
    std::string sA = Host("a.mp3", 40000, 1);
    ASSERT_EQ(Zelk({"-in", "-u", sA}).iStatus, 1);
    struct {
        std::string sTarget;
        std::string sOut;
    } acCases[] = {
        {"/proc/a.mp3", "rx file failed, unable to open '/proc/a.mp3' for write\n"},
        {m_cDir / "missing/a.mp3", "rx file failed, unable to open '" + m_cDir / "missing/a.mp3' for write\n"},
        {m_cDir / "b.mp3", "rx file failed, file 'b.mp3' not present on device\n"},
    };
    for (const auto& cCase : acCases) {
        CProgramResult c = Zelk({"-g", cCase.sTarget, "-d"});
        EXPECT_EQ(c.sOut, cCase.sOut);
        EXPECT_EQ(c.iStatus, 0);
    }
    // A link that dies during the download (after the probe and the directory
    // read, 520 acknowledgements) leaves an existing file as it was.
    mkdir((m_cDir / "back").c_str(), 0755);
    WriteFile(m_cDir / "back/a.mp3", "previous\n");
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"fault", Image(), "--stop-acks-after", "700"}).iStatus, 0);
    CProgramResult c = Zelk({"-g", m_cDir / "back/a.mp3"});
    EXPECT_EQ(c.sOut, "rx file failed, too many retries for rx block\n");
    EXPECT_EQ(ReadFile(m_cDir / "back/a.mp3"), "previous\n");
    EXPECT_EQ(ListNames(m_cDir / "back"), std::vector<std::string>{"a.mp3"}) << "no partial file left beside it";
}

// Counts where the writes (data and control, status reads skipped) contain
// the given sequence.
size_t CountWrites(const std::vector<CAccess>& acAccess, const std::vector<CAccess>& acNeedle) {
    std::vector<CAccess> acWrites;
    for (const CAccess& c : acAccess)
        if (c.cKind != 'S') acWrites.push_back(c);
    size_t uiCount = 0;
    for (size_t ui = 0; ui + acNeedle.size() <= acWrites.size(); ui++) {
        size_t uj = 0;
        while (uj < acNeedle.size() && acWrites[ui + uj].cKind == acNeedle[uj].cKind &&
               acWrites[ui + uj].ucValue == acNeedle[uj].ucValue)
            uj++;
        if (uj == acNeedle.size()) uiCount++;
    }
    return uiCount;
}

TEST_F(E2eTest, TraceRecordsEveryRegisterAccess) {
    std::string sTrace = m_cDir / "trace";
    CProgramResult c = Zelk({"-t", sTrace});
    EXPECT_EQ(c.iStatus, 1);
    std::string sData = ReadFile(sTrace);
    ASSERT_EQ(sData.size() % 2, 0u);
    std::vector<CAccess> acAccess = DecodeTrace(sData);
    size_t auiKinds[3] = {0, 0, 0};
    for (const CAccess& cAccess : acAccess) {
        ASSERT_TRUE(cAccess.cKind == 'D' || cAccess.cKind == 'C' || cAccess.cKind == 'S');
        auiKinds[cAccess.cKind == 'D' ? 0 : cAccess.cKind == 'C' ? 1 : 2]++;
    }
    // The first exchange opens with the link's handshake: control 0x04, the
    // 0xA8 command and the long nInit pulse of 20,000 status reads.
    ASSERT_GT(acAccess.size(), 20006u);
    EXPECT_EQ(acAccess[0].cKind, 'C');
    EXPECT_EQ(acAccess[0].ucValue, 0x04);
    EXPECT_EQ(acAccess[1].cKind, 'D');
    EXPECT_EQ(acAccess[1].ucValue, 0xA8);
    EXPECT_EQ(acAccess[4].cKind, 'C');
    EXPECT_EQ(acAccess[4].ucValue, 0x00);
    for (size_t ui = 5; ui < 5 + 20000; ui++) ASSERT_EQ(acAccess[ui].cKind, 'S') << ui;
    EXPECT_EQ(acAccess[20005].cKind, 'C');
    // Probe: read, write, read, write of block 0, then the identification;
    // then the directory read: six handshakes, one closing sequence.
    const std::vector<CAccess> acIntro = {{'D', 0xAD}, {'C', 0x0C}, {'C', 0x04}, {'D', 0x55}, {'C', 0x00},
                                          {'C', 0x04}, {'D', 0xAE}, {'C', 0x0C}, {'C', 0x04}, {'D', 0xAA}};
    const std::vector<CAccess> acOutro = {{'D', 0xAD}, {'C', 0x0C}, {'C', 0x04}, {'D', 0xFF},
                                          {'C', 0x00}, {'C', 0x04}, {'D', 0x00}};
    EXPECT_EQ(CountWrites(acAccess, acIntro), 6u);
    EXPECT_EQ(CountWrites(acAccess, acOutro), 1u);
    // The identification query: 0xAB 0x04, 0xA1 0x90, 0xA2 0x00, 0xA0.
    const std::vector<CAccess> acIdent = {{'D', 0xAB}, {'C', 0x0C}, {'C', 0x04}, {'D', 0x04}, {'C', 0x00},
                                          {'C', 0x04}, {'D', 0xA1}, {'C', 0x0C}, {'C', 0x04}, {'D', 0x90}};
    EXPECT_EQ(CountWrites(acAccess, acIdent), 1u);
    // 4 + 1 block transfers of 64 pages, each with a read or program command.
    const std::vector<CAccess> acRead = {{'D', 0xA1}, {'C', 0x0C}, {'C', 0x04}, {'D', 0x00}, {'C', 0x00}, {'C', 0x04}};
    const std::vector<CAccess> acProgram = {{'D', 0xA1}, {'C', 0x0C}, {'C', 0x04},
                                            {'D', 0x80}, {'C', 0x00}, {'C', 0x04}};
    EXPECT_EQ(CountWrites(acAccess, acRead), 3u * 64u);
    EXPECT_EQ(CountWrites(acAccess, acProgram), 2u * 64u);
}

TEST_F(E2eTest, TraceFileThatCannotBeOpened) {
    CProgramResult c = Zelk({"-t", "/nonexistent-dir/trace", "-d"});
    EXPECT_EQ(c.sOut, "unable to open '/nonexistent-dir/trace' for write\n");
    EXPECT_EQ(c.iStatus, 0);
}

TEST_F(E2eTest, TraceNeverOverwritesTheImageAndReportsAWriteError) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sBefore = ReadFile(Image());
    CProgramResult c = Zelk({"-t", Image(), "-d"});
    EXPECT_EQ(c.sOut, "trace '" + Image() + "' would overwrite '" + Image() + "', a file of this run\n");
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_TRUE(ReadFile(Image()) == sBefore);
    // A trace that cannot be written whole is said so at the end.
    c = Zelk({"-t", "/dev/full"});
    EXPECT_EQ(c.sOut, "error writing to file '/dev/full'\n");
    EXPECT_EQ(c.iStatus, 0);
}

TEST_F(E2eTest, FileThatIsNotAnImageIsRefusedAndKept) {
    WriteFile(Image(), "not a player image\n");
    CProgramResult c = Zelk({"-in", "-d"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut, "");
    EXPECT_EQ(c.sOut.find('\n'), c.sOut.size() - 1) << "one line";
    EXPECT_EQ(ReadFile(Image()), "not a player image\n");
}

}  // namespace

namespace {

// The bad-block scan says on standard error how long it takes before it
// starts, at the pace of the run's probe; the estimate is the time the
// emulated player's clock shows it took (whole seconds, rounded up).
TEST_F(E2eTest, TheScanTellsItsTimeBeforeItStarts) {
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image(), "--card", "2"}).iStatus, 0);  // 63 blocks to scan
    ASSERT_EQ(Zelk({"-x", "-in"}).iStatus, 1);
    // The probe and the directory read, then the whole run.
    const double dRead = PlayerSeconds(Image(), [&] { ASSERT_EQ(Zelk({"-x"}).iStatus, 1); });
    CProgramResult c;
    const double dRun = PlayerSeconds(Image(), [&] { c = Zelk({"-x", "-iy"}); });
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    // The store of the empty directory ahead of the scan is one write more.
    const double dTaken = dRun - dRead;
    const double dEstimate = EstimatedSeconds(c.sErr, "zelk: the bad-block scan of 63 blocks takes ");
    ASSERT_GE(dEstimate, 0) << c.sErr;
    EXPECT_GT(dTaken, 5.0);
    ExpectEstimateOf(dEstimate, dTaken);
    // Standard output is the scan's as ever.
    EXPECT_EQ(c.sOut.find("about"), std::string::npos) << c.sOut;
}

}  // namespace
