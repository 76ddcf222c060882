// Set-user-id handling through the real, effective and saved user ids.
#include "privilege.h"

#include <sys/types.h>
#include <unistd.h>

namespace {

BOOL GetIds(uid_t& uiReal, uid_t& uiEffective, uid_t& uiSaved) {
    return getresuid(&uiReal, &uiEffective, &uiSaved) == 0 ? TRUE : FALSE;
}

}  // namespace

BOOL PrivilegeLowerEarly() {
    uid_t uiReal, uiEffective, uiSaved;
    if (!GetIds(uiReal, uiEffective, uiSaved)) return FALSE;
    if (uiEffective == uiReal) return TRUE;
    // The saved id keeps the set-user-id owner for PrivilegeRaise.
    if (setresuid(static_cast<uid_t>(-1), uiReal, uiEffective) != 0) return FALSE;
    return GetIds(uiReal, uiEffective, uiSaved) && uiEffective == uiReal;
}

BOOL PrivilegeRaise() {
    uid_t uiReal, uiEffective, uiSaved;
    if (!GetIds(uiReal, uiEffective, uiSaved)) return FALSE;
    if (uiEffective == uiSaved) return TRUE;
    return setresuid(static_cast<uid_t>(-1), uiSaved, static_cast<uid_t>(-1)) == 0 ? TRUE : FALSE;
}

BOOL PrivilegeDropForGood() {
    uid_t uiReal, uiEffective, uiSaved;
    if (!GetIds(uiReal, uiEffective, uiSaved)) return FALSE;
    if (uiEffective == uiReal && uiSaved == uiReal) return TRUE;
    // An unprivileged process may set each id to any of its current three,
    // so this works from the lowered state without raising first.
    if (setresuid(uiReal, uiReal, uiReal) != 0) return FALSE;
    return GetIds(uiReal, uiEffective, uiSaved) && uiEffective == uiReal && uiSaved == uiReal;
}
