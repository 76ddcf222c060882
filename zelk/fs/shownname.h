// How a stored name is shown: names from the player may hold control
// characters, which a terminal would act on (retitle, clear, move).
#ifndef ZELK_SHOWNNAME_H
#define ZELK_SHOWNNAME_H

#include <cstddef>
#include <string>

#include "zelk/std.h"

// Replaces, byte for byte, every control character of the first uiLength
// bytes of psz by '?', as ls does: the ASCII controls (0x00 to 0x1F and
// 0x7F), both bytes of a UTF-8 encoded C1 control (U+0080 to U+009F), and
// a byte 0x80 to 0x9F that is not part of a UTF-8 character. Other UTF-8
// characters are kept. The length never changes, so columns stay as they
// are.
void MakeTerminalSafe(char* psz, size_t uiLength);

// A stored name as every text shows it: its bytes up to the terminator, at
// most uiMax of them, with the control characters replaced as above.
std::string ShownName(const char* pszName, size_t uiMax);
std::string ShownName(const std::string& sName);

#endif
