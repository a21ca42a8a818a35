// The test programs that start the setup wizard's stand-in, or whose code
// looks for the wizard, hold one machine-wide lock while their tests run: the
// device layer finds the wizard by its process name among the user's
// processes, so a wizard that another test run on this machine started (from
// another build tree) changes what these programs see. ctest's resource lock
// keeps them apart within one run only. The lock is an abstract socket name:
// one process binds it at a time, the kernel lets it go when that process
// ends, and there is no file for anyone to plant anything at. Test listing
// (gtest_discover_tests) runs no environment, so a build never waits for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace
{
class SetupWizardLock : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A test that runs itself again in a child (under the resolver
        // wrappers, say) holds the lock already for the child's whole life.
        static const char s_szHeld[] = "VELLUM_SETUPWIZARD_LOCK_HELD";
        if (getenv(s_szHeld))
        {
            return;
        }
        static const char s_szName[] = "vellum.tests.set_up_wizard";
        sockaddr_un sockaddrun = {};
        sockaddrun.sun_family = AF_UNIX;
        memcpy(sockaddrun.sun_path + 1, s_szName, sizeof(s_szName) - 1);
        const socklen_t socklen = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + sizeof(s_szName) - 1);
        // Close-on-exec: the programs these tests start must not keep it.
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0) << strerror(errno);
        // The holder's tests may take long: wait for it to end, however long.
        while (bind(m_fd, (const sockaddr *)&sockaddrun, socklen) != 0)
        {
            ASSERT_EQ(errno, EADDRINUSE) << strerror(errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        setenv(s_szHeld, "1", 1);
    }
    void TearDown() override
    {
        if (m_fd >= 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

::testing::Environment *const s_penvironment = ::testing::AddGlobalTestEnvironment(new SetupWizardLock);
} // namespace
