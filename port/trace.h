// Records every register access as two bytes: 'D', 'C' or 'S' and the value.
#ifndef ZELK_PORT_TRACE_H
#define ZELK_PORT_TRACE_H

#include <cstdio>

#include "port/backend.h"

class CTracePort : public CPortBackend {
public:
    // Neither pInner nor fp is owned.
    CTracePort(CPortBackend* pInner, FILE* fp) : m_pInner(pInner), m_fp(fp) {}
    ~CTracePort() override { fflush(m_fp); }
    void WriteData(uint8_t ucValue) override {
        Record('D', ucValue);
        m_pInner->WriteData(ucValue);
    }
    void WriteControl(uint8_t ucValue) override {
        Record('C', ucValue);
        m_pInner->WriteControl(ucValue);
    }
    uint8_t ReadStatus() override {
        uint8_t uc = m_pInner->ReadStatus();
        Record('S', uc);
        return uc;
    }
    uint32_t ClockMs() override { return m_pInner->ClockMs(); }

private:
    void Record(char cKind, uint8_t ucValue) {
        putc(cKind, m_fp);
        putc(ucValue, m_fp);
    }
    CPortBackend* m_pInner;
    FILE* m_fp;
};

#endif
