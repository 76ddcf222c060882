// The line a run adds on standard error after a directory that fails its
// checks: where the files may still be found.
#ifndef ZELK_TESTS_SUPPORT_WAY_OUT_H
#define ZELK_TESTS_SUPPORT_WAY_OUT_H

inline const char* const g_pszWayOut =
    "the files may still be on the player: -r rebuilds the directory from them, -kl lists the directories kept on this "
    "host\n";

#endif
