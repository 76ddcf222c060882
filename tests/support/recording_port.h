// A port backend that records every register access in order and passes it
// on to the backend behind it (the emulated player), so that a test can
// check what crossed the link against a player that judges it.
#ifndef ZELK_TESTS_SUPPORT_RECORDING_PORT_H
#define ZELK_TESTS_SUPPORT_RECORDING_PORT_H

#include <memory>
#include <utility>
#include <vector>

#include "port/backend.h"
#include "support/link_decode.h"

class CRecordingPort : public CPortBackend {
public:
    explicit CRecordingPort(std::unique_ptr<CPortBackend> pInner) : m_pInner(std::move(pInner)) {}

    void WriteData(uint8_t ucValue) override {
        m_acAccess.push_back({'D', ucValue});
        m_pInner->WriteData(ucValue);
    }
    void WriteControl(uint8_t ucValue) override {
        m_acAccess.push_back({'C', ucValue});
        m_pInner->WriteControl(ucValue);
    }
    uint8_t ReadStatus() override {
        uint8_t uc = m_pInner->ReadStatus();
        m_acAccess.push_back({'S', uc});
        return uc;
    }
    uint32_t ClockMs() override { return m_pInner->ClockMs(); }

    std::vector<CAccess> m_acAccess;

private:
    std::unique_ptr<CPortBackend> m_pInner;
};

#endif
