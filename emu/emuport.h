// The emulated player as a port backend: the player's controller decoding
// the host's register accesses, its NAND memories, faults for tests, and the
// image file that holds its whole state.
#ifndef ZELK_EMU_EMUPORT_H
#define ZELK_EMU_EMUPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../port/backend.h"
#include "../zelk/std.h"
#include "emuimage.h"

struct CEmuOptions {
    int iCardDeviceCode = 0x73;            // identification device code of the card; -1 = no card
    std::vector<unsigned> auiBadInternal;  // bad 32 KB block positions, internal memory (0..1023)
    std::vector<unsigned> auiBadExternal;  // bad 32 KB block positions of the card
    // Bad blocks of the other kind: their defective cell is stuck at 0, so
    // they pass a 0xAA fill and fail 0x55 (those above fail 0xAA).
    std::vector<unsigned> auiStuck0Internal;
    std::vector<unsigned> auiStuck0External;
    int iBusyReads = 3;  // status reads with the ready line low after each command that the host waits for
};

class CEmuPort : public CPortBackend {
public:
    // A player with no file behind it. Null when the options are invalid.
    static std::unique_ptr<CEmuPort> CreateInMemory(const CEmuOptions& cOptions);
    // The player of an image file, created with the defaults when missing.
    // Null, with the reason, when the file cannot be used; it is then left
    // untouched.
    static std::unique_ptr<CEmuPort> Open(const char* pszImage, char* pszReason, size_t uiSizeReason);
    // Writes a fresh image; refuses an existing file.
    static BOOL CreateImage(const char* pszImage, const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason);
    // Checks options: card code known, block positions inside their memory.
    static BOOL CheckOptions(const CEmuOptions& cOptions, char* pszReason, size_t uiSizeReason);

    ~CEmuPort() override;

    void WriteData(uint8_t ucValue) override;
    void WriteControl(uint8_t ucValue) override;
    uint8_t ReadStatus() override;
    uint32_t ClockMs() override;

    uint64_t GetViolationCount() const { return m_pHeader->m_ulViolations; }
    const char* GetLastViolation() const { return m_pHeader->m_szLastViolation; }
    uint64_t GetVirtualMicros() const { return m_ulMicros; }
    uint64_t GetAckCount() const { return m_ulAcks; }
    // After ulAcks more acknowledgements, fail the next lForPoints points
    // where the host waits (-1: every one, until cleared).
    void SetFaultStopAcksAfter(uint64_t ulAcks, int64_t lForPoints);
    // After ulAcks more acknowledgements, the process that drives the player
    // gets iSignal at the next point where it waits (0: none). Cleared by
    // ClearFault; raised once.
    void SetFaultSignalAfter(uint64_t ulAcks, int iSignal);
    void ClearFault();
    void SetBusyReads(int iBusyReads);
    int GetCardDeviceCode() const { return m_pHeader->m_lCardDeviceCode; }
    const CEmuHeader& GetHeader() const;  // counters flushed

    // Test access to the stored data, bypassing the protocol.
    void Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const;
    void PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const;
    // Stores data as if erased and programmed (spare bytes left erased; the
    // block's erase count is not changed).
    void Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K);
    uint64_t GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const;

private:
    CEmuPort();
    void Init();
    void Flush() const;
    unsigned Count32K(BOOL bExternal) const;
    void Violation(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void Command(uint8_t ucCommand);
    BOOL IntroCommand(uint8_t ucCommand);
    void PulseEdge(uint8_t ucControl);
    void DataByte(uint8_t ucValue);
    void FlashCommand(uint8_t ucCommand);
    void AddressComplete();
    void AckPoint(int iExtraReads);
    void Offer(unsigned uiCount, BOOL bAckAtEnd);
    void OutEdge(uint8_t ucControl);
    void Program();
    void Erase();
    void ApplyBadCell(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* puc) const;
    void ResetController();

    CEmuImage m_cImage;
    CEmuHeader* m_pHeader = nullptr;
    mutable uint64_t m_ulMicros = 0;  // flushed into the header now and then
    uint64_t m_ulAcks = 0;
    unsigned m_uiCardPages = 0;
    int m_iBusyReads = 3;

    // Lines and the decoder.
    uint8_t m_ucData = 0;
    uint8_t m_ucControl = 0x04;
    uint8_t m_ucStatus = 0x00;
    int m_iMode = 0;
    int m_iIntro = 0;
    int m_iPulse = 0;
    BOOL m_bIntroSecond = FALSE;
    uint64_t m_ulEdgeMicros = 0;
    BOOL m_bStopped = FALSE;
    BOOL m_bRising = FALSE;
    int m_iBusyLeft = 0;

    // The command in progress.
    uint8_t m_ucCommand = 0;
    unsigned m_uiDataIndex = 0;
    int m_iSelect = -1;  // 0..3 internal chips, 4 the card
    int m_iFlow = 0;
    unsigned m_uiAddressNeeded = 0;
    uint8_t m_aucAddress[3] = {0, 0, 0};
    unsigned m_uiPage = 0;  // internal: chip × 16384 + page; card: page
    unsigned m_uiStream = 0;
    uint8_t m_aucIn[EMU_PAGE_BYTES];
    uint8_t m_aucOut[EMU_PAGE_BYTES];
    unsigned m_uiOutIndex = 0;
    unsigned m_uiOutCount = 0;
    BOOL m_bAckAtEnd = FALSE;
};

// Opens (or creates, when missing) the player image pszImage. Null on
// failure, with a clear reason; an existing file that is not an image is
// left untouched.
std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason);

#endif
