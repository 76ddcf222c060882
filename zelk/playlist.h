// Playlist upload, reordering and the progress display.
#ifndef ZELK_PLAYLIST_H
#define ZELK_PLAYLIST_H

#include "zelk.h"

#define PLAYLIST_SIZELINE 260
#define PLAYLIST_MAXORDER 60

BOOL ProcessPlaylist(CZelk& cZelk, char* pszFile, BOOL bVerbose);
BOOL ChangePlaylistOrder(CZelk& cZelk, char* pszPlaylistOrder);
long GetFileSize(char* pszPathFile);
BOOL ProgressCallback(int iPos, int iCount);
// Prints nothing; stops the operation when the run was asked to stop.
BOOL InterruptCallback(int iPos, int iCount);

// Set from the SIGINT/SIGTERM handler; the callbacks stop the long
// operations at the next block boundary when it is set.
void RequestInterrupt();
BOOL IsInterruptRequested();
void ClearInterruptRequest();

#endif
