// The built zelk on an emulated player in a folder of the test's own, with
// the runs' temporary directory there too, and runs whose standard output
// the test sets up (a closed pipe, /dev/full, a read-only descriptor) or
// that the test drives while they run (a FIFO, a signal).
#ifndef ZELK_TESTS_SUPPORT_EMU_PROGRAM_H
#define ZELK_TESTS_SUPPORT_EMU_PROGRAM_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "emu/emuport.h"
#include "support/run_program.h"
#include "zelk/fs/dirblock.h"

class CEmuProgramTest : public ::testing::Test {
protected:
    std::string Image() const { return m_cDir / "player.img"; }
    std::string Host(const std::string& sName, size_t uiSize, unsigned uiSeed) {
        std::string sPath = m_cDir / sName;
        WriteFile(sPath, Pattern(uiSize, uiSeed));
        return sPath;
    }
    // The host copies of this test's runs alone, in StateDir().
    CEnvList Env() const { return {{"TMPDIR", m_cTmp.Path()}, {"TZ", "UTC"}, {"XDG_STATE_HOME", StateDir()}}; }
    std::string StateDir() const { return m_cDir / "state"; }
    // The host copy of the internal memory's directory ("" when none).
    std::string HostCopy() {
        for (const std::string& sName : ListNames(StateDir() + "/zelk"))
            if (sName.size() > 9 && sName.compare(sName.size() - 9, 9, "-internal") == 0)
                return StateDir() + "/zelk/" + sName;
        return "";
    }
    std::vector<std::string> Args(std::vector<std::string> asArg) const {
        asArg.insert(asArg.begin(), {"-e", Image()});
        return asArg;
    }
    CProgramResult Zelk(const std::vector<std::string>& asArg) { return RunProgram(ZELK_BIN, Args(asArg), Env()); }
    bool TmpIsEmpty() { return ListNames(m_cTmp.Path()).empty(); }

    // Starts zelk on the image; fnOut sets up its standard output in the
    // child (none: a file read back by Wait). Standard error always goes to
    // a file.
    pid_t Start(const std::vector<std::string>& asArg, const std::function<void()>& fnOut = nullptr) {
        const std::string& sState = TestStateDir();
        pid_t iPid = fork();
        if (iPid == 0) {
            if (fnOut) {
                fnOut();
            } else {
                int iOut = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(iOut, 1);
            }
            int iErr = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(iErr, 2);
            ExecProgram(ZELK_BIN, Args(asArg), Env(), sState);
        }
        return iPid;
    }
    // Waits for the run of Start: its status (128 + signal when it died of
    // one) and what it wrote to the files.
    CProgramResult Wait(pid_t iPid) {
        int iWait = 0;
        waitpid(iPid, &iWait, 0);
        CProgramResult cResult;
        cResult.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
        cResult.sOut = ReadFile(OutPath());
        cResult.sErr = ReadFile(ErrPath());
        remove(OutPath().c_str());
        remove(ErrPath().c_str());
        return cResult;
    }

    // The directory of the internal memory as stored, read past the protocol.
    CDirBlock StoredDirectory() {
        CDirBlock cDir = {};
        char szReason[256];
        std::unique_ptr<CEmuPort> p = CEmuPort::Open(Image().c_str(), szReason, sizeof(szReason));
        EXPECT_TRUE(p) << szReason;
        if (p) p->Peek32KBlock(FALSE, 0, reinterpret_cast<uint8_t*>(&cDir));
        return cDir;
    }
    UINT StoredEntries() { return StoredDirectory().m_cDirHeader.m_usCountEntry; }

    CTempDir m_cDir;
    CTempDir m_cTmp;

private:
    std::string OutPath() const { return m_cDir / ".run-out"; }
    std::string ErrPath() const { return m_cDir / ".run-err"; }
};

#endif
