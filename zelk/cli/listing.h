// The directory image and what was found in it, as text: the "-d" listing,
// the "-h" hex dump, the reports of the rebuild (-r) and of the contents
// check (-c), and the time text.
#ifndef ZELK_LISTING_H
#define ZELK_LISTING_H

#include <vector>

#include "zelk/fs/chains.h"
#include "zelk/recovery/contents.h"
#include "zelk/recovery/recovery.h"
#include "zelk/zelk.h"

void DisplayDirectory(CZelk& cZelk, BOOL bVerbose);
void DumpDirectory(CZelk& cZelk, int iPos, int iSize);
char* TimeStr(long lValue);
// What a rebuild from the trailers found (the directory image) and left
// out, one line each, then a summary line.
void PrintRebuildReport(CZelk& cZelk, const std::vector<CChainLeftOut>& acLeftOut);
// What a contents check found: the directory's faults, one line per damaged
// file (its blocks and what is wrong), then a summary line.
void PrintContentsReport(CZelk& cZelk, const CContentsReport& cReport);
// The directories kept on this host, one line each, numbered for -kw.
void PrintKept(const std::vector<CKeptDirectory>& acKept);

#endif
