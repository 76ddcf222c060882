// Text bound for a terminal: names from the player may hold control
// characters, which a terminal would act on (retitle, clear, move).
#ifndef ZELK_TERMINAL_H
#define ZELK_TERMINAL_H

#include <cstddef>

#include "zelk/std.h"

// Replaces, byte for byte, every control character of the first uiLength
// bytes of psz by '?', as ls does: the ASCII controls (0x00 to 0x1F and
// 0x7F), both bytes of a UTF-8 encoded C1 control (U+0080 to U+009F), and
// a byte 0x80 to 0x9F that is not part of a UTF-8 character. Other UTF-8
// characters are kept. The length never changes, so columns stay as they
// are.
void MakeTerminalSafe(char* psz, size_t uiLength);

// TRUE when the file descriptor is a terminal.
BOOL IsTerminal(int iFd);

#endif
