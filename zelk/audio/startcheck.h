// The check of every upload: the player sets its decoder from a file's
// first bytes, so a file that does not start with MPEG audio is named
// before it is stored (as given, byte for byte).
#ifndef ZELK_STARTCHECK_H
#define ZELK_STARTCHECK_H

#include <string>

#include "zelk/std.h"

// The bytes read of a file's start: a frame and the header after it,
// wherever the file's first frame is of any version and layer.
#define STARTCHECK_SIZEREAD 8192

// TRUE when the file starts with a confirmed MPEG audio frame; sFound
// tells what it starts with either way. A file that cannot be read is
// left to the pre-check: TRUE, with sFound empty.
BOOL CheckAudioStart(const char* pszPathFile, std::string& sFound);

// Prints one warning line on standard error when the file of an upload
// does not start with a confirmed frame, saying what was found.
void WarnIfNotPlayable(const char* pszPathFile);

#endif
