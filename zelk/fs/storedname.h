// The name a host file is stored under on the player, and the name a
// stored file gets on the host: one rule for each, pure functions.
#ifndef ZELK_FS_STOREDNAME_H
#define ZELK_FS_STOREDNAME_H

#include <string>
#include <vector>

#include "zelk/std.h"

// How a base name longer than the player keeps is shortened.
enum {
    // Its first CDIRBLOCK_NAMESIZE - 1 bytes, byte for byte: what an
    // upload of a named file (-u, -f) has always stored.
    STOREDNAME_CUT = 0,
    // Its extension and whole UTF-8 characters kept, the stem shortened:
    // where the run chooses the name (-s, --prepare).
    STOREDNAME_FIT = 1
};

// The name pszPathHost's base name is stored under, by iRule. With
// uiNumber above 1 (STOREDNAME_FIT only) the name is told apart as
// "stem (N).ext", shortened further to keep within the field.
std::string StoredName(const char* pszPathHost, int iRule, UINT uiNumber = 1);

// TRUE when the base name of pszPathHost is longer than a stored name
// holds.
BOOL IsStoredNameShortened(const char* pszPathHost);

// The names of a list's files stored by STOREDNAME_FIT, in its order: a
// name that became the same as an earlier one by the shortening is told
// apart with the lowest number that makes it unique ("… (2).mp3"). Two
// files of one base name, neither shortened, keep one name (the caller
// refuses them), unless asSource is given: then files of one base name
// from other sources (the disc folders of an album) are told apart too,
// and only entries of one source keep one name. asSource, when not empty,
// holds the source of each entry of asPathHost.
std::vector<std::string> FitStoredNames(const std::vector<std::string>& asPathHost,
                                        const std::vector<std::string>& asSource = {});

// The name a stored name sStored is given on the host: valid UTF-8, each
// byte that is not part of a valid UTF-8 character replaced by '_'.
std::string HostName(const std::string& sStored);

// sName with " (N)" put before its extension, the way two names are told
// apart (uiLimit: the most bytes the result may have, the stem shortened
// at a character's start).
std::string NumberedName(const std::string& sName, UINT uiNumber, size_t uiLimit);

#endif
