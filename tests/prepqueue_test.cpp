// The preparation queue's workers: as many as the CPUs the process may
// use, at most one per file, fewer when the setting asks for fewer.
#include "zelk/audio/prepqueue.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "support/env_setting.h"

namespace {

// The process held to the first two of its CPUs, put back after.
class CTwoCpus {
public:
    CTwoCpus() {
        CPU_ZERO(&m_cOld);
        sched_getaffinity(0, sizeof(m_cOld), &m_cOld);
        cpu_set_t cTwo;
        CPU_ZERO(&cTwo);
        for (int i = 0, iTaken = 0; i < CPU_SETSIZE && iTaken < 2; i++) {
            if (!CPU_ISSET(i, &m_cOld)) continue;
            CPU_SET(i, &cTwo);
            iTaken++;
        }
        m_bHeld = CPU_COUNT(&cTwo) == 2 && sched_setaffinity(0, sizeof(cTwo), &cTwo) == 0;
    }
    ~CTwoCpus() { sched_setaffinity(0, sizeof(m_cOld), &m_cOld); }
    bool Held() const { return m_bHeld; }

private:
    cpu_set_t m_cOld;
    bool m_bHeld;
};

TEST(PrepQueueTest, WorkersAreTheCpusTheProcessMayUse) {
    CTwoCpus cCpus;
    if (!cCpus.Held()) GTEST_SKIP() << "fewer than two CPUs to hold the process to";
    const struct {
        const char* pszSetting;  // null: unset
        size_t uiCountFile;
        UINT uiWorkers;
    } acCase[] = {
        {nullptr, 12, 2},
        {nullptr, 1, 1},
        {nullptr, 0, 1},
        {"1", 12, 1},
        {"2", 12, 2},
        {"8", 12, 2},
        // Not a positive number: no setting.
        {"0", 12, 2},
        {"-1", 12, 2},
        {"one", 12, 2},
        {"1x", 12, 2},
        {"", 12, 2},
    };
    for (const auto& c : acCase) {
        CEnvSetting cSetting(PREPARE_WORKERS_ENV, c.pszSetting);
        EXPECT_EQ(CountPrepareWorkers(c.uiCountFile), c.uiWorkers)
            << (c.pszSetting ? c.pszSetting : "unset") << ", " << c.uiCountFile << " files";
    }
}

}  // namespace
