// The names and bitrates of a preparation, and the preparation itself
// handed to the codec module.
#include "zelk/audio/prepare.h"

#include <strings.h>

#ifdef ZELK_HAVE_AUDIO
#include "zelk/audio/audiomodule.h"
#endif

namespace {

// Must stay equal to the MPEG-1 Layer III row in mpegframe.cpp. Zero is not listed, so a job's "no
// cap" value fails IsLayer3Kbps.
const UINT s_auiLayer3Kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

}  // namespace

BOOL IsLayer3Kbps(UINT uiKbps) {
    for (UINT ui : s_auiLayer3Kbps)
        if (ui == uiKbps) return TRUE;
    return FALSE;
}

std::string PreparedName(const std::string& sPathSource) {
    // Backslash and colon separate too, so "C:\Music\a.flac" gives "a.flac".
    size_t uiBase = sPathSource.find_last_of("\\/:");
    std::string sName = uiBase == std::string::npos ? sPathSource : sPathSource.substr(uiBase + 1);
    size_t uiDot = sName.rfind('.');
    // A dot in first place starts no extension: ".flac" becomes ".flac.mp3".
    if (uiDot != std::string::npos && uiDot > 0 && strcasecmp(sName.c_str() + uiDot, ".mp3") == 0) return sName;
    // Only the last extension goes: "a.b.flac" becomes "a.b.mp3".
    if (uiDot != std::string::npos && uiDot > 0) sName.erase(uiDot);
    return sName + ".mp3";
}

#ifdef ZELK_HAVE_AUDIO

BOOL CanPrepareAudio() { return TRUE; }

BOOL PrepareAudio(const CPrepareJob& cJob, CByteSink& cOut, CPrepareReport& cReport, std::string& sReason) {
    const CAudioModule* pcModule = GetAudioModule(sReason);
    // The null test comes first, so a failed load returns FALSE without a call through the
    // pointer.
    return pcModule && pcModule->pfPrepare(cJob, cOut, cReport, sReason);
}

#else

BOOL CanPrepareAudio() { return FALSE; }

// Same signature as above, so callers build either way; the sink and report stay untouched.
BOOL PrepareAudio(const CPrepareJob&, CByteSink&, CPrepareReport&, std::string& sReason) {
    sReason = "this build cannot prepare audio";
    return FALSE;
}

#endif
