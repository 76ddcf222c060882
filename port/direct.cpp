// Direct I/O backend: the port instructions themselves, after ioperm (or
// iopl for a base beyond ioperm's reach) has let this process use them.
#include "direct.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "privilege.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZELK_DIRECT_IO 1
#include <sys/io.h>
#endif

namespace {

#ifdef ZELK_DIRECT_IO
class CDirectSysReal : public CDirectSys {
public:
    BOOL Raise() override { return PrivilegeRaise(); }
    BOOL DropForGood() override { return PrivilegeDropForGood(); }
    BOOL EffectiveRoot() override { return geteuid() == 0 ? TRUE : FALSE; }
    int Ioperm(unsigned long ulFrom, unsigned long ulCount, int iOn) override { return ioperm(ulFrom, ulCount, iOn); }
    int Iopl(int iLevel) override { return iopl(iLevel); }
};

class CDirectPort : public CPortBackend {
public:
    explicit CDirectPort(int iPortBase)
        : m_usPortData(static_cast<USHORT>(iPortBase)),
          m_usPortStatus(static_cast<USHORT>(iPortBase + 1)),
          m_usPortControl(static_cast<USHORT>(iPortBase + 2)) {}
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

// Asks for the permission, with root held only for the request itself.
// Returns the request's result; iErrno its errno, bRoot whether it ran as
// root.
int Request(CDirectSys& cSys, int iPortBase, int& iErrno, BOOL& bRoot) {
    cSys.Raise();
    bRoot = cSys.EffectiveRoot();
    int iResult;
    if (iPortBase + 2 <= DIRECT_PORTIOPERMMAX)
        iResult = cSys.Ioperm(static_cast<unsigned long>(iPortBase), 3, 1);
    else
        iResult = cSys.Iopl(3);
    iErrno = iResult != 0 ? errno : 0;
    return iResult;
}

}  // namespace

CDirectSys* DirectSysReal() {
#ifdef ZELK_DIRECT_IO
    static CDirectSysReal s_cSys;
    return &s_cSys;
#else
    return nullptr;
#endif
}

std::unique_ptr<CPortBackend> DirectOpenWith(CDirectSys& cSys, int iPortBase, char* pszReason, size_t uiSizeReason) {
    int iErrno = 0;
    BOOL bRoot = FALSE;
    int iResult = Request(cSys, iPortBase, iErrno, bRoot);
    // The permission, once given, stays with the process; root is not
    // needed again.
    if (!cSys.DropForGood()) {
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: could not give up root", iPortBase);
        return nullptr;
    }
    if (iResult != 0) {
        const char* pszHow = iPortBase + 2 <= DIRECT_PORTIOPERMMAX ? "direct I/O" : "direct iopl(3)";
        if (iErrno == EPERM && bRoot)
            snprintf(pszReason, uiSizeReason, "%s at 0x%x refused to root (lockdown, container?)", pszHow, iPortBase);
        else if (iErrno == EPERM)
            snprintf(pszReason, uiSizeReason, "%s at 0x%x refused (needs root or CAP_SYS_RAWIO)", pszHow, iPortBase);
        else
            snprintf(pszReason, uiSizeReason, "%s at 0x%x: %s", pszHow, iPortBase, strerror(iErrno));
        return nullptr;
    }
    std::unique_ptr<CPortBackend> pPort(new (std::nothrow) CDirectPort(iPortBase));
    if (!pPort) snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: new failed", iPortBase);
    return pPort;
}

std::unique_ptr<CPortBackend> DirectOpen(int iPortBase, char* pszReason, size_t uiSizeReason) {
    CDirectSys* pSys = DirectSysReal();
    if (!pSys) {
        // Nothing to obtain, but root is still given up on the way out.
        PrivilegeDropForGood();
        snprintf(pszReason, uiSizeReason, "direct I/O at 0x%x: no port instructions on this processor", iPortBase);
        return nullptr;
    }
    return DirectOpenWith(*pSys, iPortBase, pszReason, uiSizeReason);
}
