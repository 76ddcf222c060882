// The codec module, zelk-audio.so: the only code that links the decoder,
// the encoder and the tag library. The program loads it (AudioModule) once
// a preparation runs, after root was given up for good.
#ifndef ZELK_AUDIO_CODECS_H
#define ZELK_AUDIO_CODECS_H

#include <string>

#include "zelk/audio/prepare.h"

// Raised whenever CAudioModule changes: a module of another version is
// refused.
#define AUDIOMODULE_VERSION 1
// The one symbol the module exports.
#define AUDIOMODULE_ENTRY "ZelkAudioModule"

struct CAudioModule {
    int iVersion;
    BOOL (*pfPrepare)(const CPrepareJob& cJob, CByteSink& cOut, CPrepareReport& cReport, std::string& sReason);
};

extern "C" __attribute__((visibility("default"))) const CAudioModule* ZelkAudioModule();

// PrepareAudio's work, in the module.
BOOL PrepareWithCodecs(const CPrepareJob& cJob, CByteSink& cOut, CPrepareReport& cReport, std::string& sReason);

// The reasons of a preparation stopped at a bound.
std::string TooLongReason();
std::string TooLargeReason(long long llOutputMax);

#endif
