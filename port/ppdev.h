// ppdev backend: the /dev/parportN whose base address is iPortBase.
#ifndef ZELK_PORT_PPDEV_H
#define ZELK_PORT_PPDEV_H

#include <cstddef>
#include <memory>

#include "backend.h"

// Null on failure, with the reason (which base, and what to do) in pszReason.
std::unique_ptr<CPortBackend> PpdevOpen(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
