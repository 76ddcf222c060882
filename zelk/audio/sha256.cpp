// SHA-256 as FIPS 180-4 gives it.
#include "zelk/audio/sha256.h"

#include <cstdio>
#include <cstring>

namespace {

// Hashes a stream of bytes while holding at most one 64-byte block of it. Update gathers input in
// m_aucBlock and hands each full block to Block, which folds it into m_aulState. FinalHex sends
// the padding and the length through Update too, then prints the state, so it has to come last and
// once.
const uint32_t s_aulK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// i has to be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Rotate(uint32_t ul, int i) { return (ul >> i) | (ul << (32 - i)); }

}  // namespace

CSha256::CSha256()
    : m_aulState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void CSha256::Block(const uint8_t* puc) {
    uint32_t aulW[64];
    for (int i = 0; i < 16; i++)
        aulW[i] = (static_cast<uint32_t>(puc[4 * i]) << 24) | (static_cast<uint32_t>(puc[4 * i + 1]) << 16) |
                  (static_cast<uint32_t>(puc[4 * i + 2]) << 8) | puc[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t ul0 = Rotate(aulW[i - 15], 7) ^ Rotate(aulW[i - 15], 18) ^ (aulW[i - 15] >> 3);
        const uint32_t ul1 = Rotate(aulW[i - 2], 17) ^ Rotate(aulW[i - 2], 19) ^ (aulW[i - 2] >> 10);
        aulW[i] = aulW[i - 16] + ul0 + aulW[i - 7] + ul1;
    }
    uint32_t a = m_aulState[0], b = m_aulState[1], c = m_aulState[2], d = m_aulState[3];
    uint32_t e = m_aulState[4], f = m_aulState[5], g = m_aulState[6], h = m_aulState[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t ul1 =
            h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + s_aulK[i] + aulW[i];
        const uint32_t ul2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Runs from h down to a so that each variable takes its neighbour's old value; ul1 and ul2
        // were computed before any changed.
        h = g;
        g = f;
        f = e;
        e = d + ul1;
        d = c;
        c = b;
        b = a;
        a = ul1 + ul2;
    }
    // Adding to the old state, not replacing it, makes each block's result depend on the blocks
    // before it.
    m_aulState[0] += a;
    m_aulState[1] += b;
    m_aulState[2] += c;
    m_aulState[3] += d;
    m_aulState[4] += e;
    m_aulState[5] += f;
    m_aulState[6] += g;
    m_aulState[7] += h;
}

void CSha256::Update(const void* pv, size_t uiSize) {
    const uint8_t* puc = static_cast<const uint8_t*>(pv);
    m_ullLength += uiSize;
    while (uiSize > 0) {
        // With 60 bytes waiting, a piece of 10 gives 4 to complete the block and leaves 6 to start
        // the next.
        size_t uiTake = sizeof(m_aucBlock) - m_uiBlock;
        if (uiTake > uiSize) uiTake = uiSize;
        memcpy(m_aucBlock + m_uiBlock, puc, uiTake);
        m_uiBlock += uiTake;
        puc += uiTake;
        uiSize -= uiTake;
        if (m_uiBlock == sizeof(m_aucBlock)) {
            Block(m_aucBlock);
            m_uiBlock = 0;
        }
    }
}

std::string CSha256::FinalHex() {
    // Taken before the padding, because Update counts padding bytes in m_ullLength too.
    const uint64_t ullBits = m_ullLength * 8;
    const uint8_t ucOne = 0x80, ucZero = 0;
    // Zeros follow up to byte 56, leaving 8 for the length; with 60 bytes waiting, the padding
    // fills that block and runs into another.
    Update(&ucOne, 1);
    while (m_uiBlock != 56) Update(&ucZero, 1);
    uint8_t aucLength[8];
    for (int i = 0; i < 8; i++) aucLength[i] = static_cast<uint8_t>(ullBits >> (56 - 8 * i));
    Update(aucLength, 8);
    std::string sHex;
    char sz[9];
    for (uint32_t ul : m_aulState) {
        snprintf(sz, sizeof(sz), "%08x", ul);
        sHex += sz;
    }
    return sHex;
}
