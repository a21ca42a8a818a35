// A simulated scanner model's device library. A program reads its
// "DEVICECONFIG" resource, the model's devicelist document, which the build
// puts into the library's resource area; and the scanner service drives the
// model's button sessions through its task entries, as a maker's driver
// library answers them:
//
//   ScannerEntry (device.so): interfaceopen (its reply lists the languages
//     the driver speaks as "value" elements), resourcelock and resourceunlock,
//     sessionbegin, registercallback, setocpbuttons, userchanged, sessionend,
//     interfaceclose.
//   DeviceEventHttp (deviceevent.so): interfaceopen, monitorbegin,
//     userchanged, monitorend, interfaceclose. monitorbegin opens the web API
//     channel (COsUsbHttp) to the device its devicelist names: registration,
//     the pairing id of a filter being set and the event long poll; userchanged
//     passes the user on to it; monitorend and interfaceclose close it.
//     deviceevent.so takes the channel from the platform layer of the process
//     that loads it (the scanner service), as the driver runs inside it.
//   DeviceEvent: present, which marks a library that serves the service.
//   SimulationEvent (kind, text): fires a registered callback as the
//     scanner would: kind "press" with a button number, kind "unplug".
//   SimulationCallback: the simulated device itself, the device object's
//     simulation callback: it answers every pipe's transfer with no device
//     present. A write on bulk-out holding "inquiry" queues the inquiry reply
//     on bulk-in; one holding "scan" queues a scan's pages: the bytes of each
//     file of VELLUM_DEVICELIB_IMAGES in name order (unset or empty: one page
//     of the simulated scanners' pattern, 65,536 bytes). Lock-out requests
//     get the simulated scanners' lock replies on lock-in. An IN control
//     request answers its own setup bytes. The interrupt pipe reports a
//     button (kind 1, number, padding to 8 bytes) for each file "button"
//     holding its number in VELLUM_DEVICELIB_CONTROL. Reads wait for data
//     within their time-out (5 when it runs out); a cancel of the pipe ends
//     a waiting transfer with 8.
//
// The environment steers the simulation:
//   VELLUM_DEVICELIB_TRACE   a file that gets one line per task: the task's
//                            element name (appended, created exclusively when new).
//   VELLUM_DEVICELIB_LANGUAGES the languages interfaceopen lists, comma-separated
//                            (default "en_usa,de_deu"; empty: none).
//   VELLUM_DEVICELIB_SESSIONLANGUAGE a file that gets one line per sessionbegin:
//                            the language it asks for (appended like the trace).
//   VELLUM_DEVICELIB_BUSY    "<task>:<n>": the first n tries of that task answer busy.
//   VELLUM_DEVICELIB_FAIL    a task name answered with failure.
//   VELLUM_DEVICELIB_PRESSAT "<task>:<n>": a press of button n reported while that
//                            task is answered (on the caller's thread).
//   VELLUM_DEVICELIB_ARGUMENTS a file that gets one line per load of the library:
//                            "<model> <library> <document>", the start-arguments
//                            document found in VPL_OSSERVICESARGUMENTS at load
//                            time, without its line feeds and tabs (appended).
//   VELLUM_DEVICELIB_CONTROL a folder watched while callbacks are registered:
//                            a file "press" holding a button number is a press,
//                            a file "unplug" an unplug; each is taken (and deleted)
//                            once its line, ended by a line feed, is whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "os_cosusb_records.h"
#include "vsimprotocol.h"
#ifdef VELLUM_DEVICELIB_WEBAPI
#include "os_cosusb_http.h"
#endif

#define DEVICELIB_EXPORT extern "C" __attribute__((visibility("default")))

DEVICELIB_EXPORT const char *VellumDeviceModel()
{
    return VELLUM_DEVICE_MODEL;
}

namespace
{
typedef void (*ButtonCallback)(const char *a_szDocument, OsUsbFind *a_posusbfind);
typedef void (*ConnectionCallback)(const char *a_szDocument);

std::mutex s_mutex;
ButtonCallback s_pfnButton = nullptr;
ConnectionCallback s_pfnConnection = nullptr;
std::string s_strButtonArg, s_strConnectionArg;
std::atomic<bool> s_blWatch{false};
std::thread s_thread;
int s_iBusyLeft = -1;
// Every reply text given out, kept for the library's life: a caller reads its
// reply after the call, and a thread_local text would pin the library in the
// process (its destructor), so that it never unloads as a maker's library does.
std::mutex s_mutexReplies;
std::set<std::string> s_setReplies;

const char *Keep(const std::string &a_str)
{
    std::lock_guard<std::mutex> lock(s_mutexReplies);
    return s_setReplies.insert(a_str).first->c_str();
}

std::string Element(const char *a_szTask)
{
    const char *p = strchr(a_szTask, '>');
    p = p ? strchr(p, '<') : nullptr;
    if (!p)
    {
        return "";
    }
    const char *e = p + 1;
    while (*e && *e != '>' && *e != ' ')
    {
        e++;
    }
    return std::string(p + 1, e);
}

std::string Tag(const char *a_szText, const char *a_szName)
{
    const std::string strOpen = std::string("<") + a_szName + ">", strClose = std::string("</") + a_szName + ">";
    const char *p = strstr(a_szText, strOpen.c_str());
    const char *e = p ? strstr(p, strClose.c_str()) : nullptr;
    return e ? std::string(p + strOpen.size(), e) : std::string();
}

// Appends a line to the file a variable names, when it names one.
void Trace(const std::string &a_strLine, const char *a_szVariable = "VELLUM_DEVICELIB_TRACE")
{
    const char *szTrace = getenv(a_szVariable);
    if (!szTrace || !szTrace[0])
    {
        return;
    }
    // The test names a fresh file; appending needs no exclusive create after the first line.
    int fd = open(szTrace, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        fd = open(szTrace, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd >= 0)
    {
        const std::string str = a_strLine + "\n";
        (void)!write(fd, str.data(), str.size());
        close(fd);
    }
}

// A maker's library takes its platform settings from the arguments its loader
// publishes when it is loaded: the load records what it found.
__attribute__((constructor)) void RecordArguments()
{
#ifdef VELLUM_DEVICELIB_WEBAPI
    const char *szLibrary = "deviceevent";
#else
    const char *szLibrary = "device";
#endif
    const char *szArguments = getenv("VPL_OSSERVICESARGUMENTS");
    std::string strArguments = szArguments ? szArguments : "";
    strArguments.erase(std::remove_if(strArguments.begin(), strArguments.end(), [](char a_c) { return a_c == '\n' || a_c == '\r' || a_c == '\t'; }),
                       strArguments.end());
    Trace(std::string(VELLUM_DEVICE_MODEL) + " " + szLibrary + " " + strArguments, "VELLUM_DEVICELIB_ARGUMENTS");
}

std::string Reply(const char *a_szStatus, const std::string &a_strBody = "")
{
    return std::string("<reply>\n\t<status>") + a_szStatus + "</status>\n" + a_strBody + "</reply>\n";
}

void Fire(const std::string &a_strKind, const std::string &a_strText)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (a_strKind == "press" && s_pfnButton)
    {
        const std::string str = "<callback><callbackname>buttonevent</callbackname><userargumentptr>" + s_strButtonArg +
                                "</userargumentptr><buttonnumber>" + a_strText + "</buttonnumber></callback>";
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "%s", VELLUM_DEVICE_MODEL);
        s_pfnButton(str.c_str(), &osusbfind);
    }
    else if (a_strKind == "unplug" && s_pfnConnection)
    {
        const std::string str = "<callback><callbackname>connectionchange</callbackname><userargumentptr>" + s_strConnectionArg +
                                "</userargumentptr><deviceonline>false</deviceonline></callback>";
        s_pfnConnection(str.c_str());
    }
}

// Takes a control file's line and deletes the file; false when there is
// none, or while the writer has not finished the line (a file just made is
// empty until its text is written).
bool Take(const std::string &a_strPath, std::string *a_pstr)
{
    FILE *pfile = fopen(a_strPath.c_str(), "re");
    if (!pfile)
    {
        return false;
    }
    char sz[64] = "";
    if (!fgets(sz, sizeof(sz), pfile))
    {
        sz[0] = 0;
    }
    fclose(pfile);
    if (!strchr(sz, '\n'))
    {
        return false;
    }
    unlink(a_strPath.c_str());
    std::string str(sz);
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r'))
    {
        str.pop_back();
    }
    *a_pstr = str;
    return true;
}

void Watch()
{
    const char *szControl = getenv("VELLUM_DEVICELIB_CONTROL");
    const std::string strControl = szControl ? szControl : "";
    while (s_blWatch.load())
    {
        std::string str;
        if (!strControl.empty() && Take(strControl + "/press", &str))
        {
            Fire("press", str);
        }
        if (!strControl.empty() && Take(strControl + "/unplug", &str))
        {
            Fire("unplug", "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void WatchStop()
{
    s_blWatch = false;
    if (s_thread.joinable() && s_thread.get_id() != std::this_thread::get_id())
    {
        s_thread.join();
    }
}

#ifdef VELLUM_DEVICELIB_WEBAPI
// The web API channel of the monitored device: one per library, as the
// service's caches open one session at a time through a loaded library.
std::mutex s_mutexChannel;
COsUsbHttp *s_posusbhttp = nullptr;

// The text of CDATA sections (a "]]>" in the text is split across two).
std::string Uncdata(const std::string &a_str)
{
    if (a_str.compare(0, 9, "<![CDATA[") != 0 || a_str.size() < 12 || a_str.compare(a_str.size() - 3, 3, "]]>") != 0)
    {
        return a_str;
    }
    std::string str = a_str.substr(9, a_str.size() - 12);
    for (size_t sizet = str.find("]]><![CDATA["); sizet != std::string::npos; sizet = str.find("]]><![CDATA[", sizet))
    {
        str.erase(sizet, 12);
    }
    return str;
}

void ChannelClose()
{
    std::lock_guard<std::mutex> lock(s_mutexChannel);
    if (s_posusbhttp)
    {
        s_posusbhttp->MonitorStop(true);
        delete s_posusbhttp;
        s_posusbhttp = nullptr;
    }
}

// false when the channel cannot be opened for the task's device.
bool ChannelOpen(const char *a_szTask)
{
    const std::string strInner = Tag(a_szTask, "devicelist");
    const std::string strList = "<devicelist>" + strInner + "</devicelist>";
    if (strInner.empty())
    {
        return false;
    }
    ChannelClose();
    std::lock_guard<std::mutex> lock(s_mutexChannel);
    s_posusbhttp = new COsUsbHttp(-1, nullptr, nullptr, true, nullptr, 0, false);
    if (!s_posusbhttp->MonitorStart(strList.c_str(), true, ""))
    {
        delete s_posusbhttp;
        s_posusbhttp = nullptr;
        return false;
    }
    return true;
}

void ChannelUser(const char *a_szTask)
{
    std::lock_guard<std::mutex> lock(s_mutexChannel);
    if (s_posusbhttp)
    {
        s_posusbhttp->MonitorUserChanged(Tag(a_szTask, "loggedin").c_str(), Tag(a_szTask, "sessionid").c_str(), Uncdata(Tag(a_szTask, "username")).c_str());
    }
}
#endif

const char *Answer(const char *a_szTask, bool a_blHttp)
{
    const std::string strElement = Element(a_szTask);
    Trace(strElement);
    const char *szBusy = getenv("VELLUM_DEVICELIB_BUSY");
    if (szBusy && !strncmp(szBusy, strElement.c_str(), strElement.size()) && szBusy[strElement.size()] == ':')
    {
        if (s_iBusyLeft < 0)
        {
            s_iBusyLeft = atoi(szBusy + strElement.size() + 1);
        }
        if (s_iBusyLeft > 0)
        {
            s_iBusyLeft--;
            return Keep(Reply("busy"));
        }
    }
    const char *szPressAt = getenv("VELLUM_DEVICELIB_PRESSAT");
    if (szPressAt && !strncmp(szPressAt, strElement.c_str(), strElement.size()) && szPressAt[strElement.size()] == ':')
    {
        Fire("press", szPressAt + strElement.size() + 1);
    }
    const char *szFail = getenv("VELLUM_DEVICELIB_FAIL");
    if (szFail && strElement == szFail)
    {
        return Keep(Reply("failure"));
    }
    std::string strBody;
    if (strElement == "interfaceopen" && !a_blHttp)
    {
        const char *szLanguages = getenv("VELLUM_DEVICELIB_LANGUAGES");
        const std::string strLanguages = szLanguages ? szLanguages : "en_usa,de_deu";
        strBody = "\t<languages>\n";
        for (size_t sizetStart = 0; sizetStart < strLanguages.size();)
        {
            const size_t sizetEnd = std::min(strLanguages.find(',', sizetStart), strLanguages.size());
            strBody += "\t\t<value>" + strLanguages.substr(sizetStart, sizetEnd - sizetStart) + "</value>\n";
            sizetStart = sizetEnd + 1;
        }
        strBody += "\t</languages>\n";
    }
    else if (strElement == "sessionbegin")
    {
        Trace(Tag(a_szTask, "language"), "VELLUM_DEVICELIB_SESSIONLANGUAGE");
    }
    else if (strElement == "registercallback")
    {
        const std::string strName = Tag(a_szTask, "callbackname");
        const std::string strFunction = Tag(a_szTask, "functionptr");
        const std::string strArg = Tag(a_szTask, "userargumentptr");
        void *pv = (void *)(uintptr_t)strtoull(strFunction.c_str(), nullptr, 16);
        std::lock_guard<std::mutex> lock(s_mutex);
        if (strName == "buttonevent")
        {
            s_pfnButton = (ButtonCallback)pv;
            s_strButtonArg = strArg;
        }
        else if (strName == "connectionchange")
        {
            s_pfnConnection = (ConnectionCallback)pv;
            s_strConnectionArg = strArg;
        }
        if (!s_blWatch.exchange(true))
        {
            if (s_thread.joinable())
            {
                s_thread.join();
            }
            s_thread = std::thread(Watch);
        }
    }
#ifdef VELLUM_DEVICELIB_WEBAPI
    else if (a_blHttp && strElement == "monitorbegin" && !ChannelOpen(a_szTask))
    {
        return Keep(Reply("failure"));
    }
    else if (a_blHttp && strElement == "userchanged")
    {
        ChannelUser(a_szTask);
    }
#endif
    else if (strElement == "sessionend" || strElement == "interfaceclose" || strElement == "monitorend")
    {
#ifdef VELLUM_DEVICELIB_WEBAPI
        if (a_blHttp)
        {
            ChannelClose();
        }
#endif
        WatchStop();
        std::lock_guard<std::mutex> lock(s_mutex);
        s_pfnButton = nullptr;
        s_pfnConnection = nullptr;
    }
    return Keep(Reply("success", strBody));
}
} // namespace

DEVICELIB_EXPORT const char *ScannerEntry(const char *a_szTask)
{
    return a_szTask ? Answer(a_szTask, false) : nullptr;
}

DEVICELIB_EXPORT const char *DeviceEventHttp(const char *a_szTask)
{
    return a_szTask ? Answer(a_szTask, true) : nullptr;
}

DEVICELIB_EXPORT int DeviceEvent(const char *)
{
    return 0;
}

DEVICELIB_EXPORT int SimulationEvent(const char *a_szKind, const char *a_szText)
{
    Fire(a_szKind ? a_szKind : "", a_szText ? a_szText : "");
    return 0;
}

namespace
{
// The simulated device's pipes, shared by every device object of the process
// that routes its I/O here.
struct SimDevice
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> dequeData; // bulk-in and the image pipes
    std::string strLockReply;          // the next lock-in read
    VsimLockScript script;
    uint64_t au64Cancel[16] = {};      // per pipe: cancels so far
};
SimDevice &Sim()
{
    // Gone with the library, which its loader frees only after its last transfer.
    static SimDevice s_simdevice;
    return s_simdevice;
}

// The pipe an operation (or its cancel) addresses: the device object's pipe numbers.
int PipeOf(int32_t a_i32Operation)
{
    switch (a_i32Operation)
    {
    case 1: case 7: case 41: return 1;
    case 2: case 8: return 2;
    case 3: case 9: return 3;
    case 4: case 10: case 42: return 4;
    case 5: case 11: case 43: return 5;
    case 6: case 12: return 6;
    case 44: case 48: return 8;
    case 45: case 49: return 9;
    case 46: case 50: return 10;
    case 47: case 51: return 11;
    case 52: case 53: return 12;
    default: return 0;
    }
}

void QueueScan()
{
    std::vector<std::string> vecPages;
    const char *szImages = getenv("VELLUM_DEVICELIB_IMAGES");
    if (szImages && szImages[0])
    {
        std::vector<std::string> vecFiles;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(szImages, ec))
        {
            if (entry.is_regular_file(ec))
                vecFiles.push_back(entry.path().string());
        }
        std::sort(vecFiles.begin(), vecFiles.end());
        for (const std::string &strFile : vecFiles)
        {
            std::ifstream in(strFile, std::ios::binary);
            std::string str((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!str.empty())
                vecPages.push_back(str);
        }
    }
    if (vecPages.empty())
        vecPages.push_back(VsimPattern(65536));
    for (std::string &str : vecPages)
        Sim().dequeData.push_back(std::move(str));
}

// Waits (the device's mutex held) until a_fnReady, a cancel of the pipe, the
// caller's stop or the time-out: 0, 8 or 5.
template <class F>
EOSSTS WaitFor(std::unique_lock<std::mutex> &a_lock, int a_iPipe, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop, F a_fnReady)
{
    SimDevice &sim = Sim();
    const uint64_t u64Cancel = sim.au64Cancel[a_iPipe];
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_lTimeout < 0 ? 0 : a_lTimeout);
    for (;;)
    {
        if (a_fnReady())
            return OS_STS_SUCCESS;
        if (sim.au64Cancel[a_iPipe] != u64Cancel || (a_pblStop && a_pblStop->load()))
            return OS_STS_CANCEL;
        if (a_lTimeout >= 0 && std::chrono::steady_clock::now() >= tEnd)
            return OS_STS_TIMEOUT;
        // Short slices: a button arrives as a file.
        sim.cv.wait_for(a_lock, std::chrono::milliseconds(10));
    }
}

// Takes the first queued bytes, at most a_sizetData of them.
size_t Deliver(std::string &a_str, void *a_pvData, size_t a_sizetData)
{
    const size_t sizet = std::min(a_str.size(), a_sizetData);
    if (a_pvData && sizet)
        memcpy(a_pvData, a_str.data(), sizet);
    a_str.erase(0, sizet);
    return sizet;
}
} // namespace

DEVICELIB_EXPORT EOSSTS SimulationCallback(int32_t a_eosusbioctl, uint8_t a_bCancel, const void *a_pvIn, size_t a_sizetIn, void *a_pvData, size_t a_sizetData,
                                           size_t *a_psizetTransferred, int32_t a_lTimeout, OsUsbCallbackData *, const std::atomic<bool> *a_pblStop)
{
    SimDevice &sim = Sim();
    size_t sizetCount = 0;
    const int iPipe = PipeOf(a_eosusbioctl);
    EOSSTS eossts = OS_STS_SUCCESS;
    std::unique_lock<std::mutex> lock(sim.mutex);
    if (a_bCancel || (a_eosusbioctl >= 7 && a_eosusbioctl <= 12) || (a_eosusbioctl >= 48 && a_eosusbioctl <= 51) || a_eosusbioctl == 53)
    {
        sim.au64Cancel[iPipe]++;
        sim.cv.notify_all();
    }
    else if (a_eosusbioctl == 2 || a_eosusbioctl == 47 || a_eosusbioctl == 52)
    {
        const std::string strCommand((const char *)a_pvData, a_pvData ? a_sizetData : 0);
        if (strCommand.find("inquiry") != std::string::npos)
            sim.dequeData.push_back(std::string("<inquiry><model>") + VELLUM_DEVICE_MODEL + "</model><status>ready</status></inquiry>");
        else if (strCommand.find("scan") != std::string::npos)
            QueueScan();
        sizetCount = a_sizetData;
        sim.cv.notify_all();
    }
    else if (a_eosusbioctl == 45)
    {
        sim.strLockReply = VsimLockReply(sim.script, std::string((const char *)a_pvData, a_pvData ? a_sizetData : 0), {});
        sizetCount = a_sizetData;
        sim.cv.notify_all();
    }
    else if (a_eosusbioctl == 44)
    {
        eossts = WaitFor(lock, iPipe, a_lTimeout, a_pblStop, [&] { return !sim.strLockReply.empty(); });
        if (eossts == OS_STS_SUCCESS)
        {
            sizetCount = Deliver(sim.strLockReply, a_pvData, a_sizetData);
            sim.strLockReply.clear();
        }
    }
    else if (a_eosusbioctl == 1 || a_eosusbioctl == 4 || a_eosusbioctl == 5 || (a_eosusbioctl >= 41 && a_eosusbioctl <= 43))
    {
        eossts = WaitFor(lock, iPipe, a_lTimeout, a_pblStop, [&] { return !sim.dequeData.empty(); });
        if (eossts == OS_STS_SUCCESS)
        {
            sizetCount = Deliver(sim.dequeData.front(), a_pvData, a_sizetData);
            if (sim.dequeData.front().empty())
                sim.dequeData.pop_front();
        }
    }
    else if (a_eosusbioctl == 3)
    {
        // An IN request answers its setup; an OUT request takes its data.
        const uint8_t *pu8Setup = (const uint8_t *)a_pvIn;
        if (pu8Setup && a_sizetIn >= 8 && (pu8Setup[0] & 0x80))
        {
            std::string str((const char *)pu8Setup, 8);
            sizetCount = Deliver(str, a_pvData, a_sizetData);
        }
        else
        {
            sizetCount = a_pvData ? a_sizetData : 0;
        }
    }
    else if (a_eosusbioctl == 6)
    {
        const char *szControl = getenv("VELLUM_DEVICELIB_CONTROL");
        const std::string strButton = std::string(szControl ? szControl : "") + "/button";
        std::string strNumber;
        eossts = WaitFor(lock, iPipe, a_lTimeout, a_pblStop, [&] { return szControl && szControl[0] && Take(strButton, &strNumber); });
        if (eossts == OS_STS_SUCCESS)
        {
            std::string str(8, '\0');
            str[0] = 1;
            str[1] = (char)atoi(strNumber.c_str());
            sizetCount = Deliver(str, a_pvData, a_sizetData);
        }
    }
    else
    {
        // The manager pipes carry nothing here.
        eossts = WaitFor(lock, iPipe, a_lTimeout, a_pblStop, [] { return false; });
    }
    if (a_psizetTransferred)
        *a_psizetTransferred = sizetCount;
    return eossts;
}

// The watch ends with the library.
__attribute__((destructor)) static void DeviceLibUnload()
{
    WatchStop();
}
