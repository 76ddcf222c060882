// Captures what a piece of code prints on standard output or standard
// error, through a file without a name under TMPDIR.
#ifndef ZELK_TESTS_CAPTURE_H
#define ZELK_TESTS_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/temp_dir.h"

inline std::string CaptureStream(FILE* fpStream, const std::function<void()>& fnBody) {
    fflush(fpStream);
    FILE* fp = fdopen(TempFile(), "w+");
    int iSaved = dup(fileno(fpStream));
    dup2(fileno(fp), fileno(fpStream));
    fnBody();
    fflush(fpStream);
    dup2(iSaved, fileno(fpStream));
    close(iSaved);
    std::string sOut;
    rewind(fp);
    char acBuf[4096];
    size_t uiRead;
    while ((uiRead = fread(acBuf, 1, sizeof(acBuf), fp)) > 0) sOut.append(acBuf, uiRead);
    fclose(fp);
    return sOut;
}

inline std::string CaptureStdout(const std::function<void()>& fnBody) { return CaptureStream(stdout, fnBody); }
inline std::string CaptureStderr(const std::function<void()>& fnBody) { return CaptureStream(stderr, fnBody); }

#endif
