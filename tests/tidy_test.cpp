// The tidy of an MPEG-1 Layer III file: every tag before the first frame
// and after the last removed, the frames kept byte for byte, an ID3v1 tag
// at the end from what the removed tags said.
#include "zelk/audio/tidy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/mpeg_audio.h"
#include "support/temp_dir.h"

#ifdef ZELK_HAVE_AUDIO
#include <id3v1tag.h>
#endif

namespace {

#ifdef ZELK_HAVE_AUDIO
std::vector<UCHAR> Bytes(const std::string& s) { return std::vector<UCHAR>(s.begin(), s.end()); }
std::string Text(const std::vector<UCHAR>& auc) { return std::string(auc.begin(), auc.end()); }

// The tidy as a preparation runs it: the audio found, then the frames
// copied, read and written in pieces.
BOOL TidyBytes(const std::vector<UCHAR>& aucSource, std::vector<UCHAR>& aucTidy, std::string& sReason) {
    CMemoryReader cSource(aucSource.data(), aucSource.size());
    CMpegAudio cAudio;
    EXPECT_TRUE(FindMpegAudio(cSource, cAudio));
    CMemorySink cSink;
    const BOOL bTidied = TidyMpeg(cSource, cAudio, cSink, sReason);
    aucTidy = cSink.m_auc;
    return bTidied;
}

void PutLE32(std::string& s, UINT ui) {
    for (int i = 0; i < 4; i++) s += static_cast<char>((ui >> (8 * i)) & 0xFF);
}

// An APE v2 tag with one item; bHeader puts a header before it (as a tag
// at a file's start has), the footer is always there.
std::string ApeTag(bool bHeader) {
    std::string sItem;
    PutLE32(sItem, 5);
    PutLE32(sItem, 0);
    sItem += std::string("Title\0Hello", 11);
    auto fFrame = [&](UINT uiFlags) {
        std::string s = "APETAGEX";
        PutLE32(s, 2000);
        PutLE32(s, static_cast<UINT>(sItem.size() + 32));
        PutLE32(s, 1);
        PutLE32(s, uiFlags);
        return s + std::string(8, '\0');
    };
    const UINT uiHasHeader = bHeader ? 0x80000000U : 0;
    return (bHeader ? fFrame(uiHasHeader | 0x20000000U) : "") + sItem + fFrame(uiHasHeader);
}

// A Lyrics3 v2 block: its size field counts from LYRICSBEGIN to itself.
std::string Lyrics3v2() {
    std::string sBody = "LYRICSBEGININD0000210LYR00005la la";
    char szSize[8];
    snprintf(szSize, sizeof(szSize), "%06zu", sBody.size());
    return sBody + szSize + "LYRICS200";
}

class TidyTest : public ::testing::Test {
protected:
    // The tone with TagLib's tags written into it, as a player's owner has it.
    std::vector<UCHAR> Tagged(const std::vector<UCHAR>& aucTone, const CTags& cTags, bool bId3v2, bool bApe,
                              bool bId3v1) {
        std::string sPath = m_cDir / "tagged.mp3";
        WriteFile(sPath, Text(aucTone));
        EXPECT_TRUE(WriteTags(sPath, cTags, bId3v2, bApe, bId3v1));
        return Bytes(ReadFile(sPath));
    }
    CTempDir m_cDir;
};

CTags ShopTags() {
    CTags cTags;
    cTags.sTitle = "A Tone";
    cTags.sArtist = "The Oscillators";
    cTags.sAlbum = "Sine Waves";
    cTags.uiYear = 2019;
    cTags.uiTrack = 7;
    return cTags;
}

// The ID3v1 tag at the end of the data, read back by TagLib.
void ExpectId3v1(const std::vector<UCHAR>& auc, const CTags& cTags) {
    ASSERT_GE(auc.size(), 128u);
    ASSERT_EQ(std::string(auc.end() - 128, auc.end() - 125), "TAG");
    TagLib::ByteVector cBytes(reinterpret_cast<const char*>(&*(auc.end() - 128)), 128);
    // Read through a file-less tag: parse the rendered block.
    struct CParse : TagLib::ID3v1::Tag {
        void Read(const TagLib::ByteVector& c) { parse(c); }
    } cParse;
    cParse.Read(cBytes);
    EXPECT_EQ(cParse.title().to8Bit(true), cTags.sTitle);
    EXPECT_EQ(cParse.artist().to8Bit(true), cTags.sArtist);
    EXPECT_EQ(cParse.album().to8Bit(true), cTags.sAlbum);
    EXPECT_EQ(cParse.year(), cTags.uiYear);
    EXPECT_EQ(cParse.track(), cTags.uiTrack);
}
#endif

#ifdef ZELK_HAVE_AUDIO
TEST_F(TidyTest, ShopMp3WithACoverKeepsItsFramesAndGetsAnId3v1Tag) {
    const std::vector<UCHAR> aucTone = EncodeTone(CTone());
    CTags cTags = ShopTags();
    cTags.uiSizeCover = 300 * 1024;
    const std::vector<UCHAR> aucSource = Tagged(aucTone, cTags, true, false, false);
    ASSERT_GT(aucSource.size(), aucTone.size() + cTags.uiSizeCover);
    std::vector<UCHAR> aucTidy;
    std::string sReason;
    ASSERT_TRUE(TidyBytes(aucSource, aucTidy, sReason)) << sReason;
    ASSERT_EQ(aucTidy.size(), aucTone.size() + 128);
    // Starts with a frame header, and the frames are the source's.
    CMpegFrame cFrame;
    ASSERT_TRUE(ParseMpegHeader(aucTidy.data(), cFrame));
    EXPECT_EQ(std::vector<UCHAR>(aucTidy.begin(), aucTidy.end() - 128), aucTone);
    ExpectId3v1(aucTidy, cTags);
}

// Where the tags sit does not matter; the frames always come out whole and
// alone, an ID3v1 tag of the source's is kept as it was.
TEST_F(TidyTest, EveryTagLayoutLeavesTheFramesAlone) {
    const std::vector<UCHAR> aucTone = EncodeTone(CTone());
    const CTags cTags = ShopTags();
    const struct {
        const char* pszWhat;
        bool bId3v2, bApe, bId3v1;
        std::string sBefore, sAfter;  // hand-built around the tagged file
        bool bExpectId3v1;
    } acCase[] = {
        {"no tags", false, false, false, "", "", false},
        {"ID3v2", true, false, false, "", "", true},
        {"ID3v2 and APE at the end", true, true, false, "", "", true},
        {"APE and ID3v1 at the end", false, true, true, "", "", true},
        {"ID3v1 only", false, false, true, "", "", true},
        {"APE at the start", false, false, false, ApeTag(true), "", true},
        {"data before the first frame", false, false, false, std::string(333, '\0'), "", false},
        {"Lyrics3 at the end", false, false, false, "", Lyrics3v2(), false},
        {"APE without header at the end", false, false, false, "", ApeTag(false), true},
    };
    for (const auto& c : acCase) {
        SCOPED_TRACE(c.pszWhat);
        std::vector<UCHAR> aucSource =
            (c.bId3v2 || c.bApe || c.bId3v1) ? Tagged(aucTone, cTags, c.bId3v2, c.bApe, c.bId3v1) : aucTone;
        aucSource.insert(aucSource.begin(), c.sBefore.begin(), c.sBefore.end());
        aucSource.insert(aucSource.end(), c.sAfter.begin(), c.sAfter.end());
        std::vector<UCHAR> aucTidy;
        std::string sReason;
        ASSERT_TRUE(TidyBytes(aucSource, aucTidy, sReason)) << sReason;
        const size_t uiTag = c.bExpectId3v1 ? 128 : 0;
        ASSERT_EQ(aucTidy.size(), aucTone.size() + uiTag);
        EXPECT_EQ(std::vector<UCHAR>(aucTidy.begin(), aucTidy.begin() + static_cast<long>(aucTone.size())), aucTone);
        if (c.bId3v1) {
            EXPECT_EQ(std::vector<UCHAR>(aucTidy.end() - 128, aucTidy.end()),
                      std::vector<UCHAR>(aucSource.end() - 128, aucSource.end()));
        }
        if (c.bId3v2 || c.bApe || c.bId3v1) {
            ExpectId3v1(aucTidy, cTags);
        } else if (c.bExpectId3v1) {
            // The hand-built APE tag names only the title.
            CTags cApe;
            cApe.sTitle = "Hello";
            ExpectId3v1(aucTidy, cApe);
        }
    }
}

TEST_F(TidyTest, OnlyMpeg1LayerIIIIsTidied) {
    CTone cTone;
    cTone.iSampleRate = 22050;
    cTone.iKbps = 64;
    std::vector<UCHAR> aucTidy;
    std::string sReason;
    EXPECT_FALSE(TidyBytes(EncodeTone(cTone), aucTidy, sReason));
    EXPECT_EQ(sReason, "MPEG-2 Layer III, 64 kbps, 22.05 kHz, joint stereo, not MPEG-1 Layer III");
    const std::vector<UCHAR> aucFlac = Bytes("fLaC" + Pattern(5000, 3));
    CMpegAudio cAudio;
    EXPECT_FALSE(FindMpegAudio(aucFlac.data(), aucFlac.size(), cAudio));
}

TEST_F(TidyTest, TheCapTellsWhatMustBeEncoded) {
    const struct {
        int iKbps;
        UINT uiCap;
        bool bTidyable;
    } acCase[] = {
        {320, 128, false}, {320, 320, true}, {320, 0, true}, {128, 128, true}, {96, 128, true},
    };
    for (const auto& c : acCase) {
        CTone cTone;
        cTone.iKbps = c.iKbps;
        cTone.bInfoFrame = TRUE;
        std::vector<UCHAR> auc = EncodeTone(cTone);
        CMpegAudio cAudio;
        ASSERT_TRUE(FindMpegAudio(auc.data(), auc.size(), cAudio));
        EXPECT_TRUE(cAudio.bFramesToEnd);
        EXPECT_EQ(cAudio.uiBitrateMax, static_cast<UINT>(c.iKbps));
        EXPECT_EQ(IsTidyable(cAudio, c.uiCap) ? true : false, c.bTidyable) << c.iKbps << " under " << c.uiCap;
    }
}
#else
TEST(TidyTest, NeedsTheAudioLibraries) { GTEST_SKIP() << "built without the audio libraries"; }
#endif

}  // namespace
