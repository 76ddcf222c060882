// A request to stop the run, set from the signal handlers. The long
// operations look at it at each block boundary, the fixed order between its
// steps.
#ifndef ZELK_INTERRUPT_H
#define ZELK_INTERRUPT_H

#include "zelk/std.h"

void RequestInterrupt();
BOOL IsInterruptRequested();
void ClearInterruptRequest();

// A progress callback that prints nothing; FALSE (stop) once the run was
// asked to stop.
BOOL InterruptCallback(int iPos, int iCount);

#endif
