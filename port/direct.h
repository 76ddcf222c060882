// Direct I/O backend (x86 Linux): ioperm/iopl and the port instructions.
#ifndef ZELK_PORT_DIRECT_H
#define ZELK_PORT_DIRECT_H

#include <cstddef>
#include <memory>

#include "../zelk/std.h"
#include "backend.h"

// What obtaining the port permission needs from the system, so that the
// choice of request and the refusal texts can be checked without touching
// the processor's I/O permissions. Ioperm and Iopl as ioperm(2) and iopl(2):
// -1 with errno set on failure.
class CDirectSys {
public:
    virtual ~CDirectSys() = default;
    virtual BOOL Raise() = 0;          // root back as the effective id, if set-user-id
    virtual BOOL DropForGood() = 0;    // root given up for good
    virtual BOOL EffectiveRoot() = 0;  // running as root at this moment
    virtual int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) = 0;
    virtual int Iopl(int iLevel) = 0;
};

// The kernel's and the process's own; null where there are no port
// instructions.
CDirectSys* DirectSysReal();

// The highest port that ioperm reaches; the registers of a higher base
// (PCI cards) need iopl(3).
const int DIRECT_PORTIOPERMMAX = 0x3FF;

// Obtains the permission for iPortBase .. iPortBase + 2 through cSys and
// returns the backend that uses the port instructions. Null on failure,
// with the reason in pszReason. Root, when held through set-user-id, is
// given up for good whatever the outcome.
std::unique_ptr<CPortBackend> DirectOpenWith(CDirectSys& cSys, int iPortBase, char* pszReason, size_t uiSizeReason);

// DirectOpenWith on the real system; on a processor without port
// instructions it fails with the reason.
std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
