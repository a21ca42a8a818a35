// USB topology from sysfs: /sys/bus/usb/devices lists every USB device; the
// root hubs ("usbN") stand for the host controllers, and each device's folder
// holds the folders of the devices on its ports.
#include "os_cosusbenum.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace
{
// Guards s_strSysfsRoot, which OsUsbEnumSetSysfsRoot may replace while another thread starts a
// walk.
std::mutex s_mutexRoot;
std::string s_strSysfsRoot = "/sys";

// Returns a copy made under the lock. Enumerate asks for it once, so a walk keeps to one root even
// if the setting changes meanwhile.
std::string SysfsRoot()
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    return s_strSysfsRoot;
}

// One attribute file of a device folder, without its line end; false when it
// cannot be read or is empty.
bool ReadAttribute(const std::string &a_strFolder, const char *a_szName, char *a_szValue, size_t a_sizetSize)
{
    a_szValue[0] = 0;
    const int fd = open((a_strFolder + "/" + a_szName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    ssize_t n;
    // Only a read broken off by a signal is repeated. A single read has to deliver the whole
    // attribute; text beyond a_sizetSize - 1 bytes is not fetched.
    do
    {
        n = read(fd, a_szValue, a_sizetSize - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
    {
        a_szValue[0] = 0;
        return false;
    }
    a_szValue[n] = 0;
    // "480\n" becomes "480"; a text of nothing but line ends shrinks to length 0 and is reported
    // as false.
    while (n > 0 && (a_szValue[n - 1] == '\n' || a_szValue[n - 1] == '\r' || a_szValue[n - 1] == ' '))
    {
        a_szValue[--n] = 0;
    }
    return n > 0;
}

// A numeric attribute in the given base; false unless the whole text is a
// number that fits 32 bits.
bool ReadNumber(const std::string &a_strFolder, const char *a_szName, int a_iBase, uint32_t *a_pu32Value)
{
    char szValue[64];
    if (!ReadAttribute(a_strFolder, a_szName, szValue, sizeof(szValue)))
    {
        return false;
    }
    char *pszEnd = nullptr;
    // strtoul reports an overflow through errno alone, so an old value must be cleared first.
    errno = 0;
    const unsigned long ul = strtoul(szValue, &pszEnd, a_iBase);
    // Refuses overflow, a text without digits, trailing characters, more than 32 bits, and a
    // leading minus, which strtoul would accept and wrap. In base 16 "1d6b" gives 7531, while
    // "1d6b x" fails because pszEnd stops at the blank.
    if (errno || pszEnd == szValue || *pszEnd || ul > 0xFFFFFFFFul || szValue[0] == '-')
    {
        return false;
    }
    *a_pu32Value = (uint32_t)ul;
    return true;
}

// A device folder's name: "<bus>-<port>[.<port>...]" (interfaces carry a ":").
// The port is its last number.
bool DevicePort(const char *a_szName, int32_t *a_pi32Port)
{
    // "3-2" gives port 2 and "1-1.4" gives port 4; "usb1" has no dash and "1-1:1.0" is an
    // interface, so both are refused.
    const char *pszDash = strchr(a_szName, '-');
    if (!pszDash || strchr(a_szName, ':') || pszDash == a_szName)
    {
        return false;
    }
    for (const char *p = a_szName; p < pszDash; p++)
    {
        if (*p < '0' || *p > '9')
        {
            return false;
        }
    }
    const char *pszLast = pszDash + 1;
    for (const char *p = pszDash + 1; *p; p++)
    {
        if (*p == '.')
        {
            pszLast = p + 1;
        }
        else if (*p < '0' || *p > '9')
        {
            return false;
        }
    }
    // Refuses an empty last number, as in "1-2.", and more than four digits, which keeps atoi
    // within its range.
    if (!*pszLast || strlen(pszLast) > 4)
    {
        return false;
    }
    *a_pi32Port = (int32_t)atoi(pszLast);
    return *a_pi32Port > 0;
}
} // namespace

// Holds the list and the reading position behind COsUsbEnum. Enumerate empties the list and finds
// the root hubs, WalkHub goes down from each of them, and AddRecord stores what is found.
class COsUsbEnumImpl
{
public:
    COsUsbEnumImpl() : m_poslnk(OsMemNew(COsLnk, (uint32_t)sizeof(OsUsbFind), 32u, nullptr)) {}
    ~COsUsbEnumImpl()
    {
        if (m_poslnk)
        {
            OsMemDelete(m_poslnk);
        }
    }

    void Enumerate();
    void WalkHub(const std::string &a_strFolder, int a_iDepth);
    void AddRecord(uint32_t a_u32Vid, uint32_t a_u32Pid, int32_t a_i32Port, int32_t a_i32Address);

    COsLnk *m_poslnk;
    // The record last handed out by COsUsbEnum::GetFirst or GetNext. It points into the list, so
    // Enumerate resets it before the records go.
    OsUsbFind *m_posusbfindCurrent = nullptr;
    // Real paths of the root hubs walked: a controller found twice is walked once.
    std::vector<std::string> m_vecControllers;
};

// Adds a device unless a record with the same ids, port and address is already there. The address
// keeps apart two devices of one model that sit on the same port number of different hubs of a
// bus.
void COsUsbEnumImpl::AddRecord(uint32_t a_u32Vid, uint32_t a_u32Pid, int32_t a_i32Port, int32_t a_i32Address)
{
    OsUsbFind *posusbfind = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
    if (!posusbfind)
    {
        return;
    }
    posusbfind->lVid = (int32_t)a_u32Vid;
    posusbfind->lPid = (int32_t)a_u32Pid;
    // The record is reused here: lAdapterIndex carries the port and lTtl the device address.
    posusbfind->lAdapterIndex = a_i32Port;
    posusbfind->lTtl = a_i32Address;
    bool blFound = false;
    for (OsUsbFind *p = (OsUsbFind *)m_poslnk->GetFirst("COsUsbEnumImpl::EnumerateHubPorts", __FILE__, __LINE__, true, false); p;
         p = (OsUsbFind *)m_poslnk->GetNext(p))
    {
        if (p->lVid == posusbfind->lVid && p->lPid == posusbfind->lPid && p->lAdapterIndex == a_i32Port && p->lTtl == a_i32Address)
        {
            blFound = true;
            break;
        }
    }
    m_poslnk->Unlock();
    if (!blFound)
    {
        m_poslnk->Add(posusbfind);
    }
    free(posusbfind);
}

// Collects the child names and closes the folder before going deeper, so the recursion holds no
// open directory per level. Hubs are entered, and only devices of the two accepted classes are
// recorded.
void COsUsbEnumImpl::WalkHub(const std::string &a_strFolder, int a_iDepth)
{
    // USB allows five hubs in a row behind the root hub; a deeper tree is not
    // one the kernel builds.
    if (a_iDepth > 7)
    {
        return;
    }
    DIR *pdir = opendir(a_strFolder.c_str());
    if (!pdir)
    {
        return;
    }
    std::vector<std::string> vecChildren;
    for (struct dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
    {
        int32_t i32Port = 0;
        if (DevicePort(pdirent->d_name, &i32Port))
        {
            vecChildren.push_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    // Port order, as a hub reports its ports one by one.
    std::sort(vecChildren.begin(), vecChildren.end(), [](const std::string &a, const std::string &b) {
        // Compares ports as numbers, so 2 comes before 10; equal ports fall back to the name,
        // which keeps the order fixed.
        int32_t ia = 0, ib = 0;
        DevicePort(a.c_str(), &ia);
        DevicePort(b.c_str(), &ib);
        return ia != ib ? ia < ib : a < b;
    });
    for (const std::string &strName : vecChildren)
    {
        const std::string strChild = a_strFolder + "/" + strName;
        int32_t i32Port = 0;
        uint32_t u32Vid = 0, u32Pid = 0, u32Class = 0, u32Address = 0;
        DevicePort(strName.c_str(), &i32Port);
        // A device without readable ids, for example one unplugged since the listing, is skipped
        // along with everything behind it.
        if (!ReadNumber(strChild, "idVendor", 16, &u32Vid) || !ReadNumber(strChild, "idProduct", 16, &u32Pid))
        {
            continue;
        }
        // An unreadable class counts as 0, so the device is still recorded.
        if (!ReadNumber(strChild, "bDeviceClass", 16, &u32Class))
        {
            u32Class = 0;
        }
        // 0x09 is the USB class code for hubs.
        if (u32Class == 0x09)
        {
            WalkHub(strChild, a_iDepth + 1);
            continue;
        }
        // 0x00 leaves the class to the interfaces and 0xFF is vendor specific; devices of other
        // classes are not listed.
        if (u32Class != 0x00 && u32Class != 0xFF)
        {
            continue;
        }
        if (!ReadNumber(strChild, "devnum", 10, &u32Address))
        {
            u32Address = 0;
        }
        AddRecord(u32Vid & 0xFFFF, u32Pid & 0xFFFF, i32Port, (int32_t)u32Address);
    }
}

void COsUsbEnumImpl::Enumerate()
{
    m_posusbfindCurrent = nullptr;
    // Emptied before the tree is opened, so a missing tree leaves an empty list and not the result
    // of the previous walk.
    m_poslnk->Remove(nullptr, true, true);
    const std::string strDevices = SysfsRoot() + "/bus/usb/devices";
    DIR *pdir = opendir(strDevices.c_str());
    if (!pdir)
    {
        // No USB tree on this computer (a container, a build machine): nothing attached.
        return;
    }
    std::vector<std::string> vecRoots;
    for (struct dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
    {
        if (!strncmp(pdirent->d_name, "usb", 3) && pdirent->d_name[3] >= '0' && pdirent->d_name[3] <= '9')
        {
            vecRoots.push_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    // Skips the three letters of "usb" and compares numbers, so usb10 follows usb2.
    std::sort(vecRoots.begin(), vecRoots.end(), [](const std::string &a, const std::string &b) { return atoi(a.c_str() + 3) < atoi(b.c_str() + 3); });
    for (const std::string &strRoot : vecRoots)
    {
        char szReal[PATH_MAX];
        // The entries are links in sysfs; the resolved path serves both as the folder to walk and
        // as the key that spots a repeated controller.
        if (!realpath((strDevices + "/" + strRoot).c_str(), szReal))
        {
            continue;
        }
        if (std::find(m_vecControllers.begin(), m_vecControllers.end(), szReal) != m_vecControllers.end())
        {
            continue;
        }
        m_vecControllers.push_back(szReal);
        WalkHub(szReal, 0);
    }
    // A later walk of the same object lists every controller again.
    m_vecControllers.clear();
}

// When the implementation or its list cannot be made, the pointer ends up null. The methods test
// for that, so such an object can be used but lists nothing.
COsUsbEnum::COsUsbEnum() : m_posusbenumimpl(OsMemNew(COsUsbEnumImpl))
{
    if (m_posusbenumimpl && !m_posusbenumimpl->m_poslnk)
    {
        OsMemDelete(m_posusbenumimpl);
        m_posusbenumimpl = nullptr;
    }
}

COsUsbEnum::~COsUsbEnum()
{
    if (m_posusbenumimpl)
    {
        OsMemDelete(m_posusbenumimpl);
        m_posusbenumimpl = nullptr;
    }
}

void COsUsbEnum::Enumerate()
{
    if (!m_posusbenumimpl)
    {
        OSLOG(64, "m_posusbenumimpl is null...");
        return;
    }
    m_posusbenumimpl->Enumerate();
}

// Starts the reading; Enumerate has to run first to fill the list. The record returned belongs to
// the list and lasts until the next Enumerate or the end of this object.
OsUsbFind *COsUsbEnum::GetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine)
{
    if (!m_posusbenumimpl)
    {
        OSLOG(64, "m_posusbenumimpl is null...");
        return nullptr;
    }
    m_posusbenumimpl->m_posusbfindCurrent = (OsUsbFind *)m_posusbenumimpl->m_poslnk->GetFirst(a_szCaller, a_szFile, a_iLine, false, false);
    return m_posusbenumimpl->m_posusbfindCurrent;
}

OsUsbFind *COsUsbEnum::GetNext()
{
    if (!m_posusbenumimpl)
    {
        OSLOG(64, "m_posusbenumimpl is null...");
        return nullptr;
    }
    // Past the end the position stays null, so further calls return null until GetFirst starts
    // again.
    if (!m_posusbenumimpl->m_posusbfindCurrent)
    {
        return nullptr;
    }
    m_posusbenumimpl->m_posusbfindCurrent = (OsUsbFind *)m_posusbenumimpl->m_poslnk->GetNext(m_posusbenumimpl->m_posusbfindCurrent);
    return m_posusbenumimpl->m_posusbfindCurrent;
}

void OsUsbEnumTerminateStatic()
{
    // sysfs needs no library: nothing is held between walks.
}

void OsUsbGetSysfsRoot(char *a_szRoot, uint64_t a_u64Size)
{
    SStrCpy(a_szRoot, a_u64Size, SysfsRoot().c_str());
}

// Null or an empty text restores "/sys". The new root counts from the next Enumerate on and must
// contain bus/usb/devices.
void OsUsbEnumSetSysfsRoot(const char *a_szRoot)
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    s_strSysfsRoot = (a_szRoot && a_szRoot[0]) ? a_szRoot : "/sys";
}
