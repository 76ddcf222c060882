// Runs a built program with arguments and an environment change, and
// returns what it printed and its exit status.
#ifndef ZELK_TESTS_RUN_PROGRAM_H
#define ZELK_TESTS_RUN_PROGRAM_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The usual companions of a program test: its host files, data and folder.
#include "support/host_files.h"
#include "support/pattern.h"
#include "support/temp_dir.h"

struct CProgramResult {
    std::string sOut;  // standard output
    std::string sErr;  // standard error
    int iStatus = -1;  // exit status, or 128 + signal
};

inline std::string ReadAll(int iFd) {
    std::string s;
    char ac[4096];
    ssize_t l;
    while ((l = read(iFd, ac, sizeof(ac))) > 0) s.append(ac, static_cast<size_t>(l));
    return s;
}

// The state and cache directories of the programs that a test process
// runs, unless the test names its own: host copies of directories and
// prepared files (a sync prepares what it can) stay out of the home. Both
// are made by the first call, before any fork.
struct CTestDirs {
    CTempDir cState;
    CTempDir cCache;
};
inline const CTestDirs& TestDirs() {
    static CTestDirs s_cDirs;
    return s_cDirs;
}
inline const std::string& TestStateDir() { return TestDirs().cState.Path(); }

// A file without a name for what a program prints: nothing of it is left in
// any folder, also when the test is killed.
inline int OutputFile() { return memfd_create("zelk-test-output", MFD_CLOEXEC); }

using CEnvList = std::vector<std::pair<std::string, std::string>>;

// In a forked child whose output is already in place: standard input from
// /dev/null, the state directory (TestStateDir(), taken before the fork)
// and the environment changes, then the program; 127 when it cannot be run.
[[noreturn]] inline void ExecProgram(const std::string& sProgram, const std::vector<std::string>& asArg,
                                     const CEnvList& asEnv, const std::string& sState) {
    int iNull = open("/dev/null", O_RDONLY);
    dup2(iNull, 0);
    setenv("XDG_STATE_HOME", sState.c_str(), 1);
    // The suite's cache folder unless the caller names one: a child that
    // runs as another user cannot make the suite's folders itself.
    BOOL bCache = FALSE;
    for (const auto& c : asEnv) bCache = bCache || c.first == "XDG_CACHE_HOME";
    if (!bCache) setenv("XDG_CACHE_HOME", TestDirs().cCache.Path().c_str(), 1);
    for (const auto& c : asEnv) setenv(c.first.c_str(), c.second.c_str(), 1);
    std::vector<char*> apsz;
    apsz.push_back(const_cast<char*>(sProgram.c_str()));
    for (const std::string& s : asArg) apsz.push_back(const_cast<char*>(s.c_str()));
    apsz.push_back(nullptr);
    execv(sProgram.c_str(), apsz.data());
    _exit(127);
}

// The forked program's end and what it wrote into iOut and iErr (closed).
inline CProgramResult WaitProgram(pid_t iPid, int iOut, int iErr) {
    CProgramResult cResult;
    int iWait = 0;
    waitpid(iPid, &iWait, 0);
    cResult.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    lseek(iOut, 0, SEEK_SET);
    lseek(iErr, 0, SEEK_SET);
    cResult.sOut = ReadAll(iOut);
    cResult.sErr = ReadAll(iErr);
    close(iOut);
    close(iErr);
    return cResult;
}

// The program started as RunProgram runs it, what it prints going into
// iOut and iErr; with sDir it runs there, with sPathInput that file is its
// standard input.
inline pid_t StartProgram(const std::string& sProgram, const std::vector<std::string>& asArg, const CEnvList& asEnv,
                          int iOut, int iErr, const std::string& sDir = "", const std::string& sPathInput = "") {
    const std::string& sState = TestStateDir();
    pid_t iPid = fork();
    if (iPid == 0) {
        dup2(iOut, 1);
        dup2(iErr, 2);
        if (!sDir.empty() && chdir(sDir.c_str()) != 0) _exit(127);
        if (sPathInput.empty()) ExecProgram(sProgram, asArg, asEnv, sState);
        dup2(open(sPathInput.c_str(), O_RDONLY), 0);
        setenv("XDG_STATE_HOME", sState.c_str(), 1);
        setenv("XDG_CACHE_HOME", TestDirs().cCache.Path().c_str(), 1);
        for (const auto& c : asEnv) setenv(c.first.c_str(), c.second.c_str(), 1);
        std::vector<char*> apsz = {const_cast<char*>(sProgram.c_str())};
        for (const std::string& sArg : asArg) apsz.push_back(const_cast<char*>(sArg.c_str()));
        apsz.push_back(nullptr);
        execv(sProgram.c_str(), apsz.data());
        _exit(127);
    }
    return iPid;
}

inline CProgramResult RunProgram(const std::string& sProgram, const std::vector<std::string>& asArg,
                                 const std::vector<std::pair<std::string, std::string>>& asEnv = {}) {
    int iOut = OutputFile();
    int iErr = OutputFile();
    return WaitProgram(StartProgram(sProgram, asArg, asEnv, iOut, iErr), iOut, iErr);
}

#endif
