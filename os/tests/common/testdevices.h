// Helpers of the device-layer tests: the folders the device layer shares, the
// simulated models, and child programs with pipes on their standard streams.
#pragma once

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "testutil.h"

#ifndef VELLUM_DEVICES_SYSTEM
#define VELLUM_DEVICES_SYSTEM ""
#endif
#ifndef VELLUM_DEVICEFIXTURE
#define VELLUM_DEVICEFIXTURE ""
#endif
#ifndef VELLUM_VSIMNETSCANNER
#define VELLUM_VSIMNETSCANNER ""
#endif

// The account name of the process.
inline std::string AccountName()
{
    const struct passwd *ppasswd = getpwuid(geteuid());
    return ppasswd ? ppasswd->pw_name : "";
}

// Waits for a condition that the code under test brings about; the limit
// only ends a test that would otherwise hang.
inline bool WaitUntil(const std::function<bool()> &a_fn)
{
    for (int i = 0; i < 3000; i++)
    {
        if (a_fn())
            return true;
        usleep(10000);
    }
    return a_fn();
}

// A temporary home for the shared folders, the per-user copies and the system
// folder, set in the configuration for the life of the object.
class DeviceFolders
{
public:
    DeviceFolders()
        : m_strShared(m_tempdir.File("shared")), m_strLegacy(m_tempdir.File("legacy")), m_strSystem(m_tempdir.File("system")),
          m_cfgShared(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared), m_cfgLegacy(OS_CFGTAG_ROOTPATHLEGACY, m_strLegacy),
          m_cfgSystem(OS_CFGTAG_SYSTEMDIRECTORY, m_strSystem), m_cfgUser(OS_CFGTAG_USERNAME, AccountName())
    {
        std::filesystem::create_directories(m_strShared);
        std::filesystem::create_directories(m_strSystem);
    }
    const std::string &Shared() const { return m_strShared; }
    const std::string &Legacy() const { return m_strLegacy; }
    const std::string &System() const { return m_strSystem; }
    std::string Lists() const { return m_strShared + "/vtscannerservice/lists"; }
    std::string Temp(const std::string &a_strName) const { return m_tempdir.File(a_strName); }
    // Copies a simulated model (or the service program's folder) into the system folder.
    void Install(const std::string &a_strFolder) const
    {
        std::filesystem::copy(std::string(VELLUM_DEVICES_SYSTEM) + "/" + a_strFolder, m_strSystem + "/" + a_strFolder,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    // The platform options that give a stand-in program the same folders.
    std::vector<std::string> Options() const
    {
        return {"--shared", m_strShared, "--legacy", m_strLegacy, "--system", m_strSystem, "--user", AccountName()};
    }

private:
    TempDir m_tempdir;
    std::string m_strShared;
    std::string m_strLegacy;
    std::string m_strSystem;
    CfgValue m_cfgShared;
    CfgValue m_cfgLegacy;
    CfgValue m_cfgSystem;
    CfgValue m_cfgUser;
};

// A child program with its standard input and output on pipes, each wait on
// it bounded.
using Child = ChildProgram;

// A program running under a setup program's name (a copy of sleep): the
// device layer finds setup programs by their process names.
class NamedProgram
{
public:
    NamedProgram(const DeviceFolders &a_folders, const std::string &a_strName)
    {
        const std::string strPath = a_folders.Temp(a_strName);
        std::filesystem::copy_file("/bin/sleep", strPath, std::filesystem::copy_options::overwrite_existing);
        m_pchild = std::make_unique<Child>(strPath, std::vector<std::string>{"600"}, true);
    }
    ~NamedProgram() { Stop(); }
    // Ended and reaped: no process of that name is left.
    void Stop()
    {
        m_pchild->Kill(SIGKILL);
        m_pchild->Wait();
    }
    pid_t Pid() const { return m_pchild->Pid(); }

private:
    std::unique_ptr<Child> m_pchild;
};

// The thread sanitizer's options for a program on the emulated bus, its
// suppressions written to a file: umockdev's preload library opens and closes
// descriptors (libudev's, and the files it redirects into the testbed) behind
// the sanitizer's back, which then takes a reused descriptor number for a race
// between the threads that used it.
inline std::string UsbBusTsanOptions(const std::string &a_strFile)
{
    std::ofstream(a_strFile, std::ios::trunc) << "called_from_lib:libudev.so.1\nrace:libumockdev-preload.so\n";
    return "suppressions=" + a_strFile;
}

// One datagram to a socket path (the stand-in service's control socket).
inline void SendDatagram(const std::string &a_strSocket, const std::string &a_strText)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sockaddrun;
    memset(&sockaddrun, 0, sizeof(sockaddrun));
    sockaddrun.sun_family = AF_UNIX;
    SStrCpy(sockaddrun.sun_path, sizeof(sockaddrun.sun_path), a_strSocket.c_str());
    sendto(fd, a_strText.data(), a_strText.size(), 0, (struct sockaddr *)&sockaddrun, sizeof(sockaddrun));
    close(fd);
}

// The next line of a child's output that starts with a prefix; empty when
// its output ends first.
inline std::string LineWith(Child &a_child, const std::string &a_strPrefix)
{
    for (std::string str = a_child.Line(); !str.empty(); str = a_child.Line())
    {
        if (!str.compare(0, a_strPrefix.size(), a_strPrefix))
        {
            return str;
        }
    }
    return "";
}

// The environment of the monitor's tests: users-folder mode, no wire mask,
// filters folder or probe setting from outside, and the configuration store.
inline void MonitorTestEnvironment()
{
    setenv("VPL_USEUSERSFOLDER", "1", 1);
    unsetenv("VPL_MONITORMASK");
    unsetenv("VPL_MONITORFOLDER");
    unsetenv("VPL_FORCEPROBE");
    AddStoreEnvironment("1", "0");
}

// The simulated scanner, scripted through its control socket.
class SimScanner
{
public:
    // a_blPython: the python3 face of tests/data instead of the simulator.
    explicit SimScanner(const TempDir &a_tempdir, const std::vector<std::string> &a_vecOptions = {}, bool a_blPython = false)
    {
        std::vector<std::string> vec = {"--portfile", a_tempdir.File("ports"), "--control", a_tempdir.File("control")};
        vec.insert(vec.end(), a_vecOptions.begin(), a_vecOptions.end());
        if (a_blPython)
            vec.insert(vec.begin(), std::string(VELLUM_TEST_DATA) + "/pyscanner.py");
        m_pchild = std::make_unique<Child>(a_blPython ? "/usr/bin/python3" : VELLUM_VSIMNETSCANNER, vec);
        m_blReady = m_pchild->Line() == "ready";
        std::ifstream in(a_tempdir.File("ports"));
        std::string strPipe;
        int iPort;
        while (in >> strPipe >> iPort)
            m_mapPort[strPipe] = iPort;
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        SStrCpy(sun.sun_path, sizeof(sun.sun_path), a_tempdir.File("control").c_str());
        m_blReady = m_blReady && connect(m_fd, (sockaddr *)&sun, sizeof(sun)) == 0;
    }
    ~SimScanner() { close(m_fd); }
    bool Ready() const { return m_blReady; }
    int Port(const std::string &a_strPipe) { return m_mapPort[a_strPipe]; }
    // One command and its answer line.
    std::string Cmd(const std::string &a_strCommand)
    {
        const std::string str = a_strCommand + "\n";
        if (send(m_fd, str.data(), str.size(), MSG_NOSIGNAL) != (ssize_t)str.size())
            return "error send";
        std::string strAnswer;
        char ch;
        while (recv(m_fd, &ch, 1, 0) == 1 && ch != '\n')
            strAnswer += ch;
        return strAnswer;
    }
    std::string Stat(const std::string &a_strName)
    {
        const std::string str = Cmd("stats") + " ";
        const size_t pos = str.find(a_strName + "=");
        return pos == std::string::npos ? "" : str.substr(pos + a_strName.size() + 1, str.find(' ', pos) - pos - a_strName.size() - 1);
    }
    Child &Process() { return *m_pchild; }

private:
    std::unique_ptr<Child> m_pchild;
    std::map<std::string, int> m_mapPort;
    int m_fd = -1;
    bool m_blReady = false;
};
