// Host copy files as untrusted input: whatever lies in the state
// directory under the player's name (another version's file, a truncated
// one, a hostile one) is loaded, kept over and loaded again. Every
// generation loaded must be a whole directory with a proof per entry and
// the list of files within its bounds, and a keep must leave a file that loads with the kept
// directory first and its files at the front of the list, and the runs
// loaded must fall in number, a run's write keeping the next one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_tempdir.h"
#include "zelk/fs/hostwriter.h"
#include "zelk/recovery/hostcopy.h"

namespace {

struct CFixture {
    CHostCopy cCopy;
    std::string sKey;
    CFixture() {
        if (!freopen("/dev/null", "w", stdout)) abort();
        // The files are thrown away: no sync to the disk for each run.
        g_pfSyncHostFile = [](int) { return 0; };
        const std::string& sDir = FuzzTempDir();
        setenv("XDG_STATE_HOME", (sDir + "/state").c_str(), 1);
        std::string sImage = sDir + "/player.img";
        FILE* fp = fopen(sImage.c_str(), "wb");
        if (!fp) abort();
        fclose(fp);
        if (!cCopy.SetKeyImage(sImage.c_str())) abort();
        // Keep once to make the folder and learn the key the file names.
        std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
        memset(pcDir.get(), 0, sizeof(CDirBlock));
        if (!cCopy.Keep(*pcDir, FALSE, TRUE)) abort();
        FILE* fpCopy = fopen(cCopy.GetPath(FALSE).c_str(), "rb");
        if (!fpCopy) abort();
        unsigned char auc[12];
        if (fread(auc, 1, sizeof(auc), fpCopy) != sizeof(auc)) abort();
        size_t uiSizeKey = auc[8] | (auc[9] << 8) | (auc[10] << 16) | (static_cast<size_t>(auc[11]) << 24);
        sKey.resize(uiSizeKey);
        if (fread(&sKey[0], 1, uiSizeKey, fpCopy) != uiSizeKey) abort();
        fclose(fpCopy);
    }
};

void PutU32(std::string& s, size_t ui) {
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(ui >> (8 * i)));
}

// What tells one listed file from another, field by field (and by its
// proof, when it has one).
std::vector<UCHAR> Record(UINT uiPos, UINT uiCount, int32_t lSize, const UCHAR* pucProperty) {
    std::vector<UCHAR> auc = {static_cast<UCHAR>(uiPos),        static_cast<UCHAR>(uiPos >> 8),
                              static_cast<UCHAR>(uiPos >> 16),  static_cast<UCHAR>(uiCount),
                              static_cast<UCHAR>(uiCount >> 8), static_cast<UCHAR>(uiCount >> 16),
                              static_cast<UCHAR>(lSize),        static_cast<UCHAR>(lSize >> 8),
                              static_cast<UCHAR>(lSize >> 16),  static_cast<UCHAR>(lSize >> 24)};
    auc.insert(auc.end(), pucProperty, pucProperty + 4);
    return auc;
}
std::vector<UCHAR> Record(const CListedFile& c) {
    std::vector<UCHAR> auc = Record(c.uiPos32KBlock, c.uiCount32KBlock, c.lSize, c.aucProperty);
    if (!c.IsProven()) return auc;
    std::vector<uint64_t> aul = c.aulPage0;
    aul.push_back(c.ulPageEnd);
    aul.push_back(c.ulPageAfter);
    for (UINT ui : c.auiChain) aul.push_back(ui);
    for (uint64_t ul : aul) {
        for (int i = 0; i < 8; i++) auc.push_back(static_cast<UCHAR>(ul >> (8 * i)));
    }
    return auc;
}
std::vector<UCHAR> Record(const CDirEntry& c) {
    return Record(c.m_usPos32KBlock, c.m_usCount32KBlock, c.m_lSize, c.m_aucProperty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uiSize) {
    static CFixture* s_pFixture = new CFixture;
    CHostCopy& cCopy = s_pFixture->cCopy;
    if (uiSize < 1) return 0;
    // The first byte picks the head: raw input, or a head of one of the
    // versions with this player's key, so that the generations and the list
    // behind it are reached.
    std::string sFile;
    const uint8_t ucSteer = pucData[0];
    pucData++;
    uiSize--;
    if (ucSteer % 4 != 0) {
        const char* const apszMagic[] = {"ZELKDIR2", "ZELKDIR3", "ZELKDIR4"};
        sFile = ucSteer % 4 == 3 && (ucSteer & 0x10) ? ((ucSteer & 0x08) ? "ZELKDIR6" : "ZELKDIR5")
                                                     : apszMagic[ucSteer % 4 - 1];
        PutU32(sFile, s_pFixture->sKey.size());
        sFile += s_pFixture->sKey;
    }
    // Short inputs stand for whole blocks: each input byte a run of 512.
    if (ucSteer & 0x80) {
        for (size_t ui = 0; ui < uiSize; ui++) sFile.append(ui < 8 ? 1 : 512, static_cast<char>(pucData[ui]));
    } else {
        sFile.append(reinterpret_cast<const char*>(pucData), uiSize);
    }
    const BOOL bExternal = (ucSteer & 0x40) ? TRUE : FALSE;
    FILE* fp = fopen(cCopy.GetPath(bExternal).c_str(), "wb");
    if (!fp) abort();
    if (!sFile.empty() && fwrite(sFile.data(), 1, sFile.size(), fp) != sFile.size()) abort();
    fclose(fp);

    std::vector<CHostCopyGeneration> acGeneration = cCopy.Load(bExternal);
    if (acGeneration.size() > HOSTCOPY_GENERATIONS) abort();
    for (const CHostCopyGeneration& c : acGeneration) {
        if (!c.pcDirBlock) abort();
        // One proof per entry counted, each within its bounds.
        const UINT uiCount = c.pcDirBlock->m_cDirHeader.m_usCountEntry;
        if (c.acProof.size() != (uiCount < CDIRBLOCK_MAXENTRY ? uiCount : CDIRBLOCK_MAXENTRY)) abort();
        for (const CListedFile& cProof : c.acProof) {
            if (!cProof.IsProven()) continue;
            if (cProof.auiChain.size() != cProof.uiCount32KBlock || cProof.aulPage0.size() != cProof.uiCount32KBlock)
                abort();
            for (UINT ui : cProof.auiChain) {
                if (ui == 0 || ui >= CDIRBLOCK_MAX32KBLOCK) abort();
            }
        }
    }
    std::vector<CListedFile> acListed = cCopy.LoadListed(bExternal);
    if (acListed.size() > HOSTCOPY_LISTED) abort();
    std::set<std::vector<UCHAR>> setSeen;
    for (const CListedFile& c : acListed) {
        if (c.uiPos32KBlock == 0 || c.uiPos32KBlock > 0xFFFF || c.uiCount32KBlock == 0 || c.uiCount32KBlock > 0xFFFF)
            abort();
        if (c.IsProven() && (c.auiChain.size() != c.uiCount32KBlock || c.aulPage0.size() != c.uiCount32KBlock)) abort();
        if (!setSeen.insert(Record(c)).second) abort();
    }
    // The runs: numbers falling from the newest, each a whole directory
    // with a proof per entry and switches within their bound.
    const std::vector<CHostCopyRun> acRun = cCopy.LoadRuns(bExternal);
    for (size_t ui = 0; ui < acRun.size(); ui++) {
        const CHostCopyRun& c = acRun[ui];
        if (!c.pcDirBlock || c.uiNumber == 0 || (ui > 0 && c.uiNumber >= acRun[ui - 1].uiNumber)) abort();
        if (c.sSwitches.size() > HOSTCOPY_SWITCHESMAX) abort();
        const UINT uiCount = c.pcDirBlock->m_cDirHeader.m_usCountEntry;
        if (c.acProof.size() != (uiCount < CDIRBLOCK_MAXENTRY ? uiCount : CDIRBLOCK_MAXENTRY)) abort();
    }
    std::unique_ptr<CDirBlock> pcDir(new CDirBlock);
    memset(pcDir.get(), ucSteer, sizeof(CDirBlock));
    if (!cCopy.Keep(*pcDir, bExternal, (ucSteer & 0x20) ? TRUE : FALSE)) abort();
    acGeneration = cCopy.Load(bExternal);
    if (acGeneration.empty() || memcmp(acGeneration[0].pcDirBlock.get(), pcDir.get(), sizeof(CDirBlock)) != 0) abort();
    // Every slot of the kept directory names the one file (none for a zero
    // byte), on no chain that can be walked: without proof. It leads, the
    // files listed before follow, the oldest dropped (past the count, or
    // past the file's size bound).
    std::vector<CListedFile> acAfter = cCopy.LoadListed(bExternal);
    std::vector<std::vector<UCHAR>> aaucExpected;
    if (ucSteer != 0) aaucExpected.push_back(Record(pcDir->m_acDirEntry[0]));
    for (const CListedFile& c : acListed) {
        if (aaucExpected.size() < HOSTCOPY_LISTED && (aaucExpected.empty() || Record(c) != aaucExpected[0]))
            aaucExpected.push_back(Record(c));
    }
    if (acAfter.size() > aaucExpected.size()) abort();
    if (acAfter.size() < aaucExpected.size()) {
        FILE* fpAfter = fopen(cCopy.GetPath(bExternal).c_str(), "rb");
        if (!fpAfter || fseek(fpAfter, 0, SEEK_END) != 0) abort();
        const long lSizeAfter = ftell(fpAfter);
        fclose(fpAfter);
        if (lSizeAfter < HOSTCOPY_SIZEMAX / 2) abort();
    }
    for (size_t ui = 0; ui < acAfter.size(); ui++) {
        if (Record(acAfter[ui]) != aaucExpected[ui]) abort();
    }
    // A keep without a run keeps the newest runs; a run's write keeps the
    // directory held as the newest, numbered above every other.
    const std::vector<CHostCopyRun> acRunAfter = cCopy.LoadRuns(bExternal);
    if (acRunAfter.size() > acRun.size()) abort();
    for (size_t ui = 0; ui < acRunAfter.size(); ui++) {
        if (acRunAfter[ui].uiNumber != acRun[ui].uiNumber) abort();
    }
    CRunNote cRun;
    cRun.sSwitches.assign(reinterpret_cast<const char*>(pucData), uiSize < 300 ? uiSize : 300);
    if (!cCopy.KeepBeforeWrite(pcDir.get(), pcDir.get(), bExternal, nullptr, &cRun)) abort();
    const std::vector<CHostCopyRun> acRunNew = cCopy.LoadRuns(bExternal);
    if (acRunNew.empty() || memcmp(acRunNew[0].pcDirBlock.get(), pcDir.get(), sizeof(CDirBlock)) != 0) abort();
    if (!acRunAfter.empty() && acRunNew[0].uiNumber <= acRunAfter[0].uiNumber) abort();
    if (acRunNew[0].sSwitches.size() > HOSTCOPY_SWITCHESMAX) abort();
    return 0;
}
