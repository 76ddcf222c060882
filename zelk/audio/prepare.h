// Making a host file playable on the player: MPEG-1 Layer III audio from
// its first byte. The work itself is the codec module's (codecs.h), loaded
// at the first preparation.
#ifndef ZELK_AUDIO_PREPARE_H
#define ZELK_AUDIO_PREPARE_H

#include <atomic>
#include <string>

#include "zelk/audio/bytes.h"
#include "zelk/std.h"

// The encoder's bitrate when no cap is given, in kbps.
#define PREPARE_KBPS_DEFAULT 128
// No file the player plays runs longer: a source that says it does (a WAV
// whose header says 1 Hz) is refused before it is decoded.
#define PREPARE_SECONDSMAX (10 * 3600)

// TRUE when this build has the decoder, the encoder and the tag library.
BOOL CanPrepareAudio();

// TRUE for a bitrate that MPEG-1 Layer III can carry, in kbps.
BOOL IsLayer3Kbps(UINT uiKbps);

// The name a prepared file is stored under: the source's base name with
// the extension .mp3 (kept as it is when it already is .mp3 in any case).
std::string PreparedName(const std::string& sPathSource);

// One file to prepare.
struct CPrepareJob {
    CByteReader* pcSource = nullptr;  // its bytes: nothing is opened by name
    std::string sName;                // its base name, the tag library's hint of its type
    UINT uiKbpsCap = 0;               // 0: no cap
    long long llOutputMax = 0;        // the most bytes the prepared file may take
    const std::atomic<bool>* pbStop = nullptr;
};

// What a preparation did.
struct CPrepareReport {
    BOOL bUnchanged = FALSE;  // the source is playable as it is; nothing was written
    std::string sDone;        // "decoded FLAC 44.1 kHz, 128 kbps CBR"
};

// Makes the source playable into cOut. MPEG-1 Layer III at or under the
// cap is tidied, its frames untouched; anything else the decoder reads is
// encoded at the cap (or PREPARE_KBPS_DEFAULT) with its tags as ID3v1. The
// source is read and the output written in pieces. FALSE with the reason
// when the decoder cannot read it, when its output would pass llOutputMax
// or PREPARE_SECONDSMAX, or once *pbStop is set ("stopped"), and when the
// codec module cannot be loaded. Safe on several threads at once.
BOOL PrepareAudio(const CPrepareJob& cJob, CByteSink& cOut, CPrepareReport& cReport, std::string& sReason);

#endif
