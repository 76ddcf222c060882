// zelk-completion SHELL FILE: writes zelk's completion script for bash or
// zsh into FILE. The build runs it; the package installs what it wrote.
#include <cstdio>
#include <string>

#include "zelk/cli/completion.h"

int main(int iCountArg, char** paszArg) {
    if (iCountArg != 3) {
        fprintf(stderr, "usage: zelk-completion bash|zsh FILE\n");
        return 2;
    }
    const std::string sScript = CompletionScript(paszArg[1]);
    if (sScript.empty()) {
        fprintf(stderr, "zelk-completion: no completion for the shell '%s'\n", paszArg[1]);
        return 2;
    }
    FILE* fp = fopen(paszArg[2], "w");
    const bool bWritten = fp && fwrite(sScript.data(), 1, sScript.size(), fp) == sScript.size();
    if (!fp || fclose(fp) != 0 || !bWritten) {
        fprintf(stderr, "zelk-completion: cannot write '%s'\n", paszArg[2]);
        return 1;
    }
    return 0;
}
