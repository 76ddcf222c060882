// Placeholder until the ppdev backend lands.
#include "ppdev.h"

#include <cstdio>

std::unique_ptr<CPortBackend> PpdevOpen(int iPortBase, char* pszReason, size_t uiSizeReason) {
    snprintf(pszReason, uiSizeReason, "ppdev backend for port 0x%x not built yet", iPortBase);
    return nullptr;
}
