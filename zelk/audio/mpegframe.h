// The MPEG audio frame header, read from its fields: what the player's
// decoder is set from. No library: every build has it.
#ifndef ZELK_MPEGFRAME_H
#define ZELK_MPEGFRAME_H

#include <cstddef>
#include <string>

#include "zelk/std.h"

enum {
    MPEG_VERSION1 = 1,
    MPEG_VERSION2 = 2,
    MPEG_VERSION25 = 25,
};

enum {
    MPEG_MODE_STEREO = 0,
    MPEG_MODE_JOINTSTEREO = 1,
    MPEG_MODE_DUALCHANNEL = 2,
    MPEG_MODE_MONO = 3,
};

// The longest frame of any version and layer (MPEG-2.5 Layer II at 160
// kbps and 8 kHz, padded): a frame and the next header fit in twice this.
#define MPEGFRAME_MAXLENGTH 2881

// One frame header, decoded.
struct CMpegFrame {
    int iVersion;       // MPEG_VERSION1, MPEG_VERSION2 or MPEG_VERSION25
    int iLayer;         // 1, 2 or 3
    BOOL bCrc;          // a 16-bit CRC follows the header
    UINT uiBitrate;     // kbps
    UINT uiSampleRate;  // Hz
    BOOL bPadding;
    int iMode;       // MPEG_MODE_*
    UINT uiLength;   // bytes of the whole frame, header included
    UINT uiSamples;  // per channel
};

// TRUE when the four bytes are a header this player's decoder could be
// set from: sync, a known version and layer, a listed bitrate (no free
// format) and sample rate.
BOOL ParseMpegHeader(const UCHAR* pauc, CMpegFrame& cFrame);

// The first offset where a valid header is confirmed by a second one of
// the same version, layer and sample rate where the first one's length
// says it must be (or by the data ending exactly there). FALSE when there
// is none in the bytes given.
BOOL FindFirstFrame(const UCHAR* pauc, size_t uiSize, size_t& uiPos, CMpegFrame& cFrame);
// The same within a piece of a longer file: offsets before uiSearch are
// tried, bEnd tells whether the data ends where the piece does.
BOOL FindConfirmedFrame(const UCHAR* pauc, size_t uiSize, size_t uiSearch, BOOL bEnd, size_t& uiPos,
                        CMpegFrame& cFrame);

// The size of an ID3v2 tag at the start of the bytes, its header and
// footer included; 0 when there is none.
size_t GetId3v2Size(const UCHAR* pauc, size_t uiSize);

// "44.1 kHz", "48 kHz", "22.05 kHz".
std::string KiloHertzText(UINT uiHz);

// "MPEG-1 Layer III, 128 kbps, 44.1 kHz, joint stereo".
std::string DescribeFrame(const CMpegFrame& cFrame);

// What a file's first bytes are, for the warning on an upload that does
// not start with a frame: "begins with an ID3v2 tag of 312 KB", "is FLAC
// audio", "is not audio". pauc holds the file's first uiSize bytes (as
// many as were read), llSizeFile its whole size. bFrame is set when the
// file starts with a confirmed frame, and the text then describes it.
std::string DescribeStart(const UCHAR* pauc, size_t uiSize, long long llSizeFile, BOOL& bFrame);

// What the player finds in a directory entry's property, which holds the
// file's first four bytes in reverse order.
std::string DescribeProperty(const UCHAR* paucProperty);

#endif
