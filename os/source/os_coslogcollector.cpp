// The link from the log to a machine-wide log collector.
//
// This build carries no collector and no transport to one: the link is made and
// kept, Start reports that no collector can be reached and Write drops what it
// is given, so the log keeps writing its own file.
#include "os_coslogcollector.h"

#include <cstring>
#include <new>

#include "os_coslog.h"

class COsLogCollectorImpl
{
public:
    char m_szLogPath[512] = {};
    bool m_blConnected = false;
    bool m_blAnnounced = false;
};

COsLogCollector::COsLogCollector(const char *a_szLogPath)
{
    // Creating the link must not log into the log that is creating it.
    int32_t i32State = OsLogSetState(1);
    m_poslogcollectorimpl = new (std::nothrow) COsLogCollectorImpl;
    if (m_poslogcollectorimpl && a_szLogPath)
    {
        SStrCpy(m_poslogcollectorimpl->m_szLogPath, sizeof(m_poslogcollectorimpl->m_szLogPath), a_szLogPath);
    }
    OsLogSetState(i32State);
}

COsLogCollector::~COsLogCollector()
{
    if (m_poslogcollectorimpl)
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_poslogcollectorimpl);
        delete m_poslogcollectorimpl;
        m_poslogcollectorimpl = nullptr;
    }
}

EOSSTS COsLogCollector::Start()
{
    if (!m_poslogcollectorimpl)
    {
        return OS_STS_FAILURE;
    }
    return OS_STS_NOTFOUND;
}

void COsLogCollector::Write(const char *, const char *, uint64_t)
{
}
