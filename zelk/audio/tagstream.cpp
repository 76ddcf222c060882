// TagLib's reads and seeks on a byte reader.
#include "zelk/audio/tagstream.h"

// Serves reads from the position in m_uiPos, which seek sets and readBlock moves on by the bytes
// it really got, so a short read gives a shorter vector.
TagLib::ByteVector CTagStream::readBlock(unsigned long ulLength) {
    const size_t uiSize = m_cSource.Size();
    if (m_uiPos >= uiSize) return TagLib::ByteVector();
    size_t uiWant = ulLength < uiSize - m_uiPos ? ulLength : uiSize - m_uiPos;
    TagLib::ByteVector cBytes(static_cast<unsigned int>(uiWant), 0);
    const size_t uiRead = m_cSource.ReadAt(m_uiPos, reinterpret_cast<UCHAR*>(cBytes.data()), uiWant);
    cBytes.resize(static_cast<unsigned int>(uiRead));
    m_uiPos += uiRead;
    return cBytes;
}

void CTagStream::seek(long lOffset, Position ePosition) {
    const long lBase = ePosition == Beginning ? 0
                       : ePosition == Current ? static_cast<long>(m_uiPos)
                                              : static_cast<long>(m_cSource.Size());
    // A target before the start becomes 0; one past the end is kept, and readBlock then returns
    // nothing.
    m_uiPos = lBase + lOffset < 0 ? 0 : static_cast<size_t>(lBase + lOffset);
}
