// Set-user-id root: the program runs as the user who started it and holds
// root only for the moment it takes to obtain the port permission.
#ifndef ZELK_PORT_PRIVILEGE_H
#define ZELK_PORT_PRIVILEGE_H

#include "../zelk/std.h"

// Main's first act: lowers the effective user id to the real one, keeping
// root in the saved id for PrivilegeRaise. Does nothing when the program is
// not set-user-id. FALSE when the lowering failed (the run must end).
BOOL PrivilegeLowerEarly();
// Takes root back as the effective id, when it was kept by
// PrivilegeLowerEarly. Not set-user-id, or root already given up: does
// nothing and returns TRUE (the caller then runs with what it has).
BOOL PrivilegeRaise();
// Sets the real, effective and saved user ids to the real one, so that root
// cannot come back. Does nothing when they already agree. FALSE when the
// ids still differ afterwards.
BOOL PrivilegeDropForGood();

#endif
