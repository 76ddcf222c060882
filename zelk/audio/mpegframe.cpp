// The frame header as a table of its fields, and the signatures of the
// other formats people keep music in, for telling a user what a file is.
#include "zelk/audio/mpegframe.h"

#include <cstdio>
#include <cstring>

#include "zelk/fs/dirblock.h"

namespace {

// kbps by bitrate index 1 to 14 (0 is free format, 15 forbidden).
const USHORT aausBitrateV1[3][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
// MPEG-2 and 2.5 share theirs; Layers II and III one row.
const USHORT aausBitrateV2[2][14] = {
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II and III
};

// Hz by sample rate index 0 to 2 (3 is reserved).
const USHORT ausSampleRateV1[3] = {44100, 48000, 32000};

const char* const apszMode[4] = {"stereo", "joint stereo", "dual channel", "mono"};

// The bytes at uiPos, if that many are there.
BOOL HasAt(const UCHAR* pauc, size_t uiSize, size_t uiPos, const char* pszMagic, size_t uiLength) {
    return uiPos + uiLength <= uiSize && memcmp(pauc + uiPos, pszMagic, uiLength) == 0;
}

// A header at uiPos that a second one confirms, or the end of the file
// when bEnd says the data runs to it.
BOOL IsConfirmedAt(const UCHAR* pauc, size_t uiSize, BOOL bEnd, size_t uiPos, CMpegFrame& cFrame) {
    if (uiPos + 4 > uiSize || !ParseMpegHeader(pauc + uiPos, cFrame)) return FALSE;
    size_t uiNext = uiPos + cFrame.uiLength;
    if (uiNext == uiSize && bEnd) return TRUE;
    CMpegFrame cNext;
    return uiNext + 4 <= uiSize && ParseMpegHeader(pauc + uiNext, cNext) && cNext.iVersion == cFrame.iVersion &&
           cNext.iLayer == cFrame.iLayer && cNext.uiSampleRate == cFrame.uiSampleRate;
}

std::string SizeText(long long llSize) {
    char sz[32];
    if (llSize < 1024)
        snprintf(sz, sizeof(sz), "%lld bytes", llSize);
    else
        snprintf(sz, sizeof(sz), "%lld KB", (llSize + 512) / 1024);
    return sz;
}

// Formats known by their first bytes, at an offset.
struct CSignature {
    size_t uiPos;
    const char* pszMagic;
    size_t uiLength;
    const char* pszStart;     // what DescribeStart says
    const char* pszProperty;  // what DescribeProperty says, when the magic is in the first four bytes
};

const CSignature acSignature[] = {
    {0, "fLaC", 4, "is FLAC audio", "FLAC audio"},
    {0, "APETAGEX", 8, "begins with an APE tag", nullptr},
    {0, "wvpk", 4, "is WavPack audio", "WavPack audio"},
    {0, "MAC ", 4, "is Monkey's Audio", "Monkey's Audio"},
    {0, "MThd", 4, "is a MIDI file, not audio", "a MIDI file"},
    {0, "\x30\x26\xB2\x75", 4, "is a Windows Media file", "a Windows Media file"},
    {8, "WAVE", 4, "is WAV audio", nullptr},
    {8, "AIFF", 4, "is AIFF audio", nullptr},
    {8, "AIFC", 4, "is AIFF audio", nullptr},
    {4, "ftyp", 4, "is an MP4 file (AAC or ALAC audio, or video)", nullptr},
};

// The codec of an Ogg stream, from its first packet.
std::string DescribeOgg(const UCHAR* pauc, size_t uiSize) {
    if (uiSize < 27) return "is an Ogg file";
    size_t uiPacket = 27 + static_cast<size_t>(pauc[26]);
    if (HasAt(pauc, uiSize, uiPacket, "\x01vorbis", 7)) return "is Ogg Vorbis audio";
    if (HasAt(pauc, uiSize, uiPacket, "OpusHead", 8)) return "is Opus audio";
    if (HasAt(pauc, uiSize, uiPacket,
              "\x7F"
              "FLAC",
              5))
        return "is Ogg FLAC audio";
    if (HasAt(pauc, uiSize, uiPacket, "Speex   ", 8)) return "is Speex audio";
    return "is an Ogg file";
}

// An AAC stream in ADTS frames: the MPEG sync with layer bits 00.
BOOL IsAdts(const UCHAR* pauc, size_t uiSize) { return uiSize >= 4 && pauc[0] == 0xFF && (pauc[1] & 0xF6) == 0xF0; }

}  // namespace

// Its size field holds 7 bits a byte.
size_t GetId3v2Size(const UCHAR* pauc, size_t uiSize) {
    if (!HasAt(pauc, uiSize, 0, "ID3", 3) || uiSize < 10 || pauc[3] == 0xFF || pauc[4] == 0xFF) return 0;
    size_t uiTag = 0;
    for (int i = 6; i < 10; i++) {
        if (pauc[i] & 0x80) return 0;
        uiTag = (uiTag << 7) | pauc[i];
    }
    return 10 + uiTag + ((pauc[5] & 0x10) ? 10 : 0);
}

BOOL ParseMpegHeader(const UCHAR* pauc, CMpegFrame& cFrame) {
    if (pauc[0] != 0xFF || (pauc[1] & 0xE0) != 0xE0) return FALSE;
    const UINT uiVersionBits = (pauc[1] >> 3) & 3;
    const UINT uiLayerBits = (pauc[1] >> 1) & 3;
    const UINT uiBitrateIndex = pauc[2] >> 4;
    const UINT uiRateIndex = (pauc[2] >> 2) & 3;
    // Version 01, layer 00, bitrates 0 (free format) and 15, rate 3 and
    // emphasis 10 are reserved or cannot set a decoder.
    if (uiVersionBits == 1 || uiLayerBits == 0 || uiBitrateIndex == 0 || uiBitrateIndex == 15 || uiRateIndex == 3 ||
        (pauc[3] & 3) == 2)
        return FALSE;
    cFrame.iVersion = uiVersionBits == 3 ? MPEG_VERSION1 : uiVersionBits == 2 ? MPEG_VERSION2 : MPEG_VERSION25;
    cFrame.iLayer = 4 - static_cast<int>(uiLayerBits);
    cFrame.bCrc = (pauc[1] & 1) == 0;
    if (cFrame.iVersion == MPEG_VERSION1)
        cFrame.uiBitrate = aausBitrateV1[cFrame.iLayer - 1][uiBitrateIndex - 1];
    else
        cFrame.uiBitrate = aausBitrateV2[cFrame.iLayer == 1 ? 0 : 1][uiBitrateIndex - 1];
    const UINT uiDivisor = cFrame.iVersion == MPEG_VERSION1 ? 1 : cFrame.iVersion == MPEG_VERSION2 ? 2 : 4;
    cFrame.uiSampleRate = ausSampleRateV1[uiRateIndex] / uiDivisor;
    cFrame.bPadding = (pauc[2] >> 1) & 1;
    cFrame.iMode = pauc[3] >> 6;
    // Layer I counts in slots of 4 bytes; MPEG-2 and 2.5 Layer III frames
    // hold half the samples of MPEG-1's.
    const UINT uiBitsPerSecond = cFrame.uiBitrate * 1000;
    if (cFrame.iLayer == 1) {
        cFrame.uiSamples = 384;
        cFrame.uiLength = (12 * uiBitsPerSecond / cFrame.uiSampleRate + cFrame.bPadding) * 4;
    } else if (cFrame.iLayer == 2 || cFrame.iVersion == MPEG_VERSION1) {
        cFrame.uiSamples = 1152;
        cFrame.uiLength = 144 * uiBitsPerSecond / cFrame.uiSampleRate + cFrame.bPadding;
    } else {
        cFrame.uiSamples = 576;
        cFrame.uiLength = 72 * uiBitsPerSecond / cFrame.uiSampleRate + cFrame.bPadding;
    }
    return TRUE;
}

BOOL FindConfirmedFrame(const UCHAR* pauc, size_t uiSize, size_t uiSearch, BOOL bEnd, size_t& uiPos,
                        CMpegFrame& cFrame) {
    for (size_t ui = 0; ui + 4 <= uiSize && ui < uiSearch; ui++) {
        if (pauc[ui] != 0xFF) continue;
        if (IsConfirmedAt(pauc, uiSize, bEnd, ui, cFrame)) {
            uiPos = ui;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL FindFirstFrame(const UCHAR* pauc, size_t uiSize, size_t& uiPos, CMpegFrame& cFrame) {
    return FindConfirmedFrame(pauc, uiSize, uiSize, TRUE, uiPos, cFrame);
}

std::string KiloHertzText(UINT uiHz) {
    char sz[24];
    if (uiHz % 1000 == 0)
        snprintf(sz, sizeof(sz), "%u kHz", uiHz / 1000);
    else if (uiHz % 100 == 0)
        snprintf(sz, sizeof(sz), "%u.%u kHz", uiHz / 1000, uiHz % 1000 / 100);
    else if (uiHz % 10 == 0)
        snprintf(sz, sizeof(sz), "%u.%02u kHz", uiHz / 1000, uiHz % 1000 / 10);
    else
        snprintf(sz, sizeof(sz), "%u.%03u kHz", uiHz / 1000, uiHz % 1000);
    return sz;
}

std::string DescribeFrame(const CMpegFrame& cFrame) {
    static const char* const apszLayer[3] = {"I", "II", "III"};
    char sz[96];
    snprintf(sz, sizeof(sz), "MPEG-%s Layer %s, %u kbps, %s, %s",
             cFrame.iVersion == MPEG_VERSION1   ? "1"
             : cFrame.iVersion == MPEG_VERSION2 ? "2"
                                                : "2.5",
             apszLayer[cFrame.iLayer - 1], cFrame.uiBitrate, KiloHertzText(cFrame.uiSampleRate).c_str(),
             apszMode[cFrame.iMode]);
    return sz;
}

std::string DescribeStart(const UCHAR* pauc, size_t uiSize, long long llSizeFile, BOOL& bFrame) {
    CMpegFrame cFrame;
    const BOOL bEnd = static_cast<long long>(uiSize) >= llSizeFile;
    bFrame = IsConfirmedAt(pauc, uiSize, bEnd, 0, cFrame);
    if (bFrame) return DescribeFrame(cFrame);
    const size_t uiId3v2 = GetId3v2Size(pauc, uiSize);
    // A size field that says more than the file holds is a lie (or a cut
    // file): it is not the tag's size.
    if (uiId3v2 != 0 && static_cast<long long>(uiId3v2) > llSizeFile)
        return "begins with an ID3v2 tag that claims " + SizeText(static_cast<long long>(uiId3v2)) +
               ", more than the file";
    if (uiId3v2 != 0) return "begins with an ID3v2 tag of " + SizeText(static_cast<long long>(uiId3v2));
    for (const CSignature& cSignature : acSignature)
        if (HasAt(pauc, uiSize, cSignature.uiPos, cSignature.pszMagic, cSignature.uiLength)) return cSignature.pszStart;
    if (HasAt(pauc, uiSize, 0, "OggS", 4)) return DescribeOgg(pauc, uiSize);
    if (IsAdts(pauc, uiSize)) return "is AAC audio (ADTS)";
    CMpegFrame cHeader;
    if (uiSize >= 4 && ParseMpegHeader(pauc, cHeader))
        return "begins with an MPEG audio header that no next frame confirms";
    size_t uiPos = 0;
    if (FindFirstFrame(pauc, uiSize, uiPos, cFrame))
        return "begins with " + SizeText(static_cast<long long>(uiPos)) + " before its first MPEG audio frame";
    return "is not audio";
}

std::string DescribeProperty(const UCHAR* paucProperty) {
    UCHAR auc[4];
    FirstFromProperty(paucProperty, auc);
    CMpegFrame cFrame;
    if (ParseMpegHeader(auc, cFrame)) return DescribeFrame(cFrame);
    std::string sFound = "something else";
    if (HasAt(auc, 4, 0, "ID3", 3))
        sFound = "an ID3v2 tag";
    else if (HasAt(auc, 4, 0, "OggS", 4))
        sFound = "an Ogg stream";
    else if (HasAt(auc, 4, 0, "RIFF", 4))
        sFound = "a RIFF file";
    else if (HasAt(auc, 4, 0, "FORM", 4))
        sFound = "an IFF file";
    else if (IsAdts(auc, 4))
        sFound = "AAC audio (ADTS)";
    else
        for (const CSignature& cSignature : acSignature)
            if (cSignature.pszProperty && HasAt(auc, 4, cSignature.uiPos, cSignature.pszMagic, cSignature.uiLength))
                sFound = cSignature.pszProperty;
    return "no MPEG audio frame (" + sFound + ")";
}
