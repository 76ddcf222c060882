// ppdev backend: the /dev/parportN whose base address is iPortBase.
#ifndef ZELK_PORT_PPDEV_H
#define ZELK_PORT_PPDEV_H

#include <cstddef>
#include <memory>
#include <vector>

#include "port/backend.h"

// The system calls of the backend, so that the mapping of register accesses
// onto ppdev requests can be checked without a device. As open(2) (read-
// write), ioctl(2) and close(2): -1 with errno set on failure.
class CPpdevSys {
public:
    virtual ~CPpdevSys() = default;
    virtual int Open(const char* pszPath) = 0;
    virtual int Ioctl(int iFd, unsigned long ulRequest, void* pArg) = 0;
    virtual int Close(int iFd) = 0;
};

// The kernel's.
CPpdevSys& PpdevSysReal();

// The N of the parportN under pszProcRoot (the kernel's parport sysctl
// directory, normally /proc/sys/dev/parport) whose base address is
// iPortBase; -1 when there is none.
int PpdevFindPort(const char* pszProcRoot, int iPortBase);

// The N of every parportN under pszProcRoot, in ascending order.
std::vector<int> PpdevPortNumbers(const char* pszProcRoot);

// The base address of parportN under pszProcRoot; -1 when it has none.
long PpdevBaseOf(const char* pszProcRoot, int iNumber);

// Opens and claims the device pszDevRoot/parportN found under pszProcRoot.
// Null on failure, with the reason (which base, and what to do) in pszReason.
// cSys must outlive the backend.
std::unique_ptr<CPortBackend> PpdevOpenWith(CPpdevSys& cSys, const char* pszProcRoot, const char* pszDevRoot,
                                            int iPortBase, char* pszReason, size_t uiSizeReason);

// PpdevOpenWith on the kernel's device and parport tree.
std::unique_ptr<CPortBackend> PpdevOpen(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
