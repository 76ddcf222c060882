// The readers and the memory sink.
#include "zelk/audio/bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Each reader clamps a request to its own size before touching data, so reading past the end gives
// 0 and reading across it a short count. The memory sink appends, and rewrites only bytes it
// already holds.
size_t CMemoryReader::ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) {
    if (uiPos >= m_uiSize) return 0;
    if (uiSize > m_uiSize - uiPos) uiSize = m_uiSize - uiPos;
    memcpy(puc, m_puc + uiPos, uiSize);
    return uiSize;
}

size_t CFdReader::ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) {
    if (uiPos >= m_uiSize) return 0;
    // uiPos is below m_uiSize here, so the subtraction cannot wrap: with 10 bytes, 8 asked at 6
    // become 4.
    if (uiSize > m_uiSize - uiPos) uiSize = m_uiSize - uiPos;
    size_t uiDone = 0;
    while (uiDone < uiSize) {
        if (m_pbStop && m_pbStop->load()) break;
        ssize_t l = pread(m_iFd, puc + uiDone, uiSize - uiDone, static_cast<off_t>(uiPos + uiDone));
        if (l < 0 && errno == EINTR) continue;
        // An error and a file that has shrunk both end as a short count.
        if (l <= 0) break;
        uiDone += static_cast<size_t>(l);
    }
    return uiDone;
}

size_t CPartReader::ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) {
    if (uiPos >= m_uiSize) return 0;
    if (uiSize > m_uiSize - uiPos) uiSize = m_uiSize - uiPos;
    return m_cWhole.ReadAt(m_uiStart + uiPos, puc, uiSize);
}

BOOL CMemorySink::Write(const UCHAR* puc, size_t uiSize) {
    m_auc.insert(m_auc.end(), puc, puc + uiSize);
    return TRUE;
}

BOOL CMemorySink::WriteStart(const UCHAR* puc, size_t uiSize) {
    if (uiSize > m_auc.size()) return FALSE;
    memcpy(m_auc.data(), puc, uiSize);
    return TRUE;
}
