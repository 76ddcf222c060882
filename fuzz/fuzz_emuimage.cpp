// Emulator image files as untrusted input to their loader: the header's
// fields and the file's size, then, when an image is taken, a probe and a
// directory read through the player it describes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/cio.h"
#include "emu/emuport.h"
#include "fuzz_tempdir.h"
#include "port/backend.h"
#include "zelk/zelk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static bool s_bInit = freopen("/dev/null", "w", stdout) != nullptr;
    (void)s_bInit;
    static const std::string s_sImage = FuzzTempDir() + "/player.img";

    // The first byte steers: the file's size and whether a player is driven;
    // the rest is the header, the remainder of which stays as created.
    uint8_t ucSteer = uiSize > 0 ? pucData[0] : 0;
    const uint8_t* pucHeader = uiSize > 0 ? pucData + 1 : pucData;
    size_t uiHeader = uiSize > 0 ? uiSize - 1 : 0;
    if (uiHeader > sizeof(CEmuHeader)) uiHeader = sizeof(CEmuHeader);

    unlink(s_sImage.c_str());
    char szReason[256];
    if ((ucSteer & 0x03) == 0x03) {
        // No file: the loader creates a fresh player.
    } else {
        if (!CEmuPort::CreateImage(s_sImage.c_str(), CEmuOptions(), szReason, sizeof(szReason))) abort();
        int iFd = open(s_sImage.c_str(), O_WRONLY);
        if (iFd < 0 || pwrite(iFd, pucHeader, uiHeader, 0) != static_cast<ssize_t>(uiHeader)) abort();
        CEmuHeader cHeader;
        memset(&cHeader, 0, sizeof(cHeader));
        memcpy(&cHeader, pucHeader, uiHeader);
        uint64_t ulSize = EmuImageBytes(cHeader.m_lCardDeviceCode);
        if ((ucSteer & 0x03) == 0x01) ulSize = uiHeader;  // cut short
        if ((ucSteer & 0x03) == 0x02) ulSize += ucSteer >> 2;
        if (ftruncate(iFd, static_cast<off_t>(ulSize)) != 0) abort();
        close(iFd);
    }
    std::unique_ptr<CEmuPort> pPort = CEmuPort::Open(s_sImage.c_str(), szReason, sizeof(szReason));
    if (!pPort || !(ucSteer & 0x80)) return 0;
    // A pending test signal is for the process a test drives, not for this one.
    pPort->SetFaultSignalAfter(0, 0);
    pPort->GetHeader();
    io_install(std::move(pPort));
    {
        CZelk cZelk;
        cZelk.UseExternalFlash(ucSteer & 0x40 ? TRUE : FALSE);
        if (cZelk.Set(0x378) && cZelk.CheckPresent()) cZelk.RxDirectory();
    }
    io_exit();
    return 0;
}
