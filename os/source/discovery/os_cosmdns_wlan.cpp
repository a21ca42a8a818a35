// WLAN control of the network-interface object over wpa_supplicant's control
// interface: one datagram socket per interface in a control folder
// (VPL_WPASUPPLICANTCONTROL, /run/wpa_supplicant by default). A profile is a
// configured network of the supplicant; the service marks its own networks
// with its 16-byte mark as the network's id_str, and removes only those.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmdns_nics.h"
#include "os_cosmdnsimpl.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosxml.h"

namespace
{
// The ownership mark of the service's own networks: 16 bytes, kept as id_str.
const char s_szOwnMark[] = "VELLUM-SCANSVC-1";
// sizeof counts the terminating zero, hence 17. IsOwn compares exactly 16 bytes with the whole
// mark, so a mark of another length would never match and the service would no longer know its own
// networks.
static_assert(sizeof(s_szOwnMark) == 17, "the mark is 16 bytes");

// Replies of the supplicant are at most 4 KiB per wpa_ctrl's convention; scan
// results of a busy band are longer.
const size_t s_sizetReply = 65536;

// wpa_supplicant writes SSIDs in its printf escape form: \\ \" \e \n \r \t \xHH.
std::string Unescape(const std::string &a_str)
{
    std::string str;
    for (size_t i = 0; i < a_str.size(); i++)
    {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (a_str[i] != '\\' || i + 1 >= a_str.size())
        {
            str += a_str[i];
            continue;
        }
        const char ch = a_str[++i];
        switch (ch)
        {
        case 'n': str += '\n'; break;
        case 'r': str += '\r'; break;
        case 't': str += '\t'; break;
        case 'e': str += '\033'; break;
        case 'x':
            // Both digits must be present: \x41 becomes the single byte 0x41, while \x4 at the end
            // of the text loses only its backslash and gives x4.
            if (i + 2 < a_str.size() + 0 && isxdigit((unsigned char)a_str[i + 1]) && isxdigit((unsigned char)a_str[i + 2]))
            {
                str += (char)strtol(a_str.substr(i + 1, 2).c_str(), nullptr, 16);
                i += 2;
            }
            else
            {
                str += 'x';
            }
            break;
        // Covers the escaped backslash and quote; any other escaped character also stands for
        // itself.
        default: str += ch; break;
        }
    }
    return str;
}

// A value of GET_NETWORK: "text" or hex digits.
std::string NetworkValue(const std::string &a_str)
{
    std::string str = a_str;
    // The line end has to go first, or the closing quote would not be the last character in the
    // test below.
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r'))
    {
        str.pop_back();
    }
    // Quotes are looked for before hex, so "abcd" in quotes is the four letters, while abcd
    // without them is the two bytes 0xab 0xcd.
    if (str.size() >= 2 && str.front() == '"' && str.back() == '"')
    {
        return str.substr(1, str.size() - 2);
    }
    // An odd number of digits, a character that is no hex digit or a FAIL reply all give an empty
    // string. Callers therefore cannot tell a failed request from an empty value.
    if (str.size() % 2 || str.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || str.rfind("FAIL", 0) == 0)
    {
        return "";
    }
    std::string strBytes;
    for (size_t i = 0; i < str.size(); i += 2)
    {
        strBytes += (char)strtol(str.substr(i, 2).c_str(), nullptr, 16);
    }
    return strBytes;
}

// Splits at newlines. A final newline adds no empty last entry, but an empty line in the middle is
// kept, so the index of a line stays its position in the reply.
std::vector<std::string> Lines(const std::string &a_str)
{
    std::vector<std::string> vec;
    size_t sizetStart = 0;
    while (sizetStart < a_str.size())
    {
        size_t sizetEnd = a_str.find('\n', sizetStart);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_str.size();
        }
        vec.push_back(a_str.substr(sizetStart, sizetEnd - sizetStart));
        sizetStart = sizetEnd + 1;
    }
    return vec;
}

// Splits at tabs and keeps empty fields, so columns hold their positions: "0", an empty SSID and
// "any" still give three entries. Even an empty text yields one field, so element 0 can be read
// without a size test.
std::vector<std::string> Fields(const std::string &a_str)
{
    std::vector<std::string> vec;
    size_t sizetStart = 0;
    for (;;)
    {
        const size_t sizetTab = a_str.find('\t', sizetStart);
        vec.push_back(a_str.substr(sizetStart, sizetTab == std::string::npos ? std::string::npos : sizetTab - sizetStart));
        if (sizetTab == std::string::npos)
        {
            return vec;
        }
        sizetStart = sizetTab + 1;
    }
}

// Compares the raw bytes with their length, never the text forms, because an SSID may hold zero
// bytes or unprintable ones. Two empty SSIDs are equal.
bool SameSsid(const OsUsbSsid &a_1, const OsUsbSsid &a_2)
{
    return a_1.bLength == a_2.bLength && memcmp(a_1.abSsid, a_2.abSsid, a_1.bLength) == 0;
}

// Builds the SSID structure from raw bytes. The result is zeroed first, so an empty input returns
// false and leaves a cleared structure rather than old data.
bool SsidOf(const std::string &a_strBytes, OsUsbSsid *a_posusbssid)
{
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    return !a_strBytes.empty() && OsUsbSsidFromBytes(a_posusbssid, (const uint8_t *)a_strBytes.data(), (uint32_t)a_strBytes.size());
}

// The interface of a GUID text (case ignored); false when none has it.
bool InterfaceOfGuid(const char *a_szGuid, OsDnsInterface *a_posdnsinterface)
{
    const uint32_t u32Max = 256;
    std::vector<OsDnsInterface> vec(u32Max);
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), u32Max, nullptr, nullptr);
    // A count of zero or below skips the loop, so a failed listing ends like an unknown GUID.
    for (int32_t i32 = 0; i32 < i32Count; i32++)
    {
        if (!strcasecmp(vec[i32].szGuid, a_szGuid))
        {
            *a_posdnsinterface = vec[i32];
            return true;
        }
    }
    return false;
}

// A request file the service may read or delete: a regular file, not a link,
// of this process's user.
bool RequestFileUsable(const char *a_szPath, struct stat *a_pstat)
{
    // lstat looks at the entry itself, so a symbolic link fails the S_ISREG test instead of being
    // judged by its target.
    return lstat(a_szPath, a_pstat) == 0 && S_ISREG(a_pstat->st_mode) && a_pstat->st_uid == geteuid();
}
} // namespace

COsDnsWlan::COsDnsWlan(const char *a_szFolder) : m_strFolder(a_szFolder)
{
}

// Makes the object only if the control folder holds at least one interface socket at this moment.
// A null result is how the COsDnsNics methods learn that there is no WLAN. The object comes from
// new, so whoever receives it has to delete it.
COsDnsWlan *COsDnsWlan::Open()
{
    char szFolder[512];
    OsCfgGetEnv("VPL_WPASUPPLICANTCONTROL", "/run/wpa_supplicant", sizeof(szFolder), szFolder, true);
    COsDnsWlan *posdnswlan = new (std::nothrow) COsDnsWlan(szFolder);
    // The object is built first because Interfaces needs its folder. If the allocation failed, the
    // null pointer is returned below without a log line.
    if (posdnswlan && posdnswlan->Interfaces().empty())
    {
        OSLOG(OS_LOG_INFO, "usbpbp>>> WLANAPI.DLL not installed...<%s>", szFolder);
        delete posdnswlan;
        return nullptr;
    }
    return posdnswlan;
}

// Reads the folder afresh at each call and keeps no list, so interfaces that come or go while the
// service runs are noticed. A folder that cannot be opened gives an empty list, the same as one
// without sockets.
std::vector<std::string> COsDnsWlan::Interfaces()
{
    std::vector<std::string> vec;
    DIR *pdir = opendir(m_strFolder.c_str());
    if (!pdir)
    {
        return vec;
    }
    for (dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
    {
        struct stat st;
        const std::string strPath = m_strFolder + "/" + pdirent->d_name;
        // Only real sockets whose name fits an interface name count. IF_NAMESIZE includes the
        // terminating zero, so on Linux, where it is 16, names of up to 15 characters pass.
        if (pdirent->d_name[0] != '.' && lstat(strPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && strlen(pdirent->d_name) < IF_NAMESIZE)
        {
            vec.push_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    // readdir gives entries in no fixed order; sorting makes the order of the interfaces
    // repeatable.
    std::sort(vec.begin(), vec.end());
    return vec;
}

// A socket connected to an interface's control socket from an abstract
// address of the kernel's choosing (so that replies find it and no file is
// made); -1 on failure.
static int ControlSocket(const std::string &a_strFolder, const char *a_szIfName)
{
    const std::string strPath = a_strFolder + "/" + a_szIfName;
    sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // A slash in the name could lead out of the control folder. The length test also keeps one
    // byte of sun_path free, so the path copied below stays terminated by the zeros of the memset.
    if (strchr(a_szIfName, '/') || strPath.size() >= sizeof(sun.sun_path))
    {
        return -1;
    }
    memcpy(sun.sun_path, strPath.c_str(), strPath.size());
    const int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sunSelf;
    memset(&sunSelf, 0, sizeof(sunSelf));
    sunSelf.sun_family = AF_UNIX;
    // Binding with nothing but the family makes Linux pick a free abstract address. Without an
    // address of its own the datagram socket could send, but the supplicant would have nowhere to
    // reply to. Connecting then lets plain send and recv be used.
    if (iSocket >= 0 && (bind(iSocket, (sockaddr *)&sunSelf, sizeof(sa_family_t)) != 0 || connect(iSocket, (sockaddr *)&sun, sizeof(sun)) != 0))
    {
        close(iSocket);
        return -1;
    }
    // Also reached when socket itself failed, in which case the value is -1 as promised.
    return iSocket;
}

// Opens one socket per interface and registers it for the supplicant's events. The returned
// descriptors stay open and belong to the caller. An interface that fails is logged and left out,
// so the list may be shorter than Interfaces, or empty.
std::vector<int> COsDnsWlan::Attach()
{
    std::vector<int> vec;
    for (const std::string &strInterface : Interfaces())
    {
        const int iSocket = ControlSocket(m_strFolder, strInterface.c_str());
        char ach[64];
        pollfd pfd = {iSocket, POLLIN, 0};
        // The && chain stops at the first step that fails, so recv is only reached once poll has
        // reported something. A silent supplicant holds this up for 10 s per interface.
        if (iSocket >= 0 && send(iSocket, "ATTACH", 6, MSG_NOSIGNAL) == 6 && poll(&pfd, 1, 10000) == 1 && recv(iSocket, ach, sizeof(ach), 0) >= 2 &&
            !strncmp(ach, "OK", 2))
        {
            vec.push_back(iSocket);
        }
        else
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> WlanRegisterNotification failed...<%s>", strInterface.c_str());
            if (iSocket >= 0)
            {
                close(iSocket);
            }
        }
    }
    return vec;
}

// Sends one command over a fresh socket and waits for its answer. True only means that some reply
// arrived, and FAIL is a reply too, so callers must look at the text or use Ok. On false the reply
// string is empty.
bool COsDnsWlan::Request(const char *a_szIfName, const char *a_szCommand, std::string *a_pstrReply)
{
    a_pstrReply->clear();
    const int iSocket = ControlSocket(m_strFolder, a_szIfName);
    if (iSocket < 0)
    {
        return false;
    }
    // One command is one datagram, so anything but the full length counts as a failure.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
    bool blOk = send(iSocket, a_szCommand, strlen(a_szCommand), MSG_NOSIGNAL) == (ssize_t)strlen(a_szCommand);
    std::vector<char> vecReply(s_sizetReply);
    while (blOk)
    {
        pollfd pfd = {iSocket, POLLIN, 0};
        // The supplicant answers at once; 10 s as its own client library allows.
        if (poll(&pfd, 1, 10000) <= 0)
        {
            blOk = false;
            break;
        }
        // One byte of the buffer is held back, so at most 65535 bytes of a reply are kept; recv
        // drops the rest of a longer datagram.
        const ssize_t sizet = recv(iSocket, vecReply.data(), vecReply.size() - 1, 0);
        if (sizet < 0)
        {
            blOk = false;
            break;
        }
        // Events of an attached socket begin "<level>": not our reply.
        if (sizet > 0 && vecReply[0] == '<')
        {
            // Goes back to poll with a new 10 s limit, so skipped events lengthen the total wait.
            continue;
        }
        a_pstrReply->assign(vecReply.data(), (size_t)sizet);
        break;
    }
    close(iSocket);
    if (!blOk)
    {
        // Only the first 20 characters of the command are logged: "SET_NETWORK 3 key_mgmt NONE"
        // shows as "SET_NETWORK 3 key_mg".
        OSLOG(OS_LOG_INFO, "usbpnp>>> wpa_supplicant request failed...<%s> <%.20s> %d", a_szIfName, a_szCommand, errno);
    }
    return blOk;
}

// For commands whose answer is just OK or FAIL. The prefix test lets the newline after OK pass; a
// request without an answer counts as refused.
bool COsDnsWlan::Ok(const char *a_szIfName, const std::string &a_strCommand)
{
    std::string strReply;
    return Request(a_szIfName, a_strCommand.c_str(), &strReply) && strReply.rfind("OK", 0) == 0;
}

// Reads the state, SSID and network id of an interface. The result is set to not connected and id
// -1 before anything is sent, so callers may use the fields even after a false return, and several
// here do. True says that the supplicant answered, not that there is a connection.
bool COsDnsWlan::Status(const char *a_szIfName, WlanStatus *a_pwlanstatus)
{
    memset(&a_pwlanstatus->osusbssid, 0, sizeof(a_pwlanstatus->osusbssid));
    a_pwlanstatus->blConnected = false;
    a_pwlanstatus->iNetworkId = -1;
    std::string strReply;
    if (!Request(a_szIfName, "STATUS", &strReply))
    {
        return false;
    }
    std::string strState;
    std::string strSsid;
    for (const std::string &strLine : Lines(strReply))
    {
        // Each key must stand at the start of its line. That keeps bssid= from being taken for
        // ssid=, and ssid= from being taken for id=.
        if (strLine.rfind("wpa_state=", 0) == 0)
        {
            strState = strLine.substr(10);
        }
        else if (strLine.rfind("ssid=", 0) == 0)
        {
            strSsid = Unescape(strLine.substr(5));
        }
        else if (strLine.rfind("id=", 0) == 0)
        {
            a_pwlanstatus->iNetworkId = atoi(strLine.c_str() + 3);
        }
    }
    // Any state short of COMPLETED, such as a handshake still under way, counts as not connected.
    // SsidOf is evaluated only for a finished connection, so otherwise osusbssid stays zeroed.
    a_pwlanstatus->blConnected = strState == "COMPLETED" && SsidOf(strSsid, &a_pwlanstatus->osusbssid);
    return true;
}

// Lists the configured networks with exact SSID, disabled flag and ownership. Each network costs
// two more requests after the listing, so the call can be slow when the supplicant hangs. An empty
// list means either no networks or a failed request.
std::vector<WlanNetwork> COsDnsWlan::ListNetworks(const char *a_szIfName)
{
    std::vector<WlanNetwork> vec;
    std::string strReply;
    if (!Request(a_szIfName, "LIST_NETWORKS", &strReply))
    {
        return vec;
    }
    std::vector<std::string> vecLine = Lines(strReply);
    for (size_t i = 1; i < vecLine.size(); i++)
    {
        const std::vector<std::string> vecField = Fields(vecLine[i]);
        // Only rows with a purely numeric id are taken, so atoi below and the GET_NETWORK commands
        // work on a plain number.
        if (vecField.size() < 2 || vecField[0].empty() || vecField[0].find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        WlanNetwork wlannetwork;
        wlannetwork.iId = atoi(vecField[0].c_str());
        // The SSID exactly, whatever bytes it holds, from the network itself.
        std::string strValue;
        // The return value is not needed: a failed request leaves strValue empty, which becomes an
        // empty SSID, and that matches no network looked for by the callers.
        Request(a_szIfName, ("GET_NETWORK " + vecField[0] + " ssid").c_str(), &strValue);
        wlannetwork.strSsid = NetworkValue(strValue);
        // The columns are id, SSID, BSSID and flags, so the flags are field 3. A row without that
        // column counts as enabled.
        wlannetwork.blDisabled = vecField.size() > 3 && vecField[3].find("[DISABLED]") != std::string::npos;
        wlannetwork.blOwn = IsOwn(a_szIfName, wlannetwork.iId);
        vec.push_back(wlannetwork);
    }
    return vec;
}

// Asks the supplicant whether a network carries the service's mark. This is the guard to pass
// before REMOVE_NETWORK on a network that was not just added: a negative id, a missing id_str or a
// failed request all say no, so in doubt a network is kept.
bool COsDnsWlan::IsOwn(const char *a_szIfName, int a_iId)
{
    std::string strReply;
    if (a_iId < 0 || !Request(a_szIfName, ("GET_NETWORK " + std::to_string(a_iId) + " id_str").c_str(), &strReply))
    {
        return false;
    }
    const std::string strValue = NetworkValue(strReply);
    // Only the first 16 bytes are compared, so an id_str that goes on after the mark still counts
    // as own.
    return strValue.size() >= 16 && strValue.compare(0, 16, s_szOwnMark) == 0;
}

// Appends one entry per distinct SSID in sight of the interface to the caller's list, without
// clearing it. Scan results give the SSIDs, Status tells which one is connected and ListNetworks
// tells which have a profile. An interface without a control socket adds nothing.
void COsDnsWlan::Networks(const OsDnsInterface *a_posdnsinterface, std::vector<OsDnsNic> *a_pvecosdnsnic)
{
    const std::vector<std::string> vecInterface = Interfaces();
    if (std::find(vecInterface.begin(), vecInterface.end(), a_posdnsinterface->szName) == vecInterface.end())
    {
        return;
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> wlan InterfaceGuid.....%s", a_posdnsinterface->szGuid);
    OSLOG(OS_LOG_INFO, "usbpnp>>> wlan InterfaceDesc.....%s", a_posdnsinterface->szName);
    WlanStatus wlanstatus;
    // Not being connected is no reason to stop, since the networks in range are still worth
    // listing.
    if (!Status(a_posdnsinterface->szName, &wlanstatus) || !wlanstatus.blConnected)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> WlanQueryInterface failed (we're probably not connected to an SSID)...%d", 0);
    }
    std::vector<std::string> vecSsid;
    std::string strReply;
    // After a failure strReply is empty, so the loop below has no lines and only a connected
    // network can still be listed.
    if (!Request(a_posdnsinterface->szName, "SCAN_RESULTS", &strReply))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> WlanGetAvailableNetworkList failed...%d", 0);
    }
    std::vector<std::string> vecLine = Lines(strReply);
    for (size_t i = 1; i < vecLine.size(); i++)
    {
        const std::vector<std::string> vecField = Fields(vecLine[i]);
        // The SSID is the fifth column, after BSSID, frequency, signal level and flags. A tab
        // inside an SSID arrives escaped, so it cannot shift the columns; unescaping must come
        // after the split.
        if (vecField.size() >= 5)
        {
            const std::string strSsid = Unescape(vecField[4]);
            // Several access points often share one SSID, and each has its own line; only the
            // first adds an entry. Hidden networks show an empty SSID and are skipped.
            if (!strSsid.empty() && std::find(vecSsid.begin(), vecSsid.end(), strSsid) == vecSsid.end())
            {
                vecSsid.push_back(strSsid);
            }
        }
    }
    if (wlanstatus.blConnected)
    {
        const std::string strConnected((const char *)wlanstatus.osusbssid.abSsid, wlanstatus.osusbssid.bLength);
        // The connected network may be missing from the last scan, for example when it is hidden,
        // so it is added if needed.
        if (std::find(vecSsid.begin(), vecSsid.end(), strConnected) == vecSsid.end())
        {
            vecSsid.push_back(strConnected);
        }
    }
    const std::vector<WlanNetwork> vecwlannetwork = ListNetworks(a_posdnsinterface->szName);
    for (const std::string &strSsid : vecSsid)
    {
        OsDnsNic osdnsnic;
        OsDnsNicOfInterface(a_posdnsinterface, &osdnsnic);
        if (!SsidOf(strSsid, &osdnsnic.osusbssid))
        {
            continue;
        }
        // The profile of a network is the supplicant's configured network of that SSID.
        for (const WlanNetwork &wlannetwork : vecwlannetwork)
        {
            // The test is on raw bytes, both sides having been unescaped or decoded. Without a
            // match szProfileName stays as OsDnsNicOfInterface left it.
            if (wlannetwork.strSsid == strSsid)
            {
                SStrCpy(osdnsnic.szProfileName, sizeof(osdnsnic.szProfileName), osdnsnic.osusbssid.szSsid);
                break;
            }
        }
        osdnsnic.bConnected = wlanstatus.blConnected && SameSsid(wlanstatus.osusbssid, osdnsnic.osusbssid);
        osdnsnic.bWifi = 1;
        osdnsnic.lIfType = a_posdnsinterface->lIfType;
        if (OsDnsMdnsTrace())
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> wlan network <%s> <%s> <%s> connected=%d", osdnsnic.szProfileName, osdnsnic.osusbssid.szSsid,
                  osdnsnic.osusbssid.szSsidHex, (int)osdnsnic.bConnected);
        }
        a_pvecosdnsnic->push_back(osdnsnic);
    }
}

// Starts a scan on all WLAN interfaces, waits for results and rebuilds the list. The path
// "UpdateList" is a command, not a file: it only notes a request and wakes the waiting side. Any
// other path names a request file, which is deleted once taken. The request text is only logged.
bool COsDnsNics::NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", a_szPath ? a_szPath : "", a_szRequest ? a_szRequest : "",
          (void *)a_posthread);
    if (a_szPath && !strcmp(a_szPath, "UpdateList"))
    {
        // The request time is stored before the cancel, so whoever is woken by it already finds
        // the request.
        m_pimpl->osdnswake.SetScanRequest(OsDnsNow());
        m_pimpl->osdnswake.Cancel(OSDNS_CANCEL_SCANSSID);
        return true;
    }
    if (a_szPath && a_szPath[0])
    {
        // Only a request file of this service's user, never through a link.
        struct stat st;
        if (RequestFileUsable(a_szPath, &st))
        {
            unlink(a_szPath);
        }
        else
        {
            // A file that fails the test is left in place, but the scan still goes ahead.
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: request file left alone (not a file of this user)...<%s>", a_szPath);
        }
    }
    if (!m_pimpl->posdnswlan)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
        return false;
    }
    const std::vector<std::string> vecInterface = m_pimpl->posdnswlan->Interfaces();
    if (vecInterface.empty())
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces...");
        return false;
    }
    for (const std::string &strInterface : vecInterface)
    {
        std::string strReply;
        // A refused scan on one interface is only logged; the others are still tried, and the list
        // is refreshed at the end in any case but an abort.
        if (!m_pimpl->posdnswlan->Request(strInterface.c_str(), "SCAN", &strReply) || strReply.rfind("OK", 0) != 0)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: WlanScan failed...%u", 1u);
        }
    }
    // SCAN returns before the results are in, hence the wait. It goes in steps of 100, so a stop
    // of the thread is noticed soon, and it rounds up: a delay of 250 takes three rounds, at 0,
    // 100 and 200. A delay of 0 does not wait at all.
    for (int32_t i32Waited = 0; i32Waited < OsDnsCfgLong(OS_CFGTAG_FORCENETSCANSSIDDELAY); i32Waited += 100)
    {
        // A null thread means that the wait cannot be aborted.
        if (a_posthread && a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: aborted...");
            return false;
        }
        OsSleep(100, __FILE__, __LINE__);
    }
    // Must follow the wait, since Networks reads the scan results that the supplicant holds at
    // that time.
    UpdateList(nullptr, nullptr, nullptr);
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsScanSsid: exit...");
    return true;
}

// The open network of a ".profile" file: its name, SSID and connection mode.
// False (logged) for a profile that needs a key, or one that cannot be read.
static bool ReadProfileFile(const char *a_szRequestPath, OsUsbSsid *a_posusbssid, bool *a_pblManual, bool *a_pblFound)
{
    *a_pblFound = false;
    // The profile's path is the request's with its extension replaced: /tmp/req.xml leads to
    // /tmp/req.profile. In /tmp/a.b/req the last dot belongs to a folder, so there is no profile
    // and the result is true with *a_pblFound false.
    std::string strPath = a_szRequestPath;
    const size_t sizetDot = strPath.rfind('.');
    const size_t sizetSlash = strPath.rfind('/');
    if (sizetDot == std::string::npos || (sizetSlash != std::string::npos && sizetDot < sizetSlash))
    {
        return true;
    }
    strPath = strPath.substr(0, sizetDot) + ".profile";
    struct stat st;
    // Only a missing file counts as no profile. Any other error goes on to the open, which then
    // decides.
    if (lstat(strPath.c_str(), &st) != 0 && errno == ENOENT)
    {
        return true;
    }
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    const int iFile = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    std::string strText;
    // The checks use fstat on the open descriptor, so they hold for the very file that is read
    // below, even if the path is changed meanwhile. The size limit bounds the memory taken;
    // exactly 65536 bytes still pass.
    if (iFile < 0 || fstat(iFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > 65536)
    {
        if (iFile >= 0)
        {
            close(iFile);
        }
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: profile refused (not a file of this user)...<%s>", strPath.c_str());
        return false;
    }
    strText.resize((size_t)st.st_size);
    const ssize_t sizet = st.st_size ? read(iFile, strText.data(), strText.size()) : 0;
    close(iFile);
    // An empty file is treated like no profile at all.
    if (sizet <= 0)
    {
        return true;
    }
    // Cuts the text to what was really read, in case the file became shorter after the fstat.
    strText.resize((size_t)sizet);
    *a_pblFound = true;
    char szAuth[64] = "";
    char szEncryption[64] = "";
    char szMode[64] = "";
    char szHex[128] = "";
    char szName[128] = "";
    COsXml::GetTagValue(strText.c_str(), "<authentication>", "</authentication>", szAuth, sizeof(szAuth), true, false);
    COsXml::GetTagValue(strText.c_str(), "<encryption>", "</encryption>", szEncryption, sizeof(szEncryption), true, false);
    COsXml::GetTagValue(strText.c_str(), "<connectionMode>", "</connectionMode>", szMode, sizeof(szMode), true, false);
    char szSsidConfig[4096] = "";
    // The SSID is looked up inside this block only, because a WLAN profile has a <name> of its own
    // outside it, which is the profile's name and need not be the SSID.
    COsXml::GetTagValue(strText.c_str(), "<SSIDConfig>", "</SSIDConfig>", szSsidConfig, sizeof(szSsidConfig), false, false);
    COsXml::GetTagValue(szSsidConfig, "<hex>", "</hex>", szHex, sizeof(szHex), true, false);
    COsXml::GetTagValue(szSsidConfig, "<name>", "</name>", szName, sizeof(szName), true, false);
    if (strcasecmp(szAuth, "open") != 0 || strcasecmp(szEncryption, "none") != 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: profile needs a key, refused...<%s> <%s> <%s>", strPath.c_str(), szAuth, szEncryption);
        return false;
    }
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    // The hex form wins over the name when both are there, since it can carry any bytes.
    if (!(szHex[0] ? OsUsbSsidFromHex(a_posusbssid, szHex) : OsUsbSsidFromText(a_posusbssid, szName)) || a_posusbssid->bLength == 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: profile without a usable SSID...<%s>", strPath.c_str());
        return false;
    }
    *a_pblManual = strcmp(szMode, "manual") == 0;
    return true;
}

// Joins the interface with the given GUID to the given SSID. All checks come first; then a
// configured network is reused or a new one added, selected, and the service's own former network
// removed. With <save> the way back is kept for NicsRevert. True means that the supplicant
// accepted the selection, not that the link is up.
bool COsDnsNics::NicsSet(const char *a_szPath, const char *a_szRequest)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: enter <%s> <%s>", a_szPath ? a_szPath : "", a_szRequest ? a_szRequest : "");
    if (!a_szRequest || !a_szRequest[0])
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    COsDnsWlan *posdnswlan = m_pimpl->posdnswlan;
    if (!posdnswlan)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
        return false;
    }
    // Elements longer than their fields are refused, never cut.
    char szSave[16] = "";
    // The friendly name is required but selects nothing; the interface is found by the GUID alone.
    char szFriendlyName[256] = "";
    char szGuid[64] = "";
    // 32 bytes, the longest SSID, and the terminating zero.
    char szSsidName[33] = "";
    // Room for 65 digits, one more than a 32-byte SSID needs, so that the length test below can
    // see a value that is too long.
    char szSsidHex[66] = "";
    char szProfile[256] = "";
    COsXml::GetTagValue(a_szRequest, "<save>", "</save>", szSave, sizeof(szSave), true, false);
    COsXml::GetTagValue(a_szRequest, "<nicfriendlyname>", "</nicfriendlyname>", szFriendlyName, sizeof(szFriendlyName), true, false);
    COsXml::GetTagValue(a_szRequest, "<nicguid>", "</nicguid>", szGuid, sizeof(szGuid), true, false);
    COsXml::GetTagValue(a_szRequest, "<ssidname>", "</ssidname>", szSsidName, sizeof(szSsidName), true, false);
    COsXml::GetTagValue(a_szRequest, "<ssidnamehex>", "</ssidnamehex>", szSsidHex, sizeof(szSsidHex), true, false);
    COsXml::GetTagValue(a_szRequest, "<ssidprofile>", "</ssidprofile>", szProfile, sizeof(szProfile), true, false);
    OsUsbSsid osusbssid;
    memset(&osusbssid, 0, sizeof(osusbssid));
    // When both forms are given the hex one is used and the name is ignored.
    if (szSsidHex[0])
    {
        OsUsbSsidFromHex(&osusbssid, szSsidHex);
    }
    else if (szSsidName[0])
    {
        OsUsbSsidFromText(&osusbssid, szSsidName);
    }
    // osusbssid was zeroed above, so a request without any SSID shows here as an empty szSsidHex.
    if (!szFriendlyName[0] || !szGuid[0] || !osusbssid.szSsidHex[0])
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    if (strlen(szSsidHex) > 64)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<%s> <%s>", szSsidName, szSsidHex);
        return false;
    }
    OsGuid osguid;
    OsDnsInterface osdnsinterface;
    // A GUID text with braces has 38 characters: 32 digits, 4 hyphens and 2 braces. It must also
    // belong to a present interface, whose name then addresses the control socket.
    if (strlen(szGuid) != 38 || !OsGuidFromStr(&osguid, szGuid, true) || !InterfaceOfGuid(szGuid, &osdnsinterface))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<%s>", szGuid);
        return false;
    }
    const char *szIf = osdnsinterface.szName;
    WlanStatus wlanstatus;
    // No connection is fine here: Status has left blConnected false and iNetworkId -1, which the
    // steps below rely on.
    if (!posdnswlan->Status(szIf, &wlanstatus) || !wlanstatus.blConnected)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: WlanQueryInterface failed (we're probably not connected to an SSID)...%d %p <%s>", 0,
              (void *)this, szGuid);
    }
    else if (SameSsid(wlanstatus.osusbssid, osusbssid))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<%s> <%s>", osusbssid.szSsid,
              osusbssid.szSsidHex);
        // Returns before anything is changed, so an earlier record for NicsRevert also stays as it
        // was.
        return true;
    }
    // A ".profile" beside the request stands for the generated one; only an open network.
    bool blManual = false;
    bool blProfileFile = false;
    OsUsbSsid osusbssidProfile;
    if (a_szPath && a_szPath[0])
    {
        if (!ReadProfileFile(a_szPath, &osusbssidProfile, &blManual, &blProfileFile))
        {
            return false;
        }
        // The profile must name the same SSID as the request; it may add the connection mode but
        // not redirect the request to another network.
        if (blProfileFile && !SameSsid(osusbssidProfile, osusbssid))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: profile names another network, refused...<%s>", osusbssidProfile.szSsidHex);
            return false;
        }
    }
    // Asked now and remembered, because the answer is needed again after the old network has been
    // removed, when the supplicant no longer knows its id.
    const bool blPreviousOwn = wlanstatus.blConnected && posdnswlan->IsOwn(szIf, wlanstatus.iNetworkId);
    // An existing network of the interface for this SSID.
    int iId = -1;
    const std::string strSsid((const char *)osusbssid.abSsid, osusbssid.bLength);
    const std::vector<WlanNetwork> vecwlannetwork = posdnswlan->ListNetworks(szIf);
    OSLOG(OS_LOG_INFO, "usbpnp>>> %u profiles found, looking for the first one with SSID=%s...", (unsigned)vecwlannetwork.size(), osusbssid.szSsid);
    for (const WlanNetwork &wlannetwork : vecwlannetwork)
    {
        // The first match is taken with its settings untouched, so a network that somebody
        // configured with a key can be joined although this method itself only creates open ones.
        if (wlannetwork.strSsid == strSsid)
        {
            iId = wlannetwork.iId;
            OSLOG(OS_LOG_INFO, "usbpnp>>> WlanGetProfileList(%d)...%s (we'll use this profile)", iId, osusbssid.szSsid);
            break;
        }
    }
    if (iId < 0)
    {
        std::string strReply;
        // The answer to ADD_NETWORK is the new id, such as "3" with a newline; FAIL does not begin
        // with a digit and is caught here.
        if (!posdnswlan->Request(szIf, "ADD_NETWORK", &strReply) || strReply.empty() || !isdigit((unsigned char)strReply[0]))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u", 1u, 0u);
            return false;
        }
        iId = atoi(strReply.c_str());
        const std::string strId = std::to_string(iId);
        // The SSID in hex, so that any bytes go through; hidden networks are probed by name.
        const bool blSet = posdnswlan->Ok(szIf, "SET_NETWORK " + strId + " ssid " + osusbssid.szSsidHex) &&
                           posdnswlan->Ok(szIf, "SET_NETWORK " + strId + " key_mgmt NONE") &&
                           posdnswlan->Ok(szIf, "SET_NETWORK " + strId + " scan_ssid 1");
        if (!blSet)
        {
            // Takes the half-configured network away again, so no unusable entry stays behind. No
            // mark is needed for this removal, as the id was handed out just above.
            posdnswlan->Ok(szIf, "REMOVE_NETWORK " + strId);
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u", 1u, 0u);
            return false;
        }
        // The quotes make the supplicant take the value as text. A network left without the mark
        // still works, but IsOwn says no to it, so later calls will not remove it.
        if (!posdnswlan->Ok(szIf, "SET_NETWORK " + strId + " id_str \"" + s_szOwnMark + "\""))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: WlanSetProfileCustomUserData failed (we're okay with this)...%u", 1u);
        }
    }
    // A manual profile is stored but not connected to by the supplicant on its own.
    if (!blManual && !posdnswlan->Ok(szIf, "ENABLE_NETWORK " + std::to_string(iId)))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: ENABLE_NETWORK failed...%d", iId);
    }
    if (!posdnswlan->Ok(szIf, "SELECT_NETWORK " + std::to_string(iId)))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...%u <%s> <%s> <%d>", 1u, osusbssid.szSsid, osusbssid.szSsidHex,
              iId);
        return false;
    }
    // The old network is dropped only after the new one was selected, so a refused selection does
    // not cost the old configuration. If 2 was connected and 5 is new, 2 is removed, provided that
    // it carries the mark.
    if (wlanstatus.blConnected && wlanstatus.iNetworkId >= 0 && wlanstatus.iNetworkId != iId)
    {
        if (blPreviousOwn)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: deleting old profile...<%d>", wlanstatus.iNetworkId);
            if (!posdnswlan->Ok(szIf, "REMOVE_NETWORK " + std::to_string(wlanstatus.iNetworkId)))
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: WlanDeleteProfile failed...%u", 1u);
            }
        }
        else
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: not our profile, leave it alone...<%d>", wlanstatus.iNetworkId);
        }
    }
    // Only the exact text "true" saves. Otherwise a record from an earlier call is left untouched.
    if (!strcmp(szSave, "true"))
    {
        OsDnsNicRevert *posdnsnicrevert = &m_pimpl->osdnsnicrevert;
        // There is a single record, so a new saved set replaces the former one, and only the last
        // step can be undone.
        memset(posdnsnicrevert, 0, sizeof(*posdnsnicrevert));
        posdnsnicrevert->bValid = 1;
        SStrCpy(posdnsnicrevert->szGuid, sizeof(posdnsnicrevert->szGuid), szGuid);
        posdnsnicrevert->osusbssidNew = osusbssid;
        posdnsnicrevert->iNewId = iId;
        // -1 tells NicsRevert to search by SSID, since there is no id to go back to.
        posdnsnicrevert->iPreviousId = -1;
        if (wlanstatus.blConnected)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information...");
            SStrCpy(posdnsnicrevert->szFriendlyName, sizeof(posdnsnicrevert->szFriendlyName), szFriendlyName);
            posdnsnicrevert->osusbssidPrevious = wlanstatus.osusbssid;
            // The previous network went with its profile when it was our own.
            posdnsnicrevert->iPreviousId = blPreviousOwn ? -1 : wlanstatus.iNetworkId;
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: <%s> <%d> %d %d", szFriendlyName, posdnsnicrevert->iPreviousId, 0, 0);
        }
        else
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there wasn't any)...");
            // Makes NicsRevert end in a disconnect instead of a reconnect.
            posdnsnicrevert->bNoneBefore = 1;
        }
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsSet: exit.");
    return true;
}

// Undoes the last saved NicsSet, but only while the interface is still on the network set there or
// on none. Finding nothing to undo returns true; false means a null argument or a failed
// reconnect. Both arguments must be given, though their contents are only logged.
bool COsDnsNics::NicsRevert(const char *a_szPath, const char *a_szRequest)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: enter <%s> <%s>", a_szPath ? a_szPath : "", a_szRequest ? a_szRequest : "");
    if (!a_szPath || !a_szRequest)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
        return false;
    }
    COsDnsWlan *posdnswlan = m_pimpl->posdnswlan;
    if (!posdnswlan)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
        return true;
    }
    // Works on a copy, because the shared record is cleared before the work is done. A revert that
    // fails later is therefore not repeated by the next call.
    OsDnsNicRevert osdnsnicrevert = m_pimpl->osdnsnicrevert;
    if (!osdnsnicrevert.bValid)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to...");
        return true;
    }
    // One revert follows one saved set.
    memset(&m_pimpl->osdnsnicrevert, 0, sizeof(m_pimpl->osdnsnicrevert));
    OsDnsInterface osdnsinterface;
    if (!InterfaceOfGuid(osdnsnicrevert.szGuid, &osdnsinterface))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
        return true;
    }
    const char *szIf = osdnsinterface.szName;
    WlanStatus wlanstatus;
    const bool blStatus = posdnswlan->Status(szIf, &wlanstatus);
    // There was no connection before the set, so going back means to drop the present one.
    if (osdnsnicrevert.bNoneBefore)
    {
        if (!blStatus || !wlanstatus.blConnected)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're probably not connected to an SSID)...%d %p", 0,
                  (void *)this);
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
            return true;
        }
        // Somebody has chosen another network since the set; that choice is respected.
        if (!SameSsid(wlanstatus.osusbssid, osdnsnicrevert.osusbssidNew))
        {
            OSLOG(OS_LOG_INFO,
                  "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so we're leaving things alone)...");
            return true;
        }
        // Removing the network in use also ends its connection, so DISCONNECT is needed only if
        // the network is not our own or its removal failed.
        bool blDisconnect = true;
        if (posdnswlan->IsOwn(szIf, wlanstatus.iNetworkId))
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%d>", wlanstatus.iNetworkId);
            blDisconnect = !posdnswlan->Ok(szIf, "REMOVE_NETWORK " + std::to_string(wlanstatus.iNetworkId));
            if (blDisconnect)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", 1u);
            }
        }
        else
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%d>", wlanstatus.iNetworkId);
        }
        if (blDisconnect && !posdnswlan->Ok(szIf, "DISCONNECT"))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDisconnect failed...%u", 1u);
        }
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected...");
        return true;
    }
    // Without a connection there is no newer choice to respect, so the previous network is still
    // brought back.
    if (!blStatus || !wlanstatus.blConnected)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're not connected to an SSID, we'll keep going)...%d %p", 0,
              (void *)this);
    }
    else if (!SameSsid(wlanstatus.osusbssid, osdnsnicrevert.osusbssidNew))
    {
        // The two cases differ only in the log: either the previous network is already back, or a
        // third one was chosen. Both leave everything alone.
        if (SameSsid(wlanstatus.osusbssid, osdnsnicrevert.osusbssidPrevious))
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit we're already connected to this SSID...%s",
                  osdnsnicrevert.osusbssidPrevious.szSsid);
        }
        else
        {
            OSLOG(OS_LOG_INFO,
                  "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so we're leaving things alone)...");
        }
        return true;
    }
    if (osdnsnicrevert.iNewId >= 0)
    {
        // The set may have reused a network that was already configured; that one lacks the mark
        // and stays.
        if (posdnswlan->IsOwn(szIf, osdnsnicrevert.iNewId))
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%d>", osdnsnicrevert.iNewId);
            if (!posdnswlan->Ok(szIf, "REMOVE_NETWORK " + std::to_string(osdnsnicrevert.iNewId)))
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", 1u);
            }
        }
        else
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%d>", osdnsnicrevert.iNewId);
        }
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: attempting to revert connection...");
    // The previous network by its id, or, when that is gone, a configured network of its SSID.
    int iId = osdnsnicrevert.iPreviousId;
    const std::string strPrevious((const char *)osdnsnicrevert.osusbssidPrevious.abSsid, osdnsnicrevert.osusbssidPrevious.bLength);
    bool blKnown = false;
    for (const WlanNetwork &wlannetwork : posdnswlan->ListNetworks(szIf))
    {
        // With a previous id of 4 the loop only confirms that 4 is still listed. With -1, which no
        // listed id equals, the first network of the previous SSID supplies the id.
        blKnown = blKnown || wlannetwork.iId == iId;
        if (!blKnown && iId < 0 && wlannetwork.strSsid == strPrevious)
        {
            iId = wlannetwork.iId;
            blKnown = true;
        }
    }
    // With no network found, nothing is selected and the revert reports failure.
    if (!blKnown || !posdnswlan->Ok(szIf, "SELECT_NETWORK " + std::to_string(iId)))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: exit WlanConnect failed...%u", 1u);
        return false;
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt...");
    OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::NicsRevert: exit...");
    return true;
}

// For each scanner in the filter list that runs its own Wi-Fi network, finds the NIC entry that
// sees its SSID, then that entry's interface, and selects an enabled configured network of the
// same SSID. It creates no networks and does not disturb an existing connection.
void COsDnsNics::AutoConnect()
{
    if (OsDnsCfgLong(OS_CFGTAG_FORCENETAUTOCONNECT) == 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect is disabled...");
        return;
    }
    COsDeviceList *posdevicelist = m_pimpl->posdevicelistFilter;
    COsDnsWlan *posdnswlan = m_pimpl->posdnswlan;
    if (!posdevicelist || !posdnswlan)
    {
        return;
    }
    // The NIC items first, so the NIC list's lock is never held with the filter list's.
    std::vector<OsDnsNic> vecosdnsnic;
    m_pimpl->osdnsniclist.Items(&vecosdnsnic);
    std::vector<OsDnsInterface> vecosdnsinterface(256);
    const int32_t i32Count = OsDnsListInterfaces(vecosdnsinterface.data(), 256, nullptr, nullptr);
    // The list stays in use until LinkUnlock after the loop. The loop must therefore be left by
    // break, never by return.
    for (OsUsbFind *posusbfind = posdevicelist->LinkGetFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, true); posusbfind;
         posusbfind = posdevicelist->LinkGetNext(posusbfind))
    {
        // Checked for each device, since the supplicant requests below may each block for seconds
        // and would delay the exit.
        if (m_pimpl->osdnswake.GetWakeCode() == OSDNS_CANCEL_EXIT)
        {
            OSLOG(OS_LOG_INFO, "COsDnsNics::AutoConnect: exit detected...");
            break;
        }
        // Only Wi-Fi devices flagged as ad hoc and with a known SSID are of interest.
        if (posusbfind->eosusbwire != OS_USBWIRE_WIFI || strcmp(posusbfind->szSsidAdhoc, "true") != 0 || !posusbfind->osusbssid.szSsidHex[0])
        {
            continue;
        }
        const OsDnsNic *posdnsnic = nullptr;
        for (const OsDnsNic &osdnsnic : vecosdnsnic)
        {
            if (!strcasecmp(osdnsnic.osusbssid.szSsidHex, posusbfind->osusbssid.szSsidHex))
            {
                posdnsnic = &osdnsnic;
                break;
            }
        }
        const OsDnsInterface *posdnsinterface = nullptr;
        // The NIC entry gives only a GUID, while the control socket needs the interface's name.
        // The loop ends at the first match and does not start when no NIC entry was found, so both
        // cases end in the test below.
        for (int32_t i32 = 0; posdnsnic && i32 < i32Count && !posdnsinterface; i32++)
        {
            posdnsinterface = !strcmp(vecosdnsinterface[i32].szGuid, posdnsnic->szGuid) ? &vecosdnsinterface[i32] : nullptr;
        }
        if (!posdnsinterface)
        {
            continue;
        }
        WlanStatus wlanstatus;
        if (posdnswlan->Status(posdnsinterface->szName, &wlanstatus) && wlanstatus.blConnected)
        {
            // Ends the whole pass, not just this device, so a working connection is not given up
            // for a scanner.
            break;
        }
        const std::vector<WlanNetwork> vecwlannetwork = posdnswlan->ListNetworks(posdnsinterface->szName);
        OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect wlanprofileinfolist...%d %d", 0, (int)vecwlannetwork.size());
        bool blMatched = false;
        for (const WlanNetwork &wlannetwork : vecwlannetwork)
        {
            OsUsbSsid osusbssid;
            // The configured SSID is turned into its hex form, so it can be compared with the
            // device's regardless of the case of the digits.
            if (!SsidOf(wlannetwork.strSsid, &osusbssid) || strcasecmp(osusbssid.szSsidHex, posusbfind->osusbssid.szSsidHex) != 0)
            {
                continue;
            }
            blMatched = true;
            // A disabled network is taken as the user's wish not to connect automatically, and is
            // left so.
            if (!wlannetwork.blDisabled)
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect use profile...<%d>", wlannetwork.iId);
                if (!posdnswlan->Ok(posdnsinterface->szName, "SELECT_NETWORK " + std::to_string(wlannetwork.iId)))
                {
                    OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect failed...%d <%d>", 1, wlannetwork.iId);
                }
            }
            else
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect, profile says don't connect...<%d>", wlannetwork.iId);
            }
            // The first network of the SSID settles the matter, even if it is disabled or its
            // selection failed.
            break;
        }
        if (!blMatched)
        {
            // Without a network of the scanner's SSID there is nothing named to connect to.
            OSLOG(OS_LOG_INFO, "usbpnp>>> autoconnect without a profile...");
        }
    }
    // Reached from each way out of the loop, including the one where the list was empty.
    posdevicelist->LinkUnlock();
}
