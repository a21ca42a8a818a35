// Helpers shared by the platform tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Installs a log with the given mask and collects every line it is handed;
// the previous log comes back when the capture ends.
class LogCapture
{
public:
    explicit LogCapture(uint32_t a_u32Mask = 1);
    ~LogCapture();
    bool Contains(const std::string &a_strText) const;
    size_t Count(const std::string &a_strText) const;
    std::vector<std::string> Lines() const;
    void Clear();

private:
    static void Sink(uint32_t, const char *, int, const char *, void *);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecLines;
    class COsLog *m_poslogPrevious;
    class COsLog *m_poslog;
};

// A fresh temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &Path() const { return m_strPath; }
    std::string File(const std::string &a_strName) const { return m_strPath + "/" + a_strName; }

private:
    std::string m_strPath;
};
