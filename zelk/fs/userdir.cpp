// The user's folders from the XDG variables or the home.
#include "zelk/fs/userdir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

// Tries the variable, HOME and the password entry in turn, only building the path: no folder is
// created or checked.
std::string GetUserFolder(const char* pszVariable, const char* pszUnderHome) {
    const char* psz = getenv(pszVariable);
    if (psz && psz[0] == '/') return std::string(psz) + "/zelk";
    psz = getenv("HOME");
    if (!psz || psz[0] != '/') {
        // The entry lies in static storage that later lookups may overwrite, so pw_dir is copied
        // into the result before returning.
        struct passwd* pPasswd = getpwuid(getuid());
        psz = pPasswd ? pPasswd->pw_dir : nullptr;
    }
    if (!psz || psz[0] != '/') return std::string();
    return std::string(psz) + "/" + pszUnderHome + "/zelk";
}

int MakeUserFolder(const std::string& sFolder) {
    namespace fs = std::filesystem;
    std::error_code cError;
    std::vector<fs::path> acMissing;  // the deepest first
    for (fs::path c(sFolder); !c.empty() && !fs::exists(fs::symlink_status(c, cError)); c = c.parent_path())
        acMissing.push_back(c);
    // The highest one is private from the start: what create_directories
    // makes below it, with the umask's mode, is out of others' reach until
    // its own mode is set.
    if (!acMissing.empty() && mkdir(acMissing.back().c_str(), 0700) != 0 && errno != EEXIST) return errno;
    fs::create_directories(sFolder, cError);
    if (cError) return cError.value();
    for (const fs::path& c : acMissing) fs::permissions(c, fs::perms::owner_all, cError);
    struct stat cStat;
    if (stat(sFolder.c_str(), &cStat) != 0) return errno;
    return S_ISDIR(cStat.st_mode) ? 0 : ENOTDIR;
}
