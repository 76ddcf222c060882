// Directory images from the player, as untrusted input to every operation
// that reads them: listing, dump, find, delete, delete all, reorder, and
// upload and download against the emulated player.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_image.h"
#include "fuzz_tempdir.h"
#include "zelk/cli/listing.h"
#include "zelk/zelk.h"

namespace {

struct CFixture {
    CFuzzPlayer cPlayer;
    CZelk& cZelk = cPlayer.cZelk;
    std::string sDir;
    std::string sHostFile;
    CFixture() {
        sDir = FuzzTempDir();
        sHostFile = sDir + "/upload.mp3";
        FILE* fp = fopen(sHostFile.c_str(), "wb");
        for (int i = 0; i < 40000; i++) putc(i * 7, fp);
        fclose(fp);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static CFixture* s_pFixture = new CFixture;
    CZelk& cZelk = s_pFixture->cZelk;
    CDirBlock& cDirBlock = cZelk.GetDirectoryBlock();

    // The first bytes steer the operations; the rest is the image.
    uint8_t aucSteer[8] = {0};
    size_t uiSteer = uiSize < sizeof(aucSteer) ? uiSize : sizeof(aucSteer);
    memcpy(aucSteer, pucData, uiSteer);
    CDirBlock cImage;
    // Short inputs may leave the block-state table free, as on a fresh memory.
    FuzzImage(cImage, pucData + uiSteer, uiSize - uiSteer, aucSteer[0] & 1);

    cZelk.UseExternalFlash(aucSteer[0] & 2 ? TRUE : FALSE);

    cDirBlock = cImage;
    DisplayDirectory(cZelk, FALSE);
    DisplayDirectory(cZelk, TRUE);
    int iPos = static_cast<int16_t>(aucSteer[1] | (aucSteer[2] << 8)) * 2;
    int iSize = static_cast<int16_t>(aucSteer[3] | (aucSteer[4] << 8));
    DumpDirectory(cZelk, iPos, iSize);

    char szName[CDIRBLOCK_NAMESIZE + 1];
    memcpy(szName, cImage.m_acDirEntry[aucSteer[5] % CDIRBLOCK_MAXENTRY].m_szName, CDIRBLOCK_NAMESIZE);
    szName[CDIRBLOCK_NAMESIZE] = '\0';
    cZelk.FindFile(szName);

    cDirBlock = cImage;
    cZelk.RemoveFile(szName);
    cDirBlock = cImage;
    cZelk.RemoveAllFiles();

    cDirBlock = cImage;
    UINT auiOrder[CDIRBLOCK_MAXENTRY];
    UINT uiCount = aucSteer[6] % (CDIRBLOCK_MAXENTRY + 1);
    for (UINT ui = 0; ui < uiCount; ui++) auiOrder[ui] = (aucSteer[7] + ui * 7u) % (uiCount + 1);
    cZelk.SetFileOrder(auiOrder, uiCount);

    if (aucSteer[0] & 4) {
        cDirBlock = cImage;
        std::string sPath = s_pFixture->sDir + "/" + szName;
        if (strchr(szName, '/') == nullptr && szName[0] != '\0') {
            cZelk.RxFile(&sPath[0], nullptr);
            unlink(sPath.c_str());
        }
    }
    if (aucSteer[0] & 8) {
        cDirBlock = cImage;
        cZelk.TxFile(&s_pFixture->sHostFile[0], nullptr);
    }
    return 0;
}
