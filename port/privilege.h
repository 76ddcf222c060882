// Privilege an install may grant (set-user-id root, set-group-id, a file
// capability such as cap_sys_rawio): the program runs as the user who
// started it and holds the extra privilege only for the moment it takes to
// obtain the port, then gives it up for good.
#ifndef ZELK_PORT_PRIVILEGE_H
#define ZELK_PORT_PRIVILEGE_H

#include "zelk/std.h"

// Main's first act: lowers the effective user and group ids to the real
// ones, keeping the install's in the saved ids for PrivilegeRaise, and
// clears the effective capabilities (the permitted ones stay). Does nothing
// when nothing was granted. FALSE when the lowering failed (the run must
// end).
BOOL PrivilegeLowerEarly();
// Takes the saved ids back as the effective ones and makes the permitted
// capabilities effective, when PrivilegeLowerEarly kept them. Nothing kept,
// or given up already: does nothing and returns TRUE (the caller then runs
// with what it has).
BOOL PrivilegeRaise();
// Back to the state of PrivilegeLowerEarly after a PrivilegeRaise. FALSE
// when the effective ids or capabilities are still raised afterwards.
BOOL PrivilegeLower();
// Sets the real, effective and saved user and group ids to the real ones
// and, unless the real user is root, empties every capability set, so that
// nothing granted can come back. FALSE when anything granted is still held
// afterwards.
BOOL PrivilegeDropForGood();
// The user who started the program is root (and so may do anything the
// install could grant).
BOOL PrivilegeRealRoot();

#endif
