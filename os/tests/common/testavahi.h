// avahi-daemon on a D-Bus system bus of its own, for a process that already
// runs in mount and network namespaces of its own (the discovery tests and the
// discovery benchmark). /run/dbus and /run/avahi-daemon are mounted private
// here, so the bus socket and avahi's one pid file belong to this namespace and
// no daemon of the host is touched. The daemons write to files, never to a
// pipe that nobody reads (a full pipe stalls a daemon until the bus drops it),
// and they end with the thread that started them. Every wait has a limit.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class PrivateAvahi
{
public:
    // a_strFolder: a folder of the caller's for the configuration and the
    // daemons' output; a_strInterface: the only interface avahi uses.
    PrivateAvahi(const std::string &a_strFolder, const std::string &a_strInterface) : m_strFolder(a_strFolder)
    {
        for (const char *szTool : {s_szDbus, s_szAvahi, s_szBrowse})
        {
            if (access(szTool, X_OK) != 0)
            {
                m_strWhy = std::string(szTool) + " is missing: install the Debian packages dbus, avahi-daemon and avahi-utils (scripts/setup.sh)";
                return;
            }
        }
        for (const char *szFolder : {"/run/dbus", "/run/avahi-daemon"})
        {
            mkdir(szFolder, 0755);
            if (mount("tmpfs", szFolder, "tmpfs", 0, "mode=0755") != 0)
            {
                m_strWhy = std::string("mounting a tmpfs on ") + szFolder + " failed: " + strerror(errno);
                return;
            }
            m_vecMounted.push_back(szFolder);
        }
        const std::string strConf = a_strFolder + "/avahi.conf";
        std::ofstream(strConf) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << a_strInterface
                               << "\nenable-dbus=yes\n[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=no\n";
        m_pidDbus = Start({s_szDbus, "--system", "--nofork", "--nopidfile"}, a_strFolder + "/dbus.out");
        if (!Until([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; }))
        {
            m_strWhy = "dbus-daemon made no system bus socket: " + Output();
            return;
        }
        m_pidAvahi = Start({s_szAvahi, "-f", strConf, "--no-chroot", "--no-drop-root", "--no-rlimits"}, a_strFolder + "/avahi.out");
        // timeout(1) bounds each try: the benchmark that shares this header
        // has no test runner (RunShell).
        if (!Until([] { return system((std::string("timeout 10 ") + s_szBrowse + " -a -t -p >/dev/null 2>&1").c_str()) == 0; }))
        {
            m_strWhy = "avahi-daemon did not answer on the bus: " + Output();
        }
    }
    ~PrivateAvahi()
    {
        Stop(m_pidAvahi);
        Stop(m_pidDbus);
        for (auto it = m_vecMounted.rbegin(); it != m_vecMounted.rend(); ++it)
        {
            umount2(it->c_str(), MNT_DETACH);
        }
    }
    PrivateAvahi(const PrivateAvahi &) = delete;
    PrivateAvahi &operator=(const PrivateAvahi &) = delete;
    bool Ready() const { return m_strWhy.empty(); }
    // Why it is not ready.
    const std::string &Why() const { return m_strWhy; }
    // What the two daemons wrote.
    std::string Output() const
    {
        std::string str;
        for (const char *szName : {"/dbus.out", "/avahi.out"})
        {
            std::ifstream in(m_strFolder + szName);
            std::stringstream ss;
            ss << in.rdbuf();
            str += std::string(szName + 1) + ": " + ss.str() + "\n";
        }
        return str;
    }
    static constexpr const char *s_szBrowse = "/usr/bin/avahi-browse";

private:
    static constexpr const char *s_szDbus = "/usr/bin/dbus-daemon";
    static constexpr const char *s_szAvahi = "/usr/sbin/avahi-daemon";
    static constexpr int s_iLimitMs = 60000;

    template <class F>
    static bool Until(F a_f)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_iLimitMs);
        while (!a_f())
        {
            if (std::chrono::steady_clock::now() > end)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static pid_t Start(std::vector<std::string> a_vec, const std::string &a_strOutput)
    {
        // Everything the child needs is made before the fork: other threads
        // may hold the allocator's lock then.
        const int fd = open(a_strOutput.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::vector<char *> vecArgv;
        for (std::string &str : a_vec)
        {
            vecArgv.push_back(str.data());
        }
        vecArgv.push_back(nullptr);
        const pid_t pidParent = getpid();
        const pid_t pid = fork();
        if (pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != pidParent)
            {
                _exit(127);
            }
            dup2(fdNull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        for (const int fdClose : {fd, fdNull})
        {
            if (fdClose >= 0)
            {
                close(fdClose);
            }
        }
        return pid;
    }
    // SIGTERM, then SIGKILL when it has not ended within the limit.
    static void Stop(pid_t &a_pid)
    {
        if (a_pid <= 0)
        {
            return;
        }
        kill(a_pid, SIGTERM);
        if (!Until([&] { return waitpid(a_pid, nullptr, WNOHANG) == a_pid; }))
        {
            kill(a_pid, SIGKILL);
            // Killed: it ends at once.
            waitpid(a_pid, nullptr, 0);
        }
        a_pid = -1;
    }

    std::string m_strFolder;
    std::string m_strWhy;
    std::vector<std::string> m_vecMounted;
    pid_t m_pidDbus = -1;
    pid_t m_pidAvahi = -1;
};
