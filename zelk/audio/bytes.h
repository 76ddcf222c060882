// The byte streams of a preparation: where a source is read from (at any
// position, in pieces) and where the prepared file is written to, so that
// no step holds a whole file.
#ifndef ZELK_AUDIO_BYTES_H
#define ZELK_AUDIO_BYTES_H

#include <atomic>
#include <cstddef>
#include <vector>

#include "zelk/std.h"

// A source read at any position.
class CByteReader {
public:
    virtual ~CByteReader() = default;
    // Reads up to uiSize bytes at uiPos; fewer only at the end of the data,
    // on a read error, or once a stop was requested.
    virtual size_t ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) = 0;
    virtual size_t Size() const = 0;
};

// Where a prepared file goes.
class CByteSink {
public:
    virtual ~CByteSink() = default;
    // Appends the bytes; FALSE when they cannot be written.
    virtual BOOL Write(const UCHAR* puc, size_t uiSize) = 0;
    // Overwrites the first uiSize bytes written (an encoder's Info frame).
    virtual BOOL WriteStart(const UCHAR* puc, size_t uiSize) = 0;
};

// Bytes in memory, for the checks that are given a buffer.
class CMemoryReader : public CByteReader {
public:
    CMemoryReader(const UCHAR* puc, size_t uiSize) : m_puc(puc), m_uiSize(uiSize) {}
    size_t ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) override;
    size_t Size() const override { return m_uiSize; }

private:
    const UCHAR* m_puc;
    size_t m_uiSize;
};

// A descriptor the caller opened and keeps open, of a regular file of
// uiSize bytes; reads nothing once *pbStop is set.
class CFdReader : public CByteReader {
public:
    CFdReader(int iFd, size_t uiSize, const std::atomic<bool>* pbStop)
        : m_iFd(iFd), m_uiSize(uiSize), m_pbStop(pbStop) {}
    size_t ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) override;
    size_t Size() const override { return m_uiSize; }

private:
    int m_iFd;
    size_t m_uiSize;
    const std::atomic<bool>* m_pbStop;
};

// A window [uiStart, uiStart + uiSize) of another reader.
class CPartReader : public CByteReader {
public:
    CPartReader(CByteReader& cWhole, size_t uiStart, size_t uiSize)
        : m_cWhole(cWhole), m_uiStart(uiStart), m_uiSize(uiSize) {}
    size_t ReadAt(size_t uiPos, UCHAR* puc, size_t uiSize) override;
    size_t Size() const override { return m_uiSize; }

private:
    CByteReader& m_cWhole;
    size_t m_uiStart;
    size_t m_uiSize;
};

// The bytes written, in memory: for tests and the fuzzer.
class CMemorySink : public CByteSink {
public:
    BOOL Write(const UCHAR* puc, size_t uiSize) override;
    BOOL WriteStart(const UCHAR* puc, size_t uiSize) override;
    std::vector<UCHAR> m_auc;
};

#endif
