// Captures what a piece of code prints on standard output.
#ifndef ZELK_TESTS_CAPTURE_H
#define ZELK_TESTS_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

inline std::string CaptureStdout(const std::function<void()>& fnBody) {
    fflush(stdout);
    FILE* fp = tmpfile();
    int iSaved = dup(fileno(stdout));
    dup2(fileno(fp), fileno(stdout));
    fnBody();
    fflush(stdout);
    dup2(iSaved, fileno(stdout));
    close(iSaved);
    std::string sOut;
    rewind(fp);
    char acBuf[4096];
    size_t uiRead;
    while ((uiRead = fread(acBuf, 1, sizeof(acBuf), fp)) > 0) sOut.append(acBuf, uiRead);
    fclose(fp);
    return sOut;
}

#endif
