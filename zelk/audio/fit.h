// The bitrate at which a list of prepared files fits a memory (--fit):
// what each file would take encoded at each MPEG-1 Layer III bitrate, told
// from its frames without encoding it.
#ifndef ZELK_AUDIO_FIT_H
#define ZELK_AUDIO_FIT_H

#include <string>
#include <vector>

#include "zelk/std.h"

// A prepared file as the fit sees it.
struct CFitFile {
    long long llSize = 0;   // its bytes as it is
    UINT uiKbpsOwn = 0;     // its frames' highest bitrate; 0 when it is not MPEG-1 Layer III
    UINT uiSampleRate = 0;  // Hz
    UINT uiCountFrame = 0;
};

// The prepared file at sPath, read in pieces. FALSE when it cannot be read;
// a file that is not MPEG-1 Layer III is read with uiKbpsOwn 0.
BOOL ReadFitFile(const std::string& sPath, CFitFile& cFile);

// TRUE when the file is encoded again for uiKbps: it is MPEG-1 Layer III
// above that bitrate.
BOOL FitEncodes(const CFitFile& cFile, UINT uiKbps);

// The bytes the file takes at uiKbps: its own where it is not encoded
// again, else a bound a little above what the encoder writes (its frames,
// the encoder's delay and Info frame, an ID3v1 tag).
long long FitSize(const CFitFile& cFile, UINT uiKbps);

// The highest Layer III bitrate at which the files take at most
// llCount32KBlock blocks of 32 KB; 0 when not even the lowest does.
UINT ChooseFitKbps(const std::vector<CFitFile>& acFile, long long llCount32KBlock);

#endif
