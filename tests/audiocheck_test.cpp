// The check of every upload through the built program: one warning line
// on standard error for each file that does not start with MPEG audio,
// none for one that does, and the files stored byte for byte either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/mpeg_audio.h"
#include "support/run_program.h"
#include "support/way_out.h"

namespace {

class AudioCheckTest : public ::testing::Test {
protected:
    CProgramResult Zelk(std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", m_cDir / "player.img"});
        return RunProgram(
            ZELK_BIN, asArg,
            {{"TMPDIR", m_cTmp.Path()}, {"HOME", m_cTmp.Path()}, {"XDG_CACHE_HOME", m_cTmp / "cache"}, {"TZ", "UTC"}});
    }
    std::string Host(const std::string& sName, const std::string& sData) {
        std::string sPath = m_cDir / sName;
        WriteFile(sPath, sData);
        return sPath;
    }
    // Each file downloaded back equals the one uploaded.
    void ExpectStoredAsGiven(const std::vector<std::string>& asPath) {
        std::filesystem::create_directory(m_cDir / "back");
        for (const std::string& sPath : asPath) {
            std::string sBack = m_cDir / ("back/" + std::filesystem::path(sPath).filename().string());
            CProgramResult c = Zelk({"-g", sBack});
            EXPECT_EQ(c.iStatus, 1) << c.sOut;
            EXPECT_EQ(ReadFile(sBack), ReadFile(sPath)) << sPath;
        }
    }
    static std::string Warning(const std::string& sPath, const std::string& sFound) {
        return "zelk: warning: '" + sPath + "' " + sFound + "; the player may not play it (see --prepare)\n";
    }
    CTempDir m_cDir;
    CTempDir m_cTmp;
};

// Starts that lie or stop short are named for what they are, never taken at
// their word; the files are stored as given.
TEST_F(AudioCheckTest, HostileStartsAreNamedForWhatTheyAre) {
    // The largest size the field can say, before 2000 bytes of frames.
    const std::string sLie = Host("lie.mp3", std::string("ID3\x04\0\0\x7F\x7F\x7F\x7F", 10) + MpegFrames(2000, 1));
    const std::string sLone = Host("lone.mp3", MpegFrames(4, 2) + std::string(300, '\0'));
    // Two frames and a third that runs past the end: its start is sound.
    const std::string sCut = Host("cut.mp3", MpegFrames(1000, 3));
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    CProgramResult c = Zelk({"-u", sLie, sLone, sCut});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr, Warning(sLie, "begins with an ID3v2 tag that claims 262144 KB, more than the file") +
                          Warning(sLone, "begins with an MPEG audio header that no next frame confirms"));
    ExpectStoredAsGiven({sLie, sLone, sCut});
}

// Needs no library: hand-made starts of the formats people keep music in.
TEST_F(AudioCheckTest, PlaylistWarnsOncePerFileThatIsNotMpegAudio) {
    const std::string sFrames = Host("frames.mp3", MpegFrames(70000, 1));
    const std::string sFlac = Host("song.flac", "fLaC" + Pattern(40000, 2));
    const std::string sText = Host("notes.txt", "a list of songs to buy\n" + Pattern(100, 3));
    const std::string sFramesToo = Host("more.mp3", MpegFrames(33000, 4));
    Host("list.txt", sFrames + "\n" + sFlac + "\n" + sText + "\n" + sFramesToo + "\n");
    CProgramResult c = Zelk({"-in", "-f", m_cDir / "list.txt"});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    // A fresh player: the way out first, then the warnings.
    EXPECT_EQ(c.sErr, g_pszWayOut + Warning(sFlac, "is FLAC audio") + Warning(sText, "is not audio"));
    // Standard output is that of a list that gives no warning.
    Host("frames.txt", sFrames + "\n" + sFramesToo + "\n");
    CProgramResult cQuiet = RunProgram(
        ZELK_BIN, {"-e", m_cDir / "quiet.img", "-in", "-f", m_cDir / "frames.txt"},
        {{"TMPDIR", m_cTmp.Path()}, {"HOME", m_cTmp.Path()}, {"XDG_CACHE_HOME", m_cTmp / "cache"}, {"TZ", "UTC"}});
    EXPECT_EQ(cQuiet.sErr, g_pszWayOut);
    EXPECT_EQ(c.sOut, cQuiet.sOut);
    ExpectStoredAsGiven({sFrames, sFlac, sText, sFramesToo});
    EXPECT_TRUE(ListNames(m_cTmp.Path()).empty());
}

// The warning comes before the pre-check: also for a list the pre-check
// then refuses, and nothing is stored.
TEST_F(AudioCheckTest, WarningPrecedesARefusedPrecheck) {
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    const std::string sFlac = Host("song.flac", "fLaC" + Pattern(40000, 2));
    const std::string sMissing = m_cDir / "missing.mp3";
    CProgramResult c = Zelk({"-u", sFlac, sMissing});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sErr, Warning(sFlac, "is FLAC audio"));
    EXPECT_EQ(c.sOut, "unable to open '" + sMissing + "' for read\n");
}

// Sync with --raw checks its list the same way, also for a dry run that
// stores nothing. Without it a build that can prepare tries, and a file
// the decoder cannot read (an Opus header with nothing behind it) is
// stored as given, with the reason; a build that cannot warns as --raw.
TEST_F(AudioCheckTest, SyncWarnsAsTheUploadListDoes) {
    const std::string sFrames = Host("frames.mp3", MpegFrames(70000, 1));
    const std::string sOgg = Host("song.ogg", "OggS" + std::string(22, '\0') + "\x01\x13OpusHead" + Pattern(40000, 2));
    Host("list.txt", sFrames + "\n" + sOgg + "\n");
    ASSERT_EQ(Zelk({"-in"}).iStatus, 1);
    for (const char* pszRaw : {"--raw", ""}) {
        for (const char* pszDryRun : {"-n", ""}) {
            SCOPED_TRACE(std::string(pszRaw) + " " + pszDryRun);
            std::vector<std::string> asArg = {"-s", m_cDir / "list.txt"};
            if (*pszDryRun) asArg.push_back(pszDryRun);
            if (*pszRaw) asArg.push_back(pszRaw);
            CProgramResult c = Zelk(asArg);
            EXPECT_EQ(c.iStatus, 1) << c.sOut;
#ifdef ZELK_HAVE_AUDIO
            if (!*pszRaw) {
                EXPECT_EQ(c.sErr.rfind("zelk: warning: '" + sOgg + "' cannot be prepared (", 0), 0U) << c.sErr;
                EXPECT_NE(c.sErr.find("); it is stored as given\n"), std::string::npos) << c.sErr;
                EXPECT_EQ(std::count(c.sErr.begin(), c.sErr.end(), '\n'), 1) << c.sErr;
                continue;
            }
#endif
            EXPECT_EQ(c.sErr, Warning(sOgg, "is Opus audio"));
        }
        ExpectStoredAsGiven({sFrames, sOgg});
    }
}

TEST_F(AudioCheckTest, ShopMp3IsWarnedAboutAndAPlainOneIsNot) {
#ifndef ZELK_HAVE_AUDIO
    GTEST_SKIP() << "built without the audio libraries";
#else
    std::vector<UCHAR> aucTone = EncodeTone(CTone());
    const std::string sPlain = Host("plain.mp3", std::string(aucTone.begin(), aucTone.end()));
    CTone cInfo;
    cInfo.bInfoFrame = TRUE;
    aucTone = EncodeTone(cInfo);
    const std::string sInfo = Host("info.mp3", std::string(aucTone.begin(), aucTone.end()));
    const std::string sShop = Host("shop.mp3", std::string(aucTone.begin(), aucTone.end()));
    CTags cTags;
    cTags.sTitle = "A Tone";
    cTags.uiSizeCover = 300 * 1024;
    ASSERT_TRUE(WriteTags(sShop, cTags, true, false, false));

    CProgramResult c = Zelk({"-in", "-u", sPlain, sInfo});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr, g_pszWayOut);

    c = Zelk({"-u", sShop});
    EXPECT_EQ(c.iStatus, 1) << c.sOut;
    std::smatch cMatch;
    ASSERT_TRUE(std::regex_match(c.sErr, cMatch,
                                 std::regex("zelk: warning: '" + sShop +
                                            "' begins with an ID3v2 tag of (\\d+) KB; the player may not play it "
                                            "\\(see --prepare\\)\n")))
        << c.sErr;
    // The tag holds the cover and TagLib's padding, no more than the file.
    const long lKB = std::stol(cMatch[1]);
    EXPECT_GE(lKB, 300);
    EXPECT_LE(lKB * 1024, static_cast<long>(ReadFile(sShop).size() - aucTone.size()) + 512);
    ExpectStoredAsGiven({sPlain, sInfo, sShop});
#endif
}

}  // namespace
