// The directory image as text: the "-d" listing, the "-h" hex dump, times.
#ifndef ZELK_LISTING_H
#define ZELK_LISTING_H

#include "zelk.h"

void DisplayDirectory(CZelk& cZelk, BOOL bVerbose);
void DumpDirectory(CZelk& cZelk, int iPos, int iSize);
char* TimeStr(long lValue);

#endif
