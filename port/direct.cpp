// Placeholder until the direct backend lands.
#include "direct.h"

#include <cstdio>

std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason) {
    snprintf(pszReason, uiSizeReason, "direct backend for port 0x%x not built yet", iPortBase);
    return nullptr;
}
