// The files a run reads or writes, known by device and inode, so that the
// port trace never truncates one of them.
#ifndef ZELK_RUNFILES_H
#define ZELK_RUNFILES_H

#include <cstddef>

#include "zelk/cli/cmdline.h"

// FALSE when pszTrace is the emulator's image, the playlist or one of its
// lines, the upload list or one of its names, or the download target; the
// name of that file in pszWhich. TRUE when it is none of them, or does not
// exist (yet).
BOOL TraceSparesRunFiles(const CRunSettings& cSettings, const char* pszTrace, char* pszWhich, size_t uiSizeWhich);

#endif
