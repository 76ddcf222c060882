// Direct I/O backend (x86 Linux): ioperm/iopl and the port instructions.
#ifndef ZELK_PORT_DIRECT_H
#define ZELK_PORT_DIRECT_H

#include <cstddef>
#include <memory>

#include "backend.h"

// Null on failure, with the reason in pszReason.
std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
