// The backup step of the command line (-b, with -n).
#ifndef ZELK_CLI_BACKUP_H
#define ZELK_CLI_BACKUP_H

#include <cstdint>

#include "zelk/zelk.h"

// Plans the backup of the selected memory into pszFolder, prints a line for
// each copy left out; with bDryRun the files that would be copied and a
// summary, nothing else; otherwise creates the folder if need be, copies
// each missing file (each complete or not at all, with its upload time),
// writes the list and prints the summary. FALSE after printing the
// failure's line.
// ullProbeAccess and ulProbeMs: this run's probe, the pace of the estimate
// told on standard error before the copies start (0: none).
BOOL RunBackup(CZelk& cZelk, const char* pszFolder, BOOL bDryRun, BOOL bVerbose, uint64_t ullProbeAccess,
               uint32_t ulProbeMs);

#endif
