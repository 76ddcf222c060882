// The codec module found and loaded by the program: from a fixed place
// beside the program (never a search path, never the environment), and
// only while the process holds no privilege.
#ifndef ZELK_AUDIO_AUDIOMODULE_H
#define ZELK_AUDIO_AUDIOMODULE_H

#include <string>

#include "zelk/audio/codecs.h"

// The module's path for the program at sPathProgram: the build's own for
// a program of the build tree, else the install's place relative to it.
std::string AudioModulePath(const std::string& sPathProgram);

// The module, loaded at the first call (by one thread, for all); null with
// the reason when it cannot be, or while the process may still raise a
// privilege.
const CAudioModule* GetAudioModule(std::string& sReason);

#endif
