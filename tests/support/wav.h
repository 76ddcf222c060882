// WAV files built by hand, for sources that say what an encoder would
// never write: any sample rate (1 Hz too), any length.
#ifndef ZELK_TESTS_SUPPORT_WAV_H
#define ZELK_TESTS_SUPPORT_WAV_H

#include <string>

#include "support/pattern.h"
#include "zelk/std.h"

inline void PutWavLE(std::string& s, UINT ui, int iBytes) {
    for (int i = 0; i < iBytes; i++) s += static_cast<char>((ui >> (8 * i)) & 0xFF);
}

// PCM of iBits (8 or 16) per sample, iChannels, at uiRate Hz, holding
// uiSize bytes of pattern samples.
inline std::string Wav(UINT uiRate, int iChannels, int iBits, UINT uiSize) {
    const UINT uiAlign = static_cast<UINT>(iChannels * iBits / 8);
    std::string s = "RIFF";
    PutWavLE(s, 36 + uiSize, 4);
    s += "WAVEfmt ";
    PutWavLE(s, 16, 4);
    PutWavLE(s, 1, 2);  // PCM
    PutWavLE(s, static_cast<UINT>(iChannels), 2);
    PutWavLE(s, uiRate, 4);
    PutWavLE(s, uiRate * uiAlign, 4);
    PutWavLE(s, uiAlign, 2);
    PutWavLE(s, static_cast<UINT>(iBits), 2);
    s += "data";
    PutWavLE(s, uiSize, 4);
    return s + Pattern(uiSize, 5);
}

#endif
