// Port access: 8-bit writes of the parallel port's data and control
// registers, 8-bit reads of its status register, and the millisecond clock
// of elapsed time that the link uses for its deadlines and pauses.
#ifndef ZELK_CIO_H
#define ZELK_CIO_H

#include <cstddef>
#include <cstdint>

// Prepares the layer; no port is reached yet. 0, or an errno value.
int io_init(void);
// Releases the backend: the port claim, the trace file, the emulator image.
int io_exit(void);

int c_inb(int iPort);
int c_inw(int iPort);
int c_inl(int iPort);
void c_outb(int iPort, int iValue);
void c_outw(int iPort, int iValue);
void c_outl(int iPort, int iValue);

// Milliseconds of elapsed time (virtual time on the emulated player),
// compared by the link as unsigned 32-bit values.
uint32_t io_clock(void);
// The 8-bit register accesses made since the program started.
uint64_t io_count(void);

// Records every register access into pszFile from now on. 0, or an errno value.
int io_trace(const char* pszFile);
// Binds the registers at iPortBase .. iPortBase + 2 and obtains access to
// them: the installed backend (the emulated player) when there is one, else
// ppdev, else direct I/O.
// 0, or non-zero with a reason that fits the device object's error text.
int io_attach(int iPortBase, char* pszReason, size_t uiSizeReason);

#endif
