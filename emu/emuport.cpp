// The emulated player put together: options, creation and opening of its
// image, and its pieces attached to the mapping.
#include "emu/emuport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Clears everything first, so the fault, signal, counters and erase counts start at zero.
// Positions index the bad-block tables unchecked, so the options must have passed CheckOptions.
// The stuck-at-0 loops run last: a position listed in both kinds ends as EMU_STUCK_AT_0.
void FillHeader(const CEmuOptions& cOptions, CEmuHeader* pHeader) {
    memset(pHeader, 0, sizeof(*pHeader));
    memcpy(pHeader->m_acSignature, EMU_SIGNATURE, sizeof(pHeader->m_acSignature));
    pHeader->m_ulVersion = EMU_VERSION;
    pHeader->m_lCardDeviceCode = cOptions.iCardDeviceCode;
    pHeader->m_lBusyReads = cOptions.iBusyReads;
    for (unsigned ui : cOptions.auiBadInternal) pHeader->m_aucBadInternal[ui] = EMU_STUCK_AT_1;
    for (unsigned ui : cOptions.auiBadExternal) pHeader->m_aucBadExternal[ui] = EMU_STUCK_AT_1;
    for (unsigned ui : cOptions.auiStuck0Internal) pHeader->m_aucBadInternal[ui] = EMU_STUCK_AT_0;
    for (unsigned ui : cOptions.auiStuck0External) pHeader->m_aucBadExternal[ui] = EMU_STUCK_AT_0;
}

// Stops at the first position outside 0 .. uiCount - 1 and names it in the reason. An empty list
// passes; a count of 0 refuses any position.
BOOL CheckPositions(const std::vector<unsigned>& aui, unsigned uiCount, const char* pszMemory, char* pszReason,
                    size_t uiSizeReason) {
    for (unsigned ui : aui) {
        if (ui >= uiCount) {
            snprintf(pszReason, uiSizeReason, "bad block %u is outside the %s (%u blocks)", ui, pszMemory, uiCount);
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

CEmuPort::CEmuPort() = default;

// m_pHeader stays null until Init, so a port whose mapping failed skips the flush. This body runs
// before the members are destroyed, while the image is still mapped.
CEmuPort::~CEmuPort() {
    if (m_pHeader) m_cController.Flush();
}

BOOL CEmuPort::CheckOptions(const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason) {
    unsigned uiCardPages = EmuCardPages(cOptions.iCardDeviceCode);
    if (cOptions.iCardDeviceCode != EMU_NO_CARD && uiCardPages == 0) {
        snprintf(pszReason, uiSizeReason, "unknown card device code 0x%02X", cOptions.iCardDeviceCode & 0xFF);
        return FALSE;
    }
    if (cOptions.iBusyReads < 0) {
        snprintf(pszReason, uiSizeReason, "busy reads must not be negative");
        return FALSE;
    }
    // A card of 65536 pages gives 65536 / 64 = 1024 blocks, positions 0..1023. Without a card the
    // count is 0, so a bad block listed for the card is refused.
    unsigned uiCardBlocks = uiCardPages / EMU_PAGES_PER_32K;
    return CheckPositions(cOptions.auiBadInternal, EMU_32K_MAX, "internal memory", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiStuck0Internal, EMU_32K_MAX, "internal memory", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiBadExternal, uiCardBlocks, "card", pszReason, uiSizeReason) &&
           CheckPositions(cOptions.auiStuck0External, uiCardBlocks, "card", pszReason, uiSizeReason);
}

std::unique_ptr<CEmuPort> CEmuPort::CreateInMemory(const CEmuOptions& cOptions) {
    char szReason[160];
    if (!CheckOptions(cOptions, szReason, sizeof(szReason))) return nullptr;
    std::unique_ptr<CEmuPort> pPort(new (std::nothrow) CEmuPort);
    if (!pPort || !pPort->m_cImage.MapAnonymous(cOptions.iCardDeviceCode, szReason, sizeof(szReason))) return nullptr;
    // The fresh mapping is all zero bytes, which already stand for erased flash, so only the
    // header needs filling, and that before Init attaches the pieces to it.
    FillHeader(cOptions, pPort->m_cImage.Header());
    pPort->Init();
    return pPort;
}

BOOL CEmuPort::CreateImage(const char* pszImage, const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason) {
    if (!CheckOptions(cOptions, pszReason, uiSizeReason)) return FALSE;
    std::unique_ptr<CEmuHeader> pHeader(new (std::nothrow) CEmuHeader);
    if (!pHeader) {
        snprintf(pszReason, uiSizeReason, "not enough memory");
        return FALSE;
    }
    FillHeader(cOptions, pHeader.get());
    return EmuWriteImage(pszImage, *pHeader, pszReason, uiSizeReason);
}

std::unique_ptr<CEmuPort> CEmuPort::Open(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    struct stat cStat;
    // Only a missing file leads to creation; other stat errors fall through to MapFile, which
    // reports why the file cannot be opened.
    if (stat(pszImage, &cStat) != 0 && errno == ENOENT) {
        // A missing image is a fresh player. Losing a race with another
        // creator is fine: the file it made is opened below.
        if (!CreateImage(pszImage, CEmuOptions(), pszReason, uiSizeReason) && stat(pszImage, &cStat) != 0)
            return nullptr;
    }
    std::unique_ptr<CEmuPort> pPort(new (std::nothrow) CEmuPort);
    if (!pPort) {
        snprintf(pszReason, uiSizeReason, "not enough memory");
        return nullptr;
    }
    if (!pPort->m_cImage.MapFile(pszImage, pszReason, uiSizeReason)) return nullptr;
    pPort->Init();
    return pPort;
}

// Needs a mapped image with a filled header, since Header() is just the start of the mapping. The
// controller comes last because it is handed the flash and the faults.
void CEmuPort::Init() {
    m_pHeader = m_cImage.Header();
    m_cFlash.Attach(&m_cImage);
    m_cFaults.Attach(m_pHeader);
    m_cController.Attach(m_pHeader, &m_cFlash, &m_cFaults);
}

// The reference points into the live mapping: it is valid only while the port exists, and later
// commands can change what it shows.
const CEmuHeader& CEmuPort::GetHeader() const {
    m_cController.Flush();
    return *m_pHeader;
}

// The caller owns the port through the base class; its virtual destructor still reaches ~CEmuPort
// and the final flush.
std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason) {
    return CEmuPort::Open(pszImage, pszReason, uiSizeReason);
}
