// The emulated player's image file: a header with the player's settings,
// faults and counters, then the flash pages of the internal memory and of the
// card. Flash bytes are stored inverted, so that erased flash (0xFF) is a
// zero byte and a fresh image is a sparse file that costs no disk. The header
// is mapped shared and every erase and program is written at once, so a run
// that is killed leaves the image as the player would be.
#ifndef ZELK_EMU_EMUIMAGE_H
#define ZELK_EMU_EMUIMAGE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelk/std.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image header is stored in host order, little-endian");

const unsigned EMU_PAGE_BYTES = 528;  // 512 data bytes and 16 spare bytes
const unsigned EMU_PAGE_DATA = 512;
const unsigned EMU_PAGES_PER_CHIP = 16384;  // one 8 MB internal chip
const unsigned EMU_CHIPS = 4;
const unsigned EMU_PAGES_INTERNAL = EMU_PAGES_PER_CHIP * EMU_CHIPS;
const unsigned EMU_PAGES_PER_32K = 64;
const unsigned EMU_32K_MAX = 1024;  // 32 KB blocks of the internal memory and of the largest card
const unsigned EMU_ERASE_PAGES_INTERNAL = 16;
const unsigned EMU_ERASE_PAGES_CARD = 32;
const int EMU_NO_CARD = -1;

// Kinds of bad 32 KB block. The defective cell is bit 0 of the block's first
// data byte.
enum {
    EMU_GOOD = 0,
    EMU_STUCK_AT_1 = 1,  // cannot be programmed: the block fails a 0xAA fill
    EMU_STUCK_AT_0 = 2,  // programs itself: the block passes 0xAA and fails 0x55
};

const uint32_t EMU_VERSION = 1;
#define EMU_SIGNATURE "ZELK-EMU"

struct CEmuHeader {
    char m_acSignature[8];          // EMU_SIGNATURE, no terminator
    uint32_t m_ulVersion;           // EMU_VERSION
    int32_t m_lCardDeviceCode;      // identification device code of the card, EMU_NO_CARD when absent
    int32_t m_lBusyReads;           // status reads with the ready line low after each acknowledged command
    uint32_t m_ulFaultArmed;        // non-zero: the link fault below applies
    uint64_t m_ulFaultAcksLeft;     // acknowledgements still given before the fault strikes
    int64_t m_lFaultPoints;         // points still to fail once it strikes, -1 for good
    uint64_t m_ulViolations;        // protocol violations since the image was created
    uint64_t m_ulAcks;              // acknowledgements given
    uint64_t m_ulMicros;            // virtual time, microseconds
    char m_szLastViolation[160];    // text of the most recent violation, NUL-terminated
    uint64_t m_ulSignalAcksLeft;    // acknowledgements still given before the signal below is raised
    int32_t m_lSignal;              // non-zero: the signal the running host gets then (a run killed or interrupted)
    uint32_t m_ulLastWritePage;     // page of the last erase or program, for a test to tell what a killed run was doing
    uint32_t m_ulLastWriteCard;     // non-zero: that page is on the card
    uint32_t m_ulBlock0Incomplete;  // bit 0 internal, bit 1 card: block 0 erased and not yet programmed to its end
    uint8_t m_aucReserved[4096 - 248];
    uint8_t m_aucBadInternal[EMU_32K_MAX];  // EMU_GOOD, EMU_STUCK_AT_1 or EMU_STUCK_AT_0 per 32 KB block
    uint8_t m_aucBadExternal[EMU_32K_MAX];
    uint8_t m_aucReserved2[8192 - 4096 - 2 * EMU_32K_MAX];
    uint32_t m_aulEraseInternal[EMU_32K_MAX];  // block erases that touched each 32 KB block
    uint32_t m_aulEraseExternal[EMU_32K_MAX];
};
static_assert(sizeof(CEmuHeader) == 16384, "the header fills 16 KB");
static_assert(offsetof(CEmuHeader, m_szLastViolation) == 64, "header layout");
static_assert(offsetof(CEmuHeader, m_aucBadInternal) == 4096, "header layout");
static_assert(offsetof(CEmuHeader, m_aulEraseInternal) == 8192, "header layout");

// TRUE for the signals a test may arm in the image's signal field: the ways
// a run is ended from outside. Others (a stop, a fault that looks like a
// crash) mark the image as damaged.
BOOL EmuSignalAccepted(int iSignal);
// The name of an accepted signal ("SIGTERM"), "?" for another.
const char* EmuSignalName(int iSignal);

// How a page reaches the image file: pwrite(2) unless a test replaces it.
typedef ssize_t (*PFEMUWRITE)(int iFd, const void* pv, size_t uiSize, off_t lOffset);
// Installs pf (null: pwrite) and returns the one before.
PFEMUWRITE EmuSetPageWriter(PFEMUWRITE pf);

// Pages of a card with this identification device code, 0 when the code is
// not one of a known card (or there is no card): the host's card table, so
// that an image holds only a card the probe knows.
unsigned EmuCardPages(int iCardDeviceCode);

// Bytes of an image whose card has this device code.
uint64_t EmuImageBytes(int iCardDeviceCode);

// One mapping of a whole image: a file, or anonymous memory for a player
// that lives only in the process.
class CEmuImage {
public:
    CEmuImage() = default;
    ~CEmuImage();
    CEmuImage(const CEmuImage&) = delete;
    CEmuImage& operator=(const CEmuImage&) = delete;

    // A zeroed mapping of an image with this card (header not filled in).
    BOOL MapAnonymous(int iCardDeviceCode, char* pszReason, size_t uiSizeReason);
    // Maps an existing image, after checking its signature, version and size.
    // A file that fails a check is left as it was.
    BOOL MapFile(const char* pszImage, char* pszReason, size_t uiSizeReason);

    CEmuHeader* Header() const { return reinterpret_cast<CEmuHeader*>(m_puc); }
    // The 528 inverted bytes of a page: internal pages 0 ..
    // EMU_PAGES_INTERNAL - 1 (chip × 16384 + page), card pages after them.
    // The pages of a file are read and written with pread and pwrite, not
    // through a mapping: a page that is a hole costs nothing until written,
    // and a file system that is full gives an error here rather than a
    // SIGBUS at some later access (tmpfs allocates even when a hole is
    // read through a mapping). FALSE when the file failed (now or at an
    // earlier page); the first failure prints one line that says why.
    BOOL LoadPage(BOOL bExternal, unsigned uiPage, uint8_t* pauc) const;
    BOOL StorePage(BOOL bExternal, unsigned uiPage, const uint8_t* pauc);

private:
    static size_t PageOffset(BOOL bExternal, unsigned uiPage) {
        size_t uiIndex = bExternal ? EMU_PAGES_INTERNAL + uiPage : uiPage;
        return sizeof(CEmuHeader) + uiIndex * EMU_PAGE_BYTES;
    }

    uint8_t* m_puc = nullptr;
    size_t m_uiSize = 0;
    int m_iFd = -1;  // held open for its lock: one run at a time per image
    BOOL Failed(BOOL bWrite) const;

    std::unique_ptr<char[]> m_pszPath;  // for the line of a failed access
    mutable BOOL m_bFailed = FALSE;
};

// Writes a fresh image to pszImage, which must not exist yet.
BOOL EmuWriteImage(const char* pszImage, const CEmuHeader& cHeader, char* pszReason, size_t uiSizeReason);

#endif
