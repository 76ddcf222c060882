// Reads a register trace of the link (as recorded with zelk -t: two bytes
// per access, 'D', 'C' or 'S' and the value) and tells it as exchanges in
// words, one line each, from the host's protocol alone: it needs no player
// and no image, so it reads traces of real hardware as well as of the
// emulator. What it does not recognise it shows as such and goes on.
#ifndef ZELK_EMU_TRACEDECODER_H
#define ZELK_EMU_TRACEDECODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zelk/std.h"

struct CTraceSummary {
    uint64_t m_ulAccesses = 0;
    uint64_t m_ulExchanges = 0;      // link openings
    uint64_t m_ulPagesRead = 0;      // page reads completed
    uint64_t m_ulPagesWritten = 0;   // programs confirmed
    uint64_t m_ulBlocksRead = 0;     // reads of the first page of a 32 KB block
    uint64_t m_ulBlocksWritten = 0;  // erases of the first page of a 32 KB block
    uint64_t m_ulRetries = 0;        // link openings after a time-out
    uint64_t m_ulTimeouts = 0;
    uint64_t m_ulUnknown = 0;               // accesses in sequences not recognised
    uint64_t m_ulFirstTimeoutExchange = 0;  // 0: none
    uint64_t m_ulFirstTimeoutAccess = 0;
};

class CTraceDecoder {
public:
    // Lines go to fp; pauc holds uiSize bytes of trace.
    CTraceDecoder(const uint8_t* pauc, size_t uiSize, FILE* fp) : m_pauc(pauc), m_uiSize(uiSize), m_fp(fp) {}
    // Prints every exchange, then the summary.
    void Decode();
    const CTraceSummary& GetSummary() const { return m_cSummary; }

private:
    // What the last flash command and address leave the host waiting for.
    enum class EAfter {
        Nothing,
        ReadAddress,  // a page read: ready, then 0xA0 and 528 bytes
        Identify,     // 0xA0 and two bytes
        Status,       // 0xA0 and the status clock-out
    };

    size_t Count() const { return m_uiSize / 2; }
    char Kind(size_t ui) const { return static_cast<char>(m_pauc[2 * ui]); }
    uint8_t Value(size_t ui) const { return m_pauc[2 * ui + 1]; }
    BOOL Is(size_t ui, char cKind) const { return ui < Count() && Kind(ui) == cKind; }
    BOOL IsControl(size_t ui, uint8_t uc) const { return Is(ui, 'C') && Value(ui) == uc; }
    size_t StatusRun(size_t ui) const;
    BOOL CommandByte(size_t ui, uint8_t* puc) const;
    BOOL DataByte(size_t ui, uint8_t* puc) const;
    BOOL ByteRead(size_t ui, uint8_t* puc) const;
    BOOL Pulse(size_t ui, size_t* puiNext) const;

    void Line(size_t uiAccess, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    void FlushUnknown();
    void Unknown(size_t uiCount);
    BOOL Step();
    BOOL Intro();
    BOOL Outro();
    void Command(size_t uiAt, uint8_t ucCommand);
    void Address(size_t uiAt);
    BOOL Wait(const char* pszWhat);
    BOOL ReadBytes(unsigned uiCount, uint8_t* pauc, unsigned* puiGot);
    void Read(size_t uiAt);
    void StreamPage(size_t uiAt);
    void Trailer(const uint8_t* pauc, char* psz, size_t uiSize) const;
    void PrintSummary();

    const uint8_t* m_pauc;
    size_t m_uiSize;
    FILE* m_fp;
    size_t m_ui = 0;  // next access
    CTraceSummary m_cSummary;

    int m_iMemory = -1;        // 0..3 internal chips, 4 the card
    uint8_t m_ucFlash = 0xFF;  // last flash command
    EAfter m_eAfter = EAfter::Nothing;
    BOOL m_bTimedOut = FALSE;  // since the last opening
    size_t m_uiUnknownStart = 0;
    size_t m_uiUnknownCount = 0;
};

#endif
