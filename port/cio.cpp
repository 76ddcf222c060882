// The port layer: dispatches register accesses to the backend chosen for
// this run.
#include "api/cio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "port/backend.h"
#include "port/direct.h"
#include "port/ppdev.h"
#include "port/trace.h"

namespace {

// Answers like a link with no player: ready line low, writes dropped.
class CPortNone : public CPortBackend {
public:
    void WriteData(uint8_t) override {}
    void WriteControl(uint8_t) override {}
    uint8_t ReadStatus() override { return 0x00; }
    uint32_t ClockMs() override { return MonotonicMs(); }
};

CPortNone g_cPortNone;
std::unique_ptr<CPortBackend> g_pBackendOwned;  // installed or attached
std::unique_ptr<CPortBackend> g_pTrace;         // wraps g_pBackendOwned
CPortBackend* g_pBackend = &g_cPortNone;        // what the accesses reach
FILE* g_fpTrace = nullptr;
int g_iPortData = -1;
int g_iPortStatus = -1;
int g_iPortControl = -1;
// Register accesses made so far: what the run's own measurements count.
uint64_t g_ullCountAccess = 0;
// The hardware backend that io_attach opened itself; a rebind replaces it.
BOOL g_bAttachedHardware = FALSE;
// The installed backend's state file (the emulated player's image), which no
// trace may overwrite.
BOOL g_bImage = FALSE;
struct stat g_cStatImage;

void Route() {
    CPortBackend* pBackend = g_pBackendOwned ? g_pBackendOwned.get() : &g_cPortNone;
    if (g_fpTrace) {
        g_pTrace.reset(new CTracePort(pBackend, g_fpTrace));
        pBackend = g_pTrace.get();
    }
    g_pBackend = pBackend;
}

}  // namespace

uint32_t MonotonicMs() {
    static const auto tStart = std::chrono::steady_clock::now();
    auto tNow = std::chrono::steady_clock::now();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tNow - tStart).count());
}

int io_init(void) {
    MonotonicMs();
    return 0;
}

int io_exit(void) {
    g_pBackend = &g_cPortNone;
    g_pTrace.reset();
    g_pBackendOwned.reset();
    g_bAttachedHardware = FALSE;
    g_bImage = FALSE;
    int iResult = 0;
    if (g_fpTrace) {
        // A trace cut short by a full disk must not pass for a whole one.
        if (ferror(g_fpTrace)) iResult = EIO;
        if (fclose(g_fpTrace) != 0) iResult = EIO;
        g_fpTrace = nullptr;
    }
    g_iPortData = g_iPortStatus = g_iPortControl = -1;
    return iResult;
}

void io_install(std::unique_ptr<CPortBackend> pBackend, const char* pszStateFile) {
    g_pTrace.reset();
    g_pBackendOwned = std::move(pBackend);
    g_pBackend = &g_cPortNone;
    g_bImage = pszStateFile && stat(pszStateFile, &g_cStatImage) == 0 ? TRUE : FALSE;
}

int io_trace(const char* pszFile) {
    // Truncated only once it is known not to be the player's image.
    int iFd = open(pszFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (iFd < 0) return errno ? errno : EIO;
    struct stat cStat;
    if (fstat(iFd, &cStat) != 0 ||
        (g_bImage && cStat.st_dev == g_cStatImage.st_dev && cStat.st_ino == g_cStatImage.st_ino) ||
        (S_ISREG(cStat.st_mode) && ftruncate(iFd, 0) != 0)) {
        close(iFd);
        return EINVAL;
    }
    FILE* fp = fdopen(iFd, "wb");
    if (!fp) {
        close(iFd);
        return EIO;
    }
    // A trace already in use is closed only after its recorder is gone.
    BOOL bAttached = g_iPortData >= 0 ? TRUE : FALSE;
    g_pTrace.reset();
    if (g_fpTrace) fclose(g_fpTrace);
    g_fpTrace = fp;
    if (bAttached) Route();
    return 0;
}

int io_attach(int iPortBase, char* pszReason, size_t uiSizeReason) {
    iPortBase &= 0xFFFF;
    if (g_bAttachedHardware) {
        // A rebind finds the port of the new base.
        g_pBackend = &g_cPortNone;
        g_pTrace.reset();
        g_pBackendOwned.reset();
        g_bAttachedHardware = FALSE;
    }
    if (!g_pBackendOwned) {
        char szPpdev[128] = "";
        char szDirect[128] = "";
        g_pBackendOwned = PpdevOpen(iPortBase, szPpdev, sizeof(szPpdev));
        if (!g_pBackendOwned) g_pBackendOwned = DirectOpen(iPortBase, szDirect, sizeof(szDirect));
        if (!g_pBackendOwned) {
            // The ppdev reason first: it is the one a user can usually fix.
            // The pointer to the emulated player only when it fits whole.
            static const char szHint[] = " (or -e FILE)";
            int iLength = snprintf(pszReason, uiSizeReason, "%s; %s", szPpdev, szDirect);
            if (iLength >= 0 && static_cast<size_t>(iLength) + sizeof(szHint) <= uiSizeReason)
                memcpy(pszReason + iLength, szHint, sizeof(szHint));
            g_pBackend = &g_cPortNone;
            return EACCES;
        }
        g_bAttachedHardware = TRUE;
    }
    g_iPortData = iPortBase;
    g_iPortStatus = (iPortBase + 1) & 0xFFFF;
    g_iPortControl = (iPortBase + 2) & 0xFFFF;
    Route();
    return 0;
}

int c_inb(int iPort) {
    ++g_ullCountAccess;
    if ((iPort & 0xFFFF) == g_iPortStatus) return g_pBackend->ReadStatus();
    return 0x00;  // no such register: a silent link, ready line low
}

void c_outb(int iPort, int iValue) {
    ++g_ullCountAccess;
    iPort &= 0xFFFF;
    if (iPort == g_iPortData)
        g_pBackend->WriteData(static_cast<uint8_t>(iValue));
    else if (iPort == g_iPortControl)
        g_pBackend->WriteControl(static_cast<uint8_t>(iValue));
}

// The wider accesses have no use on this link; they reach nothing.
int c_inw(int) { return 0xFFFF; }
int c_inl(int) { return -1; }
void c_outw(int, int) {}
void c_outl(int, int) {}

uint32_t io_clock(void) { return g_pBackend->ClockMs(); }

uint64_t io_count(void) { return g_ullCountAccess; }
