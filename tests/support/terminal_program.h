// Runs a built program with its standard output, its standard error or
// both on a pseudo-terminal, so that it believes it writes to a terminal.
// The terminal is raw (no "\n" to "\r\n"), so what the program wrote comes
// back byte for byte; a stream that is not on the terminal goes to a file.
#ifndef ZELK_TESTS_SUPPORT_TERMINAL_PROGRAM_H
#define ZELK_TESTS_SUPPORT_TERMINAL_PROGRAM_H

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"

struct CTerminalResult {
    std::string sTerminal;  // what reached the terminal
    std::string sFile;      // what the other stream wrote (empty when both were on the terminal)
    int iStatus = -1;       // exit status, or 128 + signal
};

enum { TERMINAL_STDOUT = 1, TERMINAL_STDERR = 2 };

inline CTerminalResult RunOnTerminal(const std::string& sProgram, const std::vector<std::string>& asArg, int iStreams,
                                     const CEnvList& asEnv = {}) {
    CTerminalResult cResult;
    int iMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (iMaster < 0 || grantpt(iMaster) != 0 || unlockpt(iMaster) != 0) return cResult;
    const char* pszSlave = ptsname(iMaster);
    int iSlave = pszSlave ? open(pszSlave, O_RDWR | O_NOCTTY) : -1;
    if (iSlave < 0) {
        close(iMaster);
        return cResult;
    }
    struct termios cTerm;
    tcgetattr(iSlave, &cTerm);
    cfmakeraw(&cTerm);
    tcsetattr(iSlave, TCSANOW, &cTerm);
    int iFile = OutputFile();

    const std::string& sState = TestStateDir();
    pid_t iPid = fork();
    if (iPid == 0) {
        close(iMaster);
        dup2((iStreams & TERMINAL_STDOUT) ? iSlave : iFile, 1);
        dup2((iStreams & TERMINAL_STDERR) ? iSlave : iFile, 2);
        ExecProgram(sProgram, asArg, asEnv, sState);
    }
    close(iSlave);
    // Read while the program runs, so that it never blocks on a full
    // terminal; the read fails (EIO) once the program has closed its end.
    char ac[4096];
    for (;;) {
        ssize_t l = read(iMaster, ac, sizeof(ac));
        if (l > 0) {
            cResult.sTerminal.append(ac, static_cast<size_t>(l));
            continue;
        }
        if (l < 0 && errno == EINTR) continue;
        break;
    }
    int iWait = 0;
    waitpid(iPid, &iWait, 0);
    cResult.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    close(iMaster);
    lseek(iFile, 0, SEEK_SET);
    cResult.sFile = ReadAll(iFile);
    close(iFile);
    return cResult;
}

#endif
