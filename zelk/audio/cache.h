// The prepared files kept on the host, so that nothing is prepared twice:
// one file per source content and settings, under $XDG_CACHE_HOME/zelk
// (~/.cache/zelk without it), at most CACHE_SIZEMAX bytes together.
#ifndef ZELK_AUDIO_CACHE_H
#define ZELK_AUDIO_CACHE_H

#include <set>
#include <string>
#include <vector>

#include "zelk/audio/bytes.h"
#include "zelk/fs/hostwriter.h"
#include "zelk/std.h"

// Beyond this the files used longest ago are removed.
#define CACHE_SIZEMAX (1024LL * 1024 * 1024)

// The cache folder: $XDG_CACHE_HOME/zelk or ~/.cache/zelk (GetUserFolder);
// "" when no home is known.
std::string CacheFolder();

// The path a prepared file has in the cache: sDigest, the SHA-256 of the
// settings and the source's bytes, in hexadecimal.
std::string CachePath(const std::string& sFolder, const std::string& sDigest);

// TRUE when sPath is in the cache; its time is renewed, so that it is kept
// longest.
BOOL CacheLookUp(const std::string& sPath);

// A prepared file written into the cache as it is made, by a CHostWriter:
// renamed into its place once complete, so that no reader sees half of it;
// removed when it is not committed (a failure, a stop).
class CCacheWriter : public CByteSink {
public:
    CCacheWriter() = default;
    ~CCacheWriter() override = default;
    CCacheWriter(const CCacheWriter&) = delete;
    CCacheWriter& operator=(const CCacheWriter&) = delete;
    // The new file for sPath, its folder made if need be. FALSE with the
    // reason.
    BOOL Open(const std::string& sPath, std::string& sReason);
    BOOL Write(const UCHAR* puc, size_t uiSize) override;
    BOOL WriteStart(const UCHAR* puc, size_t uiSize) override;
    // Written to disk and renamed into place. FALSE with the reason.
    BOOL Commit(std::string& sReason);

private:
    CHostWriter m_cWriter;
    std::string m_sFolder;
};

// Removes the files used longest ago until the cache holds at most
// llSizeMax bytes; the paths in asKeep stay.
void CacheTrim(const std::string& sFolder, long long llSizeMax, const std::set<std::string>& asKeep);

// Removes every prepared file; the count removed in iCount. FALSE when one
// could not be removed.
BOOL CacheClear(const std::string& sFolder, int& iCount);

#endif
