// Port backends of the benchmark: a null port that is always ready, and a
// wrapper that counts every access on its way to another backend.
#ifndef ZELK_BENCH_BENCH_PORTS_H
#define ZELK_BENCH_BENCH_PORTS_H

#include <cstdint>
#include <memory>

#include "port/backend.h"

// Writes go nowhere; every status read shows the ready line (0x08) and
// nothing else, so each wait passes at its first read and the link makes
// exactly the accesses of the protocol.
class CNullPort : public CPortBackend {
public:
    void WriteData(uint8_t) override {}
    void WriteControl(uint8_t) override {}
    uint8_t ReadStatus() override { return 0x08; }
    uint32_t ClockMs() override { return MonotonicMs(); }
};

struct CAccessCount {
    uint64_t m_ulData = 0;
    uint64_t m_ulControl = 0;
    uint64_t m_ulStatus = 0;
    uint64_t m_ulClock = 0;

    // Register accesses only: a clock reading is no port access.
    constexpr uint64_t Registers() const { return m_ulData + m_ulControl + m_ulStatus; }
};

// Counts the accesses that reach it and passes them on unchanged.
class CCountingPort : public CPortBackend {
public:
    explicit CCountingPort(std::unique_ptr<CPortBackend> pInner) : m_pInner(std::move(pInner)) {}

    void WriteData(uint8_t ucValue) override {
        ++m_cCount.m_ulData;
        m_pInner->WriteData(ucValue);
    }
    void WriteControl(uint8_t ucValue) override {
        ++m_cCount.m_ulControl;
        m_pInner->WriteControl(ucValue);
    }
    uint8_t ReadStatus() override {
        ++m_cCount.m_ulStatus;
        return m_pInner->ReadStatus();
    }
    uint32_t ClockMs() override {
        ++m_cCount.m_ulClock;
        return m_pInner->ClockMs();
    }

    CAccessCount m_cCount;

private:
    std::unique_ptr<CPortBackend> m_pInner;
};

#endif
