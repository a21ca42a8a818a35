// The link from the log to a machine-wide log collector.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsLogCollectorImpl;

class COsLogCollector
{
public:
    explicit COsLogCollector(const char *a_szLogPath);
    ~COsLogCollector();

    // 0 when a collector was reached and lines can be sent.
    EOSSTS Start();
    // Sends one whole log line; lost when there is no connection.
    void Write(const char *a_szLogPath, const char *a_szText, uint64_t a_u64Length);

private:
    COsLogCollectorImpl *m_poslogcollectorimpl;
};
