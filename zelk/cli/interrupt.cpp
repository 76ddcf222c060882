// The run's stop request.
#include "zelk/cli/interrupt.h"

#include <csignal>

namespace {

// Every function here works on this one flag, a volatile sig_atomic_t so that a signal handler may
// set it.
volatile sig_atomic_t g_bInterrupt = 0;

}  // namespace

void RequestInterrupt() { g_bInterrupt = 1; }
BOOL IsInterruptRequested() { return g_bInterrupt ? TRUE : FALSE; }
void ClearInterruptRequest() { g_bInterrupt = 0; }

BOOL InterruptCallback(int, int) { return g_bInterrupt ? FALSE : TRUE; }
