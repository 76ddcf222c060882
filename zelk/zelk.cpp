// CZelk's lifecycle and error reporting.
#include "zelk/zelk.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/cio.h"

// Sets up the device object and holds the error record that its other members report through. The
// constructor zeroes the directory image and leaves the port numbers at -1 until Set derives them
// from a base port and attaches to it. A failing step stores one id and one text with LogError,
// which KeepError can copy out and PutBackError can restore after other attempts have overwritten
// it.
CZelk::CZelk() {
    memset(&m_cDirBlock, 0, sizeof(m_cDirBlock));
    m_szError[0] = '\0';
    m_uiCount32KBlockAvailableExternal = 0;
    m_iPortBase = m_iPortData = m_iPortStatus = m_iPortControl = -1;
    m_iIDError = CZELK_ERROR_ALLOC;
    io_init();
    m_bUseExternalFlash = FALSE;
    m_bWriteAhead = FALSE;
    m_bChecksumFailed = FALSE;
    m_bRulesBroken = FALSE;
    m_bVerifyUpload = FALSE;
    m_bKeepDamaged = FALSE;
    m_iPos32KBlockDamaged = -1;
    m_iPageDamaged = -1;
    m_uiCountDamagedKept = 0;
    m_bStored = FALSE;
    m_pWatch = nullptr;
    m_bDirectorySound = FALSE;
    m_bVerbose = FALSE;
    m_bQuietTransfer = FALSE;
    m_iPageTimeout = -1;
    m_pszWaitTimeout = nullptr;
}

CZelk::~CZelk() { Unset(); }

void CZelk::Unset() {}

BOOL CZelk::Set(int iPortBase) {
    Unset();
    m_iPortBase = iPortBase;
    m_iPortData = iPortBase;
    m_iPortStatus = iPortBase + 1;
    m_iPortControl = iPortBase + 2;
    char szReason[CZELK_SIZEERROR];
    szReason[0] = '\0';
    if (io_attach(iPortBase, szReason, sizeof(szReason)) != 0) {
        // The reason goes through "%s" so that a percent sign in it is not read as a format.
        LogError(CZELK_ERROR_IOPRERM, "%s", szReason);
        return FALSE;
    }
    return TRUE;
}

void CZelk::UseExternalFlash(BOOL bUseExternalFlash) { m_bUseExternalFlash = bUseExternalFlash; }

// A text longer than m_szError is cut and ends in "..." so that a shortened
// message is never taken for a whole one; the NUL always fits.
void CZelk::LogError(int iIDError, const char* pszFormat, ...) {
    // No argument may point into m_szError, because vsnprintf overwrites that buffer while it
    // reads them.
    va_list vaArgs;
    va_start(vaArgs, pszFormat);
    int iLength = vsnprintf(m_szError, sizeof(m_szError), pszFormat, vaArgs);
    va_end(vaArgs);
    if (iLength < 0) {
        m_szError[0] = '\0';
    } else if (static_cast<size_t>(iLength) >= sizeof(m_szError)) {
        // The four bytes include the NUL: with 128 bytes, 124 characters stay, then the dots, then
        // the NUL at index 127. A text of exactly 127 characters fits uncut.
        memcpy(m_szError + sizeof(m_szError) - 4, "...", 4);
    }
    m_iIDError = iIDError;
}

UINT CZelk::GetCount32KBlockSelected() const {
    // The external count is 0 after construction, so selecting that memory before the count is set
    // gives 0 blocks.
    return m_bUseExternalFlash ? (m_uiCount32KBlockAvailableExternal & 0xFFFF) : CZELK_COUNT32KBLOCKINTERNAL;
}

std::unique_ptr<UCHAR[]> CZelk::New32KBlock() {
    // The nothrow form returns null instead of throwing, so a failure can be recorded; the
    // trailing () zero-fills the buffer.
    std::unique_ptr<UCHAR[]> paucBlock(new (std::nothrow) UCHAR[SIZE32KBLOCK]());
    if (!paucBlock) LogError(CZELK_ERROR_ALLOC, "new failed");
    return paucBlock;
}

std::unique_ptr<CEnd512ByteBlock[]> CZelk::New32KBlockEnds() {
    std::unique_ptr<CEnd512ByteBlock[]> pacEnd(new (std::nothrow) CEnd512ByteBlock[COUNT512BYTEBLOCK]());
    if (!pacEnd) LogError(CZELK_ERROR_ALLOC, "new failed");
    return pacEnd;
}

BOOL CZelk::CheckProgress(PFPROGRESS pfProgress, int iPos, int iCount) {
    if (pfProgress && !pfProgress(iPos, iCount)) {
        LogError(CZELK_ERROR_INTERRUPTED, "operation interrupted");
        return FALSE;
    }
    return TRUE;
}

CZelkError CZelk::KeepError() const {
    CZelkError cError;
    cError.iIDError = m_iIDError;
    memcpy(cError.szError, m_szError, sizeof(cError.szError));
    return cError;
}

void CZelk::PutBackError(const CZelkError& cError) {
    m_iIDError = cError.iIDError;
    // Copied rather than passed to LogError, so the finished text is not formatted again.
    memcpy(m_szError, cError.szError, sizeof(m_szError));
}

void CZelk::LogDetail(const char* pszFormat, ...) {
    if (!m_bVerbose) return;
    va_list vaArgs;
    va_start(vaArgs, pszFormat);
    vprintf(pszFormat, vaArgs);
    va_end(vaArgs);
    printf("\n");
}
