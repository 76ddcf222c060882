// Switch parsing and the temporary upload list.
#include "zelk/cli/cmdline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "zelk/audio/prepare.h"
#include "zelk/cli/switches.h"

namespace {

// Runs argument vectors through ParseCommandLine and checks the result code together with the
// CRunSettings it fills. Parse builds the argument array, runs the parser and, if an upload list
// came out, reads the list through its path and drops it, so tests compare the list as plain text
// in sList. The strings in the settings point into storage that Parse keeps static, so they hold
// only until the next Parse call. The upload list's own lifetime is tested by calling the parser
// directly, because Parse would already have dropped it.
struct CParsed {
    int iResult;
    CRunSettings cSettings;
    std::string sList;  // contents of the upload list, if any
};

// Parses the words of a command line (after the program name).
CParsed Parse(std::vector<std::string> asArg) {
    static std::vector<std::string> s_asKeep;  // the settings point into the arguments
    asArg.insert(asArg.begin(), "zelk");
    s_asKeep = asArg;
    static std::vector<char*> s_apsz;
    s_apsz.clear();
    // The pointers are taken only after the assignment above, since assigning may reallocate the
    // strings and leave older pointers dangling. Taking the address of the first character also
    // works for an empty argument, where it points to the terminator.
    for (std::string& s : s_asKeep) s_apsz.push_back(&s[0]);
    CParsed cParsed;
    cParsed.iResult = ParseCommandLine(static_cast<int>(s_apsz.size()), s_apsz.data(), cParsed.cSettings);
    if (cParsed.cSettings.pszFilePlaylistTemp) {
        std::ifstream cIn(cParsed.cSettings.pszFilePlaylistTemp);
        std::stringstream cBuf;
        cBuf << cIn.rdbuf();
        cParsed.sList = cBuf.str();
        // The list must be read before this call, which closes it and clears the path. Callers
        // therefore look at sList and not at the path.
        RemoveUploadList(cParsed.cSettings);
    }
    return cParsed;
}

TEST(CommandLine, FlagsAndValues) {
    CParsed c = Parse(
        {"-d", "-x", "-v", "-za", "-g", "mp3/song.mp3", "-z", "a.mp3", "-f", "list.txt", "-e", "img", "-t", "trace"});
    ASSERT_EQ(c.iResult, PARSE_RUN);
    EXPECT_TRUE(c.cSettings.bDisplayDir && c.cSettings.bUseExternalFlash && c.cSettings.bVerbose &&
                c.cSettings.bDeleteAll);
    EXPECT_FALSE(c.cSettings.bInit);
    EXPECT_STREQ(c.cSettings.pszFileDownload, "mp3/song.mp3");
    EXPECT_STREQ(c.cSettings.pszFileDelete, "a.mp3");
    EXPECT_STREQ(c.cSettings.pszFilePlaylist, "list.txt");
    EXPECT_STREQ(c.cSettings.pszFileEmulator, "img");
    EXPECT_STREQ(c.cSettings.pszFileTrace, "trace");
    // No -p is given, so the port base keeps its default.
    EXPECT_EQ(c.cSettings.iPortBase, 0x378);
}

// Whether a text setting holds psz (a null one holds nothing).
bool Is(const char* pszSetting, const char* psz) { return pszSetting && strcmp(pszSetting, psz) == 0; }

// Each switch of the table has its case here: a command line that holds
// it and what it must set, which the settings without it do not show. A
// switch without a case fails the last check.
TEST(CommandLine, EachSwitchSetsWhatItSays) {
    struct CCase {
        std::vector<std::string> asArg;
        int iResult;
        std::function<bool(const CParsed&)> fnSet;  // null for a switch that ends the examination
    };
    const int iPrepared = CanPrepareAudio() ? PARSE_RUN : PARSE_FAILED;
    const std::vector<CCase> acCase = {
        {{"-d"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bDisplayDir; }},
        {{"-iy"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bInit && c.cSettings.bInitMarkBadBlock; }},
        {{"-in"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bInit && !c.cSettings.bInitMarkBadBlock; }},
        {{"-x"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bUseExternalFlash; }},
        {{"-u", "a.mp3", "b c.mp3"}, PARSE_RUN, [](const CParsed& c) { return c.sList == "a.mp3\nb c.mp3\n"; }},
        {{"-g", "back/a.mp3"},
         PARSE_RUN,
         [](const CParsed& c) { return Is(c.cSettings.pszFileDownload, "back/a.mp3"); }},
        {{"-f", "list.txt"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszFilePlaylist, "list.txt"); }},
        {{"-z", "a.mp3"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszFileDelete, "a.mp3"); }},
        {{"-za"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bDeleteAll; }},
        {{"-o", "2 1"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszPlaylistOrder, "2 1"); }},
        {{"-p", "278"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.iPortBase == 0x278; }},
        {{"-v"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bVerbose; }},
        {{"-h", "512", "100"},
         PARSE_RUN,
         [](const CParsed& c) {
             return c.cSettings.iPosDumpDirectory == 512 && c.cSettings.iSizeDumpDirectory == 100;
         }},
        {{"-e", "player.img"},
         PARSE_RUN,
         [](const CParsed& c) { return Is(c.cSettings.pszFileEmulator, "player.img"); }},
        {{"-t", "link.trace"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszFileTrace, "link.trace"); }},
        {{"--port-info"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bPortInfo; }},
        {{"-r"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bRebuild; }},
        {{"-kl"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bListKept; }},
        {{"-kw", "2"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.iWriteKept == 2; }},
        // Below 1 names no kept directory, which the run refuses as such.
        {{"-kw", "-3"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.iWriteKept == 0; }},
        {{"-c"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bCheck; }},
        {{"-V"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bVerifyUpload; }},
        {{"-s", "music/"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszSyncList, "music/"); }},
        {{"-n"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bDryRun; }},
        {{"--fill"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bFill; }},
        {{"--raw"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bRaw; }},
        {{"--fit"}, iPrepared, [](const CParsed& c) { return c.cSettings.bFit; }},
        {{"-b", "back"}, PARSE_RUN, [](const CParsed& c) { return Is(c.cSettings.pszFolderBackup, "back"); }},
        {{"--prepare=160"},
         iPrepared,
         [](const CParsed& c) { return c.cSettings.bPrepare && c.cSettings.uiPrepareKbps == 160; }},
        {{"--clear-cache"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bClearCache; }},
        {{"--keep-damaged"}, PARSE_RUN, [](const CParsed& c) { return c.cSettings.bKeepDamaged; }},
        {{"--version"}, PARSE_VERSION, nullptr},
        {{"--help"}, PARSE_FULL_HELP, nullptr},
    };
    const CParsed cNone = Parse({});
    std::set<const CSwitch*> apcCovered;
    for (const CCase& cCase : acCase) {
        CParsed c = Parse(cCase.asArg);
        EXPECT_EQ(c.iResult, cCase.iResult) << cCase.asArg[0];
        if (cCase.fnSet && c.iResult == PARSE_RUN) {
            EXPECT_TRUE(cCase.fnSet(c)) << cCase.asArg[0];
            EXPECT_FALSE(cCase.fnSet(cNone)) << cCase.asArg[0];
        }
        apcCovered.insert(FindSwitch(cCase.asArg[0].c_str()));
    }
    for (const CSwitch& cSwitch : Switches())
        EXPECT_TRUE(apcCovered.count(&cSwitch)) << cSwitch.pszName << " has no case in this test";
}

// The switches of this system's own, each setting its flag alone; matched
// exactly, as the others are.
TEST(CommandLine, RecoverySwitches) {
    struct {
        const char* pszSwitch;
        // A pointer to member lets one loop read whichever flag belongs to a row.
        BOOL CRunSettings::*pbFlag;
    } acCase[] = {{"-r", &CRunSettings::bRebuild}, {"-c", &CRunSettings::bCheck}, {"-V", &CRunSettings::bVerifyUpload}};
    for (const auto& cCase : acCase) {
        CParsed c = Parse({cCase.pszSwitch});
        ASSERT_EQ(c.iResult, PARSE_RUN) << cCase.pszSwitch;
        // For -c this expects bCheck set and bRebuild and bVerifyUpload clear, so a switch that
        // sets a neighbour's flag as well is caught.
        for (const auto& cOther : acCase) EXPECT_EQ(c.cSettings.*cOther.pbFlag, cOther.pbFlag == cCase.pbFlag);
        EXPECT_FALSE(c.cSettings.bInit || c.cSettings.bDisplayDir || c.cSettings.bVerbose);
        std::string sUpper = cCase.pszSwitch;
        sUpper[1] = static_cast<char>(toupper(sUpper[1]));
        // Upper case turns -r into -R and -c into -C, which are unknown. -V is its own upper case
        // and must still run.
        EXPECT_EQ(Parse({sUpper}).iResult, sUpper == cCase.pszSwitch ? PARSE_RUN : PARSE_HELP) << sUpper;
        EXPECT_EQ(Parse({std::string(cCase.pszSwitch) + "x"}).iResult, PARSE_HELP);
    }
}

// A known switch with a bad value gives PARSE_FAILED, while a word that is not the switch at all
// gives PARSE_HELP. Without a value the cap stays 0. The value 4294967424 is 2^32 + 128, so a
// parser that cut it to 32 bits would wrongly accept it as 128.
TEST(CommandLine, PrepareTakesALayer3BitrateCap) {
    struct {
        const char* pszArg;
        int iResult;  // in a build that can prepare audio
        UINT uiKbps;
    } acCase[] = {
        {"--prepare", PARSE_RUN, 0},         {"--prepare=128", PARSE_RUN, 128},
        {"--prepare=32", PARSE_RUN, 32},     {"--prepare=320", PARSE_RUN, 320},
        {"--prepare=100", PARSE_FAILED, 0},  {"--prepare=0", PARSE_FAILED, 0},
        {"--prepare=", PARSE_FAILED, 0},     {"--prepare=128k", PARSE_FAILED, 0},
        {"--prepare=-128", PARSE_FAILED, 0}, {"--prepare=4294967424", PARSE_FAILED, 0},
        {"--preparex", PARSE_HELP, 0},       {"--Prepare", PARSE_HELP, 0},
    };
    for (const auto& cCase : acCase) {
        // The trailing -d shows that parsing goes on after the --prepare word.
        CParsed c = Parse({cCase.pszArg, "-d"});
        // Without the libraries every --prepare is refused.
        const int iResult = CanPrepareAudio() || cCase.iResult == PARSE_HELP ? cCase.iResult : PARSE_FAILED;
        EXPECT_EQ(c.iResult, iResult) << cCase.pszArg;
        // The settings are compared only for a parse that succeeded.
        if (iResult != PARSE_RUN) continue;
        EXPECT_TRUE(c.cSettings.bPrepare);
        EXPECT_EQ(c.cSettings.uiPrepareKbps, cCase.uiKbps) << cCase.pszArg;
        EXPECT_TRUE(c.cSettings.bDisplayDir);
    }
    EXPECT_FALSE(Parse({"-d"}).cSettings.bPrepare);
    CParsed c = Parse({"--clear-cache"});
    EXPECT_EQ(c.iResult, PARSE_RUN);
    EXPECT_TRUE(c.cSettings.bClearCache);
    EXPECT_FALSE(c.cSettings.bPrepare);
}

// The 0x prefix is optional and either case works. Text without a hexadecimal digit, or an empty
// value, leaves the default 0x378 and is still no error.
TEST(CommandLine, PortBaseIsReadAsHexadecimal) {
    struct {
        const char* pszValue;
        int iPortBase;
    } acCases[] = {{"278", 0x278}, {"0x278", 0x278}, {"0X3bc", 0x3BC},  {"888", 0x888},
                   {"zz", 0x378},  {"", 0x378},      {"0xFFFF", 0xFFFF}};
    for (const auto& cCase : acCases) {
        CParsed c = Parse({"-p", cCase.pszValue});
        EXPECT_EQ(c.iResult, PARSE_RUN);
        EXPECT_EQ(c.cSettings.iPortBase, cCase.iPortBase) << cCase.pszValue;
    }
}

// -iy sets both flags, and a later -in must not clear the scan flag again.
TEST(CommandLine, InitializeWithScanWinsInEitherOrder) {
    for (auto asArg : {std::vector<std::string>{"-in", "-iy"}, std::vector<std::string>{"-iy", "-in"}}) {
        CParsed c = Parse(asArg);
        EXPECT_TRUE(c.cSettings.bInit);
        EXPECT_TRUE(c.cSettings.bInitMarkBadBlock);
    }
    EXPECT_FALSE(Parse({"-in"}).cSettings.bInitMarkBadBlock);
}

TEST(CommandLine, DumpTakesTwoValuesOrIsSkipped) {
    CParsed c = Parse({"-h", "512", "100"});
    EXPECT_EQ(c.iResult, PARSE_RUN);
    EXPECT_EQ(c.cSettings.iPosDumpDirectory, 512);
    EXPECT_EQ(c.cSettings.iSizeDumpDirectory, 100);
    // With one value left, "-h" is skipped and 512 is taken as a switch.
    EXPECT_EQ(Parse({"-h", "512"}).iResult, PARSE_HELP);
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 12abc" gives 12.
    EXPECT_EQ(Parse({"-h", " 12abc", "x"}).cSettings.iPosDumpDirectory, 12);
    // A number too large for an int is held at INT_MAX instead of wrapping.
    EXPECT_EQ(Parse({"-h", "99999999999", "1"}).cSettings.iPosDumpDirectory, INT_MAX);
}

TEST(CommandLine, ValuesAreConsumedWhateverTheyLookLike) {
    CParsed c = Parse({"-o", "-d"});
    EXPECT_STREQ(c.cSettings.pszPlaylistOrder, "-d");
    EXPECT_FALSE(c.cSettings.bDisplayDir);
    // A switch with no value left is skipped silently.
    for (const char* psz : {"-z", "-g", "-f", "-o", "-p", "-e", "-t", "-u"}) {
        CParsed cLast = Parse({"-d", psz});
        EXPECT_EQ(cLast.iResult, PARSE_RUN) << psz;
        EXPECT_TRUE(cLast.cSettings.bDisplayDir);
        EXPECT_EQ(cLast.cSettings.pszFilePlaylistTemp, nullptr);
    }
}

TEST(CommandLine, UnknownArgumentsAskForTheUsageText) {
    for (const char* psz : {"-D", "-X", "--HELP", "song.mp3", "-", ""}) {
        CParsed c = Parse({"-d", psz, "-x"});
        EXPECT_EQ(c.iResult, PARSE_HELP) << psz;
        EXPECT_STREQ(c.cSettings.pszNotSwitch, psz);
    }
    EXPECT_EQ(Parse({"-d"}).cSettings.pszNotSwitch, nullptr);
}

// --help ends the examination where it stands, as --version does; an
// argument before it that is not a switch still asks for the usage text.
TEST(CommandLine, HelpEndsTheExamination) {
    EXPECT_EQ(Parse({"--help"}).iResult, PARSE_FULL_HELP);
    EXPECT_EQ(Parse({"-d", "--help", "-D"}).iResult, PARSE_FULL_HELP);
    EXPECT_EQ(Parse({"--help", "--version"}).iResult, PARSE_FULL_HELP);
    EXPECT_EQ(Parse({"-D", "--help"}).iResult, PARSE_HELP);
    EXPECT_EQ(Parse({"--version", "--help"}).iResult, PARSE_VERSION);
}

// A switch that takes a value is given once: a second one is refused with
// its name, whatever the values, instead of one of them being dropped.
// Flags and -u may be repeated.
TEST(CommandLine, SettingsGivenTwiceAreRefused) {
    int iSettings = 0;
    for (const CSwitch& cSwitch : Switches()) {
        std::vector<std::string> asArg;
        if (cSwitch.uiFlags & SWITCH_ATTACHED) {
            asArg = {std::string(cSwitch.pszName) + "=128", cSwitch.pszName};
        } else {
            for (const char* pszValue : {"1", "2"}) {
                asArg.push_back(cSwitch.pszName);
                for (int i = 0; i < (cSwitch.iValues == SWITCH_NAMES ? 1 : cSwitch.iValues); i++)
                    asArg.push_back(pszValue);
            }
        }
        CParsed c;
        const std::string sOut = CaptureStdout([&] { c = Parse(asArg); });
        if ((cSwitch.uiFlags & SWITCH_ATTACHED) && !CanPrepareAudio()) continue;
        if (!IsSetting(cSwitch)) {
            // --version and --help end the examination at the first.
            EXPECT_NE(c.iResult, PARSE_FAILED) << cSwitch.pszName << ": " << sOut;
            EXPECT_EQ(sOut, "") << cSwitch.pszName;
            continue;
        }
        iSettings++;
        EXPECT_EQ(c.iResult, PARSE_FAILED) << cSwitch.pszName;
        EXPECT_EQ(sOut, std::string(cSwitch.pszName) + " is given twice: a run takes it once\n");
    }
    EXPECT_GE(iSettings, 10);
    // The flags, -u and a skipped one are not given twice.
    CParsed c = Parse({"-u", "a", "-d", "-u", "b", "-d"});
    EXPECT_EQ(c.iResult, PARSE_RUN);
    EXPECT_EQ(c.sList, "a\nb\n");
    c = Parse({"-z", "a", "-z"});
    EXPECT_EQ(c.iResult, PARSE_RUN);
    EXPECT_STREQ(c.cSettings.pszFileDelete, "a");
    c = Parse({"-h", "1", "2", "-h", "3"});
    EXPECT_EQ(c.iResult, PARSE_HELP);  // the second -h skipped, 3 taken as a switch
    // Refused as soon as it is met: what follows is not looked at.
    EXPECT_EQ(CaptureStdout([] {
                  EXPECT_EQ(Parse({"-g", "a", "-g", "b", "-D"}).iResult, PARSE_FAILED);
              }),
              "-g is given twice: a run takes it once\n");
}

// The word right after -u is taken as a name whatever it looks like, so "-u -d" lists "-d".
// Further words are names until one that looks like a switch, and a second -u appends to the same
// list.
TEST(CommandLine, UploadNamesGoToOneListInOrder) {
    CParsed c = Parse({"-u", "a.mp3", "b.mp3", "-d"});
    EXPECT_EQ(c.sList, "a.mp3\nb.mp3\n");
    EXPECT_TRUE(c.cSettings.bDisplayDir);
    EXPECT_EQ(Parse({"-u", "-d"}).sList, "-d\n");
    EXPECT_EQ(Parse({"-u", "a", "-v", "-u", "b c", "d"}).sList, "a\nb c\nd\n");
}

// The list has no name in any folder (nothing a kill could leave behind or
// another user could see); dropping it closes it.
TEST(CommandLine, UploadListIsUnnamedAndDropped) {
    CParsed c;
    std::vector<std::string> asArg = {"zelk", "-u", "a.mp3", "-x"};
    std::vector<char*> apsz;
    // The settings point into asArg, so it has to outlive them.
    for (std::string& s : asArg) apsz.push_back(&s[0]);
    ASSERT_EQ(ParseCommandLine(4, apsz.data(), c.cSettings), PARSE_RUN);
    ASSERT_NE(c.cSettings.pszFilePlaylistTemp, nullptr);
    // The descriptor number is kept apart from the settings, so that it can still be probed after
    // the list is dropped.
    const int iFd = c.cSettings.iFdPlaylistTemp;
    struct stat cStat;
    ASSERT_EQ(fstat(iFd, &cStat), 0);
    // A link count of 0 means that no directory entry refers to the open file.
    EXPECT_EQ(cStat.st_nlink, 0u);
    std::string sList;
    ASSERT_TRUE(ReadUploadList(c.cSettings, sList));
    EXPECT_EQ(sList, "a.mp3\n");
    // A second parse gets a list of its own.
    CParsed c2 = Parse({"-u", "x"});
    EXPECT_EQ(c2.sList, "x\n");
    RemoveUploadList(c.cSettings);
    // fstat fails only while the number is unused, so nothing may open a file between the drop and
    // this check.
    EXPECT_NE(fstat(iFd, &cStat), 0);
    EXPECT_EQ(c.cSettings.pszFilePlaylistTemp, nullptr);
    EXPECT_FALSE(ReadUploadList(c.cSettings, sList));
}

}  // namespace
