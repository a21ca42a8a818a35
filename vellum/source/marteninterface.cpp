/*
 * Drives the marten engine, a shared library with one entry function that takes an XML task and
 * returns an XML reply. Load binds the library, OpenSession and StartScan open the levels of
 * interface, session, resource and scan, images go in with setinput and come out with getoutput,
 * and the levels are ended in reverse. A task goes through SendTask to DispatchReply, whose parser
 * calls the Enter callbacks; they leave status, inquiry values and image report in members, and
 * m_eossts is the result. Image traffic and ending tasks share the task buffer and those members
 * under m_u64Lock.
 */
#include "marteninterface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appdata.h"
#include "batchsettings.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "xmlsettings.h"

namespace
{
// The reply template: every element the client reads, in the order of the replies.
const char s_szReplyTemplate[] = "<task>\n"
                                 "\t<reportstatus>\n"
                                 "\t\t<status enter='this.EnterReportstatusStatus'></status>\n"
                                 "\t</reportstatus>\n"
                                 "\t<reportinquiry>\n"
                                 "\t\t<enum enter='this.EnterReportinquiryEnum'>\n"
                                 "\t\t\t<id enter='this.EnterReportinquiryEnumId'></id>\n"
                                 "\t\t\t<value enter='this.EnterReportinquiryEnumValue'></value>\n"
                                 "\t\t</enum>\n"
                                 "\t\t<string enter='this.EnterReportinquiryString'>\n"
                                 "\t\t\t<id enter='this.EnterReportinquiryStringId'></id>\n"
                                 "\t\t\t<value enter='this.EnterReportinquiryStringValue'></value>\n"
                                 "\t\t</string>\n"
                                 "\t</reportinquiry>\n"
                                 "\t<reportversion>\n"
                                 "\t\t<versionnumber enter='this.EnterReportversionVersionnumber'></versionnumber>\n"
                                 "\t\t<versiontext enter='this.EnterReportversionVersionText'></versiontext>\n"
                                 "\t</reportversion>\n"
                                 "\t<reportimage enter='this.EnterReportimage'></reportimage>\n"
                                 "</task>\n";

// The answer that stands for the reply of an engine that crashed.
const char s_szCrashReply[] = "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n"
                              "\t<reportstatus>\n"
                              "\t\t<status>fail</status>\n"
                              "\t</reportstatus>\n"
                              "</task>\n";

// The local time of the last session opening.
char s_szSessionStamp[24];

// Exit code of a batch whose engine handed back more images than one input makes.
const int32_t s_i32ExitSecondImage = 634;

// The pointer is the one Load registered with DispatchAddObject as "this". It travels as void, so
// it must be registered as a CMartenInterface pointer for this cast to hold.
CMartenInterface *Client(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<CMartenInterface *>(a_posxmlcallback->pvObject);
}

// An element without text may come with a null pointer; the callbacks compare and copy the result
// without a check, so it becomes an empty string here.
const char *Text(OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// Spin lock held for a scope.
class EngineLock
{
public:
    // The methods whose names end in Locked expect the caller to hold this lock. Methods that take
    // it themselves are called only while it is free: CloseSession, for example, runs StopScan
    // before it takes the lock.
    explicit EngineLock(OsSpinLock *a_pu64Lock) : m_pu64Lock(a_pu64Lock) { OsSyncSpinLock(m_pu64Lock); }
    ~EngineLock() { OsSyncSpinUnlock(m_pu64Lock); }
    // A copy would release the same lock a second time when it goes out of scope.
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

private:
    OsSpinLock *m_pu64Lock;
};
} // namespace

// All level flags start false, so Unload on an object that never loaded an engine finds nothing to
// end and sends no task.
CMartenInterface::CMartenInterface()
    : m_osxml(), m_osxmltask(nullptr, OS_XMLTASK_MINSIZE), m_u64Lock(0), m_posfileLibrary(nullptr), m_pfnEntry(nullptr),
      m_szTemplate(s_szReplyTemplate), m_blTemplateBound(false), m_i32TaskCounter(0), m_eossts(OS_STS_SUCCESS), m_szText(),
      m_szReportImage(), m_szInquiryEnumId(), m_szInquiryStringId(), m_szIllumination(), m_ai32Version(), m_szVersionText(),
      m_blInterfaceOpen(false), m_blSessionBegun(false), m_blResourceBegun(false), m_blScanBegun(false), m_blSetupBegun(false)
{
}

// Unload comes first because the replies to its ending tasks are still dispatched through m_osxml;
// the callbacks may be unbound only after that.
CMartenInterface::~CMartenInterface()
{
    Unload();
    m_osxml.DispatchUnload();
}

// The stamp is 20 digits from year to milliseconds, the last six being the milliseconds: 5 March
// 2024, 14:07:09 and 42 ms gives 20240305140709000042. It is empty until the first OpenSession,
// and shared by all objects of the class.
const char *CMartenInterface::GetSessionStamp()
{
    return s_szSessionStamp;
}

// The engine reads where to log from the environment when it loads. The
// environment is changed only when its values differ: a queue sets it on the
// thread that starts the batch, so the pre-start thread that loads the engine
// finds it set and never writes the environment while other threads read it.
void CMartenInterface::SetEngineEnvironment(const char *a_szPath, char *a_szBase, uint64_t a_u64Base, char *a_szLogPath,
                                            uint64_t a_u64LogPath)
{
    // The base name names the engine's log folder and file.
    SStrCpy(a_szBase, a_u64Base, "marten");
    const char *pSlash = a_szPath ? strrchr(a_szPath, '/') : nullptr;
    // A file directly under the root, such as "/libmarten.so", has its slash at the start of the
    // path and keeps the default "marten". "/opt/engine/libmarten.so" gives "libmarten".
    if (pSlash && pSlash > a_szPath)
    {
        SStrCpy(a_szBase, a_u64Base, pSlash + 1);
        // Only the last extension is cut: "libmarten.so.2" becomes "libmarten.so".
        char *pDot = strrchr(a_szBase, '.');
        if (pDot)
        {
            *pDot = 0;
        }
    }

    // Without a log folder the engine gets none: a bare base name would put its
    // log at the root of the file system.
    OsFilePathCopy(a_szLogPath, a_u64LogPath, g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "");
    // With a log folder set, the engine gets a subfolder of it named after the library's base
    // name; Load looks for the earlier log in that same place.
    if (a_szLogPath[0])
    {
        OsFilePathAppend(a_szLogPath, a_u64LogPath, a_szBase);
    }
    const char *szLogPathNow = getenv("MARTEN_LOGPATH");
    if (!szLogPathNow || strcmp(szLogPathNow, a_szLogPath))
    {
        OsCfgSetEnv("MARTEN_LOGPATH", a_szLogPath);
    }
    const char *szLogFileNow = getenv("MARTEN_LOGFILE");
    if (!szLogFileNow || strcmp(szLogFileNow, a_szBase))
    {
        OsCfgSetEnv("MARTEN_LOGFILE", a_szBase);
    }
}

// Loads the library, finds its entry function and binds the reply callbacks. Each failure goes
// through Unload, so a false return leaves no library and no entry pointer behind. No task is sent
// to the new engine yet; that begins with OpenSession.
bool CMartenInterface::Load(const char *a_szPath)
{
    // An engine loaded before is closed first, while its entry pointer is still valid, so that it
    // still gets the ending tasks of its open levels.
    Unload();
    if (!a_szPath || !OsFileExists(a_szPath))
    {
        OSLOG(1, "marten library not found <%s>", a_szPath ? a_szPath : "");
        Unload();
        return false;
    }

    char szBase[64];
    char szLogPath[512];
    SetEngineEnvironment(a_szPath, szBase, sizeof(szBase), szLogPath, sizeof(szLogPath));
    SStrCpy(m_szText, sizeof(m_szText), szBase);

    // The engine's log of an earlier load is kept under the stamp of its session.
    char szLog[512];
    SStrPrintf(szLog, sizeof(szLog), "%s/%s.xml", szLogPath, szBase);
    if (szLogPath[0] && OsFileExists(szLog))
    {
        char szBackup[560];
        // The stamp is still that of the previous session, since OpenSession sets a new one only
        // after Load. The old log "libmarten.xml" becomes "libmarten.xml_" followed by the stamp
        // and ".xml".
        SStrPrintf(szBackup, sizeof(szBackup), "%s_%s.xml", szLog, s_szSessionStamp);
        if (OsFileMove(szLog, szBackup) != OS_STS_SUCCESS)
        {
            // A log that cannot be moved does not stop the load.
            OSLOG(1, "cannot rename log, so it won't be backed up <%s> to <%s>", szLog, szBackup);
        }
    }

    m_posfileLibrary = OsMemNew(COsFile);
    if (!m_posfileLibrary || m_posfileLibrary->SharedLibraryLoad(a_szPath, OS_FILE_LIBRARY_LOAD, nullptr, OS_FILE_LIBRARY_ALTEREDSEARCHPATH) != OS_STS_SUCCESS)
    {
        OSLOG(1, "LoadLibrary <%s> could not find or load DLL file...", a_szPath);
        Unload();
        return false;
    }
    m_pfnEntry = (MrtEntryFunction)m_posfileLibrary->SharedLibraryGetProc("MrtEntry", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
    if (!m_pfnEntry)
    {
        OSLOG(1, "Unable to find entry point");
        Unload();
        return false;
    }
    // The binding belongs to this object and not to the library, so it outlives Unload, and a
    // later Load with another path skips this block.
    if (!m_blTemplateBound)
    {
        EOSSTS eossts = m_osxml.DispatchAddObject("this", "CMartenInterface", this);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "DispatchAddObject failed...<%d>", (int)eossts);
            Unload();
            return false;
        }
        eossts = m_osxml.DispatchLoad(m_szTemplate);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "DispatchLoad failed...<%d>", (int)eossts);
            // m_blTemplateBound is still false here, so a later Load tries the binding again.
            m_osxml.DispatchUnload();
            Unload();
            return false;
        }
        m_blTemplateBound = true;
    }
    OSLOG(4, "marten - opened");
    return true;
}

// The order matters: the ending tasks need the entry pointer, and the pointer leads into the
// library, so it is cleared before the library is freed. Calling it again is harmless, as the
// flags and pointers are already cleared.
void CMartenInterface::Unload()
{
    SetupEnd();
    CloseSession();
    m_pfnEntry = nullptr;
    if (m_posfileLibrary)
    {
        m_posfileLibrary->SharedLibraryFree();
        OsMemDelete(m_posfileLibrary);
        m_posfileLibrary = nullptr;
    }
}

// Loads the GPU library for the length of one question and frees it again. It uses a file object
// of its own, so an engine held in m_posfileLibrary is not touched. A missing file, a failed load,
// a missing entry point and an exception all answer false.
bool CMartenInterface::GpuCheck(const char *a_szPath)
{
    if (!a_szPath || !OsFileExists(a_szPath))
    {
        OSLOG(1, "marten GPU library not found <%s>", a_szPath ? a_szPath : "");
        return false;
    }
    COsFile *posfile = OsMemNew(COsFile);
    if (!posfile)
    {
        return false;
    }
    bool blSupported = false;
    if (posfile->SharedLibraryLoad(a_szPath, OS_FILE_LIBRARY_LOAD, nullptr, OS_FILE_LIBRARY_ALTEREDSEARCHPATH) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Unable to load marten GPU. Make sure the NVIDIA driver is up-to-date and has nvml.dll <%s>", a_szPath);
    }
    else
    {
        auto pfn = (GpuSupportedEntryFunction)posfile->SharedLibraryGetProc("GpuSupportedEntry", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
        if (!pfn)
        {
            OSLOG(1, "Unable to find entry point");
        }
        else
        {
            try
            {
                // Exactly 1 means supported; any other number counts as no.
                blSupported = pfn() == 1;
            }
            catch (...)
            {
                OSLOG(1, "Unable to call entry point");
                blSupported = false;
            }
        }
    }
    posfile->SharedLibraryFree();
    OsMemDelete(posfile);
    return blSupported;
}

// Numbers the task, calls the engine and returns its reply text. It never returns null: a missing
// engine, an exception or a null answer yields the crash reply, whose status "fail" then runs
// through the same dispatch as a real answer, so callers need one error path only.
const char *CMartenInterface::SendTask(COsXmlTask *a_posxmltask)
{
    // The counter starts at 0 and is raised first, so the first task has id 1. It goes on counting
    // across sessions and loads.
    m_i32TaskCounter++;
    a_posxmltask->SetTaskId(m_i32TaskCounter);
    const bool blDump = g_poslog && g_poslog->GetLevel();
    if (blDump)
    {
        OSLOG(8, "<APP2MRT>%s</APP2MRT>", a_posxmltask->GetBuffer());
    }
    // Failure is the result until a callback says otherwise, so a reply without a status element
    // does not pass as the success of the task before it.
    m_eossts = OS_STS_FAILURE;
    const char *szReply = nullptr;
    if (!m_pfnEntry)
    {
        OSLOG(1, "marten not loaded");
        return s_szCrashReply;
    }
    errno = 0;
    try
    {
        szReply = m_pfnEntry(a_posxmltask->GetBuffer());
    }
    catch (...)
    {
        OSLOG(1, "Dll crashed...");
        return s_szCrashReply;
    }
    // Cleared again so that later code does not take an errno left by the engine for its own.
    errno = 0;
    if (!szReply)
    {
        OSLOG(1, "marten answered nothing");
        return s_szCrashReply;
    }
    if (blDump)
    {
        OSLOG(8, "<MRT2APP>%s</MRT2APP>", szReply);
    }
    return szReply;
}

// The parser's result tells only whether the reply could be read; what the engine said is in
// m_eossts, set by the callbacks during the call. An unreadable reply overrides it with the
// parser's error.
EOSSTS CMartenInterface::DispatchReply(const char *a_szReply)
{
    const EOSSTS eossts = m_osxml.DocumentLoadAndDispatch(a_szReply, nullptr);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "DocumentLoadAndDispatch failed...<%d>", (int)eossts);
        m_eossts = eossts;
    }
    return m_eossts;
}

// Sends a task made of one empty element, such as getoutput or scanend, and returns the engine's
// status for it.
EOSSTS CMartenInterface::SimpleTask(const char *a_szName)
{
    m_osxmltask.TaskBegin(0, 0, nullptr);
    m_osxmltask.TagOpen(a_szName, 1);
    m_osxmltask.TagClose(a_szName);
    m_osxmltask.TaskEnd();
    return DispatchReply(SendTask(&m_osxmltask));
}

// Sends a ready-made document as the body of a task. It returns OS_STS_BADARG for a document that
// is refused and OS_STS_OVERFLOW for one that does not fit, both without calling the engine;
// otherwise the result is the engine's status.
EOSSTS CMartenInterface::DocumentTask(const char *a_szDocument, const char *a_szRoot)
{
    // The document may come from a file: only one whole element of the
    // expected name goes in, so that nothing in it can change the task.
    COsXml osxml;
    char szRoot[64] = {};
    // The checks run left to right, and a null document stops at the first. A setinput element
    // followed by a scanend element fails at the last check, because the root has a sibling;
    // without it the second element would reach the engine as a command.
    bool blOne = a_szDocument && osxml.DocumentLoad(a_szDocument) == OS_STS_SUCCESS && osxml.NodeReset() == OS_STS_SUCCESS &&
                 osxml.NodeGetName(szRoot, sizeof(szRoot)) == OS_STS_SUCCESS && strcmp(szRoot, a_szRoot) == 0 &&
                 osxml.NodeNextSibling() != OS_STS_SUCCESS;
    if (!blOne)
    {
        OSLOG(1, "<%s> document refused, it is not one <%s> element", a_szRoot, a_szRoot);
        m_eossts = OS_STS_BADARG;
        return m_eossts;
    }
    m_osxmltask.TaskBegin(0, 0, nullptr);
    // The text goes in unescaped, as it is markup itself; that is why the check above has to come
    // first.
    m_osxmltask.TagAddRaw(a_szDocument, strlen(a_szDocument), 0);
    m_osxmltask.TaskEnd();
    // The builder's calls are not checked one by one; its failure is asked for once here, before
    // an incomplete task could be sent.
    if (m_osxmltask.GetFailed(true))
    {
        OSLOG(1, "<%s> document does not fit the task", a_szRoot);
        m_eossts = OS_STS_OVERFLOW;
        return m_eossts;
    }
    return DispatchReply(SendTask(&m_osxmltask));
}

EOSSTS CMartenInterface::ImageEndTask(const char *a_szImageName)
{
    m_osxmltask.TaskBegin(0, 0, nullptr);
    m_osxmltask.TagOpen("imageend", 1);
    m_osxmltask.TagAdd("imagefilename", a_szImageName, false, true);
    m_osxmltask.TagClose("imageend");
    m_osxmltask.TaskEnd();
    return DispatchReply(SendTask(&m_osxmltask));
}

// Opens the interface and the session, then asks for the engine's abilities and version. It
// succeeds only if the inquiry reported the illumination "fadgi". Every other way out leaves the
// block by break or falls through to CloseSession, which ends just the levels that were opened.
bool CMartenInterface::OpenSession()
{
    OsTimeRecord ostimerecord;
    OsTimeGetLocal(&ostimerecord, 0, nullptr);
    SStrPrintf(s_szSessionStamp, sizeof(s_szSessionStamp), "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d%6.6d", (int)ostimerecord.wYear,
               (int)ostimerecord.wMonth, (int)ostimerecord.wDay, (int)ostimerecord.wHour, (int)ostimerecord.wMinute,
               (int)ostimerecord.wSecond, (int)ostimerecord.wMilliseconds);
    // The inquiry callback accepts one illumination and treats another as an error, so the value
    // of an earlier session must be gone before querysupport runs.
    m_szIllumination[0] = 0;
    m_ai32Version[0] = 0;
    m_szVersionText[0] = 0;

    EOSSTS eossts;
    do
    {
        m_osxmltask.TaskBegin(0, 0, nullptr);
        m_osxmltask.TagOpen("interfaceopen", 1);
        m_osxmltask.TagAdd("callername", "folio");
        m_osxmltask.TagAdd("versioncallername", "2.17");
        m_osxmltask.TagAdd("usesession", "true");
        m_osxmltask.TagAdd("inherit", "true");
        m_osxmltask.TagClose("interfaceopen");
        m_osxmltask.TaskEnd();
        eossts = DispatchReply(SendTask(&m_osxmltask));
        // Set before the status is looked at, so interfaceclose is sent even after a failed
        // interfaceopen. The session flag below is set only on success.
        m_blInterfaceOpen = true;
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<interfaceopen> failed <%d>", (int)eossts);
            break;
        }

        m_osxmltask.TaskBegin(0, 0, nullptr);
        m_osxmltask.TagOpen("sessionbegin", 1);
        m_osxmltask.TagAdd("imageendmode", "true");
        m_osxmltask.TagAdd("eolmode", "none");
        m_osxmltask.TagAdd("language", "en_usa");
        m_osxmltask.TagClose("sessionbegin");
        m_osxmltask.TaskEnd();
        eossts = DispatchReply(SendTask(&m_osxmltask));
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<sessionbegin> failed <%d>", (int)eossts);
            break;
        }
        m_blSessionBegun = true;

        eossts = SimpleTask("querysupport");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<querysupport> failed <%d>", (int)eossts);
            break;
        }
        eossts = SimpleTask("getversion");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<getversion> failed <%d>", (int)eossts);
            break;
        }
        // m_szIllumination was filled by the callbacks during querysupport; it is still empty if
        // the engine named none.
        if (strcmp(m_szIllumination, "fadgi") == 0)
        {
            OSLOG(4, "marten - session started");
            return true;
        }
        OSLOG(1, "Unsupported marten");
        OSLOG(1, "bad marten");
    } while (false);
    CloseSession();
    return false;
}

// Returns 0 when the scan runs, -1 when the setup failed and 1 when the engine refused
// resourcebegin or scanbegin. The setup needs the resource and must be finished before scanbegin.
// On failure StopScan ends the resource if it was begun, so the caller has nothing to undo.
int CMartenInterface::StartScan(CBatchSettings *a_pbatchsettings)
{
    EOSSTS eossts = SimpleTask("resourcebegin");
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<resourcebegin> failed <%d>", (int)eossts);
        StopScan();
        return 1;
    }
    m_blResourceBegun = true;
    if (!Setup(a_pbatchsettings))
    {
        StopScan();
        return -1;
    }
    m_osxmltask.TaskBegin(0, 0, nullptr);
    m_osxmltask.TagOpen("scanbegin", 1);
    m_osxmltask.TagAdd("imagebuffercount", "6");
    m_osxmltask.TagClose("scanbegin");
    m_osxmltask.TaskEnd();
    eossts = DispatchReply(SendTask(&m_osxmltask));
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<scanbegin> failed <%d>", (int)eossts);
        StopScan();
        return 1;
    }
    m_blScanBegun = true;
    OSLOG(4, "marten - scan started");
    return 0;
}

// Sends setupbegin, then the configuration, camera and window documents one at a time, then
// setupend. The first document that fails ends the setup and gives false; the engine's setup is
// closed on that path too.
bool CMartenInterface::Setup(CBatchSettings *a_pbatchsettings)
{
    if (!a_pbatchsettings || !a_pbatchsettings->m_pXmlSettings)
    {
        OSLOG(1, "<setupbegin> no batch settings");
        return false;
    }
    CXmlSettings *pxmlsettings = a_pbatchsettings->m_pXmlSettings;
    char szPackages[600];
    GetPackagesFolder(szPackages, sizeof(szPackages), false);

    // Texts of the batch settings may come from a file: the builder escapes them.
    m_osxmltask.TaskBegin(0, 0, nullptr);
    m_osxmltask.TagOpen("setupbegin", 1);
    m_osxmltask.TagOpen("adfinfo", 2);
    m_osxmltask.TagAdd("illumination", a_pbatchsettings->m_szIllumination);
    m_osxmltask.TagClose("adfinfo");
    m_osxmltask.TagOpen("fadgiinfo", 2);
    m_osxmltask.TagAdd("serialnumber", a_pbatchsettings->m_szSerialNumber);
    m_osxmltask.TagAdd("versionfadgi", "3");
    m_osxmltask.TagAdd("packagedirectory", szPackages, false, true);
    m_osxmltask.TagAdd("outputcolorspace", a_pbatchsettings->m_bAdobeRgb ? "adobergb" : "prophotorgb");
    m_osxmltask.TagClose("fadgiinfo");
    m_osxmltask.TagAdd("setupscan", "true");
    m_osxmltask.TagClose("setupbegin");
    m_osxmltask.TaskEnd();
    EOSSTS eossts = DispatchReply(SendTask(&m_osxmltask));
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<setupbegin> failed <%d>", (int)eossts);
        return false;
    }
    // From here on an end is owed: SetupEnd sends nothing while this flag is false.
    m_blSetupBegun = true;

    struct Step
    {
        const char *szDocument;
        const char *szRoot;
        const char *szMessage;
    };
    // The engine gets the documents in this order. All eight texts are fetched before the first is
    // sent, so they must stay valid until the loop ends. Each message is used as a format and must
    // hold exactly one number placeholder.
    const Step astep[] = {
        {pxmlsettings->GetSetConfig(), "setconfig", "<setconfig> failed <%d>"},
        {pxmlsettings->GetCreateCameraFront(nullptr), "createcamera", "<createcamera> front failed <%d>"},
        {pxmlsettings->GetCreateCameraRear(nullptr), "createcamera", "<createcamera> rear failed <%d>"},
        {pxmlsettings->GetWindowFrontColor(nullptr), "windowadd", "<windowadd> front color failed <%d>"},
        {pxmlsettings->GetWindowFrontBitonal(nullptr), "windowadd", "<windowadd> front bitonal failed <%d>"},
        {pxmlsettings->GetWindowRearColor(nullptr), "windowadd", "<windowadd> rear color failed <%d>"},
        {pxmlsettings->GetWindowRearBitonal(nullptr), "windowadd", "<windowadd> rear bitonal failed <%d>"},
        {pxmlsettings->GetSetWindowOrder(), "setwindoworder", "<setwindoworder> failed <%d>"},
    };
    for (size_t i = 0; i < sizeof(astep) / sizeof(astep[0]); i++)
    {
        const Step &step = astep[i];
        // The set-configuration and window-order documents always go; the others when enabled.
        const bool blAlways = i == 0 || i == sizeof(astep) / sizeof(astep[0]) - 1;
        // Of the eight entries, 0 and 7 are the ones that always go. A null text at 1 to 6 means
        // that the camera or window is not enabled, and the entry is skipped.
        if (!blAlways && !step.szDocument)
        {
            continue;
        }
        // A null text of a required document goes on as an empty one. That has no root element, so
        // DocumentTask refuses it and the setup fails instead of going on without it.
        eossts = DocumentTask(step.szDocument ? step.szDocument : "", step.szRoot);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, step.szMessage, (int)eossts);
            SetupEnd();
            return false;
        }
    }
    if (!SetupEnd())
    {
        return false;
    }
    OSLOG(4, "marten - setup started");
    return true;
}

// Ends an open setup and answers true at once if there is none. It takes the engine lock itself,
// so it must not be called with the lock held.
bool CMartenInterface::SetupEnd()
{
    EngineLock enginelock(&m_u64Lock);
    if (!m_blSetupBegun)
    {
        return true;
    }
    // Cleared before the task is sent, so a refused setupend is not repeated by the SetupEnd in
    // Unload.
    m_blSetupBegun = false;
    m_osxmltask.TaskBegin(0, 0, nullptr);
    m_osxmltask.TagOpen("setupend", 1);
    m_osxmltask.TagAdd("cancel", "false");
    m_osxmltask.TagClose("setupend");
    m_osxmltask.TaskEnd();
    const EOSSTS eossts = DispatchReply(SendTask(&m_osxmltask));
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<setupend> failed <%d>", (int)eossts);
        return false;
    }
    return true;
}

// Submits one image and collects its output under a single hold of the lock, so no other thread's
// task comes between the two. SubmitImage and CollectImage do the same in two steps and leave the
// engine free in between.
EOSSTS CMartenInterface::ProcessImage(const char *a_szSetInput, char *a_szReportImage, uint64_t a_u64ReportImage)
{
    EngineLock enginelock(&m_u64Lock);
    if (!a_szReportImage || a_u64ReportImage == 0)
    {
        OSLOG(1, "<setinput> no place for the output report");
        return OS_STS_BADARG;
    }
    // Emptied before anything can fail in the engine, so a failed submission leaves no report of
    // an earlier image in the caller's buffer.
    a_szReportImage[0] = 0;
    const EOSSTS eossts = SubmitImageLocked(a_szSetInput);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    return CollectImageLocked(a_szReportImage, a_u64ReportImage);
}

EOSSTS CMartenInterface::SubmitImage(const char *a_szSetInput)
{
    EngineLock enginelock(&m_u64Lock);
    return SubmitImageLocked(a_szSetInput);
}

// Lets waiting imageend calls go first, then collects the output under the lock.
EOSSTS CMartenInterface::CollectImage(char *a_szReportImage, uint64_t a_u64ReportImage)
{
    // The spin lock keeps no order, so a collection could otherwise overtake an imageend already
    // waiting for it. With two waiting, the wait for 2 returns when the count drops to 1, the loop
    // waits again on 1 and leaves at 0. An imageend that arrives later competes for the lock as
    // usual.
    for (int32_t i32 = m_i32ImageEndsWaiting.load(); i32 != 0; i32 = m_i32ImageEndsWaiting.load())
    {
        m_i32ImageEndsWaiting.wait(i32);
    }
    EngineLock enginelock(&m_u64Lock);
    if (!a_szReportImage || a_u64ReportImage == 0)
    {
        OSLOG(1, "<getoutput> no place for the output report");
        return OS_STS_BADARG;
    }
    a_szReportImage[0] = 0;
    return CollectImageLocked(a_szReportImage, a_u64ReportImage);
}

EOSSTS CMartenInterface::SubmitImageLocked(const char *a_szSetInput)
{
    if (!m_blScanBegun)
    {
        OSLOG(1, "scan session not started");
        return OS_STS_FAILURE;
    }
    const EOSSTS eossts = DocumentTask(a_szSetInput, "setinput");
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<setinput> failed <%d>", (int)eossts);
    }
    return eossts;
}

// Asks for output twice: the first getoutput must bring the image, the second must answer that
// there is no more. For one image the first reply fills m_szReportImage and the second gives
// OS_STS_NOTFOUND, which is the good outcome here.
EOSSTS CMartenInterface::CollectImageLocked(char *a_szReportImage, uint64_t a_u64ReportImage)
{
    if (!m_blScanBegun)
    {
        OSLOG(1, "scan session not started");
        return OS_STS_FAILURE;
    }
    // Emptied so that a reply without an image element is seen as such, and not read as the image
    // before it.
    m_szReportImage[0] = 0;
    EOSSTS eossts = SimpleTask("getoutput");
    if (eossts != OS_STS_SUCCESS || !m_szReportImage[0])
    {
        OSLOG(1, "<getoutput> failed <%d>", (int)eossts);
        // A success status without a report is still a failure, since there is no image to hand
        // back.
        return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAILURE;
    }
    SStrCpy(a_szReportImage, a_u64ReportImage, m_szReportImage);
    m_szReportImage[0] = 0;
    eossts = SimpleTask("getoutput");
    if (eossts == OS_STS_NOTFOUND)
    {
        OSLOG(4, "marten - image processed");
        // The image is now held by the engine until its imageend; ImageEnd counts it down again,
        // and WakeWhenOutputsEnded looks at this count.
        m_i32OutputsOpen++;
        return OS_STS_SUCCESS;
    }
    OSLOG(1, "<getoutput> didn't return endoflist");
    // Both images are ended on the engine; a second image where one belongs
    // has no place in the batch, so the image fails rather than lose it quietly.
    const bool blSecondImage = eossts == OS_STS_SUCCESS && m_szReportImage[0];
    // Copied because the imageend replies below are dispatched into the same members. The buffer
    // has the size of the member, so the copy is not cut short.
    char szSecond[sizeof(m_szReportImage)];
    SStrCpy(szSecond, sizeof(szSecond), m_szReportImage);
    char szName[512];
    if (!COsXml::GetTagValue(a_szReportImage, "<imagefilename>", "</imagefilename>", szName, sizeof(szName), true, false))
    {
        szName[0] = 0;
    }
    eossts = ImageEndTask(szName);
    if (eossts == OS_STS_SUCCESS && szSecond[0])
    {
        if (!COsXml::GetTagValue(szSecond, "<imagefilename>", "</imagefilename>", szName, sizeof(szName), true, false))
        {
            szName[0] = 0;
        }
        eossts = ImageEndTask(szName);
    }
    if (blSecondImage)
    {
        OSLOG(1, "<getoutput> returned a second image, refused <%s>", szName);
        SetExitCode(s_i32ExitSecondImage, false);
        // The first report was already copied to the caller; it is emptied so that the refused
        // image is not taken for a result.
        a_szReportImage[0] = 0;
        return OS_STS_FAILURE;
    }
    return eossts;
}

// Ends one image on the engine, counts it off and wakes the registered thread when no output is
// left open. The result tells whether the engine accepted the imageend; the counting and waking
// happen in both cases.
bool CMartenInterface::ImageEnd(const char *a_szReportImage)
{
    bool blOk = false;
    {
        // Raised before the lock is asked for, so that CollectImage sees the wait, and lowered
        // only once the lock is held. A collection let through by the notification then still has
        // to wait for the lock until this imageend is done.
        m_i32ImageEndsWaiting++;
        EngineLock enginelock(&m_u64Lock);
        m_i32ImageEndsWaiting--;
        m_i32ImageEndsWaiting.notify_all();
        blOk = ImageEndLocked(a_szReportImage);
    }
    // The output is ended either way (a refused imageend ends the batch); a
    // collection waiting for it may go on.
    int32_t i32Open = m_i32OutputsOpen.load();
    // Counts down but never below zero, even if StopScan sets the count to 0 meanwhile: a failed
    // exchange reloads i32Open and the condition is checked again.
    while (i32Open > 0 && !m_i32OutputsOpen.compare_exchange_weak(i32Open, i32Open - 1))
    {
    }
    // i32Open holds the count from before the step. From 3 to 2 nobody is woken; from 1 to 0, or
    // when it was already 0, the thread is.
    if (i32Open <= 1)
    {
        // Taking the pointer out in one step means that one registration gets at most one signal,
        // even when two imageend calls arrive here together.
        COsThread *posthread = m_posthreadOutputsEnded.exchange(nullptr);
        if (posthread)
        {
            posthread->Signal(1);
        }
    }
    return blOk;
}

bool CMartenInterface::ImageEndLocked(const char *a_szReportImage)
{
    if (!m_blScanBegun)
    {
        OSLOG(1, "scan session not started");
        return false;
    }
    // Without a report or a file name in it, the imageend is still sent, with an empty name.
    // m_szText is a shared work buffer: Load keeps the library's base name in it until the first
    // call here.
    if (!a_szReportImage ||
        !COsXml::GetTagValue(a_szReportImage, "<imagefilename>", "</imagefilename>", m_szText, sizeof(m_szText), true, false))
    {
        m_szText[0] = 0;
    }
    const EOSSTS eossts = ImageEndTask(m_szText);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "<imageend> failed <%d>", (int)eossts);
        return false;
    }
    OSLOG(4, "marten - image end %s", m_szText);
    return true;
}

// Returns true if outputs are still open and the thread will be signalled when the last one ends,
// and false if there is nothing to wait for. There is one slot, so a second registration replaces
// the first.
bool CMartenInterface::WakeWhenOutputsEnded(COsThread *a_posthread)
{
    // Registered before the count is looked at again: an imageend that ends
    // the last output after this look finds the thread and signals it.
    m_posthreadOutputsEnded.store(a_posthread);
    if (m_i32OutputsOpen.load() > 0)
    {
        return true;
    }
    // The last imageend may have taken the pointer between the two steps above, so a caller that
    // gets false must cope with a signal that has been sent as well.
    m_posthreadOutputsEnded.store(nullptr);
    return false;
}

// Ends the scan and then the resource, each only if it was begun. A refused scanend does not keep
// resourceend from being sent; the result is false if either failed. With nothing begun it sends
// no task and returns true.
bool CMartenInterface::StopScan()
{
    EngineLock enginelock(&m_u64Lock);
    bool blOk = true;
    if (m_blScanBegun)
    {
        // Cleared before the task, so the end is sent once even if it fails, and submissions and
        // collections that get the lock afterwards are turned away with "scan session not
        // started".
        m_blScanBegun = false;
        // The scan's end ends every output it still holds.
        m_i32OutputsOpen.store(0);
        const EOSSTS eossts = SimpleTask("scanend");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<scanend> failed <%d>", (int)eossts);
            blOk = false;
        }
    }
    if (m_blResourceBegun)
    {
        m_blResourceBegun = false;
        const EOSSTS eossts = SimpleTask("resourceend");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<resourceend> failed <%d>", (int)eossts);
            blOk = false;
        }
    }
    OSLOG(4, "marten - scan stopped %d", blOk ? 1 : 0);
    return blOk;
}

// Ends scan, resource, session and interface, the reverse of their opening. Every level that was
// begun gets its end, whatever the ones before it answered, and one failure makes the result
// false.
bool CMartenInterface::CloseSession()
{
    // StopScan takes and releases the lock itself, so it has to run before the lock is taken here.
    bool blOk = StopScan();
    EngineLock enginelock(&m_u64Lock);
    bool blClosed = true;
    if (m_blSessionBegun)
    {
        m_blSessionBegun = false;
        const EOSSTS eossts = SimpleTask("sessionend");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<sessionend> failed <%d>", (int)eossts);
            blClosed = false;
        }
    }
    if (m_blInterfaceOpen)
    {
        m_blInterfaceOpen = false;
        const EOSSTS eossts = SimpleTask("interfaceclose");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "<interfaceclose> failed <%d>", (int)eossts);
            blClosed = false;
        }
    }
    OSLOG(4, "marten - session stopped %d", blClosed ? 1 : 0);
    return blOk && blClosed;
}

// ---------------------------------------------------------------------------
// Reply callbacks

EOSSTS CMartenInterface::CMartenInterface_EnterReportstatusStatus(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    const char *sz = Text(a_posxmlcallback);
    if (strcmp(sz, "success") == 0)
    {
        p->m_eossts = OS_STS_SUCCESS;
    }
    else if (strcmp(sz, "endofoutput") == 0)
    {
        p->m_eossts = OS_STS_NOTFOUND;
        OSLOG(4, "end of output");
    }
    else
    {
        p->m_eossts = strcmp(sz, "criticalerror") == 0 ? OS_STS_CRITICAL : OS_STS_FAILURE;
        OSLOG(1, "Failed status %s", sz);
    }
    // The callbacks return success even for a bad status, as their return value is about the
    // parsing; the engine's verdict travels in m_eossts.
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryEnum(OsXmlCallback *a_posxmlcallback)
{
    // Cleared at the start of each enum element, so a value without an id is not credited to the
    // id of the enum before it.
    Client(a_posxmlcallback)->m_szInquiryEnumId[0] = 0;
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryEnumId(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    SStrCpy(p->m_szInquiryEnumId, sizeof(p->m_szInquiryEnumId), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryEnumValue(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    // The id element has to come before the value in the reply, as the value is judged by the id
    // stored last. Enums with other ids are passed over.
    if (strcmp(p->m_szInquiryEnumId, "illumination") != 0)
    {
        return OS_STS_SUCCESS;
    }
    if (!p->m_szIllumination[0])
    {
        SStrCpy(p->m_szIllumination, sizeof(p->m_szIllumination), Text(a_posxmlcallback));
    }
    else
    {
        OSLOG(1, "Too many illuminations %s %s", p->m_szIllumination, Text(a_posxmlcallback));
        // This overrides the success that the status element set earlier in the same reply, so
        // querysupport fails and OpenSession closes the session.
        p->m_eossts = OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryString(OsXmlCallback *a_posxmlcallback)
{
    Client(a_posxmlcallback)->m_szInquiryStringId[0] = 0;
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryStringId(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    SStrCpy(p->m_szInquiryStringId, sizeof(p->m_szInquiryStringId), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

// The template names this handler, so it has to exist, but string values are not kept.
EOSSTS CMartenInterface::CMartenInterface_EnterReportinquiryStringValue(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportversionVersionnumber(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    // Splits the text into the four numbers of m_ai32Version.
    StrVersionParse(Text(a_posxmlcallback), &p->m_ai32Version[0], &p->m_ai32Version[1], &p->m_ai32Version[2], &p->m_ai32Version[3]);
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportversionVersionText(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    SStrCpy(p->m_szVersionText, sizeof(p->m_szVersionText), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS CMartenInterface::CMartenInterface_EnterReportimage(OsXmlCallback *a_posxmlcallback)
{
    CMartenInterface *p = Client(a_posxmlcallback);
    // The tags are put back around the element's content, so the report can be handed on as an
    // element of its own. A report that does not fit is dropped whole instead of being cut, and
    // CollectImageLocked then sees an empty one and fails the image.
    if (SStrPrintf(p->m_szReportImage, sizeof(p->m_szReportImage), "<reportimage>%s</reportimage>\r\n", Text(a_posxmlcallback)) < 0)
    {
        p->m_szReportImage[0] = 0;
    }
    return OS_STS_SUCCESS;
}
