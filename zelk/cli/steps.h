// The steps of a run that do more than call the device object: each
// prints its own lines, and the one line of its failure where the step
// table gives no prefix. TRUE when the step succeeded.
#ifndef ZELK_CLI_STEPS_H
#define ZELK_CLI_STEPS_H

#include <cstdint>

#include "zelk/recovery/recovery.h"
#include "zelk/zelk.h"

// Prints a failing step's line: the prefix and the recorded error; FALSE.
BOOL PrintFailure(CZelk& cZelk, const char* pszPrefix);

// Reads the directory. A checksum error, or a directory that breaks a rule,
// is not a failure of the run: its line is printed (the way out on
// standard error) and an initialize on the same command line may repair
// the player. bSound tells whether the directory passed (or was brought
// back from the host copy, which it says).
BOOL RxDirectoryStep(CZelk& cZelk, const CRecovery& cRecovery, BOOL& bSound);

// -kl: the kept directories, numbered, each held against the player.
BOOL ListKeptStep(CZelk& cZelk, CRecovery& cRecovery);

// -kw N: kept directory uiNumber becomes the image, stored by the
// directory update (bChanged); with bDryRun its files are listed and
// nothing is stored.
BOOL WriteKeptStep(CZelk& cZelk, CRecovery& cRecovery, UINT uiNumber, BOOL bDryRun, BOOL& bChanged);

// Rebuilds a directory that did not read sound from the trailers, with its
// report; a sound one keeps its names and order. bChanged: the image was
// rebuilt and must reach the player.
BOOL RebuildStep(CZelk& cZelk, const CRecovery& cRecovery, BOOL bDirectorySound, BOOL bVerbose, BOOL& bChanged);

// Checks the contents and prints what it found; damage fails the step, so
// that the run ends with status 0 and nothing later runs.
BOOL CheckStep(CZelk& cZelk, BOOL bVerbose);

// Initializes, with the bad-block scan when bMarkBadBlock. ulProbeMs: the
// time this run's probe took (0: not known), the pace of the scan's
// estimate, told on standard error before it starts.
BOOL InitializeStep(CZelk& cZelk, BOOL bMarkBadBlock, BOOL bVerbose, PFPROGRESS pfProgress, uint32_t ulProbeMs);

// Downloads pszPath. A page that fails its checksum fails the step with
// its own line; pages kept as read (--keep-damaged) are told on standard
// error.
BOOL DownloadStep(CZelk& cZelk, char* pszPath, BOOL bVerbose);

#endif
