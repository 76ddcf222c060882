// What zelk shows on a terminal and only there: the progress bar on
// standard error, names with their control characters replaced on
// standard output; and the one rule by which every text shows a stored
// name.
#include "zelk/cli/terminal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/emu_image.h"
#include "support/host_files.h"
#include "support/mpeg_audio.h"
#include "support/pattern.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/terminal_program.h"
#include "zelk/cli/progress.h"
#include "zelk/fs/dirblock.h"
#include "zelk/fs/shownname.h"

namespace {

// --- text made safe for a terminal ------------------------------------------

TEST(TerminalSafe, ReplacesControlCharactersByteForByte) {
    struct {
        const char* pszIn;
        const char* pszOut;
    } acCase[] = {
        {"song.mp3", "song.mp3"},
        {"a\x1b]0;title\x07z", "a?]0;title?z"},  // retitles an xterm
        {"\x1b[2J\x1b[H", "?[2J?[H"},            // clears the screen
        {"tab\there\r\n", "tab?here??"},
        {"del\x7f", "del?"},
        {"caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb5"},  // UTF-8 kept
        {"x\xc2\x9b"
         "31mred",
         "x??31mred"},  // C1 CSI in UTF-8
        {"x\x9b"
         "31mred",
         "x?31mred"},                                // C1 CSI of an 8-bit terminal
        {"Latin-1 \xe9t\xe9", "Latin-1 \xe9t\xe9"},  // not UTF-8, not control: kept
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},            // U+00A0 is no control
        {"cut\xe2\x99", "cut\xe2?"},                 // a character cut short: its 0x99 alone is C1 to an 8-bit terminal
        {"cut\xe2\xa9", "cut\xe2\xa9"},              // ... its 0xA9 alone is none
    };
    for (const auto& c : acCase) {
        std::string s = c.pszIn;
        MakeTerminalSafe(s.data(), s.size());
        EXPECT_EQ(s, c.pszOut) << c.pszIn;
    }
}

TEST(TerminalSafe, TouchesOnlyTheLengthGiven) {
    char sz[] = "ab\x1b\x1b";
    MakeTerminalSafe(sz, 3);
    EXPECT_STREQ(sz, "ab?\x1b");
}

TEST(ShownName, TheFieldUpToItsTerminatorOrItsLimitWithoutControls) {
    char szField[CDIRBLOCK_NAMESIZE];
    memset(szField, 'n', sizeof(szField));  // no terminator at all
    szField[0] = '\x1b';
    const struct {
        const char* pszWhat;
        std::string sField;
        size_t uiMax;
        std::string sShown;
    } acCase[] = {
        {"terminated", std::string("b\x1b[2J.mp3\0xyz", 13), 100, "b?[2J.mp3"},
        {"C1 CSI",
         std::string("x\xc2\x9b"
                     "31m\0",
                     7),
         100, "x??31m"},
        {"cut at the limit", "song.mp3", 4, "song"},
        {"unterminated field", std::string(szField, sizeof(szField)), sizeof(szField) - 1,
         "?" + std::string(sizeof(szField) - 2, 'n')},
    };
    for (const auto& c : acCase) {
        EXPECT_EQ(ShownName(c.sField.data(), c.uiMax), c.sShown) << c.pszWhat;
        // A name already cut out of its field is shown the same way.
        const std::string sName(c.sField.data(), strnlen(c.sField.data(), c.uiMax));
        EXPECT_EQ(ShownName(sName), c.sShown) << c.pszWhat;
    }
}

// --- the bar's text --------------------------------------------------------------

TEST(ProgressBar, ShowsBlocksPercentAndTimeLeft) {
    struct {
        int iDone, iTotal;
        uint32_t ulElapsedMs;
        const char* pszBar;
        const char* pszTail;
    } acCase[] = {
        {0, 4, 0, "....................", "0/4 blocks   0% --:-- left"},  // nothing done: no estimate
        {1, 4, 1000, "#####...............", "1/4 blocks  25% 0:03 left"},
        {3, 4, 3000, "###############.....", "3/4 blocks  75% 0:01 left"},
        {1, 3, 1000, "######..............", "1/3 blocks  33% 0:02 left"},
        {1, 1023, 1100, "....................", "1/1023 blocks   0% 18:45 left"},  // 1022 x 1.1 s
        {1, 100, 3600 * 1000, "....................", "1/100 blocks   1% 99:00:00 left"},
        {10, 1000, 1, "....................", "10/1000 blocks   1% 0:01 left"},  // rounded up, never 0:00 early
        {4, 4, 9000, "####################", "4/4 blocks 100% 0:00 left"},
    };
    for (const auto& c : acCase) {
        char szLine[160];
        FormatProgressBar(szLine, sizeof(szLine), "upload song.mp3", c.iDone, c.iTotal, c.ulElapsedMs);
        std::string sWant = std::string("upload song.mp3          [") + c.pszBar + "] " + c.pszTail;
        EXPECT_EQ(szLine, sWant) << c.iDone << "/" << c.iTotal;
    }
}

TEST(ProgressBar, LabelIsCutToItsColumn) {
    char szLine[160];
    FormatProgressBar(szLine, sizeof(szLine), "upload a-name-much-longer-than-the-column.mp3", 0, 2, 0);
    EXPECT_EQ(std::string(szLine).substr(0, 26), "upload a-name-much-longe [");
}

// --- the built program on a terminal ---------------------------------------------

class TerminalTest : public ::testing::Test {
protected:
    std::vector<std::pair<std::string, std::string>> Env() const { return {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}}; }
    std::vector<std::string> WithImage(const std::string& sImage, std::vector<std::string> asArg) const {
        asArg.insert(asArg.begin(), {"-e", m_cDir / sImage});
        return asArg;
    }
    CProgramResult Piped(const std::string& sImage, const std::vector<std::string>& asArg) const {
        return RunProgram(ZELK_BIN, WithImage(sImage, asArg), Env());
    }
    CTerminalResult OnTerminal(const std::string& sImage, const std::vector<std::string>& asArg, int iStreams) const {
        return RunOnTerminal(ZELK_BIN, WithImage(sImage, asArg), iStreams, Env());
    }
    // Two identical players, one for the piped run and one for the run on
    // the terminal, prepared by the same commands.
    void Prepare(const std::vector<std::vector<std::string>>& aasSetUp) {
        std::filesystem::remove(m_cDir / "a.img");
        std::filesystem::remove(m_cDir / "b.img");
        ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", m_cDir / "a.img", "--card", "2"}).iStatus, 0);
        ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", m_cDir / "b.img", "--card", "2"}).iStatus, 0);
        for (const auto& asArg : aasSetUp) {
            ASSERT_EQ(Piped("a.img", asArg).iStatus, 1);
            ASSERT_EQ(Piped("b.img", asArg).iStatus, 1);
        }
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

// The bar's frames as drawn: each begins with a carriage return.
std::vector<std::string> Frames(const std::string& sTerminal) {
    std::vector<std::string> as;
    size_t ui = 0;
    while ((ui = sTerminal.find('\r', ui)) != std::string::npos) {
        size_t uiEnd = sTerminal.find('\r', ui + 1);
        as.push_back(sTerminal.substr(ui + 1, uiEnd == std::string::npos ? std::string::npos : uiEnd - ui - 1));
        ui = uiEnd == std::string::npos ? sTerminal.size() : uiEnd;
    }
    return as;
}

TEST_F(TerminalTest, LongOperationsShowABarOnlyOnATerminal) {
    std::string sSong = m_cDir / "song.mp3";
    // Three blocks of MPEG frames: a song the check of the upload passes.
    WriteFile(sSong, MpegFrames(70000, 3));
    std::string sBack = m_cDir / "song.mp3.back";
    struct {
        const char* pszWhat;
        std::vector<std::vector<std::string>> aasSetUp;
        std::vector<std::string> asArg;
        const char* pszLabel;
        int iTotal;
    } acCase[] = {
        {"upload", {{"-in"}}, {"-u", sSong}, "upload song.mp3", 3},
        {"playlist", {{"-in"}}, {"-f", m_cDir / "list.txt"}, "upload song.mp3", 3},
        {"download", {{"-in", "-u", sSong}}, {"-g", m_cDir / "back/song.mp3"}, "download song.mp3", 3},
        // A 2 MB card: blocks 1 to 63; initialized first, so that standard
        // error holds the bar alone.
        {"scan", {{"-x", "-in"}}, {"-x", "-iy"}, "bad-block scan", 63},
    };
    WriteFile(m_cDir / "list.txt", sSong + "\n");
    std::filesystem::create_directory(m_cDir / "back");
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszWhat);
        Prepare(c.aasSetUp);
        std::filesystem::remove(m_cDir / "back/song.mp3");
        CProgramResult cPiped = Piped("a.img", c.asArg);
        std::filesystem::remove(m_cDir / "back/song.mp3");
        CTerminalResult cTerm = OnTerminal("b.img", c.asArg, TERMINAL_STDERR);
        EXPECT_EQ(cPiped.iStatus, 1);
        EXPECT_EQ(cTerm.iStatus, 1);
        // Standard error holds no bar when piped; the scan says first how
        // long it takes.
        EXPECT_EQ(std::regex_replace(cPiped.sErr,
                                     std::regex("^zelk: the bad-block scan of 63 blocks takes about \\d+:\\d\\d on "
                                                "this port\n"),
                                     ""),
                  "");
        // Standard output is the same with or without the bar.
        EXPECT_EQ(cTerm.sFile, cPiped.sOut);

        std::vector<std::string> asFrame = Frames(cTerm.sTerminal);
        ASSERT_EQ(asFrame.size(), static_cast<size_t>(c.iTotal) + 2) << cTerm.sTerminal;
        for (int i = 0; i < c.iTotal; i++) {
            std::string sCount = std::to_string(i) + "/" + std::to_string(c.iTotal) + " blocks ";
            EXPECT_EQ(asFrame[i].rfind(c.pszLabel, 0), 0u) << asFrame[i];
            EXPECT_NE(asFrame[i].find(sCount), std::string::npos) << asFrame[i];
            EXPECT_NE(asFrame[i].find(std::to_string(i * 100 / c.iTotal) + "% "), std::string::npos) << asFrame[i];
            // An estimate from the second frame on, from the player's pace.
            EXPECT_TRUE(std::regex_search(asFrame[i], std::regex(i == 0 ? " --:-- left *$" : " \\d+:\\d\\d left *$")))
                << asFrame[i];
        }
        // Cleared at the end: blanks over the widest frame, then back to column 0.
        EXPECT_EQ(asFrame[c.iTotal], std::string(asFrame[1].size(), ' '));
        EXPECT_EQ(asFrame[c.iTotal + 1], "");
    }
}

TEST_F(TerminalTest, VerboseKeepsItsBlockCountAndShowsNoBar) {
    std::string sSong = m_cDir / "song.mp3";
    WriteFile(sSong, MpegFrames(70000, 3));
    Prepare({{"-in"}});
    CProgramResult cPiped = Piped("a.img", {"-v", "-u", sSong});
    CTerminalResult cTerm = OnTerminal("b.img", {"-v", "-u", sSong}, TERMINAL_STDERR);
    EXPECT_EQ(cTerm.sTerminal, "");
    EXPECT_EQ(cTerm.sFile, cPiped.sOut);
    EXPECT_NE(cPiped.sOut.find("blocks 3    \rblocks 2    \rblocks 1    \r"), std::string::npos) << cPiped.sOut;
}

TEST_F(TerminalTest, FailureLineStartsOnACleanLine) {
    std::string sSong = m_cDir / "song.mp3";
    WriteFile(sSong, MpegFrames(70000, 3));
    Prepare({{"-in"}});
    // The link dies during the upload, after its first block.
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"fault", m_cDir / "b.img", "--stop-acks-after", "700"}).iStatus, 0);
    CTerminalResult cTerm = OnTerminal("b.img", {"-u", sSong}, TERMINAL_STDOUT | TERMINAL_STDERR);
    EXPECT_EQ(cTerm.iStatus, 0);
    // The last frame blanks the bar and returns; only then the failure line.
    size_t uiLine = cTerm.sTerminal.find("tx file failed, ");
    ASSERT_NE(uiLine, std::string::npos) << cTerm.sTerminal;
    ASSERT_GT(uiLine, 0u);
    EXPECT_EQ(cTerm.sTerminal[uiLine - 1], '\r');
    EXPECT_EQ(cTerm.sTerminal[uiLine - 2], ' ');
    EXPECT_NE(cTerm.sTerminal.find("upload song.mp3"), std::string::npos);
}

// Host files whose names carry what a terminal acts on, and one in UTF-8
// that must stay as it is; each as every text shows it.
const std::string asName[] = {"a\x1b]0;owned\x07z.mp3", "b\x1b[2J.mp3",
                              "c\x7f\xc2\x9b"
                              "d.mp3",
                              "caf\xc3\xa9.mp3"};
const std::string asShown[] = {"a?]0;owned?z.mp3", "b?[2J.mp3", "c???d.mp3", "caf\xc3\xa9.mp3"};

// The files of asName written in sFolder, and the command line that
// initializes a player and uploads them.
std::vector<std::string> WriteNamed(const std::string& sFolder) {
    std::filesystem::create_directories(sFolder);
    std::vector<std::string> asUpload = {"-in", "-u"};
    for (size_t ui = 0; ui < 4; ui++) {
        WriteFile(sFolder + "/" + asName[ui], Pattern(1000, static_cast<UINT>(ui)));
        asUpload.push_back(sFolder + "/" + asName[ui]);
    }
    return asUpload;
}

TEST_F(TerminalTest, NamesLoseTheirControlCharactersOnlyOnATerminal) {
    ASSERT_EQ(Piped("a.img", WriteNamed(m_cDir.Path())).iStatus, 1);
    for (const char* pszForm : {"-d", "-v"}) {
        std::vector<std::string> asArg = {"-d"};
        if (std::string(pszForm) == "-v") asArg.push_back("-v");
        CProgramResult cPiped = Piped("a.img", asArg);
        CTerminalResult cTerm = OnTerminal("a.img", asArg, TERMINAL_STDOUT);
        ASSERT_EQ(cTerm.iStatus, 1);
        // Piped: the stored bytes. On the terminal: the same text with each
        // name's controls replaced, byte for byte.
        std::string sWant = cPiped.sOut;
        for (size_t ui = 0; ui < 4; ui++) {
            size_t uiAt = sWant.find(asName[ui]);
            ASSERT_NE(uiAt, std::string::npos) << pszForm << " lists " << asName[ui];
            sWant.replace(uiAt, asName[ui].size(), asShown[ui]);
        }
        EXPECT_EQ(cTerm.sTerminal, sWant) << pszForm;
        EXPECT_EQ(cTerm.sTerminal.find('\x1b'), std::string::npos);
    }
}

// The plan of a sync, the backup, its dry run and an error that names a
// stored name show it by one rule, piped or not; only the listing keeps
// the stored bytes when piped (above).
TEST_F(TerminalTest, EveryOtherTextShowsAStoredNameByTheOneRule) {
    const std::vector<std::string> asUpload = WriteNamed(m_cDir / "up");
    std::filesystem::create_directory(m_cDir / "other");
    WriteFile(m_cDir / "other/x.mp3", Pattern(1000, 9));
    const struct {
        const char* pszWhat;
        std::vector<std::string> asArg;
        std::vector<std::string> asLine;  // before each shown name, in play order
        size_t uiCount;                   // the names the text shows
    } acCase[] = {
        // The plan's table: the action's column, then the name.
        {"sync plan", {"-s", m_cDir / "other", "-n"}, {"delete  ", "delete  ", "delete  ", "delete  "}, 4},
        {"backup dry run", {"-b", m_cDir / "dry", "-n"}, {"copy ", "copy ", "copy ", "copy "}, 4},
        {"backup", {"-v", "-b", m_cDir / "back"}, {"backing up ", "backing up ", "backing up ", "backing up "}, 4},
        // Its first copy cannot be made: a folder is in the way.
        {"backup failure", {"-b", m_cDir / "stuck"}, {"backup failed, unable to open '" + (m_cDir / "stuck/")}, 1},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszWhat);
        Prepare({asUpload});
        for (const char* pszImage : {"a.img", "b.img"}) {
            std::filesystem::remove_all(m_cDir / "back");
            std::filesystem::create_directories(m_cDir / ("stuck/" + asName[0]));
            std::string sOut = std::string(pszImage) == "a.img"
                                   ? Piped(pszImage, c.asArg).sOut
                                   : OnTerminal(pszImage, c.asArg, TERMINAL_STDOUT).sTerminal;
            for (size_t ui = 0; ui < c.uiCount; ui++)
                EXPECT_NE(sOut.find(c.asLine[ui] + asShown[ui]), std::string::npos) << pszImage << ": " << sOut;
            EXPECT_EQ(sOut.find('\x1b'), std::string::npos) << pszImage;
            EXPECT_EQ(sOut.find("\xc2\x9b"), std::string::npos) << pszImage;
        }
    }
}

// The contents check names a damaged file as the listing does: the stored
// bytes piped, the shown name on a terminal.
TEST_F(TerminalTest, TheContentsCheckNamesADamagedFileAsTheListingDoes) {
    ASSERT_EQ(Piped("a.img", WriteNamed(m_cDir / "up")).iStatus, 1);
    // The first file holds block 1: a bit of its first page flipped.
    ASSERT_TRUE(FlipImageBits(m_cDir / "a.img", FALSE, 64, 10, 0x10));
    CProgramResult cPiped = Piped("a.img", {"-c"});
    CTerminalResult cTerm = OnTerminal("a.img", {"-c"}, TERMINAL_STDOUT);
    ASSERT_NE(cPiped.sOut.find("damaged '" + asName[0] + "': block 1:"), std::string::npos) << cPiped.sOut;
    std::string sWant = cPiped.sOut;
    sWant.replace(sWant.find(asName[0]), asName[0].size(), asShown[0]);
    EXPECT_EQ(cTerm.sTerminal, sWant);
}

}  // namespace
