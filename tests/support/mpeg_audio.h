// MPEG audio for the tests. MpegFrames needs no library: frames of the
// commonest header (MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo)
// around pattern bytes, for tests of anything but the audio. With the
// audio libraries, real tones from LAME and tags written by TagLib.
#ifndef ZELK_TESTS_SUPPORT_MPEG_AUDIO_H
#define ZELK_TESTS_SUPPORT_MPEG_AUDIO_H

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "zelk/std.h"

#ifdef ZELK_HAVE_AUDIO
#include <apetag.h>
#include <attachedpictureframe.h>
#include <id3v1tag.h>
#include <id3v2tag.h>
#include <lame/lame.h>
#include <mpegfile.h>
#endif

// uiSize bytes of unpadded 417-byte frames, the last one cut where the
// size ends.
inline std::string MpegFrames(size_t uiSize, UINT uiSeed) {
    const UCHAR aucHeader[4] = {0xFF, 0xFB, 0x90, 0x64};
    const size_t uiLengthFrame = 417;
    std::string s = Pattern(uiSize, uiSeed);
    for (size_t uiPos = 0; uiPos < uiSize; uiPos += uiLengthFrame)
        for (size_t ui = 0; ui < 4 && uiPos + ui < uiSize; ui++) s[uiPos + ui] = static_cast<char>(aucHeader[ui]);
    return s;
}

#ifdef ZELK_HAVE_AUDIO
struct CTone {
    int iKbps = 128;
    int iSampleRate = 44100;
    int iChannels = 2;
    MPEG_mode eMode = JOINT_STEREO;  // MONO with one channel
    double dSeconds = 1.0;
    BOOL bInfoFrame = FALSE;  // LAME's Info frame first, as its encoder writes
};

// A constant-bitrate MP3 of a 440 Hz tone (660 Hz on the right), as LAME
// writes it: frames only, no tag.
inline std::vector<UCHAR> EncodeTone(const CTone& cTone) {
    lame_global_flags* pcLame = lame_init();
    lame_set_in_samplerate(pcLame, cTone.iSampleRate);
    lame_set_out_samplerate(pcLame, cTone.iSampleRate);
    lame_set_num_channels(pcLame, cTone.iChannels);
    lame_set_mode(pcLame, cTone.eMode);
    lame_set_VBR(pcLame, vbr_off);
    lame_set_brate(pcLame, cTone.iKbps);
    lame_set_bWriteVbrTag(pcLame, cTone.bInfoFrame ? 1 : 0);
    lame_set_write_id3tag_automatic(pcLame, 0);
    std::vector<UCHAR> aucOut;
    if (lame_init_params(pcLame) < 0) {
        lame_close(pcLame);
        return aucOut;
    }
    const int iCount = static_cast<int>(cTone.dSeconds * cTone.iSampleRate);
    std::vector<short> asLeft(static_cast<size_t>(iCount)), asRight(static_cast<size_t>(iCount));
    for (int i = 0; i < iCount; i++) {
        asLeft[static_cast<size_t>(i)] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * i / cTone.iSampleRate));
        asRight[static_cast<size_t>(i)] = static_cast<short>(8000 * std::sin(2 * M_PI * 660 * i / cTone.iSampleRate));
    }
    std::vector<UCHAR> aucBuffer(static_cast<size_t>(iCount) * 5 / 4 + 7200);
    int iSize = lame_encode_buffer(pcLame, asLeft.data(), asRight.data(), iCount, aucBuffer.data(),
                                   static_cast<int>(aucBuffer.size()));
    if (iSize >= 0) aucOut.assign(aucBuffer.begin(), aucBuffer.begin() + iSize);
    iSize = lame_encode_flush(pcLame, aucBuffer.data(), static_cast<int>(aucBuffer.size()));
    if (iSize >= 0) aucOut.insert(aucOut.end(), aucBuffer.begin(), aucBuffer.begin() + iSize);
    if (cTone.bInfoFrame) {
        // The Info frame is written over the first frame once the size is known.
        std::vector<UCHAR> aucInfo(aucOut.size());
        size_t uiInfo = lame_get_lametag_frame(pcLame, aucInfo.data(), aucInfo.size());
        if (uiInfo > 0 && uiInfo <= aucOut.size()) std::copy(aucInfo.begin(), aucInfo.begin() + uiInfo, aucOut.begin());
    }
    lame_close(pcLame);
    return aucOut;
}

struct CTags {
    std::string sTitle, sArtist, sAlbum;
    unsigned uiYear = 0, uiTrack = 0;
    size_t uiSizeCover = 0;  // bytes of a front cover picture; 0 for none
};

// Writes the tags as TagLib does into the MP3 file at sPath: an ID3v2.4
// tag at the start (with the cover), and with bApe an APE tag at the end
// and with bId3v1 an ID3v1 tag after it.
inline bool WriteTags(const std::string& sPath, const CTags& cTags, bool bId3v2, bool bApe, bool bId3v1) {
    TagLib::MPEG::File cFile(sPath.c_str(), false);
    if (!cFile.isValid()) return false;
    int iTags = 0;
    auto fSet = [&](TagLib::Tag* pcTag) {
        pcTag->setTitle(TagLib::String(cTags.sTitle, TagLib::String::UTF8));
        pcTag->setArtist(TagLib::String(cTags.sArtist, TagLib::String::UTF8));
        pcTag->setAlbum(TagLib::String(cTags.sAlbum, TagLib::String::UTF8));
        pcTag->setYear(cTags.uiYear);
        pcTag->setTrack(cTags.uiTrack);
    };
    if (bId3v2) {
        TagLib::ID3v2::Tag* pcTag = cFile.ID3v2Tag(true);
        fSet(pcTag);
        if (cTags.uiSizeCover != 0) {
            std::string sCover = Pattern(cTags.uiSizeCover, 77);
            auto* pcPicture = new TagLib::ID3v2::AttachedPictureFrame;
            pcPicture->setMimeType("image/jpeg");
            pcPicture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
            pcPicture->setPicture(TagLib::ByteVector(sCover.data(), static_cast<unsigned int>(sCover.size())));
            pcTag->addFrame(pcPicture);
        }
        iTags |= TagLib::MPEG::File::ID3v2;
    }
    if (bApe) {
        fSet(cFile.APETag(true));
        iTags |= TagLib::MPEG::File::APE;
    }
    if (bId3v1) {
        fSet(cFile.ID3v1Tag(true));
        iTags |= TagLib::MPEG::File::ID3v1;
    }
    return cFile.save(iTags, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
}
#endif

#endif
