// Direct I/O backend (x86 Linux): ioperm and the port instructions.
#ifndef ZELK_PORT_DIRECT_H
#define ZELK_PORT_DIRECT_H

#include <cstddef>
#include <memory>

#include "port/backend.h"
#include "zelk/std.h"

// What obtaining the port permission needs from the system, so that the
// choice of request and the refusal texts can be checked without touching
// the processor's I/O permissions. Ioperm as ioperm(2): -1 with errno set on
// failure.
class CDirectSys {
public:
    virtual ~CDirectSys() = default;
    virtual BOOL Raise() = 0;          // what the install grants, made effective
    virtual BOOL Lower() = 0;          // and put away again
    virtual BOOL EffectiveRoot() = 0;  // running as root at this moment
    virtual BOOL RealRoot() = 0;       // started by root
    // The kernel lists a parallel port whose registers include iPortBase ..
    // iPortBase + 2.
    virtual BOOL BaseListed(int iPortBase) = 0;
    virtual int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) = 0;
};

// The kernel's and the process's own; null where there are no port
// instructions.
CDirectSys* DirectSysReal();

// The bases of the ISA parallel ports, which need no listing.
const int DIRECT_PORTSTANDARD[] = {0x3BC, 0x378, 0x278};

// Whether the kernel lists a parallel port at iPortBase: a parportN under
// pszParportRoot (normally /proc/sys/dev/parport) with that base, or a
// parport range in pszIoports (normally /proc/ioports) that holds the three
// registers.
BOOL DirectBaseListed(const char* pszParportRoot, const char* pszIoports, int iPortBase);

// Obtains the permission for iPortBase .. iPortBase + 2 (and no other port)
// through cSys and returns the backend that uses the port instructions.
// Null on failure, with the reason in pszReason. A user who is not root gets
// only a standard base or one the kernel lists: the install's privilege
// must not open any other port. The privilege is raised for the request
// alone and lowered again whatever the outcome.
std::unique_ptr<CPortBackend> DirectOpenWith(CDirectSys& cSys, int iPortBase, char* pszReason, size_t uiSizeReason);

// DirectOpenWith on the real system; on a processor without port
// instructions it fails with the reason.
std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
