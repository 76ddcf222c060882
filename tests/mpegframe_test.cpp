// The frame header read from its fields, the first confirmed frame, and
// what a file's start and a stored property are said to be.
#include "zelk/audio/mpegframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/mpeg_audio.h"

namespace {

std::vector<UCHAR> Bytes(const std::string& s) { return std::vector<UCHAR>(s.begin(), s.end()); }

// The start of a file of llSizeFile bytes (0: the start is the whole file).
std::string Describe(const std::string& s, long long llSizeFile, BOOL& bFrame) {
    if (llSizeFile == 0) llSizeFile = static_cast<long long>(s.size());
    return DescribeStart(reinterpret_cast<const UCHAR*>(s.data()), s.size(), llSizeFile, bFrame);
}

// An ID3v2.4 header whose size field (7 bits a byte) gives a tag of
// uiSize bytes in all.
std::string Id3v2Header(size_t uiSize) {
    size_t uiBody = uiSize - 10;
    std::string s = "ID3";
    s += {'\x04', '\x00', '\x00'};
    for (int iShift = 21; iShift >= 0; iShift -= 7) s += static_cast<char>((uiBody >> iShift) & 0x7F);
    return s;
}

// The first page of an Ogg stream, one segment holding the packet.
std::string OggPage(const std::string& sPacket) {
    std::string s = "OggS";
    s += std::string(22, '\0');
    s += '\x01';
    s += static_cast<char>(sPacket.size());
    return s + sPacket;
}

TEST(MpegFrameTest, BrokenFieldsAreRefused) {
    // The commonest header, then one field at a time made reserved or
    // unusable.
    const UCHAR aucGood[4] = {0xFF, 0xFB, 0x90, 0x64};
    CMpegFrame cFrame;
    ASSERT_TRUE(ParseMpegHeader(aucGood, cFrame));
    const struct {
        const char* pszWhat;
        int iByte;
        UCHAR ucAnd, ucOr;
    } acCase[] = {
        {"sync", 1, 0x1F, 0x00},
        {"reserved version", 1, 0xE7, 0x08},
        {"reserved layer", 1, 0xF9, 0x00},
        {"free format", 2, 0x0F, 0x00},
        {"bitrate 15", 2, 0x0F, 0xF0},
        {"reserved rate", 2, 0xF3, 0x0C},
        {"reserved emphasis", 3, 0xFC, 0x02},
    };
    for (const auto& c : acCase) {
        UCHAR auc[4] = {aucGood[0], aucGood[1], aucGood[2], aucGood[3]};
        auc[c.iByte] = static_cast<UCHAR>((auc[c.iByte] & c.ucAnd) | c.ucOr);
        EXPECT_FALSE(ParseMpegHeader(auc, cFrame)) << c.pszWhat;
    }
}

TEST(MpegFrameTest, FileStartsAreNamed) {
    const std::string sFrames = MpegFrames(8192, 3);
    const struct {
        const char* pszWhat;
        std::string sData;
        bool bFrame;
        const char* pszText;
        long long llSizeFile = 0;  // 0: the data is the whole file
    } acCase[] = {
        {"frames", sFrames, true, "MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo"},
        {"large ID3v2", Id3v2Header(312 * 1024) + sFrames, false, "begins with an ID3v2 tag of 312 KB", 400 * 1024},
        // The largest size the field can say, in a file of 400 KB.
        {"lying ID3v2", Id3v2Header(0x0FFFFFFF + 10) + sFrames, false,
         "begins with an ID3v2 tag that claims 262144 KB, more than the file", 400 * 1024},
        {"ID3v2 of the whole file", Id3v2Header(8192 + 10) + sFrames, false, "begins with an ID3v2 tag of 8 KB"},
        {"small ID3v2", Id3v2Header(600) + sFrames, false, "begins with an ID3v2 tag of 600 bytes"},
        {"FLAC", "fLaC" + Pattern(400, 4), false, "is FLAC audio"},
        {"Ogg Vorbis", OggPage(std::string("\x01vorbis") + Pattern(23, 5)), false, "is Ogg Vorbis audio"},
        {"Opus", OggPage("OpusHead" + Pattern(11, 6)), false, "is Opus audio"},
        {"other Ogg", OggPage("fishead" + Pattern(30, 6)), false, "is an Ogg file"},
        {"WAV", "RIFF" + Pattern(4, 7) + "WAVEfmt " + Pattern(100, 7), false, "is WAV audio"},
        {"MP4", std::string("\0\0\0\x20", 4) + "ftypM4A " + Pattern(100, 8), false,
         "is an MP4 file (AAC or ALAC audio, or video)"},
        {"ADTS", std::string("\xFF\xF1\x50\x80", 4) + Pattern(400, 9), false, "is AAC audio (ADTS)"},
        {"lone header", sFrames.substr(0, 4) + std::string(1000, '\0'), false,
         "begins with an MPEG audio header that no next frame confirms"},
        {"data before frames", std::string(100, '\0') + sFrames, false,
         "begins with 100 bytes before its first MPEG audio frame"},
        {"text", "just some text, and more of it\n", false, "is not audio"},
    };
    for (const auto& c : acCase) {
        BOOL bFrame = !c.bFrame;
        EXPECT_EQ(Describe(c.sData, c.llSizeFile, bFrame), c.pszText) << c.pszWhat;
        EXPECT_EQ(bFrame, c.bFrame ? TRUE : FALSE) << c.pszWhat;
    }
}

TEST(MpegFrameTest, AFrameCutShortIsNotConfirmedUnlessTheFileEndsThere) {
    const std::string sFrames = MpegFrames(417, 3);
    CMpegFrame cFrame;
    size_t uiPos = 99;
    // One whole frame and the file's end: confirmed.
    ASSERT_TRUE(FindFirstFrame(reinterpret_cast<const UCHAR*>(sFrames.data()), sFrames.size(), uiPos, cFrame));
    EXPECT_EQ(uiPos, 0u);
    EXPECT_EQ(cFrame.uiLength, 417u);
    // Only the first part of a longer file read: the end is not the file's.
    BOOL bFrame = TRUE;
    DescribeStart(reinterpret_cast<const UCHAR*>(sFrames.data()), sFrames.size(), 100000, bFrame);
    EXPECT_FALSE(bFrame);
    // A frame cut short.
    EXPECT_FALSE(FindFirstFrame(reinterpret_cast<const UCHAR*>(sFrames.data()), sFrames.size() - 1, uiPos, cFrame));
}

// The directory keeps the file's first four bytes reversed: what the
// upload stores must read back as the file's header.
class MpegPropertyTest : public CFsEmuTest {};

TEST_F(MpegPropertyTest, StoredPropertyDescribesTheFilesFirstFrame) {
    const struct {
        const char* pszName;
        std::string sData;
        const char* pszText;
    } acCase[] = {
        {"song.mp3", MpegFrames(5000, 1), "MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo"},
        {"tagged.mp3", Id3v2Header(2000) + MpegFrames(5000, 2), "no MPEG audio frame (an ID3v2 tag)"},
        {"song.flac", "fLaC" + Pattern(5000, 3), "no MPEG audio frame (FLAC audio)"},
        {"song.ogg", OggPage("OpusHead" + Pattern(5000, 6)), "no MPEG audio frame (an Ogg stream)"},
    };
    UINT uiEntry = 0;
    for (const auto& c : acCase) {
        ASSERT_TRUE(Upload(WriteHostFile(c.pszName, Bytes(c.sData)))) << c.pszName;
        EXPECT_EQ(DescribeProperty(Dir().m_acDirEntry[uiEntry].m_aucProperty), c.pszText) << c.pszName;
        uiEntry += 1;
    }
}

// Every frame of LAME's output read from its header: the walk by the
// lengths must land on each next header and end at the file's end, for
// every version, with and without padding.
TEST(MpegFrameTest, LameFramesWalkFromHeaderToHeader) {
#ifndef ZELK_HAVE_AUDIO
    GTEST_SKIP() << "built without the audio libraries";
#else
    const struct {
        int iKbps, iRate, iChannels;
        MPEG_mode eMode;
        int iVersion, iModeExpected;
        const char* pszText;
    } acCase[] = {
        {128, 44100, 2, JOINT_STEREO, MPEG_VERSION1, MPEG_MODE_JOINTSTEREO,
         "MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo"},
        {320, 48000, 2, STEREO, MPEG_VERSION1, MPEG_MODE_STEREO, "MPEG-1 Layer III, 320 kbps, 48 kHz, stereo"},
        {32, 32000, 1, MONO, MPEG_VERSION1, MPEG_MODE_MONO, "MPEG-1 Layer III, 32 kbps, 32 kHz, mono"},
        {64, 22050, 2, JOINT_STEREO, MPEG_VERSION2, MPEG_MODE_JOINTSTEREO,
         "MPEG-2 Layer III, 64 kbps, 22.05 kHz, joint stereo"},
        {160, 24000, 2, STEREO, MPEG_VERSION2, MPEG_MODE_STEREO, "MPEG-2 Layer III, 160 kbps, 24 kHz, stereo"},
        {8, 8000, 1, MONO, MPEG_VERSION25, MPEG_MODE_MONO, "MPEG-2.5 Layer III, 8 kbps, 8 kHz, mono"},
        {32, 11025, 2, STEREO, MPEG_VERSION25, MPEG_MODE_STEREO, "MPEG-2.5 Layer III, 32 kbps, 11.025 kHz, stereo"},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszText);
        CTone cTone;
        cTone.iKbps = c.iKbps;
        cTone.iSampleRate = c.iRate;
        cTone.iChannels = c.iChannels;
        cTone.eMode = c.eMode;
        cTone.dSeconds = 0.5;
        std::vector<UCHAR> auc = EncodeTone(cTone);
        ASSERT_FALSE(auc.empty());
        CMpegFrame cFirst;
        size_t uiPos = 99;
        ASSERT_TRUE(FindFirstFrame(auc.data(), auc.size(), uiPos, cFirst));
        EXPECT_EQ(uiPos, 0u);
        EXPECT_EQ(cFirst.iVersion, c.iVersion);
        EXPECT_EQ(cFirst.iLayer, 3);
        EXPECT_EQ(cFirst.uiBitrate, static_cast<UINT>(c.iKbps));
        EXPECT_EQ(cFirst.uiSampleRate, static_cast<UINT>(c.iRate));
        EXPECT_EQ(cFirst.iMode, c.iModeExpected);
        EXPECT_EQ(DescribeFrame(cFirst), c.pszText);
        UINT uiSamples = 0;
        for (uiPos = 0; uiPos < auc.size();) {
            CMpegFrame cFrame;
            ASSERT_TRUE(uiPos + 4 <= auc.size() && ParseMpegHeader(&auc[uiPos], cFrame)) << "at " << uiPos;
            EXPECT_EQ(cFrame.uiBitrate, cFirst.uiBitrate);
            EXPECT_EQ(cFrame.uiSampleRate, cFirst.uiSampleRate);
            uiSamples += cFrame.uiSamples;
            uiPos += cFrame.uiLength;
        }
        EXPECT_EQ(uiPos, auc.size());
        // The encoder adds its delay and padding, never less than the tone.
        EXPECT_GE(uiSamples, static_cast<UINT>(c.iRate / 2));
    }
#endif
}

// A header inside other data that no second header confirms is passed
// over for the real first frame.
TEST(MpegFrameTest, FirstFrameIsTheConfirmedOne) {
#ifndef ZELK_HAVE_AUDIO
    GTEST_SKIP() << "built without the audio libraries";
#else
    std::vector<UCHAR> aucTone = EncodeTone(CTone());
    std::vector<UCHAR> auc = MakeBytes(300, 11);
    for (UCHAR& uc : auc)
        if (uc == 0xFF) uc = 0;
    // A lone header 50 bytes in, its next frame nowhere.
    const UCHAR aucHeader[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::copy(aucHeader, aucHeader + 4, auc.begin() + 50);
    auc.insert(auc.end(), aucTone.begin(), aucTone.end());
    CMpegFrame cFrame;
    size_t uiPos = 0;
    ASSERT_TRUE(FindFirstFrame(auc.data(), auc.size(), uiPos, cFrame));
    EXPECT_EQ(uiPos, 300u);
#endif
}

}  // namespace
