// The "-d" listing, the "-h" dump and the time text.
#include "zelk/cli/listing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "support/capture.h"

namespace {

// Fills a directory image in memory and compares the captured standard output with the exact text,
// down to the padding. Tests write header fields and entries straight into the block that Dir()
// returns, then call DisplayDirectory or DumpDirectory on the same object. Dates print in local
// time, so the zone is fixed before anything is formatted.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        pZelk = new CZelk;
        CDirHeader& cHeader = Dir().m_cDirHeader;
        // 1024 blocks of 32 KB make the 32768 KB total. With as many remaining, used memory prints
        // as 0, and AddEntry leaves it so.
        cHeader.m_usCount32KBlockAvailable = 1024;
        cHeader.m_usCount32KBlockRemaining = 1024;
    }
    void TearDown() override { delete pZelk; }
    CDirBlock& Dir() { return pZelk->GetDirectoryBlock(); }
    // The current entry count picks the slot, so a test that forces another count must do so after
    // its last AddEntry.
    void AddEntry(USHORT usPos, USHORT usCount, long lSize, long lTime, const char* pszName) {
        CDirHeader& cHeader = Dir().m_cDirHeader;
        CDirEntry& cEntry = Dir().m_acDirEntry[cHeader.m_usCountEntry];
        cEntry.m_usPos32KBlock = usPos;
        cEntry.m_usCount32KBlock = usCount;
        cEntry.m_usSize32KMod = static_cast<USHORT>(lSize % 32768);
        cEntry.m_lSize = static_cast<int32_t>(lSize);
        cEntry.m_lTimeUpload = static_cast<int32_t>(lTime);
        // The last byte of the field is not written, so a name that fills the field relies on that
        // byte being zero already.
        strncpy(cEntry.m_szName, pszName, sizeof(cEntry.m_szName) - 1);
        cHeader.m_usCountEntry += 1;
    }
    // Blank lines inside the text are kept as empty strings, while the final newline adds none.
    // The listing opens with a newline, so its entry count is at index 1.
    static std::vector<std::string> Lines(const std::string& s) {
        std::vector<std::string> asLines;
        std::stringstream cStream(s);
        std::string sLine;
        while (std::getline(cStream, sLine)) asLines.push_back(sLine);
        return asLines;
    }
    CZelk* pZelk = nullptr;
};

const std::string g_sRule(77, '-');

TEST_F(ListingTest, EmptyDirectoryPrintsTheSummaryOnly) {
    std::string sOut = CaptureStdout([&] { DisplayDirectory(*pZelk, FALSE); });
    EXPECT_EQ(sOut,
              "\n   entry count: 0\n  total memory: 32768 KB\n   used memory: 0 KB\n unused memory: 32768 KB\n"
              "flash ram type: internal\n");
}

TEST_F(ListingTest, ShortFormRowsArePaddedToTheirColumns) {
    AddEntry(1, 3, 70000, 946684800, "song.mp3");
    std::string sOut = CaptureStdout([&] { DisplayDirectory(*pZelk, FALSE); });
    // The title column is 40 wide: 8 characters of name and 32 spaces. Used memory stays 0 despite
    // the entry because it comes from the header's block counts, not from the rows.
    std::string sExpected =
        "\n   entry count: 1\n  total memory: 32768 KB\n   used memory: 0 KB\n"
        " unused memory: 32768 KB\nflash ram type: internal\n\n"
        "No  Size      Upload Date/Time   Title\n" +
        g_sRule + "\n" + "01  70000     01/01/00 00:00:00  song.mp3" + std::string(32, ' ') + "\n";
    EXPECT_EQ(sOut, sExpected);
}

TEST_F(ListingTest, LongFormShowsHeaderDetailsAndHexColumns) {
    pZelk->UseExternalFlash(TRUE);
    CDirHeader& cHeader = Dir().m_cDirHeader;
    cHeader.m_usCount32KBlockBad = 3;
    cHeader.m_lTimeLastUpdate = 929973807;
    cHeader.m_usChecksum1 = 0x6B13;
    cHeader.m_usChecksum2 = 0x1000;
    cHeader.m_usVersion = 0x0100;
    AddEntry(1, 3, 70000, 946684800, "song.mp3");
    std::vector<std::string> asLines = Lines(CaptureStdout([&] { DisplayDirectory(*pZelk, TRUE); }));
    // One blank line, five summary lines, five detail lines, another blank, the headings, the rule
    // and one row make 15.
    ASSERT_EQ(asLines.size(), 15u);
    EXPECT_EQ(asLines[5], "flash ram type: external");
    EXPECT_EQ(asLines[6], "bad 32K blocks: 3");
    EXPECT_EQ(asLines[7], "   last update: " + std::string("21/06/99 14:03:27"));
    EXPECT_EQ(asLines[8], "     checksum1: 0x6b13");
    EXPECT_EQ(asLines[9], "     checksum2: 0x1000");
    EXPECT_EQ(asLines[10], "  host version: 0x0100");
    EXPECT_EQ(asLines[12], "No 32KPos 32KCount Mod32K Size     Upload Date/Time  Title");
    EXPECT_EQ(asLines[13], g_sRule);
    // Mod32K is 70000 - 2 * 32768 = 4464, or 0x1170. The title gets 24 columns here, which makes
    // the row as wide as the rule.
    EXPECT_EQ(asLines[14], "01 0x0001 3        0x1170 70000    01/01/00 00:00:00 song.mp3" + std::string(16, ' '));
    EXPECT_EQ(asLines[14].size(), 77u);
}

TEST_F(ListingTest, LongNamesAreCutToTheColumnWidth) {
    std::string sName(60, 'n');
    AddEntry(1, 1, 10, 0, sName.c_str());
    std::vector<std::string> asShort = Lines(CaptureStdout([&] { DisplayDirectory(*pZelk, FALSE); }));
    std::vector<std::string> asLong = Lines(CaptureStdout([&] { DisplayDirectory(*pZelk, TRUE); }));
    EXPECT_EQ(asShort.back(), "01  10        01/01/70 00:00:00  " + std::string(40, 'n'));
    // Taking 25 characters includes the space before the title, which proves that the cut is at 24
    // and not later.
    EXPECT_EQ(asLong.back().substr(asLong.back().size() - 25), " " + std::string(24, 'n'));
}

TEST_F(ListingTest, EntryCountAboveSixtyListsSixtyRows) {
    for (int i = 0; i < 60; i++) AddEntry(static_cast<USHORT>(i + 1), 1, 100, 0, "x");
    // One more than the rows filled in. The summary shows the count as stored, but the loop over
    // the rows must stop at 60.
    Dir().m_cDirHeader.m_usCountEntry = 61;
    std::vector<std::string> asLines = Lines(CaptureStdout([&] { DisplayDirectory(*pZelk, FALSE); }));
    EXPECT_EQ(asLines[1], "   entry count: 61");
    EXPECT_EQ(asLines.back().substr(0, 3), "60 ");
    EXPECT_EQ(asLines.size(), 6u + 3u + 60u);
}

struct CTimeCase {
    long lValue;
    const char* pszText;
};

TEST(TimeStr, FormatsLocalTimeDayFirst) {
    setenv("TZ", "UTC", 1);
    tzset();
    const CTimeCase acCases[] = {
        {929973807L, "21/06/99 14:03:27"}, {946684800L, "01/01/00 00:00:00"}, {0L, "01/01/70 00:00:00"},
        {-1L, "31/12/69 23:59:59"},        {LONG_MAX, "INVALID DATE/TIME"},   {LONG_MIN, "INVALID DATE/TIME"},
    };
    // -1 is a real time, one second before the epoch, and not an error mark. The text for an
    // invalid time is 17 characters like a date, so the columns after it stay aligned.
    for (const CTimeCase& c : acCases) {
        EXPECT_STREQ(TimeStr(c.lValue), c.pszText) << c.lValue;
        EXPECT_EQ(strlen(TimeStr(c.lValue)), 17u);
    }
    // The sign in a POSIX zone string is reversed: CET-1 is one hour ahead of UTC, so midnight
    // becomes 01:00:00.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_STREQ(TimeStr(946684800L), "01/01/00 01:00:00");
    // The zone belongs to the whole process and would otherwise carry over into later tests.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(ListingTest, DumpLineShowsOffsetHexAndCharacters) {
    strcpy(Dir().m_acDirEntry[0].m_szName, "song.mp3");
    // The name sits at offset 28 of the first slot, which starts at 512.
    std::string sOut = CaptureStdout([&] { DumpDirectory(*pZelk, 512 + 28, 16); });
    // The printed offset counts from the start of the range, not of the image, so byte 540 shows
    // as 00000000.
    EXPECT_EQ(sOut, "00000000  73 6f 6e 67 2e 6d 70 33  00 00 00 00 00 00 00 00  song.mp3 ........ \n");
    EXPECT_EQ(sOut.size(), 79u);
}

TEST_F(ListingTest, DumpRoundsUpToWholeLinesAndGroupsThem) {
    struct {
        int iSize;
        size_t uiLines;  // including the empty separator lines
    } acCases[] = {{16, 1}, {17, 2}, {100, 7}, {128, 9}, {129, 10}};
    // A line holds 16 bytes and an empty line follows each eighth one. 100 bytes round up to 7
    // lines, 128 give 8 and a separator, and 129 give 9 and a separator.
    for (const auto& c : acCases) {
        std::vector<std::string> asLines = Lines(CaptureStdout([&] { DumpDirectory(*pZelk, 512, c.iSize); }));
        EXPECT_EQ(asLines.size(), c.uiLines) << c.iSize;
        EXPECT_EQ(asLines[0].substr(0, 10), "00000000  ");
    }
    std::vector<std::string> asLines = Lines(CaptureStdout([&] { DumpDirectory(*pZelk, 0, 128); }));
    EXPECT_EQ(asLines[7].substr(0, 8), "00000070");
    EXPECT_EQ(asLines[8], "");
    // The rounded-up lines show the image's bytes, not blanks.
    memset(&Dir(), 0xAB, sizeof(CDirBlock));
    asLines = Lines(CaptureStdout([&] { DumpDirectory(*pZelk, 512, 100); }));
    ASSERT_EQ(asLines.size(), 7u);
    // The seventh line starts at 96, so just 4 of its bytes were asked for, yet all 16 are
    // printed.
    EXPECT_EQ(asLines[6].substr(0, 60), "00000060  ab ab ab ab ab ab ab ab  ab ab ab ab ab ab ab ab  ");
}

TEST_F(ListingTest, DumpShowsControlBytesAndSpaceAsDots) {
    UCHAR* puc = reinterpret_cast<UCHAR*>(&Dir());
    for (int i = 0; i < 16; i++) puc[i] = static_cast<UCHAR>(0x19 + i);  // 0x19 .. 0x28
    std::string sOut = CaptureStdout([&] { DumpDirectory(*pZelk, 0, 16); });
    // Column 60 is where the characters begin. 0x19 to 0x20 give eight dots, the space among them,
    // and 0x21 is the first byte shown as itself.
    EXPECT_EQ(sOut.substr(60), "........ !\"#$%&'( \n");
}

TEST_F(ListingTest, DumpNeverReadsOutsideTheImage) {
    // This range overlaps the first 16 bytes of the image, but a negative start prints nothing
    // instead of being moved up to 0.
    EXPECT_EQ(CaptureStdout([&] { DumpDirectory(*pZelk, -16, 32); }), "");
    EXPECT_EQ(CaptureStdout([&] { DumpDirectory(*pZelk, 32768, 16); }), "");
    EXPECT_EQ(CaptureStdout([&] { DumpDirectory(*pZelk, 0, -5); }), "");
    // A range past the end is cut there; the line keeps its columns.
    std::string sOut = CaptureStdout([&] { DumpDirectory(*pZelk, 32760, 100); });
    // 8 bytes are left from 32760. The missing half is filled with spaces, three for each hex byte
    // and one for each character.
    EXPECT_EQ(sOut, "00000000  00 00 00 00 00 00 00 00  " + std::string(3 * 8, ' ') + " " + "........ " +
                        std::string(8, ' ') + " \n");
    std::vector<std::string> asLines = Lines(CaptureStdout([&] { DumpDirectory(*pZelk, 0, INT_MAX); }));
    // The size must be cut to the image before it is rounded up, as INT_MAX + 15 overflows an int.
    // 32768 bytes make 2048 lines and 256 separators, the last one after the final group.
    EXPECT_EQ(asLines.size(), 2048u + 256u);
}

}  // namespace
