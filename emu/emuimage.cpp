// The image file: layout, checks, creation and mapping.
#include "emu/emuimage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zelk/geometry.h"

namespace {

const struct {
    int iSignal;
    const char* pszName;
} g_acSignal[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                  {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"}};

PFEMUWRITE g_pfWrite = pwrite;

// The line for a failed write of the image: the text a full disk gives is
// the one a user looks for.
void WriteFailure(char* pszText, size_t uiSize, const char* pszImage, int iErrno) {
    if (iErrno == ENOSPC)
        snprintf(pszText, uiSize, "emulator image '%s': no space left on device", pszImage);
    else
        snprintf(pszText, uiSize, "emulator image '%s': cannot write: %s", pszImage, strerror(iErrno));
}

// The header of the image file mapped last (one per run), and whether the
// file was cut short under it.
void* g_pvHeader = nullptr;
size_t g_uiSizeHeader = 0;
volatile sig_atomic_t g_bCutShort = 0;

// A file cut short under the mapped header would end the run in SIGBUS at
// its next access. The header's pages are replaced by zeroed memory (no
// fault armed, no signal), so that the access completes and the run ends
// through its own failure: the next page access reports the image cut.
// A SIGBUS elsewhere keeps its default action.
void OnBusError(int iSignal, siginfo_t* pcInfo, void*) {
    uintptr_t uiAt = reinterpret_cast<uintptr_t>(pcInfo->si_addr);
    uintptr_t uiHeader = reinterpret_cast<uintptr_t>(g_pvHeader);
    if (g_pvHeader && uiAt >= uiHeader && uiAt < uiHeader + g_uiSizeHeader &&
        mmap(g_pvHeader, g_uiSizeHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
        g_bCutShort = 1;
        return;
    }
    signal(iSignal, SIG_DFL);
}

}  // namespace

BOOL EmuSignalAccepted(int iSignal) {
    for (const auto& c : g_acSignal)
        if (c.iSignal == iSignal) return TRUE;
    return FALSE;
}

const char* EmuSignalName(int iSignal) {
    for (const auto& c : g_acSignal)
        if (c.iSignal == iSignal) return c.pszName;
    return "?";
}

PFEMUWRITE EmuSetPageWriter(PFEMUWRITE pf) {
    PFEMUWRITE pfOld = g_pfWrite;
    g_pfWrite = pf ? pf : pwrite;
    return pfOld;
}

unsigned EmuCardPages(int iCardDeviceCode) { return GetCardCount512ByteBlock(iCardDeviceCode); }

uint64_t EmuImageBytes(int iCardDeviceCode) {
    return sizeof(CEmuHeader) +
           static_cast<uint64_t>(EMU_PAGES_INTERNAL + EmuCardPages(iCardDeviceCode)) * EMU_PAGE_BYTES;
}

CEmuImage::~CEmuImage() {
    if (m_puc == g_pvHeader) g_pvHeader = nullptr;
    if (m_puc) munmap(m_puc, m_uiSize);
    if (m_iFd >= 0) close(m_iFd);
}

BOOL CEmuImage::MapAnonymous(int iCardDeviceCode, char* pszReason, size_t uiSizeReason) {
    size_t uiSize = static_cast<size_t>(EmuImageBytes(iCardDeviceCode));
    void* pv = mmap(nullptr, uiSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED) {
        snprintf(pszReason, uiSizeReason, "cannot map an emulated player: %s", strerror(errno));
        return FALSE;
    }
    m_puc = static_cast<uint8_t*>(pv);
    m_uiSize = uiSize;
    return TRUE;
}

BOOL CEmuImage::MapFile(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    int iFd = open(pszImage, O_RDWR | O_CLOEXEC);
    if (iFd < 0) {
        snprintf(pszReason, uiSizeReason, "cannot open emulator image '%s': %s", pszImage, strerror(errno));
        return FALSE;
    }
    struct stat cStat;
    CEmuHeader cHeader;
    BOOL bImage = fstat(iFd, &cStat) == 0 && S_ISREG(cStat.st_mode) &&
                  static_cast<uint64_t>(cStat.st_size) >= sizeof(CEmuHeader) &&
                  pread(iFd, &cHeader, sizeof(cHeader), 0) == static_cast<ssize_t>(sizeof(cHeader)) &&
                  memcmp(cHeader.m_acSignature, EMU_SIGNATURE, sizeof(cHeader.m_acSignature)) == 0;
    if (!bImage) {
        snprintf(pszReason, uiSizeReason, "'%s' is not an emulator image", pszImage);
        close(iFd);
        return FALSE;
    }
    if (cHeader.m_ulVersion != EMU_VERSION ||
        (cHeader.m_lCardDeviceCode != EMU_NO_CARD && EmuCardPages(cHeader.m_lCardDeviceCode) == 0)) {
        snprintf(pszReason, uiSizeReason, "emulator image '%s' has an unknown version or card", pszImage);
        close(iFd);
        return FALSE;
    }
    if (cHeader.m_lSignal != 0 && !EmuSignalAccepted(cHeader.m_lSignal)) {
        snprintf(pszReason, uiSizeReason, "emulator image '%s' holds an unknown test signal %d", pszImage,
                 static_cast<int>(cHeader.m_lSignal));
        close(iFd);
        return FALSE;
    }
    uint64_t ulSize = EmuImageBytes(cHeader.m_lCardDeviceCode);
    if (static_cast<uint64_t>(cStat.st_size) != ulSize) {
        snprintf(pszReason, uiSizeReason, "emulator image '%s' has the wrong size (%llu bytes, expected %llu)",
                 pszImage, static_cast<unsigned long long>(cStat.st_size), static_cast<unsigned long long>(ulSize));
        close(iFd);
        return FALSE;
    }
    // Two runs on one player would interleave their register accesses, as
    // two programs on one parallel port would.
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        snprintf(pszReason, uiSizeReason, "emulator image '%s' is in use by another run", pszImage);
        close(iFd);
        return FALSE;
    }
    // The header is written through the mapping: its blocks must exist on
    // the disk (a full disk would end the run in SIGBUS at its first write).
    errno = 0;
    if (g_pfWrite(iFd, &cHeader, sizeof(cHeader), 0) != static_cast<ssize_t>(sizeof(cHeader))) {
        WriteFailure(pszReason, uiSizeReason, pszImage, errno ? errno : EIO);
        close(iFd);
        return FALSE;
    }
    size_t uiPath = strlen(pszImage) + 1;
    m_pszPath.reset(new (std::nothrow) char[uiPath]);
    if (!m_pszPath) {
        snprintf(pszReason, uiSizeReason, "not enough memory");
        close(iFd);
        return FALSE;
    }
    memcpy(m_pszPath.get(), pszImage, uiPath);
    void* pv = mmap(nullptr, sizeof(CEmuHeader), PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    int iErrno = errno;
    if (pv == MAP_FAILED) {
        snprintf(pszReason, uiSizeReason, "cannot map emulator image '%s': %s", pszImage, strerror(iErrno));
        close(iFd);
        return FALSE;
    }
    m_iFd = iFd;
    m_puc = static_cast<uint8_t*>(pv);
    m_uiSize = sizeof(CEmuHeader);
    g_pvHeader = pv;
    g_uiSizeHeader = m_uiSize;
    struct sigaction cAction = {};
    cAction.sa_sigaction = OnBusError;
    cAction.sa_flags = SA_SIGINFO;
    sigemptyset(&cAction.sa_mask);
    sigaction(SIGBUS, &cAction, nullptr);
    return TRUE;
}

BOOL CEmuImage::Failed(BOOL bWrite) const {
    // A short write: the disk took no more.
    int iErrno = errno ? errno : bWrite ? ENOSPC : EIO;
    char szText[512];
    if (g_bCutShort)
        snprintf(szText, sizeof(szText), "emulator image '%s' was cut short during the run", m_pszPath.get());
    else if (bWrite)
        WriteFailure(szText, sizeof(szText), m_pszPath.get(), iErrno);
    else
        snprintf(szText, sizeof(szText), "emulator image '%s': cannot read: %s", m_pszPath.get(), strerror(iErrno));
    printf("%s\n", szText);
    fflush(stdout);
    m_bFailed = TRUE;
    return FALSE;
}

BOOL CEmuImage::LoadPage(BOOL bExternal, unsigned uiPage, uint8_t* pauc) const {
    size_t uiOffset = PageOffset(bExternal, uiPage);
    if (m_iFd < 0) {
        memcpy(pauc, m_puc + uiOffset, EMU_PAGE_BYTES);
        return TRUE;
    }
    errno = 0;
    if (!m_bFailed && !g_bCutShort &&
        pread(m_iFd, pauc, EMU_PAGE_BYTES, static_cast<off_t>(uiOffset)) == static_cast<ssize_t>(EMU_PAGE_BYTES))
        return TRUE;
    memset(pauc, 0, EMU_PAGE_BYTES);
    return m_bFailed ? FALSE : Failed(FALSE);
}

BOOL CEmuImage::StorePage(BOOL bExternal, unsigned uiPage, const uint8_t* pauc) {
    size_t uiOffset = PageOffset(bExternal, uiPage);
    if (m_iFd < 0) {
        memcpy(m_puc + uiOffset, pauc, EMU_PAGE_BYTES);
        return TRUE;
    }
    if (m_bFailed) return FALSE;
    if (g_bCutShort) return Failed(TRUE);
    errno = 0;
    if (g_pfWrite(m_iFd, pauc, EMU_PAGE_BYTES, static_cast<off_t>(uiOffset)) == static_cast<ssize_t>(EMU_PAGE_BYTES))
        return TRUE;
    return Failed(TRUE);
}

BOOL EmuWriteImage(const char* pszImage, const CEmuHeader& cHeader, char* pszReason, size_t uiSizeReason) {
    // Written whole under a name of its own, then linked into place: a run
    // never sees a half-made image, and link() never replaces a file that
    // appeared meanwhile.
    char szTemp[4096];
    int iLength = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", pszImage);
    if (iLength < 0 || static_cast<size_t>(iLength) >= sizeof(szTemp)) {
        snprintf(pszReason, uiSizeReason, "cannot create emulator image '%s': name too long", pszImage);
        return FALSE;
    }
    int iFd = mkstemp(szTemp);
    if (iFd < 0) {
        snprintf(pszReason, uiSizeReason, "cannot create emulator image '%s': %s", pszImage, strerror(errno));
        return FALSE;
    }
    // The flash area stays a hole: zero bytes are erased flash.
    BOOL bOk = fchmod(iFd, 0644) == 0 &&
               write(iFd, &cHeader, sizeof(cHeader)) == static_cast<ssize_t>(sizeof(cHeader)) &&
               ftruncate(iFd, static_cast<off_t>(EmuImageBytes(cHeader.m_lCardDeviceCode))) == 0;
    int iErrno = errno;
    if (close(iFd) != 0 && bOk) {
        bOk = FALSE;
        iErrno = errno;
    }
    if (!bOk && iErrno == ENOSPC) {
        WriteFailure(pszReason, uiSizeReason, pszImage, iErrno);
        unlink(szTemp);
        return FALSE;
    }
    if (!bOk) {
        snprintf(pszReason, uiSizeReason, "cannot write emulator image '%s': %s", pszImage, strerror(iErrno));
        unlink(szTemp);
        return FALSE;
    }
    if (link(szTemp, pszImage) != 0) {
        if (errno == EEXIST)
            snprintf(pszReason, uiSizeReason, "'%s' exists already", pszImage);
        else
            snprintf(pszReason, uiSizeReason, "cannot create emulator image '%s': %s", pszImage, strerror(errno));
        unlink(szTemp);
        return FALSE;
    }
    unlink(szTemp);
    return TRUE;
}
