// What the benchmarks share.
#pragma once

#include <cstdlib>
#include <string>

// A scratch folder of this run, made once under /tmp (/tmp itself when it
// cannot be made).
inline std::string BenchScratchFolder()
{
    static const std::string s_str = [] {
        char sz[] = "/tmp/vellumbench.XXXXXX";
        const char *p = mkdtemp(sz);
        return std::string(p ? p : "/tmp");
    }();
    return s_str;
}
