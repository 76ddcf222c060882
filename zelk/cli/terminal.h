// Text bound for a terminal: whether a stream is one, and (from
// zelk/fs/shownname.h) the rule that takes the control characters out of
// what is shown there.
#ifndef ZELK_TERMINAL_H
#define ZELK_TERMINAL_H

#include "zelk/fs/shownname.h"
#include "zelk/std.h"

// TRUE when the file descriptor is a terminal.
BOOL IsTerminal(int iFd);

#endif
