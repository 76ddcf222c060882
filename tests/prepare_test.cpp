// --prepare through the built program on emulated players: what the player
// gets from FLAC, Ogg Vorbis, WAV and MP3 sources, what is refused, and the
// cache that keeps a second run from preparing anything again.
#include "zelk/audio/prepare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/emu_image.h"
#include "support/mpeg_audio.h"
#include "support/plan_table.h"
#include "support/run_program.h"
#include "support/tone.h"
#include "support/wav.h"

namespace {

#ifdef ZELK_HAVE_AUDIO

// Each test keeps the image, the sources, the downloads, the cache and the
// temporary files in its own folder.
class PrepareTest : public ::testing::Test {
protected:
    CEnvList Env() {
        return {
            {"TMPDIR", m_cTmp.Path()}, {"HOME", m_cHome.Path()}, {"XDG_CACHE_HOME", m_cHome / "cache"}, {"TZ", "UTC"}};
    }
    CProgramResult Zelk(const std::string& sImage, std::vector<std::string> asArg) {
        asArg.insert(asArg.begin(), {"-e", m_cDir / sImage});
        return RunProgram(ZELK_BIN, asArg, Env());
    }
    // A tone in the test's folder, with tags when cTags has a title.
    std::string Tone(const std::string& sName, const CToneSpec& cSpec, const CToneTags& cTags = {}) {
        std::string sPath = m_cDir / sName;
        EXPECT_EQ(WriteTone(sPath, cSpec), "") << sName;
        if (!cTags.sTitle.empty()) {
            EXPECT_TRUE(WriteTags(sPath, cTags)) << sName;
        }
        return sPath;
    }
    // The player's file sName downloaded into the test's folder.
    std::string Download(const std::string& sImage, const std::string& sName) {
        std::string sPath = m_cDir / ("got-" + sImage);
        std::filesystem::create_directories(sPath);
        sPath += "/" + sName;
        CProgramResult c = Zelk(sImage, {"-g", sPath});
        EXPECT_EQ(c.iStatus, 1) << c.sOut;
        return sPath;
    }
    std::vector<std::string> CacheFiles() { return ListNames(m_cHome / "cache/zelk"); }
    static bool StartsWithLayer3Frame(const std::string& sBytes) {
        return sBytes.size() >= 4 && static_cast<UCHAR>(sBytes[0]) == 0xFF &&
               (static_cast<UCHAR>(sBytes[1]) & 0xFE) == 0xFA;
    }
    void SetUp() override {
        ASSERT_TRUE(m_cDir.Ok() && m_cTmp.Ok() && m_cHome.Ok());
        av_log_set_level(AV_LOG_QUIET);
    }
    void TearDown() override { EXPECT_TRUE(ListNames(m_cTmp.Path()).empty()) << "a temporary file was left"; }
    CTempDir m_cDir;
    CTempDir m_cTmp;
    CTempDir m_cHome;
};

// The title is not empty, which is what makes Tone write the tags.
const CToneTags g_cTags = {"Tone", "Test Artist", "Sines", 2021, 7};

TEST_F(PrepareTest, FlacVorbisAndWavBecomeLayer3AtTheCap) {
    struct {
        const char* pszName;
        CToneSpec cSpec;
        const char* pszStored;
        int iRate;  // what the prepared file has
        int iChannels;
    } acCase[] = {
        {"one.flac", {"flac", "flac", 44100, 2, 1.5, 0}, "one.mp3", 44100, 2},
        {"two.ogg", {"ogg", "libvorbis", 48000, 2, 1.2, 0}, "two.mp3", 48000, 2},
        // A rate MPEG-1 does not have is resampled; mono stays mono.
        {"three.wav", {"wav", "pcm_s16le", 22050, 1, 0.8, 0}, "three.mp3", 44100, 1},
    };
    // All three sources go through one run, and the -d at the end puts the player's listing into
    // the same output.
    std::vector<std::string> asArg = {"-in", "--prepare=96", "-u"};
    for (const auto& c : acCase) asArg.push_back(Tone(c.pszName, c.cSpec, g_cTags));
    asArg.push_back("-d");
    CProgramResult cRun = Zelk("player.img", asArg);
    ASSERT_EQ(cRun.iStatus, 1) << cRun.sOut << cRun.sErr;
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszName);
        // The listing must show the new extension, not the one the source had.
        EXPECT_NE(cRun.sOut.find(c.pszStored), std::string::npos) << cRun.sOut;
        std::string sGot = Download("player.img", c.pszStored);
        EXPECT_TRUE(StartsWithLayer3Frame(ReadFile(sGot)));
        CToneFound cFound = ReadTone(sGot);
        EXPECT_EQ(cFound.sFailed, "");
        EXPECT_EQ(cFound.eCodec, AV_CODEC_ID_MP3);
        EXPECT_EQ(cFound.iRate, c.iRate);
        EXPECT_EQ(cFound.iChannels, c.iChannels);
        EXPECT_EQ(cFound.lBitRate, 96000);
        // The same length, to one frame of 1152 samples.
        const double dSeconds = static_cast<double>(cFound.lSamples) / cFound.iRate;
        // The allowance is one frame, about 0.026 s at 44.1 kHz. For three.wav, 0.8 s are 17640
        // samples at 22050 Hz and about 35280 after resampling, so the length is compared in
        // seconds and not in samples.
        EXPECT_NEAR(dSeconds, c.cSpec.dSeconds, 1152.0 / c.iRate);
        // The file was seen to begin with an audio frame, so the tags found here cannot sit in
        // front of the audio.
        CToneTags cTags = ReadTags(sGot);
        EXPECT_EQ(cTags.sTitle, g_cTags.sTitle);
        EXPECT_EQ(cTags.sArtist, g_cTags.sArtist);
        EXPECT_EQ(cTags.sAlbum, g_cTags.sAlbum);
        EXPECT_EQ(cTags.uiYear, g_cTags.uiYear);
        EXPECT_EQ(cTags.uiTrack, g_cTags.uiTrack);
    }
}

TEST_F(PrepareTest, Mp3AboveTheCapIsEncodedAgain) {
    std::string sSource = Tone("loud.mp3", {"mp3", "libmp3lame", 44100, 2, 1.0, 320000});
    // Makes sure that the source really is above the cap; otherwise the test would prove nothing
    // about encoding again.
    ASSERT_EQ(ReadTone(sSource).lBitRate, 320000);
    CProgramResult c = Zelk("player.img", {"-in", "--prepare=128", "-u", sSource});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    std::string sGot = Download("player.img", "loud.mp3");
    EXPECT_TRUE(StartsWithLayer3Frame(ReadFile(sGot)));
    CToneFound cFound = ReadTone(sGot);
    EXPECT_EQ(cFound.lBitRate, 128000);
    // The source's own encoder delay is part of what a decoder plays.
    EXPECT_NEAR(cFound.lSamples, ReadTone(sSource).lSamples, 1152);
    EXPECT_LT(ReadFile(sGot).size(), ReadFile(sSource).size());
}

TEST_F(PrepareTest, PlainMp3AtTheCapIsUploadedByteForByte) {
    std::string sSource = Tone("plain.mp3", {"mp3", "libmp3lame", 44100, 2, 1.0, 128000});
    // The byte-for-byte path is only expected of a source that already starts with a frame, so
    // this is checked first.
    ASSERT_TRUE(StartsWithLayer3Frame(ReadFile(sSource)));
    // A bitrate equal to the cap and no cap at all must both leave the file as it is.
    for (const char* pszSwitch : {"--prepare=128", "--prepare"}) {
        SCOPED_TRACE(pszSwitch);
        CProgramResult c = Zelk("player.img", {"-in", pszSwitch, "-u", sSource});
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        EXPECT_EQ(ReadFile(Download("player.img", "plain.mp3")), ReadFile(sSource));
    }
    // Nothing needed keeping.
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(PrepareTest, WhatTheDecoderCannotReadIsRefusedAndNothingIsListed) {
    std::string sGood = Tone("good.flac", {"flac", "flac", 44100, 1, 0.5, 0});
    std::string sNotAudio = m_cDir / "notes.mp3";
    // The name says MP3 but the bytes are a plain pattern, so the refusal has to come from the
    // content.
    WriteFile(sNotAudio, Pattern(40000, 3));
    // A FLAC cut in the middle of its frames.
    std::string sCut = Tone("cut.flac", {"flac", "flac", 44100, 2, 2.0, 0});
    std::string sBytes = ReadFile(sCut);
    // Keeps the start of the file as it was and drops the rest, so the stream ends early instead
    // of being unreadable from the first byte.
    WriteFile(sCut, sBytes.substr(0, sBytes.size() / 2 + 7));
    // Puts something on the player first, so the listing taken next has an entry that a refused
    // run must leave alone.
    ASSERT_EQ(Zelk("player.img", {"-in", "-u", sGood}).iStatus, 1);
    const std::string sListing = Zelk("player.img", {"-d"}).sOut;
    for (const std::string& sBad : {sNotAudio, sCut}) {
        SCOPED_TRACE(sBad);
        // The good file stands before the bad one. A run that sent each file as soon as it was
        // prepared would already have changed the listing by the time it met the bad one.
        CProgramResult c = Zelk("player.img", {"--prepare", "-u", sGood, sBad});
        EXPECT_EQ(c.iStatus, 0);
        const std::string sLine = "unable to prepare '" + sBad + "': ";
        ASSERT_NE(c.sOut.find(sLine), std::string::npos) << c.sOut;
        // One line, with the decoder's reason after the name.
        const std::string sRest = c.sOut.substr(c.sOut.find(sLine) + sLine.size());
        // A line break at position 0 would mean that the name is followed by no reason.
        EXPECT_GT(sRest.find('\n'), 0U);
        // The first line break is also the last character, so the program prints nothing after
        // this line.
        EXPECT_EQ(sRest.find('\n'), sRest.size() - 1) << sRest;
        EXPECT_EQ(Zelk("player.img", {"-d"}).sOut, sListing);
    }
}

// Two sources of other names that preparing stores under one name are
// refused as any two names of a run the player would take for one, before
// anything is prepared or sent: from -u before the player answers once,
// from a playlist before its first upload.
TEST_F(PrepareTest, TwoSourcesThatWouldBeStoredUnderOneNameAreRefused) {
    const CToneSpec cSpec = {"wav", "pcm_s16le", 44100, 1, 0.3, 0};
    const std::string sWav = Tone("tone.wav", cSpec),
                      sMp3 = Tone("tone.mp3", {"mp3", "libmp3lame", 44100, 1, 0.3, 128000});
    const std::string sFlac = Tone("tone.flac", {"flac", "flac", 44100, 1, 0.3, 0});
    ASSERT_EQ(Zelk("player.img", {"-in"}).iStatus, 1);
    auto Acks = [&]() { return OpenImage(m_cDir / "player.img")->GetHeader().m_ulAcks; };
    for (const auto& asPath : std::vector<std::vector<std::string>>{{sWav, sMp3}, {sFlac, sWav}}) {
        const uint64_t ulAcks = Acks();
        CProgramResult c = Zelk("player.img", {"--prepare", "-u", asPath[0], asPath[1]});
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(c.sOut, "'" + asPath[0] + "' and '" + asPath[1] + "' would be stored under the same name\n");
        EXPECT_EQ(Acks(), ulAcks) << "the player was reached";
    }
    const std::string sList = m_cDir / "list.txt";
    WriteFile(sList, sMp3 + "\n" + sFlac + "\n");
    CProgramResult c = Zelk("player.img", {"--prepare", "-f", sList, "-d"});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "'" + sMp3 + "' and '" + sFlac + "' would be stored under the same name\n");
    EXPECT_EQ(Zelk("player.img", {"-d"}).sOut.find("tone"), std::string::npos) << "a file was stored";
    // One name given twice is stored twice, as without --prepare.
    std::filesystem::create_directories(m_cDir / "other");
    const std::string sWav2 = Tone("other/tone.wav", cSpec);
    c = Zelk("player.img", {"--prepare", "-u", sWav, sWav2, "-d"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    size_t uiCount = 0;
    for (size_t ui = c.sOut.find("tone.mp3"); ui != std::string::npos; ui = c.sOut.find("tone.mp3", ui + 1)) uiCount++;
    EXPECT_EQ(uiCount, 2u) << c.sOut;
}

TEST_F(PrepareTest, ASecondRunTakesThePreparedFileFromTheCache) {
    std::string sSource = Tone("song.flac", {"flac", "flac", 44100, 2, 1.0, 0}, g_cTags);
    // The -v makes the program say how it came by each prepared file, which the checks in this
    // test read.
    CProgramResult c = Zelk("first.img", {"-in", "-v", "--prepare", "-u", sSource});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find(sSource + " prepared as song.mp3\n"), std::string::npos) << c.sOut;
    std::vector<std::string> asCache = CacheFiles();
    ASSERT_EQ(asCache.size(), 1U);
    // The name inside the cache is taken from the folder listing, so the test does not depend on
    // how it is formed.
    const std::string sCached = m_cHome / ("cache/zelk/" + asCache[0]);
    struct stat cBefore, cAfter;
    ASSERT_EQ(stat(sCached.c_str(), &cBefore), 0);
    std::string sFirst = ReadFile(Download("first.img", "song.mp3"));
    // The player holds exactly the bytes the cache keeps.
    EXPECT_EQ(sFirst, ReadFile(sCached));
    // Without a cap the encoder's bitrate is 128 kbps.
    EXPECT_EQ(ReadTone(sCached).lBitRate, 128000);

    // A different image has none of the first one's songs, but the cache folder is shared, so only
    // the cache can spare the work.
    c = Zelk("second.img", {"-in", "-v", "--prepare", "-u", sSource});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find(sSource + " prepared earlier, from the cache\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.sOut.find("prepared as"), std::string::npos) << c.sOut;
    ASSERT_EQ(stat(sCached.c_str(), &cAfter), 0);
    // The same inode shows that the file was not replaced by a new one, which equal content alone
    // would not reveal.
    EXPECT_EQ(cAfter.st_ino, cBefore.st_ino) << "written again";
    EXPECT_EQ(CacheFiles(), asCache);
    EXPECT_EQ(ReadFile(Download("second.img", "song.mp3")), sFirst);

    // Another cap is another prepared file; clearing removes both.
    ASSERT_EQ(Zelk("third.img", {"-in", "--prepare=64", "-u", sSource}).iStatus, 1);
    // The same source at 64 kbps must not be answered with the file prepared without a cap, so the
    // two are kept side by side.
    EXPECT_EQ(CacheFiles().size(), 2U);
    // Started without -e, because clearing the cache needs no player. It gets the same cache
    // folder as the runs before.
    c = RunProgram(ZELK_BIN, {"--clear-cache"}, {{"XDG_CACHE_HOME", m_cHome / "cache"}, {"TMPDIR", m_cTmp.Path()}});
    EXPECT_EQ(c.iStatus, 1);
    // The / binds tighter than the +, so the path is put together before the quotes are joined to
    // it.
    EXPECT_EQ(c.sOut, "removed 2 prepared files from '" + m_cHome / "cache/zelk" + "'\n");
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(PrepareTest, ASyncComparesThePlayersFilesWithThePreparedOnes) {
    std::filesystem::create_directories(m_cDir / "album");
    const std::string sFlac = Tone("album/1 song.flac", {"flac", "flac", 44100, 2, 0.6, 0});
    const std::string sPlain = Tone("album/2 plain.mp3", {"mp3", "libmp3lame", 44100, 1, 0.6, 128000});
    CProgramResult c = Zelk("player.img", {"-in", "--prepare", "-s", m_cDir / "album"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    // The plan says what the player will find in each file, and that it
    // plays it.
    std::vector<CPlanRow> acRow = PlanRows(c.sOut);
    ASSERT_EQ(acRow.size(), 2U) << c.sOut;
    for (size_t ui = 0; ui < acRow.size(); ui++) {
        EXPECT_EQ(acRow[ui].sAction, "upload");
        EXPECT_EQ(acRow[ui].sName, ui == 0 ? "1 song.mp3" : "2 plain.mp3");
        EXPECT_EQ(acRow[ui].sFinds.rfind("MPEG-1 Layer III, 128 kbps, 44.1 kHz, ", 0), 0U) << acRow[ui].sFinds;
        EXPECT_EQ(acRow[ui].sPlays, "yes");
    }
    EXPECT_EQ(ReadFile(Download("player.img", "2 plain.mp3")), ReadFile(sPlain));
    EXPECT_EQ(ReadTone(Download("player.img", "1 song.mp3")).eCodec, AV_CODEC_ID_MP3);
    // Run again: both are what the player holds, nothing is prepared again.
    c = Zelk("player.img", {"-v", "--prepare", "-s", m_cDir / "album"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(PlanLines(c.sOut), "keep 1 song.mp3\nkeep 2 plain.mp3\n") << c.sOut;
    acRow = PlanRows(c.sOut);
    ASSERT_EQ(acRow.size(), 2U) << c.sOut;
    EXPECT_EQ(acRow[1].sFinds.rfind("MPEG-1 Layer III, 128 kbps, 44.1 kHz, ", 0), 0U) << acRow[1].sFinds;
    EXPECT_NE(c.sOut.find(sFlac + " prepared earlier, from the cache\n"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.sOut.find("prepared as"), std::string::npos) << c.sOut;
}

// A prepared name too long for the player keeps its new extension and its
// whole characters, and two that become one are told apart, with -u as
// with -s.
TEST_F(PrepareTest, ALongNameKeepsItsExtensionAndIsToldApart) {
    // 106 bytes of stem, the first 99 the same, "é" at bytes 94-95.
    const std::string sStem1 = std::string(94, 'a') + "\xC3\xA9" + std::string(9, 'b') + "1";
    const std::string sStem2 = std::string(94, 'a') + "\xC3\xA9" + std::string(9, 'b') + "2";
    const std::string s1 = Tone(sStem1 + ".flac", {"flac", "flac", 44100, 2, 0.5, 0});
    const std::string s2 = Tone(sStem2 + ".flac", {"flac", "flac", 44100, 2, 0.6, 0});
    const std::vector<std::string> asStored = {std::string(94, 'a') + ".mp3", std::string(91, 'a') + " (2).mp3"};
    for (const char* pszSwitch : {"-u", "-s"}) {
        SCOPED_TRACE(pszSwitch);
        std::vector<std::string> asArg = {"-in", "--prepare", pszSwitch, s1};
        if (pszSwitch[1] == 'u') {
            asArg.push_back(s2);
        } else {
            const std::string sList = m_cDir / "list.txt";
            WriteFile(sList, s1 + "\n" + s2 + "\n");
            asArg.back() = sList;
        }
        CProgramResult c = Zelk("player.img", asArg);
        ASSERT_EQ(c.iStatus, 1) << c.sOut;
        const double adSeconds[] = {0.5, 0.6};
        for (size_t ui = 0; ui < asStored.size(); ui++) {
            CToneFound cFound = ReadTone(Download("player.img", asStored[ui]));
            EXPECT_NEAR(static_cast<double>(cFound.lSamples) / cFound.iRate, adSeconds[ui], 1152.0 / 44100)
                << asStored[ui];
        }
    }
}

// A sync prepares by default: forgetting --prepare keeps the files it
// prepared, a first sync without it stores them playable, and --raw sends
// the sources as they are (and does not go with --prepare).
TEST_F(PrepareTest, ASyncPreparesWithoutBeingAsked) {
    std::filesystem::create_directories(m_cDir / "album");
    const std::string sFlac = Tone("album/1 song.flac", {"flac", "flac", 44100, 2, 0.6, 0});
    const std::string sShop = Tone("album/2 shop.mp3", {"mp3", "libmp3lame", 44100, 2, 0.6, 128000}, g_cTags);
    const std::string sPlain = Tone("album/3 plain.mp3", {"mp3", "libmp3lame", 44100, 1, 0.6, 128000});
    ASSERT_FALSE(StartsWithLayer3Frame(ReadFile(sShop))) << "the tags come first";
    const std::string sAlbum = m_cDir / "album";
    CProgramResult c = Zelk("player.img", {"-in", "--prepare", "-s", sAlbum});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    c = Zelk("player.img", {"-s", sAlbum});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("sync: 3 kept, 0 uploaded (0 KB), 0 deleted, order unchanged"), std::string::npos) << c.sOut;
    EXPECT_EQ(c.sErr, "");
    // --raw: the two that were changed go back to their sources.
    c = Zelk("player.img", {"-n", "--raw", "-s", sAlbum});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("sync: 1 kept, 2 uploaded ("), std::string::npos) << c.sOut;
    EXPECT_NE(PlanLines(c.sOut).find("upload 1 song.flac ("), std::string::npos) << c.sOut;
    EXPECT_NE(c.sErr.find("'" + sFlac + "' is FLAC audio"), std::string::npos) << c.sErr;

    c = Zelk("fresh.img", {"-in", "-s", sAlbum, "-d"});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(PlanLines(c.sOut).find("upload 1 song.mp3 ("), std::string::npos) << c.sOut;
    for (const char* pszName : {"1 song.mp3", "2 shop.mp3", "3 plain.mp3"}) {
        SCOPED_TRACE(pszName);
        EXPECT_TRUE(StartsWithLayer3Frame(ReadFile(Download("fresh.img", pszName))));
    }
    EXPECT_EQ(ReadFile(Download("fresh.img", "3 plain.mp3")), ReadFile(sPlain));
    EXPECT_EQ(ReadTags(Download("fresh.img", "2 shop.mp3")).sTitle, g_cTags.sTitle);

    c = Zelk("fresh.img", {"--raw", "--prepare", "-s", sAlbum});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "--raw does not go with --prepare or --fit\n");
}

// --fit on a 2 MB card (63 blocks for files): three 256 kbps files and one
// at 128 kbps need 84 blocks. At 160 kbps, the highest bitrate at which
// they fit, the three are encoded once each; the fourth stays as it is, no
// file above its own. A rerun keeps them all and encodes nothing. A list
// that does not fit even at 32 kbps is said so, and with --fill it is
// fitted at 32 kbps and filled after.
TEST_F(PrepareTest, FitEncodesAListTooLargeAtTheBitrateAtWhichItFits) {
    CEmuOptions cOptions;
    cOptions.iCardDeviceCode = 0xEA;
    char szReason[256];
    ASSERT_TRUE(CEmuPort::CreateImage((m_cDir / "card.img").c_str(), cOptions, szReason, sizeof(szReason))) << szReason;
    std::filesystem::create_directories(m_cDir / "fit");
    // Three rates: three sources, not one.
    Tone("fit/1 a.mp3", {"mp3", "libmp3lame", 44100, 2, 24.0, 256000});
    Tone("fit/2 b.mp3", {"mp3", "libmp3lame", 48000, 2, 24.0, 256000});
    Tone("fit/3 c.mp3", {"mp3", "libmp3lame", 32000, 2, 24.0, 256000});
    const std::string sQuiet = Tone("fit/4 d.mp3", {"mp3", "libmp3lame", 44100, 2, 24.0, 128000});
    const std::string sFolder = m_cDir / "fit";
    ASSERT_EQ(Zelk("card.img", {"-x", "-in"}).iStatus, 1);
    CProgramResult c = Zelk("card.img", {"-x", "-s", sFolder});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_NE(c.sOut.find("list does not fit: 21 32 KB blocks missing\n"), std::string::npos) << c.sOut;

    c = Zelk("card.img", {"-x", "--fit", "-s", sFolder});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sOut.rfind("fit: 3 of 4 files encoded at 160 kbps, the highest bitrate at which the list fits\n", 0),
              0U)
        << c.sOut;
    EXPECT_EQ(CacheFiles().size(), 3U) << "one encoding each";
    for (const std::string sName : {"1 a.mp3", "2 b.mp3", "3 c.mp3"}) {
        SCOPED_TRACE(sName);
        std::string sGot = m_cDir / ("got/" + sName);
        std::filesystem::create_directories(m_cDir / "got");
        ASSERT_EQ(Zelk("card.img", {"-x", "-g", sGot}).iStatus, 1);
        EXPECT_EQ(ReadTone(sGot).lBitRate, 160000);
    }
    const std::string sGotQuiet = m_cDir / "got/4 d.mp3";
    ASSERT_EQ(Zelk("card.img", {"-x", "-g", sGotQuiet}).iStatus, 1);
    EXPECT_EQ(ReadFile(sGotQuiet), ReadFile(sQuiet));

    c = Zelk("card.img", {"-x", "--fit", "-s", sFolder});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_NE(c.sOut.find("sync: 4 kept, 0 uploaded (0 KB), 0 deleted"), std::string::npos) << c.sOut;
    EXPECT_EQ(CacheFiles().size(), 3U);

    // Noise that no bitrate makes smaller, after the songs.
    WriteFile(m_cDir / "fit/5 noise.mp3", Pattern(60 * 32768, 5));
    c = Zelk("card.img", {"-x", "--fit", "-n", "-s", sFolder});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut.rfind("fit: the list does not fit even at 32 kbps\n", 0), 0U) << c.sOut;
    EXPECT_NE(c.sOut.find("list does not fit: "), std::string::npos) << c.sOut;
    c = Zelk("card.img", {"-x", "--fit", "--fill", "-s", sFolder});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sOut.rfind(
                  "fit: 4 of 5 files encoded at 32 kbps; even so the list does not fit, --fill takes what does\n", 0),
              0U)
        << c.sOut;
    EXPECT_NE(PlanLines(c.sOut).find("left out 5 noise.mp3"), std::string::npos) << c.sOut;
    ASSERT_EQ(Zelk("card.img", {"-x", "-g", m_cDir / "got/1 a.mp3"}).iStatus, 1);
    EXPECT_EQ(ReadTone(m_cDir / "got/1 a.mp3").lBitRate, 32000);

    c = Zelk("card.img", {"--raw", "--fit", "-s", sFolder});
    EXPECT_EQ(c.iStatus, 0);
    EXPECT_EQ(c.sOut, "--raw does not go with --prepare or --fit\n");
}

// Names that libavformat would take for a protocol: the file of that name
// is what is decoded, not standard input (which holds another tone) and
// not the network (nothing listens on the port).
TEST_F(PrepareTest, ANameLikeAUrlIsTheFileOfThatName) {
    const std::string sStdin = Tone("stdin.flac", {"flac", "flac", 48000, 1, 2.0, 0});
    std::filesystem::create_directories(m_cDir / "http:/127.0.0.1:18080");
    // Two lengths: the second is not the first one's cache entry.
    for (const auto& cCase : {std::make_pair("pipe:0", 0.7), std::make_pair("http://127.0.0.1:18080/x.flac", 0.9)}) {
        const char* pszName = cCase.first;
        SCOPED_TRACE(pszName);
        Tone(pszName, {"flac", "flac", 44100, 2, cCase.second, 0});
        // Run in the folder, so that the name stays as given.
        int iOut = OutputFile(), iErr = OutputFile();
        CProgramResult c = WaitProgram(StartProgram(ZELK_BIN, {"-e", "player.img", "-in", "--prepare", "-u", pszName},
                                                    Env(), iOut, iErr, m_cDir.Path(), sStdin),
                                       iOut, iErr);
        ASSERT_EQ(c.iStatus, 1) << c.sOut << c.sErr;
        CToneFound cFound = ReadTone(Download("player.img", PreparedName(pszName)));
        EXPECT_EQ(cFound.iRate, 44100);
        EXPECT_EQ(cFound.iChannels, 2);
        EXPECT_NEAR(static_cast<double>(cFound.lSamples) / cFound.iRate, cCase.second, 1152.0 / 44100);
    }
}

// What a source would become is bounded by what the player can take: a
// header that says 1 Hz is more than 10 hours, a longer file more than the
// free memory; a device is no file. Each ends in one line naming it, and
// nothing is kept of it.
TEST_F(PrepareTest, ASourceBeyondWhatThePlayerTakesIsRefusedInOneLine) {
    const std::string sOneHertz = m_cDir / "one hertz.wav";
    WriteFile(sOneHertz, Wav(1, 1, 16, 345 * 1024));
    // 15 minutes at 2 kHz: 36 MB at 320 kbps, the internal memory holds 32.
    const std::string sLong = m_cDir / "long.wav";
    WriteFile(sLong, Wav(2000, 1, 8, 900 * 2000));
    const std::string sRefusedDevice = "unable to open '/dev/zero' for read\n";
    const struct {
        std::string sSource;
        const char* pszKbps;
        std::string sReason;
        std::string sUploadOut;  // what the upload list says, when not the same
    } acCase[] = {
        {sOneHertz, "--prepare", "it holds more than 10 hours of audio", ""},
        {sLong, "--prepare=320", "it would take more than 32736 KB, all the player has room for", ""},
        // The upload's own check comes first, for a sync's list too.
        {"/dev/zero", "--prepare", "not a regular file", sRefusedDevice},
    };
    ASSERT_EQ(Zelk("player.img", {"-in"}).iStatus, 1);
    const std::string sList = m_cDir / "list.txt";
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.sSource);
        WriteFile(sList, c.sSource + "\n");
        const std::string sLine = "unable to prepare '" + c.sSource + "': " + c.sReason + "\n";
        for (const char* pszSwitch : {"-f", "-s"}) {
            CProgramResult cRun = Zelk("player.img", {c.pszKbps, pszSwitch, sList});
            EXPECT_EQ(cRun.iStatus, 0);
            EXPECT_EQ(cRun.sOut, !c.sUploadOut.empty() ? c.sUploadOut : sLine) << pszSwitch;
            EXPECT_TRUE(CacheFiles().empty());
        }
    }
    // Named with -u, a device is no file to upload.
    CProgramResult cRun = Zelk("player.img", {"--prepare", "-u", "/dev/zero"});
    EXPECT_EQ(cRun.iStatus, 0);
    EXPECT_EQ(cRun.sOut, sRefusedDevice);
}

// MP3 that lies about its tag or stops short: the frames found are what
// is stored, a lone header the decoder refuses in one line.
TEST_F(PrepareTest, HostileMp3IsTidiedToItsFramesOrRefused) {
    const std::string sFrames = MpegFrames(2000, 1);
    const std::string sLie = m_cDir / "lie.mp3";
    WriteFile(sLie, std::string("ID3\x04\0\0\x7F\x7F\x7F\x7F", 10) + sFrames);
    const std::string sCut = m_cDir / "cut.mp3";
    WriteFile(sCut, MpegFrames(1000, 3));
    const std::string sLone = m_cDir / "lone.mp3";
    WriteFile(sLone, MpegFrames(4, 2) + std::string(300, '\0'));
    CProgramResult c = Zelk("player.img", {"-in", "--prepare", "-u", sLie, sCut});
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    // The tag's bytes go; an ID3v1 tag may follow what TagLib made of it.
    const std::string sGot = ReadFile(Download("player.img", "lie.mp3"));
    EXPECT_EQ(sGot.substr(0, sFrames.size()), sFrames);
    EXPECT_TRUE(sGot.size() == sFrames.size() || sGot.size() == sFrames.size() + 128) << sGot.size();
    EXPECT_EQ(ReadFile(Download("player.img", "cut.mp3")), ReadFile(sCut));
    c = Zelk("player.img", {"--prepare", "-u", sLone});
    EXPECT_EQ(c.iStatus, 0);
    const std::string sLine = "unable to prepare '" + sLone + "': ";
    EXPECT_EQ(c.sOut.rfind(sLine, 0), 0U) << c.sOut;
    EXPECT_EQ(c.sOut.find('\n'), c.sOut.size() - 1) << c.sOut;
}

// Ctrl-C or a TERM while a file is being encoded: the run ends through its
// clean-up, nothing of the file in the cache, no temporary file anywhere.
TEST_F(PrepareTest, AStopWhileEncodingKeepsNothing) {
    // Ten minutes of 16-bit stereo: seconds of encoding, far more than the
    // signal needs to arrive.
    const std::string sSource = m_cDir / "long.wav";
    WriteFile(sSource, Wav(44100, 2, 16, 600 * 44100 * 4));
    const std::string sCache = m_cHome / "cache/zelk";
    std::filesystem::create_directories(sCache);
    ASSERT_EQ(Zelk("player.img", {"-in"}).iStatus, 1);
    for (int iSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(iSignal);
        // The cache's new file appears once the encoding has begun.
        const int iNotify = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(iNotify, sCache.c_str(), IN_CREATE), 0);
        int iOut = OutputFile(), iErr = OutputFile();
        pid_t iPid =
            StartProgram(ZELK_BIN, {"-e", m_cDir / "player.img", "--prepare", "-u", sSource}, Env(), iOut, iErr);
        struct pollfd cPoll = {iNotify, POLLIN, 0};
        EXPECT_EQ(poll(&cPoll, 1, 60000), 1) << "no cache file was begun";
        close(iNotify);
        kill(iPid, iSignal);
        CProgramResult c = WaitProgram(iPid, iOut, iErr);
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(c.sOut, "operation interrupted\n");
        EXPECT_TRUE(ListNames(sCache).empty());
        EXPECT_EQ(Zelk("player.img", {"-d"}).sOut.find("long"), std::string::npos);
    }
}

// -v says on standard error what was done to each file prepared now;
// without -v nothing new is printed, and a file from the cache needs no
// such line.
TEST_F(PrepareTest, VerboseSaysWhatWasDoneToEachFile) {
    const std::string sFlac = Tone("05 Cinq.flac", {"flac", "flac", 44100, 2, 0.5, 0});
    const std::string sOgg = Tone("six.ogg", {"ogg", "libvorbis", 48000, 1, 0.5, 0});
    const std::string sPlain = Tone("plain.mp3", {"mp3", "libmp3lame", 44100, 1, 0.5, 128000});
    const std::string sTagged = Tone("tagged.mp3", {"mp3", "libmp3lame", 32000, 1, 0.5, 64000}, g_cTags);
    const std::string sFrames = "MPEG-1 Layer III, ";
    const std::string sDone = "'" + sFlac + "' \u2192 '05 Cinq.mp3', decoded FLAC 44.1 kHz, 128 kbps CBR\n'" + sOgg +
                              "' \u2192 'six.mp3', decoded Vorbis 48 kHz, 128 kbps CBR\n'" + sPlain +
                              "' \u2192 'plain.mp3', uploaded as it is, " + sFrames + "128 kbps, 44.1 kHz, mono\n'" +
                              sTagged + "' \u2192 'tagged.mp3', tags taken off, frames kept, " + sFrames +
                              "64 kbps, 32 kHz, mono\n";
    ASSERT_EQ(Zelk("player.img", {"-in"}).iStatus, 1);
    const std::vector<std::string> asUpload = {"-u", sFlac, sOgg, sPlain, sTagged};
    std::vector<std::string> asArg = {"-v", "--prepare"};
    asArg.insert(asArg.end(), asUpload.begin(), asUpload.end());
    CProgramResult c = Zelk("player.img", asArg);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr, sDone);
    // Again: the three prepared files come from the cache; the plain one,
    // never kept, is looked at again.
    c = Zelk("player.img", asArg);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr,
              "'" + sPlain + "' \u2192 'plain.mp3', uploaded as it is, " + sFrames + "128 kbps, 44.1 kHz, mono\n");
    // Without -v: nothing on standard error, standard output as before.
    ASSERT_EQ(Zelk("player.img", {"-in"}).iStatus, 1);
    asArg.erase(asArg.begin());
    c = Zelk("player.img", asArg);
    ASSERT_EQ(c.iStatus, 1) << c.sOut;
    EXPECT_EQ(c.sErr, "");
    EXPECT_EQ(c.sOut, "");
}

TEST_F(PrepareTest, AnUnknownBitrateIsRefusedBeforeThePlayer) {
    // 100 is not a Layer III bitrate, and "128k" has text after the number. 4294967424 is 2^32 +
    // 128, which would turn into a valid 128 if it were cut to 32 bits.
    for (const char* psz : {"--prepare=100", "--prepare=0", "--prepare=", "--prepare=128k", "--prepare=4294967424"}) {
        CProgramResult c = Zelk("player.img", {psz, "-d"});
        EXPECT_EQ(c.iStatus, 0) << psz;
        // Searching backwards from position 0 can only match at the very start, so the message
        // must open the output.
        EXPECT_EQ(c.sOut.rfind("unknown bitrate '", 0), 0U) << c.sOut;
        struct stat cStat;
        // The image does not exist at the start of the test, so a successful stat would mean that
        // the run got as far as creating it.
        EXPECT_NE(stat((m_cDir / "player.img").c_str(), &cStat), 0) << "the player was touched";
    }
}

#else

// Without the libraries --prepare is refused in one line, before the
// player is touched.
TEST(PrepareTest, ABuildWithoutTheLibrariesSaysSoAndSendsNothing) {
    // The image, the temporary files and the cache all lie in this one folder, so a single listing
    // at the end covers them.
    CTempDir cDir;
    for (const char* psz : {"--prepare", "--prepare=128"}) {
        CProgramResult c = RunProgram(ZELK_BIN, {"-e", cDir / "player.img", psz, "-u", ZELK_BIN, "-d"},
                                      {{"TMPDIR", cDir.Path()}, {"XDG_CACHE_HOME", cDir / "cache"}});
        // The comparison is with the whole output, so the listing asked for with -d must not
        // appear either.
        EXPECT_EQ(c.sOut, "this build cannot prepare audio\n") << psz;
        EXPECT_EQ(c.iStatus, 0);
        EXPECT_EQ(ListNames(cDir.Path()), std::vector<std::string>()) << "the player or the upload list was left";
    }
}

// Shows up as skipped in the results, so a run without the audio tests cannot be mistaken for one
// where they passed.
TEST(PrepareTest, NeedsTheAudioLibraries) { GTEST_SKIP() << "built without FFmpeg, LAME and TagLib"; }

#endif

}  // namespace
