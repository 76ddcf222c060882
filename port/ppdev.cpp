// ppdev backend: register accesses as ppdev requests on a claimed
// /dev/parportN. No root needed, only membership of the device's group.
#include "port/ppdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/ioctl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/privilege.h"
#include "zelk/std.h"

namespace {

class CPpdevSysReal : public CPpdevSys {
public:
    // A set-group-id (lp) or set-user-id install grants the open of the
    // device the kernel lists for the base, and nothing more: lowered again
    // at once.
    int Open(const char* pszPath) override {
        PrivilegeRaise();
        int iFd = open(pszPath, O_RDWR | O_CLOEXEC);
        int iErrno = errno;
        if (!PrivilegeLower()) {
            if (iFd >= 0) close(iFd);
            iFd = -1;
            iErrno = EPERM;
        }
        errno = iErrno;
        return iFd;
    }
    int Ioctl(int iFd, unsigned long ulRequest, void* pArg) override {
        int iResult;
        // A claim sleeps while another program holds the port: Ctrl-C must
        // end that wait, not restart it.
        do {
            iResult = ioctl(iFd, ulRequest, pArg);
        } while (iResult != 0 && errno == EINTR && ulRequest != PPCLAIM);
        return iResult;
    }
    int Close(int iFd) override { return close(iFd); }
};

// The first of the numbers in a base-addr file (the second is the base of
// the extended registers); -1 when the file cannot be read or holds none.
long ReadBase(const char* pszFile) {
    FILE* fp = fopen(pszFile, "r");
    if (!fp) return -1;
    char szLine[64];
    long lBase = -1;
    if (fgets(szLine, sizeof(szLine), fp)) {
        char* pszEnd = nullptr;
        errno = 0;
        long lValue = strtol(szLine, &pszEnd, 10);
        if (pszEnd != szLine && errno == 0 && lValue >= 0 &&
            (*pszEnd == '\0' || *pszEnd == '\t' || *pszEnd == ' ' || *pszEnd == '\n'))
            lBase = lValue;
    }
    fclose(fp);
    return lBase;
}

// N for a directory entry named exactly "parportN"; -1 otherwise.
int PortNumber(const char* pszName) {
    const char szPrefix[] = "parport";
    if (strncmp(pszName, szPrefix, sizeof(szPrefix) - 1) != 0) return -1;
    const char* pszDigits = pszName + sizeof(szPrefix) - 1;
    if (*pszDigits < '0' || *pszDigits > '9') return -1;
    char* pszEnd = nullptr;
    long lNumber = strtol(pszDigits, &pszEnd, 10);
    if (*pszEnd != '\0' || lNumber > 9999) return -1;
    return static_cast<int>(lNumber);
}

// The name of the group that owns the device, for the hint; lp when the
// device cannot be looked at.
void DeviceGroup(const char* pszPath, char* pszGroup, size_t uiSizeGroup) {
    snprintf(pszGroup, uiSizeGroup, "lp");
    struct stat cStat;
    if (stat(pszPath, &cStat) != 0) return;
    struct group cGroup;
    struct group* pGroup = nullptr;
    char szBuffer[1024];
    if (getgrgid_r(cStat.st_gid, &cGroup, szBuffer, sizeof(szBuffer), &pGroup) == 0 && pGroup)
        snprintf(pszGroup, uiSizeGroup, "%s", pGroup->gr_name);
}

BOOL IsBusy(int iErrno) { return iErrno == ENXIO || iErrno == EBUSY ? TRUE : FALSE; }

class CPpdevPort : public CPortBackend {
public:
    explicit CPpdevPort(CPpdevSys& cSys) : m_cSys(cSys) {}
    ~CPpdevPort() override { Close(); }

    BOOL Open(const char* pszPath, int iNumber, int iPortBase, char* pszReason, size_t uiSizeReason);
    BOOL Claim(const char* pszPath, int iNumber, int iPortBase, char* pszReason, size_t uiSizeReason);

    void WriteData(uint8_t ucValue) override { Write(PPWDATA, ucValue); }
    void WriteControl(uint8_t ucValue) override { Write(PPWCONTROL, ucValue); }
    // Once a request has failed the device is taken as gone: the ready line
    // reads low from then on, so the transfer fails through its retries.
    uint8_t ReadStatus() override {
        UCHAR ucValue = 0x00;
        if (m_bGone || m_cSys.Ioctl(m_iFd, PPRSTATUS, &ucValue) != 0) {
            m_bGone = TRUE;
            return 0x00;
        }
        return ucValue;
    }
    uint32_t ClockMs() override { return MonotonicMs(); }

private:
    void Write(unsigned long ulRequest, uint8_t ucValue) {
        UCHAR uc = ucValue;
        if (!m_bGone && m_cSys.Ioctl(m_iFd, ulRequest, &uc) != 0) m_bGone = TRUE;
    }
    void Close() {
        if (m_iFd < 0) return;
        if (m_bClaimed) m_cSys.Ioctl(m_iFd, PPRELEASE, nullptr);
        m_cSys.Close(m_iFd);
        m_iFd = -1;
        m_bClaimed = FALSE;
    }

    CPpdevSys& m_cSys;
    int m_iFd = -1;
    BOOL m_bClaimed = FALSE;
    BOOL m_bGone = FALSE;
};

BOOL CPpdevPort::Open(const char* pszPath, int iNumber, int iPortBase, char* pszReason, size_t uiSizeReason) {
    Close();
    m_iFd = m_cSys.Open(pszPath);
    if (m_iFd >= 0) return TRUE;
    int iErrno = errno;
    if (iErrno == EACCES || iErrno == EPERM) {
        char szGroup[64];
        DeviceGroup(pszPath, szGroup, sizeof(szGroup));
        snprintf(pszReason, uiSizeReason, "ppdev 0x%x: parport%d denied (join group %s, log in again)", iPortBase,
                 iNumber, szGroup);
    } else if (iErrno == ENOENT || iErrno == ENODEV || iErrno == ENXIO) {
        snprintf(pszReason, uiSizeReason, "ppdev: no /dev/parport%d for 0x%x (load ppdev)", iNumber, iPortBase);
    } else {
        snprintf(pszReason, uiSizeReason, "ppdev 0x%x: parport%d: %s", iPortBase, iNumber, strerror(iErrno));
    }
    return FALSE;
}

// Exclusive access first, so that no other driver touches the lines during
// a transfer. The kernel refuses it when another driver (lp) has the port
// registered; then a plain claim, held for the whole run, on a fresh handle
// (the exclusive request cannot be taken back on the first one).
BOOL CPpdevPort::Claim(const char* pszPath, int iNumber, int iPortBase, char* pszReason, size_t uiSizeReason) {
    BOOL bExclusive = m_cSys.Ioctl(m_iFd, PPEXCL, nullptr) == 0 ? TRUE : FALSE;
    int iResult = m_cSys.Ioctl(m_iFd, PPCLAIM, nullptr);
    if (iResult != 0 && bExclusive && IsBusy(errno)) {
        if (!Open(pszPath, iNumber, iPortBase, pszReason, uiSizeReason)) return FALSE;
        iResult = m_cSys.Ioctl(m_iFd, PPCLAIM, nullptr);
    }
    if (iResult != 0) {
        int iErrno = errno;
        if (IsBusy(iErrno) || iErrno == EINTR)
            snprintf(pszReason, uiSizeReason, "ppdev: port 0x%x held by another program", iPortBase);
        else
            snprintf(pszReason, uiSizeReason, "ppdev 0x%x: claim of parport%d: %s", iPortBase, iNumber,
                     strerror(iErrno));
        return FALSE;
    }
    m_bClaimed = TRUE;
    int iReverse = 0;  // the data lines drive outward
    if (m_cSys.Ioctl(m_iFd, PPDATADIR, &iReverse) != 0) {
        snprintf(pszReason, uiSizeReason, "ppdev 0x%x: data direction of parport%d: %s", iPortBase, iNumber,
                 strerror(errno));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

CPpdevSys& PpdevSysReal() {
    static CPpdevSysReal s_cSys;
    return s_cSys;
}

std::vector<int> PpdevPortNumbers(const char* pszProcRoot) {
    std::vector<int> aiNumber;
    DIR* pDir = opendir(pszProcRoot);
    if (!pDir) return aiNumber;
    while (struct dirent* pEntry = readdir(pDir)) {
        int iNumber = PortNumber(pEntry->d_name);
        if (iNumber >= 0) aiNumber.push_back(iNumber);
    }
    closedir(pDir);
    std::sort(aiNumber.begin(), aiNumber.end());
    return aiNumber;
}

long PpdevBaseOf(const char* pszProcRoot, int iNumber) {
    char szFile[512];
    int iLength = snprintf(szFile, sizeof(szFile), "%s/parport%d/base-addr", pszProcRoot, iNumber);
    if (iLength < 0 || static_cast<size_t>(iLength) >= sizeof(szFile)) return -1;
    return ReadBase(szFile);
}

int PpdevFindPort(const char* pszProcRoot, int iPortBase) {
    DIR* pDir = opendir(pszProcRoot);
    if (!pDir) return -1;
    int iFound = -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        int iNumber = PortNumber(pEntry->d_name);
        if (iNumber < 0 || (iFound >= 0 && iNumber >= iFound)) continue;
        char szFile[512];
        int iLength = snprintf(szFile, sizeof(szFile), "%s/%s/base-addr", pszProcRoot, pEntry->d_name);
        if (iLength < 0 || static_cast<size_t>(iLength) >= sizeof(szFile)) continue;
        if (ReadBase(szFile) == iPortBase) iFound = iNumber;
    }
    closedir(pDir);
    return iFound;
}

std::unique_ptr<CPortBackend> PpdevOpenWith(CPpdevSys& cSys, const char* pszProcRoot, const char* pszDevRoot,
                                            int iPortBase, char* pszReason, size_t uiSizeReason) {
    int iNumber = PpdevFindPort(pszProcRoot, iPortBase);
    if (iNumber < 0) {
        snprintf(pszReason, uiSizeReason, "ppdev: no /dev/parport at 0x%x (load parport_pc, ppdev)", iPortBase);
        return nullptr;
    }
    char szPath[512];
    int iLength = snprintf(szPath, sizeof(szPath), "%s/parport%d", pszDevRoot, iNumber);
    if (iLength < 0 || static_cast<size_t>(iLength) >= sizeof(szPath)) {
        snprintf(pszReason, uiSizeReason, "ppdev 0x%x: device path too long", iPortBase);
        return nullptr;
    }
    std::unique_ptr<CPpdevPort> pPort(new (std::nothrow) CPpdevPort(cSys));
    if (!pPort) {
        snprintf(pszReason, uiSizeReason, "ppdev 0x%x: new failed", iPortBase);
        return nullptr;
    }
    if (!pPort->Open(szPath, iNumber, iPortBase, pszReason, uiSizeReason)) return nullptr;
    if (!pPort->Claim(szPath, iNumber, iPortBase, pszReason, uiSizeReason)) return nullptr;
    return pPort;
}

std::unique_ptr<CPortBackend> PpdevOpen(int iPortBase, char* pszReason, size_t uiSizeReason) {
    return PpdevOpenWith(PpdevSysReal(), "/proc/sys/dev/parport", "/dev", iPortBase, pszReason, uiSizeReason);
}
