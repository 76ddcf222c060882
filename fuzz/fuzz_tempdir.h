// A private folder for one fuzzing process under TMPDIR (/tmp when unset),
// removed when the process ends normally: under -fork every job is a
// process of its own, and each would otherwise leave its folder behind.
#ifndef ZELK_FUZZ_TEMPDIR_H
#define ZELK_FUZZ_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline const std::string& FuzzTempDir() {
    static std::string s_sDir;
    if (s_sDir.empty()) {
        std::error_code cError;
        std::string sTemplate = (std::filesystem::temp_directory_path(cError) / "zelk-fuzz-XXXXXX").string();
        if (cError || !mkdtemp(&sTemplate[0])) abort();
        s_sDir = sTemplate;
        atexit([] {
            std::error_code cError;
            std::filesystem::remove_all(s_sDir, cError);
        });
    }
    return s_sDir;
}

#endif
