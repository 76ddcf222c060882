// SHA-256, for the names of the cache's files: the digest of a source's
// bytes, fed in pieces as they are read.
#ifndef ZELK_AUDIO_SHA256_H
#define ZELK_AUDIO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    CSha256();
    void Update(const void* pv, size_t uiSize);
    // The digest as 64 lowercase hexadecimal digits; the object is spent.
    std::string FinalHex();

private:
    void Block(const uint8_t* puc);
    uint32_t m_aulState[8];
    uint8_t m_aucBlock[64];
    size_t m_uiBlock = 0;
    uint64_t m_ullLength = 0;
};

#endif
