// The files a run reads or writes, known by device and inode, so that the
// port trace never truncates one of them.
#ifndef ZELK_RUNFILES_H
#define ZELK_RUNFILES_H

#include <cstddef>

#include "zelk/cli/cmdline.h"

// FALSE when pszTrace is the emulator's image, the playlist or the sync's
// list or one of the files they name (a sync's folder: any file in it),
// one of the upload list's names, the download target or one of the
// host-copy files (either may be null); the name of that file in pszWhich.
// TRUE when it is none of them, or does not exist (yet).
BOOL TraceSparesRunFiles(const CRunSettings& cSettings, const char* pszTrace, char* pszWhich, size_t uiSizeWhich,
                         const char* pszFileHostCopy = nullptr, const char* pszFileHostCopyExternal = nullptr);

// FALSE when the download target is the emulator's image, the trace or one
// of the host-copy files (either may be null), with that file's name in
// pszWhich: a download never writes over a file of the run.
BOOL DownloadSparesRunFiles(const CRunSettings& cSettings, char* pszWhich, size_t uiSizeWhich,
                            const char* pszFileHostCopy, const char* pszFileHostCopyExternal);

#endif
