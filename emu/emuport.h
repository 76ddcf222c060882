// The emulated player as a port backend: its controller (emucontroller.h),
// its NAND memories (emuflash.h) and the faults a test arms (emufaults.h),
// all on the image file that holds its whole state (emuimage.h). This class
// puts them together and gives tests their access.
#ifndef ZELK_EMU_EMUPORT_H
#define ZELK_EMU_EMUPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/emucontroller.h"
#include "emu/emufaults.h"
#include "emu/emuflash.h"
#include "emu/emuimage.h"
#include "port/backend.h"
#include "zelk/std.h"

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

    void WriteData(uint8_t ucValue) override { m_cController.WriteData(ucValue); }
    void WriteControl(uint8_t ucValue) override { m_cController.WriteControl(ucValue); }
    uint8_t ReadStatus() override { return m_cController.ReadStatus(); }
    uint32_t ClockMs() override { return m_cController.ClockMs(); }

    uint64_t GetViolationCount() const { return m_pHeader->m_ulViolations; }
    const char* GetLastViolation() const { return m_pHeader->m_szLastViolation; }
    uint64_t GetVirtualMicros() const { return m_cController.GetVirtualMicros(); }
    uint64_t GetAckCount() const { return m_cController.GetAckCount(); }
    // After ulAcks more acknowledgements, fail the next lForPoints points
    // where the host waits (-1: every one, until cleared).
    void SetFaultStopAcksAfter(uint64_t ulAcks, int64_t lForPoints) { m_cFaults.SetStopAcksAfter(ulAcks, lForPoints); }
    // After ulAcks more acknowledgements, the process that drives the player
    // gets iSignal at the next point where it waits (0: none). Cleared by
    // ClearFault; raised once. FALSE for a signal the image may not hold
    // (EmuSignalAccepted).
    BOOL SetFaultSignalAfter(uint64_t ulAcks, int iSignal) { return m_cFaults.SetSignalAfter(ulAcks, iSignal); }
    void ClearFault() { m_cFaults.Clear(); }
    void SetBusyReads(int iBusyReads) { m_cController.SetBusyReads(iBusyReads); }
    int GetCardDeviceCode() const { return m_pHeader->m_lCardDeviceCode; }
    const CEmuHeader& GetHeader() const;  // counters flushed

    // Test access to the stored data, bypassing the protocol.
    void Peek32KBlock(BOOL bExternal, unsigned uiPos32KBlock, uint8_t* pauc32K) const {
        m_cFlash.Peek32KBlock(bExternal, uiPos32KBlock, pauc32K);
    }
    void PeekSpare(BOOL bExternal, unsigned uiPage, uint8_t* pauc16) const {
        m_cFlash.PeekSpare(bExternal, uiPage, pauc16);
    }
    // Stores data as if erased and programmed (spare bytes left erased; the
    // block's erase count is not changed).
    void Poke32KBlock(BOOL bExternal, unsigned uiPos32KBlock, const uint8_t* pauc32K) {
        m_cFlash.Poke32KBlock(bExternal, uiPos32KBlock, pauc32K);
    }
    uint64_t GetEraseCount(BOOL bExternal, unsigned uiPos32KBlock) const {
        return m_cFlash.GetEraseCount(bExternal, uiPos32KBlock);
    }

private:
    CEmuPort();
    void Init();

    CEmuImage m_cImage;
    CEmuHeader* m_pHeader = nullptr;
    CEmuFlash m_cFlash;
    CEmuFaults m_cFaults;
    CEmuController m_cController;
};

// Opens (or creates, when missing) the player image pszImage. Null on
// failure, with a clear reason; an existing file that is not an image is
// left untouched.
std::unique_ptr<CPortBackend> EmuOpenPort(const char* pszImage, char* pszReason, size_t uiSizeReason);

#endif
