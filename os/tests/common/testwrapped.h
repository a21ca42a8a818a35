// Runs one test of this program again in a child under resolv_wrapper and
// nss_wrapper, so that its DNS queries and name look-ups are answered from
// hosts files the test writes and no query leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "testutil.h"

// True inside the child run.
inline bool DnsWrapped()
{
    const char *sz = getenv("VELLUM_DNS_WRAPPED");
    return sz && !strcmp(sz, "1");
}

// In the parent: runs the current test in the child with the given
// resolv_wrapper hosts text (lines "A name address", "CNAME name target"),
// the same names as an /etc/hosts text for nss_wrapper, and extra variables
// ("NAME=value ..."); the child's failures come back as the parent's.
// The wrappers load libc without RTLD_DEEPBIND, which the sanitizers refuse.
inline void RunDnsWrapped(const std::string &a_strResolvHosts, const std::string &a_strNssHosts, const std::string &a_strEnv)
{
    TempDir tempdir;
    const std::string strResolv = tempdir.File("resolv_hosts"), strNss = tempdir.File("nss_hosts");
    FILE *pfile = fopen(strResolv.c_str(), "wx");
    ASSERT_NE(pfile, nullptr);
    fputs(a_strResolvHosts.c_str(), pfile);
    fclose(pfile);
    pfile = fopen(strNss.c_str(), "wx");
    ASSERT_NE(pfile, nullptr);
    fputs(a_strNssHosts.c_str(), pfile);
    fclose(pfile);
    char szSelf[4096];
    const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    ASSERT_GT(n, 0);
    szSelf[n] = 0;
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string strFilter = std::string(ptestinfo->test_suite_name()) + "." + ptestinfo->name();
    const char *szAsan = getenv("ASAN_OPTIONS");
    const std::string strCommand = "env VELLUM_DNS_WRAPPED=1 RESOLV_WRAPPER_HOSTS='" + strResolv + "' NSS_WRAPPER_HOSTS='" + strNss +
                                   "' NSS_WRAPPER_PASSWD=/etc/passwd NSS_WRAPPER_GROUP=/etc/group "
                                   "RESOLV_WRAPPER_DISABLE_DEEPBIND=1 NSS_WRAPPER_DISABLE_DEEPBIND=1 "
                                   "ASAN_OPTIONS='" + std::string(szAsan ? szAsan : "") + ":verify_asan_link_order=0' " + a_strEnv +
                                   " LD_PRELOAD='libresolv_wrapper.so libnss_wrapper.so' '" + szSelf + "' --gtest_filter='" + strFilter + "' 2>&1";
    std::string strOut;
    const int iStatus = RunShell(strCommand, &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    if (iStatus == 0 && strOut.find("[  SKIPPED ] 1 test") != std::string::npos)
    {
        // The child's reason (a namespace needs root).
        const size_t pos = strOut.find("Skipped\n");
        GTEST_SKIP() << (pos != std::string::npos ? strOut.substr(pos + 8, strOut.find('\n', pos + 8) - pos - 8) : strOut);
    }
    EXPECT_NE(strOut.find("[  PASSED  ] 1 test"), std::string::npos) << strOut;
}

// The first statement of a test that needs the wrappers.
#define DNS_WRAPPED(resolvhosts, nsshosts, env)                                                                                                      \
    do                                                                                                                                               \
    {                                                                                                                                                \
        if (!DnsWrapped())                                                                                                                           \
        {                                                                                                                                            \
            RunDnsWrapped((resolvhosts), (nsshosts), (env));                                                                                         \
            return;                                                                                                                                  \
        }                                                                                                                                            \
    } while (0)
