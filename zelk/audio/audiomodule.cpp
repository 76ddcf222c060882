// dlopen of zelk-audio.so by its full path. The codec libraries and their
// start-up code (OpenMP's, libssh's) run only in a process that has given
// up root for good: a run without --prepare never loads them.
#ifdef ZELK_HAVE_AUDIO
#include "zelk/audio/audiomodule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Real, effective and saved ids the same, and no capability unless the
// user is root: nothing granted could come back.
BOOL HoldsNoPrivilege() {
    uid_t aui[3];
    gid_t aug[3];
    if (getresuid(&aui[0], &aui[1], &aui[2]) != 0 || getresgid(&aug[0], &aug[1], &aug[2]) != 0) return FALSE;
    if (aui[0] != aui[1] || aui[0] != aui[2] || aug[0] != aug[1] || aug[0] != aug[2]) return FALSE;
    if (aui[0] == 0) return TRUE;
    FILE* fp = fopen("/proc/self/status", "re");
    if (!fp) return FALSE;
    BOOL bNone = TRUE;
    char sz[256];
    while (fgets(sz, sizeof(sz), fp))
        if ((strncmp(sz, "CapPrm:", 7) == 0 || strncmp(sz, "CapEff:", 7) == 0) && strtoull(sz + 7, nullptr, 16) != 0)
            bNone = FALSE;
    fclose(fp);
    return bNone;
}

struct CLoaded {
    const CAudioModule* pcModule = nullptr;
    std::string sReason;
};

CLoaded Load() {
    CLoaded c;
    if (!HoldsNoPrivilege()) {
        c.sReason = "the codecs are not loaded while the run holds a privilege";
        return c;
    }
    char szProgram[PATH_MAX];
    const ssize_t l = readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1);
    if (l <= 0) {
        c.sReason = "unable to find the program's own file";
        return c;
    }
    szProgram[l] = '\0';
    const std::string sPath = AudioModulePath(szProgram);
    void* pv = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* pszError = pv ? nullptr : dlerror();
    auto* pfEntry = pv ? reinterpret_cast<const CAudioModule* (*)()>(dlsym(pv, AUDIOMODULE_ENTRY)) : nullptr;
    c.pcModule = pfEntry ? pfEntry() : nullptr;
    if (c.pcModule && c.pcModule->iVersion == AUDIOMODULE_VERSION) return c;
    c.pcModule = nullptr;
    c.sReason = "unable to load the codec module '" + sPath + "'" + (pszError ? std::string(": ") + pszError : "");
    return c;
}

}  // namespace

std::string AudioModulePath(const std::string& sPathProgram) {
    const std::string sBuild = ZELK_BUILD_DIR "/";
    if (sPathProgram.compare(0, sBuild.size(), sBuild) == 0) return sBuild + ZELK_AUDIO_MODULE_NAME;
    return sPathProgram.substr(0, sPathProgram.rfind('/') + 1) + ZELK_AUDIO_MODULE_RELATIVE;
}

const CAudioModule* GetAudioModule(std::string& sReason) {
    static std::once_flag s_cOnce;
    static CLoaded s_cLoaded;
    std::call_once(s_cOnce, [] { s_cLoaded = Load(); });
    sReason = s_cLoaded.sReason;
    return s_cLoaded.pcModule;
}
#endif
