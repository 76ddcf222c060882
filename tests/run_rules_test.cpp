// The built zelk program on emulated player images: how a run reads its
// playlists and upload list, what it refuses before anything is sent, and
// that a run either completes or stores nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/way_out.h"

namespace {

const char* const g_pszChecksum = "invalid directory checksum, initialization recommended";

class RunRulesTest : public ::testing::Test {
protected:
    // Each run bounded: a regression that blocks on a FIFO fails instead of
    // hanging the suite.
    CProgramResult Zelk(const std::vector<std::string>& asArg, const std::string& sTmp = "") {
        std::vector<std::string> asFull = {"10", ZELK_BIN, "-e", Image()};
        asFull.insert(asFull.end(), asArg.begin(), asArg.end());
        return RunProgram("/usr/bin/timeout", asFull, {{"TMPDIR", sTmp.empty() ? m_cTmp.Path() : sTmp}});
    }
    // A shell command line; $ZELK is the program on the test's image.
    CProgramResult Shell(const std::string& sCommand) {
        return RunProgram("/bin/sh",
                          {"-c", "ZELK='timeout 10 " + std::string(ZELK_BIN) + " -e " + Image() + "'; " + sCommand},
                          {{"TMPDIR", m_cTmp.Path()}});
    }
    std::string Image() const { return m_cDir / "player.img"; }
    std::string Host(const std::string& sName, size_t uiSize, unsigned uiSeed) {
        std::string sPath = m_cDir / sName;
        WriteFile(sPath, Pattern(uiSize, uiSeed));
        return sPath;
    }
    // The stored directory, byte for byte as the dump shows it.
    std::string Stored(BOOL bExternal = FALSE) {
        std::vector<std::string> asArg = {"-h", "0", "32768"};
        if (bExternal) asArg.push_back("-x");
        return Zelk(asArg).sOut;
    }
    std::string Listing() { return Zelk({"-d"}).sOut; }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

size_t Count(const std::string& s, const std::string& sNeedle) {
    size_t uiCount = 0;
    for (size_t ui = s.find(sNeedle); ui != std::string::npos; ui = s.find(sNeedle, ui + 1)) uiCount++;
    return uiCount;
}

// Read once: a pipe, a FIFO or a process substitution gives its lines to the
// pre-check and to the uploads alike.
TEST_F(RunRulesTest, PlaylistFromAPipeIsReadOnce) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sA = Host("a.mp3", 40000, 1);
    std::string sB = Host("b.mp3", 5000, 2);
    CProgramResult c = Shell("printf '%s\\n%s\\n' '" + sA + "' '" + sB + "' | $ZELK -f /dev/stdin -d");
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 2\n"), std::string::npos) << c.sOut;
    std::string sFifo = m_cDir / "list.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    c = Shell("printf '%s\\n' '" + sB + "' > '" + sFifo + "' & $ZELK -f '" + sFifo + "' -d; s=$?; wait; exit $s");
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 3\n"), std::string::npos) << c.sOut;
}

// Lines the reader refuses or skips, each with the playlist it reads.
TEST_F(RunRulesTest, PlaylistLines) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sA = Host("a.mp3", 40000, 1);
    std::string sB = Host("b.mp3", 5000, 2);
    std::string sList = m_cDir / "list.txt";
    struct {
        std::string sText;
        std::string sOut;  // the run's whole output; "" for a completed run
        int iCountEntry;   // entries stored afterwards
    } acCases[] = {
        {"\n" + sA + "\n\n\r\n" + sB + "\n\n", "", 2},
        {sA + "\n" + sB + std::string("\0x\n", 3), "line 2 of '" + sList + "' holds a NUL byte\n", 0},
        {sA + "\n" + std::string(259, 'p') + "\n",
         "line 2 of '" + sList + "' holds a path longer than 258 characters\n", 0},
        {"", "", 0},
    };
    for (const auto& cCase : acCases) {
        ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
        WriteFile(sList, cCase.sText);
        CProgramResult c = Zelk({"-f", sList});
        EXPECT_EQ(c.sOut, cCase.sOut);
        EXPECT_EQ(c.iStatus, cCase.sOut.empty() ? 1 : 0);
        EXPECT_NE(Listing().find("   entry count: " + std::to_string(cCase.iCountEntry) + "\n"), std::string::npos)
            << cCase.sOut;
    }
}

// An M3U playlist (.m3u, .m3u8, any case) skips its '#' lines and takes
// relative paths from its own folder, past a UTF-8 byte order mark; any
// other playlist keeps the plain rules, where '#' starts a path.
TEST_F(RunRulesTest, M3uPlaylists) {
    mkdir((m_cDir / "music").c_str(), 0755);
    mkdir((m_cDir / "music/lists").c_str(), 0755);
    std::string sA = Host("music/a.mp3", 40000, 1);
    std::string sB = Host("music/lists/b \xC3\xA9t\xC3\xA9.mp3", 5000, 2);
    const std::string sLines = "#EXTM3U\r\n#EXTINF:215," + std::string(300, 't') + "\r\n../a.mp3\r\n\r\n" +
                               "b \xC3\xA9t\xC3\xA9.mp3\r\n#EXTINF:1,absolute\n" + sA + "\n";
    for (const char* pszName : {"list.m3u8", "LIST.M3U", "list.m3u"}) {
        ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
        std::string sList = m_cDir / "music/lists" + "/" + pszName;
        WriteFile(sList, std::string("\xEF\xBB\xBF") + sLines);
        CProgramResult c = Zelk({"-f", sList, "-d"});
        EXPECT_EQ(c.iStatus, 1) << pszName << ": " << c.sOut;
        EXPECT_NE(c.sOut.find("   entry count: 3\n"), std::string::npos) << c.sOut;
        EXPECT_EQ(Count(c.sOut, "  a.mp3 "), 2u) << c.sOut;
        EXPECT_EQ(Count(c.sOut, "  b \xC3\xA9t\xC3\xA9.mp3 "), 1u) << c.sOut;
    }
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sPlain = m_cDir / "music/lists/list.txt";
    WriteFile(sPlain, "#EXTM3U\n" + sA + "\n");
    CProgramResult c = Zelk({"-f", sPlain});
    EXPECT_EQ(c.sOut, "unable to open '#EXTM3U' for read\n");
    EXPECT_EQ(c.iStatus, 0);
}

// What cannot be uploaded is refused at the pre-check, before a block is
// written and without waiting on a FIFO; a playlist that is no file fails
// like one that does not open.
TEST_F(RunRulesTest, RefusedBeforeAnythingIsSent) {
    ASSERT_EQ(Zelk({"-in", "-u", Host("old.mp3", 40000, 1)}).iStatus, 1);
    const std::string sStored = Stored();
    std::string sFifo = m_cDir / "song.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    std::string sList = m_cDir / "list.txt";
    WriteFile(sList, sFifo + "\n");
    std::string sA = Host("a.mp3", 40000, 2);
    struct {
        std::vector<std::string> asArg;
        std::string sOut;
    } acCases[] = {
        {{"-u", sA, sFifo}, "unable to open '" + sFifo + "' for read\n"},
        {{"-f", sList}, "unable to open '" + sFifo + "' for read\n"},
        {{"-f", m_cDir.Path()}, "unable to open '" + m_cDir.Path() + "' for read\n"},
        {{"-f", "/dev/zero"}, "playlist '/dev/zero' is larger than 1048576 bytes\n"},
        {{"-u", "a\nb.mp3"}, "file name 'a?b.mp3' holds a line end\n"},
        {{"-u", sA, "c.mp3\r"}, "file name 'c.mp3?' holds a line end\n"},
    };
    for (const auto& cCase : acCases) {
        CProgramResult c = Zelk(cCase.asArg);
        EXPECT_EQ(c.sOut, cCase.sOut);
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(Stored(), sStored) << cCase.sOut;
        EXPECT_TRUE(ListNames(m_cTmp.Path()).empty()) << "the upload list was left behind";
    }
}

// Ctrl-C ends a playlist read that waits for more: the shell's open of the
// FIFO returns once zelk has it open for reading, and nothing is written.
// The writer closes after the signal, so a run that ignored it ends anyway.
TEST_F(RunRulesTest, InterruptEndsAWaitingPlaylistRead) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sFifo = m_cDir / "list.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    CProgramResult c = Shell(std::string(ZELK_BIN) + " -e '" + Image() + "' -f '" + sFifo + "' & exec 3>'" + sFifo +
                             "'; kill -INT $!; exec 3>&-; wait $!; echo \"status $?\"");
    EXPECT_EQ(c.sOut, "operation interrupted\nstatus 0\n");
}

// Hang-up, quit, the user signals and the alarm stop a run as SIGTERM does:
// its line, status 0, the upload list removed. Each is sent while the run
// waits for its playlist, with the list of -u already made.
TEST_F(RunRulesTest, SignalsEndTheRunThroughItsCleanUp) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    std::string sFifo = m_cDir / "list.fifo";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
    std::string sA = Host("a.mp3", 40000, 1);
    for (const char* pszSignal : {"HUP", "QUIT", "USR1", "USR2", "ALRM", "TERM"}) {
        CProgramResult c =
            Shell(std::string(ZELK_BIN) + " -e '" + Image() + "' -u '" + sA + "' -f '" + sFifo + "' & exec 3>'" +
                  sFifo + "'; kill -" + pszSignal + " $!; exec 3>&-; wait $!; echo \"status $?\"");
        EXPECT_EQ(c.sOut, "operation interrupted\nstatus 0\n") << pszSignal;
        EXPECT_TRUE(ListNames(m_cTmp.Path()).empty()) << pszSignal << ": the upload list was left behind";
    }
}

// Output into a pipe nobody reads is a write error, told on standard error,
// not a silent death by SIGPIPE.
TEST_F(RunRulesTest, OutputIntoAClosedPipeIsReported) {
    std::string sPipe = m_cDir / "out.fifo";
    CProgramResult c = Shell("mkfifo '" + sPipe + "'; exec 5<>'" + sPipe + "'; exec 6>'" + sPipe +
                             "'; exec 5<&-; $ZELK -in -d >&6; echo \"status $?\"");
    EXPECT_EQ(c.sOut, "status 0\n");
    // A fresh player: the way out, then the write error.
    EXPECT_EQ(c.sErr, std::string(g_pszWayOut) + "zelk: error writing to standard output\n");
}

// The upload list is kept in memory: a temporary directory that is missing
// does not matter, and a run killed anywhere leaves no list behind. One
// that cannot be written stops the run before anything is sent.
TEST_F(RunRulesTest, UploadListThatCannotBeWritten) {
    std::string sA = Host("a.mp3", 40000, 1);
    CProgramResult c = Zelk({"-in", "-u", sA}, m_cDir / "missing");
    EXPECT_EQ(c.sOut.find("for amend"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.iStatus, 1);
    ASSERT_EQ(remove(Image().c_str()), 0);
    // A file size limit of 0 fails the list's write (the signal ignored, as
    // a full memory fails it).
    c = Shell("( (ulimit -f 0; trap '' XFSZ; exec $ZELK -in -u '" + sA + "' '" + sA + "'); echo \"status $?\" ) | cat");
    EXPECT_EQ(c.sOut.find("unable to open '/proc/self/fd/"), 0u) << c.sOut;
    EXPECT_NE(c.sOut.find("' for amend\nstatus 0\n"), std::string::npos) << c.sOut;
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
    struct stat cStat;
    EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
}

// A directory whose checksums failed takes no store derived from it, unless
// the run initializes first; reading from it still works.
TEST_F(RunRulesTest, ChecksumFailedDirectoryTakesNoChange) {
    std::string sA = Host("a.mp3", 40000, 1);
    std::string sList = m_cDir / "list.txt";
    WriteFile(sList, sA + "\n");
    ASSERT_EQ(Zelk({"-d"}).iStatus, 1);  // a fresh, never initialized player
    const std::string sStored = Stored();
    const std::string sRefused = std::string(g_pszChecksum) + "\n";
    // The read names the way out on standard error; the refusal only the
    // damage.
    const std::string sRead = sRefused;
    struct {
        std::vector<std::string> asArg;
        std::string sPrefix;
    } acCases[] = {
        {{"-za"}, "delete all files failed, "},
        {{"-z", "a.mp3"}, "delete file failed, "},
        {{"-o", ""}, "change in playlist order failed, "},
        {{"-u", sA}, "tx file failed, "},
        {{"-f", sList}, "tx file failed, "},
    };
    for (const auto& cCase : acCases) {
        CProgramResult c = Zelk(cCase.asArg);
        EXPECT_EQ(c.sOut, sRead + cCase.sPrefix + sRefused);
        EXPECT_NE(c.sErr.find(g_pszWayOut), std::string::npos) << c.sErr;
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(Stored(), sStored);
    }
    CProgramResult c = Zelk({"-g", m_cDir / "back.mp3"});
    EXPECT_EQ(c.sOut, sRead + "rx file failed, file 'back.mp3' not present on device\n");
    c = Zelk({"-in", "-za", "-u", sA, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("   entry count: 1\n"), std::string::npos) << c.sOut;
}

// The pre-check counts 32 KB blocks as the upload takes them, block 0 with
// the first file: a list that passes it never fails for lack of memory.
TEST_F(RunRulesTest, PrecheckCountsBlocks) {
    ASSERT_EQ(RunProgram(ZELK_EMU_BIN, {"create", Image(), "--card", "2"}).iStatus, 0);  // 64 blocks
    ASSERT_EQ(Zelk({"-x", "-in"}).iStatus, 1);
    std::vector<std::string> asFull, asFits;
    for (int i = 0; i < 4; i++) asFull.push_back(Host("f" + std::to_string(i), 15 * 32768 + 1, i + 1));
    asFits = asFull;
    asFits[3] = Host("g3", 15 * 32768, 9);
    std::string sList = m_cDir / "list.txt";
    struct {
        std::vector<std::string> asPath;
        std::string sOut;
    } acCases[] = {
        // 4 x 16 blocks and block 0 in 64: the bytes fit, the blocks do not.
        {asFull, "entry '" + asFull[3] + "' exceed's memory capacity of device\n"},
        // 3 x 16 + 15 blocks and block 0: exactly full.
        {asFits, ""},
    };
    for (const auto& cCase : acCases) {
        std::string sText;
        for (const std::string& s : cCase.asPath) sText += s + "\n";
        WriteFile(sList, sText);
        for (BOOL bList : {TRUE, FALSE}) {
            std::vector<std::string> asArg = {"-x", "-in"};
            if (bList) {
                asArg.insert(asArg.end(), {"-f", sList});
            } else {
                asArg.push_back("-u");
                asArg.insert(asArg.end(), cCase.asPath.begin(), cCase.asPath.end());
            }
            asArg.push_back("-d");
            CProgramResult c = Zelk(asArg);
            if (cCase.sOut.empty()) {
                EXPECT_EQ(c.iStatus, 1) << c.sOut;
                EXPECT_NE(c.sOut.find(" unused memory: 0 KB\n"), std::string::npos) << c.sOut;
            } else {
                EXPECT_EQ(c.sOut, cCase.sOut);
                EXPECT_EQ(c.iStatus, 0);
            }
        }
    }
}

// A name cut to the 99 stored bytes by the upload is found by the name it
// was uploaded with.
TEST_F(RunRulesTest, LongNameIsFoundByTheSameCut) {
    const std::string sName = std::string(120, 'n') + ".mp3";
    std::string sA = Host(sName, 40000, 1);
    ASSERT_EQ(Zelk({"-in", "-u", sA}).iStatus, 1);
    mkdir((m_cDir / "back").c_str(), 0755);
    CProgramResult c = Zelk({"-g", m_cDir / "back" + "/" + sName, "-z", sName, "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_TRUE(ReadFile(m_cDir / "back" + "/" + sName) == ReadFile(sA));
    EXPECT_NE(c.sOut.find("   entry count: 0\n"), std::string::npos) << c.sOut;
}

// Delete all with uploads empties the player before the uploads (the
// downloads and the delete before it), so that the new files stay; without
// uploads it keeps its place after the download.
TEST_F(RunRulesTest, DeleteAllWithUploadsRunsFirst) {
    std::string sOld = Host("old.mp3", 40000, 1);
    std::string sNew = Host("new.mp3", 70000, 2);
    std::string sList = m_cDir / "list.txt";
    WriteFile(sList, sNew + "\n");
    mkdir((m_cDir / "back").c_str(), 0755);
    for (const char* pszUpload : {"-u", "-f"}) {
        ASSERT_EQ(Zelk({"-in", "-u", sOld, Host("old2.mp3", 5000, 3)}).iStatus, 1);
        CProgramResult c = Zelk({"-v", "-za", pszUpload, std::string(pszUpload) == "-u" ? sNew : sList, "-g",
                                 m_cDir / "back/old.mp3", "-z", "old2.mp3", "-d"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_TRUE(ReadFile(m_cDir / "back/old.mp3") == ReadFile(sOld));
        size_t uiDeleteAll = c.sOut.find("deleting all files\n");
        EXPECT_LT(c.sOut.find("deleting old2.mp3\n"), uiDeleteAll);
        EXPECT_LT(uiDeleteAll, c.sOut.find("uploading " + sNew + "\n")) << c.sOut;
        std::string sListing = Listing();
        EXPECT_NE(sListing.find("   entry count: 1\n"), std::string::npos) << sListing;
        EXPECT_EQ(Count(sListing, "new.mp3"), 1u) << sListing;
    }
    CProgramResult c = Zelk({"-g", m_cDir / "back/new.mp3", "-za", "-d"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_TRUE(ReadFile(m_cDir / "back/new.mp3") == ReadFile(sNew));
    EXPECT_NE(c.sOut.find("   entry count: 0\n"), std::string::npos) << c.sOut;
}

}  // namespace
