// zelk-emu decode: traces of the built zelk on emulated players, told as
// exchanges in words, and traces that are broken, shown as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// Runs the trace decoder as a child process and checks its printed lines against expected wording.
// Four tests record a real trace with Zelk(), which works on the image and trace path of the
// test's own temporary directory, then pass that trace to Decode(). Decode() splits the output
// into line texts, access numbers and the summary, so a test can compare wording without depending
// on positions. The last test skips the recording and assembles byte strings from small builders
// such as Cmd() and Data(), because it needs traces that stop or go wrong at a chosen access.
struct CDecoded {
    std::vector<std::string> asText;  // each line without its access number
    std::vector<std::string> asAt;    // the access numbers
    std::string sSummary;
    int iStatus = -1;
};

// Expects each line as optional padding, an access number, two spaces and the text. A line of
// another shape is kept in asText with a MALFORMED prefix, so comparisons of the text fail
// visibly; it adds nothing to asAt, and from there on the two vectors no longer share indexes.
CDecoded Decode(const std::string& sTrace) {
    CProgramResult c = RunProgram(ZELK_EMU_BIN, {"decode", sTrace});
    CDecoded cDecoded;
    cDecoded.iStatus = c.iStatus;
    size_t uiStart = 0;
    while (uiStart < c.sOut.size()) {
        size_t uiEnd = c.sOut.find('\n', uiStart);
        // A last line without a newline still counts: its end becomes the end of the output, and
        // uiStart then lands past it and ends the loop.
        if (uiEnd == std::string::npos) uiEnd = c.sOut.size();
        std::string sLine = c.sOut.substr(uiStart, uiEnd - uiStart);
        uiStart = uiEnd + 1;
        if (sLine.compare(0, 8, "summary:") == 0) {
            cDecoded.sSummary = sLine;
            continue;
        }
        size_t uiDigits = sLine.find_first_not_of(' ');
        // Searching from the number onwards keeps the padding from being taken for the separator.
        // On a blank line uiDigits is npos, the search finds nothing, and the check below catches
        // both.
        size_t uiText = sLine.find("  ", uiDigits);
        if (uiDigits == std::string::npos || uiText == std::string::npos) {
            cDecoded.asText.push_back("MALFORMED: " + sLine);
            continue;
        }
        cDecoded.asAt.push_back(sLine.substr(uiDigits, uiText - uiDigits));
        cDecoded.asText.push_back(sLine.substr(uiText + 2));
    }
    return cDecoded;
}

// Counts whole lines equal to s, not lines that contain it.
size_t CountOf(const std::vector<std::string>& as, const std::string& s) {
    return static_cast<size_t>(std::count(as.begin(), as.end(), s));
}

bool StartsWith(const std::string& s, const std::string& sStart) { return s.compare(0, sStart.size(), sStart) == 0; }

class TraceDecodeTest : public ::testing::Test {
protected:
    // The exit statuses of the two programs run opposite ways: the tests expect 1 from zelk when a
    // run succeeds and 0 when the link is dead, while zelk-emu returns 0 for success. Temporary
    // and state files are directed into the test's directory, so runs do not share them.
    CProgramResult Zelk(const std::vector<std::string>& asArg) {
        std::vector<std::string> as = {"-e", Image()};
        as.insert(as.end(), asArg.begin(), asArg.end());
        return RunProgram(ZELK_BIN, as, {{"TMPDIR", m_cDir.Path()}, {"XDG_STATE_HOME", m_cDir / "state"}});
    }
    std::string Image() const { return m_cDir / "player.img"; }
    std::string Trace() const { return m_cDir / "link.trace"; }
    // An access takes two bytes in the trace, its kind and its value, so the file size gives the
    // count the summary must report.
    std::string Accesses() const { return std::to_string(ReadFile(Trace()).size() / 2) + " accesses"; }
    CTempDir m_cDir;
};

TEST_F(TraceDecodeTest, ProbeAndDirectoryReadInWords) {
    ASSERT_EQ(Zelk({"-t", Trace(), "-d"}).iStatus, 1);
    CDecoded c = Decode(Trace());
    ASSERT_EQ(c.iStatus, 0);
    const std::vector<std::string> asFirstPage = {
        "link open (IOIntro)",
        "select memory 0: internal chip 0",
        "flash command 0x00: read",
        "address: internal block 0, page 0",
        "wait after the page address: ready after 4 status reads",
        "page read: 528 bytes, all FF (erased)",
        "wait after the page read: ready after 4 status reads",
        "select memory 0: internal chip 0",
        "flash command 0x00: read",
        "address: internal block 0, page 1",
    };
    // Must stop the test on failure, since the next line builds a range of this length from
    // begin().
    ASSERT_GE(c.asText.size(), asFirstPage.size());
    EXPECT_EQ(std::vector<std::string>(c.asText.begin(), c.asText.begin() + asFirstPage.size()), asFirstPage);
    // IOIntro is 80,023 accesses; each idiom 3, so a command and its byte 6
    // and the address command with its three bytes 12.
    EXPECT_EQ(std::vector<std::string>(c.asAt.begin(), c.asAt.begin() + 5),
              std::vector<std::string>({"0", "80023", "80029", "80035", "80047"}));
    // Looked for as five consecutive lines anywhere in the output, because its position depends on
    // how much the probe does before it.
    const std::vector<std::string> asIdentification = {"link open (IOIntro)", "select memory 4: the card",
                                                       "flash command 0x90: read identification", "address 0x00",
                                                       "identification: maker 0xEC, device 0x73 (16 MB)"};
    EXPECT_NE(std::search(c.asText.begin(), c.asText.end(), asIdentification.begin(), asIdentification.end()),
              c.asText.end());
    // The probe writes block 0 twice: 128 pages, every one with matching
    // trailers of a chain of block 0.
    EXPECT_EQ(CountOf(c.asText, "page streamed: 528 bytes, trailer: next block 0, previous block 0, checksum matches"),
              128u);
    EXPECT_EQ(CountOf(c.asText, "link close (IOOutro)"), 1u) << "only the directory read closes the link";
    // The page counts follow from 64 pages to a block: 3 x 64 = 192 read and 2 x 64 = 128 written.
    EXPECT_EQ(c.sSummary, "summary: " + Accesses() +
                              ", 6 exchanges, 3 blocks read (192 pages), 2 blocks written (128 pages), 0 retries, "
                              "0 time-outs");
}

TEST_F(TraceDecodeTest, UploadShowsEachBlocksChainInItsTrailers) {
    // Initialised in a run of its own without -t, so that the trace holds the upload alone.
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sSong = m_cDir / "song.mp3";
    // A block is 64 pages of 528 bytes, at most 33,792 bytes, so 40,000 bytes need a second block
    // but no third.
    WriteFile(sSong, Pattern(40000, 5));  // two blocks
    ASSERT_EQ(Zelk({"-t", Trace(), "-u", sSong}).iStatus, 1);
    CDecoded c = Decode(Trace());
    ASSERT_EQ(c.iStatus, 0);
    // The trailer of page 0 of every block programmed, by block.
    std::vector<std::pair<std::string, std::string>> acBlock;
    // Stopping one short keeps the line after the address, where the trailer is told, within
    // range. The test for ui == 0 has to come before the look back at ui - 1.
    for (size_t ui = 0; ui + 1 < c.asText.size(); ui++) {
        if (c.asText[ui].find(", page 0") == std::string::npos ||
            !StartsWith(c.asText[ui], "address: internal block ") || ui == 0 ||
            c.asText[ui - 1] != "flash command 0x80: program setup")
            continue;
        // The prefix "address: internal block " is 24 characters long. In "address: internal block
        // 12, page 0" the comma is at 26, so two characters are taken: "12".
        std::string sBlock = c.asText[ui].substr(24, c.asText[ui].find(',') - 24);
        // Block 0 is skipped because its trailers chain to itself, as the probe's writes in the
        // directory test show; what remains are the blocks of the song.
        if (sBlock != "0") acBlock.push_back({sBlock, c.asText[ui + 1]});
    }
    ASSERT_EQ(acBlock.size(), 2u);
    // Which blocks the song gets is not fixed here, so the numbers are taken from the trace and
    // checked against each other: each trailer must name the other block on one side and none on
    // the other.
    const std::string& sFirst = acBlock[0].first;
    const std::string& sSecond = acBlock[1].first;
    EXPECT_NE(sFirst, sSecond);
    EXPECT_EQ(acBlock[0].second,
              "page streamed: 528 bytes, trailer: next block " + sSecond + ", previous block none, checksum matches");
    EXPECT_EQ(acBlock[1].second,
              "page streamed: 528 bytes, trailer: next block none, previous block " + sFirst + ", checksum matches");
    for (const std::string& s : c.asText) {
        if (StartsWith(s, "page streamed")) {
            EXPECT_NE(s.find("checksum matches"), std::string::npos) << s;
        }
    }
    EXPECT_NE(c.sSummary.find(" 0 retries, 0 time-outs"), std::string::npos) << c.sSummary;
}

TEST_F(TraceDecodeTest, ScanShowsTheBadBlockReadBackWithAChecksumThatDiffers) {
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image(), "--card", "2", "--bad-external", "2"}).iStatus, 0);
    ASSERT_EQ(Zelk({"-x", "-iy", "-t", Trace()}).iStatus, 1);
    CDecoded c = Decode(Trace());
    ASSERT_EQ(c.iStatus, 0);
    std::vector<size_t> auiDiffers;
    for (size_t ui = 0; ui < c.asText.size(); ui++)
        if (StartsWith(c.asText[ui], "page read") && c.asText[ui].find("checksum differs") != std::string::npos)
            auiDiffers.push_back(ui);
    // The stuck cell is bit 0 of the block's first byte: only that page
    // comes back unlike what was written.
    ASSERT_EQ(auiDiffers.size(), 1u);
    // Keeps the unsigned index below from wrapping. The address stands two lines before the page
    // read, with the wait for the page between them.
    ASSERT_GE(auiDiffers[0], 2u);
    EXPECT_EQ(c.asText[auiDiffers[0] - 2], "address: card block 2, page 0");
    // The bad block fails the first fill and gets no second; a good one gets both.
    const std::vector<std::string> asRead = {"flash command 0x00: read", "address: card block 2, page 0"};
    const std::vector<std::string> asReadGood = {"flash command 0x00: read", "address: card block 3, page 0"};
    // Counts the places where the given lines follow one another. Each search resumes one line
    // after the start of the last match, and whole lines are compared, so "page 0" cannot match
    // another page.
    auto Count = [&](const std::vector<std::string>& as) {
        size_t uiCount = 0;
        for (auto it = c.asText.begin(); (it = std::search(it, c.asText.end(), as.begin(), as.end())) != c.asText.end();
             ++it)
            uiCount++;
        return uiCount;
    };
    EXPECT_EQ(Count(asRead), 1u);
    EXPECT_EQ(Count(asReadGood), 2u);
    EXPECT_NE(c.sSummary.find(" 0 retries, 0 time-outs"), std::string::npos) << c.sSummary;
}

TEST_F(TraceDecodeTest, DeadLinkShowsEachTimeOutAndTheRetries) {
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image()}).iStatus, 0);
    // With 0 the acknowledgements stop from the very start, so no wait for a page can end in
    // success.
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"fault", Image(), "--stop-acks-after", "0"}).iStatus, 0);
    CProgramResult cRun = Zelk({"-t", Trace(), "-d"});
    ASSERT_EQ(cRun.iStatus, 0);
    CDecoded c = Decode(Trace());
    ASSERT_EQ(c.iStatus, 0);
    const std::vector<std::string> asAttempt = {"select memory 0: internal chip 0", "flash command 0x00: read",
                                                "address: internal block 0, page 0"};
    // Three attempts of five lines each, 15 in all. TIME-OUT is a placeholder for the one line
    // whose wording includes a count that varies with the speed of the host.
    std::vector<std::string> asExpected;
    for (int i = 0; i < 3; i++) {
        asExpected.push_back(i == 0 ? "link open (IOIntro)" : "link open (IOIntro), a retry after the time-out");
        asExpected.insert(asExpected.end(), asAttempt.begin(), asAttempt.end());
        asExpected.push_back("TIME-OUT");
    }
    ASSERT_EQ(c.asText.size(), asExpected.size());
    for (size_t ui = 0; ui < asExpected.size(); ui++) {
        if (asExpected[ui] != "TIME-OUT") {
            EXPECT_EQ(c.asText[ui], asExpected[ui]);
            continue;
        }
        // A second of the host's clock: many thousands of status reads.
        EXPECT_TRUE(StartsWith(c.asText[ui], "wait after the page address: time-out, ready line low in "))
            << c.asText[ui];
        // The prefix checked above is 57 characters long, so the number of status reads starts
        // there; stoul stops at the first character after the digits.
        EXPECT_GT(std::stoul(c.asText[ui].substr(57)), 10000u) << c.asText[ui];
    }
    // Only the second and third attempts are retries. Each attempt counts as a block read although
    // no page arrived, and access 80047 is where the wait after the page address begins in the
    // directory test too.
    EXPECT_EQ(c.sSummary, "summary: " + Accesses() +
                              ", 3 exchanges, 3 blocks read (0 pages), 0 blocks written (0 pages), 2 retries, "
                              "3 time-outs, the first in exchange 1 at access 80047");
}

// Three accesses: the value on D, then two writes to C. The literal is split because a hex escape
// takes every hex digit that follows, and would swallow the letter C after \x0C.
std::string Cmd(unsigned uc) {
    return std::string("D") + char(uc) +
           "C\x0C"
           "C\x04";
}
// Differs from Cmd() in the first C value, which is zero; the explicit length 4 keeps the string
// from ending at that byte.
std::string Data(unsigned uc) { return std::string("D") + char(uc) + std::string("C\0C\x04", 4); }
std::string Reads(size_t uiCount, char cValue = 0) {
    std::string s;
    for (size_t ui = 0; ui < uiCount; ui++) s += std::string("S") + cValue;
    return s;
}
std::string Pulse() { return std::string("C\0", 2) + Reads(3) + "C\x04" + Reads(3); }
// Only 35 accesses against the 80,023 of a real run, yet the decoder must still report it as the
// link being opened.
std::string Intro() {
    return "C\x04" + Cmd(0xA8) + Pulse() + Cmd(0xAD) + Data(0x55) + Cmd(0xAE) + Data(0xAA) + Cmd(0xA8) + Pulse();
}
std::string ByteRead() { return std::string("C\0", 2) + Reads(3) + "C\x04" + Reads(3); }

TEST_F(TraceDecodeTest, BrokenTracesAreShownAsSuchAndDecodingGoesOn) {
    // Everything up to the first byte of a page: memory 0, flash command 0x00, three address
    // bytes, and a single status read of 0x08 that ends the wait at once. Each ByteRead() appended
    // then delivers one byte, so three give "3 of 528".
    const std::string sReadSetup = Intro() + Cmd(0xAB) + Data(0) + Cmd(0xA1) + Data(0x00) + Cmd(0xA2) + Data(0) +
                                   Data(0) + Data(0) + Reads(1, 0x08) + Cmd(0xA0);
    // Ten bytes of three accesses each. The C value alternates between 0 and 4 from byte to byte,
    // starting with 0.
    std::string sStream = Cmd(0xA3);
    for (int i = 0; i < 10; i++)
        sStream += std::string("D\x11") + (i % 2 ? "C\x04" : std::string("C\0", 2)) + std::string("S\0", 2);
    const struct {
        const char* pszName;
        std::string sTrace;
        std::vector<std::string> asText;  // the lines expected, in order
    } acCase[] = {
        {"empty", "", {}},
        {"half an access", "D", {"the trace ends within an access: one byte left over"}},
        {"unknown kinds",
         "X\x01Y\x02" + Cmd(0xAB) + Data(4),
         {"unknown sequence of 2 accesses: ? 01 ? 02", "select memory 4: the card"}},
        {"a flash command byte alone",
         Cmd(0xA1) + "S\x08",
         {"command 0xA1 without what belongs to it", "1 status reads outside a wait"}},
        {"an unknown command", Cmd(0x42), {"command 0x42: unknown"}},
        {"memory 7", Cmd(0xAB) + Data(7), {"select memory 7: no such memory"}},
        {"a page read cut short",
         sReadSetup + ByteRead() + ByteRead() + ByteRead(),
         {"link open (IOIntro)", "select memory 0: internal chip 0", "flash command 0x00: read",
          "address: internal block 0, page 0", "wait after the page address: ready after 1 status reads",
          "page read cut short after 3 of 528 bytes"}},
        {"a short stream", sStream, {"page streamed: 10 bytes, not 528"}},
        {"a short address",
         Cmd(0xA1) + Data(0x60) + Cmd(0xA2) + Data(5),
         {"flash command 0x60: erase setup", "address of 1 bytes (05 00 00) where flash command 0x60 takes 2"}},
        {"control values of no pattern",
         std::string("C\x01"
                     "C\x02"
                     "D\x00",
                     6),
         {"unknown sequence of 3 accesses: C 01 C 02 D 00"}},
    };
    // A broken trace is not an error to the decoder: it must exit with 0 and still print a
    // summary. The access count is rounded down, so the single byte of "half an access" gives 0
    // accesses.
    for (const auto& cCase : acCase) {
        std::string sPath = m_cDir / "broken.trace";
        WriteFile(sPath, cCase.sTrace);
        CDecoded c = Decode(sPath);
        EXPECT_EQ(c.iStatus, 0) << cCase.pszName;
        EXPECT_EQ(c.asText, cCase.asText) << cCase.pszName;
        EXPECT_TRUE(StartsWith(c.sSummary, "summary: " + std::to_string(cCase.sTrace.size() / 2) + " accesses"))
            << cCase.pszName << ": " << c.sSummary;
    }
    // Only a trace that cannot be opened, or none named at all, makes the command itself fail,
    // with the reason on standard error.
    CProgramResult c = RunProgram(ZELK_EMU_BIN, {"decode", m_cDir / "missing.trace"});
    EXPECT_NE(c.iStatus, 0);
    EXPECT_NE(c.sErr.find("cannot open trace"), std::string::npos) << c.sErr;
    c = RunProgram(ZELK_EMU_BIN, {"decode"});
    EXPECT_NE(c.iStatus, 0);
    EXPECT_NE(c.sErr.find("usage: zelk-emu"), std::string::npos) << c.sErr;
}

}  // namespace
