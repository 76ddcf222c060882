// The report claims the port through ppdev only to read its status: no data,
// control or direction request is ever sent, so a player on the cable sees
// nothing (the kernel itself restores the port's saved state on a claim, as
// for every ppdev user).
#include "port/portinfo.h"

#include <linux/ioctl.h>
#include <linux/ppdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int PORTINFO_COUNTREAD = 1000;

// The first line of a file, without its line end; empty when unreadable.
std::string FirstLine(const std::string& sPath) {
    FILE* fp = fopen(sPath.c_str(), "r");
    if (!fp) return "";
    char szLine[256] = "";
    if (!fgets(szLine, sizeof(szLine), fp)) szLine[0] = '\0';
    fclose(fp);
    szLine[strcspn(szLine, "\r\n")] = '\0';
    return szLine;
}

// "parport0 at 0x378, parport1 at 0xd010", or "none".
std::string KernelPorts(const char* pszParportRoot) {
    std::string sPorts;
    for (int iNumber : PpdevPortNumbers(pszParportRoot)) {
        char sz[64];
        snprintf(sz, sizeof(sz), "%sparport%d at 0x%lx", sPorts.empty() ? "" : ", ", iNumber,
                 static_cast<unsigned long>(PpdevBaseOf(pszParportRoot, iNumber)));
        sPorts += sz;
    }
    return sPorts.empty() ? "none" : sPorts;
}

// What to do about a failed open or claim.
const char* Hint(int iErrno) {
    switch (iErrno) {
        case EACCES:
        case EPERM:
            return " (join the device's group, log in again)";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return " (load ppdev)";
        default:
            return "";
    }
}

// Claims the port, reads the idle status and times the reads. The claim is
// released and the device closed on every path.
void ReportPpdev(const CPortInfoHost& cHost, const std::string& sDevice, const std::string& sActive, FILE* fp) {
    CPpdevSys& cSys = *cHost.pPpdev;
    int iFd = cSys.Open(sDevice.c_str());
    if (iFd < 0) {
        int iErrno = errno;
        fprintf(fp, "ppdev: %s cannot be opened: %s%s\n", sDevice.c_str(), strerror(iErrno), Hint(iErrno));
        return;
    }
    if (cSys.Ioctl(iFd, PPCLAIM, nullptr) != 0) {
        int iErrno = errno;
        fprintf(fp, "ppdev: %s opened, claim refused: %s", sDevice.c_str(), strerror(iErrno));
        if (iErrno == EBUSY || iErrno == ENXIO || iErrno == EINTR)
            fprintf(fp, " (held by %s)", sActive.empty() || sActive == "none" ? "another program" : sActive.c_str());
        fprintf(fp, "\n");
        cSys.Close(iFd);
        return;
    }
    fprintf(fp, "ppdev: %s opened and claimed\n", sDevice.c_str());
    UCHAR ucStatus = 0;
    if (cSys.Ioctl(iFd, PPRSTATUS, &ucStatus) != 0) {
        fprintf(fp, "status: cannot be read: %s\n", strerror(errno));
    } else {
        fprintf(fp, "idle status: 0x%02x\n", ucStatus);
        UCHAR ucRead = 0;
        int iRead = 0;
        const uint64_t ulStart = cHost.pfNowUs();
        while (iRead < PORTINFO_COUNTREAD && cSys.Ioctl(iFd, PPRSTATUS, &ucRead) == 0) iRead++;
        const uint64_t ulTime = cHost.pfNowUs() - ulStart;
        if (iRead < PORTINFO_COUNTREAD)
            fprintf(fp, "status reads: read %d of %d, then: %s\n", iRead, PORTINFO_COUNTREAD, strerror(errno));
        else
            fprintf(fp, "%d status reads: %llu us (%.2f us per access)\n", PORTINFO_COUNTREAD,
                    static_cast<unsigned long long>(ulTime), static_cast<double>(ulTime) / PORTINFO_COUNTREAD);
    }
    cSys.Ioctl(iFd, PPRELEASE, nullptr);
    cSys.Close(iFd);
}

uint64_t MonotonicUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void PortInfoWith(const CPortInfoHost& cHost, int iPortBase, FILE* fp) {
    fprintf(fp, "port base: 0x%x\n", iPortBase);
    fprintf(fp, "parallel ports the kernel lists: %s\n", KernelPorts(cHost.pszParportRoot).c_str());
    int iNumber = PpdevFindPort(cHost.pszParportRoot, iPortBase);
    if (iNumber < 0) {
        fprintf(fp, "parport device: none at 0x%x\n", iPortBase);
    } else {
        const std::string sDir = std::string(cHost.pszParportRoot) + "/parport" + std::to_string(iNumber);
        const std::string sDevice = std::string(cHost.pszDevRoot) + "/parport" + std::to_string(iNumber);
        const std::string sModes = FirstLine(sDir + "/modes");
        const std::string sActive = FirstLine(sDir + "/devices/active");
        fprintf(fp, "parport device: parport%d (%s)\n", iNumber, sDevice.c_str());
        fprintf(fp, "modes: %s\n", sModes.empty() ? "unknown" : sModes.c_str());
        fprintf(fp, "held by: %s\n", sActive.empty() ? "unknown" : sActive.c_str());
        ReportPpdev(cHost, sDevice, sActive, fp);
    }
    // The same decision and texts as a run's; the permission obtained here
    // is never used.
    char szReason[128] = "";
    std::unique_ptr<CPortBackend> pPort;
    if (cHost.pDirect)
        pPort = DirectOpenWith(*cHost.pDirect, iPortBase, szReason, sizeof(szReason));
    else
        snprintf(szReason, sizeof(szReason), "direct I/O at 0x%x: no port instructions on this processor", iPortBase);
    if (pPort)
        fprintf(fp, "direct I/O: would be allowed at 0x%x\n", iPortBase);
    else
        fprintf(fp, "%s\n", szReason);
}

void PortInfo(int iPortBase) {
    const CPortInfoHost cHost = {"/proc/sys/dev/parport", "/dev", &PpdevSysReal(), DirectSysReal(), MonotonicUs};
    PortInfoWith(cHost, iPortBase, stdout);
}
