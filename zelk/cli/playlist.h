// The playlist switches: the upload of a list (-f, and the temporary list
// of the -u names) with its pre-check, the new order of -o, and the
// "blocks N" count that the verbose progress prints (progress.h chooses it).
#ifndef ZELK_PLAYLIST_H
#define ZELK_PLAYLIST_H

#include <string>
#include <vector>

#include "zelk/audio/prepqueue.h"
#include "zelk/cli/interrupt.h"
#include "zelk/zelk.h"

#define PLAYLIST_SIZELINE 260
#define PLAYLIST_MAXORDER 60
// A playlist is read whole into memory: no list of 60 paths comes near it.
#define PLAYLIST_MAXSIZE (1024 * 1024)

// The host paths a playlist names, in its order (see SplitPlaylist); FALSE
// after printing why.
BOOL ReadPlaylistPaths(const char* pszFile, std::vector<std::string>& asPath);
// bPrepare: every file made playable first (uiKbpsCap 0: no bitrate cap).
BOOL ProcessPlaylist(CZelk& cZelk, char* pszFile, BOOL bVerbose, BOOL bPrepare = FALSE, UINT uiKbpsCap = 0);
// Every file of asPath prepared, on every core, into acFile (in the same
// order); FALSE after printing the first that cannot be.
BOOL PrepareAll(const std::vector<std::string>& asPath, UINT uiKbpsCap, BOOL bVerbose,
                std::vector<CPreparedFile>& acFile);
BOOL ChangePlaylistOrder(CZelk& cZelk, char* pszPlaylistOrder);
long GetFileSize(char* pszPathFile);
// Prints the blocks left; FALSE (stop) once the run was asked to stop.
BOOL ProgressCallback(int iPos, int iCount);

#endif
