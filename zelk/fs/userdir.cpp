// The user's folders from the XDG variables or the home.
#include "zelk/fs/userdir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
