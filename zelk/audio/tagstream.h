// A source as TagLib reads it: through a byte reader, so that TagLib opens
// no file by name and reads only what it needs.
#ifndef ZELK_AUDIO_TAGSTREAM_H
#define ZELK_AUDIO_TAGSTREAM_H

#include <taglib/tiostream.h>

#include <string>

#include "zelk/audio/bytes.h"

class CTagStream : public TagLib::IOStream {
public:
    // sName only tells TagLib the type of the file (by its extension).
    CTagStream(CByteReader& cSource, const std::string& sName) : m_cSource(cSource), m_sName(sName) {}
    TagLib::FileName name() const override { return m_sName.c_str(); }
    TagLib::ByteVector readBlock(unsigned long ulLength) override;
    // Read only: nothing is ever written.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long lOffset, Position ePosition) override;
    long tell() const override { return static_cast<long>(m_uiPos); }
    long length() override { return static_cast<long>(m_cSource.Size()); }
    void truncate(long) override {}

private:
    CByteReader& m_cSource;
    std::string m_sName;
    size_t m_uiPos = 0;
};

#endif
