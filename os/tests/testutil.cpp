#include "testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os_coslog.h"

LogCapture::LogCapture(uint32_t a_u32Mask)
{
    m_poslogPrevious = g_poslog;
    m_strLogPath = m_tempdir.File("test.log");
    m_poslog = new COsLog("test", m_strLogPath.c_str(), a_u32Mask, nullptr);
    // Level-64 lines also go to standard error by default; keep test output quiet.
    m_poslog->SetAssertMode(0);
    OsLogSetSink(&LogCapture::Sink, this);
    g_poslog = m_poslog;
}

LogCapture::~LogCapture()
{
    g_poslog = m_poslogPrevious;
    OsLogSetSink(nullptr, nullptr);
    delete m_poslog;
}

void LogCapture::Sink(uint32_t a_u32Level, const char *, int, const char *a_szMessage, void *a_pvArg)
{
    auto *p = static_cast<LogCapture *>(a_pvArg);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_vecLines.push_back(std::to_string(a_u32Level) + " " + a_szMessage);
}

bool LogCapture::Contains(const std::string &a_strText) const
{
    return Count(a_strText) > 0;
}

size_t LogCapture::Count(const std::string &a_strText) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto &s : m_vecLines)
    {
        n += s.find(a_strText) != std::string::npos;
    }
    return n;
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecLines;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecLines.clear();
}

TempDir::TempDir()
{
    char szTemplate[] = "/tmp/vellumtest.XXXXXX";
    const char *p = mkdtemp(szTemplate);
    m_strPath = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

std::string ReadWholeFile(const std::string &a_strPath)
{
    std::ifstream in(a_strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
