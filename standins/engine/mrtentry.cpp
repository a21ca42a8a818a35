// The engine's entry: one task document in, one reply document out.
//
// The engine keeps one session and one resource with its scan, and answers a
// task that comes out of the protocol's order with the status "fail". Within
// a scan it works on up to the scan's image buffer count of images at once:
// a setinput hands its page to a thread of its own and returns, a getoutput
// waits for the oldest page not yet delivered (its output, then its end of
// output), and an image holds its buffer until its imageend. Its log,
// "<MARTEN_LOGFILE>.xml" in MARTEN_LOGPATH, holds one line per task.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mrtimage.h"
#include "mrtxml.h"

#define MRT_EXPORT extern "C" __attribute__((visibility("default")))

MRT_EXPORT const char *MrtEntry(const char *a_szTask);

namespace
{
struct Window
{
    std::string strId;
    bool blBitonal = false;
    std::string strCompression = "none";
    std::string strQuality;
};

// One image of the scan, from its setinput to its imageend.
struct Job
{
    MrtImageRequest req;
    MrtImageResult res;
    std::string strError;  // set when the work failed
    std::string strReport; // the <reportimage> of the output
    bool blFail = false;    // its work fails, as the fault switch asks
    bool blStarted = false; // its work began; under the engine's mutex
    bool blDone = false;    // under the engine's mutex
    int iOutputsTaken = 0;
};

// An output handed out by a getoutput, held until its imageend.
struct Output
{
    std::string strInputName;
    std::string strOutputName;
    std::shared_ptr<Job> pjob; // holds the output's memory; none for a second name of it
};

struct Engine
{
    std::mutex mutex;
    std::condition_variable condvarDone;
    std::string strReply;
    std::string strLogFile;

    bool blInterface = false;
    bool blSession = false;
    bool blResource = false;
    bool blSetup = false;
    bool blSetupDone = false;
    bool blScan = false;
    unsigned uImageBuffers = 6;
    unsigned long long ullScanImages = 0; // setinputs of the scan
    unsigned long long ullScanImageEnds = 0; // imageends of the scan

    MrtSpace mrtspace = MrtSpace::AdobeRgb;
    std::vector<Window> vecwindow;
    std::deque<std::shared_ptr<Job>> deqjob; // in setinput order, until their end of output
    std::vector<Output> vecoutput;           // handed out, not yet ended
    unsigned uWorking = 0;                   // pages being worked on
    std::condition_variable condvarTurn;     // a page may begin its work
    std::deque<std::shared_ptr<Job>> deqpending; // in setinput order, not yet begun
    std::vector<std::thread> vecworker;          // the scan's page threads, kept until its end

    // The library may go without a scanend: its page threads end first.
    ~Engine()
    {
        std::vector<std::thread> vec;
        {
            std::lock_guard<std::mutex> lock(mutex);
            blScan = false;
            vec.swap(vecworker);
        }
        condvarTurn.notify_all();
        for (std::thread &thread : vec)
        {
            if (thread.joinable())
            {
                thread.join();
            }
        }
    }
};

// Pages worked on at once (MARTEN_PAGES, else as many as the scan has image
// buffers, up to the cores): a page is decoded and converted a band at a time
// on its own thread, holding no more than its bands, so the pages in flight
// use the cores side by side.
unsigned WorkingPagesMax(unsigned a_uImageBuffers)
{
    const char *sz = getenv("MARTEN_PAGES");
    const unsigned long ul = sz ? strtoul(sz, nullptr, 10) : 0;
    if (ul >= 1 && ul <= 64)
    {
        return (unsigned)ul;
    }
    return std::max(1u, std::min(a_uImageBuffers, std::max(1u, std::thread::hardware_concurrency())));
}
Engine s_engine;

std::string EnvText(const char *a_szName)
{
    const char *sz = getenv(a_szName);
    return sz ? sz : "";
}

void MakeFolders(const std::string &a_strPath)
{
    for (size_t pos = 1; pos <= a_strPath.size(); pos++)
    {
        if (pos == a_strPath.size() || a_strPath[pos] == '/')
        {
            mkdir(a_strPath.substr(0, pos).c_str(), 0700);
        }
    }
}

std::string LogFolder()
{
    return EnvText("MARTEN_LOGPATH");
}

void Log(const std::string &a_strText)
{
    Engine &e = s_engine;
    // The host sets the variables before it loads the library; a host that
    // loads it again may have moved the log, so they are looked at every time.
    const std::string strPath = LogFolder();
    std::string strFile = EnvText("MARTEN_LOGFILE");
    if (strFile.empty() || strFile.find('/') != std::string::npos)
    {
        strFile = "marten";
    }
    const std::string strLogFile = strPath.empty() ? "" : strPath + "/" + strFile + ".xml";
    if (strLogFile != e.strLogFile)
    {
        e.strLogFile = strLogFile;
        if (!strPath.empty())
        {
            MakeFolders(strPath);
        }
    }
    if (e.strLogFile.empty())
    {
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmLocal;
    localtime_r(&tv.tv_sec, &tmLocal);
    char szTime[32];
    snprintf(szTime, sizeof(szTime), "%02d:%02d:%02d.%06ld", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, (long)tv.tv_usec);
    const std::string strLine = std::string("<line time='") + szTime + "'>" + MrtXmlEscape(a_strText) + "</line>\n";
    // The log grows a line at a time: an existing log is appended to, a new
    // one is made exclusively, and neither is reached through a link.
    int fd = open(e.strLogFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if ((fd < 0) && (errno == ENOENT))
    {
        fd = open(e.strLogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if ((fd < 0) && (errno == EEXIST))
        {
            fd = open(e.strLogFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        }
    }
    if (fd >= 0)
    {
        const ssize_t n = write(fd, strLine.data(), strLine.size());
        (void)n;
        close(fd);
    }
}

// The session's log lines reach the disk when the session ends: written a
// line at a time without a sync each, they would otherwise be lost to a power
// cut after the batch that wrote them has ended.
void SyncLog()
{
    Engine &e = s_engine;
    if (e.strLogFile.empty())
    {
        return;
    }
    const int fd = open(e.strLogFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0)
    {
        fdatasync(fd);
        close(fd);
    }
    const std::string::size_type pos = e.strLogFile.rfind('/');
    const int fdFolder = open(pos == std::string::npos ? "." : e.strLogFile.substr(0, pos == 0 ? 1 : pos).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder >= 0)
    {
        fsync(fdFolder);
        close(fdFolder);
    }
}

// A fault asked for through MARTEN_FAULT: "<kind>" or "<kind>:<task name>".
struct Fault
{
    std::string strKind;
    std::string strTask;
};

Fault FaultFor(const std::string &a_strTask)
{
    const std::string strFault = EnvText("MARTEN_FAULT");
    if (strFault.empty())
    {
        return {};
    }
    const size_t pos = strFault.find(':');
    Fault fault{strFault.substr(0, pos), pos == std::string::npos ? "" : strFault.substr(pos + 1)};
    if (fault.strTask.empty())
    {
        fault.strTask = fault.strKind == "setup"           ? "setupbegin"
                        : fault.strKind == "secondimage" || fault.strKind == "lostoutput" ? "getoutput"
                        : fault.strKind == "noillumination" ? "querysupport"
                                                            : "setinput";
    }
    if (fault.strTask != a_strTask)
    {
        return {};
    }
    return fault;
}

std::string Reply(long long a_llId, const std::string &a_strStatus, const std::string &a_strBody, bool a_blStatus = true)
{
    std::string strBody;
    if (a_blStatus)
    {
        strBody += "\t<reportstatus>\n\t\t<status>" + a_strStatus + "</status>\n\t</reportstatus>\n";
    }
    strBody += a_strBody;
    char szHeader[128];
    const std::string strEnd = "</task>\n";
    const size_t sizetBytes = 91 + strBody.size() + strEnd.size();
    snprintf(szHeader, sizeof(szHeader), "<task bytes='%020zu' id='%020lld' reply='%020lld'>\n", sizetBytes, a_llId, a_llId);
    return szHeader + strBody + strEnd;
}

std::string ReportImage(const MrtImageRequest &a_req, const MrtImageResult &a_res)
{
    const char *szFormat = a_res.mrtpixels == MrtPixels::Bw ? "bw" : (a_res.mrtpixels == MrtPixels::Gray8 ? "gray_8" : "rgb_24");
    std::string str = "\t<reportimage>\n";
    str += std::string("\t\t<compressionmode>") + (a_res.blJpeg ? "jpeg" : "none") + "</compressionmode>\n";
    str += "\t\t<imagefilename>" + MrtXmlCdata(a_res.strOutputName) + "</imagefilename>\n";
    str += std::string("\t\t<imageformat>") + szFormat + "</imageformat>\n";
    str += "\t\t<imagewidth>" + std::to_string((unsigned long long)a_req.u64WidthUnits) + "</imagewidth>\n";
    str += "\t\t<imageheight>" + std::to_string((unsigned long long)a_req.u64HeightUnits) + "</imageheight>\n";
    str += "\t\t<imagesize>" + std::to_string((unsigned long long)a_res.u64Size) + "</imagesize>\n";
    str += "\t\t<imageresolutionx>" + std::to_string(a_req.u32Dpi) + "_dpi</imageresolutionx>\n";
    if (!a_res.strProfilePath.empty())
    {
        str += "\t\t<iccprofilefilename>" + MrtXmlCdata(a_res.strProfilePath) + "</iccprofilefilename>\n";
    }
    str += "\t</reportimage>\n";
    return str;
}

std::string EngineFolder()
{
    Dl_info dlinfo;
    if (dladdr((void *)&MrtEntry, &dlinfo) && dlinfo.dli_fname)
    {
        std::string str = dlinfo.dli_fname;
        const size_t pos = str.rfind('/');
        return pos == std::string::npos ? "." : str.substr(0, pos);
    }
    return ".";
}

int QualityNumber(const std::string &a_strQuality)
{
    static const std::map<std::string, int> s_map = {{"best", 95}, {"better", 90}, {"good", 85}, {"fair", 75}, {"draft", 60}};
    auto it = s_map.find(a_strQuality);
    if (it != s_map.end())
    {
        return it->second;
    }
    const int i = atoi(a_strQuality.c_str());
    return (i >= 1 && i <= 100) ? i : 85;
}

void ReleaseOutput(Output &a_output)
{
    if (!a_output.strOutputName.empty())
    {
        unlink(a_output.strOutputName.c_str());
    }
    if (a_output.pjob)
    {
        a_output.pjob->res.strOutputName.clear();
        MrtImageRelease(a_output.pjob->res);
        a_output.pjob.reset();
    }
}

// Waits for the scan's page threads to end (they end once the scan has and
// no page waits for its turn); the lock is given up meanwhile, so they can
// report their pages' end.
void JoinJobs(std::unique_lock<std::mutex> &a_lock)
{
    std::vector<std::thread> vecthread;
    vecthread.swap(s_engine.vecworker);
    a_lock.unlock();
    for (std::thread &thread : vecthread)
    {
        if (thread.joinable())
        {
            thread.join();
        }
    }
    a_lock.lock();
}

// The window an input belongs to: the one its report names, else the first
// colour window, else the first window.
const Window *WindowFor(const std::string &a_strInput)
{
    const std::string strId = MrtXmlTagText(a_strInput, "windowid");
    const Window *pFirstColor = nullptr;
    for (const Window &w : s_engine.vecwindow)
    {
        if (!strId.empty() && w.strId == strId)
        {
            return &w;
        }
        if (!w.blBitonal && !pFirstColor)
        {
            pFirstColor = &w;
        }
    }
    if (pFirstColor)
    {
        return pFirstColor;
    }
    return s_engine.vecwindow.empty() ? nullptr : &s_engine.vecwindow.front();
}

// The request of a set-input; false, with the reason, for an input the engine does not take.
bool BuildRequest(const std::string &a_strBody, MrtImageRequest &req, std::string &a_strError)
{
    Engine &e = s_engine;
    req.strInputName = MrtXmlTagText(a_strBody, "imagefilename");
    const std::string strCompression = MrtXmlTagText(a_strBody, "compressionmode");
    const std::string strFormat = MrtXmlTagText(a_strBody, "imageformat");
    if (strCompression == "jpeg")
    {
        req.blInputJpeg = true;
    }
    else if (!strCompression.empty() && strCompression != "none")
    {
        a_strError = "input compression not supported <" + strCompression + ">";
        return false;
    }
    if (strFormat == "bw")
    {
        req.mrtpixelsInput = MrtPixels::Bw;
    }
    else if (strFormat == "gray_8")
    {
        req.mrtpixelsInput = MrtPixels::Gray8;
    }
    else if (strFormat == "rgb_24")
    {
        req.mrtpixelsInput = MrtPixels::Rgb24;
    }
    else
    {
        a_strError = "input format not supported <" + strFormat + ">";
        return false;
    }
    req.u64WidthUnits = strtoull(MrtXmlTagText(a_strBody, "imagewidth").c_str(), nullptr, 10);
    req.u64HeightUnits = strtoull(MrtXmlTagText(a_strBody, "imageheight").c_str(), nullptr, 10);
    req.u64Size = strtoull(MrtXmlTagText(a_strBody, "imagesize").c_str(), nullptr, 10);
    req.u32Dpi = (uint32_t)strtoul(MrtXmlTagText(a_strBody, "imageresolutionx").c_str(), nullptr, 10);
    req.mrtspace = e.mrtspace;
    if (const Window *pw = WindowFor(a_strBody))
    {
        req.blBitonal = pw->blBitonal;
        req.blJpeg = !pw->blBitonal && pw->strCompression == "jpeg";
        req.iJpegQuality = QualityNumber(pw->strQuality);
    }
    const std::string strThreads = EnvText("MARTEN_THREADS");
    req.uThreads = strThreads.empty() ? 0 : (unsigned)strtoul(strThreads.c_str(), nullptr, 10);
    std::string strOutFolder = LogFolder();
    if (strOutFolder.empty())
    {
        const size_t pos = req.strInputName.rfind('/');
        strOutFolder = pos == std::string::npos ? "." : req.strInputName.substr(0, pos);
    }
    else
    {
        strOutFolder += "/output";
    }
    MakeFolders(strOutFolder);
    req.strOutputFolder = strOutFolder;
    req.strProfileFolder = EngineFolder();
    return true;
}

// A page thread of the scan: takes the pages in the order they came, one at
// a time (as many threads as pages may be worked on at once), each its work
// and then its end reported under the lock; ends with the scan once no page
// waits for its turn. Kept for the scan rather than made for every page.
void RunPages()
{
    Engine &e = s_engine;
    std::unique_lock<std::mutex> lock(e.mutex);
    for (;;)
    {
        e.condvarTurn.wait(lock, [&] { return !e.deqpending.empty() || !e.blScan; });
        if (e.deqpending.empty())
        {
            return;
        }
        std::shared_ptr<Job> pjob = std::move(e.deqpending.front());
        e.deqpending.pop_front();
        pjob->blStarted = true;
        e.uWorking++;
        // A page whose scan ended before its turn is not worked on.
        const bool blFail = pjob->blFail || !e.blScan;
        lock.unlock();
        std::string strError;
        if (blFail)
        {
            strError = "image fault asked for";
        }
        else if (MrtImageProcess(pjob->req, pjob->res, strError) != 0 && strError.empty())
        {
            strError = "image not processed";
        }
        std::string strReport;
        if (strError.empty())
        {
            strReport = ReportImage(pjob->req, pjob->res);
        }
        lock.lock();
        pjob->strError = strError;
        pjob->strReport = strReport;
        pjob->blDone = true;
        e.uWorking--;
        e.condvarDone.notify_all();
        // The last holder may be this thread: the page goes without the lock.
        lock.unlock();
        pjob.reset();
        lock.lock();
    }
}

// "imagefail=<n>" in MARTEN_FAULT: the n-th image of a scan fails in its work
// (its getoutput answers "fail"), while the images around it go on.
bool ImageFaultFor(unsigned long long a_ullImage)
{
    const std::string strFault = EnvText("MARTEN_FAULT");
    return strFault.rfind("imagefail=", 0) == 0 && strtoull(strFault.c_str() + 10, nullptr, 10) == a_ullImage;
}

// "imageendfail=<n>" in MARTEN_FAULT: the n-th imageend of a scan is refused
// (its output stays held until the scanend), the others go on.
bool ImageEndFaultFor(unsigned long long a_ullImageEnd)
{
    const std::string strFault = EnvText("MARTEN_FAULT");
    return strFault.rfind("imageendfail=", 0) == 0 && strtoull(strFault.c_str() + 13, nullptr, 10) == a_ullImageEnd;
}

// The protocol: answers the status word and, through a_strBody, what the reply carries.
std::string Handle(const std::string &a_strTask, const std::string &a_strBody, std::string &a_strReplyBody, std::string &a_strWhy,
                   std::unique_lock<std::mutex> &a_lock)
{
    Engine &e = s_engine;
    auto refuse = [&](const char *a_szWhy) {
        a_strWhy = a_szWhy;
        return std::string("fail");
    };
    if (a_strTask == "interfaceopen")
    {
        if (e.blInterface)
        {
            return refuse("interface already open");
        }
        e.blInterface = true;
        return "success";
    }
    if (a_strTask == "sessionbegin")
    {
        if (!e.blInterface || e.blSession)
        {
            return refuse("out of order");
        }
        e.blSession = true;
        return "success";
    }
    if (a_strTask == "querysupport" || a_strTask == "getversion")
    {
        if (!e.blSession)
        {
            return refuse("out of order");
        }
        if (a_strTask == "querysupport" && FaultFor(a_strTask).strKind == "noillumination")
        {
            a_strReplyBody = "\t<reportinquiry>\n\t\t<string>\n\t\t\t<id>engine</id>\n\t\t\t<value>marten stand-in</value>\n\t\t</string>\n"
                             "\t</reportinquiry>\n";
            a_strWhy = "no illumination, fault asked for";
        }
        else if (a_strTask == "querysupport")
        {
            a_strReplyBody = "\t<reportinquiry>\n\t\t<enum>\n\t\t\t<id>illumination</id>\n\t\t\t<value>fadgi</value>\n\t\t</enum>\n"
                             "\t\t<string>\n\t\t\t<id>engine</id>\n\t\t\t<value>marten stand-in</value>\n\t\t</string>\n\t</reportinquiry>\n";
        }
        else
        {
            a_strReplyBody = "\t<reportversion>\n\t\t<versionnumber>3.0.0.1</versionnumber>\n\t\t<versiontext>marten stand-in 3.0</versiontext>\n"
                             "\t</reportversion>\n";
        }
        return "success";
    }
    if (a_strTask == "resourcebegin")
    {
        if (!e.blSession || e.blResource)
        {
            return refuse("out of order");
        }
        e.blResource = true;
        e.blSetupDone = false;
        return "success";
    }
    if (a_strTask == "setupbegin")
    {
        if (!e.blResource || e.blSetup || e.blSetupDone || e.blScan)
        {
            return refuse("out of order");
        }
        const std::string strSpace = MrtXmlTagText(a_strBody, "outputcolorspace");
        if (strSpace != "adobergb" && strSpace != "prophotorgb")
        {
            return refuse("output colour space not supported");
        }
        e.mrtspace = strSpace == "adobergb" ? MrtSpace::AdobeRgb : MrtSpace::ProPhoto;
        e.vecwindow.clear();
        e.blSetup = true;
        return "success";
    }
    if (a_strTask == "setconfig" || a_strTask == "createcamera" || a_strTask == "setwindoworder" || a_strTask == "windowadd")
    {
        if (!e.blSetup)
        {
            return refuse("out of order");
        }
        if (a_strTask == "windowadd")
        {
            Window w;
            w.strId = MrtXmlTagText(a_strBody, "windowid");
            w.blBitonal = MrtXmlTagText(a_strBody, "windowtype") == "bitonal";
            const std::string strCompression = MrtXmlTagText(a_strBody, "compressionmode");
            if (!strCompression.empty())
            {
                w.strCompression = strCompression;
            }
            w.strQuality = MrtXmlTagText(a_strBody, "compressionjpegquality");
            e.vecwindow.push_back(w);
        }
        return "success";
    }
    if (a_strTask == "setupend")
    {
        if (!e.blSetup)
        {
            return refuse("out of order");
        }
        e.blSetup = false;
        e.blSetupDone = MrtXmlTagText(a_strBody, "cancel") != "true";
        return "success";
    }
    if (a_strTask == "scanbegin")
    {
        if (!e.blResource || !e.blSetupDone || e.blScan)
        {
            return refuse("out of order");
        }
        const unsigned long ul = strtoul(MrtXmlTagText(a_strBody, "imagebuffercount").c_str(), nullptr, 10);
        e.uImageBuffers = (ul >= 1 && ul <= 64) ? (unsigned)ul : 6;
        e.ullScanImages = 0;
        e.ullScanImageEnds = 0;
        e.blScan = true;
        return "success";
    }
    if (a_strTask == "setinput")
    {
        if (!e.blScan)
        {
            return refuse("out of order");
        }
        // Every image holds a buffer from its setinput to its imageend.
        size_t sizetHeld = e.vecoutput.size();
        for (const std::shared_ptr<Job> &pjob : e.deqjob)
        {
            sizetHeld += pjob->iOutputsTaken == 0 ? 1 : 0;
        }
        if (sizetHeld >= e.uImageBuffers)
        {
            return refuse("every image buffer is taken");
        }
        std::shared_ptr<Job> pjob = std::make_shared<Job>();
        std::string strError;
        if (!BuildRequest(a_strBody, pjob->req, strError))
        {
            a_strWhy = strError;
            return "fail";
        }
        pjob->blFail = ImageFaultFor(++e.ullScanImages);
        // A page thread more while the pages waiting outnumber the idle ones.
        if (e.vecworker.size() < WorkingPagesMax(e.uImageBuffers) && e.uWorking + e.deqpending.size() >= e.vecworker.size())
        {
            try
            {
                e.vecworker.emplace_back(RunPages);
            }
            catch (const std::exception &)
            {
                if (e.vecworker.empty())
                {
                    return refuse("no thread for the image");
                }
            }
        }
        e.deqjob.push_back(pjob);
        e.deqpending.push_back(pjob);
        e.condvarTurn.notify_one();
        a_strReplyBody.clear();
        return "success";
    }
    if (a_strTask == "getoutput")
    {
        if (!e.blScan || e.deqjob.empty())
        {
            return refuse("out of order");
        }
        std::shared_ptr<Job> pjob = e.deqjob.front();
        if (pjob->iOutputsTaken > 0)
        {
            e.deqjob.pop_front();
            return "endofoutput";
        }
        // The oldest image only: the others go on meanwhile.
        e.condvarDone.wait(a_lock, [&] { return pjob->blDone; });
        if (!e.blScan || e.deqjob.empty() || e.deqjob.front() != pjob)
        {
            return refuse("scan ended meanwhile");
        }
        if (!pjob->strError.empty())
        {
            // A failed image ends here: it has no output to deliver.
            e.deqjob.pop_front();
            a_strWhy = pjob->strError;
            return "fail";
        }
        pjob->iOutputsTaken = 1;
        e.vecoutput.push_back({pjob->req.strInputName, pjob->res.strOutputName, pjob});
        a_strReplyBody = pjob->strReport;
        return "success";
    }
    if (a_strTask == "imageend")
    {
        if (!e.blScan)
        {
            return refuse("out of order");
        }
        if (ImageEndFaultFor(++e.ullScanImageEnds))
        {
            return refuse("image end fault asked for");
        }
        const std::string strName = MrtXmlTagText(a_strBody, "imagefilename");
        for (auto it = e.vecoutput.begin(); it != e.vecoutput.end(); ++it)
        {
            if (!strName.empty() && (it->strOutputName == strName || it->strInputName == strName))
            {
                ReleaseOutput(*it);
                e.vecoutput.erase(it);
                return "success";
            }
        }
        return refuse("unknown image");
    }
    if (a_strTask == "scanend")
    {
        if (!e.blScan)
        {
            return refuse("out of order");
        }
        e.blScan = false;
        e.condvarTurn.notify_all();
        JoinJobs(a_lock);
        for (Output &o : e.vecoutput)
        {
            ReleaseOutput(o);
        }
        e.vecoutput.clear();
        for (const std::shared_ptr<Job> &pjob : e.deqjob)
        {
            MrtImageRelease(pjob->res);
        }
        e.deqjob.clear();
        // Memory kept for the scan's next pages goes with the scan.
        MrtImagePoolEmpty();
        return "success";
    }
    if (a_strTask == "resourceend")
    {
        if (!e.blResource || e.blScan)
        {
            return refuse("out of order");
        }
        e.blResource = false;
        e.blSetup = false;
        e.blSetupDone = false;
        return "success";
    }
    if (a_strTask == "sessionend")
    {
        if (!e.blSession || e.blResource)
        {
            return refuse("out of order");
        }
        e.blSession = false;
        SyncLog();
        return "success";
    }
    if (a_strTask == "interfaceclose")
    {
        if (!e.blInterface || e.blSession)
        {
            return refuse("out of order");
        }
        e.blInterface = false;
        return "success";
    }
    return refuse("unknown task");
}
} // namespace

MRT_EXPORT const char *MrtEntry(const char *a_szTask)
{
    Engine &e = s_engine;
    std::unique_lock<std::mutex> lock(e.mutex);
    const std::string strTask = a_szTask ? a_szTask : "";
    const long long llId = MrtXmlTaskId(strTask);
    const std::string strName = MrtXmlTaskName(strTask);
    if (strName.empty())
    {
        Log("task ? fail: not a task document");
        e.strReply = Reply(llId, "fail", "");
        return e.strReply.c_str();
    }
    const std::string strBody = MrtXmlTagText(strTask, strName, true);
    const Fault fault = FaultFor(strName);
    if (fault.strKind == "throw")
    {
        Log("task " + strName + " throw: fault asked for");
        throw std::runtime_error("marten fault asked for");
    }
    if (fault.strKind == "sigreset")
    {
        // As some scanner libraries' reader threads do: SIGTERM back to its
        // default action, set on a thread of the library's own; the task
        // itself goes on.
        std::thread([]() {
            struct sigaction sigactionDefault = {};
            sigactionDefault.sa_handler = SIG_DFL;
            sigemptyset(&sigactionDefault.sa_mask);
            sigaction(SIGTERM, &sigactionDefault, nullptr);
        }).join();
        Log("task " + strName + " sigreset: SIGTERM set to its default action, fault asked for");
    }
    if (fault.strKind == "notxml")
    {
        Log("task " + strName + " notxml: fault asked for");
        e.strReply = "marten: this reply is not XML";
        return e.strReply.c_str();
    }
    std::string strReplyBody;
    std::string strWhy;
    std::string strStatus;
    if (fault.strKind == "setup" || fault.strKind == "criticalerror" || fault.strKind.rfind("status=", 0) == 0)
    {
        strStatus = fault.strKind == "setup" ? "fail" : (fault.strKind == "criticalerror" ? "criticalerror" : MrtXmlEscape(fault.strKind.substr(7)));
        strWhy = "fault asked for";
    }
    else
    {
        std::shared_ptr<Job> pjobFirst;
        if (strName == "getoutput" && e.blScan && !e.deqjob.empty() && e.deqjob.front()->iOutputsTaken == 1)
        {
            pjobFirst = e.deqjob.front();
        }
        strStatus = Handle(strName, strBody, strReplyBody, strWhy, lock);
        if (pjobFirst && strStatus == "endofoutput" && fault.strKind == "secondimage")
        {
            // Another image where the end of output belongs: a second name of the first.
            const std::string strFirst = pjobFirst->res.strOutputName;
            const std::string strSecond = strFirst + ".second";
            if (link(strFirst.c_str(), strSecond.c_str()) == 0)
            {
                e.vecoutput.push_back({"", strSecond, nullptr});
                strReplyBody = pjobFirst->strReport;
                const size_t pos = strReplyBody.find(strFirst);
                if (pos != std::string::npos)
                {
                    strReplyBody.replace(pos, strFirst.size(), strSecond);
                }
                strStatus = "success";
                strWhy = "second image, fault asked for";
            }
        }
        if (!pjobFirst && strName == "getoutput" && strStatus == "success" && fault.strKind == "lostoutput" && !e.vecoutput.empty())
        {
            // The reply names an output that is gone, as if its block were lost.
            unlink(e.vecoutput.back().strOutputName.c_str());
            strWhy = "output lost, fault asked for";
        }
    }
    Log("task " + strName + " " + strStatus + (strWhy.empty() ? "" : ": " + strWhy));
    e.strReply = Reply(llId, strStatus, strReplyBody, fault.strKind != "nostatus");
    return e.strReply.c_str();
}
