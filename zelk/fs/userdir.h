// The user's own folders on this host, as the XDG base directories name
// them: where the host copies of the directory (state) and the prepared
// files (cache) are kept.
#ifndef ZELK_USERDIR_H
#define ZELK_USERDIR_H

#include <string>

// $pszVariable/zelk when that variable holds an absolute path, else
// <home>/pszUnderHome/zelk, the home being $HOME when it is absolute and
// the user's entry in the password database otherwise; "" when no home is
// known. A relative path never counts: it would put the folder under
// whatever folder the run was started in.
std::string GetUserFolder(const char* pszVariable, const char* pszUnderHome);

// Creates sFolder and each missing folder above it, every one for the user
// alone (0700); folders already there keep their modes. 0 when sFolder is a
// folder then, else the errno that stopped it.
int MakeUserFolder(const std::string& sFolder);

#endif
