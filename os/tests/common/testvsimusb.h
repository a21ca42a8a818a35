// The simulated USB scanner for the device-layer tests: a test program that
// includes this runs itself on the scanner's emulated bus (vsimusbscanner as
// its runner), and scripts the scanner through its control socket.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usbpreload.h"

// The program starts again under the runner unless it runs under it already
// (VSIMUSB_CONTROL is set); the control socket goes into a fresh folder.
__attribute__((constructor)) inline void VsimUsbRunSelf()
{
    if (getenv("VSIMUSB_CONTROL"))
        return;
    char szFolder[] = "/tmp/vsimusb.XXXXXX";
    if (!mkdtemp(szFolder))
        return;
    static std::string s_strControl = std::string(szFolder) + "/control";
    char szSelf[4096];
    const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0)
        return;
    szSelf[n] = 0;
    const std::vector<std::string> vec = VellumOwnArguments();
    // Listing the tests needs no scanner.
    for (const std::string &str : vec)
        if (str == "--gtest_list_tests")
        {
            rmdir(szFolder);
            return;
        }
    std::vector<const char *> vecArg = {VELLUM_VSIMUSBSCANNER, "--control", s_strControl.c_str(), "--", szSelf};
    for (size_t i = 1; i < vec.size(); i++)
        vecArg.push_back(vec[i].c_str());
    vecArg.push_back(nullptr);
    execv(VELLUM_VSIMUSBSCANNER, (char *const *)vecArg.data());
}

// One command to the scanner, its answer line without the newline.
inline std::string VsimUsb(const std::string &a_strCommand)
{
    const char *szControl = getenv("VSIMUSB_CONTROL");
    if (!szControl)
        return "error no scanner";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, szControl, sizeof(sun.sun_path) - 1);
    if (connect(fd, (sockaddr *)&sun, sizeof(sun)) != 0)
    {
        close(fd);
        return "error connect";
    }
    const std::string strLine = a_strCommand + "\n";
    if (write(fd, strLine.data(), strLine.size()) != (ssize_t)strLine.size())
    {
        close(fd);
        return "error write";
    }
    // The scanner answers at once; one that does not leaves the answer cut
    // short after a minute rather than hold the test.
    const struct timeval timevalLimit = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timevalLimit, sizeof(timevalLimit));
    std::string strAnswer;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n')
        strAnswer.push_back(ch);
    close(fd);
    return strAnswer;
}

// The value of "name=" in the scanner's stats line, -1 when absent.
inline long long VsimUsbStat(const std::string &a_strName)
{
    const std::string strStats = " " + VsimUsb("stats");
    const size_t pos = strStats.find(" " + a_strName + "=");
    return pos == std::string::npos ? -1 : atoll(strStats.c_str() + pos + a_strName.size() + 2);
}
