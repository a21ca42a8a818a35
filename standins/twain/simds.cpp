// The simulated scanner: a TWAIN data source whose pages come from a SANE
// device through libsane (the "test" backend by default) or from the image
// files of a feeder folder, with the scanner maker's own triplets (extended image
// information with the image's <reportimage>, raw status, driver settings as
// custom data, profiles, page count and no-wait capabilities) and the faults
// of a real scanner on request.
//
// Its settings are read at every opening and every enabling from the file
// beside it with the extension ".conf" (one "key=value" a line, see the
// README), and the faults also from TWAINSIM_FAULTS.
//
// Its settings window (MSG_ENABLEDSUIONLY) is a Qt dialog of its own, made on
// the thread of the process's Qt application, as a real driver makes its
// window on the thread of the application's event loop.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sane/sane.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "twaindefs.h"

namespace
{
struct Page
{
    std::vector<uint8_t> vu8Data;
    int32_t i32Width = 0;
    int32_t i32Height = 0;
    int16_t i16Bpp = 8;
    uint16_t u16Compression = TWCP_NONE;
    uint32_t u32BytesPerRow = 0;
};

enum class Fault
{
    NONE,
    JAM,
    DOUBLEFEED,
    NOPAPER,
    BUSY,
    CANCEL,
    EARLY,
    GONE,
    HOLD
};

struct Profile
{
    std::string strName;
    uint16_t u16State = 0;
};

class Source
{
public:
    std::mutex mutex;
    int iState = 3;
    TW_IDENTITY twidentityApp{};
    TW_ENTRYPOINT twentrypoint{};
    TW_UINT16 u16Condition = TWCC_SUCCESS;
    std::string strRawStatus;
    bool blSimulation = false;
    std::map<std::string, std::string> mapConf;

    // Capabilities.
    uint32_t u32AutoScan = 0;
    uint32_t u32NoWait = 0;
    uint32_t u32PageCount = 0;
    uint32_t u32Indicators = 1;
    uint16_t u16XferMech = TWSX_NATIVE;
    bool blDeviceOnline = true;

    // The scan.
    std::vector<Page> vpageFeeder;   // the distinct pages of a feeder folder
    std::vector<size_t> vsizetPage;  // per image of the scan: its feeder page
    std::vector<int32_t> vi32Sheet;
    std::vector<int32_t> vi32Side;
    size_t sizetCurrent = 0;   // the image being transferred
    uint32_t u32Sent = 0;      // its bytes already sent
    size_t sizetEnd = 0;       // images fed before the feeder stops
    bool blStopFeeder = false;
    bool blXferDone = false;
    std::map<int32_t, Fault> mapFault;
    bool blFaultDone = false;
    bool blHoldDone = false;
    // Once a held request was let go: milliseconds every later request takes
    // ("holdthenms=").
    int iThenMs = 0;
    // The device event of "deviceevent=" went out in this scan.
    bool blDeviceEventDone = false;
    std::vector<Profile> vprofile;
    // The settings window's session: each window, and each end of the state
    // it belongs to, moves it on, so a window that closes late tells no one.
    uint64_t u64UiSession = 0;
    bool blUiWindow = false; // a window was asked for in this state 5

    // Pages from SANE: one device opened for the scan, each side acquired
    // when its transfer begins.
    bool blSane = false;
    SANE_Handle hsane = nullptr;
    bool blSaneInit = false;
    Page pageSane;
    size_t sizetSane = SIZE_MAX; // the image pageSane holds
    std::string strSaneError;
    std::string strSaneConfig;    // this process's private configuration folder

    ~Source()
    {
        SaneEnd();
        if (!strSaneConfig.empty())
        {
            unlink((strSaneConfig + "/dll.conf").c_str());
            unlink((strSaneConfig + "/test.conf").c_str());
            rmdir(strSaneConfig.c_str());
        }
    }

    std::string Conf(const char *a_szKey, const char *a_szDefault)
    {
        auto it = mapConf.find(a_szKey);
        return it == mapConf.end() ? a_szDefault : it->second;
    }
    int ConfInt(const char *a_szKey, int a_iDefault)
    {
        auto it = mapConf.find(a_szKey);
        return it == mapConf.end() ? a_iDefault : atoi(it->second.c_str());
    }

    static void Anchor() {}

    void ReadConf()
    {
        mapConf.clear();
        Dl_info dlinfo{};
        if (!dladdr((void *)&Anchor, &dlinfo) || !dlinfo.dli_fname)
        {
            return;
        }
        std::string strPath = dlinfo.dli_fname;
        if (strPath.size() > 3 && strPath.compare(strPath.size() - 3, 3, ".ds") == 0)
        {
            strPath.resize(strPath.size() - 3);
        }
        std::ifstream ifs(strPath + ".conf");
        std::string strLine;
        while (std::getline(ifs, strLine))
        {
            const size_t pos = strLine.find('=');
            if (pos != std::string::npos && strLine[0] != '#')
            {
                mapConf[strLine.substr(0, pos)] = strLine.substr(pos + 1);
            }
        }
    }

    void ReadFaults()
    {
        mapFault.clear();
        std::string str = Conf("faults", "");
        const char *szEnv = getenv("TWAINSIM_FAULTS");
        if (szEnv && szEnv[0])
        {
            str += std::string(str.empty() ? "" : ",") + szEnv;
        }
        std::stringstream ss(str);
        std::string strItem;
        static const std::map<std::string, Fault> s_map = {{"jam", Fault::JAM},     {"doublefeed", Fault::DOUBLEFEED}, {"nopaper", Fault::NOPAPER},
                                                           {"busy", Fault::BUSY},   {"cancel", Fault::CANCEL},         {"early", Fault::EARLY},
                                                           {"gone", Fault::GONE},   {"hold", Fault::HOLD}};
        while (std::getline(ss, strItem, ','))
        {
            const size_t pos = strItem.find(':');
            if (pos == std::string::npos)
            {
                continue;
            }
            auto it = s_map.find(strItem.substr(pos + 1));
            if (it != s_map.end())
            {
                mapFault[atoi(strItem.substr(0, pos).c_str())] = it->second;
            }
        }
    }

    void ReadProfiles()
    {
        vprofile.clear();
        std::stringstream ss(Conf("profiles", "Default,Archive,Photo"));
        std::string strItem;
        while (std::getline(ss, strItem, ','))
        {
            if (!strItem.empty())
            {
                vprofile.push_back(Profile{strItem, 0});
            }
        }
        const int iSelected = ConfInt("selected", 0);
        if (iSelected >= 0 && iSelected < (int)vprofile.size())
        {
            vprofile[iSelected].u16State = (uint16_t)ConfInt("selectedstate", 1);
        }
    }

    TW_UINT16 Fail(TW_UINT16 a_u16Condition)
    {
        u16Condition = a_u16Condition;
        return TWRC_FAILURE;
    }

    TW_HANDLE Alloc(uint32_t a_u32Size)
    {
        return twentrypoint.DSM_MemAllocate ? twentrypoint.DSM_MemAllocate(a_u32Size) : calloc(1, a_u32Size ? a_u32Size : 1);
    }

    // Notices go out after the source's lock is released: the manager may
    // hold its own lock while it calls into the source.
    std::vector<TW_UINT16> vu16Notice;
    void Notify(TW_UINT16 a_u16Msg, TW_IDENTITY *)
    {
        vu16Notice.push_back(a_u16Msg);
    }

    // Pages -------------------------------------------------------------

    static bool ReadFile(const std::string &a_strPath, std::vector<uint8_t> *a_pvu8)
    {
        std::ifstream ifs(a_strPath, std::ios::binary | std::ios::ate);
        if (!ifs)
        {
            return false;
        }
        const std::streamoff off = ifs.tellg();
        if (off < 0 || off > (std::streamoff)UINT32_MAX)
        {
            return false;
        }
        // In one read: a page of a few megabytes byte by byte costs more than the scan.
        a_pvu8->resize((size_t)off);
        ifs.seekg(0);
        return (bool)ifs.read((char *)a_pvu8->data(), off);
    }

    // Binary PBM, PGM and PPM with a maximum of 255, and JPEG.
    static bool LoadPage(const std::string &a_strPath, Page *a_ppage)
    {
        std::vector<uint8_t> vu8;
        if (!ReadFile(a_strPath, &vu8) || vu8.size() < 4)
        {
            return false;
        }
        if (vu8[0] == 0xFF && vu8[1] == 0xD8)
        {
            tjhandle tj = tjInitDecompress();
            int iWidth = 0, iHeight = 0, iSub = 0, iColorspace = 0;
            const bool blOk = tj && tjDecompressHeader3(tj, vu8.data(), (unsigned long)vu8.size(), &iWidth, &iHeight, &iSub, &iColorspace) == 0;
            if (tj)
            {
                tjDestroy(tj);
            }
            if (!blOk)
            {
                return false;
            }
            a_ppage->i32Width = iWidth;
            a_ppage->i32Height = iHeight;
            a_ppage->i16Bpp = iColorspace == TJCS_GRAY ? 8 : 24;
            a_ppage->u16Compression = TWCP_JPEG;
            a_ppage->u32BytesPerRow = 0;
            a_ppage->vu8Data = std::move(vu8);
            return true;
        }
        if (vu8[0] != 'P' || (vu8[1] != '4' && vu8[1] != '5' && vu8[1] != '6'))
        {
            return false;
        }
        const char cKind = (char)vu8[1];
        size_t pos = 2;
        int aiValue[3] = {};
        const int iValues = cKind == '4' ? 2 : 3;
        for (int i = 0; i < iValues; i++)
        {
            while (pos < vu8.size() && (isspace(vu8[pos]) || vu8[pos] == '#'))
            {
                if (vu8[pos] == '#')
                {
                    while (pos < vu8.size() && vu8[pos] != '\n')
                    {
                        pos++;
                    }
                }
                else
                {
                    pos++;
                }
            }
            while (pos < vu8.size() && isdigit(vu8[pos]) && aiValue[i] < 1000000)
            {
                aiValue[i] = aiValue[i] * 10 + (vu8[pos++] - '0');
            }
        }
        pos++;
        if (aiValue[0] <= 0 || aiValue[1] <= 0 || aiValue[0] > 65535 || aiValue[1] > 65535 || (iValues == 3 && aiValue[2] != 255))
        {
            return false;
        }
        a_ppage->i32Width = aiValue[0];
        a_ppage->i32Height = aiValue[1];
        a_ppage->i16Bpp = cKind == '4' ? 1 : (cKind == '5' ? 8 : 24);
        a_ppage->u32BytesPerRow = cKind == '4' ? (uint32_t)((aiValue[0] + 7) / 8) : (uint32_t)aiValue[0] * (cKind == '5' ? 1 : 3);
        const size_t sizetBytes = (size_t)a_ppage->u32BytesPerRow * (size_t)aiValue[1];
        if (pos > vu8.size() || vu8.size() - pos < sizetBytes)
        {
            return false;
        }
        a_ppage->vu8Data.assign(vu8.begin() + (long)pos, vu8.begin() + (long)(pos + sizetBytes));
        a_ppage->u16Compression = TWCP_NONE;
        return true;
    }

    // The JFIF segment says the scan's resolution, in dots per inch, as a
    // scanner's own JPEG does (the library writes no unit and a density of 1:1).
    static void SetJfifDensity(std::vector<uint8_t> &a_vu8, int a_iDpi)
    {
        static const uint8_t s_au8Jfif[] = {'J', 'F', 'I', 'F', 0};
        if (a_iDpi <= 0 || a_iDpi > 0xFFFF || a_vu8.size() < 18 || a_vu8[2] != 0xFF || a_vu8[3] != 0xE0 || ((a_vu8[4] << 8) | a_vu8[5]) < 16 ||
            memcmp(a_vu8.data() + 6, s_au8Jfif, sizeof(s_au8Jfif)) != 0)
        {
            return;
        }
        a_vu8[13] = 1;
        a_vu8[14] = a_vu8[16] = (uint8_t)(a_iDpi >> 8);
        a_vu8[15] = a_vu8[17] = (uint8_t)a_iDpi;
    }

    static bool Encode(Page *a_ppage, int a_iQuality, int a_iDpi)
    {
        if (a_ppage->u16Compression != TWCP_NONE || a_ppage->i16Bpp == 1)
        {
            return true;
        }
        tjhandle tj = tjInitCompress();
        if (!tj)
        {
            return false;
        }
        unsigned char *pu8Jpeg = nullptr;
        unsigned long ulSize = 0;
        const bool blGray = a_ppage->i16Bpp == 8;
        const int iResult = tjCompress2(tj, a_ppage->vu8Data.data(), a_ppage->i32Width, 0, a_ppage->i32Height, blGray ? TJPF_GRAY : TJPF_RGB, &pu8Jpeg,
                                        &ulSize, blGray ? TJSAMP_GRAY : TJSAMP_444, a_iQuality, 0);
        if (iResult == 0)
        {
            a_ppage->vu8Data.assign(pu8Jpeg, pu8Jpeg + ulSize);
            SetJfifDensity(a_ppage->vu8Data, a_iDpi);
            a_ppage->u16Compression = TWCP_JPEG;
            a_ppage->u32BytesPerRow = 0;
        }
        tjFree(pu8Jpeg);
        tjDestroy(tj);
        return iResult == 0;
    }

    // The largest page the scanner takes, in inches: the feeder's largest
    // page at the scanner's resolution, or the SANE area without a feeder.
    void PageInches(double *a_pdWidth, double *a_pdHeight)
    {
        const std::string strFolder = Conf("feeder", "");
        if (strFolder.empty())
        {
            *a_pdWidth = ConfInt("width", 80) / 25.4;
            *a_pdHeight = ConfInt("height", 100) / 25.4;
            return;
        }
        const int iDpi = std::max(1, ConfInt("dpi", 300));
        int32_t i32Width = 0;
        int32_t i32Height = 0;
        DIR *pdir = opendir(strFolder.c_str());
        while (pdir)
        {
            dirent *pdirent = readdir(pdir);
            if (!pdirent)
            {
                break;
            }
            Page page;
            if (pdirent->d_name[0] != '.' && LoadPage(strFolder + "/" + pdirent->d_name, &page))
            {
                i32Width = std::max(i32Width, page.i32Width);
                i32Height = std::max(i32Height, page.i32Height);
            }
        }
        if (pdir)
        {
            closedir(pdir);
        }
        *a_pdWidth = (double)i32Width / iDpi;
        *a_pdHeight = (double)i32Height / iDpi;
    }

    // The scan's images: sheets of one side, or two with duplex. A feeder
    // folder gives its image files in name order, one a side, decoded (and
    // compressed) once; without a folder the sides come from SANE.
    bool LoadFeeder()
    {
        vpageFeeder.clear();
        vsizetPage.clear();
        vi32Sheet.clear();
        vi32Side.clear();
        sizetSane = SIZE_MAX;
        const bool blDuplex = ConfInt("duplex", 0) != 0;
        const int iSides = blDuplex ? 2 : 1;
        const bool blJpeg = Conf("compression", "none") == "jpeg";
        const int iQuality = ConfInt("quality", 90);
        const std::string strFolder = Conf("feeder", "");
        blSane = strFolder.empty();
        int iSheets = 0;
        if (blSane)
        {
            iSheets = ConfInt("sheets", 2);
        }
        else
        {
            std::vector<std::string> vstr;
            DIR *pdir = opendir(strFolder.c_str());
            if (pdir)
            {
                while (dirent *pdirent = readdir(pdir))
                {
                    if (pdirent->d_name[0] != '.')
                    {
                        vstr.push_back(strFolder + "/" + pdirent->d_name);
                    }
                }
                closedir(pdir);
            }
            std::sort(vstr.begin(), vstr.end());
            for (const std::string &str : vstr)
            {
                Page page;
                if (LoadPage(str, &page))
                {
                    if (blJpeg && !Encode(&page, iQuality, ConfInt("dpi", 300)))
                    {
                        return false;
                    }
                    vpageFeeder.push_back(std::move(page));
                }
            }
            iSheets = (int)(vpageFeeder.size() / (size_t)iSides);
            const int iRepeat = ConfInt("sheets", 0);
            if (iRepeat > 0 && iSheets > 0)
            {
                iSheets = iRepeat;
            }
            if (vpageFeeder.empty())
            {
                iSheets = 0;
            }
        }
        if (u32PageCount > 0 && (int)u32PageCount < iSheets)
        {
            iSheets = (int)u32PageCount;
        }
        for (int iSheet = 0; iSheet < iSheets; iSheet++)
        {
            for (int iSide = 0; iSide < iSides; iSide++)
            {
                vsizetPage.push_back(blSane ? 0 : ((size_t)iSheet * (size_t)iSides + (size_t)iSide) % vpageFeeder.size());
                vi32Sheet.push_back(iSheet + 1);
                vi32Side.push_back(iSide + 1);
            }
        }
        return !blSane || vsizetPage.empty() || SaneBegin();
    }

    // A device that stops answering: the request that "holdat=" names does
    // not come back while the hold file exists ("holdfile=" or
    // TWAINSIM_HOLDFILE; never, without one). The file's name with ".held"
    // appears, holding the held page's sheet (0 for a request of no page),
    // when the request begins to hang, and with ".answered" once the file is
    // gone and the request goes on to its answer. The steps of a page
    // ("data", its first block, by default; "imageinfo", the step before its
    // data; "extimageinfo", its first request; "endxfer", the end of its
    // transfer) hold the side "holdside=" names (front, or back) of the
    // sheet of the "hold" fault, or of the first sheet without one; any other
    // request ("setupmemxfer", "stopfeeder", "reset", "disableds", "status",
    // "statusraw", "capget", "capset", "customdsdata", "profiles",
    // "deviceevent") holds the first of its kind after the source is opened
    // or enabled.
    void HoldIfAsked(const char *a_szKind)
    {
        if (blHoldDone || !a_szKind)
        {
            return;
        }
        bool blHoldFault = false;
        for (const auto &pair : mapFault)
        {
            blHoldFault = blHoldFault || pair.second == Fault::HOLD;
        }
        if (!blHoldFault && !mapConf.count("holdat"))
        {
            return;
        }
        const std::string strAt = Conf("holdat", "data");
        if (strAt != a_szKind)
        {
            return;
        }
        int32_t i32Sheet = 0;
        if (strAt == "data" || strAt == "imageinfo" || strAt == "extimageinfo" || strAt == "endxfer")
        {
            const int32_t i32Side = Conf("holdside", "front") == "back" ? 2 : 1;
            if (sizetCurrent >= vi32Side.size() || vi32Side[sizetCurrent] != i32Side ||
                (blHoldFault && FaultOfSheet(vi32Sheet[sizetCurrent]) != Fault::HOLD))
            {
                return;
            }
            i32Sheet = vi32Sheet[sizetCurrent];
        }
        blHoldDone = true;
        std::string strFile = Conf("holdfile", "");
        const char *szEnv = getenv("TWAINSIM_HOLDFILE");
        if (szEnv && szEnv[0])
        {
            strFile = szEnv;
        }
        if (!strFile.empty())
        {
            std::ofstream(strFile + ".held") << i32Sheet << "\n";
        }
        // "holdsignal=" (TERM, HUP, INT, USR1...): the process is sent that
        // signal as the request begins to hang, before its caller can have
        // looked at the request again: a close at the first moment of a
        // hold, whenever the caller's next look would come.
        const int iSignal = SignalOf(Conf("holdsignal", ""));
        if (iSignal > 0)
        {
            kill(getpid(), iSignal);
        }
        while (strFile.empty() || access(strFile.c_str(), F_OK) == 0)
        {
            usleep(50000);
        }
        // The request goes on to its answer now: a test that let it go at a
        // moment of its own knows when the answer is on its way.
        Record("answered");
        std::ofstream(strFile + ".answered") << i32Sheet << "\n";
        // A scanner slow from then on ("holdthenms="): its later requests
        // are still in progress when its caller looks again.
        iThenMs = std::min(ConfInt("holdthenms", 0), 60000);
    }

    // A signal by its name without "SIG"; 0 for none or one not known.
    static int SignalOf(const std::string &a_str)
    {
        static const std::pair<const char *, int> s_apair[] = {{"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
        for (const auto &pair : s_apair)
        {
            if (a_str == pair.first)
            {
                return pair.second;
            }
        }
        return 0;
    }

    // The device's own record of the requests it got ("requestlog=" names
    // the file, which its test has made): one line a request, "DG/DAT/MSG"
    // in hexadecimal, as it arrives, and "answered" once a held request goes
    // on to its answer. Lines are appended, so a test may add its own marks
    // between them. A record that cannot be kept ends the process: a test
    // that reads it must never read one with a request left out.
    void Record(const std::string &a_strLine)
    {
        const std::string strFile = Conf("requestlog", "");
        if (strFile.empty())
        {
            return;
        }
        const std::string str = a_strLine + "\n";
        const int iFile = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool blWritten = iFile >= 0 && write(iFile, str.data(), str.size()) == (ssize_t)str.size();
        if (iFile < 0 || close(iFile) != 0 || !blWritten)
        {
            fprintf(stderr, "VexorSim: the request record %s cannot be written\n", strFile.c_str());
            abort();
        }
    }

    // The kind of a request as "holdat=" names it; null for one never held
    // here (a page's first block is held in its transfer).
    static const char *HoldKind(TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG)
    {
        if (DG == DG_RAWSTATUS && DAT == DAT_STATUSRAW)
        {
            return "statusraw";
        }
        if (DG == DG_IMAGE)
        {
            return DAT == DAT_EXTIMAGEINFO ? "extimageinfo" : (DAT == DAT_IMAGEINFO ? "imageinfo" : nullptr);
        }
        if (DG != DG_CONTROL)
        {
            return nullptr;
        }
        switch (DAT)
        {
        case DAT_STATUS:
            return "status";
        case DAT_CAPABILITY:
            return MSG == MSG_SET ? "capset" : "capget";
        case DAT_PENDINGXFERS:
            return MSG == MSG_ENDXFER ? "endxfer" : (MSG == MSG_STOPFEEDER ? "stopfeeder" : (MSG == MSG_RESET ? "reset" : nullptr));
        case DAT_USERINTERFACE:
            return MSG == MSG_DISABLEDS ? "disableds" : nullptr;
        case DAT_SETUPMEMXFER:
            return "setupmemxfer";
        case DAT_CUSTOMDSDATA:
            return "customdsdata";
        case DAT_PROFILES:
            return "profiles";
        case DAT_DEVICEEVENT:
            return "deviceevent";
        default:
            return nullptr;
        }
    }

    // The page of the image being transferred; null when the device failed.
    const Page *CurrentPage()
    {
        if (sizetCurrent >= vsizetPage.size())
        {
            return nullptr;
        }
        if (!blSane)
        {
            return &vpageFeeder[vsizetPage[sizetCurrent]];
        }
        if (sizetSane != sizetCurrent)
        {
            sizetSane = SIZE_MAX;
            if (!SaneAcquire(vi32Side[sizetCurrent], &pageSane) ||
                (Conf("compression", "none") == "jpeg" && !Encode(&pageSane, ConfInt("quality", 90), ConfInt("dpi", 300))))
            {
                strRawStatus = "SANE: " + strSaneError;
                return nullptr;
            }
            sizetSane = sizetCurrent;
        }
        return &pageSane;
    }

    // SANE ----------------------------------------------------------------

    // libsane reads its configuration from SANE_CONFIG_DIR; the source gives
    // it a folder of its own that names only the test backend, so that no
    // scanner of the machine and no configuration outside is touched.
    bool SaneConfigFolder()
    {
        if (!strSaneConfig.empty())
        {
            return true;
        }
        const char *szTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(szTmp && szTmp[0] == '/' ? szTmp : "/tmp") + "/vexorsim-sane-XXXXXX";
        std::vector<char> vc(strTemplate.begin(), strTemplate.end());
        vc.push_back(0);
        if (!mkdtemp(vc.data()))
        {
            strSaneError = "no configuration folder";
            return false;
        }
        strSaneConfig = vc.data();
        std::ofstream ofsDll(strSaneConfig + "/dll.conf");
        ofsDll << "test\n";
        std::ofstream ofsTest(strSaneConfig + "/test.conf");
        ofsTest << "number_of_devices 1\n";
        return ofsDll.good() && ofsTest.good();
    }

    bool SaneSet(const char *a_szName, const char *a_szText, double a_dValue)
    {
        for (SANE_Int i = 1;; i++)
        {
            const SANE_Option_Descriptor *pdesc = sane_get_option_descriptor(hsane, i);
            if (!pdesc)
            {
                strSaneError = std::string("no option ") + a_szName;
                return false;
            }
            if (!pdesc->name || strcmp(pdesc->name, a_szName) != 0)
            {
                continue;
            }
            SANE_Status status = SANE_STATUS_INVAL;
            if (pdesc->type == SANE_TYPE_STRING && a_szText)
            {
                std::vector<char> vc((size_t)std::max<SANE_Int>(pdesc->size, (SANE_Int)strlen(a_szText) + 1), 0);
                memcpy(vc.data(), a_szText, strlen(a_szText));
                status = sane_control_option(hsane, i, SANE_ACTION_SET_VALUE, vc.data(), nullptr);
            }
            else if (pdesc->type == SANE_TYPE_FIXED)
            {
                SANE_Word w = SANE_FIX(a_dValue);
                status = sane_control_option(hsane, i, SANE_ACTION_SET_VALUE, &w, nullptr);
            }
            else if (pdesc->type == SANE_TYPE_INT || pdesc->type == SANE_TYPE_BOOL)
            {
                SANE_Word w = (SANE_Word)a_dValue;
                status = sane_control_option(hsane, i, SANE_ACTION_SET_VALUE, &w, nullptr);
            }
            if (status != SANE_STATUS_GOOD)
            {
                strSaneError = std::string("option ") + a_szName + ": " + sane_strstatus(status);
                return false;
            }
            return true;
        }
    }

    // Opens the device for a scan: "sanedevice=" (default "test:0"), the
    // mode of "mode=" (gray, color, bw), the resolution of "dpi=" and the
    // area of "width=" and "height=" in millimetres.
    bool SaneBegin()
    {
        SaneEnd();
        if (!SaneConfigFolder())
        {
            return false;
        }
        // On the manager's thread, while the host's other threads may read
        // the environment: a host reserves the variable before its threads
        // start (the program does), so that this changes it in place and
        // never moves the environment under a reader.
        const char *szSaneConfig = getenv("SANE_CONFIG_DIR");
        if ((!szSaneConfig || strSaneConfig != szSaneConfig) && setenv("SANE_CONFIG_DIR", strSaneConfig.c_str(), 1) != 0)
        {
            strSaneError = "SANE_CONFIG_DIR cannot be set";
            return false;
        }
        SANE_Int iVersion = 0;
        if (sane_init(&iVersion, nullptr) != SANE_STATUS_GOOD)
        {
            strSaneError = "sane_init failed";
            return false;
        }
        blSaneInit = true;
        const std::string strDevice = Conf("sanedevice", "test:0");
        const SANE_Status status = sane_open(strDevice.c_str(), &hsane);
        if (status != SANE_STATUS_GOOD)
        {
            hsane = nullptr;
            strSaneError = strDevice + ": " + sane_strstatus(status);
            SaneEnd();
            return false;
        }
        SanePin();
        const std::string strMode = Conf("mode", "gray");
        const bool blColor = strMode == "color";
        const bool blBw = strMode == "bw";
        if (!SaneSet("mode", blColor ? "Color" : "Gray", 0) || !SaneSet("depth", nullptr, blBw ? 1 : 8) ||
            !SaneSet("resolution", nullptr, ConfInt("dpi", 300)) || !SaneSet("tl-x", nullptr, 0) || !SaneSet("tl-y", nullptr, 0) ||
            !SaneSet("br-x", nullptr, ConfInt("width", 80)) || !SaneSet("br-y", nullptr, ConfInt("height", 100)))
        {
            SaneEnd();
            return false;
        }
        return true;
    }

    // libsane and its backends keep, once per library, the configuration
    // path they read: they stay loaded while the process runs, by the full
    // paths they were loaded from, whenever this source or the device is let go.
    static int PinOne(struct dl_phdr_info *a_pinfo, size_t, void *)
    {
        const char *sz = a_pinfo->dlpi_name;
        if (sz && sz[0] == '/' && (strstr(sz, "/libsane.so") || strstr(sz, "/sane/libsane-")))
        {
            dlopen(sz, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
    }
    static void SanePin() { dl_iterate_phdr(PinOne, nullptr); }

    void SaneEnd()
    {
        if (hsane)
        {
            sane_close(hsane);
            hsane = nullptr;
        }
        if (blSaneInit)
        {
            sane_exit();
            blSaneInit = false;
        }
        sizetSane = SIZE_MAX;
        pageSane = Page();
    }

    // One side: the front shows the backend's colour pattern, the back its
    // grid. Rows come back without the device's padding.
    bool SaneAcquire(int32_t a_i32Side, Page *a_ppage)
    {
        if (!hsane)
        {
            strSaneError = "no device";
            return false;
        }
        if (!SaneSet("test-picture", a_i32Side == 1 ? "Color pattern" : "Grid", 0))
        {
            return false;
        }
        SANE_Status status = sane_start(hsane);
        SANE_Parameters params{};
        if (status == SANE_STATUS_GOOD)
        {
            status = sane_get_parameters(hsane, &params);
        }
        const bool blColor = params.format == SANE_FRAME_RGB;
        if (status == SANE_STATUS_GOOD &&
            ((params.format != SANE_FRAME_GRAY && !blColor) || (params.depth != 1 && params.depth != 8) || (blColor && params.depth != 8) ||
             params.pixels_per_line <= 0 || params.lines <= 0 || params.pixels_per_line > 65535 || params.lines > 65535 || !params.last_frame))
        {
            status = SANE_STATUS_UNSUPPORTED;
        }
        const uint32_t u32Row = params.depth == 1 ? (uint32_t)(params.pixels_per_line + 7) / 8 : (uint32_t)params.pixels_per_line * (blColor ? 3 : 1);
        if (status == SANE_STATUS_GOOD && (uint32_t)params.bytes_per_line < u32Row)
        {
            status = SANE_STATUS_UNSUPPORTED;
        }
        std::vector<uint8_t> vu8;
        if (status == SANE_STATUS_GOOD)
        {
            const size_t sizetTotal = (size_t)params.bytes_per_line * (size_t)params.lines;
            vu8.resize(sizetTotal);
            size_t sizetRead = 0;
            while (status == SANE_STATUS_GOOD && sizetRead < sizetTotal)
            {
                SANE_Int iLength = 0;
                const size_t sizetAsk = std::min<size_t>(sizetTotal - sizetRead, 1 << 20);
                status = sane_read(hsane, vu8.data() + sizetRead, (SANE_Int)sizetAsk, &iLength);
                if (status == SANE_STATUS_GOOD)
                {
                    sizetRead += (size_t)std::max<SANE_Int>(iLength, 0);
                }
            }
            if (status == SANE_STATUS_EOF && sizetRead == sizetTotal)
            {
                status = SANE_STATUS_GOOD;
            }
            else if (status == SANE_STATUS_EOF)
            {
                status = SANE_STATUS_IO_ERROR;
            }
        }
        sane_cancel(hsane);
        if (status != SANE_STATUS_GOOD)
        {
            strSaneError = sane_strstatus(status);
            return false;
        }
        a_ppage->i32Width = params.pixels_per_line;
        a_ppage->i32Height = params.lines;
        a_ppage->i16Bpp = params.depth == 1 ? 1 : (blColor ? 24 : 8);
        a_ppage->u16Compression = TWCP_NONE;
        a_ppage->u32BytesPerRow = u32Row;
        a_ppage->vu8Data.resize((size_t)u32Row * (size_t)params.lines);
        for (int32_t i = 0; i < params.lines; i++)
        {
            uint8_t *pu8Row = a_ppage->vu8Data.data() + (size_t)i * u32Row;
            memcpy(pu8Row, vu8.data() + (size_t)i * (size_t)params.bytes_per_line, u32Row);
            if (params.depth == 1 && params.pixels_per_line % 8)
            {
                // The device leaves the bits past a row's last pixel undefined.
                pu8Row[u32Row - 1] &= (uint8_t)(0xFF00 >> (params.pixels_per_line % 8));
            }
        }
        return true;
    }

    Fault FaultOfSheet(int32_t a_i32Sheet)
    {
        auto it = mapFault.find(a_i32Sheet);
        return it == mapFault.end() ? Fault::NONE : it->second;
    }

    uint16_t Pending() const { return (uint16_t)(sizetEnd > sizetCurrent ? sizetEnd - sizetCurrent : 0); }

    std::string ReportImage(const Page &a_page)
    {
        const int iDpi = ConfInt("dpi", 300);
        const size_t sizetSize = Conf("misreport", "") == "imagesize" ? 100 : a_page.vu8Data.size();
        char sz[1024];
        snprintf(sz, sizeof(sz),
                 "<reportimage><compressionmode>%s</compressionmode><imagefilename></imagefilename><imageformat>%s</imageformat>"
                 "<imagewidth>%d</imagewidth><imageheight>%d</imageheight><imagesize>%zu</imagesize>"
                 "<imageresolutionx>%d_dpi</imageresolutionx></reportimage>",
                 a_page.u16Compression == TWCP_JPEG ? "jpeg" : "none", a_page.i16Bpp == 1 ? "bw" : (a_page.i16Bpp == 8 ? "gray_8" : "rgb_24"),
                 (int)((int64_t)a_page.i32Width * 1200 / iDpi), (int)((int64_t)a_page.i32Height * 1200 / iDpi), sizetSize, iDpi);
        return sz;
    }

    // Triplets ----------------------------------------------------------

    TW_UINT16 Capability(TW_UINT16 MSG, TW_CAPABILITY *a_ptwcapability);
    TW_UINT16 Enable(TW_UINT16 MSG, TW_IDENTITY *a_ptwidentitySelf);
    TW_UINT16 Transfer(TW_IMAGEMEMXFER *a_ptwimagememxfer);
    TW_UINT16 ExtImageInfo(TW_EXTIMAGEINFO *a_ptwextimageinfo);
    TW_UINT16 PendingXfers(TW_UINT16 MSG, TW_PENDINGXFERS *a_ptwpendingxfers);
    TW_UINT16 Entry(TW_IDENTITY *pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

    TW_IDENTITY twidentitySelf{};
};

Source &TheSource()
{
    static Source s_source;
    return s_source;
}

// The settings window -------------------------------------------------------
//
// Only on the thread of the Qt application; the source's state under its lock.

const char s_szSessionProperty[] = "vexorsim-session";

// Whether the process has a widgets application to show the window in.
bool CanShowSettingsWindow()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

QPointer<QDialog> &SettingsWindow()
{
    static QPointer<QDialog> s_pdialog;
    return s_pdialog;
}

// Qt keeps the window's code to call until the window is gone, whenever the
// manager lets this library go: it stays loaded while the process runs.
void PinLibrary()
{
    Dl_info dlinfo{};
    if (dladdr((void *)&PinLibrary, &dlinfo) && dlinfo.dli_fname)
    {
        dlopen(dlinfo.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// The window closed: OK selects the chosen profile and says the settings were
// saved (MSG_CLOSEDSOK); anything else asks to be closed (MSG_CLOSEDSREQ).
void SettingsClosed(uint64_t a_u64Session, bool a_blOk, int a_iRow)
{
    Source &source = TheSource();
    TW_IDENTITY twidentitySelf{};
    TW_IDENTITY twidentityApp{};
    DSMENTRYPROC pfn = nullptr;
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        if (a_u64Session != source.u64UiSession || source.iState != 5)
        {
            return;
        }
        source.u64UiSession++;
        if (a_blOk && a_iRow >= 0 && a_iRow < (int)source.vprofile.size())
        {
            for (size_t sizet = 0; sizet < source.vprofile.size(); sizet++)
            {
                source.vprofile[sizet].u16State = (int)sizet == a_iRow ? 1 : 0;
            }
        }
        twidentitySelf = source.twidentitySelf;
        twidentityApp = source.twidentityApp;
        pfn = (DSMENTRYPROC)source.twentrypoint.DSM_Entry;
    }
    // The manager delivers it on its own thread, as any notice.
    if (pfn)
    {
        pfn(&twidentitySelf, &twidentityApp, DG_CONTROL, DAT_NULL, a_blOk ? MSG_CLOSEDSOK : MSG_CLOSEDSREQ, nullptr);
    }
}

// The window of the profiles with OK and Cancel, over the application's
// active modal window (the dialog that asked for it), modal itself.
void OpenSettingsWindow(uint64_t a_u64Session, const QString &a_strTitle, const QStringList &a_liststrProfiles, int a_iSelected)
{
    {
        Source &source = TheSource();
        std::lock_guard<std::mutex> lock(source.mutex);
        if (a_u64Session != source.u64UiSession || source.iState != 5)
        {
            return;
        }
    }
    QWidget *pwidgetOwner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow();
    QDialog *pdialog = new QDialog(pwidgetOwner);
    pdialog->setObjectName(QStringLiteral("VexorSimSettings"));
    pdialog->setAttribute(Qt::WA_DeleteOnClose);
    pdialog->setWindowModality(Qt::ApplicationModal);
    pdialog->setWindowTitle(a_strTitle);
    pdialog->setProperty(s_szSessionProperty, (qulonglong)a_u64Session);
    QVBoxLayout *playout = new QVBoxLayout(pdialog);
    QLabel *plabel = new QLabel(QStringLiteral("Scan &profiles:"), pdialog);
    QListWidget *plist = new QListWidget(pdialog);
    plist->setObjectName(QStringLiteral("profiles"));
    plist->addItems(a_liststrProfiles);
    plist->setCurrentRow(a_iSelected >= 0 ? a_iSelected : 0);
    plabel->setBuddy(plist);
    QDialogButtonBox *pbuttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, pdialog);
    pbuttons->button(QDialogButtonBox::Ok)->setDefault(true);
    playout->addWidget(plabel);
    playout->addWidget(plist);
    playout->addWidget(pbuttons);
    QObject::connect(pbuttons, &QDialogButtonBox::accepted, pdialog, &QDialog::accept);
    QObject::connect(pbuttons, &QDialogButtonBox::rejected, pdialog, &QDialog::reject);
    QObject::connect(plist, &QListWidget::itemDoubleClicked, pdialog, &QDialog::accept);
    QObject::connect(pdialog, &QDialog::finished, pdialog, [a_u64Session, plist](int a_iResult) {
        SettingsClosed(a_u64Session, a_iResult == QDialog::Accepted, plist->currentRow());
    });
    SettingsWindow() = pdialog;
    pdialog->resize(320, 240);
    // Centred over the window that asked for it, as a driver's window is.
    if (pwidgetOwner)
    {
        pdialog->move(pwidgetOwner->window()->geometry().center() - QPoint(pdialog->width() / 2, pdialog->height() / 2));
    }
    pdialog->show();
    pdialog->activateWindow();
    plist->setFocus();
}

// The application disabled the source while the window was open: it goes
// without a notice.
void DropSettingsWindow(uint64_t a_u64Session)
{
    QDialog *pdialog = SettingsWindow();
    if (pdialog && pdialog->property(s_szSessionProperty).toULongLong() == a_u64Session)
    {
        pdialog->reject();
    }
}

void FillIdentity(Source &a_source, TW_IDENTITY *a_ptwidentity)
{
    a_source.ReadConf();
    memset(a_ptwidentity, 0, sizeof(*a_ptwidentity));
    a_ptwidentity->Version.MajorNum = (TW_UINT16)a_source.ConfInt("major", 10);
    a_ptwidentity->Version.MinorNum = 2;
    a_ptwidentity->Version.Language = TWLG_USERLOCALE;
    a_ptwidentity->Version.Country = TWCY_USA;
    snprintf(a_ptwidentity->Version.Info, sizeof(TW_STR32), "%s", "simulated scanner");
    a_ptwidentity->ProtocolMajor = 2;
    a_ptwidentity->ProtocolMinor = 5;
    a_ptwidentity->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    snprintf(a_ptwidentity->Manufacturer, sizeof(TW_STR32), "%s", a_source.Conf("manufacturer", "Vexor Tarvin Inc.").c_str());
    snprintf(a_ptwidentity->ProductFamily, sizeof(TW_STR32), "%s", "Sheetcraft");
    snprintf(a_ptwidentity->ProductName, sizeof(TW_STR32), "%s", a_source.Conf("product", "Vexor Sheetcraft Sim").c_str());
}

TW_UINT16 Source::Capability(TW_UINT16 MSG, TW_CAPABILITY *a_ptwcapability)
{
    if (!a_ptwcapability)
    {
        return Fail(TWCC_BADVALUE);
    }
    uint32_t *pu32 = nullptr;
    uint32_t u32Value = 0;
    uint16_t u16Type = TWTY_UINT32;
    switch (a_ptwcapability->Cap)
    {
    case CAP_AUTOSCAN:
        pu32 = &u32AutoScan;
        u16Type = TWTY_BOOL;
        break;
    case CAP_NOWAIT:
        pu32 = &u32NoWait;
        break;
    case CAP_PAGECOUNT:
        pu32 = &u32PageCount;
        break;
    case CAP_INDICATORS:
        pu32 = &u32Indicators;
        u16Type = TWTY_BOOL;
        break;
    case ICAP_XFERMECH:
        u32Value = u16XferMech;
        u16Type = TWTY_UINT16;
        break;
    case CAP_DEVICEONLINE:
        u32Value = blDeviceOnline ? 1 : 0;
        u16Type = TWTY_BOOL;
        break;
    case CAP_DUPLEXENABLED:
        u32Value = ConfInt("duplex", 0) ? 1 : 0;
        u16Type = TWTY_BOOL;
        break;
    // Read-only: the page and resolution the scanner scans at.
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT:
    case ICAP_XRESOLUTION:
    {
        double dWidth = 0;
        double dHeight = 0;
        if (a_ptwcapability->Cap != ICAP_XRESOLUTION)
        {
            PageInches(&dWidth, &dHeight);
        }
        const double dValue = a_ptwcapability->Cap == ICAP_XRESOLUTION ? ConfInt("dpi", 300)
                                                                         : (a_ptwcapability->Cap == ICAP_PHYSICALWIDTH ? dWidth : dHeight);
        TW_FIX32 twfix32;
        twfix32.Whole = (TW_INT16)std::min(dValue, 32767.0);
        twfix32.Frac = (TW_UINT16)std::min((dValue - twfix32.Whole) * 65536.0 + 0.5, 65535.0);
        memcpy(&u32Value, &twfix32, sizeof(u32Value));
        u16Type = TWTY_FIX32;
        break;
    }
    case CAP_SERIALNUMBER:
    {
        if (MSG != MSG_GET && MSG != MSG_GETCURRENT)
        {
            return Fail(TWCC_CAPBADOPERATION);
        }
        TW_ONEVALUE_STR255 *p = (TW_ONEVALUE_STR255 *)Alloc(sizeof(TW_ONEVALUE_STR255));
        if (!p)
        {
            return Fail(TWCC_LOWMEMORY);
        }
        p->ItemType = TWTY_STR255;
        snprintf(p->Item, sizeof(p->Item), "%s", blSimulation ? "SIMULATION" : Conf("serial", "SIM0001").c_str());
        if (Conf("misreport", "") == "serial")
        {
            memset(p->Item, 's', sizeof(p->Item));
        }
        a_ptwcapability->ConType = TWON_ONEVALUE;
        a_ptwcapability->hContainer = p;
        return TWRC_SUCCESS;
    }
    default:
        return Fail(TWCC_CAPUNSUPPORTED);
    }
    if (pu32)
    {
        u32Value = *pu32;
    }
    switch (MSG)
    {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    {
        TW_ONEVALUE *p = (TW_ONEVALUE *)Alloc(sizeof(TW_ONEVALUE));
        if (!p)
        {
            return Fail(TWCC_LOWMEMORY);
        }
        p->ItemType = u16Type;
        p->Item = u32Value;
        a_ptwcapability->ConType = TWON_ONEVALUE;
        a_ptwcapability->hContainer = p;
        return TWRC_SUCCESS;
    }
    case MSG_SET:
    {
        if (iState != 4)
        {
            return Fail(TWCC_SEQERROR);
        }
        if (a_ptwcapability->ConType != TWON_ONEVALUE || !a_ptwcapability->hContainer)
        {
            return Fail(TWCC_BADVALUE);
        }
        const TW_ONEVALUE *p = (const TW_ONEVALUE *)a_ptwcapability->hContainer;
        // A one-value container's item is read by its type.
        uint32_t u32New = p->Item;
        if (p->ItemType == TWTY_INT16 || p->ItemType == TWTY_UINT16 || p->ItemType == TWTY_BOOL)
        {
            u32New &= 0xFFFF;
        }
        if (a_ptwcapability->Cap == ICAP_XFERMECH)
        {
            if (u32New != TWSX_MEMORY && u32New != TWSX_MEMFILE && u32New != TWSX_NATIVE)
            {
                return Fail(TWCC_BADVALUE);
            }
            u16XferMech = (uint16_t)u32New;
            return TWRC_SUCCESS;
        }
        if (!pu32)
        {
            return Fail(TWCC_CAPBADOPERATION);
        }
        // The simulated scanner has no window of its own to show progress or a
        // jam in: it keeps its indicators off and says so, as a source does
        // that takes the nearest value it supports ("indicators=1" simulates
        // a driver that has such a window).
        if (a_ptwcapability->Cap == CAP_INDICATORS && u32New && !ConfInt("indicators", 0))
        {
            *pu32 = 0;
            return TWRC_CHECKSTATUS;
        }
        *pu32 = u32New;
        return TWRC_SUCCESS;
    }
    default:
        return Fail(TWCC_CAPBADOPERATION);
    }
}

TW_UINT16 Source::Enable(TW_UINT16 MSG, TW_IDENTITY *a_ptwidentitySelf)
{
    if (iState != 4)
    {
        return Fail(TWCC_SEQERROR);
    }
    if (MSG == MSG_ENABLEDSUIONLY)
    {
        iState = 5;
        // A real window whenever the process can show one, unless a test
        // scripts the operator's answer.
        if (CanShowSettingsWindow() && !mapConf.count("uiselect") && !mapConf.count("uiresult"))
        {
            const uint64_t u64Session = ++u64UiSession;
            blUiWindow = true;
            QStringList liststr;
            int iSelected = -1;
            for (const Profile &profile : vprofile)
            {
                if (iSelected < 0 && profile.u16State != 0)
                {
                    iSelected = liststr.size();
                }
                liststr.append(QString::fromStdString(profile.strName));
            }
            const QString strTitle = QString::fromStdString(Conf("product", "Vexor Sheetcraft Sim")) + QStringLiteral(" Settings");
            PinLibrary();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [u64Session, strTitle, liststr, iSelected]() { OpenSettingsWindow(u64Session, strTitle, liststr, iSelected); },
                Qt::QueuedConnection);
            return TWRC_SUCCESS;
        }
        const bool blOk = Conf("uiresult", "ok") != "cancel";
        // The operator's choice in the settings window, taken when it closes
        // with OK.
        const std::string strChoice = Conf("uiselect", "");
        for (Profile &profile : vprofile)
        {
            if (blOk && !strChoice.empty())
            {
                profile.u16State = profile.strName == strChoice ? 1 : 0;
            }
        }
        Notify(blOk ? MSG_CLOSEDSOK : MSG_CLOSEDSREQ, a_ptwidentitySelf);
        return TWRC_SUCCESS;
    }
    ReadConf();
    ReadFaults();
    blDeviceOnline = true;
    strRawStatus.clear();
    if (u16XferMech != TWSX_MEMORY && u16XferMech != TWSX_MEMFILE)
    {
        return Fail(TWCC_SEQERROR);
    }
    if (!LoadFeeder())
    {
        strRawStatus = blSane ? "SANE: " + strSaneError : "feeder pages cannot be read";
        return Fail(blSane ? TWCC_CHECKDEVICEONLINE : TWCC_LOWMEMORY);
    }
    if (vsizetPage.empty() || FaultOfSheet(1) == Fault::NOPAPER)
    {
        SaneEnd();
        strRawStatus = "no paper in the feeder";
        return Fail(TWCC_NOMEDIA);
    }
    sizetCurrent = 0;
    u32Sent = 0;
    sizetEnd = vsizetPage.size();
    blStopFeeder = false;
    blXferDone = false;
    blFaultDone = false;
    blHoldDone = false;
    blDeviceEventDone = false;
    iState = 6;
    Notify(MSG_XFERREADY, a_ptwidentitySelf);
    return TWRC_SUCCESS;
}

TW_UINT16 Source::Transfer(TW_IMAGEMEMXFER *a_ptwimagememxfer)
{
    if (iState != 6 && iState != 7)
    {
        return Fail(TWCC_SEQERROR);
    }
    if (!a_ptwimagememxfer || !a_ptwimagememxfer->Memory.TheMem)
    {
        return Fail(TWCC_BADVALUE);
    }
    if (!blDeviceOnline)
    {
        return Fail(TWCC_CHECKDEVICEONLINE);
    }
    if (blXferDone || sizetCurrent >= sizetEnd)
    {
        return Fail(TWCC_SEQERROR);
    }
    const int32_t i32Sheet = vi32Sheet[sizetCurrent];
    if (u32Sent == 0 && vi32Side[sizetCurrent] == 1 && !blFaultDone)
    {
        const Fault fault = FaultOfSheet(i32Sheet);
        char sz[128];
        snprintf(sz, sizeof(sz), "fault at sheet %d", i32Sheet);
        switch (fault)
        {
        case Fault::JAM:
        case Fault::DOUBLEFEED:
        case Fault::NOPAPER:
            blFaultDone = true;
            sizetEnd = sizetCurrent;
            strRawStatus = sz;
            return Fail(fault == Fault::JAM ? TWCC_PAPERJAM : (fault == Fault::DOUBLEFEED ? TWCC_PAPERDOUBLEFEED : TWCC_NOMEDIA));
        case Fault::BUSY:
            blFaultDone = true;
            strRawStatus = sz;
            return TWRC_DS_BUSY;
        case Fault::CANCEL:
            blFaultDone = true;
            sizetEnd = sizetCurrent;
            strRawStatus = sz;
            return TWRC_CANCEL;
        case Fault::GONE:
            blFaultDone = true;
            blDeviceOnline = false;
            sizetEnd = sizetCurrent;
            strRawStatus = "device is gone";
            return Fail(TWCC_CHECKDEVICEONLINE);
        default:
            break;
        }
    }
    if (u32Sent == 0)
    {
        // A device that reports an event of its own ("deviceevent=" names
        // the sheet) as its front begins to come.
        if (!blDeviceEventDone && sizetCurrent < vi32Side.size() && vi32Side[sizetCurrent] == 1 &&
            vi32Sheet[sizetCurrent] == ConfInt("deviceevent", 0))
        {
            blDeviceEventDone = true;
            Notify(MSG_DEVICEEVENT, nullptr);
        }
        HoldIfAsked("data");
    }
    const Page *ppage = CurrentPage();
    if (!ppage)
    {
        return Fail(TWCC_OPERATIONERROR);
    }
    const Page &page = *ppage;
    const uint32_t u32Length = a_ptwimagememxfer->Memory.Length;
    const uint32_t u32Total = (uint32_t)page.vu8Data.size();
    uint32_t u32Bytes = 0;
    uint32_t u32Rows = 0;
    if (page.u16Compression == TWCP_JPEG)
    {
        u32Bytes = std::min(u32Length, u32Total - u32Sent);
    }
    else
    {
        u32Rows = page.u32BytesPerRow ? u32Length / page.u32BytesPerRow : 0;
        if (u32Rows == 0)
        {
            return Fail(TWCC_BADVALUE);
        }
        uint32_t u32RowsLeft = (u32Total - u32Sent) / page.u32BytesPerRow;
        if (FaultOfSheet(i32Sheet) == Fault::EARLY && !blFaultDone && vi32Side[sizetCurrent] == 1)
        {
            // The transfer that ends early stops at half the image.
            const uint32_t u32Half = (uint32_t)page.i32Height / 2;
            const uint32_t u32Done = u32Sent / page.u32BytesPerRow;
            u32RowsLeft = u32Half > u32Done ? u32Half - u32Done : 0;
        }
        u32Rows = std::min(u32Rows, u32RowsLeft);
        u32Bytes = u32Rows * page.u32BytesPerRow;
    }
    // Never past the application's block.
    memcpy(a_ptwimagememxfer->Memory.TheMem, page.vu8Data.data() + u32Sent, std::min(u32Bytes, u32Length));
    a_ptwimagememxfer->Compression = page.u16Compression;
    a_ptwimagememxfer->BytesPerRow = page.u32BytesPerRow;
    a_ptwimagememxfer->Columns = (TW_UINT32)page.i32Width;
    a_ptwimagememxfer->Rows = page.u16Compression == TWCP_JPEG ? (TW_UINT32)page.i32Height : u32Rows;
    a_ptwimagememxfer->XOffset = 0;
    a_ptwimagememxfer->YOffset = page.u32BytesPerRow ? u32Sent / page.u32BytesPerRow : 0;
    a_ptwimagememxfer->BytesWritten = u32Bytes;
    if (Conf("misreport", "") == "byteswritten")
    {
        // A faulty device: more bytes reported than were written.
        a_ptwimagememxfer->BytesWritten = u32Length + 4096;
    }
    u32Sent += u32Bytes;
    iState = 7;
    const bool blEarly = FaultOfSheet(i32Sheet) == Fault::EARLY && !blFaultDone && vi32Side[sizetCurrent] == 1 && page.u32BytesPerRow &&
                         u32Sent / page.u32BytesPerRow >= (uint32_t)page.i32Height / 2;
    if (u32Sent >= u32Total || blEarly)
    {
        if (blEarly)
        {
            blFaultDone = true;
            sizetEnd = sizetCurrent + 1;
        }
        blXferDone = true;
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 Source::ExtImageInfo(TW_EXTIMAGEINFO *a_ptwextimageinfo)
{
    if (iState != 6 && iState != 7)
    {
        return Fail(TWCC_SEQERROR);
    }
    if (!a_ptwextimageinfo || sizetCurrent >= sizetEnd)
    {
        return Fail(TWCC_BADVALUE);
    }
    const Page *ppage = CurrentPage();
    if (!ppage)
    {
        return Fail(TWCC_OPERATIONERROR);
    }
    const Page &page = *ppage;
    for (TW_UINT32 u32 = 0; u32 < a_ptwextimageinfo->NumInfos; u32++)
    {
        TW_INFO &twinfo = a_ptwextimageinfo->Info[u32];
        twinfo.NumItems = 1;
        twinfo.ReturnCode = TWRC_SUCCESS;
        switch (twinfo.InfoID)
        {
        case TWEI_HDR_PAGEIMAGENUMBER:
            twinfo.ItemType = TWTY_UINT32;
            twinfo.Item = (uintptr_t)vi32Side[sizetCurrent];
            break;
        case TWEI_HDR_PAGENUMBER:
            twinfo.ItemType = TWTY_UINT32;
            twinfo.Item = (uintptr_t)vi32Sheet[sizetCurrent];
            break;
        case TWEI_HDR_LENGTH:
            twinfo.ItemType = TWTY_UINT32;
            twinfo.Item = (uintptr_t)page.i32Height;
            break;
        case TWEI_HDR_XML:
        {
            const std::string str = "<?xml version='1.0' encoding='utf-8'?>\n" + ReportImage(page);
            char *sz = (char *)Alloc((uint32_t)str.size() + 1);
            if (!sz)
            {
                twinfo.ReturnCode = TWRC_DATANOTAVAILABLE;
                break;
            }
            memcpy(sz, str.c_str(), str.size() + 1);
            twinfo.ItemType = TWTY_HANDLE;

            twinfo.Item = (uintptr_t)sz;
            break;
        }
        case TWEI_PAGESIDE:
            twinfo.ItemType = TWTY_UINT16;
            twinfo.Item = (uintptr_t)vi32Side[sizetCurrent];
            break;
        default:
            twinfo.ItemType = 0;
            twinfo.NumItems = 0;
            twinfo.ReturnCode = twinfo.InfoID == TWEI_HDR_DITHER ? TWRC_DATANOTAVAILABLE : TWRC_INFONOTSUPPORTED;
            break;
        }
    }
    if (Conf("misreport", "") == "numinfos")
    {
        // A faulty device: more items claimed than were asked.
        a_ptwextimageinfo->NumInfos = 100000;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 Source::PendingXfers(TW_UINT16 MSG, TW_PENDINGXFERS *a_ptwpendingxfers)
{
    if (!a_ptwpendingxfers)
    {
        return Fail(TWCC_BADVALUE);
    }
    a_ptwpendingxfers->EOJ = 0;
    switch (MSG)
    {
    case MSG_GET:
        if (iState < 4)
        {
            return Fail(TWCC_SEQERROR);
        }
        a_ptwpendingxfers->Count = iState >= 6 ? Pending() : 0;
        return TWRC_SUCCESS;
    case MSG_ENDXFER:
        if (iState != 6 && iState != 7)
        {
            return Fail(TWCC_SEQERROR);
        }
        if (iState == 7 || blXferDone)
        {
            sizetCurrent++;
        }
        else if (sizetCurrent < sizetEnd)
        {
            // Ending a transfer that never began discards that image.
            sizetCurrent++;
        }
        u32Sent = 0;
        blXferDone = false;
        if (blStopFeeder && sizetCurrent < sizetEnd)
        {
            // The sheet already in the scanner is still delivered whole.
            const int32_t i32Sheet = vi32Sheet[sizetCurrent - 1];
            size_t sizet = sizetCurrent;
            while (sizet < sizetEnd && vi32Sheet[sizet] == i32Sheet)
            {
                sizet++;
            }
            sizetEnd = sizet;
        }
        a_ptwpendingxfers->Count = Pending();
        iState = a_ptwpendingxfers->Count ? 6 : 5;
        return TWRC_SUCCESS;
    case MSG_RESET:
        if (iState != 6)
        {
            return Fail(TWCC_SEQERROR);
        }
        sizetEnd = sizetCurrent;
        a_ptwpendingxfers->Count = 0;
        iState = 5;
        return TWRC_SUCCESS;
    case MSG_STOPFEEDER:
        // Also while an image is transferred: the operator's Stop comes at
        // any moment, and the sheet in the scanner is finished first.
        if (iState != 6 && iState != 7)
        {
            return Fail(TWCC_SEQERROR);
        }
        blStopFeeder = true;
        a_ptwpendingxfers->Count = Pending();
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Source::Entry(TW_IDENTITY *pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData)
{
    char szRequest[64];
    snprintf(szRequest, sizeof(szRequest), "0x%x/0x%x/0x%x", (unsigned)DG, (unsigned)DAT, (unsigned)MSG);
    Record(szRequest);
    if (iThenMs > 0)
    {
        usleep((useconds_t)iThenMs * 1000);
    }
    if (iState >= 4)
    {
        HoldIfAsked(HoldKind(DG, DAT, MSG));
    }
    if (DG == DG_CONTROL && DAT == DAT_STATUS && MSG == MSG_GET)
    {
        if (!pData)
        {
            return TWRC_FAILURE;
        }
        ((TW_STATUS *)pData)->ConditionCode = u16Condition;
        ((TW_STATUS *)pData)->Data = 0;
        u16Condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    u16Condition = TWCC_SUCCESS;
    if (DG == DG_CONTROL && DAT == DAT_IDENTITY)
    {
        switch (MSG)
        {
        case MSG_GET:
            if (!pData)
            {
                return Fail(TWCC_BADVALUE);
            }
            FillIdentity(*this, (TW_IDENTITY *)pData);
            if (iState >= 4)
            {
                ((TW_IDENTITY *)pData)->Id = twidentitySelf.Id;
            }
            return TWRC_SUCCESS;
        case MSG_OPENDS:
        {
            if (iState != 3)
            {
                return Fail(TWCC_MAXCONNECTIONS);
            }
            if (!pData || !pOrigin)
            {
                return Fail(TWCC_BADVALUE);
            }
            const TW_UINT32 u32Id = ((TW_IDENTITY *)pData)->Id;
            FillIdentity(*this, &twidentitySelf);
            twidentitySelf.Id = u32Id;
            twidentityApp = *pOrigin;
            char szInfo[sizeof(TW_STR32) + 1] = {};
            memcpy(szInfo, pOrigin->Version.Info, sizeof(TW_STR32));
            blSimulation = strstr(szInfo, TW_SIMULATION_MARKER) != nullptr;
            // A scanner that takes its time to answer, as a cold one does.
            if (ConfInt("openms", 0) > 0)
            {
                usleep((useconds_t)std::min(ConfInt("openms", 0), 60000) * 1000);
            }
            if (!blSimulation && ConfInt("openfail", 0))
            {
                strRawStatus = "the scanner does not answer";
                return Fail(TWCC_CHECKDEVICEONLINE);
            }
            if (ConfInt("openbusy", 0))
            {
                return TWRC_BUSY;
            }
            ReadProfiles();
            ReadFaults();
            blHoldDone = false;
            u32AutoScan = 0;
            u32NoWait = 0;
            u32PageCount = 0;
            u32Indicators = ConfInt("indicators", 0) ? 1 : 0;
            u16XferMech = TWSX_NATIVE;
            blDeviceOnline = true;
            *(TW_IDENTITY *)pData = twidentitySelf;
            iState = 4;
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS:
            if (iState != 4)
            {
                return Fail(TWCC_SEQERROR);
            }
            SaneEnd();
            iState = 3;
            return TWRC_SUCCESS;
        default:
            return Fail(TWCC_BADPROTOCOL);
        }
    }
    if (DG == DG_CONTROL && DAT == DAT_ENTRYPOINT && MSG == MSG_SET)
    {
        if (!pData)
        {
            return Fail(TWCC_BADVALUE);
        }
        twentrypoint = *(TW_ENTRYPOINT *)pData;
        return TWRC_SUCCESS;
    }
    if (iState < 4)
    {
        return Fail(TWCC_SEQERROR);
    }
    if (DG == DG_RAWSTATUS && DAT == DAT_STATUSRAW && MSG == MSG_GET)
    {
        if (!pData)
        {
            return Fail(TWCC_BADVALUE);
        }
        char *pc = (char *)pData;
        memset(pc, 0, TW_STATUSRAW_SIZE);
        snprintf(pc + TW_STATUSRAW_TEXT, 255, "%s", blSimulation ? "simulation" : (strRawStatus.empty() ? "ready" : strRawStatus.c_str()));
        if (Conf("misreport", "") == "rawstatus")
        {
            // The whole rest of the record as text, unterminated.
            memset(pc + TW_STATUSRAW_TEXT, 'r', TW_STATUSRAW_SIZE - TW_STATUSRAW_TEXT);
        }
        return TWRC_SUCCESS;
    }
    if (DG == DG_CONTROL)
    {
        switch (DAT)
        {
        case DAT_CAPABILITY:
            return Capability(MSG, (TW_CAPABILITY *)pData);
        case DAT_USERINTERFACE:
            if (MSG == MSG_ENABLEDS || MSG == MSG_ENABLEDSUIONLY)
            {
                return Enable(MSG, &twidentitySelf);
            }
            if (MSG == MSG_DISABLEDS)
            {
                if (iState != 5)
                {
                    return Fail(TWCC_SEQERROR);
                }
                SaneEnd();
                iState = 4;
                if (blUiWindow)
                {
                    blUiWindow = false;
                    const uint64_t u64Session = u64UiSession++;
                    QMetaObject::invokeMethod(QCoreApplication::instance(), [u64Session]() { DropSettingsWindow(u64Session); }, Qt::QueuedConnection);
                }
                return TWRC_SUCCESS;
            }
            return Fail(TWCC_BADPROTOCOL);
        case DAT_PENDINGXFERS:
            return PendingXfers(MSG, (TW_PENDINGXFERS *)pData);
        case DAT_SETUPMEMXFER:
        {
            if (MSG != MSG_GET || !pData)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            TW_SETUPMEMXFER *p = (TW_SETUPMEMXFER *)pData;
            p->MinBufSize = 16384;
            p->MaxBufSize = (TW_UINT32)ConfInt("maxbuf", 1048576);
            p->Preferred = p->MaxBufSize;
            return TWRC_SUCCESS;
        }
        case DAT_CUSTOMDSDATA:
        {
            if (MSG != MSG_GET || !pData)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            if (iState != 4)
            {
                return Fail(TWCC_SEQERROR);
            }
            std::string str = "<profile><database><d i='windowenabled'><fc00>true</fc00><fb00>false</fb00><rc00>true</rc00><rb00>false</rb00></d>"
                              "</database></profile>";
            const std::string strPath = Conf("settings", "");
            std::vector<uint8_t> vu8;
            if (!strPath.empty() && ReadFile(strPath, &vu8))
            {
                str.assign(vu8.begin(), vu8.end());
            }
            char *sz = (char *)Alloc((uint32_t)str.size() + 1);
            if (!sz)
            {
                return Fail(TWCC_LOWMEMORY);
            }
            memcpy(sz, str.c_str(), str.size() + 1);
            ((TW_CUSTOMDSDATA *)pData)->InfoLength = (TW_UINT32)str.size();
            ((TW_CUSTOMDSDATA *)pData)->hData = sz;
            return TWRC_SUCCESS;
        }
        case DAT_PROFILES:
        {
            if (iState != 4)
            {
                return Fail(TWCC_SEQERROR);
            }
            if (!pData)
            {
                return Fail(TWCC_BADVALUE);
            }
            if (MSG == MSG_GET)
            {
                if (vprofile.empty())
                {
                    return Fail(TWCC_CAPUNSUPPORTED);
                }
                uint8_t *pu8 = (uint8_t *)Alloc((uint32_t)((vprofile.size() + 1) * TW_PROFILE_SIZE));
                if (!pu8)
                {
                    return Fail(TWCC_LOWMEMORY);
                }
                for (size_t sizet = 0; sizet < vprofile.size(); sizet++)
                {
                    uint8_t *pu8Record = pu8 + sizet * TW_PROFILE_SIZE;
                    snprintf((char *)pu8Record + TW_PROFILE_ENGLISHNAME, 256, "%s", vprofile[sizet].strName.c_str());
                    snprintf((char *)pu8Record + TW_PROFILE_DISPLAYNAME, 514, "%s", vprofile[sizet].strName.c_str());
                    memcpy(pu8Record + TW_PROFILE_STATE, &vprofile[sizet].u16State, 2);
                }
                *(TW_HANDLE *)pData = pu8;
                return TWRC_SUCCESS;
            }
            if (MSG == MSG_SELECTPROFILE)
            {
                char szName[257] = {};
                memcpy(szName, (const char *)pData + TW_PROFILE_ENGLISHNAME, 256);
                for (Profile &profile : vprofile)
                {
                    if (profile.strName == szName)
                    {
                        for (Profile &profileOther : vprofile)
                        {
                            profileOther.u16State = 0;
                        }
                        profile.u16State = 1;
                        return TWRC_SUCCESS;
                    }
                }
                return Fail(TWCC_BADVALUE);
            }
            return Fail(TWCC_BADPROTOCOL);
        }
        case DAT_DEVICEEVENT:
            if (MSG != MSG_GET || !pData)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            memset(pData, 0, sizeof(TW_DEVICEEVENT));
            return TWRC_SUCCESS;
        default:
            return Fail(TWCC_BADPROTOCOL);
        }
    }
    if (DG == DG_IMAGE)
    {
        switch (DAT)
        {
        case DAT_IMAGEINFO:
        {
            if (MSG != MSG_GET || !pData)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            if ((iState != 6 && iState != 7) || sizetCurrent >= sizetEnd)
            {
                return Fail(TWCC_SEQERROR);
            }
            const Page *ppage = CurrentPage();
            if (!ppage)
            {
                return Fail(TWCC_OPERATIONERROR);
            }
            const Page &page = *ppage;
            TW_IMAGEINFO *p = (TW_IMAGEINFO *)pData;
            memset(p, 0, sizeof(*p));
            const int iDpi = ConfInt("dpi", 300);
            p->XResolution.Whole = (TW_INT16)iDpi;
            p->YResolution.Whole = (TW_INT16)iDpi;
            p->ImageWidth = page.i32Width;
            p->ImageLength = page.i32Height;
            p->SamplesPerPixel = page.i16Bpp == 24 ? 3 : 1;
            for (int i = 0; i < p->SamplesPerPixel; i++)
            {
                p->BitsPerSample[i] = page.i16Bpp == 1 ? 1 : 8;
            }
            p->BitsPerPixel = page.i16Bpp;
            p->PixelType = page.i16Bpp == 1 ? TWPT_BW : (page.i16Bpp == 8 ? TWPT_GRAY : TWPT_RGB);
            p->Compression = page.u16Compression;
            return TWRC_SUCCESS;
        }
        case DAT_EXTIMAGEINFO:
            if (MSG != MSG_GETEXTIMAGEINFO && MSG != MSG_GET)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            return ExtImageInfo((TW_EXTIMAGEINFO *)pData);
        case DAT_IMAGEMEMXFER:
        case DAT_IMAGEMEMFILEXFER:
            if (MSG != MSG_GET)
            {
                return Fail(TWCC_BADPROTOCOL);
            }
            if ((DAT == DAT_IMAGEMEMXFER) != (u16XferMech == TWSX_MEMORY))
            {
                return Fail(TWCC_SEQERROR);
            }
            return Transfer((TW_IMAGEMEMXFER *)pData);
        default:
            return Fail(TWCC_BADPROTOCOL);
        }
    }
    return Fail(TWCC_BADPROTOCOL);
}
} // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY *pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData)
{
    Source &source = TheSource();
    std::vector<TW_UINT16> vu16Notice;
    TW_IDENTITY twidentitySelf{};
    TW_IDENTITY twidentityApp{};
    DSMENTRYPROC pfn = nullptr;
    TW_UINT16 u16Rc;
    {
        std::lock_guard<std::mutex> lock(source.mutex);
        u16Rc = source.Entry(pOrigin, DG, DAT, MSG, pData);
        vu16Notice.swap(source.vu16Notice);
        twidentitySelf = source.twidentitySelf;
        twidentityApp = source.twidentityApp;
        pfn = (DSMENTRYPROC)source.twentrypoint.DSM_Entry;
    }
    for (TW_UINT16 u16 : vu16Notice)
    {
        if (pfn)
        {
            pfn(&twidentitySelf, &twidentityApp, DG_CONTROL, DAT_NULL, u16, nullptr);
        }
    }
    return u16Rc;
}
