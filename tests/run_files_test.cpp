// Files a run must not destroy: a trace that is one of the run's own files
// is refused before anything is truncated, and closed standard descriptors
// do not let the run write into the files it opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

class CRunFilesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Zelk({"-in", "-u", Song()}).iStatus, 1);
        WriteFile(m_cDir / "list", Song() + "\r\n");
        ASSERT_EQ(mkdir((m_cDir / "out").c_str(), 0755), 0);
    }
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", m_cDir / "player.img"});
        return RunProgram(ZELK_BIN, asArg, {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}});
    }
    std::string Song() {
        std::string sPath = m_cDir / "song.mp3";
        if (ReadFile(sPath).empty()) WriteFile(sPath, Pattern(40000, 3));
        return sPath;
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

TEST_F(CRunFilesTest, ATraceThatIsAFileOfTheRunIsRefusedAndTheFileKept) {
    ASSERT_EQ(symlink((m_cDir / "song.mp3").c_str(), (m_cDir / "link.mp3").c_str()), 0);
    ASSERT_EQ(link((m_cDir / "player.img").c_str(), (m_cDir / "image-link").c_str()), 0);
    WriteFile(m_cDir / "old.mp3", "an older copy");
    struct CCase {
        std::vector<std::string> asArg;
        std::string sTrace;
        std::string sWhich;  // the run's file named in the line
    };
    const std::string sSong = m_cDir / "song.mp3";
    const std::string sList = m_cDir / "list";
    const std::string sM3U = m_cDir / "list.m3u", sFolder = m_cDir / "album";
    WriteFile(sM3U, "#EXTM3U\nsong.mp3\n");
    ASSERT_EQ(mkdir(sFolder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sFolder + "/CD2").c_str(), 0755), 0);
    const std::string sInFolder = sFolder + "/CD2/track.mp3";
    WriteFile(sInFolder, Pattern(5000, 4));
    const CCase acCase[] = {
        {{"-u", sSong}, sSong, sSong},                           // an upload
        {{"-u", sSong}, m_cDir / "link.mp3", ""},                // the upload under another name
        {{"-f", sList}, sList, sList},                           // the playlist itself
        {{"-f", sList}, m_cDir / "./song.mp3", sSong},           // a line of it (CR LF)
        {{"-g", m_cDir / "old.mp3"}, m_cDir / "old.mp3", ""},    // a download target
        {{"-g", m_cDir / "link.mp3"}, sSong, ""},                // the file a link target names
        {{"-g", m_cDir / "new.mp3"}, m_cDir / "new.mp3", ""},    // a target that does not exist yet
        {{"-d"}, m_cDir / "image-link", m_cDir / "player.img"},  // the image
        {{"-s", sList}, sList, sList},                           // a sync's list
        {{"-s", sList}, sSong, sSong},                           // a track of it
        {{"-s", sM3U}, sSong, sSong},                            // an M3U's line, from its folder
        {{"-f", sM3U}, sSong, sSong},                            // the same with -f
        {{"-s", sFolder}, sInFolder, sInFolder},                 // a sync's folder: a file in it
        {{"-s", sFolder, "--raw"}, sFolder + "/new.trace", ""},  // a new one, that the sync would take
    };
    const std::string sImage = ReadFile(m_cDir / "player.img");
    for (const CCase& cCase : acCase) {
        std::vector<std::string> asArg = cCase.asArg;
        asArg.insert(asArg.end(), {"-t", cCase.sTrace, "-d"});
        const std::string sBefore = ReadFile(cCase.sTrace);
        CProgramResult c = Zelk(asArg);
        SCOPED_TRACE(cCase.asArg.back() + " -t " + cCase.sTrace);
        EXPECT_EQ(c.iStatus, 0);
        const std::string sPrefix = "trace '" + cCase.sTrace + "' would overwrite '";
        EXPECT_EQ(c.sOut.rfind(sPrefix, 0), 0u) << c.sOut;
        EXPECT_EQ(c.sOut.find('\n'), c.sOut.size() - 1) << "one line, nothing run";
        if (!cCase.sWhich.empty()) {
            EXPECT_EQ(c.sOut, sPrefix + cCase.sWhich + "', a file of this run\n");
        }
        EXPECT_EQ(ReadFile(cCase.sTrace), sBefore);
        EXPECT_TRUE(ListNames(m_cTmp.Path()).empty()) << "upload list left";
    }
    // The target that did not exist stays so; the song, the list and the
    // player are as they were.
    struct stat cStat;
    EXPECT_NE(stat((m_cDir / "new.mp3").c_str(), &cStat), 0);
    EXPECT_NE(stat((sFolder + "/new.trace").c_str(), &cStat), 0);
    EXPECT_TRUE(ReadFile(sInFolder) == Pattern(5000, 4));
    EXPECT_TRUE(ReadFile(sSong) == Pattern(40000, 3));
    EXPECT_EQ(ReadFile(sList), sSong + "\r\n");
    EXPECT_TRUE(ReadFile(m_cDir / "player.img") == sImage);
}

TEST_F(CRunFilesTest, ATraceOfItsOwnIsWrittenBesideTheRunsFiles) {
    const std::string sTrace = m_cDir / "link.trace";
    CProgramResult c = Zelk({"-f", m_cDir / "list", "-g", m_cDir / "out/song.mp3", "-t", sTrace});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_GT(ReadFile(sTrace).size(), 1000u);
    EXPECT_TRUE(ReadFile(m_cDir / "out/song.mp3") == Pattern(40000, 3)) << ReadFile(m_cDir / "out/song.mp3").size();
}

// Runs zelk with the given standard descriptors closed, its host copies in
// the test's state folder.
int RunClosed(const std::vector<int>& aiClosed, const std::vector<std::string>& asArg) {
    const std::string& sState = TestStateDir();
    pid_t iPid = fork();
    if (iPid == 0) {
        setenv("XDG_STATE_HOME", sState.c_str(), 1);
        int iNull = open("/dev/null", O_RDWR);
        for (int iFd = 0; iFd <= 2; iFd++) dup2(iNull, iFd);
        if (iNull > 2) close(iNull);
        for (int iFd : aiClosed) close(iFd);
        std::vector<char*> apsz = {const_cast<char*>(ZELK_BIN)};
        for (const std::string& s : asArg) apsz.push_back(const_cast<char*>(s.c_str()));
        apsz.push_back(nullptr);
        execv(ZELK_BIN, apsz.data());
        _exit(127);
    }
    int iStatus = 0;
    waitpid(iPid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

TEST_F(CRunFilesTest, ClosedStandardDescriptorsDoNotBecomeTheRunsFiles) {
    const std::string sImage = m_cDir / "player.img";
    const std::string sListing = Zelk({"-d"}).sOut;
    ASSERT_NE(sListing.find("song.mp3"), std::string::npos) << sListing;
    for (const std::vector<int>& aiClosed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}, std::vector<int>{2}}) {
        // The dump is long enough to be written while the files are open.
        EXPECT_EQ(RunClosed(aiClosed, {"-e", sImage, "-t", m_cDir / "trace", "-g", m_cDir / "out/song.mp3", "-h", "0",
                                       "32768", "-d"}),
                  1);
        // The output went nowhere: the image, the trace and the download
        // are what they should be.
        EXPECT_EQ(Zelk({"-d"}).sOut, sListing);
        EXPECT_TRUE(ReadFile(m_cDir / "out/song.mp3") == Pattern(40000, 3)) << ReadFile(m_cDir / "out/song.mp3").size();
        EXPECT_EQ(ReadFile(m_cDir / "trace").find("flash ram"), std::string::npos);
    }
}

}  // namespace
