// Whether a stream is a terminal.
#include "zelk/cli/terminal.h"

#include <unistd.h>

BOOL IsTerminal(int iFd) { return isatty(iFd) ? TRUE : FALSE; }
