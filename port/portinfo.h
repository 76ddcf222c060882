// The port report of --port-info: what the host knows of the parallel port
// at a base, read without a single write request to the port.
#ifndef ZELK_PORT_PORTINFO_H
#define ZELK_PORT_PORTINFO_H

#include <cstdint>
#include <cstdio>

#include "port/direct.h"
#include "port/ppdev.h"

// Where the report looks; the real host's by default.
struct CPortInfoHost {
    const char* pszParportRoot;  // the kernel's parport tree, /proc/sys/dev/parport
    const char* pszDevRoot;      // where the parportN devices are, /dev
    CPpdevSys* pPpdev;           // the ppdev requests
    CDirectSys* pDirect;         // null where there are no port instructions
    uint64_t (*pfNowUs)();       // a monotonic clock in microseconds
};

// Prints the report for iPortBase to fp, one fact per line.
void PortInfoWith(const CPortInfoHost& cHost, int iPortBase, FILE* fp);

// PortInfoWith on this host, to standard output.
void PortInfo(int iPortBase);

#endif
