// File systems of a test's own: a small tmpfs, full or read-only, mounted in a
// mount namespace that the test thread enters, so that nothing outside sees
// it. The permission bits do not stop root (CI runs as root): a read-only
// mount and a full file system do.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

// Moves the calling thread (and the threads it starts later) into a mount
// namespace of its own whose mounts reach no other. False with the reason
// when it cannot: that needs root.
inline bool EnterPrivateMounts(std::string *a_pstrWhy)
{
    static bool s_blEntered = false;
    if (s_blEntered)
    {
        return true;
    }
    if (geteuid() != 0)
    {
        *a_pstrWhy = "a mount namespace needs root (CI runs as root)";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0)
    {
        *a_pstrWhy = std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        *a_pstrWhy = std::string("making the mounts private failed: ") + strerror(errno);
        return false;
    }
    s_blEntered = true;
    return true;
}

#define ENTER_PRIVATE_MOUNTS()                                                                                                                       \
    do                                                                                                                                               \
    {                                                                                                                                                \
        std::string strWhy_;                                                                                                                         \
        if (!EnterPrivateMounts(&strWhy_))                                                                                                           \
        {                                                                                                                                            \
            GTEST_SKIP() << strWhy_;                                                                                                                 \
        }                                                                                                                                            \
    } while (0)

// A tmpfs of a_u64Bytes on an existing folder, read-only when asked; taken
// away again at the end.
class TmpfsMount
{
public:
    TmpfsMount(const std::string &a_strFolder, uint64_t a_u64Bytes, bool a_blReadOnly) : m_strFolder(a_strFolder)
    {
        const std::string strOptions = "size=" + std::to_string(a_u64Bytes) + ",mode=0755";
        m_blMounted = mount("tmpfs", a_strFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, strOptions.c_str()) == 0;
        EXPECT_TRUE(m_blMounted) << a_strFolder << ": " << strerror(errno);
        if (m_blMounted && a_blReadOnly)
        {
            EXPECT_EQ(mount(nullptr, a_strFolder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0) << strerror(errno);
        }
    }
    ~TmpfsMount()
    {
        if (m_blMounted)
        {
            umount2(m_strFolder.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

private:
    std::string m_strFolder;
    bool m_blMounted = false;
};
