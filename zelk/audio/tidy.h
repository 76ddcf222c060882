// An MPEG-1 Layer III file made ready for the player without touching an
// audio frame: the tags before the first frame and after the last go, an
// ID3v1 tag at the end keeps what the player's display can show.
#ifndef ZELK_TIDY_H
#define ZELK_TIDY_H

#include <cstddef>
#include <string>

#include "zelk/audio/bytes.h"
#include "zelk/audio/mpegframe.h"
#include "zelk/std.h"

// Where a file's MPEG audio lies: from its first confirmed frame to the
// start of the tags at its end.
struct CMpegAudio {
    size_t uiStart;           // the first confirmed frame
    size_t uiEnd;             // past the last byte before the trailing tags
    size_t uiId3v1;           // the ID3v1 tag at the very end; uiEnd.. when none
    BOOL bId3v1;              // there is one
    size_t uiApeLeading;      // an APE tag before the first frame (its header)
    size_t uiSizeApeLeading;  // 0 when there is none
    CMpegFrame cFirst;        // the first frame's header
    UINT uiBitrateMax;        // kbps, the highest of the frames walked
    UINT uiCountFrame;        // frames walked from uiStart, each where the last says
    BOOL bFramesToEnd;        // the walk reached uiEnd exactly
    double dSeconds;          // the frames walked, in seconds
};

// The audio of an MPEG file: leading ID3v2 and APE tags are skipped by
// their sizes (a cover picture may hold what looks like a frame), trailing
// ID3v1, APE and Lyrics3 tags found from the end. FALSE when no confirmed
// frame follows the leading tags. Reads the source in pieces.
BOOL FindMpegAudio(CByteReader& cSource, CMpegAudio& cAudio);
BOOL FindMpegAudio(const UCHAR* pauc, size_t uiSize, CMpegAudio& cAudio);

// TRUE when the audio is MPEG-1 Layer III with no frame above uiKbpsCap
// (0: no cap), so that tidying it is all it needs.
BOOL IsTidyable(const CMpegAudio& cAudio, UINT uiKbpsCap);

// TRUE when the tidy would give the source itself: nothing stands before
// the first frame or between the last and an ID3v1 tag (or the end).
BOOL IsTidyAlready(const CMpegAudio& cAudio, size_t uiSize);

#ifdef ZELK_HAVE_AUDIO
// The frames of an MPEG-1 Layer III file (found by FindMpegAudio), byte
// for byte, and an ID3v1 tag at the end: the source's own, or one written
// from its other tags (title, artist, album, year, track), or none when it
// had no tags. FALSE with sReason when the source is not MPEG-1 Layer III
// or cannot be read or written.
BOOL TidyMpeg(CByteReader& cSource, const CMpegAudio& cAudio, CByteSink& cTidy, std::string& sReason);
#endif

#endif
