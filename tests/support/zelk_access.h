// CZelk with the protected members the tests drive or inspect opened: the
// link and block transfers, the scan, the directory image and its
// checksums. One class for every test, so a member opened once serves all.
#ifndef ZELK_TESTS_SUPPORT_ZELK_ACCESS_H
#define ZELK_TESTS_SUPPORT_ZELK_ACCESS_H

#include "zelk/zelk.h"

class CZelkUnderTest : public CZelk {
public:
    using CZelk::CalculateChecksum1;
    using CZelk::CalculateChecksum2;
    using CZelk::FindFirstFree32KBlock;
    using CZelk::GetDataByte;
    using CZelk::IOIntro;
    using CZelk::IOOutro;
    using CZelk::LogError;
    using CZelk::m_cDirBlock;
    using CZelk::m_uiCount32KBlockAvailableExternal;
    using CZelk::MarkBadBlocks;
    using CZelk::ReadCardIdentification;
    using CZelk::Rx32KBlock;
    using CZelk::Rx32KBlockRetry;
    using CZelk::RxPage;
    using CZelk::RxPageRetry;
    using CZelk::SendCommandByte;
    using CZelk::SendDataByte;
    using CZelk::StatusReadDelay;
    using CZelk::Tx32KBlock;
    using CZelk::Tx32KBlockRetry;
    using CZelk::WaitAck;
    using CZelk::WaitInput;
};

#endif
