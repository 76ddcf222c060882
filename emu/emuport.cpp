// Placeholder until the emulated player lands.
#include "emuport.h"

#include <cstdio>

std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    snprintf(pszReason, uiSizeReason, "emulated player '%s' not built yet", pszImage);
    return nullptr;
}
