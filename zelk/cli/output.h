// Standard output as the run writes it, watched: once a write fails (a
// closed pipe, a full disk), the rest is kept, so that a run that has
// stored its directory can still tell it on standard error.
#ifndef ZELK_CLI_OUTPUT_H
#define ZELK_CLI_OUTPUT_H

#include <string>

#include "zelk/std.h"

// Puts stdout behind the watch, buffered as the C library buffers a
// terminal or a file.
void WatchOutput();

// TRUE while everything printed so far has arrived.
BOOL OutputArrived();

// What did not arrive, from the first failed write on.
const std::string& LostOutput();

#endif
