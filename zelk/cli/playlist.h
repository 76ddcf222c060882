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
// The paths the text sText of the playlist pszFile names, as they are read
// for an upload; lines that would refuse the list are passed over, and
// nothing is printed.
void FindListedPaths(const std::string& sText, const char* pszFile, std::vector<std::string>& asPath);
// bPrepare: every file made playable first (uiKbpsCap 0: no bitrate cap).
// With psText, that is the list's text, already read (the upload list).
BOOL ProcessPlaylist(CZelk& cZelk, char* pszFile, BOOL bVerbose, BOOL bPrepare = FALSE, UINT uiKbpsCap = 0,
                     const std::string* psText = nullptr);
// FALSE, with a line naming both, when the base names of the host paths
// pszA and pszB differ but are stored as the same name (the player keeps
// the first CDIRBLOCK_NAMESIZE - 1 bytes): the one would be taken for the
// other. An identical name is no conflict.
BOOL NamesKeptApart(const char* pszA, const char* pszB);
// FALSE, with a line naming both, when two of the host paths have other
// base names but would be stored under one name once prepared (tone.wav
// and tone.mp3 both become tone.mp3). The prepared name follows from the
// path alone, so this is known before anything is prepared or sent.
BOOL PreparedNamesKeptApart(const std::vector<std::string>& asPath);
// The names given to the run elsewhere (-u, -g, -z), which a playlist's
// names must keep apart from (NamesKeptApart).
void SetGivenNames(const std::vector<std::string>& asName);
// Every file of asPath prepared, on the CPUs the run may use, into acFile (in the same
// order); FALSE after printing the first that cannot be. With bAsGiven a
// file that cannot be prepared stands as it is (its warning on standard
// error); only a stop ends the run then.
BOOL PrepareAll(CZelk& cZelk, const std::vector<std::string>& asPath, UINT uiKbpsCap, BOOL bVerbose,
                std::vector<CPreparedFile>& acFile, BOOL bAsGiven = FALSE);
BOOL ChangePlaylistOrder(CZelk& cZelk, char* pszPlaylistOrder);
long GetFileSize(char* pszPathFile);
// Prints the blocks left; FALSE (stop) once the run was asked to stop.
BOOL ProgressCallback(int iPos, int iCount);

#endif
