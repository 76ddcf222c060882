// The one seam with several implementations: what stands behind the three
// parallel-port registers. One virtual call per register access.
#ifndef ZELK_PORT_BACKEND_H
#define ZELK_PORT_BACKEND_H

#include <cstdint>
#include <memory>

class CPortBackend {
public:
    virtual ~CPortBackend() = default;
    virtual void WriteData(uint8_t ucValue) = 0;
    virtual void WriteControl(uint8_t ucValue) = 0;
    virtual uint8_t ReadStatus() = 0;
    // Milliseconds of elapsed time since the backend started.
    virtual uint32_t ClockMs() = 0;
};

// Milliseconds of a monotonic clock since the first call.
uint32_t MonotonicMs();

// Makes pBackend the layer's backend for the next io_attach (tests, the
// emulated player). The layer owns it until io_exit or the next install.
// pszStateFile names the file that holds the backend's state, if any (the
// emulated player's image): no trace may overwrite it.
void io_install(std::unique_ptr<CPortBackend> pBackend, const char* pszStateFile = nullptr);

#endif
