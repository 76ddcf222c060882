// The player's controller: decodes command bytes, data bytes, streamed
// bytes and byte reads from the host's register accesses, hands the NAND
// commands to the memories, and answers on the status lines. Strict:
// whatever the real controller would not take counts as a protocol
// violation, after which it stops answering until the host opens the next
// exchange.
#ifndef ZELK_EMU_EMUCONTROLLER_H
#define ZELK_EMU_EMUCONTROLLER_H

#include <cstdint>

#include "emu/emufaults.h"
#include "emu/emuflash.h"
#include "emu/emuimage.h"
#include "zelk/std.h"

class CEmuController {
public:
    // pHeader holds the counters and the violation record; the memories and
    // the faults are the player's own.
    void Attach(CEmuHeader* pHeader, CEmuFlash* pFlash, CEmuFaults* pFaults);

    // The register accesses, each costing 1 us of virtual time (hot path).
    void WriteData(uint8_t ucValue) {
        ++m_ulMicros;
        m_ucData = ucValue;
    }
    void WriteControl(uint8_t ucValue);
    uint8_t ReadStatus() {
        ++m_ulMicros;
        if (m_bRising) RiseStep();
        return m_ucStatus;
    }
    // Milliseconds of virtual time; a reading costs 1 us more.
    uint32_t ClockMs();

    // Writes the counters of time and acknowledgements into the header.
    void Flush() const;
    uint64_t GetVirtualMicros() const { return m_ulMicros; }
    uint64_t GetAckCount() const { return m_ulAcks; }
    void SetBusyReads(int iBusyReads);

private:
    // What the decoder takes the next line changes as.
    enum class EMode {
        Closed,   // no exchange open: only 0xA8 starts one
        Pulse,    // within the IOIntro handshake
        Command,  // waiting for a command byte
        Data,     // data bytes of the current command
        Stream,   // streamed page bytes after 0xA3
        Out,      // bytes offered to the host after 0xA0
    };
    // The handshake's bytes after the first nInit pulse.
    enum class EIntro {
        None,    // no handshake under way
        Data55,  // 0xAD given, 0x55 due
        AE,      // 0xAE due
        DataAA,  // 0xAE given, 0xAA due
        A8,      // second 0xA8 due
    };
    enum class EPulse {
        WaitLow,  // 0xA8 given, nInit still high
        Low,
        Settle,  // nInit high again, the next command due
    };
    // Where the flash command in progress stands.
    enum class EFlow {
        None,
        ReadAddress,
        ProgramAddress,
        ProgramData,  // address taken; 0xA3 due
        ProgramStreamed,
        EraseAddress,
        EraseConfirm,
        IdAddress,
        Offer,  // a page, the status or the identification ready for 0xA0
    };

    void RiseStep();
    void SetBusyReadsOnly(int iBusyReads);
    void Violation(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void Command(uint8_t ucCommand);
    BOOL IntroCommand(uint8_t ucCommand);
    void StartData(uint8_t ucCommand);
    void PulseEdge(uint8_t ucControl);
    void DataByte(uint8_t ucValue);
    void FlashCommand(uint8_t ucCommand);
    void AwaitAddress(EFlow eFlow, unsigned uiBytes);
    void AddressComplete();
    void AckPoint(int iExtraReads);
    void Offer(unsigned uiCount, BOOL bAckAtEnd);
    void OutEdge(uint8_t ucControl);
    void ResetController();
    BOOL CardSelected() const { return m_iSelect == 4; }
    BOOL NoCardSelected() const { return CardSelected() && m_pFlash->CardPages() == 0; }

    CEmuHeader* m_pHeader = nullptr;
    CEmuFlash* m_pFlash = nullptr;
    CEmuFaults* m_pFaults = nullptr;
    mutable uint64_t m_ulMicros = 0;  // flushed into the header now and then
    uint64_t m_ulAcks = 0;
    int m_iBusyReads = 3;

    // Lines and the decoder.
    uint8_t m_ucData = 0;
    uint8_t m_ucControl = 0x04;
    uint8_t m_ucStatus = 0x00;
    EMode m_eMode = EMode::Closed;
    EIntro m_eIntro = EIntro::None;
    EPulse m_ePulse = EPulse::WaitLow;
    BOOL m_bIntroSecond = FALSE;
    uint64_t m_ulEdgeMicros = 0;
    BOOL m_bStopped = FALSE;
    BOOL m_bRising = FALSE;
    int m_iBusyLeft = 0;

    // The command in progress.
    uint8_t m_ucCommand = 0;
    unsigned m_uiDataIndex = 0;
    int m_iSelect = -1;  // 0..3 internal chips, 4 the card
    EFlow m_eFlow = EFlow::None;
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

#endif
