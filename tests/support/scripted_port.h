// A port backend for tests: records every register access in order, answers
// status reads from a callback, and runs a virtual clock that advances with
// every access and every clock reading, so that time limits pass in
// microseconds of real time.
#ifndef ZELK_TESTS_SCRIPTED_PORT_H
#define ZELK_TESTS_SCRIPTED_PORT_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "port/backend.h"
#include "support/link_decode.h"
#include "zelk/std.h"

class CScriptedPort : public CPortBackend {
public:
    typedef std::function<UCHAR()> FNSTATUS;
    typedef std::function<void(char cKind, UCHAR ucValue)> FNWRITE;

    std::vector<CAccess> m_acAccess;
    bool m_bRecord = true;
    UCHAR m_ucStatus = 0x00;  // the answer when no callback is set
    FNSTATUS m_fnStatus;
    FNWRITE m_fnWrite;
    uint64_t m_ulClockUs = 0;
    UINT m_uiUsPerAccess = 1;
    UINT m_uiUsPerClockRead = 100;
    uint64_t m_ulCountClockRead = 0;
    uint64_t m_ulCountStatusRead = 0;

    void WriteData(uint8_t ucValue) override { Write('D', ucValue); }
    void WriteControl(uint8_t ucValue) override { Write('C', ucValue); }
    uint8_t ReadStatus() override {
        m_ulClockUs += m_uiUsPerAccess;
        m_ulCountStatusRead++;
        UCHAR uc = m_fnStatus ? m_fnStatus() : m_ucStatus;
        if (m_bRecord) m_acAccess.push_back({'S', uc});
        return uc;
    }
    uint32_t ClockMs() override {
        m_ulCountClockRead++;
        m_ulClockUs += m_uiUsPerClockRead;
        return static_cast<uint32_t>(m_ulClockUs / 1000);
    }

private:
    void Write(char cKind, UCHAR ucValue) {
        m_ulClockUs += m_uiUsPerAccess;
        if (m_bRecord) m_acAccess.push_back({cKind, ucValue});
        if (m_fnWrite) m_fnWrite(cKind, ucValue);
    }
};

// The layer owns the port; the test keeps a plain pointer to it until
// io_exit.
inline CScriptedPort* InstallScriptedPort() {
    std::unique_ptr<CScriptedPort> pPort(new CScriptedPort);
    CScriptedPort* pRaw = pPort.get();
    io_install(std::move(pPort));
    return pRaw;
}

// Status value of one half of a byte the player presents: the byte goes
// least significant bit first, on status bits 7 to 4 with bit 7 inverted;
// bit 3 (ready) is kept high.
inline UCHAR EncodeNibble(UCHAR ucByte, bool bHighHalf) {
    UCHAR ucIn = 0;
    for (int i = 0; i < 8; i++) ucIn = static_cast<UCHAR>(ucIn | (((ucByte >> i) & 1) << (7 - i)));
    // Reversed, the high half of the byte is the low half of ucIn.
    UCHAR ucHalf = bHighHalf ? static_cast<UCHAR>((ucIn & 0x0F) << 4) : static_cast<UCHAR>(ucIn & 0xF0);
    return static_cast<UCHAR>((ucHalf ^ 0x80) | 0x08);
}

// A small player behind a scripted port: takes command and data bytes as
// the link strobes them, keeps programmed pages, answers reads,
// identification and the ready line. Faults are injected through the hooks.
class CFakePlayer {
public:
    typedef std::array<UCHAR, 528> APAGE;
    // Memory 0 is internal, 1 the card; a page number within it.
    typedef std::pair<int, ULONG> KEY;

    std::map<KEY, APAGE> m_mapPage;
    UCHAR m_ucMaker = 0xEC;
    UCHAR m_ucDevice = 0x75;
    // Called with each page as it is stored; may change it (a bad cell).
    std::function<void(const KEY& cKey, APAGE& aucPage)> m_fnProgram;
    // False keeps the ready line low.
    std::function<bool()> m_fnReady;
    int m_iCountProgram = 0;
    int m_iCountErase = 0;
    int m_iCountRead = 0;

    explicit CFakePlayer(CScriptedPort* pPort) {
        pPort->m_fnWrite = [this](char cKind, UCHAR ucValue) { OnWrite(cKind, ucValue); };
        pPort->m_fnStatus = [this]() { return OnStatus(); };
    }

    APAGE& Page(int iMemory, ULONG ulPage) {
        auto it = m_mapPage.find({iMemory, ulPage});
        if (it == m_mapPage.end()) {
            APAGE aucErased;
            aucErased.fill(0xFF);
            it = m_mapPage.emplace(KEY(iMemory, ulPage), aucErased).first;
        }
        return it->second;
    }
    // Data bytes of a 32 KB block.
    std::vector<UCHAR> Block(int iMemory, UINT uiPos32KBlock) {
        std::vector<UCHAR> auc;
        for (ULONG ul = 0; ul < 64; ul++) {
            APAGE& aucPage = Page(iMemory, uiPos32KBlock * 64 + ul);
            auc.insert(auc.end(), aucPage.begin(), aucPage.begin() + 512);
        }
        return auc;
    }
    // The flash command that the player last took.
    UCHAR GetFlashCommand() const { return m_ucFlash; }
    // The command byte that the player last took.
    UCHAR GetCommand() const { return m_ucCommand; }
    // The memory and page that the last address named.
    KEY GetAddressed() const { return Addressed(); }
    void SetBlock(int iMemory, UINT uiPos32KBlock, const std::vector<UCHAR>& auc) {
        for (ULONG ul = 0; ul < 64; ul++)
            std::copy(auc.begin() + ul * 512, auc.begin() + ul * 512 + 512,
                      Page(iMemory, uiPos32KBlock * 64 + ul).begin());
    }

private:
    UCHAR m_ucData = 0;
    UCHAR m_ucControl = 0x04;
    UCHAR m_ucCommand = 0;
    bool m_bStrobeOpen = false;  // the 0x04 that ends a command strobe is pending
    UCHAR m_ucSelect = 0;
    UCHAR m_ucFlash = 0;
    std::vector<UCHAR> m_aucAddress;
    std::vector<UCHAR> m_aucStream;
    std::vector<UCHAR> m_aucOut;
    size_t m_uiOut = 0;

    KEY Addressed() const {
        size_t uiLo = m_aucAddress.size() == 3 ? 1 : 0;
        ULONG ulLo = m_aucAddress.size() > uiLo ? m_aucAddress[uiLo] : 0;
        ULONG ulMid = m_aucAddress.size() > uiLo + 1 ? m_aucAddress[uiLo + 1] : 0;
        if (m_ucSelect == 4) return {1, (ulMid << 8) | ulLo};
        return {0, (static_cast<ULONG>(m_ucSelect) << 14) | ((ulMid & 0x3F) << 8) | ulLo};
    }

    void OnFlashCommand(UCHAR ucFlash) {
        m_ucFlash = ucFlash;
        if (ucFlash == 0x00) m_iCountRead++;
        if (ucFlash == 0xD0) {
            KEY cKey = Addressed();
            ULONG ulCount = cKey.first ? 32 : 16;
            for (ULONG ul = 0; ul < ulCount; ul++) Page(cKey.first, cKey.second + ul).fill(0xFF);
            m_iCountErase++;
        } else if (ucFlash == 0x10) {
            KEY cKey = Addressed();
            APAGE& aucPage = Page(cKey.first, cKey.second);
            for (size_t ui = 0; ui < aucPage.size() && ui < m_aucStream.size(); ui++) aucPage[ui] &= m_aucStream[ui];
            if (m_fnProgram) m_fnProgram(cKey, aucPage);
            m_iCountProgram++;
        }
    }

    void OnCommand(UCHAR ucCommand) {
        m_ucCommand = ucCommand;
        if (ucCommand == 0xA2) m_aucAddress.clear();
        if (ucCommand == 0xA3) m_aucStream.clear();
        if (ucCommand == 0xA0) {
            m_aucOut.clear();
            m_uiOut = 0;
            if (m_ucFlash == 0x00) {
                KEY cKey = Addressed();
                APAGE& aucPage = Page(cKey.first, cKey.second);
                m_aucOut.assign(aucPage.begin(), aucPage.end());
            } else if (m_ucFlash == 0x90) {
                m_aucOut = {m_ucMaker, m_ucDevice};
            } else {
                m_aucOut = {0xC0};
            }
        }
    }

    void OnByte(UCHAR ucValue) {
        if (m_ucCommand == 0xAB) m_ucSelect = ucValue;
        if (m_ucCommand == 0xA1) OnFlashCommand(ucValue);
        if (m_ucCommand == 0xA2) m_aucAddress.push_back(ucValue);
        if (m_ucCommand == 0xA0) m_uiOut++;
    }

    void OnWrite(char cKind, UCHAR ucValue) {
        if (cKind == 'D') {
            m_ucData = ucValue;
            return;
        }
        UCHAR ucPrev = m_ucControl;
        m_ucControl = ucValue;
        if (ucValue == 0x0C) {
            OnCommand(m_ucData);
            m_bStrobeOpen = true;
        } else if (m_bStrobeOpen) {
            m_bStrobeOpen = false;  // end of the command strobe
        } else if (m_ucCommand == 0xA3) {
            m_aucStream.push_back(m_ucData);
        } else if (ucValue == 0x00 && ucPrev == 0x04) {
            OnByte(m_ucData);
        }
    }

    UCHAR OnStatus() {
        UCHAR ucReady = (!m_fnReady || m_fnReady()) ? 0x08 : 0x00;
        if (m_ucCommand != 0xA0 || m_uiOut == 0) return ucReady;
        UCHAR ucByte = m_uiOut <= m_aucOut.size() ? m_aucOut[m_uiOut - 1] : 0xFF;
        return static_cast<UCHAR>((EncodeNibble(ucByte, m_ucControl == 0x00) & 0xF0) | ucReady);
    }
};

#endif
