// Direct I/O backend: the port instructions themselves, after ioperm has
// let this process use the three registers. Never iopl: it opens all 65,536
// ports, chipset reset registers included.
#include "port/direct.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/ppdev.h"
#include "port/privilege.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZELK_DIRECT_IO 1
#include <sys/io.h>
#endif

namespace {

#ifdef ZELK_DIRECT_IO
// Each call goes straight to the process or the kernel and nothing is cached, so an answer depends
// on whether it is asked between Raise and Lower.
class CDirectSysReal : public CDirectSys {
public:
    BOOL Raise() override { return PrivilegeRaise(); }
    BOOL Lower() override { return PrivilegeLower(); }
    BOOL EffectiveRoot() override { return geteuid() == 0 ? TRUE : FALSE; }
    BOOL RealRoot() override { return PrivilegeRealRoot(); }
    // Read while raised: /proc/ioports shows its addresses only to a
    // privileged reader.
    BOOL BaseListed(int iPortBase) override {
        return DirectBaseListed("/proc/sys/dev/parport", "/proc/ioports", iPortBase);
    }
    int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) override { return ioperm(ulFrom, ulCount, iOn); }
};

// Works only after Ioperm has granted the three ports to this process: without that, the first
// port instruction ends in a fault, not an error code.
class CDirectPort : public CPortBackend {
public:
    // The casts lose nothing, since DirectOpenWith lets no base above 0xFFFD through. 0x378 gives
    // data 0x378, status 0x379 and control 0x37A.
    explicit CDirectPort(int iPortBase)
        : m_usPortData(static_cast<USHORT>(iPortBase)),
          m_usPortStatus(static_cast<USHORT>(iPortBase + 1)),
          m_usPortControl(static_cast<USHORT>(iPortBase + 2)) {}
    // outb takes the value first and the port second, the reverse of c_outb.
    void WriteData(uint8_t ucValue) override { outb(ucValue, m_usPortData); }
    void WriteControl(uint8_t ucValue) override { outb(ucValue, m_usPortControl); }
    uint8_t ReadStatus() override { return inb(m_usPortStatus); }
    uint32_t ClockMs() override { return MonotonicMs(); }

private:
    USHORT m_usPortData;
    USHORT m_usPortStatus;
    USHORT m_usPortControl;
};
#else
// Keeps the opening logic built and tested everywhere; a backend is never
// made where there are no port instructions.
class CDirectPort : public CPortBackend {
public:
    explicit CDirectPort(int) {}
    void WriteData(uint8_t) override {}
    void WriteControl(uint8_t) override {}
    uint8_t ReadStatus() override { return 0x00; }
    uint32_t ClockMs() override { return MonotonicMs(); }
};
#endif

// Only an exact base counts: 0x378 passes, 0x379 does not, although it is a register of the same
// port.
BOOL Standard(int iPortBase) {
    for (int iStandard : DIRECT_PORTSTANDARD)
        if (iPortBase == iStandard) return TRUE;
    return FALSE;
}

// One "FROM-TO : NAME" line of /proc/ioports holds the three registers for a
// parallel port.
BOOL IoportsLineHolds(const char* pszLine, int iPortBase) {
    unsigned int uiFrom = 0, uiTo = 0;
    char szName[16] = "";
    // The leading blank in the format skips the indent of nested entries, and %15s leaves room for
    // the terminator in szName.
    if (sscanf(pszLine, " %x-%x : %15s", &uiFrom, &uiTo, szName) != 3) return FALSE;
    if (strncmp(szName, "parport", 7) != 0) return FALSE;
    const unsigned int uiBase = static_cast<unsigned int>(iPortBase);
    // Both ends of the range are inclusive. For "0378-037a : parport0", base 0x378 fits because
    // 0x37a <= 0x37a; base 0x379 would need 0x37b and fails.
    return uiFrom <= uiBase && uiBase + 2 <= uiTo ? TRUE : FALSE;
}

}  // namespace

// The object is static and stateless: callers share it and must not delete it.
CDirectSys* DirectSysReal() {
#ifdef ZELK_DIRECT_IO
    static CDirectSysReal s_cSys;
    return &s_cSys;
#else
    return nullptr;
#endif
}

BOOL DirectBaseListed(const char* pszParportRoot, const char* pszIoports, int iPortBase) {
    // Either source is enough; the ioports file is opened only when the parport tree has no match.
    if (PpdevFindPort(pszParportRoot, iPortBase) >= 0) return TRUE;
    FILE* fp = fopen(pszIoports, "r");
    if (!fp) return FALSE;
    BOOL bListed = FALSE;
    char szLine[256];
    while (!bListed && fgets(szLine, sizeof(szLine), fp)) bListed = IoportsLineHolds(szLine, iPortBase);
    fclose(fp);
    return bListed;
}

std::unique_ptr<CPortBackend> DirectOpenWith(CDirectSys& cSys, int iPortBase, char* pszReason, size_t uiSizeReason) {
    // The highest base accepted is 0xFFFD, whose control register is 0xFFFF. Tested before Raise,
    // so this return has nothing to lower.
    if (iPortBase < 0 || iPortBase + 2 > 0xFFFF) {
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: registers beyond port 0xffff", iPortBase);
        return nullptr;
    }
    cSys.Raise();
    // Taken while raised and kept for the refusal text below, because after Lower the effective
    // user may be another.
    const BOOL bRoot = cSys.EffectiveRoot();
    // Evaluated left to right, so the kernel's lists are read only for a non-root user with a
    // non-standard base. It must stay ahead of Lower, as /proc/ioports hides its addresses from an
    // unprivileged reader.
    const BOOL bAllowed = cSys.RealRoot() || Standard(iPortBase) || cSys.BaseListed(iPortBase);
    int iResult = -1;
    int iErrno = 0;
    if (bAllowed) {
        iResult = cSys.Ioperm(static_cast<unsigned long>(iPortBase), 3, 1);
        // Saved at once, since the calls inside Lower may overwrite errno.
        iErrno = iResult != 0 ? errno : 0;
    }
    // The permission, once given, stays with the process; the privilege is
    // not needed again.
    if (!cSys.Lower()) {
        // This failure comes before any other outcome: even with the ports granted, no backend is
        // returned while the privilege may still be held.
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: could not give up root", iPortBase);
        return nullptr;
    }
    // Must precede the iResult test: Ioperm was not called here, so iResult is still -1 and iErrno
    // 0, which would give a meaningless error text.
    if (!bAllowed) {
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x refused: no parallel port there (root only)", iPortBase);
        return nullptr;
    }
    if (iResult != 0) {
        // EPERM despite root means that something other than the user id forbids it, so advice to
        // become root would mislead.
        if (iErrno == EPERM && bRoot)
            snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x refused to root (lockdown, container?)", iPortBase);
        else if (iErrno == EPERM)
            snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x refused (needs root or CAP_SYS_RAWIO)", iPortBase);
        else
            snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: %s", iPortBase, strerror(iErrno));
        return nullptr;
    }
    // With nothrow a failed allocation gives null and a reason, like the other failures, instead
    // of an exception.
    std::unique_ptr<CPortBackend> pPort(new (std::nothrow) CDirectPort(iPortBase));
    if (!pPort) snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: new failed", iPortBase);
    return pPort;
}

std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason) {
    CDirectSys* pSys = DirectSysReal();
    // Tested here because DirectOpenWith takes a reference and so cannot be handed the null.
    if (!pSys) {
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: no port instructions on this processor", iPortBase);
        return nullptr;
    }
    return DirectOpenWith(*pSys, iPortBase, pszReason, uiSizeReason);
}
