// Sync (-s, -n, --fill) through the built program on the emulated player:
// what the player holds afterwards, and what crossed the link to get there,
// counted from the run's trace.
#include "zelk/cli/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/emu_image.h"
#include "support/link_decode.h"
#include "support/listed_names.h"
#include "support/mpeg_audio.h"
#include "support/plan_table.h"
#include "support/run_program.h"
#include "support/terminal_program.h"
#include "zelk/fs/dirblock.h"

namespace {

size_t Blocks(size_t uiSize) { return (uiSize + SIZE32KBLOCK - 1) / SIZE32KBLOCK; }

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override { mkdir((m_cDir / "music").c_str(), 0755); }
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    }
    // The run with a trace, and what the trace shows.
    CProgramResult Traced(std::vector<std::string> asArg, CTraffic& cTraffic, BOOL bExternal = FALSE) {
        const std::string sTrace = m_cDir / "run.trace";
        asArg.insert(asArg.begin(), {"-t", sTrace});
        CProgramResult c = Zelk(asArg);
        cTraffic = CountTraffic(ReadFile(sTrace), bExternal);
        return c;
    }
    std::string Image() const { return m_cDir / "player.img"; }
    // A host file in music/ (or in sFolder), its bytes kept for the checks.
    std::string Host(const std::string& sName, size_t uiSize, unsigned uiSeed, const std::string& sFolder = "music") {
        mkdir((m_cDir / sFolder).c_str(), 0755);
        std::string sPath = m_cDir / (sFolder + "/" + sName);
        WriteFile(sPath, Pattern(uiSize, uiSeed));
        return sPath;
    }
    std::string List(const std::vector<std::string>& asPath) {
        std::string sText;
        for (const std::string& s : asPath) sText += s + "\n";
        std::string sList = m_cDir / ("list" + std::to_string(m_iList++) + ".txt");
        WriteFile(sList, sText);
        return sList;
    }
    // The stored names in play order, from the listing.
    std::vector<std::string> Names(BOOL bExternal = FALSE) {
        CProgramResult c = bExternal ? Zelk({"-x", "-d"}) : Zelk({"-d"});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        return ListedNames(c.sOut);
    }
    // Every stored file downloads with the bytes of its host file.
    void ExpectStoredAs(const std::vector<std::string>& asPath) {
        mkdir((m_cDir / "back").c_str(), 0755);
        for (const std::string& sPath : asPath) {
            std::string sName = sPath.substr(sPath.rfind('/') + 1);
            CProgramResult c = Zelk({"-g", m_cDir / ("back/" + sName)});
            ASSERT_EQ(c.iStatus, 1) << c.sOut;
            EXPECT_EQ(ReadFile(m_cDir / ("back/" + sName)), ReadFile(sPath)) << sName;
        }
    }
    void ExpectNoViolation() {
        std::unique_ptr<CEmuPort> p = OpenImage(Image());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetViolationCount(), 0u) << p->GetLastViolation();
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
    int m_iList = 0;
};

std::vector<std::string> BaseNames(const std::vector<std::string>& asPath) {
    std::vector<std::string> as;
    for (const std::string& s : asPath) as.push_back(s.substr(s.rfind('/') + 1));
    return as;
}

// A folder: its files and those of its sub-folders in natural order of
// their paths, hidden ones left out; every file uploaded once and the
// directory stored after the last (and once ahead of the first, which
// overwrites what the old directory may list): a sync this short stores no
// file on its own.
TEST_F(SyncTest, FromAnEmptyPlayerTakesTheFolderInNaturalOrder) {
    mkdir((m_cDir / "music/sub").c_str(), 0755);
    const std::vector<std::string> asPath = {Host("1 intro.mp3", 40000, 1), Host("2 song.mp3", 70000, 2),
                                             Host("10 outro.mp3", 33000, 3), Host("deep.mp3", 5000, 5, "music/sub")};
    Host(".hidden.mp3", 5000, 4);
    CTraffic cTraffic;
    CProgramResult c = Traced({"-in", "-s", m_cDir / "music"}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(PlanLines(c.sOut).find("upload 10 outro.mp3 (33 KB)\n"), std::string::npos) << c.sOut;
    const std::string sSummary = "sync: 0 kept, 4 uploaded (" +
                                 std::to_string((40000 + 70000 + 33000 + 5000 + 1023) / 1024) +
                                 " KB), 0 deleted, order unchanged, about ";
    EXPECT_NE(c.sOut.find(sSummary), std::string::npos) << c.sOut;
    EXPECT_EQ(Names(), BaseNames(asPath));
    EXPECT_EQ(cTraffic.uiBlocksWritten, Blocks(40000) + Blocks(70000) + Blocks(33000) + Blocks(5000));
    EXPECT_EQ(cTraffic.uiDirectoryStores, 2u);
    EXPECT_EQ(cTraffic.uiPagesRead, 0u);
    ExpectStoredAs(asPath);
    ExpectNoViolation();
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
}

// From one list to another: only what differs crosses the link. Kept files
// cost one page read per block (page 0), a changed file stops at the first
// page that differs.
TEST_F(SyncTest, SecondSyncTransfersOnlyWhatChanged) {
    const std::string a = Host("a.mp3", 40000, 1), b = Host("b.mp3", 70000, 2), c = Host("c.mp3", 100000, 3),
                      d = Host("d.mp3", 33000, 4);
    // The same name and size with other bytes: a new version of b.
    const std::string b2 = Host("b.mp3", 70000, 9, "v2");
    const size_t uiA = Blocks(40000), uiB = Blocks(70000), uiC = Blocks(100000), uiD = Blocks(33000);
    struct {
        const char* pszName;
        std::vector<std::string> asList;
        size_t uiBlocksWritten, uiStores, uiPagesRead;
        const char* pszSummary;
    } acCase[] = {
        {"keeps all", {a, b, c}, 0, 0, uiA + uiB + uiC, "3 kept, 0 uploaded (0 KB), 0 deleted, order unchanged"},
        {"adds", {a, b, c, d}, uiD, 1, uiA + uiB + uiC, "3 kept, 1 uploaded (33 KB), 0 deleted, order unchanged"},
        {"deletes", {a, c}, 0, 1, uiA + uiC, "2 kept, 0 uploaded (0 KB), 1 deleted, order unchanged"},
        {"only reorders", {c, a, b}, 0, 1, uiA + uiB + uiC, "3 kept, 0 uploaded (0 KB), 0 deleted, order changed"},
        // Deleted and stored, uploaded and stored with the order.
        {"replaces", {a, b2, c}, uiB, 2, uiA + 1 + uiC, "2 kept, 1 uploaded (69 KB), 1 deleted, order changed"},
    };
    for (const auto& cCase : acCase) {
        SCOPED_TRACE(cCase.pszName);
        remove(Image().c_str());
        ASSERT_EQ(Zelk({"-in", "-s", List({a, b, c})}).iStatus, 1);
        CTraffic cTraffic;
        CProgramResult cRun = Traced({"-s", List(cCase.asList)}, cTraffic);
        ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
        EXPECT_NE(cRun.sOut.find(std::string("sync: ") + cCase.pszSummary), std::string::npos) << cRun.sOut;
        EXPECT_EQ(cTraffic.uiBlocksWritten, cCase.uiBlocksWritten);
        EXPECT_EQ(cTraffic.uiDirectoryStores, cCase.uiStores);
        EXPECT_EQ(cTraffic.uiPagesRead, cCase.uiPagesRead);
        EXPECT_EQ(cTraffic.uiPagesReadNotFirst, 0u);
        EXPECT_EQ(Names(), BaseNames(cCase.asList));
        ExpectStoredAs(cCase.asList);
        ExpectNoViolation();
    }
}

// -n prints the plan of a sync and sends no write.
TEST_F(SyncTest, DryRunChangesNothing) {
    const std::string a = Host("a.mp3", 40000, 1), b = Host("b.mp3", 70000, 2), c = Host("c.mp3", 5000, 3);
    ASSERT_EQ(Zelk({"-in", "-s", List({a, b})}).iStatus, 1);
    CTraffic cTraffic;
    CProgramResult cRun = Traced({"-n", "-s", List({c, a})}, cTraffic);
    ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
    EXPECT_EQ(PlanLines(cRun.sOut), "delete b.mp3\nupload c.mp3 (5 KB)\nkeep a.mp3\n") << cRun.sOut;
    EXPECT_NE(cRun.sOut.find("\nset the play order to the list's\n"), std::string::npos) << cRun.sOut;
    EXPECT_NE(cRun.sOut.find("dry run: nothing changed\n"), std::string::npos);
    EXPECT_EQ(cTraffic.uiBlocksWritten, 0u);
    EXPECT_EQ(cTraffic.uiDirectoryStores, 0u);
    EXPECT_EQ(Names(), BaseNames({a, b}));
}

// The plan is a table: what is done with each file, its name in full, its
// size, what the player finds at its start and whether it plays that; then
// the memory before and after (block 0 counted as used) and the entries.
TEST_F(SyncTest, ThePlanIsATableWithTheMemoryBeforeAndAfter) {
    const std::string a = m_cDir / "music/a long name of a song.mp3", c = m_cDir / "music/c.mp3";
    WriteFile(a, MpegFrames(10 * SIZE32KBLOCK - 100, 1));
    WriteFile(c, MpegFrames(7 * SIZE32KBLOCK - 100, 3));
    const std::string b = Host("b.mp3", 16 * SIZE32KBLOCK, 2);
    ASSERT_EQ(Zelk({"-in", "--raw", "-s", List({a, b})}).iStatus, 1);
    CProgramResult cRun = Zelk({"-n", "--raw", "-s", List({c, a})});
    ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
    const std::string sFrame = "MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo";
    EXPECT_EQ(cRun.sOut.substr(0, cRun.sOut.find("set the play order")),
              "action  name                       size    the player finds" + std::string(sFrame.size() - 16, ' ') +
                  "  plays\n"
                  "delete  b.mp3                      512 KB  no MPEG audio frame (something else)" +
                  std::string(sFrame.size() - 36, ' ') +
                  "  no\n"
                  "upload  c.mp3                      224 KB  " +
                  sFrame +
                  "  yes\n"
                  "keep    a long name of a song.mp3  320 KB  " +
                  sFrame + "  yes\n")
        << cRun.sOut;
    EXPECT_NE(cRun.sOut.find("\nmemory: 0.8 → 0.6 of 32 MB, 2 → 2 of 60 entries\nsync: 1 kept, 1 uploaded"),
              std::string::npos)
        << cRun.sOut;
}

// Two list lines under one stored name are refused, naming both, before
// anything changes; two stored copies of a listed file become one.
TEST_F(SyncTest, DuplicatesInTheListAndOnThePlayer) {
    const std::string a = Host("a.mp3", 40000, 1), b = Host("b.mp3", 70000, 2);
    const std::string a2 = Host("a.mp3", 5000, 3, "other");
    ASSERT_EQ(Zelk({"-in", "-u", a, b, a}).iStatus, 1);
    ASSERT_EQ(Names(), BaseNames({a, b, a}));

    CTraffic cTraffic;
    CProgramResult c = Traced({"-s", List({a, b, a2})}, cTraffic);
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "'" + a + "' and '" + a2 + "' would be stored under the same name\n");
    EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores + cTraffic.uiPagesRead, 0u);
    EXPECT_EQ(Names(), BaseNames({a, b, a}));

    c = Traced({"-s", List({a, b})}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(PlanLines(c.sOut), "delete a.mp3\nkeep a.mp3\nkeep b.mp3\n") << c.sOut;
    EXPECT_EQ(cTraffic.uiBlocksWritten, 0u);
    EXPECT_EQ(cTraffic.uiDirectoryStores, 1u);
    EXPECT_EQ(Names(), BaseNames({a, b}));
    ExpectStoredAs({a, b});
}

// An album folder as people keep it: a cover, a cue sheet, a text, a list
// and a disc folder beside the songs. The songs (by a usual extension, or
// by their start) are taken in natural order of their paths and the rest
// named in the plan; --raw takes every regular file. A FIFO among them is
// named, never opened. A sync that prepares stores the MPEG file without
// an extension as .mp3, as --prepare does; --raw as it is.
TEST_F(SyncTest, AnAlbumFolderAsPeopleKeepIt) {
    const std::string sAlbum = "music/album";
    mkdir((m_cDir / sAlbum).c_str(), 0755);
    const std::string s1 = Host("01 first.mp3", 40000, 1, sAlbum), s2 = Host("02 second.FLAC", 30000, 2, sAlbum);
    const std::string s3 = Host("01 third.mp3", 20000, 3, sAlbum + "/CD2");
    const std::string s4 = m_cDir / (sAlbum + "/CD2/02 fourth");
    WriteFile(s4, MpegFrames(10000, 4));
    const std::string sCue = Host("album.cue", 300, 6, sAlbum), sM3U = Host("album.m3u", 100, 8, sAlbum),
                      sCover = Host("cover.jpg", 5000, 5, sAlbum), sText = Host("notes.txt", 100, 7, sAlbum);
    const std::string sFifo = m_cDir / (sAlbum + "/pipe.mp3");
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0644), 0);
    const std::string sNotAudio = "': not audio\n", sFifoLine = "skip '" + sFifo + "': not a regular file\n";
#ifdef ZELK_HAVE_AUDIO
    const std::string sPrepared = "delete 02 fourth.mp3\n";  // the prepared name goes for the file's own
#else
    const std::string sPrepared;
#endif
    struct {
        std::vector<std::string> asArg;
        std::vector<std::string> asTaken;
        std::string sSkipped;  // and the plan's first line after it
    } acCase[] = {
        {{"-in", "-s", m_cDir / sAlbum},
         {s1, s2, s3, s4},
         "skip '" + sCue + sNotAudio + "skip '" + sM3U + sNotAudio + "skip '" + sCover + sNotAudio + "skip '" + sText +
             sNotAudio + sFifoLine + "upload 01 first.mp3"},
        {{"--raw", "-s", m_cDir / sAlbum},
         {s1, s2, s3, s4, sCue, sM3U, sCover, sText},
         sFifoLine + sPrepared + "keep 01 first.mp3"},
    };
    for (const auto& cCase : acCase) {
        SCOPED_TRACE(cCase.asArg[0]);
        CProgramResult c = Zelk(cCase.asArg);
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_NE((c.sOut.substr(0, c.sOut.find("action  ")) + PlanLines(c.sOut)).find(cCase.sSkipped),
                  std::string::npos)
            << c.sOut;
        std::vector<std::string> asName = BaseNames(cCase.asTaken);
        std::vector<std::string> asStored = cCase.asTaken;
#ifdef ZELK_HAVE_AUDIO
        if (cCase.asArg[0] != "--raw") {
            asName[3] += ".mp3";
            asStored.erase(asStored.begin() + 3);
        }
#endif
        EXPECT_EQ(Names(), asName);
        ExpectStoredAs(asStored);
    }
    ExpectNoViolation();
}

// A media player's list keeps songs deleted since: those lines are named
// and skipped, the rest synced. A list that names nothing to sync (after
// skipping) is refused before anything changes: -za empties a player.
TEST_F(SyncTest, StaleLinesSkippedAndEmptyListsRefused) {
    const std::string a = Host("a.mp3", 40000, 1), b = Host("b.mp3", 30000, 2), c = Host("c.mp3", 20000, 3);
    const std::string sGone = m_cDir / "music/gone.mp3";
    ASSERT_EQ(Zelk({"-in", "-s", List({a, b})}).iStatus, 1);
    const std::string sM3U = m_cDir / "stale.m3u";
    WriteFile(sM3U, "#EXTM3U\nmusic/a.mp3\n#EXTINF:1,gone\nmusic/gone.mp3\n" + c + "\n");
    CProgramResult cRun = Zelk({"-s", sM3U});
    ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut;
    EXPECT_EQ(cRun.sOut.find("skip '" + m_cDir.Path() + "/music/gone.mp3': not found\n"), 0u) << cRun.sOut;
    EXPECT_EQ(Names(), BaseNames({a, c}));
    ExpectStoredAs({a, c});

    mkdir((m_cDir / "empty").c_str(), 0755);
    mkdir((m_cDir / "pictures").c_str(), 0755);
    const std::string sPicture = Host("cover.jpg", 5000, 4, "pictures");
    const std::string sComments = m_cDir / "comments.m3u", sBlank = m_cDir / "blank.txt",
                      sAllGone = m_cDir / "gone.m3u";
    WriteFile(sComments, "#EXTM3U\n#EXTINF:1,nothing\n");
    WriteFile(sBlank, "\n\n");
    WriteFile(sAllGone, "#EXTM3U\n" + sGone + "\n");
    struct {
        std::string sList;
        std::string sSkipped;
    } acCase[] = {
        {m_cDir / "empty", ""},
        {m_cDir / "pictures", "skip '" + sPicture + "': not audio\n"},
        {sComments, ""},
        {sBlank, ""},
        {sAllGone, "skip '" + sGone + "': not found\n"},
    };
    for (const auto& cCase : acCase) {
        SCOPED_TRACE(cCase.sList);
        for (const char* pszDry : {"-s", "-n"}) {
            std::vector<std::string> asArg = {"-s", cCase.sList};
            if (std::string(pszDry) == "-n") asArg.push_back("-n");
            CTraffic cTraffic;
            cRun = Traced(asArg, cTraffic);
            EXPECT_EQ(cRun.iStatus, 0);
            EXPECT_EQ(cRun.sOut, cCase.sSkipped + "'" + cCase.sList +
                                     "' names no file to sync; nothing changed (-za empties the player)\n");
            EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores + cTraffic.uiPagesRead, 0u);
        }
    }
    EXPECT_EQ(Names(), BaseNames({a, c}));
    ExpectNoViolation();
}

// Every path of a list is opened as -u opens it before anything is
// prepared or sent: a FIFO, a device or a folder is refused at once (a
// FIFO never waited on, --prepare too), and a name that holds a line end
// is refused as -u refuses it.
TEST_F(SyncTest, WhatIsNoFileToUploadIsRefusedBeforeAnythingIsSent) {
    const std::string a = Host("a.mp3", 40000, 1);
    ASSERT_EQ(Zelk({"-in", "-s", List({a})}).iStatus, 1);
    const std::string sFifo = m_cDir / "music/fifo.mp3";
    ASSERT_EQ(mkfifo(sFifo.c_str(), 0644), 0);
    mkdir((m_cDir / "music/folder.mp3").c_str(), 0755);
    mkdir((m_cDir / "odd").c_str(), 0755);
    const std::string sOdd = Host("x\ny.mp3", 4000, 2, "odd");
    std::vector<std::vector<std::string>> aasPrepare = {{}};
#ifdef ZELK_HAVE_AUDIO
    aasPrepare.push_back({"--prepare"});
#endif
    struct {
        std::string sList;
        std::string sOut;
    } acCase[] = {
        {List({a, sFifo}), "unable to open '" + sFifo + "' for read\n"},
        {List({a, "/dev/zero"}), "unable to open '/dev/zero' for read\n"},
        {List({a, m_cDir / "music/folder.mp3"}), "unable to open '" + m_cDir.Path() + "/music/folder.mp3' for read\n"},
        {m_cDir / "odd", "file name '" + m_cDir.Path() + "/odd/x?y.mp3' holds a line end\n"},
    };
    for (const auto& cCase : acCase) {
        for (const std::vector<std::string>& asPrepare : aasPrepare) {
            SCOPED_TRACE(cCase.sList + (asPrepare.empty() ? "" : " --prepare"));
            std::vector<std::string> asArg = {"-s", cCase.sList};
            asArg.insert(asArg.end(), asPrepare.begin(), asPrepare.end());
            CTraffic cTraffic;
            CProgramResult c = Traced(asArg, cTraffic);
            EXPECT_EQ(c.iStatus, 0);
            EXPECT_EQ(c.sOut, cCase.sOut);
            EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores + cTraffic.uiPagesRead, 0u);
        }
    }
    EXPECT_EQ(Names(), BaseNames({a}));
}

// Names that fit: a sync that must shorten a name keeps its extension and
// whole UTF-8 characters, and tells apart two names that become one; a
// rerun finds them kept. -u keeps the cut at 99 bytes, byte for byte, and
// says so on standard error.
TEST_F(SyncTest, NamesThatFit) {
    const std::string sE = "\xC3\xA9";  // "é"
    mkdir((m_cDir / "long").c_str(), 0755);
    // 120 bytes, "é" at bytes 94-95: a cut after 95 bytes would split it.
    const std::string s1 = Host(std::string(94, 'a') + sE + std::string(20, 'b') + ".mp3", 40000, 1, "long");
    const std::string s2 = Host(std::string(100, 'x') + "1.mp3", 30000, 2, "long");
    const std::string s3 = Host(std::string(100, 'x') + "2.mp3", 20000, 3, "long");
    const std::vector<std::string> asStored = {std::string(94, 'a') + ".mp3", std::string(95, 'x') + ".mp3",
                                               std::string(91, 'x') + " (2).mp3"};
    CProgramResult c = Zelk({"-in", "-s", m_cDir / "long"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    for (const std::string& sName : asStored)
        EXPECT_NE(PlanLines(c.sOut).find("upload " + sName + " ("), std::string::npos) << c.sOut;
    // Each stored name downloads its file.
    mkdir((m_cDir / "back").c_str(), 0755);
    const std::string asPath[] = {s1, s2, s3};
    for (size_t ui = 0; ui < asStored.size(); ui++) {
        ASSERT_EQ(Zelk({"-g", m_cDir / ("back/" + asStored[ui])}).iStatus, 1) << asStored[ui];
        EXPECT_EQ(ReadFile(m_cDir / ("back/" + asStored[ui])), ReadFile(asPath[ui])) << asStored[ui];
    }
    c = Zelk({"-s", m_cDir / "long"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("sync: 3 kept, 0 uploaded (0 KB), 0 deleted"), std::string::npos) << c.sOut;

    // "é" at bytes 98-99: -u keeps the first 99 bytes, half of it included.
    const std::string s4 = Host(std::string(98, 'c') + sE + std::string(10, 'd') + ".mp3", 5000, 4);
    const std::string sCut = std::string(98, 'c') + sE.substr(0, 1);
    c = Zelk({"-u", s4});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sErr.find("zelk: '" + s4 + "' is stored under the first 99 bytes of its name, '" + sCut + "'\n"),
              std::string::npos)
        << c.sErr;
    ASSERT_EQ(Zelk({"-g", m_cDir / ("back/" + sCut)}).iStatus, 1);
    EXPECT_EQ(ReadFile(m_cDir / ("back/" + sCut)), ReadFile(s4));
    ExpectNoViolation();
}

// The disc folders of an album often hold the same names: in a folder sync
// the later one is told apart, and a rerun keeps both. A list naming two
// files of one name is still refused (DuplicatesInTheListAndOnThePlayer).
TEST_F(SyncTest, DiscFoldersOfOneNameAreToldApart) {
    mkdir((m_cDir / "album").c_str(), 0755);
    Host("01 Intro.mp3", 40000, 1, "album/CD1");
    const std::string s2 = Host("01 Intro.mp3", 30000, 2, "album/CD2");
    Host("02 Song.mp3", 20000, 3, "album/CD2");
    CProgramResult c = Zelk({"-in", "-s", m_cDir / "album"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(Names(), (std::vector<std::string>{"01 Intro.mp3", "01 Intro (2).mp3", "02 Song.mp3"}));
    mkdir((m_cDir / "back").c_str(), 0755);
    ASSERT_EQ(Zelk({"-g", m_cDir / "back/01 Intro (2).mp3"}).iStatus, 1);
    EXPECT_EQ(ReadFile(m_cDir / "back/01 Intro (2).mp3"), ReadFile(s2));
    c = Zelk({"-s", m_cDir / "album"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("sync: 3 kept, 0 uploaded (0 KB), 0 deleted"), std::string::npos) << c.sOut;
    ExpectNoViolation();
}

// On a 2 MB card (63 blocks for files): a list of 70 blocks is refused with
// the 7 missing, nothing changed; --fill takes the files from the first on
// while they fit and names the rest.
TEST_F(SyncTest, AListThatDoesNotFit) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xEA;
    char szReason[256];
    ASSERT_TRUE(CEmuPort::CreateImage(Image().c_str(), cOptions, szReason, sizeof(szReason))) << szReason;
    const std::string f1 = Host("f1.mp3", 30 * SIZE32KBLOCK, 1), f2 = Host("f2.mp3", 30 * SIZE32KBLOCK - 100, 2),
                      f3 = Host("f3.mp3", 9 * SIZE32KBLOCK + 1, 3), f4 = Host("f4.mp3", 1000, 4);
    ASSERT_EQ(Zelk({"-x", "-in", "-s", List({f4})}).iStatus, 1);
    const std::string sList = List({f1, f2, f3, f4});
    CTraffic cTraffic;
    CProgramResult c = Traced({"-x", "-s", sList}, cTraffic, TRUE);
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("list does not fit: 8 32 KB blocks missing\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores, 0u);
    EXPECT_EQ(Names(TRUE), BaseNames({f4}));

    c = Traced({"-x", "--fill", "-s", sList}, cTraffic, TRUE);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(PlanLines(c.sOut).find("left out f3.mp3 (289 KB)\nleft out f4.mp3 (1 KB)\n"), std::string::npos)
        << c.sOut;
    EXPECT_EQ(cTraffic.uiBlocksWritten, 60u);
    EXPECT_EQ(Names(TRUE), BaseNames({f1, f2}));
    ExpectNoViolation();
}

// Refused with one line before the player is opened (the image is never
// created).
TEST_F(SyncTest, SwitchesThatDoNotGoWithIt) {
    const std::string a = Host("a.mp3", 4000, 1);
    const std::string sSync = "-s does not go with -u, -f, -g, -z, -za or -o\n";
    const std::string sDry = "-n changes nothing: it does not go with -u, -f, -z, -za, -o, -iy, -in or -r\n";
    struct {
        std::vector<std::string> asArg;
        std::string sOut;
    } acCase[] = {
        {{"-s", a, "-u", a}, sSync},       {{"-f", a, "-s", a}, sSync}, {{"-s", a, "-g", a}, sSync},
        {{"-s", a, "-z", "a.mp3"}, sSync}, {{"-za", "-s", a}, sSync},   {{"-s", a, "-o", "1"}, sSync},
        {{"-n", "-u", a}, sDry},           {{"-n", "-in"}, sDry},       {{"-n", "-s", a, "-iy"}, sDry},
        {{"-n", "-o", "1"}, sDry},         {{"-r", "-n"}, sDry},
    };
    for (const auto& cCase : acCase) {
        CProgramResult c = Zelk(cCase.asArg);
        EXPECT_EQ(c.iStatus, 0) << cCase.asArg[0];
        EXPECT_EQ(c.sOut, cCase.sOut);
        struct stat cStat;
        EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
        EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
    }
}

// A sync prepares its files (what it does with them is in the preparation's
// tests): one that cannot be prepared ends it before its plan, the player
// unchanged. A build without the audio libraries refuses --prepare itself,
// before the player is opened.
TEST_F(SyncTest, PrepareRefusesWhatCannotBePrepared) {
    const std::string a = Host("a.mp3", 4000, 1);
#ifdef ZELK_HAVE_AUDIO
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sListing = Zelk({"-d"}).sOut;
    // The cache stays in the test's folder.
    CProgramResult c = RunProgram(ZELK_BIN, {"-e", Image(), "-s", m_cDir / "music", "--prepare"},
                                  {{"TMPDIR", m_cTmp.Path()}, {"XDG_CACHE_HOME", m_cDir / "cache"}});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut.rfind("unable to prepare '" + a + "': ", 0), 0U) << c.sOut;
    EXPECT_EQ(c.sOut.find("sync:"), std::string::npos) << c.sOut;
    EXPECT_EQ(Zelk({"-d"}).sOut, sListing);
#else
    CProgramResult c = Zelk({"-s", a, "--prepare"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "this build cannot prepare audio\n");
    struct stat cStat;
    EXPECT_NE(stat(Image().c_str(), &cStat), 0) << "the player was touched";
#endif
}

// A sync stopped half-way keeps every file it finished; the rerun uploads
// only the rest, and a third run transfers nothing.
TEST_F(SyncTest, InterruptedSyncAndItsRerun) {
    const std::vector<std::string> asList = {Host("a.mp3", 100000, 1), Host("b.mp3", 100000, 2),
                                             Host("c.mp3", 100000, 3), Host("d.mp3", 100000, 4)};
    const std::string sList = List(asList);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sBase = m_cDir / "base.img";
    ASSERT_TRUE(CopySparse(Image(), sBase));
    uint64_t ulBefore = OpenImage(Image())->GetHeader().m_ulAcks;
    ASSERT_EQ(Zelk({"-s", sList}).iStatus, 1);
    uint64_t ulTotal = OpenImage(Image())->GetHeader().m_ulAcks - ulBefore;

    ASSERT_TRUE(CopySparse(sBase, Image()));
    OpenImage(Image())->SetFaultSignalAfter(ulTotal * 5 / 8, SIGINT);
    CProgramResult c = Zelk({"-s", sList});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("operation interrupted\n"), std::string::npos) << c.sOut;
    OpenImage(Image())->ClearFault();
    std::vector<std::string> asKept = Names();
    ASSERT_GE(asKept.size(), 1u);
    ASSERT_LT(asKept.size(), asList.size());
    const std::vector<std::string> asName = BaseNames(asList);
    EXPECT_EQ(asKept, std::vector<std::string>(asName.begin(), asName.begin() + static_cast<long>(asKept.size())));

    CTraffic cTraffic;
    c = Traced({"-s", sList}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(cTraffic.uiBlocksWritten, (asList.size() - asKept.size()) * Blocks(100000));
    EXPECT_EQ(cTraffic.uiPagesRead, asKept.size() * Blocks(100000));
    EXPECT_EQ(Names(), BaseNames(asList));
    ExpectStoredAs(asList);

    c = Traced({"-s", sList}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(cTraffic.uiBlocksWritten + cTraffic.uiDirectoryStores, 0u);
    ExpectNoViolation();
}

// Block 0 is spared: the directory is stored after a file only once 30 s
// of port time (the emulator's clock) have passed since the last store,
// and after the last file. A long file is stored on its own, the short ones
// behind it with the last. Killed before the end, the run loses the files
// finished since the last store and no more; stopped with Ctrl-C, it
// stores them first. Either rerun uploads only what the player lacks.
TEST_F(SyncTest, StoresAfterThirtySecondsOfPortTimeAndAtTheEnd) {
    // 170 blocks take about 34 s on the emulated player; the others one
    // block each.
    const std::vector<std::string> asList = {Host("long.mp3", 170 * SIZE32KBLOCK - 100, 1), Host("b.mp3", 20000, 2),
                                             Host("c.mp3", 20000, 3), Host("d.mp3", 2 * SIZE32KBLOCK, 4)};
    const std::string sList = List(asList);
    const std::vector<std::string> asName = BaseNames(asList);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sBase = m_cDir / "base.img";
    ASSERT_TRUE(CopySparse(Image(), sBase));
    auto Acks = [&]() { return OpenImage(Image())->GetHeader().m_ulAcks; };
    const uint64_t ulBefore = Acks();
    CTraffic cTraffic;
    CProgramResult c = Traced({"-s", sList}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    const uint64_t ulTotal = Acks() - ulBefore;
    EXPECT_EQ(cTraffic.uiDirectoryStores, 2u);
    EXPECT_EQ(Names(), asName);

    // The cut comes in d's first block (a stop is taken before the next
    // block): each block write, the last store's too, is 68
    // acknowledgements (4 erases, 64 pages).
    const uint64_t ulCut = ulTotal - 2 * 68 - 40;
    struct {
        const char* pszHow;
        int iSignal;
        size_t uiKept;  // the files of the list the player keeps
    } acCase[] = {{"killed", SIGKILL, 1}, {"interrupted", SIGINT, 3}};
    for (const auto& cCase : acCase) {
        SCOPED_TRACE(cCase.pszHow);
        ASSERT_TRUE(CopySparse(sBase, Image()));
        ASSERT_TRUE(OpenImage(Image())->SetFaultSignalAfter(ulCut, cCase.iSignal));
        c = Zelk({"-s", sList});
        EXPECT_NE(c.iStatus, 1) << c.sOut;
        OpenImage(Image())->ClearFault();
        const std::vector<std::string> asKept(asName.begin(), asName.begin() + static_cast<long>(cCase.uiKept));
        EXPECT_EQ(Names(), asKept);
        c = Traced({"-s", sList}, cTraffic);
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        size_t uiBlocksLeft = 0;
        for (size_t ui = cCase.uiKept; ui < asList.size(); ui++) uiBlocksLeft += Blocks(ReadFile(asList[ui]).size());
        EXPECT_EQ(cTraffic.uiBlocksWritten, uiBlocksLeft);
        EXPECT_EQ(cTraffic.uiDirectoryStores, 1u);
        EXPECT_EQ(Names(), asName);
        ExpectStoredAs(asList);
    }
    ExpectNoViolation();
}

// An M3U list as media players export it: file:// entries, percent-encoded,
// for -s and for -f alike; a file of another host is refused.
TEST_F(SyncTest, M3UFileUrls) {
    const std::string a = Host("a b#1.mp3", 4000, 1);
    std::string sUrl =
        "file://" + std::regex_replace(std::regex_replace(a, std::regex(" "), "%20"), std::regex("#"), "%23");
    const std::string sM3U = m_cDir / "list.m3u";
    WriteFile(sM3U, "#EXTM3U\n" + sUrl + "\n");
    ASSERT_EQ(Zelk({"-in", "-s", sM3U}).iStatus, 1);
    EXPECT_EQ(Names(), BaseNames({a}));
    WriteFile(sM3U, "#EXTM3U\nfile://localhost" + sUrl.substr(7) + "\n");
    CProgramResult c = Zelk({"-in", "-f", sM3U});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(Names(), BaseNames({a}));
    WriteFile(sM3U, "#EXTM3U\nfile://elsewhere/music/a.mp3\n");
    c = Zelk({"-f", sM3U});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "line 2 of '" + sM3U + "' names a file of another host\n");
}

// On a terminal the bar covers the whole sync: file k of n, blocks of all.
TEST_F(SyncTest, ProgressCoversTheWholeSync) {
    const std::string a = Host("a.mp3", 3 * SIZE32KBLOCK, 1), b = Host("b.mp3", 2 * SIZE32KBLOCK, 2);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CTerminalResult c =
        RunOnTerminal(ZELK_BIN, {"-e", Image(), "-s", List({a, b})}, TERMINAL_STDERR, {{"TMPDIR", m_cTmp.Path()}});
    ASSERT_EQ(c.iStatus, 1) << c.sFile;
    EXPECT_NE(c.sTerminal.find("sync 1/2 a.mp3"), std::string::npos) << c.sTerminal;
    EXPECT_NE(c.sTerminal.find("sync 2/2 b.mp3"), std::string::npos) << c.sTerminal;
    EXPECT_NE(c.sTerminal.find("] 4/5 blocks"), std::string::npos) << c.sTerminal;
}

// -V and -v with a sync as with an upload: every uploaded block is read back
// whole (seen in the trace), and -v names each file as it is uploaded.
TEST_F(SyncTest, VerifiedAndVerbose) {
    const std::string a = Host("a.mp3", 100000, 1), b = Host("b.mp3", 40000, 2);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CTraffic cTraffic;
    CProgramResult c = Traced({"-V", "-v", "-s", List({a, b})}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("uploading " + a + "\n"), std::string::npos) << c.sOut;
    EXPECT_NE(c.sOut.find("uploading " + b + "\n"), std::string::npos) << c.sOut;
    const size_t uiBlocks = Blocks(100000) + Blocks(40000);
    EXPECT_EQ(cTraffic.uiBlocksWritten, uiBlocks);
    EXPECT_EQ(cTraffic.uiPagesRead, 64 * uiBlocks);
    EXPECT_EQ(Names(), BaseNames({a, b}));
    ExpectStoredAs({a, b});
    // Without -V a sync reads back nothing it uploads.
    c = Traced({"-s", List({b})}, cTraffic);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(cTraffic.uiPagesRead, Blocks(40000));
    ExpectNoViolation();
}

// The plan's time, estimated from the pace of the run's probe, is that of
// the work that follows on the emulator's clock (the probe and the
// directory read, measured by a run that only reads, taken out).
TEST_F(SyncTest, EstimatedTimeIsTheTimeTaken) {
    const std::string a = Host("a.mp3", 100 * SIZE32KBLOCK - 500, 1), b = Host("b.mp3", 100 * SIZE32KBLOCK - 900, 2);
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    auto Micros = [&]() { return OpenImage(Image())->GetHeader().m_ulMicros; };
    uint64_t ulStart = Micros();
    ASSERT_EQ(Zelk({}).iStatus, 1);
    const uint64_t ulRead = Micros() - ulStart;
    const std::string sList = List({a, b});
    // Uploaded, then kept: the rerun's time is the comparison's, done
    // before the plan and counted in it.
    for (const char* pszRun : {"uploads", "compares"}) {
        SCOPED_TRACE(pszRun);
        ulStart = Micros();
        CProgramResult c = Zelk({"-s", sList});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        const double dTaken = static_cast<double>(Micros() - ulStart - ulRead) / 1e6;
        std::smatch cMatch;
        ASSERT_TRUE(std::regex_search(c.sOut, cMatch, std::regex("about (\\d+):(\\d\\d) on this port"))) << c.sOut;
        const double dEstimate = std::stoi(cMatch[1]) * 60 + std::stoi(cMatch[2]);
        EXPECT_GT(dTaken, pszRun[0] == 'u' ? 30.0 : 0.5);
        // Whole seconds, rounded up.
        EXPECT_GE(dEstimate, dTaken * 0.9) << c.sOut;
        EXPECT_LE(dEstimate, dTaken * 1.1 + 1) << c.sOut;
    }
}

TEST(NaturalOrder, NumbersCompareAsNumbers) {
    struct {
        const char* psz1;
        const char* psz2;
        bool bLess;
    } acCase[] = {
        {"2 b.mp3", "10 a.mp3", true},
        {"10 a.mp3", "2 b.mp3", false},
        {"track9", "track10", true},
        {"a.mp3", "b.mp3", true},
        {"01 x", "1 x", true},
        {"1 x", "01 x", false},
        {"1", "1 x", true},
        {"x", "x", false},
        {"B", "a", true},
    };
    for (const auto& c : acCase) EXPECT_EQ(NaturalLess(c.psz1, c.psz2), c.bLess) << c.psz1 << " < " << c.psz2;
}

}  // namespace
