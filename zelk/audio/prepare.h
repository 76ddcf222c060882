// Making a host file playable on the player: MPEG-1 Layer III audio from
// its first byte. The one place besides the frame-header check that knows
// the decoder, the encoder and the tag library.
#ifndef ZELK_AUDIO_PREPARE_H
#define ZELK_AUDIO_PREPARE_H

#include <atomic>
#include <string>
#include <vector>

#include "zelk/std.h"

// The encoder's bitrate when no cap is given, in kbps.
#define PREPARE_KBPS_DEFAULT 128

// TRUE when this build has the decoder, the encoder and the tag library.
BOOL CanPrepareAudio();

// TRUE for a bitrate that MPEG-1 Layer III can carry, in kbps.
BOOL IsLayer3Kbps(UINT uiKbps);

// The name a prepared file is stored under: the source's base name with
// the extension .mp3 (kept as it is when it already is .mp3 in any case).
std::string PreparedName(const std::string& sPathSource);

// Makes aucSource (the bytes of sPathSource, read from iFd) playable into
// aucPrepared. The decoder and the tag library read iFd alone: no file is
// opened by name, no URL.
// MPEG-1 Layer III at or under uiKbpsCap (0: no cap) is tidied, its frames
// untouched; anything else the decoder reads is encoded at the cap (or
// PREPARE_KBPS_DEFAULT) with its tags as ID3v1. FALSE with the decoder's
// reason in sReason; stops early, FALSE, once *pbStop is set.
BOOL PrepareAudio(const std::string& sPathSource, int iFd, const std::vector<UCHAR>& aucSource, UINT uiKbpsCap,
                  std::vector<UCHAR>& aucPrepared, std::string& sReason, const std::atomic<bool>* pbStop);

#endif
