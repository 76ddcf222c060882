// A private folder for one fuzzing process, removed when the process ends
// normally: under -fork every job is a process of its own, and each would
// otherwise leave its folder in the system's temporary folder.
#ifndef ZELK_FUZZ_TEMPDIR_H
#define ZELK_FUZZ_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline const std::string& FuzzTempDir() {
    static std::string s_sDir;
    if (s_sDir.empty()) {
        char szDir[] = "/tmp/zelk-fuzz-XXXXXX";
        if (!mkdtemp(szDir)) abort();
        s_sDir = szDir;
        atexit([] {
            std::error_code cError;
            std::filesystem::remove_all(s_sDir, cError);
        });
    }
    return s_sDir;
}

#endif
