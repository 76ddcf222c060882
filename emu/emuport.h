// The emulated player as a port backend.
#ifndef ZELK_EMU_EMUPORT_H
#define ZELK_EMU_EMUPORT_H

#include <cstddef>
#include <memory>

#include "../port/backend.h"

// Opens (or creates, when missing) the player image pszImage. Null on
// failure, with a clear reason; an existing file that is not an image is
// left untouched.
std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason);

#endif
