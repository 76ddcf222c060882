// The shell completion of zelk, made from the table of the switches:
// switch names, host files for the values that are files, folders for -b.
// The player's stored names are not completed.
#ifndef ZELK_COMPLETION_H
#define ZELK_COMPLETION_H

#include <string>

// The completion script for the shell named, "bash" or "zsh"; empty for
// any other.
std::string CompletionScript(const std::string& sShell);

#endif
