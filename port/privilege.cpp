// Ids through getres[ug]id/setres[ug]id, capabilities through the kernel's
// capget/capset (no libcap needed for three calls).
#include "port/privilege.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct CIds {
    uid_t uiReal, uiEffective, uiSaved;
    gid_t uiRealGroup, uiEffectiveGroup, uiSavedGroup;
};

BOOL GetIds(CIds& cIds) {
    return getresuid(&cIds.uiReal, &cIds.uiEffective, &cIds.uiSaved) == 0 &&
                   getresgid(&cIds.uiRealGroup, &cIds.uiEffectiveGroup, &cIds.uiSavedGroup) == 0
               ? TRUE
               : FALSE;
}

// The three capability sets, two 32-bit words each.
struct CCaps {
    __user_cap_data_struct acData[_LINUX_CAPABILITY_U32S_3];
};

BOOL GetCaps(CCaps& cCaps) {
    __user_cap_header_struct cHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &cHeader, cCaps.acData) == 0 ? TRUE : FALSE;
}

BOOL SetCaps(CCaps& cCaps) {
    __user_cap_header_struct cHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &cHeader, cCaps.acData) == 0 ? TRUE : FALSE;
}

BOOL AnyEffective(const CCaps& cCaps) {
    for (const auto& cData : cCaps.acData)
        if (cData.effective) return TRUE;
    return FALSE;
}

BOOL AnyHeld(const CCaps& cCaps) {
    for (const auto& cData : cCaps.acData)
        if (cData.effective || cData.permitted || cData.inheritable) return TRUE;
    return FALSE;
}

// Effective set = permitted (bRaise) or empty. Root's own capabilities are
// root's: only a user who is not root has granted ones to manage.
BOOL SetEffectiveCaps(BOOL bRaise) {
    if (getuid() == 0) return TRUE;
    CCaps cCaps;
    if (!GetCaps(cCaps)) return FALSE;
    BOOL bChange = FALSE;
    for (auto& cData : cCaps.acData) {
        __u32 uiWanted = bRaise ? cData.permitted : 0;
        if (cData.effective != uiWanted) bChange = TRUE;
        cData.effective = uiWanted;
    }
    if (!bChange) return TRUE;
    return SetCaps(cCaps);
}

const uid_t UID_KEEP = static_cast<uid_t>(-1);
const gid_t GID_KEEP = static_cast<gid_t>(-1);

}  // namespace

BOOL PrivilegeRealRoot() { return getuid() == 0 ? TRUE : FALSE; }

BOOL PrivilegeLowerEarly() {
    CIds cIds;
    if (!GetIds(cIds)) return FALSE;
    // The saved ids keep the install's owner and group for PrivilegeRaise.
    // The group first, while the user id may still be root.
    if (cIds.uiEffectiveGroup != cIds.uiRealGroup && setresgid(GID_KEEP, cIds.uiRealGroup, cIds.uiEffectiveGroup) != 0)
        return FALSE;
    if (cIds.uiEffective != cIds.uiReal && setresuid(UID_KEEP, cIds.uiReal, cIds.uiEffective) != 0) return FALSE;
    return PrivilegeLower();
}

BOOL PrivilegeRaise() {
    CIds cIds;
    if (!GetIds(cIds)) return FALSE;
    // The user id first: it may be the one that allows the group change.
    if (cIds.uiEffective != cIds.uiSaved && setresuid(UID_KEEP, cIds.uiSaved, UID_KEEP) != 0) return FALSE;
    if (cIds.uiEffectiveGroup != cIds.uiSavedGroup && setresgid(GID_KEEP, cIds.uiSavedGroup, GID_KEEP) != 0)
        return FALSE;
    return SetEffectiveCaps(TRUE);
}

BOOL PrivilegeLower() {
    CIds cIds;
    if (!GetIds(cIds)) return FALSE;
    if (cIds.uiEffectiveGroup != cIds.uiRealGroup && setresgid(GID_KEEP, cIds.uiRealGroup, GID_KEEP) != 0) return FALSE;
    if (cIds.uiEffective != cIds.uiReal && setresuid(UID_KEEP, cIds.uiReal, UID_KEEP) != 0) return FALSE;
    if (!SetEffectiveCaps(FALSE)) return FALSE;
    CCaps cCaps;
    if (!GetIds(cIds) || (getuid() != 0 && (!GetCaps(cCaps) || AnyEffective(cCaps)))) return FALSE;
    return cIds.uiEffective == cIds.uiReal && cIds.uiEffectiveGroup == cIds.uiRealGroup ? TRUE : FALSE;
}

BOOL PrivilegeDropForGood() {
    CIds cIds;
    if (!GetIds(cIds)) return FALSE;
    // An unprivileged process may set each id to any of its current three,
    // so this works from the lowered state without raising first. The group
    // first: once the user id is no longer root, only that rule is left.
    if ((cIds.uiEffectiveGroup != cIds.uiRealGroup || cIds.uiSavedGroup != cIds.uiRealGroup) &&
        setresgid(cIds.uiRealGroup, cIds.uiRealGroup, cIds.uiRealGroup) != 0)
        return FALSE;
    if ((cIds.uiEffective != cIds.uiReal || cIds.uiSaved != cIds.uiReal) &&
        setresuid(cIds.uiReal, cIds.uiReal, cIds.uiReal) != 0)
        return FALSE;
    // Leaving root clears the capabilities; a file capability stays until
    // the sets are emptied.
    CCaps cCaps;
    if (cIds.uiReal != 0) {
        if (!GetCaps(cCaps)) return FALSE;
        if (AnyHeld(cCaps)) {
            for (auto& cData : cCaps.acData) cData.effective = cData.permitted = cData.inheritable = 0;
            if (!SetCaps(cCaps)) return FALSE;
        }
    }
    // Checked, not assumed: a run that still holds anything granted must end.
    if (!GetIds(cIds)) return FALSE;
    if (cIds.uiReal != 0 && (!GetCaps(cCaps) || AnyHeld(cCaps))) return FALSE;
    return cIds.uiEffective == cIds.uiReal && cIds.uiSaved == cIds.uiReal &&
                   cIds.uiEffectiveGroup == cIds.uiRealGroup && cIds.uiSavedGroup == cIds.uiRealGroup
               ? TRUE
               : FALSE;
}
