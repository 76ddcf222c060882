// The prepared files kept on the host, so that nothing is prepared twice:
// one file per source content and settings, under $XDG_CACHE_HOME/zelk
// (~/.cache/zelk without it), at most CACHE_SIZEMAX bytes together.
#ifndef ZELK_AUDIO_CACHE_H
#define ZELK_AUDIO_CACHE_H

#include <set>
#include <string>
#include <vector>

#include "zelk/std.h"

// Beyond this the files used longest ago are removed.
#define CACHE_SIZEMAX (1024LL * 1024 * 1024)

// The cache folder: $XDG_CACHE_HOME/zelk or ~/.cache/zelk (GetUserFolder);
// "" when no home is known.
std::string CacheFolder();

// The path a prepared file has in the cache: a digest of the settings
// (sSettings) and the source's bytes.
std::string CachePath(const std::string& sFolder, const std::string& sSettings, const std::vector<UCHAR>& aucSource);

// TRUE when sPath is in the cache; its time is renewed, so that it is kept
// longest.
BOOL CacheLookUp(const std::string& sPath);

// Writes aucPrepared to sPath through a new file renamed into place, so
// that no reader sees half of it. FALSE with the reason.
BOOL CacheStore(const std::string& sPath, const std::vector<UCHAR>& aucPrepared, std::string& sReason);

// Removes the files used longest ago until the cache holds at most
// llSizeMax bytes; the paths in asKeep stay.
void CacheTrim(const std::string& sFolder, long long llSizeMax, const std::set<std::string>& asKeep);

// Removes every prepared file; the count removed in iCount. FALSE when one
// could not be removed.
BOOL CacheClear(const std::string& sFolder, int& iCount);

#endif
