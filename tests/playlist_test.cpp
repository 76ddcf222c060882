// Playlist upload with its pre-check, reordering, and the progress line.
#include "zelk/cli/playlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/cio.h"
#include "emu/emuport.h"
#include "port/backend.h"
#include "support/capture.h"
#include "support/emu_fixture.h"
#include "support/run_program.h"

namespace {

// Drives the playlist functions against an emulated device and checks their printed text, their
// result and the directory block they leave behind. A test writes host files and a list into a
// temporary directory, passes the list to ProcessPlaylist through Process, then reads the slots
// and counters through Header and Name. SetUp must have started the emulator and initialized
// m_pZelk before either is used. Some tests plant counters in the header to reach a device limit
// without uploading that much. The last two tests need no device and call the callbacks and
// GetFileSize directly.
class PlaylistTest : public CEmuTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start(CEmuOptions()));
        ASSERT_TRUE(m_pZelk->Initialize(FALSE, nullptr));
    }
    // The violation check comes first, while the fixture is still up.
    void TearDown() override {
        ExpectNoViolation();
        CEmuTest::TearDown();
    }
    std::string Host(const std::string& sName, size_t uiSize) {
        std::string sPath = m_cDir / sName;
        WriteFile(sPath, std::string(uiSize, 'x'));
        return sPath;
    }
    // The list goes to the same path at each call, so a new list replaces the one before, and the
    // expected messages can name list.txt.
    std::string List(const std::string& sText) {
        std::string sPath = m_cDir / "list.txt";
        WriteFile(sPath, sText);
        return sPath;
    }
    // Runs ProcessPlaylist and returns what it printed.
    std::string Process(const std::string& sList, BOOL& bResult, BOOL bVerbose = FALSE) {
        // ProcessPlaylist takes a writable char pointer, so it gets a copy and the caller's string
        // stays as it was.
        std::string s = sList;
        return CaptureStdout([&] { bResult = ProcessPlaylist(*m_pZelk, &s[0], bVerbose); });
    }
    // Returned by reference: a test can set the counters that the next pre-check reads.
    CDirHeader& Header() { return m_pZelk->GetDirectoryBlock().m_cDirHeader; }
    std::string Name(int iSlot) { return m_pZelk->GetDirectoryBlock().m_acDirEntry[iSlot].m_szName; }

    CTempDir m_cDir;
};

TEST_F(PlaylistTest, UploadsEveryListedFileInOrder) {
    // 40000 bytes take two 32 KB blocks (32768 + 7232) and 10 bytes take one, which gives the
    // countdowns 2, 1 and 1 expected below.
    std::string sA = Host("a.mp3", 40000), sB = Host("b b.mp3 ", 10);
    BOOL bResult = FALSE;
    // CR LF line ends, a path with a space and a trailing space, and a
    // last line without a line end.
    std::string sOut = Process(List(sA + "\r\n" + sB + "\n" + sA), bResult, TRUE);
    EXPECT_TRUE(bResult);
    // The file listed twice is uploaded twice: duplicates are not merged.
    EXPECT_EQ(Header().m_usCountEntry, 3);
    EXPECT_EQ(Name(0), "a.mp3");
    // The directory part is dropped from the entry name, but the trailing space is kept.
    EXPECT_EQ(Name(1), "b b.mp3 ");
    EXPECT_EQ(Name(2), "a.mp3");
    EXPECT_EQ(sOut, "uploading " + sA + "\nblocks 2    \rblocks 1    \ruploading " + sB + "\nblocks 1    \ruploading " +
                        sA + "\nblocks 2    \rblocks 1    \r");
}

TEST_F(PlaylistTest, EmptyPlaylistUploadsNothing) {
    BOOL bResult = FALSE;
    EXPECT_EQ(Process(List(""), bResult), "");
    EXPECT_TRUE(bResult);
    EXPECT_EQ(Header().m_usCountEntry, 0);
}

// The cases start with a good file, so an upload made before the whole list was checked would show
// as an entry count of 1.
TEST_F(PlaylistTest, PrecheckRefusesTheWholeListBeforeUploading) {
    std::string sA = Host("a.mp3", 100), sEmpty = Host("empty.mp3", 0);
    std::string sLong(300, 'p');
    // The / of m_cDir binds tighter than +, so the directory and the text after it are joined
    // first. A line holding one space is taken as a path, not skipped, and an empty file or a
    // directory gets the same message as a missing file.
    struct {
        std::string sList;
        std::string sOut;
    } acCases[] = {
        {sA + "\n \n", "unable to open ' ' for read\n"},
        {sA + "\n" + m_cDir / "missing.mp3\n", "unable to open '" + m_cDir / "missing.mp3' for read\n"},
        {sA + "\n" + sEmpty + "\n", "unable to open '" + sEmpty + "' for read\n"},
        {sA + "\n" + m_cDir.Path() + "\n", "unable to open '" + m_cDir.Path() + "' for read\n"},
        {sA + " \n", "unable to open '" + sA + " ' for read\n"},
        {sA + "\n" + sLong + "\n", "line 2 of '" + m_cDir / "list.txt' holds a path longer than 258 characters\n"},
    };
    for (const auto& cCase : acCases) {
        // Starts as TRUE so that the FALSE expected below must have been written by the call.
        BOOL bResult = TRUE;
        EXPECT_EQ(Process(List(cCase.sList), bResult), cCase.sOut);
        EXPECT_FALSE(bResult);
        EXPECT_EQ(Header().m_usCountEntry, 0) << "nothing uploaded";
    }
    BOOL bResult = TRUE;
    EXPECT_EQ(Process(m_cDir / "nolist.txt", bResult), "unable to open '" + m_cDir / "nolist.txt' for read\n");
    EXPECT_FALSE(bResult);
}

// The limit depends on the line end: 258 characters pass with LF, CR LF or nothing after them,
// while 259 pass only as an unterminated last line. The message says 258 in both situations.
TEST_F(PlaylistTest, PathsOf258CharactersWithALineEndOr259OnTheLastLine) {
    std::string sDir = m_cDir.Path() + "/";
    // sDir includes the slash, so a name of 258 - sDir.size() characters makes the full path
    // exactly 258 long.
    std::string s258 = Host(std::string(258 - sDir.size(), 'a'), 100);
    std::string s259 = Host(std::string(259 - sDir.size(), 'c'), 100);
    // This file is not created: its length must be refused first, or the message would be the one
    // for a file that cannot be opened.
    std::string s260 = sDir + std::string(260 - sDir.size(), 'b');
    ASSERT_EQ(s258.size(), 258u);
    const std::string sTooLong = "line 1 of '" + m_cDir / "list.txt' holds a path longer than 258 characters\n";
    struct {
        std::string sList;
        bool bAccepted;
    } acCases[] = {
        {s258 + "\n", true},  {s258 + "\r\n", true},  {s258, true},  {s259, true},
        {s259 + "\n", false}, {s259 + "\r\n", false}, {s260, false}, {s260 + "\n", false},
    };
    for (const auto& cCase : acCases) {
        // Starts as the opposite of the expected result, so a call that leaves it alone fails the
        // check.
        BOOL bResult = !cCase.bAccepted;
        EXPECT_EQ(Process(List(cCase.sList), bResult), cCase.bAccepted ? "" : sTooLong) << cCase.sList.size();
        EXPECT_EQ(bResult, cCase.bAccepted ? TRUE : FALSE) << cCase.sList.size();
    }
    // A last line without a line end is taken whole, a carriage return too.
    BOOL bResult = TRUE;
    std::string sA = Host("a.mp3", 100);
    EXPECT_EQ(Process(List(sA + "\n" + sA + "\r"), bResult), "unable to open '" + sA + "\r' for read\n");
    EXPECT_FALSE(bResult);
}

TEST_F(PlaylistTest, PrecheckCountsEntriesAndCapacity) {
    std::string sA = Host("a.mp3", 100);
    // With 58 entries in use, a.mp3 makes 59 and b.mp3 makes 60, which still pass; c.mp3 would be
    // the 61st and is the one named.
    Header().m_usCountEntry = 58;  // only the counters matter to the pre-check
    BOOL bResult = TRUE;
    std::string sB = Host("b.mp3", 100), sC = Host("c.mp3", 100);
    EXPECT_EQ(Process(List(sA + "\n" + sB + "\n" + sC + "\n"), bResult),
              "entry '" + sC + "' exceed's maximum directory entry count for device\n");
    EXPECT_FALSE(bResult);

    // Counted in blocks, block 0 with the first file: 1021 + 2 + 2 blocks
    // pass 1024, though the bytes would fit.
    Header().m_usCountEntry = 0;
    // The entry count is back at 0, so the directory limit cannot refuse the list before the
    // capacity check does.
    Header().m_usCount32KBlockUsed = 1021;
    // One byte more than 32768, so the file needs a second block. The list stands at 1023 blocks
    // after a.mp3 and would reach 1025 with this file.
    std::string sBig = Host("big.mp3", 32769);
    EXPECT_EQ(Process(List(sA + "\n" + sBig + "\n"), bResult),
              "entry '" + sBig + "' exceed's memory capacity of device\n");
    EXPECT_FALSE(bResult);
}

TEST_F(PlaylistTest, ReorderTakesOneBasedNumbers) {
    std::string sList;
    for (int i = 1; i <= 5; i++) sList += Host("s" + std::to_string(i), 10) + "\n";
    BOOL bResult = FALSE;
    Process(List(sList), bResult);
    ASSERT_TRUE(bResult);
    // The files are named s1 to s5, so dropping the first letter leaves one digit per slot:
    // "45321" means slot 0 holds s4.
    auto Order = [&]() {
        std::string s;
        for (int i = 0; i < Header().m_usCountEntry; i++) s += Name(i).substr(1);
        return s;
    };
    // The cases build on each other, as the order is not reset. A number picks the slot that moves
    // to that place, and slots past the end of the list stay: "2 1" on 54321 swaps the first two
    // and gives 45321. A refused list changes nothing.
    struct {
        const char* pszOrder;
        const char* pszOut;
        const char* pszResult;
    } acCases[] = {
        {"5 4 3 2 1", "", "54321"},
        {"2 1", "", "45321"},
        {"   ", "", "45321"},
        {"", "", "45321"},
        {"  1   2  ", "", "45321"},
        {"6", "change in playlist order failed, invalid file position\n", "45321"},
        {"0 1", "change in playlist order failed, invalid file position\n", "45321"},
        {"x", "change in playlist order failed, invalid file position\n", "45321"},
        {"1\t2", "", "45321"},  // a tab is part of the token: atoi reads 1
    };
    for (const auto& cCase : acCases) {
        std::string sOrder = cCase.pszOrder;
        BOOL bOk = FALSE;
        std::string sOut = CaptureStdout([&] { bOk = ChangePlaylistOrder(*m_pZelk, &sOrder[0]); });
        EXPECT_EQ(sOut, cCase.pszOut) << cCase.pszOrder;
        // Success is expected exactly when no message is.
        EXPECT_EQ(bOk, cCase.pszOut[0] == '\0') << cCase.pszOrder;
        EXPECT_EQ(Order(), cCase.pszResult) << cCase.pszOrder;
    }
}

TEST(ProgressCallback, PrintsTheBlocksLeftOnOneLine) {
    // The interrupt request outlives a single call, so one left by earlier code would turn the
    // results below to FALSE.
    ClearInterruptRequest();
    BOOL bResult = FALSE;
    EXPECT_EQ(CaptureStdout([&] { bResult = ProgressCallback(0, 3); }), "blocks 3    \r");
    EXPECT_TRUE(bResult);
    EXPECT_EQ(CaptureStdout([&] { ProgressCallback(2, 3); }), "blocks 1    \r");
    // The number left is cut to 16 bits: 70000 - 65536 = 4464. It is padded to five columns, so
    // after the carriage return a shorter number covers a longer one.
    EXPECT_EQ(CaptureStdout([&] { ProgressCallback(0, 70000); }), "blocks 4464 \r");
    RequestInterrupt();
    EXPECT_FALSE(ProgressCallback(0, 3));
    EXPECT_FALSE(InterruptCallback(0, 3));
    // Also keeps the request from reaching tests that run later in the same process.
    ClearInterruptRequest();
    EXPECT_TRUE(InterruptCallback(0, 3));
}

// A missing file and a directory both give 0, so a caller cannot tell them from an empty file by
// the size.
TEST(GetFileSize, RegularFilesOnly) {
    CTempDir cDir;
    WriteFile(cDir / "f", std::string(1234, 'x'));
    std::string sFile = cDir / "f", sMissing = cDir / "g", sDir = cDir.Path();
    EXPECT_EQ(GetFileSize(&sFile[0]), 1234);
    EXPECT_EQ(GetFileSize(&sMissing[0]), 0);
    EXPECT_EQ(GetFileSize(&sDir[0]), 0);
}

}  // namespace
