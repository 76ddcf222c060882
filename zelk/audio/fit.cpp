// The fit's estimates, from the frame walk of the tidy.
#include "zelk/audio/fit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/audio/bytes.h"
#include "zelk/audio/prepare.h"
#include "zelk/audio/tidy.h"
#include "zelk/geometry.h"

namespace {

// The encoder's delay and padding take at most this many frames more than
// the source's, its Info frame one.
const UINT FIT_FRAMESEXTRA = 4;
const long long FIT_SIZEID3V1 = 128;

const UINT s_auiKbpsDown[] = {320, 256, 224, 192, 160, 128, 112, 96, 80, 64, 56, 48, 40, 32};

}  // namespace

BOOL ReadFitFile(const std::string& sPath, CFitFile& cFile) {
    cFile = CFitFile();
    const int iFd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat cStat;
    if (iFd < 0 || fstat(iFd, &cStat) != 0 || !S_ISREG(cStat.st_mode)) {
        if (iFd >= 0) close(iFd);
        return FALSE;
    }
    cFile.llSize = static_cast<long long>(cStat.st_size);
    CFdReader cReader(iFd, static_cast<size_t>(cStat.st_size), nullptr);
    CMpegAudio cAudio;
    if (FindMpegAudio(cReader, cAudio) && IsTidyable(cAudio, 0)) {
        cFile.uiKbpsOwn = cAudio.uiBitrateMax;
        cFile.uiSampleRate = cAudio.cFirst.uiSampleRate;
        cFile.uiCountFrame = cAudio.uiCountFrame;
    }
    close(iFd);
    return TRUE;
}

BOOL FitEncodes(const CFitFile& cFile, UINT uiKbps) {
    return cFile.uiKbpsOwn > uiKbps && cFile.uiSampleRate > 0 ? TRUE : FALSE;
}

long long FitSize(const CFitFile& cFile, UINT uiKbps) {
    if (!FitEncodes(cFile, uiKbps)) return cFile.llSize;
    // A frame of 1152 samples takes 144 bytes per kbps over the rate in
    // kHz, one more when padded.
    const long long llFrame = 144000LL * uiKbps / cFile.uiSampleRate + 1;
    return (static_cast<long long>(cFile.uiCountFrame) + FIT_FRAMESEXTRA) * llFrame + FIT_SIZEID3V1;
}

UINT ChooseFitKbps(const std::vector<CFitFile>& acFile, long long llCount32KBlock) {
    for (UINT uiKbps : s_auiKbpsDown) {
        long long llBlocks = 0;
        for (const CFitFile& cFile : acFile) llBlocks += (FitSize(cFile, uiKbps) + SIZE32KBLOCK - 1) / SIZE32KBLOCK;
        if (llBlocks <= llCount32KBlock) return uiKbps;
    }
    return 0;
}
