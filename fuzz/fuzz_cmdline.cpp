// Command lines for the switch parser: the input's NUL-separated words are
// the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelk/cli/cmdline.h"

// Splits the input into an argument list behind a fixed program name, parses it into fresh
// settings and passes these to RemoveUploadList after each run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static bool s_bInit = (setenv("TMPDIR", "/tmp", 1), freopen("/dev/null", "w", stdout) != nullptr);
    (void)s_bInit;
    std::vector<std::string> asArg = {"zelk"};
    std::string sWord;
    // Stops at 64 entries; the word pushed after the loop can make it 65.
    for (size_t ui = 0; ui < uiSize && asArg.size() < 64; ui++) {
        if (pucData[ui] == 0) {
            asArg.push_back(sWord);
            sWord.clear();
        } else {
            sWord += static_cast<char>(pucData[ui]);
        }
    }
    asArg.push_back(sWord);
    std::vector<char*> apsz;
    // These pointers hold only while asArg stays unchanged.
    for (std::string& s : asArg) apsz.push_back(&s[0]);
    apsz.push_back(nullptr);
    CRunSettings cSettings;
    ParseCommandLine(static_cast<int>(asArg.size()), apsz.data(), cSettings);
    RemoveUploadList(cSettings);
    return 0;
}
