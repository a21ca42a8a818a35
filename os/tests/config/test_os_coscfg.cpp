// Tests of the configuration store, its tag table and defaults, the environment
// variables, ini files and the profile cache, system information, host and role
// queries, and the configuration dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cpuid.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "os_coscfgimpl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "testutil.h"
#include "winreg.h"

namespace
{
// Builds configuration stores inside the test process and compares their answers with fixed
// tables, with files read back from disk, with Python, and with /proc, uname and the processor.
// The fixtures share process-wide state: CfgTest saves g_oscfghooks, clears the variables that
// steer a store and resets the folder state before a test builds a store, and puts the hooks back
// afterwards. Later fixtures add a profile cache, system facts, a brand folder, a dump folder or a
// log folder on top of it. A test owns the stores it makes and deletes them before it ends.
// LogCapture supplies the messages, so it has to exist before the call whose lines are checked.
// The registry tests stand apart and clean their own keys in the store that the code under test
// uses too.
const char *const kApplication = "/opt/vellum/bin/vellum";

// Every store computes and creates its folders: the test program's roots lie
// below TestRootsFolder() (testutil), never in the real home or machine folders.
// The variables that change the layout are cleared for each test.
void CfgClearLayoutVariables()
{
    // The variables are gone for the rest of the process, as the fixture does not put them back. A
    // test that needs one, such as NoFolderIsMadeWhenLoggingIsOff with VPL_NOLOGGING, sets it
    // itself after SetUp has run.
    for (const char *sz : {"VPL_NOLOGGING", "VPL_DEBUG", "INVOCATION_ID"})
    {
        unsetenv(sz);
    }
}

// Every built-in tag: id, name, the section it lives in, and the value a store
// built by MakeStore holds there (no ini files; folders and file names, empty
// here, are computed and checked by the layout tests).
struct TagRow
{
    // The number that Get and Set take as their second argument; the rows run upwards from 1 to
    // 410.
    uint32_t u32Tag;
    const char *szName;
    uint32_t u32Section;
    // The expected text in the tag's own section. It is not compared for tags 1 to 32 and 39 to
    // 43, which the store computes, so an entry such as "setup001.ini" at tag 42 is skipped by the
    // defaults test.
    const char *szDefault;
};
// There are 409 rows for the ids 1 to 410, because 313 is left out. Tags 8 and 9 carry the same
// name, which the look-up by name has to settle. The values of 71, 177 and 183 hold without a
// debugger; with one, the test expects "99999" there instead. A tag added to the built-in table
// needs a row here and a new count in two tests.
const TagRow kTags[] = {
    {1, "HomeDirectory", 1, ""},
    {2, "HomeName", 1, ""},
    {3, "RootCommonDirectory", 1, ""},
    {4, "RootCommonDirectoryShared", 1, ""},
    {5, "RootCommonDirectoryLegacy", 1, ""},
    {6, "RootCommonDirectoryUser", 1, ""},
    {7, "CommonDirectory", 1, ""},
    {8, "DesktopDirectory", 1, ""},
    {9, "DesktopDirectory", 1, ""},
    {10, "UserDirectory", 1, ""},
    {11, "DriverDirectory", 1, ""},
    {12, "RootPath", 1, ""},
    {13, "RootPathShared", 1, ""},
    {14, "RootPathLegacy", 1, ""},
    {15, "RootPathUser", 1, ""},
    {16, "LogDirectory", 1, ""},
    {17, "RootModelDirectory", 1, ""},
    {18, "RootModelDirectoryShared", 1, ""},
    {19, "RootModelDirectoryLegacy", 1, ""},
    {20, "RootModelDirectoryUser", 1, ""},
    {21, "UsernameDirectoryLegacy", 1, ""},
    {22, "Username", 1, ""},
    {23, "DeviceDirectoryShared", 1, ""},
    {24, "DeviceDirectoryLegacy", 1, ""},
    {25, "ModelDirectory", 1, ""},
    {26, "ModelDirectoryReal", 1, ""},
    {27, "MultimediaDirectory", 1, ""},
    {28, "LocalLowDirectory", 1, ""},
    {29, "DriverName", 1, ""},
    {30, "DriverPath", 1, ""},
    {31, "SystemDirectory", 1, ""},
    {32, "TmpDirectory", 1, ""},
    {33, "PrettyFamilyName", 1, ""},
    {34, "OsName", 1, "Linux"},
    {35, "OsPlatform", 1, ""},
    {36, "OsVersion", 1, ""},
    {37, "OsBuild", 1, ""},
    {38, "DefaultLanguage", 1, ""},
    {39, "CONST.INI", 1, ""},
    {40, "CONST.INI.SHARED", 1, ""},
    {41, "VPL.LOG", 1, ""},
    {42, "SETUP001.INI", 1, "setup001.ini"},
    {43, "RAMSCAN.TXT", 1, "ramscan.txt"},
    {44, "Debug", 1, "0"},
    {45, "DebugFilter", 1, ""},
    {46, "DebugRequest", 1, "0"},
    {47, "DebugDisplayLength", 1, "512"},
    {48, "simflatbed", 3, "0"},
    {49, "simmodel", 3, "0"},
    {50, "simulation", 3, "false"},
    {51, "simprinter", 3, ""},
    {52, "simprinterhires", 3, ""},
    {53, "simiasupported", 3, ""},
    {54, "simbackgroundwhite", 3, ""},
    {55, "simaddborder", 3, ""},
    {56, "simallowsmallerbwres", 3, ""},
    {57, "Version.MajorNum", 1, "02"},
    {58, "Version.MinorNum", 1, "17"},
    {59, "Version.PatchNum", 1, "00"},
    {60, "Version.BuildNum", 1, "00"},
    {61, "Version.Day", 1, "27"},
    {62, "Version.Month", 1, "10"},
    {63, "Version.Year", 1, "2021"},
    {64, "Version.Info", 1, ""},
    {65, "Manufacturer", 1, ""},
    {66, "SaneTwainVersion", 1, "00000000"},
    {67, "MARTEN_LOGDEBUG", 1, "0"},
    {68, "MARTEN_LOGFILTER", 1, ""},
    {69, "MARTEN_LOGFLUSH", 1, "0"},
    {70, "MARTEN_LOGPATH", 1, ""},
    {71, "UiTimeout", 1, "0"},
    {72, "LogBackup", 1, "6"},
    {73, "EventsSaved", 1, "500"},
    {74, "EventsFilename", 1, ""},
    {75, "EventsLogpath", 1, ""},
    {76, "EventsRelativeTime", 1, "-1"},
    {77, "FirmwareDirectory", 1, ""},
    {78, "FirmwareFilename", 1, ""},
    {79, "FixTwBool", 1, "0"},
    {80, "ForceGUI", 1, ""},
    {81, "ForceGuiModal", 1, "-1"},
    {82, "ForceGuiSockets", 1, "0"},
    {83, "ForceImageCacheMemory", 1, "177592500"},
    {84, "ForceImageCacheSize", 1, "0"},
    {85, "ForceInquiryProduct", 1, ""},
    {86, "ForceInquiryVendor", 1, ""},
    {87, "Magic", 1, "0"},
    {88, "OldPolarity", 1, "1"},
    {89, "Orientation", 1, "1"},
    {90, "UndefinedImageSize", 1, "1"},
    {91, "ForceAccess", 1, "0"},
    {92, "ForceAllowCrash", 1, "0"},
    {93, "ForceAllowRearOnly", 1, "1"},
    {94, "ForceAutoScanTrue", 1, "0"},
    {95, "ForceBarcodeSubCommandOff", 1, ""},
    {96, "ForceBitmapWidth", 1, "0"},
    {97, "ForceButtonEventGracePeriod", 1, "1"},
    {98, "ForceCompression", 1, "0"},
    {99, "ForceCreateBitmap", 1, "0"},
    {100, "ForceDelayAdfForFlatbed", 1, "0"},
    {101, "ForceDesktop", 1, "WinSta0\\Default"},
    {102, "ForceDeviceFilename", 1, "0"},
    {103, "ForceDeviceSelect", 1, "0"},
    {104, "ForceDisconnectPass", 1, "0"},
    {105, "ForceDisplayWarmupProgress", 1, "1"},
    {106, "ForceDownloadCallBacks", 1, ""},
    {107, "ForceFeederLoaded", 1, "1"},
    {108, "ForceFileChunkSize", 1, "16777216"},
    {109, "ForceFileCreationMask", 1, "511"},
    {110, "ForceFileFlagSessionAware", 1, "3"},
    {111, "ForceMartenCall", 1, "0"},
    {112, "ForceMartenOff", 1, "0"},
    {113, "ForceHttpEventAddHostname", 1, "0"},
    {114, "ForceHttpEventTimeoutFilterSet", 1, "10000"},
    {115, "ForceHttpEventTimeoutGetEvent", 1, "35000"},
    {116, "ForceHttpEventTimeoutPostCoolDown", 1, "30000"},
    {117, "ForceHttpEventTimeoutSettling", 1, "2000"},
    {118, "ForceHttpEventTimeoutWaiting", 1, "5000"},
    {119, "ForceHttpEventLogoutSupported", 1, "0"},
    {120, "ForceApiScannerStatusTimeout", 1, "30000"},
    {121, "ForceIccProfile", 1, ""},
    {122, "ForceImageDump", 1, ""},
    {123, "ForceImageDump2", 1, ""},
    {124, "ForceVtThrottle", 1, "100"},
    {125, "ForceLanguage", 1, "-1"},
    {126, "ForceQuillexeMaxMemory", 1, "1800000000"},
    {127, "ForceMaxChunkUsb", 1, "0"},
    {128, "ForceMaxChunkSocket", 1, "0"},
    {129, "ForceMaxChunk1394", 1, "0"},
    {130, "ForceMaxMsg", 1, "10"},
    {131, "ForceRetryCreateFileName", 1, "15000"},
    {132, "ForceMemoryAllocateHeight", 1, "0"},
    {133, "ForceMemoryMap", 1, "0"},
    {134, "ForceMemSetAccess", 1, "0"},
    {135, "ForceModelName", 1, ""},
    {136, "ForceModelNumber", 1, "0"},
    {137, "ForceMonitorMask", 1, "-1"},
    {138, "ForceMonitorStaticipGetNameInfo", 1, "1"},
    {139, "ForceNetRetry", 1, "2"},
    {140, "ForceNetTimeoutCommand", 1, "5000"},
    {141, "ForceNetTimeoutImageFirstCcd", 1, "70000"},
    {142, "ForceNetTimeoutImageFirstCis", 1, "40000"},
    {143, "ForceNetTimeoutImageNext", 1, "10000"},
    {144, "ForceNetDnsQuery", 1, "8"},
    {145, "ForceNetStaticipProbe", 1, "15000"},
    {146, "ForceNetStaticipRetries", 1, "3"},
    {147, "ForceNetStaticipRetryTimeout", 1, "1000"},
    {148, "ForceNetStaticipPoll", 1, "1"},
    {149, "ForceOnlineIgnoreWire", 1, "0"},
    {150, "ForceOpenUsbSetConfiguration", 1, "2"},
    {151, "ForceOpenUsbClaimInterfaceDelay", 1, "0"},
    {152, "ForceOpenUsbSetAltSetting", 1, "1"},
    {153, "ForceOpenUsb16K", 1, "1"},
    {154, "ForceOpenusbJustOneFetchAndParse", 1, "0"},
    {155, "ForcePauseTimeout", 1, "5000"},
    {156, "ForcePdfRasterEncryptMetadata", 1, "1"},
    {157, "ForcePdfRasterSslCheck", 1, "0"},
    {158, "ForcePdfRasterSupported", 1, "0"},
    {159, "ForcePingFormatWindows", 1, "ping.exe -n 1 -w 10000 %s"},
    {160, "ForcePlaySound", 1, ""},
    {161, "ForcePortData", 1, ""},
    {162, "ForcePortGui", 1, "0"},
    {163, "ForcePortNegotiate", 1, ""},
    {164, "ForcePortTwain", 1, "0"},
    {165, "ForceProductName", 1, ""},
    {166, "ForceProgramName", 1, ""},
    {167, "ForceRawTiffFiles", 1, "0"},
    {168, "ForceReconenctionStart", 1, "1"},
    {169, "ForceRegistryNotificationRetry", 1, "10"},
    {170, "ForceRememberPageCount", 1, "0"},
    {171, "ForceRepeatPlaten", 1, "0"},
    {172, "ForceSetup001", 1, "1"},
    {173, "ForceShowUi", 1, "1"},
    {174, "ForceSimulatePattern", 1, "1"},
    {175, "SkipIAValidation", 1, "0"},
    {176, "ForceSkipUsbStrings", 1, "0"},
    {177, "ForceSocketMonitorTimeout", 1, "10"},
    {178, "ForceStartDelay", 1, "0"},
    {179, "ForceThreadAffinity", 1, "0"},
    {180, "ForceTiffVersion", 1, "7"},
    {181, "ForceUnitsBehavior", 1, "2"},
    {182, "ForceUnitsInches", 1, "1"},
    {183, "ForceUsbMonitorTimeout", 1, "10"},
    {184, "ForceUsbPipeBulkIn", 1, "2"},
    {185, "ForceUsbPipeBulkOut", 1, "0"},
    {186, "ForceUsbPipeInterrupt", 1, "1"},
    {187, "ForceUsbFindFirstConnectedDelay", 1, "2000"},
    {188, "ForceUsbFindFirstConnectedRetries", 1, "6"},
    {189, "ForceUsbWire", 1, "0"},
    {190, "ForceUsbBulkInTimeout", 1, "0"},
    {191, "ForceUsbBulkOutTimeout", 1, "0"},
    {192, "ForceUsbUpdatesFilterFile", 1, "1"},
    {193, "ForceUsbEventDump", 1, "0"},
    {194, "ForceVersion", 1, "0"},
    {195, "ForceMeasurement", 1, "0"},
    {196, "ForceUsbReset", 1, "1"},
    {197, "ForceUsbReset32", 1, "0"},
    {198, "ForceProbe", 1, "3"},
    {199, "ForceSpawnRetry", 1, "3"},
    {200, "ForceOsUsbDrvCall", 1, "1"},
    {201, "ForceNetAutoConnect", 1, "1"},
    {202, "ForceNetAdapterIndex", 1, ""},
    {203, "ForceNetAddMembershipRetries", 1, "10"},
    {204, "ForceNetAddMembershipDelay", 1, "500"},
    {205, "ForceNetSurpriseRemovalWait", 1, "0"},
    {206, "ForceNetSurpriseRemovalRetry", 1, "50"},
    {207, "ForceNetSurpriseRemovalTimeout", 1, "100"},
    {208, "ForceNetSurpriseCountdown", 1, "3"},
    {209, "ForceNetSurpriseCountdownWait", 1, "1000"},
    {210, "ForceNetNewAdapterDelay", 1, "5000"},
    {211, "ForceNetScanSsidTrigger", 1, "60"},
    {212, "ForceNetScanSsidDelay", 1, "0"},
    {213, "ForceNetScanSsidRetries", 1, "0"},
    {214, "ForceNetScanSsidExpirationRetries", 1, "1"},
    {215, "ForceNetScanSsidExpirationTimeout", 1, "1"},
    {216, "ForceNetInitializeButtonMonitoringDelay", 1, "10000"},
    {217, "ForceNetInitializeButtonMonitoringRetries", 1, "10"},
    {218, "ForceNetInitializeButtonChangingWires", 1, "5000"},
    {219, "ForceNetConnectEcho", 1, "1"},
    {220, "ForceNetTimeoutLockOutConnect", 1, "10000"},
    {221, "ForceNetTimeoutLockOutConnectEcho", 1, "20000"},
    {222, "ForceNetTimeoutLockOutWrite", 1, "0"},
    {223, "ForceNetTimeoutLockInConnect", 1, "20000"},
    {224, "ForceNetTimeoutLockInConnectEcho", 1, "20000"},
    {225, "ForceNetTimeoutLockInRead", 1, "10000"},
    {226, "ForceNetTimeoutBulkOutConnect", 1, "20000"},
    {227, "ForceNetTimeoutBulkOutConnectEcho", 1, "20000"},
    {228, "ForceNetTimeoutBulkOutWrite", 1, "0"},
    {229, "ForceNetTimeoutBulkInConnect", 1, "20000"},
    {230, "ForceNetTimeoutBulkInConnectEcho", 1, "20000"},
    {231, "ForceNetTimeoutBulkInRead", 1, "10000"},
    {232, "ForceNetTimeoutMgrOutConnect", 1, "20000"},
    {233, "ForceNetTimeoutMgrOutConnectEcho", 1, "20000"},
    {234, "ForceNetTimeoutMgrOutWrite", 1, "0"},
    {235, "ForceNetTimeoutMgrInConnect", 1, "20000"},
    {236, "ForceNetTimeoutMgrInConnectEcho", 1, "20000"},
    {237, "ForceNetTimeoutMgrInRead", 1, "120000"},
    {238, "ForceNetTimeoutBulkOutInterruptConnect", 1, "20000"},
    {239, "ForceNetTimeoutBulkOutInterruptConnectEcho", 1, "20000"},
    {240, "ForceNetTimeoutBulkOutInterruptWrite", 1, "0"},
    {241, "ForceNetKeepAlive", 1, "1"},
    {242, "ForceNetNoDelay", 1, "1"},
    {243, "ForceNetCloseDelay", 1, "3000"},
    {244, "ForceNetPingLockTimeout", 1, "1000"},
    {245, "ForceNetAdapterCheckDelay", 1, "99999"},
    {246, "ForceNetSendtoRetries", 1, "50"},
    {247, "ForceNetSendtoRetryDelay", 1, "100"},
    {248, "ForceDeviceLockInterval", 1, "250"},
    {249, "ForceFirewall", 1, "1"},
    {250, "ForceFirewallProfile", 1, "0"},
    {251, "ForceWire", 1, "0"},
    {252, "ForceWireWifiNames", 1, ""},
    {253, "ForceMonitorServiceQueryStart", 1, "1"},
    {254, "ForceMonitorServiceQueryNewNic", 1, "1"},
    {255, "ForceMonitorServiceQueryPing", 1, "1"},
    {256, "ForceMonitorServiceQueryRepeat", 1, "3"},
    {257, "ForceMonitorServiceQueryRepeatDelay", 1, "250"},
    {258, "ForceMonitorServiceHops", 1, "1"},
    {259, "ForceNewRegistryProbe", 1, "0"},
    {260, "ForceDisableSurpriseRemovals", 1, "0"},
    {261, "ForceUseGlobalAlloc", 1, "2"},
    {262, "ForceUseDnsSd", 1, "2"},
    {263, "ForceLibcurl", 1, ""},
    {264, "ForceFindProcessBytes", 1, "2097152"},
    {265, "ForceTlsProtocols", 1, "0"},
    {266, "ForceUsbSkipSerialNumberLock", 1, "0"},
    {267, "ForceDisableSsid", 1, "1"},
    {268, "ForceHttpsClientCertificate", 1, ""},
    {269, "ForceButtonTimestampWindow", 1, "10"},
    {270, "ForceStaticipLogThrottle", 1, "300"},
    {271, "ForceDelayAfterTls", 1, "5000"},
    {272, "ForceOpenUsbReset", 1, "1"},
    {273, "ForceTlsNegotiationReadTimeout", 1, "10000"},
    {274, "ForceOpenUsbOpenTimeout", 1, "5000"},
    {275, "ForceStartDesktopVtscannerService", 1, "1"},
    {276, "ForceStartDesktopVtscannerServiceTimeout", 1, "1000"},
    {277, "ForceUseLsusb", 1, "0"},
    {278, "ForcePackageVxlogZip", 1, "2"},
    {279, "ForceWiaFullFileMap", 1, "0"},
    {280, "Application", 1, "/opt/vellum/bin/vellum"},
    {281, "ApplicationQuorvel", 1, "0"},
    {282, "ApplicationImaging", 1, "0"},
    {283, "ApplicationVpltst", 1, "0"},
    {284, "ApplicationDgx", 1, "0"},
    {285, "ApplicationPaperlightSort", 1, "0"},
    {286, "ApplicationPsp", 1, "0"},
    {287, "ApplicationPaperlightArchive", 1, "0"},
    {288, "ApplicationDeskHub", 1, "0"},
    {289, "ApplicationPhotoshop", 1, "0"},
    {290, "ApplicationXsane", 1, "0"},
    {291, "ApplicationVexorFolio", 1, "0"},
    {292, "ApplicationQuickPress", 1, ""},
    {293, "ApplicationVexorRelay", 1, ""},
    {294, "ApplicationQuillexe", 1, ""},
    {295, "ApplicationDriverquillexe", 1, ""},
    {296, "CompanyName", 2, "Vexor Tarvin Inc."},
    {297, "CompanyNameShort", 2, "Vexor"},
    {298, "Copyright", 2, "Vexor Tarvin Inc."},
    {299, "ProductFamily", 2, "Paperlight"},
    {300, "ProductName", 2, "VEXOR mXXXX Scanner"},
    {301, "UrlCompany", 2, ""},
    {302, "UrlSupport", 2, ""},
    {303, "UrlSupportModel", 2, ""},
    {304, "MacMfgIdentity", 2, ""},
    {305, "ServiceName", 2, "vexortarvinincscanner"},
    {306, "DefaultLanguageOnNoMatch", 2, ""},
    {307, "SupportedLanguages", 2, ""},
    {308, "DgxTitle", 2, ""},
    {309, "PdfrasterPfxFile00", 1, ""},
    {310, "PdfrasterPfxFile01", 1, ""},
    {311, "PdfrasterPfxFile02", 1, ""},
    {312, "PdfrasterPfxFile03", 1, ""},
    {314, "PdfrasterPfxPassword00", 1, ""},
    {315, "PdfrasterPfxPassword01", 1, ""},
    {316, "PdfrasterPfxPassword02", 1, ""},
    {317, "PdfrasterPfxPassword03", 1, ""},
    {318, "JpegQuantization_Y_0", 5, ""},
    {319, "JpegQuantization_CbCr_0", 5, ""},
    {320, "JpegQuantization_Y_5", 5, ""},
    {321, "JpegQuantization_CbCr_5", 5, ""},
    {322, "JpegQuantization_Y_10", 5, ""},
    {323, "JpegQuantization_CbCr_10", 5, ""},
    {324, "JpegQuantization_Y_15", 5, ""},
    {325, "JpegQuantization_CbCr_15", 5, ""},
    {326, "JpegQuantization_Y_20", 5, ""},
    {327, "JpegQuantization_CbCr_20", 5, ""},
    {328, "JpegQuantization_Y_25", 5, ""},
    {329, "JpegQuantization_CbCr_25", 5, ""},
    {330, "JpegQuantization_Y_30", 5, ""},
    {331, "JpegQuantization_CbCr_30", 5, ""},
    {332, "JpegQuantization_Y_35", 5, ""},
    {333, "JpegQuantization_CbCr_35", 5, ""},
    {334, "JpegQuantization_Y_40", 5, "29292929323C4A5C2929292D353F4D6029292F363E4A586B292D36424E5B6C8032353E4E6072879F3C3F4A5B728CA9CA4A4D586C87A9D1FF5C606B809FCAFFFF"},
    {335, "JpegQuantization_CbCr_40", 5, "0C202020252B343F202023282E353E4A20272E3945505C6934373E4B5C70859B4D4F57657893B3D86E717A89A0C1EBFF9EA2ACBFDBFFFFFFE5EAF7FFFFFFFFFF"},
    {336, "JpegQuantization_Y_45", 5, ""},
    {337, "JpegQuantization_CbCr_45", 5, ""},
    {338, "JpegQuantization_Y_50", 5, "0C1114212A354356111421252D38475A1421272E3743536721252E3B4856677D2A2D37485A6E839D353843566E89A7CA4347536783A7D1FF565A677D9DCAFFFF"},
    {339, "JpegQuantization_CbCr_50", 5, "0C1818181B21273018181A1E22282F37181D222B343C454F27292F3845546474393B414B5A6E86A253555B677890B1DA7779818FA4C2ECFFACAFB9CBE6FFFFFF"},
    {340, "JpegQuantization_Y_55", 5, ""},
    {341, "JpegQuantization_CbCr_55", 5, ""},
    {342, "JpegQuantization_Y_60", 5, ""},
    {343, "JpegQuantization_CbCr_60", 5, ""},
    {344, "JpegQuantization_Y_65", 5, ""},
    {345, "JpegQuantization_CbCr_65", 5, ""},
    {346, "JpegQuantization_Y_70", 5, ""},
    {347, "JpegQuantization_CbCr_70", 5, ""},
    {348, "JpegQuantization_Y_75", 5, ""},
    {349, "JpegQuantization_CbCr_75", 5, ""},
    {350, "JpegQuantization_Y_80", 5, "0C0D0E12181E26310D0E1215192028330E12161A1F262F3A12151A2128303A4618191F28333E4A591E2026303E4D5E7226282F3A4A5E769231333A46597292B9"},
    {351, "JpegQuantization_CbCr_80", 5, "0C12121215181E24121214171A1E232A12161A20272D343C1E1F232A343F4B582B2D31394453657A3E40454E5B6D85A45A5B616C7C92B2DB82848C99ADCAF3FF"},
    {352, "JpegQuantization_Y_85", 5, ""},
    {353, "JpegQuantization_CbCr_85", 5, ""},
    {354, "JpegQuantization_Y_90", 5, "08090A0B0E12171D090A0B0D0F13181F0A0B0D1013171C230B0D1014181D232A0E0F13181F252D351213171D252F394517181C232D3947581D1F232A3545586F"},
    {355, "JpegQuantization_CbCr_90", 5, "0B0B0B0B0C0F12160B0B0C0E101215190B0D1013171B1F241213151A1F262D351A1B1E2229323D4A2627292F3641506336373B414A586B844E4F545C687A92B3"},
    {356, "JpegQuantization_Y_95", 5, ""},
    {357, "JpegQuantization_CbCr_95", 5, ""},
    {358, "JpegQuantization_Y_100", 5, "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"},
    {359, "JpegQuantization_CbCr_100", 5, "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"},
    {360, "N0", 4, ""},
    {361, "N1", 4, ""},
    {362, "N2", 4, ""},
    {363, "N3", 4, ""},
    {364, "N4", 4, ""},
    {365, "N5", 4, ""},
    {366, "N6", 4, ""},
    {367, "N7", 4, ""},
    {368, "N8", 4, ""},
    {369, "N9", 4, ""},
    {370, "N10", 4, ""},
    {371, "N11", 4, ""},
    {372, "N12", 4, ""},
    {373, "N13", 4, ""},
    {374, "N14", 4, ""},
    {375, "N15", 4, ""},
    {376, "N16", 4, ""},
    {377, "N17", 4, ""},
    {378, "N18", 4, ""},
    {379, "N19", 4, ""},
    {380, "N20", 4, ""},
    {381, "N21", 4, ""},
    {382, "N22", 4, ""},
    {383, "N23", 4, ""},
    {384, "N24", 4, ""},
    {385, "N25", 4, ""},
    {386, "N26", 4, ""},
    {387, "N27", 4, ""},
    {388, "N28", 4, ""},
    {389, "N29", 4, ""},
    {390, "N30", 4, ""},
    {391, "N31", 4, ""},
    {392, "N32", 4, ""},
    {393, "N33", 4, ""},
    {394, "N34", 4, ""},
    {395, "N35", 4, ""},
    {396, "N36", 4, ""},
    {397, "N37", 4, ""},
    {398, "N38", 4, ""},
    {399, "N39", 4, ""},
    {400, "N40", 4, ""},
    {401, "N41", 4, ""},
    {402, "N42", 4, ""},
    {403, "N43", 4, ""},
    {404, "N44", 4, ""},
    {405, "N45", 4, ""},
    {406, "N46", 4, ""},
    {407, "N47", 4, ""},
    {408, "N48", 4, ""},
    {409, "N49", 4, ""},
    {410, "N50", 4, ""},
};

// Indexed by section id, so entry 0 is a placeholder that no row of kTags uses. The order has to
// follow the ids 1 to 5, since the tests index it with u32Section and with the ids of the built-in
// section table.
const char *const kSectionNames[] = {nullptr, "dsIdentity", "Brand", "Simulation", "SupportedSizes", "VPL_ALL.DS"};

// A program without a "BRAND" resource.
bool NoBrand(char *, uint64_t, uint64_t *)
{
    // False says that there is no resource, and neither the buffer nor the size is written.
    // BrandLimits shows what follows: an empty brand text and the built-in defaults.
    return false;
}

// A clean process state for every store the tests build: the store sees a
// program without a brand, so that the built-in defaults stand; a test of the
// brand gives it one.
class CfgTest : public ::testing::Test
{
protected:
    // The hooks are copied before the first change, otherwise TearDown would put the test's own
    // hooks back. The folder reset comes last, because the folders depend on the variables cleared
    // just before it.
    void SetUp() override
    {
        unsetenv("SANETWAIN_VERSION");
        unsetenv("VPL_COMPANYNAMESHORT");
        m_oscfghooksSaved = g_oscfghooks;
        g_oscfghooks.pfnBrandResource = &NoBrand;
        // Fixes the answer to the session question, so that the folder rules do not depend on how
        // the tests were launched; UsersFolderModeFromTheEnvironment shows that session 0 changes
        // them.
        g_oscfghooks.i32Session0 = 0;
        OsCfgSetServicesOwner(false);
        CfgClearLayoutVariables();
        // Drops folders worked out for an earlier test. FolderEnv calls the same function after
        // each change of a variable, for the same reason.
        OsCfgFoldersReset();
    }
    // Copying the whole structure back also removes the function and text pointers a test has put
    // in, some of which point into members of the fixture. Environment variables are not restored
    // here: a test that sets one removes it or uses FolderEnv.
    void TearDown() override
    {
        g_oscfghooks = m_oscfghooksSaved;
        OsCfgSetServicesOwner(false);
    }
    static COsCfg *MakeStore(const char *a_szApplication = kApplication, const char *a_szStart = nullptr,
                             EOSCFGENTITY a_eoscfgentity = OS_CFGENTITY_APPLICATION,
                             const char *a_szMajor = "02", const char *a_szMinor = "17",
                             const char *a_szPatch = "00", const char *a_szBuild = "00")
    {
        // The day, month and year here are what tags 61 to 63 must read. Changing them means
        // changing kTags as well.
        return new COsCfg("folio", a_eoscfgentity, a_szStart, a_szMajor, a_szMinor, a_szPatch, a_szBuild,
                          "27", "10", "2021", false, a_szApplication);
    }
    // The hooks as they stood before SetUp, whatever an earlier test or the program had set.
    OsCfgHooks m_oscfghooksSaved;
};

// ---------------------------------------------------------------------------
// The tag table and its defaults
// ---------------------------------------------------------------------------

TEST_F(CfgTest, EveryTagReadsItsDefaultInItsSectionAndNothingElsewhere)
{
    LogCapture logcapture;
    COsCfg *poscfg = MakeStore();
    // Asked once for the whole table, so that the test also passes when it is run under a
    // debugger.
    const bool blDebugger = OsCfgIsDebuggerPresent();
    // Guards the expectations themselves: a row lost from kTags would otherwise leave a tag
    // unchecked without a failure. 409 is 410 ids less the missing 313.
    ASSERT_EQ(409u, sizeof(kTags) / sizeof(kTags[0]));
    for (const TagRow &row : kTags)
    {
        std::string strExpected = row.szDefault;
        // These are the three timeouts that a store lengthens when a debugger is attached;
        // DebuggerLengthensTheTimeouts checks both cases with a hook.
        if (blDebugger && (row.u32Tag == 71 || row.u32Tag == 177 || row.u32Tag == 183))
        {
            strExpected = "99999";
        }
        // Folders and file names are computed; the layout tests check them.
        const bool blComputed = (row.u32Tag >= 1 && row.u32Tag <= 32) || (row.u32Tag >= 39 && row.u32Tag <= 43);
        // Each tag is read in all five sections, 409 x 5 = 2045 reads. A default that landed in
        // the wrong section shows up as text where an empty string is expected.
        for (uint32_t u32Section = 1; u32Section <= 5; u32Section++)
        {
            const char *szValue = poscfg->Get(u32Section, row.u32Tag);
            ASSERT_NE(nullptr, szValue);
            if (blComputed && u32Section == row.u32Section)
            {
                // Leaves out the tag's own section and no other: a computed folder must still read
                // empty in the other four sections.
                continue;
            }
            EXPECT_EQ(u32Section == row.u32Section ? strExpected : std::string(), szValue)
                << "section " << u32Section << " tag " << row.u32Tag << " " << row.szName;
        }
    }
    // 313 is no tag.
    for (uint32_t u32Section = 1; u32Section <= 5; u32Section++)
    {
        // The gap in the numbering lies inside the table's range, so it must read as empty text
        // rather than as a neighbour's value or null.
        EXPECT_STREQ("", poscfg->Get(u32Section, 313));
    }
    delete poscfg;
}

TEST_F(CfgTest, EveryTagIsFoundByItsNameInAnyCase)
{
    COsCfg *poscfg = MakeStore();
    for (const TagRow &row : kTags)
    {
        // Static, because the store keeps the pointer it is given. It also lets the checks below
        // compare addresses, which proves that the name led to this very slot and not to another
        // one with equal text.
        static const char szMarker[] = "marker";
        static const char szOther[] = "other";
        ASSERT_EQ(OS_STS_SUCCESS, poscfg->Set(row.u32Section, row.u32Tag, szMarker));
        // Tag 9 shares its name with tag 8, which comes first.
        const char *szExpected = szMarker;
        // By now the slot of tag 8 holds the marker from its own turn in the loop. It gets a
        // different text first, otherwise a look-up that wrongly reached tag 9 would return the
        // same pointer and pass.
        if (row.u32Tag == 9)
        {
            ASSERT_EQ(OS_STS_SUCCESS, poscfg->Set(row.u32Section, 8, szOther));
            szExpected = szOther;
        }
        std::string strUpperSection = kSectionNames[row.u32Section];
        std::string strUpperTag = row.szName;
        // The cast to unsigned char matters: toupper is undefined for a negative value other than
        // EOF, and plain char may be signed.
        for (auto &c : strUpperSection)
            c = (char)toupper((unsigned char)c);
        for (auto &c : strUpperTag)
            c = (char)toupper((unsigned char)c);
        // Both arguments are plain char pointers, so gtest compares the addresses and not the
        // text.
        EXPECT_EQ(szExpected, poscfg->GetByName(kSectionNames[row.u32Section], row.szName)) << row.szName;
        EXPECT_EQ(szExpected, poscfg->GetByName(strUpperSection.c_str(), strUpperTag.c_str())) << row.szName;
    }
    // The section and the tag are both given in a case that differs from the tables.
    EXPECT_EQ(poscfg->Get(2, 296), poscfg->GetByName("BRAND", "companyname"));
    // An unknown tag, an unknown section and a null for either one read as empty text, so a caller
    // can use the answer without testing for null.
    EXPECT_STREQ("", poscfg->GetByName("dsIdentity", "NoSuchTag"));
    EXPECT_STREQ("", poscfg->GetByName("NoSuchSection", "Debug"));
    EXPECT_STREQ("", poscfg->GetByName(nullptr, "Debug"));
    EXPECT_STREQ("", poscfg->GetByName("dsIdentity", nullptr));
    delete poscfg;
}

TEST_F(CfgTest, BuiltInTablesAreComplete)
{
    size_t sizetRows = 0;
    // The table ends at the first row without a name. The loop depends on that terminator, which
    // the check on row 409 below looks at directly.
    for (const OsCfgTableEntry *p = g_aoscfgtableentryTag; p->szName; p++)
    {
        sizetRows++;
        EXPECT_LE(strlen(p->szName), 42u) << p->szName; // the dump's name field
    }
    EXPECT_EQ(409u, sizetRows);
    EXPECT_EQ(0u, g_aoscfgtableentryTag[409].u32Id);
    size_t sizetSections = 0;
    for (const OsCfgTableEntry *p = g_aoscfgtableentrySection; p->szName; p++)
    {
        sizetSections++;
        // The row's id is used as an index, so a section with an id above 5 would read beyond
        // kSectionNames; the names and their ids are checked together.
        EXPECT_STREQ(kSectionNames[p->u32Id], p->szName);
    }
    EXPECT_EQ(5u, sizetSections);
}

// ---------------------------------------------------------------------------
// Reads and writes by number
// ---------------------------------------------------------------------------

TEST_F(CfgTest, UnknownItemsReadEmptyAndRefuseWrites)
{
    COsCfg *poscfg = MakeStore();
    // The pairs lie just outside the tables on each side: tag 0, section 0, section 6, tag 411
    // after the last one, and program ids from 1001 in a store that was given no program tables.
    // The UINT32_MAX pairs would wrap round if an index were computed before the range was
    // checked.
    const struct
    {
        uint32_t u32Section;
        uint32_t u32Tag;
    } aunknown[] = {
        {1, 0}, {0, 44}, {6, 1}, {1, 411}, {1001, 5}, {5, 1001}, {1001, 1001}, {1000, 1000},
        {1002, 1001}, {UINT32_MAX, UINT32_MAX}, {1, UINT32_MAX}, {UINT32_MAX, 1}, {0, 0},
    };
    static const char szValue[] = "x";
    for (const auto &item : aunknown)
    {
        const char *sz = poscfg->Get(item.u32Section, item.u32Tag);
        ASSERT_NE(nullptr, sz);
        EXPECT_STREQ("", sz) << item.u32Section << "/" << item.u32Tag;
        EXPECT_EQ(OS_STS_BADARG, poscfg->Set(item.u32Section, item.u32Tag, szValue)) << item.u32Section << "/" << item.u32Tag;
        // Read again after the refused write, to show that the refusal happened before anything
        // was stored.
        EXPECT_STREQ("", poscfg->Get(item.u32Section, item.u32Tag));
    }
    // Inside the tables the pointer itself is kept, never a copy; NULL reads empty.
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Set(1, 410, szValue));
    // The table places tag 410 in section 4, yet it can be written in section 1: a built-in tag
    // has its own value in each built-in section.
    EXPECT_EQ(szValue, poscfg->Get(1, 410));
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Set(1, 1, szValue));
    EXPECT_EQ(szValue, poscfg->Get(1, 1));
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Set(1, 72, nullptr));
    // The default of this tag is "6". Writing null does not bring it back and does not give null
    // to the reader; it reads as empty text.
    EXPECT_STREQ("", poscfg->Get(1, 72));
    delete poscfg;
}

// The application's own tables: one section, 19 tags, 2 x 20 values.
OsCfgTableEntry s_aoscfgtableentryAppSection[] = {{"dsIdentity", 1001}, {nullptr, 1000}};
// Ids start at 1001, one above the 1000 in the terminating row. The 19 tags therefore need a value
// row of 20 places, since place 0 stays unused.
OsCfgTableEntry s_aoscfgtableentryAppTag[] = {
    {"TWON_PROTOCOLMAJOR", 1001}, {"TWON_PROTOCOLMINOR", 1002}, {"DebugPpm", 1003}, {"DebugVerboseDsm", 1004},
    {"DebugVerboseQue", 1005}, {"ForceMemFile", 1006}, {"ForceIllumination", 1007}, {"ForceMartenModelDir", 1008},
    {"ForceMartenSerialNum", 1009}, {"CheckSimulation", 1010}, {"AllowSimulation", 1011}, {"AllowBatchSource", 1012},
    {"AllowBatchSave", 1013}, {"AllowAdobeRGB", 1014}, {"AllowCompressed", 1015}, {"SaveMartenImages", 1016},
    {"SaveMartenImagesOutput", 1017}, {"SourceName", 1018}, {"SourceModelDir", 1019}, {nullptr, 1000}};

// Hands the three tables over as addresses in text form. Nothing is copied by this, so the tables
// and the value array have to live as long as the store that gets the document.
std::string StartDocument(const void *a_pvSection, const void *a_pvTag, const void *a_pvData)
{
    char sz[256];
    snprintf(sz, sizeof(sz), "<arguments>\n\t<cfgsectionptr>%p</cfgsectionptr>\n\t<cfgtagptr>%p</cfgtagptr>\n\t<cfgdataptr>%p</cfgdataptr>\n</arguments>",
             a_pvSection, a_pvTag, a_pvData);
    return sz;
}

TEST_F(CfgTest, ProgramTablesCountFrom1001)
{
    // One row per section and one column per tag, each with an unused place 0: (1 + 1) x (19 + 1)
    // = 40 pointers.
    const char *aszValue[2 * 20] = {};
    for (uint32_t u32Tag = 1001; u32Tag <= 1019; u32Tag++)
    {
        // Section 1001 is row 1 and tag 1001 is column 1, so the first value sits at 1 x 20 + 1 =
        // 21 and the last, tag 1019, at 20 + 19 = 39.
        aszValue[(1001 - 1000) * 20 + (u32Tag - 1000)] = "0";
    }
    aszValue[(1001 - 1000) * 20 + 19] = "last";
    std::string strStart = StartDocument(s_aoscfgtableentryAppSection, s_aoscfgtableentryAppTag, aszValue);
    COsCfg *poscfg = MakeStore(kApplication, strStart.c_str());

    EXPECT_STREQ("last", poscfg->Get(1001, 1019));
    EXPECT_STREQ("0", poscfg->Get(1001, 1001));
    // The neighbours of the valid range: a section too many, a tag too many, the terminator's id
    // as a section, and a built-in tag in the program's section. Program and built-in ids do not
    // mix.
    EXPECT_STREQ("", poscfg->Get(1002, 1001));
    EXPECT_STREQ("", poscfg->Get(1001, 1020));
    EXPECT_STREQ("", poscfg->Get(1000, 1001));
    EXPECT_STREQ("", poscfg->Get(1001, 1));
    EXPECT_EQ(OS_STS_BADARG, poscfg->Set(1002, 1001, "x"));
    EXPECT_EQ(OS_STS_BADARG, poscfg->Set(1001, 1020, "x"));
    static const char szOn[] = "1";
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Set(1001, 1012, szOn));
    EXPECT_EQ(szOn, aszValue[20 + 12]); // written into the program's own array
    EXPECT_EQ(szOn, poscfg->Get(1001, 1012));

    // "dsIdentity" names both the program's section and built-in section 1.
    EXPECT_EQ(szOn, poscfg->GetByName("DSIDENTITY", "allowbatchsource"));
    // The program's table has no "Debug", so the search goes on to the built-in section of the
    // same name. A name found in the program's table, as above, wins without that step.
    EXPECT_EQ(poscfg->Get(1, 44), poscfg->GetByName("dsIdentity", "Debug"));
    EXPECT_STREQ("0", poscfg->GetByName("dsIdentity", "Debug"));
    // The program's tags are reachable through the program's own section name; "Brand" is a
    // built-in section and does not know them.
    EXPECT_STREQ("", poscfg->GetByName("Brand", "AllowBatchSource"));
    delete poscfg;
}

TEST_F(CfgTest, IncompleteProgramTablesAreIgnored)
{
    const char *aszValue[2 * 20] = {};
    // A value that would be found if one of the incomplete tables were used after all.
    aszValue[20 + 1] = "set";
    // A table whose first row is already the terminator, so it describes nothing although its
    // address is valid.
    OsCfgTableEntry aoscfgtableentryNoRows[] = {{nullptr, 1000}};
    char szNoData[256];
    snprintf(szNoData, sizeof(szNoData), "<arguments><cfgsectionptr>%p</cfgsectionptr><cfgtagptr>%p</cfgtagptr></arguments>",
             (void *)s_aoscfgtableentryAppSection, (void *)s_aoscfgtableentryAppTag);
    // Five ways to lack tables: no value array, no sections, no tags, an empty text, and a
    // document without entries. In each case the store must work with its built-in tags alone.
    const std::string astrStart[] = {
        szNoData,
        StartDocument(aoscfgtableentryNoRows, s_aoscfgtableentryAppTag, aszValue),
        StartDocument(s_aoscfgtableentryAppSection, aoscfgtableentryNoRows, aszValue),
        "",
        "<arguments></arguments>",
    };
    for (const std::string &strStart : astrStart)
    {
        COsCfg *poscfg = MakeStore(kApplication, strStart.c_str());
        EXPECT_STREQ("", poscfg->Get(1001, 1001)) << strStart;
        EXPECT_EQ(OS_STS_BADARG, poscfg->Set(1001, 1001, "x")) << strStart;
        EXPECT_STREQ("0", poscfg->GetByName("dsIdentity", "Debug"));
        delete poscfg;
    }
    // The refused writes above must not have touched the program's array.
    EXPECT_STREQ("set", aszValue[20 + 1]);
}

// ---------------------------------------------------------------------------
// Numbers and switches
// ---------------------------------------------------------------------------

TEST(CfgNumbers, BaseDetection)
{
    // The prefix chooses the base: "0x10" is 16, "010" is octal 8 and "0777" is 511. "08" gives 0,
    // because 8 is no octal digit and reading stops after the first zero. Trailing text is
    // ignored, so "12abc" is 12. Values outside 32 bits stop at the nearest limit: "4294967295"
    // gives INT32_MAX and "-99999999999" gives INT32_MIN.
    const struct
    {
        const char *szText;
        int32_t i32Value;
    } anumber[] = {
        {"0", 0}, {"6", 6}, {"35000", 35000}, {"-1", -1}, {"0x10", 16}, {"0X1f", 31}, {"0xFFFF", 65535},
        {"010", 8}, {"0777", 511}, {"08", 0}, {"00000000", 0}, {"  42", 42}, {"12abc", 12}, {"abc", 0},
        {"", 0}, {nullptr, 0}, {"-0x10", -16}, {"1800000000", 1800000000}, {"4294967295", INT32_MAX},
        {"0xFFFFFFFF", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const auto &number : anumber)
    {
        EXPECT_EQ(number.i32Value, OsCfgStrToLong(number.szText)) << (number.szText ? number.szText : "(null)");
    }
}

TEST_F(CfgTest, NumbersAndSwitchesThroughTheStore)
{
    COsCfg *poscfg = MakeStore();
    EXPECT_EQ(6, OsCfgStrToLong(poscfg->Get(1, OS_CFGTAG_LOGBACKUP)));
    EXPECT_EQ(16777216, OsCfgStrToLong(poscfg->Get(1, OS_CFGTAG_FORCEFILECHUNKSIZE)));
    EXPECT_EQ(-1, OsCfgStrToLong(poscfg->Get(1, OS_CFGTAG_FORCEMONITORMASK)));
    EXPECT_TRUE(OsCfgIsOn(poscfg->Get(1, OS_CFGTAG_OLDPOLARITY)));
    EXPECT_FALSE(OsCfgIsOn(poscfg->Get(1, OS_CFGTAG_DEBUGREQUEST)));
    EXPECT_FALSE(OsCfgIsOn(poscfg->Get(3, OS_CFGTAG_SIMULATION))); // "false" is no switch text
    // A string literal may be passed although the store keeps the pointer, because literals live
    // as long as the program.
    poscfg->Set(1, OS_CFGTAG_LOGBACKUP, "0x10");
    EXPECT_EQ(16, OsCfgStrToLong(poscfg->Get(1, OS_CFGTAG_LOGBACKUP)));
    poscfg->Set(1, OS_CFGTAG_LOGBACKUP, "010");
    EXPECT_EQ(8, OsCfgStrToLong(poscfg->Get(1, OS_CFGTAG_LOGBACKUP)));
    delete poscfg;

    // A switch is on for the exact text "1" and nothing else: no blanks, no leading zero, no
    // "true". "false" and "2" are therefore both off, and so is null.
    const struct
    {
        const char *szText;
        bool blOn;
    } aswitch[] = {{"1", true}, {"0", false}, {"", false}, {"01", false}, {"1 ", false}, {" 1", false},
                   {"true", false}, {"2", false}, {nullptr, false}};
    for (const auto &sw : aswitch)
    {
        EXPECT_EQ(sw.blOn, OsCfgIsOn(sw.szText)) << (sw.szText ? sw.szText : "(null)");
    }
}

// ---------------------------------------------------------------------------
// Construction, reload and the null implementation
// ---------------------------------------------------------------------------

TEST_F(CfgTest, PublishedDuringConstructionAndClearedAtTheEnd)
{
    // Installed before the store is made, since the lines checked below are written during
    // construction.
    LogCapture logcapture;
    COsCfg *poscfg = MakeStore();
    // The store publishes itself through this one global pointer, and deleting it sets the pointer
    // back to null. A test that needs a second store deletes the first one before making it.
    EXPECT_EQ(poscfg, g_poscfg);
    EXPECT_TRUE(logcapture.Contains("new COsCfgImpl"));
    EXPECT_TRUE(logcapture.Contains("Setting configuration defaults..."));
    EXPECT_TRUE(logcapture.Contains("Done setting configuration defaults..."));
    EXPECT_TRUE(logcapture.Contains(std::string("Program is...<") + kApplication + ">"));
    // Construction has to end with errno at 0, whatever its steps met on the way.
    EXPECT_EQ(0, errno);
    delete poscfg;
    EXPECT_EQ(nullptr, g_poscfg);
    EXPECT_TRUE(logcapture.Contains("delete-object"));
}

TEST_F(CfgTest, DebuggerLengthensTheTimeouts)
{
    // With the hook at 0 the three timeouts keep their table values "0", "10" and "10"; with 1 all
    // three become "99999".
    const struct
    {
        int32_t i32Debugger;
        const char *szUi;
        const char *szSocket;
        const char *szUsb;
    } acase[] = {{0, "0", "10", "10"}, {1, "99999", "99999", "99999"}};
    for (const auto &c : acase)
    {
        // Set before the store is made, because the defaults are filled in during construction.
        // The hook decides the answer whether or not the tests are being traced.
        g_oscfghooks.i32DebuggerPresent = c.i32Debugger;
        COsCfg *poscfg = MakeStore();
        EXPECT_STREQ(c.szUi, poscfg->Get(1, OS_CFGTAG_UITIMEOUT));
        EXPECT_STREQ(c.szSocket, poscfg->Get(1, OS_CFGTAG_FORCESOCKETMONITORTIMEOUT));
        EXPECT_STREQ(c.szUsb, poscfg->Get(1, OS_CFGTAG_FORCEUSBMONITORTIMEOUT));
        delete poscfg;
    }
}

TEST(CfgDebugger, TracerPidOfTheStatusText)
{
    // A process is traced when the line "TracerPid:" holds a number other than 0. The last case
    // has the same words inside the Name line and must not count: the label has to begin a line. A
    // text without the line, an empty text and null all mean not traced.
    const struct
    {
        const char *szStatus;
        bool blTraced;
    } astatus[] = {
        {"Name:\ttest\nState:\tR (running)\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\ttest\nTracerPid:\t4711\nUid:\t0\n", true},
        {"TracerPid:\t1\n", true},
        {"Name:\ttest\n", false},
        {"", false},
        {nullptr, false},
        {"Name:\tTracerPid:\t5\n", false},
    };
    for (const auto &s : astatus)
    {
        EXPECT_EQ(s.blTraced, OsCfgTracerInStatus(s.szStatus)) << (s.szStatus ? s.szStatus : "(null)");
    }
    // The test program itself runs without a debugger.
    FILE *pfile = fopen("/proc/self/status", "r");
    ASSERT_NE(nullptr, pfile);
    char sz[8192];
    // One byte is kept free for the terminator, as fread adds none.
    size_t sizet = fread(sz, 1, sizeof(sz) - 1, pfile);
    sz[sizet] = 0;
    fclose(pfile);
    // Compares two answers instead of expecting false, so the check also holds when somebody
    // debugs the tests.
    EXPECT_EQ(OsCfgTracerInStatus(sz), OsCfgIsDebuggerPresent());
}

// Stands in for the thread that prunes log folders, so that starts and stops can be counted
// without a real thread. The hooks are plain function pointers with no object behind them, hence
// the static counters.
struct FakeHousekeeping
{
    static std::atomic<int> s_iStarted;
    static std::atomic<int> s_iStopped;
    static COsThread *Start(COsCfgImpl *)
    {
        s_iStarted++;
        // The address of the counter serves as a recognisable thread pointer. It may be compared
        // but not used as a thread, and Stop checks that the store hands the same one back.
        return reinterpret_cast<COsThread *>(&s_iStarted);
    }
    static void Stop(COsThread *a_posthread)
    {
        EXPECT_EQ(reinterpret_cast<COsThread *>(&s_iStarted), a_posthread);
        s_iStopped++;
    }
};
std::atomic<int> FakeHousekeeping::s_iStarted{0};
std::atomic<int> FakeHousekeeping::s_iStopped{0};

TEST_F(CfgTest, ReloadRestoresDefaultsAndKeepsOneHousekeepingThread)
{
    g_oscfghooks.pfnManageLogDirectoriesStart = &FakeHousekeeping::Start;
    g_oscfghooks.pfnManageLogDirectoriesStop = &FakeHousekeeping::Stop;
    // The counters are static, so they are set to 0 here; otherwise a repeated run of the test in
    // one process would start from old counts.
    FakeHousekeeping::s_iStarted = 0;
    FakeHousekeeping::s_iStopped = 0;
    // Ownership is set before the store exists, because construction already starts the thread.
    OsCfgSetServicesOwner(true);

    COsCfg *poscfg = MakeStore();
    EXPECT_EQ(1, FakeHousekeeping::s_iStarted);
    poscfg->Set(1, OS_CFGTAG_LOGBACKUP, "9");
    poscfg->Set(1, 410, "x");
    // Two reloads in a row bring "9" back to the default "6" and tag 410 back to empty, while the
    // count of started threads stays at 1.
    poscfg->Reload();
    poscfg->Reload();
    EXPECT_STREQ("6", poscfg->Get(1, OS_CFGTAG_LOGBACKUP));
    EXPECT_STREQ("", poscfg->Get(1, 410));
    EXPECT_EQ(1, FakeHousekeeping::s_iStarted);

    // Stopping ends it once; a later reload may start a fresh one.
    poscfg->StopManageLogDirectories();
    poscfg->StopManageLogDirectories();
    // The second stop finds no thread and does nothing. After the next reload the counts are 2
    // started and 1 stopped, and deleting the store brings the stops to 2.
    EXPECT_EQ(1, FakeHousekeeping::s_iStopped);
    poscfg->Reload();
    EXPECT_EQ(2, FakeHousekeeping::s_iStarted);
    delete poscfg;
    EXPECT_EQ(2, FakeHousekeeping::s_iStopped);

    // A process that does not own the services starts none.
    OsCfgSetServicesOwner(false);
    poscfg = MakeStore();
    poscfg->Reload();
    delete poscfg;
    // Neither construction nor reload added a start: the count is still 2 from the first half of
    // the test.
    EXPECT_EQ(2, FakeHousekeeping::s_iStarted);
}

TEST_F(CfgTest, WithoutImplementationEveryCallAnswersItsFailureValue)
{
    LogCapture logcapture;
    // Makes the creation of the inner implementation fail while the outer object is still built
    // and published. It must be set before MakeStore.
    g_oscfghooks.blFailNextImpl = true;
    COsCfg *poscfg = MakeStore();
    EXPECT_TRUE(logcapture.Contains("allocation failed..."));
    EXPECT_EQ(poscfg, g_poscfg);
    // Drops the lines of the failed construction, so that the counts below belong to the calls
    // alone.
    logcapture.Clear();
    EXPECT_STREQ("", poscfg->Get(1, 72));
    EXPECT_EQ(1u, logcapture.Count("null impl..."));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->Set(1, 72, "1"));
    EXPECT_STREQ("", poscfg->GetByName("dsIdentity", "LogBackup"));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->Dump(nullptr));
    poscfg->Reload();
    // Get, Set, GetByName, Dump and Reload each log the line once, which makes 5.
    EXPECT_EQ(5u, logcapture.Count("null impl..."));
    EXPECT_STREQ("", poscfg->GetVersionString());
    char sz[16] = "x";
    EXPECT_FALSE(poscfg->GetCopyright(sz, sizeof(sz)));
    logcapture.Clear();
    EXPECT_STREQ("", poscfg->GetBrandText(2));
    poscfg->SetModelDirectory("model");
    poscfg->StopManageLogDirectories();
    // These three calls put up with the missing implementation silently: an empty brand text, and
    // no action for the other two.
    EXPECT_EQ(0u, logcapture.Count("null impl..."));
    delete poscfg;
}

// ---------------------------------------------------------------------------
// Version, program and host flags
// ---------------------------------------------------------------------------

TEST_F(CfgTest, VersionText)
{
    const struct
    {
        const char *szMajor, *szMinor, *szPatch, *szBuild, *szText;
    } aversion[] = {
        {"02", "17", "00", "00", "2.17"},  {"02", "17", "01", "00", "2.17.1"}, {"02", "17", "00", "05", "2.17.0.5"},
        {"2", "17", "1", "5", "2.17.1.5"}, {"08", "09", "00", "00", "8.9"},    {"0x10", "0", "0", "0", "16.0"},
    };
    // The program's "VERSION" resource gives the text; numbers that an ini
    // file overrode are formatted.
    for (const auto &v : aversion)
    {
        COsCfg *poscfg = MakeStore(kApplication, nullptr, OS_CFGENTITY_APPLICATION, v.szMajor, v.szMinor, v.szPatch, v.szBuild);
        EXPECT_EQ(DottedVersion(VELLUM_VERSION), poscfg->GetVersionString());
        // Sets the flag by hand, to get the effect of an overriding ini file without writing one.
        poscfg->GetImpl()->m_blVersionOverridden = true;
        EXPECT_STREQ(v.szText, poscfg->GetVersionString());
        // The tag keeps the text as it was passed, with its leading zero; only the version text is
        // formatted.
        EXPECT_STREQ(v.szMajor, poscfg->Get(1, OS_CFGTAG_VERSION_MAJORNUM));
        delete poscfg;
    }
}

TEST_F(CfgTest, TheProgramsBrandResourceFillsTheBrandSection)
{
    // A null hook makes the store read the resource of the running test program instead of the
    // answer that SetUp put in.
    g_oscfghooks.pfnBrandResource = nullptr;
    COsCfg *poscfg = MakeStore();
    EXPECT_EQ(ReadWholeFile(VELLUM_BRAND_FILE), poscfg->GetBrandText(0));
    EXPECT_STREQ("Vexor Tarvin Inc.", poscfg->Get(2, OS_CFGTAG_COMPANYNAME));
    EXPECT_STREQ("Vexor", poscfg->Get(2, OS_CFGTAG_COMPANYNAMESHORT));
    EXPECT_STREQ("Sheetcraft", poscfg->Get(2, OS_CFGTAG_PRODUCTFAMILY));
    EXPECT_STREQ("vexortarvinincscanner", poscfg->Get(2, OS_CFGTAG_SERVICENAME));
    EXPECT_STREQ("vpl_vexor", poscfg->GetImpl()->m_szRootDirectory);
    delete poscfg;
}

TEST_F(CfgTest, HostProgramFlags)
{
    // The file name decides, in any case and with or without ".exe", and the folder does not
    // matter. "deskhub.exe.bak" does not match, so ".exe" has to be the end. The published path
    // has its backslashes turned into slashes and doubled slashes joined: "/opt//x" becomes
    // "/opt/x". Tag 0 marks a program that sets no flag.
    const struct
    {
        const char *szApplication;
        uint32_t u32Tag;
        const char *szPublished;
    } ahost[] = {
        {"C:\\Program Files\\Vexor\\deskhub.exe", OS_CFGTAG_APPLICATIONDESKHUB, "C:/Program Files/Vexor/deskhub.exe"},
        {"/usr/bin/DeskHub", OS_CFGTAG_APPLICATIONDESKHUB, "/usr/bin/DeskHub"},
        {"/opt//x/PHOTOSHOP.EXE", OS_CFGTAG_APPLICATIONPHOTOSHOP, "/opt/x/PHOTOSHOP.EXE"},
        {"psp.exe", OS_CFGTAG_APPLICATIONPSP, "psp.exe"},
        {"/x/vpltst", OS_CFGTAG_APPLICATIONVPLTST, "/x/vpltst"},
        {"/x/qpress.exe", OS_CFGTAG_APPLICATIONQUICKPRESS, "/x/qpress.exe"},
        {"/opt/vexor/QUORVEL.EXE", OS_CFGTAG_APPLICATIONQUORVEL, "/opt/vexor/QUORVEL.EXE"},
        {"/opt/vexor/plsort", OS_CFGTAG_APPLICATIONPAPERLIGHTSORT, "/opt/vexor/plsort"},
        {"/opt/vexor/PlArchive.exe", OS_CFGTAG_APPLICATIONPAPERLIGHTARCHIVE, "/opt/vexor/PlArchive.exe"},
        {"/usr/bin/scanstation", 0, "/usr/bin/scanstation"},
        {"/usr/bin/batchview.exe", 0, "/usr/bin/batchview.exe"},
        {"/x/deskhub.exe.bak", 0, "/x/deskhub.exe.bak"},
    };
    for (const auto &h : ahost)
    {
        COsCfg *poscfg = MakeStore(h.szApplication);
        EXPECT_STREQ(h.szPublished, poscfg->Get(1, OS_CFGTAG_APPLICATION));
        // Walks the whole range of program flags, so that a path which set a second flag by
        // mistake would be noticed.
        for (uint32_t u32Tag = OS_CFGTAG_APPLICATIONQUORVEL; u32Tag <= OS_CFGTAG_APPLICATIONDRIVERQUILLEXE; u32Tag++)
        {
            // The flags without a match keep their table default: "0" up to tag 291 and empty text
            // from 292 on, as kTags lists them.
            const char *szDefault = u32Tag <= OS_CFGTAG_APPLICATIONVEXORFOLIO ? "0" : "";
            EXPECT_STREQ(u32Tag == h.u32Tag ? "1" : szDefault, poscfg->Get(1, u32Tag)) << h.szApplication << " " << u32Tag;
        }
        EXPECT_STREQ("2", poscfg->Get(1, OS_CFGTAG_FORCEUNITSBEHAVIOR));
        delete poscfg;
    }

    // The imaging program also makes the units behaviour "1".
    COsCfg *poscfg = MakeStore("D:\\Apps\\IMAGING.EXE");
    EXPECT_STREQ("1", poscfg->Get(1, OS_CFGTAG_APPLICATIONIMAGING));
    EXPECT_STREQ("1", poscfg->Get(1, OS_CFGTAG_FORCEUNITSBEHAVIOR));
    delete poscfg;

    // Without a program path the store takes the running program's.
    char szExe[512] = {};
    // The buffer is zeroed and one byte is held back from readlink, which writes no terminator of
    // its own.
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    poscfg = MakeStore("");
    EXPECT_STREQ(szExe, poscfg->Get(1, OS_CFGTAG_APPLICATION));
    delete poscfg;
}

TEST_F(CfgTest, UnknownKindOfProgramIsReported)
{
    LogCapture logcapture;
    COsCfg *poscfg = MakeStore(kApplication, nullptr, OS_CFGENTITY_UNKNOWN);
    // No folders for a kind of program without a layout, and so no defaults.
    EXPECT_EQ(1u, logcapture.Count("Unsupported m_eoscfgentity...0"));
    // The chain of the failure: no layout for the kind of program, so setting the folders fails,
    // and the defaults that would follow are not filled in. LogBackup therefore reads empty and
    // not "6".
    EXPECT_EQ(1u, logcapture.Count("SetDirectories failed..."));
    EXPECT_STREQ("", poscfg->Get(1, OS_CFGTAG_SETUP001_INI));
    EXPECT_STREQ("", poscfg->Get(1, OS_CFGTAG_LOGBACKUP));
    delete poscfg;
    logcapture.Clear();
    poscfg = MakeStore(kApplication, nullptr, OS_CFGENTITY_UTILITY);
    EXPECT_EQ(0u, logcapture.Count("Unrecognized entity"));
    delete poscfg;
}

TEST_F(CfgTest, SaneTwainVersionComesFromTheEnvironment)
{
    setenv("SANETWAIN_VERSION", "01020304", 1);
    COsCfg *poscfg = MakeStore();
    EXPECT_STREQ("01020304", poscfg->Get(1, OS_CFGTAG_SANETWAINVERSION));
    delete poscfg;
    // The variable is read while a store is built, so the second store, made after the removal,
    // shows the default again.
    unsetenv("SANETWAIN_VERSION");
    poscfg = MakeStore();
    EXPECT_STREQ("00000000", poscfg->Get(1, OS_CFGTAG_SANETWAINVERSION));
    delete poscfg;
}

TEST_F(CfgTest, ModelDirectoryFollowsItsMember)
{
    COsCfg *poscfg = MakeStore();
    EXPECT_STREQ("folio", poscfg->Get(1, OS_CFGTAG_MODELDIRECTORY));
    poscfg->SetModelDirectory("vexor_m3000");
    EXPECT_STREQ("vexor_m3000", poscfg->Get(1, OS_CFGTAG_MODELDIRECTORY));
    std::string strLong(600, 'm');
    poscfg->SetModelDirectory(strLong.c_str());
    // The member holds 511 characters and a terminator. A longer name is cut to fit instead of
    // being refused.
    EXPECT_EQ(511u, strlen(poscfg->Get(1, OS_CFGTAG_MODELDIRECTORY)));
    delete poscfg;
}

TEST_F(CfgTest, ReadersSeeOldOrNewPointersWhileAnotherThreadSets)
{
    COsCfg *poscfg = MakeStore();
    // Two static texts with different addresses. The readers compare addresses, so a pointer that
    // was neither the old nor the new one would be counted even if the text behind it looked
    // right.
    static const char szA[] = "a";
    static const char szB[] = "b";
    std::atomic<bool> blStop{false};
    std::atomic<int> iBad{0};
    std::vector<std::thread> vecthread;
    for (int ii = 0; ii < 2; ii++)
    {
        vecthread.emplace_back([&] {
            while (!blStop)
            {
                const char *sz = poscfg->Get(1, 410);
                // Empty text is allowed as well: before the first write the readers see the
                // default of tag 410.
                if (sz != szA && sz != szB && sz[0] != 0)
                    iBad++;
            }
        });
    }
    // Alternates between the two pointers 20000 times while two threads read without a pause.
    for (int ii = 0; ii < 20000; ii++)
    {
        poscfg->Set(1, 410, (ii & 1) ? szA : szB);
    }
    // The readers must have ended before the store is deleted, since they call Get on it.
    blStop = true;
    for (auto &t : vecthread)
        t.join();
    EXPECT_EQ(0, iBad);
    delete poscfg;
}

// ---------------------------------------------------------------------------
// Brand
// ---------------------------------------------------------------------------

std::string s_strBrand;
// Gives whatever text the test has put into s_strBrand. The size reported is that of the whole
// text even when the buffer takes less of it, which lets the caller notice that the brand was cut.
bool FakeBrand(char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size)
{
    *a_pu64Size = s_strBrand.size();
    // Leaves a byte for the terminator. The buffer size must be at least 1, otherwise the unsigned
    // subtraction would wrap.
    size_t sizet = std::min<size_t>(s_strBrand.size(), a_u64Bytes - 1);
    memcpy(a_szBrand, s_strBrand.data(), sizet);
    a_szBrand[sizet] = 0;
    return true;
}

TEST_F(CfgTest, BrandResourceFillsTheBrandSection)
{
    g_oscfghooks.pfnBrandResource = &FakeBrand;
    s_strBrand = "<brand>\r\n<master>1</master>\r\n<companyname>Acme, Scan Co.</companyname>\r\n"
                 "<companynameshort>acme</companynameshort>\r\n<copyright><![CDATA[(c) Acme]]></copyright>\r\n"
                 "<urlsupportmodel>https://acme.example/m</urlsupportmodel>\r\n</brand>";
    COsCfg *poscfg = MakeStore();
    EXPECT_STREQ("Acme, Scan Co.", poscfg->Get(2, OS_CFGTAG_COMPANYNAME));
    EXPECT_STREQ("Acme, Scan Co.", poscfg->Get(1, OS_CFGTAG_MANUFACTURER));
    EXPECT_STREQ("acme", poscfg->Get(2, OS_CFGTAG_COMPANYNAMESHORT));
    EXPECT_STREQ("(c) Acme", poscfg->Get(2, OS_CFGTAG_COPYRIGHT));
    EXPECT_STREQ("Sheetcraft", poscfg->Get(2, OS_CFGTAG_PRODUCTFAMILY));
    EXPECT_STREQ("VEXOR mXXXX Scanner", poscfg->Get(2, OS_CFGTAG_PRODUCTNAME));
    // The service name is the company name with blanks and punctuation removed, in lower case,
    // followed by "scanner": "Acme, Scan Co." becomes "acmescanco" and then "acmescancoscanner".
    EXPECT_STREQ("acmescancoscanner", poscfg->Get(2, OS_CFGTAG_SERVICENAME));
    // No support address: the model support address is not published.
    EXPECT_STREQ("", poscfg->Get(2, OS_CFGTAG_URLSUPPORTMODEL));
    EXPECT_STREQ("acme", poscfg->GetImpl()->m_szRootDirectory);
    char szCopyright[6];
    EXPECT_TRUE(poscfg->GetCopyright(szCopyright, sizeof(szCopyright)));
    EXPECT_STREQ("(c) A", szCopyright);
    EXPECT_FALSE(poscfg->GetCopyright(nullptr, 5));
    EXPECT_FALSE(poscfg->GetCopyright(szCopyright, 0));
    EXPECT_EQ(s_strBrand, poscfg->GetBrandText(0));
    delete poscfg;

    s_strBrand = "<brand>\n<companynameshort>VEXOR</companynameshort>\n</brand>";
    poscfg = MakeStore();
    // The resource names no company, so the service name is left with its ending alone, while the
    // company name itself falls back to the default.
    EXPECT_STREQ("scanner", poscfg->Get(2, OS_CFGTAG_SERVICENAME));
    EXPECT_STREQ("Paperlight", poscfg->Get(2, OS_CFGTAG_PRODUCTFAMILY));
    EXPECT_STREQ("Vexor Tarvin Inc.", poscfg->Get(2, OS_CFGTAG_COMPANYNAME));
    EXPECT_STREQ("", poscfg->Get(1, OS_CFGTAG_MANUFACTURER));
    EXPECT_STREQ("vpl_vexor", poscfg->GetImpl()->m_szRootDirectory);
    EXPECT_FALSE(poscfg->GetCopyright(szCopyright, sizeof(szCopyright)));
    EXPECT_STREQ("", szCopyright);
    // The argument selects the indentation put before each line: 2 gives two tabs, and 6 in the
    // next check gives two blanks and four tabs. Every line ends with a newline here, also the
    // last one, while 0 returns the text exactly as it was read.
    EXPECT_STREQ("\t\t<brand>\n\t\t<companynameshort>VEXOR</companynameshort>\n\t\t</brand>\n", poscfg->GetBrandText(2));
    EXPECT_STREQ("  \t\t\t\t<brand>\n  \t\t\t\t<companynameshort>VEXOR</companynameshort>\n  \t\t\t\t</brand>\n", poscfg->GetBrandText(6));
    delete poscfg;

    // The company name short variable wins over the resource, "vexor" included.
    setenv("VPL_COMPANYNAMESHORT", "vexor", 1);
    poscfg = MakeStore();
    EXPECT_STREQ("vexor", poscfg->GetImpl()->m_szRootDirectory);
    EXPECT_STREQ("vexor", poscfg->Get(2, OS_CFGTAG_COMPANYNAME));
    EXPECT_STREQ("vexor", poscfg->Get(2, OS_CFGTAG_COMPANYNAMESHORT));
    delete poscfg;
    unsetenv("VPL_COMPANYNAMESHORT");
}

TEST_F(CfgTest, BrandLimits)
{
    LogCapture logcapture;
    g_oscfghooks.pfnBrandResource = &FakeBrand;
    // A company name of 127 characters still gives a service name inside its member.
    s_strBrand = "<brand><companyname>" + std::string(127, 'Q') + "</companyname><productname>" + std::string(255, 'p') +
                 "</productname></brand>" + std::string(2100, ' ');
    COsCfg *poscfg = MakeStore();
    EXPECT_TRUE(logcapture.Contains("m_szBrand too small..."));
    // The brand member holds 2047 characters and a terminator. The 2100 blanks at the end push the
    // text over that limit without touching the elements in front of them.
    EXPECT_EQ(2047u, strlen(poscfg->GetBrandText(0)));
    std::string strService = poscfg->Get(2, OS_CFGTAG_SERVICENAME);
    EXPECT_EQ(127u, strService.size());
    // The ending is kept whole and the company name is shortened for it: 120 of the 127 letters,
    // in lower case, plus the 7 letters of "scanner" make 127.
    EXPECT_EQ(std::string(120, 'q') + "scanner", strService);
    // A value longer than 254 characters counts as absent.
    EXPECT_STREQ("VEXOR mXXXX Scanner", poscfg->Get(2, OS_CFGTAG_PRODUCTNAME));
    delete poscfg;

    // Without a resource the members stay empty and the defaults stand.
    g_oscfghooks.pfnBrandResource = &NoBrand;
    poscfg = MakeStore();
    // Without a brand text there are no lines to indent, so an indentation of 3 also gives an
    // empty string.
    EXPECT_STREQ("", poscfg->GetBrandText(0));
    EXPECT_STREQ("", poscfg->GetBrandText(3));
    EXPECT_STREQ("vexortarvinincscanner", poscfg->Get(2, OS_CFGTAG_SERVICENAME));
    EXPECT_STREQ("vpl_vexor", poscfg->GetImpl()->m_szRootDirectory);
    delete poscfg;
}

// ---------------------------------------------------------------------------
// Environment variables
// ---------------------------------------------------------------------------

struct EnvCase
{
    const char *szValue; // NULL: unset
    const char *szDefault;
    // The size told to the call, terminator included. The real buffer is 64 bytes, so a case can
    // claim 4 without risk to the memory behind it.
    size_t sizetBytes;
    // True asks for the value as UTF-8, where the size in bytes counts as well as the number of
    // characters.
    bool blUtf8;
    EOSSTS eossts;
    const char *szResult;
    // Null when the case expects no particular line; it does not mean that the log must be empty.
    const char *szLogLine;
};

TEST(CfgEnv, GetEnv)
{
    // An empty variable counts as unset and gives the default. "abcd" needs 5 bytes, so a size of
    // 4 is an overflow, and so is a default that does not fit. In the UTF-8 cases one accented
    // letter takes two bytes and a terminator: a size of 2 falls back to the default, a size of 3
    // holds it.
    const EnvCase acase[] = {
        {"value", "dflt", 32, false, OS_STS_SUCCESS, "value", nullptr},
        {nullptr, "dflt", 32, false, OS_STS_SUCCESS, "dflt", nullptr},
        {"", "dflt", 32, false, OS_STS_SUCCESS, "dflt", nullptr},
        {nullptr, nullptr, 32, false, OS_STS_SUCCESS, "", nullptr},
        {"abc", "dflt", 4, false, OS_STS_SUCCESS, "abc", nullptr},
        {"abcd", "dflt", 4, false, OS_STS_OVERFLOW, "", "GetEnv error, buffer too small...<VELLUMTEST_ENV> (5 > 4)"},
        {nullptr, "toolong", 4, false, OS_STS_OVERFLOW, "", "GetEnv error...<VELLUMTEST_ENV> <toolong> 4"},
        {"abc", "dflt", 4, true, OS_STS_SUCCESS, "abc", nullptr},
        // Fits as characters but not as UTF-8 bytes: the default.
        {"abcd", "x", 4, true, OS_STS_SUCCESS, "x", nullptr},
        {"\xc3\xa9", "x", 2, true, OS_STS_SUCCESS, "x", nullptr},
        {"\xc3\xa9", "x", 3, true, OS_STS_SUCCESS, "\xc3\xa9", nullptr},
        {"abcde", "x", 4, true, OS_STS_OVERFLOW, "", "GetEnv error, buffer too small...<VELLUMTEST_ENV> (6 > 4)"},
    };
    for (const EnvCase &c : acase)
    {
        LogCapture logcapture;
        if (c.szValue)
            setenv("VELLUMTEST_ENV", c.szValue, 1);
        else
            unsetenv("VELLUMTEST_ENV");
        char sz[64];
        // Fills the buffer with a visible letter, so that a missing terminator or an untouched
        // buffer would fail the text comparison.
        memset(sz, 'z', sizeof(sz));
        // A value other than 0 before the call, so that the check for 0 after it proves that the
        // call cleared errno, also when it fails.
        errno = EINVAL;
        EXPECT_EQ(c.eossts, OsCfgGetEnv("VELLUMTEST_ENV", c.szDefault, c.sizetBytes, sz, c.blUtf8)) << (c.szValue ? c.szValue : "(unset)");
        EXPECT_EQ(0, errno);
        // The text is compared for successful cases alone; after an overflow the test makes no
        // demand on the buffer.
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_STREQ(c.szResult, sz);
        }
        if (c.szLogLine)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLogLine)) << c.szLogLine;
        }
    }
    unsetenv("VELLUMTEST_ENV");
}

// A reserved variable changes in place while another thread walks the
// environment: the environment never moves or grows, every text a reader
// took stays readable, and the reader sees whole values only.
TEST(CfgEnv, AReservedVariableChangesInPlaceUnderAReader)
{
    ASSERT_EQ(OsCfgReserveEnv("VELLUMTEST_RESERVED"), OS_STS_SUCCESS);
    EXPECT_STREQ(getenv("VELLUMTEST_RESERVED"), "");
    EXPECT_EQ(OsCfgReserveEnv("BAD=NAME"), OS_STS_BADARG);
    // The address of the environment array. It must be the same at the end, because growing the
    // array by a new entry would move it under a thread that is walking it.
    char **ppszEnvironment = environ;
    size_t sizetEntries = 0;
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        sizetEntries++;
    }
    // Points at the first, empty text. After thousands of changes it must still read as empty:
    // each change puts another text in place and leaves this one as it was.
    const char *szFirst = getenv("VELLUMTEST_RESERVED");
    std::atomic<bool> blStop{false};
    std::atomic<int> iWrong{0};
    std::atomic<int> iWalks{0};
    std::thread threadReader([&]() {
        while (!blStop.load())
        {
            // Takes the environment, then walks it, as getenv does.
            char **ppsz = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
            // Each entry is loaded once, atomically, and then used through the local pointer.
            // Loading it again for the comparison could fetch a different text halfway through the
            // check.
            for (const char *sz; (sz = __atomic_load_n(ppsz, __ATOMIC_ACQUIRE)) != nullptr; ppsz++)
            {
                // The name with its equals sign is 20 characters long, so the value starts at
                // index 20. Empty is accepted as the state before the first change; anything else
                // has to be one of the two full values.
                if (strncmp(sz, "VELLUMTEST_RESERVED=", 20) == 0 && sz[20] && strcmp(sz + 20, "value-a") != 0 && strcmp(sz + 20, "value-bb") != 0)
                {
                    iWrong++;
                }
            }
            iWalks++;
        }
    });
    // Runs for at least 2000 changes and goes on until the reader has finished 10 walks, so the
    // two threads really overlap even when the reader starts late.
    for (int i = 0; i < 2000 || iWalks.load() < 10; i++)
    {
        ASSERT_EQ(OsCfgSetEnv("VELLUMTEST_RESERVED", i % 2 ? "value-a" : "value-bb"), OS_STS_SUCCESS);
    }
    // The loop may end on either value, depending on how long it ran. One more write makes the
    // final check certain.
    ASSERT_EQ(OsCfgSetEnv("VELLUMTEST_RESERVED", "value-a"), OS_STS_SUCCESS);
    blStop = true;
    threadReader.join();
    EXPECT_EQ(iWrong.load(), 0);
    EXPECT_EQ(environ, ppszEnvironment);
    size_t sizetAfter = 0;
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        sizetAfter++;
    }
    // The number of entries is unchanged too: the reserved entry was used again and none was
    // added.
    EXPECT_EQ(sizetAfter, sizetEntries);
    EXPECT_STREQ(szFirst, "");
    EXPECT_STREQ(getenv("VELLUMTEST_RESERVED"), "value-a");
    // Removing leaves the entry, empty.
    EXPECT_EQ(OsCfgSetEnv("VELLUMTEST_RESERVED", nullptr), OS_STS_SUCCESS);
    EXPECT_STREQ(getenv("VELLUMTEST_RESERVED"), "");
    EXPECT_EQ(environ, ppszEnvironment);
}

TEST(CfgEnv, GetEnvBadArguments)
{
    LogCapture logcapture;
    char sz[16];
    EXPECT_EQ(OS_STS_BADARG, OsCfgGetEnv(nullptr, "d", sizeof(sz), sz, false));
    EXPECT_TRUE(logcapture.Contains("a_szEnvName is null"));
    EXPECT_EQ(OS_STS_BADARG, OsCfgGetEnv("", "d", sizeof(sz), sz, false));
    EXPECT_TRUE(logcapture.Contains("a_szEnvName is empty"));
    EXPECT_EQ(OS_STS_BADARG, OsCfgGetEnv("HOME", "d", sizeof(sz), nullptr, false));
    EXPECT_TRUE(logcapture.Contains("a_szValue is null...<HOME>"));
    // A size of 1 would hold nothing but the terminator, so it is refused as an argument error
    // before the variable is looked at.
    EXPECT_EQ(OS_STS_BADARG, OsCfgGetEnv("HOME", "d", 1, sz, false));
    EXPECT_TRUE(logcapture.Contains("a_sizetBytes <= 1...<HOME> 1"));
}

TEST(CfgEnv, GetEnvBoolAndLong)
{
    // "TRUE", "true" and "1" are true, "False" and "0" are false. A short text that is none of
    // these gives the default and a warning. Unset, empty and overlong texts give the default
    // without a warning, so the log separates a typing error from an absent value.
    const struct
    {
        const char *szValue;
        bool blDefault;
        bool blResult;
        bool blWarning;
    } abool[] = {
        {"TRUE", false, true, false}, {"true", false, true, false}, {"1", false, true, false},
        {"False", true, false, false}, {"0", true, false, false}, {nullptr, true, true, false},
        {"", true, true, false}, {nullptr, false, false, false}, {"yes", true, true, true},
        {"yes", false, false, true}, {"2", false, false, true}, {"a very long text value", true, true, false},
    };
    for (const auto &b : abool)
    {
        LogCapture logcapture;
        if (b.szValue)
            setenv("VELLUMTEST_ENV", b.szValue, 1);
        else
            unsetenv("VELLUMTEST_ENV");
        EXPECT_EQ(b.blResult, OsCfgGetEnvBool("VELLUMTEST_ENV", b.blDefault)) << (b.szValue ? b.szValue : "(unset)");
        EXPECT_EQ(b.blWarning, logcapture.Contains("unrecognized value...<")) << (b.szValue ? b.szValue : "(unset)");
    }

    // Decimal only, unlike OsCfgStrToLong: "0x10" stops at the x and gives 0, and "010" is ten. A
    // text of 34 digits is too long and gives the default 7, while "99999999999" is read and stops
    // at INT32_MAX.
    const struct
    {
        const char *szValue;
        int32_t i32Default;
        int32_t i32Result;
    } along[] = {
        {"42", 7, 42}, {"0x10", 7, 0}, {"010", 7, 10}, {"-5", 7, -5}, {"abc", 7, 0}, {"12abc", 7, 12},
        {nullptr, 7, 7}, {"", -3, -3}, {" 9", 7, 9}, {"1234567890123456789012345678901234", 7, 7},
        {"99999999999", 7, INT32_MAX},
    };
    for (const auto &l : along)
    {
        if (l.szValue)
            setenv("VELLUMTEST_ENV", l.szValue, 1);
        else
            unsetenv("VELLUMTEST_ENV");
        EXPECT_EQ(l.i32Result, OsCfgGetEnvLong("VELLUMTEST_ENV", l.i32Default)) << (l.szValue ? l.szValue : "(unset)");
    }
    unsetenv("VELLUMTEST_ENV");

    LogCapture logcapture;
    // With a null name the default is not used: the answers are false although true was passed,
    // and 0 although 5 was passed. Each of the three calls logs one line.
    EXPECT_FALSE(OsCfgGetEnvBool(nullptr, true));
    EXPECT_EQ(0, OsCfgGetEnvLong(nullptr, 5));
    EXPECT_TRUE(OsCfgIsEnvUnset(nullptr));
    EXPECT_EQ(3u, logcapture.Count("a_szEnvName is null..."));
}

TEST(CfgEnv, SetEnvAndUnset)
{
    LogCapture logcapture;
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnv("VELLUMTEST_SET", "one"));
    EXPECT_STREQ("one", getenv("VELLUMTEST_SET"));
    EXPECT_FALSE(OsCfgIsEnvUnset("VELLUMTEST_SET"));
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnv("VELLUMTEST_SET", ""));
    // A variable set to an empty text still exists. Passing null as the value is what removes it,
    // and removing it twice succeeds both times.
    EXPECT_FALSE(OsCfgIsEnvUnset("VELLUMTEST_SET"));
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnv("VELLUMTEST_SET", nullptr));
    EXPECT_TRUE(OsCfgIsEnvUnset("VELLUMTEST_SET"));
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnv("VELLUMTEST_SET", nullptr)); // removal always succeeds
    EXPECT_EQ(OS_STS_BADARG, OsCfgSetEnv(nullptr, "x"));
    EXPECT_TRUE(logcapture.Contains("SetEnv bad arg..."));
    // The C library refuses a name with an equals sign in it, and that failure comes back as an
    // overflow code together with a line that shows both texts.
    EXPECT_EQ(OS_STS_OVERFLOW, OsCfgSetEnv("BAD=NAME", "x"));
    EXPECT_TRUE(logcapture.Contains("SetEnv error...<BAD=NAME> <x>"));

    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnvUtf8("VELLUMTEST_SET", "gr\xc3\xbc\xc3\x9f"));
    char sz[16];
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetEnv("VELLUMTEST_SET", "", sizeof(sz), sz, true));
    EXPECT_STREQ("gr\xc3\xbc\xc3\x9f", sz);
    // A name of 64 characters is too long for the UTF-8 form, which gives an overflow and not an
    // argument error as null does.
    EXPECT_EQ(OS_STS_OVERFLOW, OsCfgSetEnvUtf8(std::string(64, 'N').c_str(), "x"));
    EXPECT_EQ(OS_STS_BADARG, OsCfgSetEnvUtf8(nullptr, "x"));
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgSetEnvUtf8("VELLUMTEST_SET", nullptr));
    EXPECT_TRUE(OsCfgIsEnvUnset("VELLUMTEST_SET"));
}

TEST(CfgEnv, Snapshot)
{
    // A value with an equals sign of its own: the entry has to be split at the first one, or the
    // name would read "VELLUMTEST_SNAP=a".
    setenv("VELLUMTEST_SNAP", "a=b", 1);
    setenv("VELLUMTEST_EMPTY", "", 1);
    // The second pass asks again while a snapshot already exists and must find the same contents.
    for (int iPass = 0; iPass < 2; iPass++)
    {
        const OsCfgEnvironment *p = OsCfgGetEnvironment();
        ASSERT_NE(nullptr, p);
        size_t sizetCount = 0;
        bool blSnap = false;
        bool blEmpty = false;
        for (; p->szName; p++)
        {
            sizetCount++;
            ASSERT_NE(nullptr, p->szValue);
            EXPECT_NE('\0', p->szName[0]);
            // Collected over all entries with "or", since the order of the environment is not
            // fixed.
            blSnap |= !strcmp(p->szName, "VELLUMTEST_SNAP") && !strcmp(p->szValue, "a=b");
            blEmpty |= !strcmp(p->szName, "VELLUMTEST_EMPTY") && !strcmp(p->szValue, "");
        }
        // The list ends with an entry whose name and value are both null; the loop above stopped
        // at the name.
        EXPECT_EQ(nullptr, p->szValue);
        EXPECT_TRUE(blSnap);
        EXPECT_TRUE(blEmpty);
        size_t sizetEnviron = 0;
        for (char **ppsz = environ; *ppsz; ppsz++)
            sizetEnviron++;
        // One snapshot entry per entry of the real environment, so none was lost or doubled.
        EXPECT_EQ(sizetEnviron, sizetCount);
    }
    unsetenv("VELLUMTEST_SNAP");
    unsetenv("VELLUMTEST_EMPTY");
    // The store releases the snapshot when it goes.
    COsCfg *poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, kApplication);
    // Takes a snapshot while a store exists, so that deleting the store has one to release.
    ASSERT_NE(nullptr, OsCfgGetEnvironment());
    delete poscfg;
}

// ---------------------------------------------------------------------------
// ini files and the profile cache
// ---------------------------------------------------------------------------

// Runs a Python script and gives what it printed.
std::string RunPython(const TempDir &a_tempdir, const std::string &a_strScript)
{
    // The script is written into the caller's temporary folder and goes with it.
    std::string strScript = a_tempdir.File("script.py");
    FILE *pfile = fopen(strScript.c_str(), "w");
    if (!pfile)
    {
        return "<no script>";
    }
    fputs(a_strScript.c_str(), pfile);
    fclose(pfile);
    // The error output joins the normal output, so a Python traceback appears in the message of
    // the failed comparison. The two texts in angle brackets have the same purpose: they match no
    // expected output.
    std::string strCommand = "python3 " + strScript + " 2>&1";
    // What it prints is the answer, a failure's message too: only a run that
    // hangs is tried again.
    std::string strOut;
    if (RunTool(strCommand, &strOut, kRunToolLimitS, 255) < 0)
    {
        return "<no python>";
    }
    return strOut;
}

// Replaces the whole file, in binary mode so that "\r\n" reaches the disk unchanged. A failed open
// is reported here, but the assertion leaves just this helper and the calling test goes on.
void WriteFile(const std::string &a_strPath, const std::string &a_strText)
{
    FILE *pfile = fopen(a_strPath.c_str(), "wb");
    ASSERT_NE(nullptr, pfile) << a_strPath;
    fwrite(a_strText.data(), 1, a_strText.size(), pfile);
    fclose(pfile);
}

// Every profile test starts and ends with an empty cache.
class CfgProfileTest : public CfgTest
{
protected:
    // The cache belongs to the process and not to a store, so it is emptied before the first use.
    // The base set-up comes first, as the store needs the hooks and variables in order.
    void SetUp() override
    {
        CfgTest::SetUp();
        OsCfgProfileStop();
        m_poscfg = MakeStore();
    }
    void TearDown() override
    {
        // The store goes first, because its end writes pending changes; then the cache is emptied
        // for the next test, and the hooks are put back last.
        delete m_poscfg;
        OsCfgProfileStop();
        CfgTest::TearDown();
    }
    // Puts result and value into one text, so that a table can list both. A failure reads
    // "<code:text>": "<1:>" means that the call returned 1 and left the buffer empty. The code is
    // also stored through a_peossts when that is given.
    std::string Read(const std::string &a_strPath, const char *a_szSection, const char *a_szKey, EOSSTS *a_peossts = nullptr)
    {
        char szValue[512];
        EOSSTS eossts = m_poscfg->ProfileRead(a_strPath.c_str(), a_szSection, a_szKey, szValue, sizeof(szValue), true);
        if (a_peossts)
        {
            *a_peossts = eossts;
        }
        return eossts == OS_STS_SUCCESS ? std::string(szValue) : "<" + std::to_string(eossts) + ":" + szValue + ">";
    }
    // Belongs to the fixture. A test that deletes it early has to put a new store here, as
    // PendingChangesAreWrittenAtStop does.
    COsCfg *m_poscfg = nullptr;
    TempDir m_tempdir;
};

TEST_F(CfgProfileTest, ConstIniOverridesWrittenByPython)
{
    LogCapture logcapture;
    const char *aszValue[2 * 20] = {};
    std::string strStart = StartDocument(s_aoscfgtableentryAppSection, s_aoscfgtableentryAppTag, aszValue);
    COsCfg *poscfg = MakeStore(kApplication, strStart.c_str());
    std::string strIni = m_tempdir.File("const.ini");
    // Setting optionxform to str stops configparser from putting the keys in lower case, and the
    // delimiters are written without blanks. The lines configparser would not produce itself, such
    // as a key before any section or a line without a sign, are written by hand around its output.
    std::string strOut = RunPython(m_tempdir, R"(
import configparser
c = configparser.RawConfigParser()
c.optionxform = str
c['DSIDENTITY'] = {'Debug': '3', 'AllowBatchSource': '1', 'LogBackup': '9'}
c['Simulation'] = {'simmodel': '7', 'UiTimeout': '44'}
c['NoSuchSection'] = {'Debug': '5', 'MARTEN_LOGDEBUG': '6'}
with open(')" + strIni + R"(', 'w') as f:
    f.write('Debug=8\n; comment before any section\n')
    c.write(f, space_around_delimiters=False)
    f.write('[dsIdentity]\nDebugFilter =blank before the sign\nMagic=  two blanks\nFixTwBool\nFORCEGUI=\tTabbed\n;ForceGuiSockets=1\n')
print('ok')
)");
    ASSERT_EQ("ok\n", strOut);
    COsCfgImpl *pimpl = poscfg->GetImpl();
    // The buffer passed in is the store's own, which matters because the loaded values are
    // pointers into it and not copies.
    EXPECT_EQ(OS_STS_SUCCESS, COsCfgImpl::LoadIni(pimpl, strIni.c_str(), pimpl->m_szFileData));

    // UiTimeout is checked in two sections: the file sets it to "44" in section 3, and section 1
    // keeps its "0". The section header gives the place of a value even when the tag's default
    // lives elsewhere.
    const struct
    {
        uint32_t u32Section;
        uint32_t u32Tag;
        const char *szValue;
    } aexpect[] = {
        {1, 44, "3"},             // Debug in "DSIDENTITY" (any case), not the line before any section
        {1001, 1012, "1"},        // the program's key in the shared section name
        {1, 72, "9"},             // LogBackup
        {3, 49, "7"},             // simmodel in Simulation
        {3, 71, "44"},            // any built-in tag in any built-in section
        {1, 67, "0"},             // unknown section: ignored
        {1, 45, ""},              // "DebugFilter " keeps its blank and matches nothing
        {1, 87, "two blanks"},    // blanks after "=" are skipped
        {1, 79, "0"},             // a line without "=" is skipped
        {1, 80, "Tabbed"},        // so are tabs
        {1, 82, "0"},             // comment
        {1, 71, "0"},
    };
    for (const auto &expect : aexpect)
    {
        EXPECT_STREQ(expect.szValue, poscfg->Get(expect.u32Section, expect.u32Tag)) << expect.u32Section << "/" << expect.u32Tag;
    }
    EXPECT_STREQ("", poscfg->Get(1, 1012));
    // The values point into the loaded text.
    const char *szDebug = poscfg->Get(1, 44);
    // Shows that the value lies inside the file buffer. Loading another file into the same buffer
    // would therefore change or end the values read before.
    EXPECT_TRUE(szDebug >= pimpl->m_szFileData && szDebug < pimpl->m_szFileData + OS_CFG_INISIZE);
    delete poscfg;
}

TEST_F(CfgProfileTest, ConstIniMissingUnreadableAndTooLarge)
{
    LogCapture logcapture;
    COsCfgImpl *pimpl = m_poscfg->GetImpl();
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, COsCfgImpl::LoadIni(pimpl, m_tempdir.File("none.ini").c_str(), pimpl->m_szFileData));
    // A missing const.ini is a normal state: the caller gets its own code and nothing is logged.
    EXPECT_TRUE(logcapture.Lines().empty());

    // A folder opens but cannot be read.
    EXPECT_EQ(OS_STS_FAILURE, COsCfgImpl::LoadIni(pimpl, m_tempdir.Path().c_str(), pimpl->m_szFileData));
    EXPECT_TRUE(logcapture.Contains("ReadFile failed...<" + m_tempdir.Path() + ">"));

    // 65,536 bytes and more: the line the buffer cuts is left out, not cut.
    std::string strText = "[dsIdentity]\r\nDebug=1\r\n;";
    // Pads the comment so that the buffer's limit falls among the digits of LogBackup. Between the
    // padding and the limit there is room for "\r\nLogBackup=", 12 characters, and the first
    // digits, but not for all eight.
    strText += std::string(OS_CFG_INISIZE - 1 - strText.size() - 14, 'x');
    strText += "\r\nLogBackup=12345678\r\nMagic=5\r\n";
    std::string strIni = m_tempdir.File("big.ini");
    WriteFile(strIni, strText);
    EXPECT_EQ(OS_STS_SUCCESS, COsCfgImpl::LoadIni(pimpl, strIni.c_str(), pimpl->m_szFileData));
    EXPECT_STREQ("1", m_poscfg->Get(1, 44));
    EXPECT_STREQ("6", m_poscfg->Get(1, 72)); // "LogBackup=123" would have been cut
    // Magic follows the limit, so it is not seen and keeps its default; Debug at the start of the
    // file is loaded as usual.
    EXPECT_STREQ("0", m_poscfg->Get(1, 87));
    EXPECT_TRUE(logcapture.Contains("const.ini is larger than 65535 bytes"));
}

TEST_F(CfgProfileTest, PythonReadsWhatWeWrite)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("setup.ini");
    WriteFile(strIni, "; kept comment\r\n[main]\r\nroot=/opt/a\r\n\r\n[other]\r\nk=v\r\n");
    const struct
    {
        const char *szSection;
        const char *szKey;
        const char *szValue;
    } awrite[] = {
        {"main", "writeable", "1"},         // new key after the last key line of an existing section
        {"MAIN", "ROOT", "/srv/b c"},       // replaced in place, found in any case
        {"other", "k", "a much longer value than before; with = and ;"},
        {"new", "first", "x"},              // new section at the end
        {"new", "second", "C:\\path\\%s"},
        {"other", "k2", ""},
    };
    // The writes run in table order and all act on the cached copy: the later keys find the
    // section or the neighbours that the earlier ones created.
    for (const auto &write : awrite)
    {
        EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strIni.c_str(), write.szSection, write.szKey, write.szValue)) << write.szKey;
    }
    // Removes the key that the last write added. The next two calls name a key and a section that
    // do not exist and succeed as well, since the wanted state is already there.
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileDelete(strIni.c_str(), "other", "k2"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileDelete(strIni.c_str(), "other", "nokey"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileDelete(strIni.c_str(), "nosection", "k"));
    // Nothing reaches the file before the flush.
    EXPECT_EQ(std::string::npos, ReadWholeFile(strIni).find("writeable"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    EXPECT_TRUE(logcapture.Contains("trying to write profile...<" + strIni + ">"));
    EXPECT_TRUE(logcapture.Contains("profile successfully written...<" + strIni + ">"));
    // The comment and the line ends are kept. The new key stands before the blank line that closes
    // its section, and the new section gets a blank line in front of it.
    EXPECT_EQ("; kept comment\r\n[main]\r\nroot=/srv/b c\r\nwriteable=1\r\n\r\n[other]\r\n"
              "k=a much longer value than before; with = and ;\r\n\r\n[new]\r\nfirst=x\r\nsecond=C:\\path\\%s\r\n",
              ReadWholeFile(strIni));
    // Nothing more to write: 0 without touching the file.
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));

    // A second reader that knows nothing of this code. Its default settings put keys in lower
    // case, which is why "ROOT" needs no special care here, and RawConfigParser leaves the percent
    // sign alone.
    std::string strOut = RunPython(m_tempdir, R"(
import configparser
c = configparser.RawConfigParser()
c.read(')" + strIni + R"(')
for s in c.sections():
    for k, v in c.items(s):
        print(s + '|' + k + '|' + v)
)");
    EXPECT_EQ("main|root|/srv/b c\nmain|writeable|1\nother|k|a much longer value than before; with = and ;\n"
              "new|first|x\nnew|second|C:\\path\\%s\n",
              strOut);
}

TEST_F(CfgProfileTest, WeReadWhatPythonWrites)
{
    LogCapture logcapture;
    const char *const aszEncoding[] = {"utf-8", "utf-8-sig"}; // the second with a byte-order mark
    for (const char *szEncoding : aszEncoding)
    {
        std::string strIni = m_tempdir.File(std::string("py_") + szEncoding + ".ini");
        std::string strOut = RunPython(m_tempdir, R"(
import configparser
c = configparser.RawConfigParser()
c.optionxform = str
c['main'] = {'root': '/data/root dir', 'writeable': 'C:\\w', 'empty': ''}
c['versions'] = {'CD': '2.17.0', 'Text': 'caf\u00e9 = ok'}
with open(')" + strIni + "', 'w', encoding='" + szEncoding + R"(', newline='\r\n') as f:
    c.write(f, space_around_delimiters=False)
print('ok')
)");
        ASSERT_EQ("ok\n", strOut);
        // A key of the form "@N" asks for the value at place N of the section, counted from 0 in
        // file order. The section has three keys, so "@3" finds nothing. The empty value of
        // "empty" is a success, unlike a missing key, which reads "<1:>".
        const struct
        {
            const char *szSection;
            const char *szKey;
            const char *szValue;
        } aread[] = {
            {"main", "root", "/data/root dir"},
            {"MAIN", "Writeable", "C:\\w"},
            {"main", "empty", ""},
            {"versions", "cd", "2.17.0"},
            {"versions", "Text", "caf\xc3\xa9 = ok"},
            {"main", "@0", "/data/root dir"},
            {"main", "@1", "C:\\w"},
            {"main", "@3", "<1:>"},
            {"main", "missing", "<1:>"},
            {"nosection", "root", "<1:>"},
            {"main", "", "<1:>"},
        };
        for (const auto &read : aread)
        {
            EXPECT_EQ(read.szValue, Read(strIni, read.szSection, read.szKey)) << szEncoding << " " << read.szKey;
        }
    }
    // "@N" on the section of the folder override file: root, writeable, then none.
    std::string strOverride = m_tempdir.File("_override.ini");
    WriteFile(strOverride, "[main]\nroot=/r\nwriteable=/w\n[next]\nx=1\n");
    EXPECT_EQ("/r", Read(strOverride, "main", "@0"));
    EXPECT_EQ("/w", Read(strOverride, "main", "@1"));
    EXPECT_EQ("<1:>", Read(strOverride, "main", "@2"));
    // A missing file: 1 and empty output, no line.
    EXPECT_EQ("<1:>", Read(m_tempdir.File("none.ini"), "main", "root"));
    // Reading a missing file, section or key leaves no log line; callers may probe for values
    // freely.
    EXPECT_TRUE(logcapture.Lines().empty());
}

TEST_F(CfgProfileTest, ChangedOnDiskIsReadAgainAndUnflushedChangeIsLost)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("a.ini");
    WriteFile(strIni, "[s]\nk=1\n");
    // This first read brings the file into the cache, so that the later change on disk has
    // something to replace.
    EXPECT_EQ("1", Read(strIni, "s", "k"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strIni.c_str(), "s", "mine", "x"));
    EXPECT_EQ("x", Read(strIni, "s", "mine"));
    WriteFile(strIni, "[s]\nk=2 changed by someone else\n");
    // The file changed after it was cached, so it is loaded again. The new text also has a
    // different length, so the change shows in the size even if the clock did not advance.
    EXPECT_EQ("2 changed by someone else", Read(strIni, "s", "k"));
    EXPECT_TRUE(logcapture.Contains("we're reloading over a dirty profile..."));
    // The key written before the reload is gone, since the copy from the disk replaced the one
    // that held it.
    EXPECT_EQ("<1:>", Read(strIni, "s", "mine"));
}

TEST_F(CfgProfileTest, NinthFileWritesBackAndEmptiesAllEight)
{
    LogCapture logcapture;
    for (int ii = 0; ii < 8; ii++)
    {
        std::string strIni = m_tempdir.File("f" + std::to_string(ii) + ".ini");
        EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strIni.c_str(), "s", "k", std::to_string(ii).c_str()));
    }
    // Eight new files live in the cache alone so far; none has been created on disk.
    EXPECT_FALSE(std::ifstream(m_tempdir.File("f0.ini")).good());
    std::string strNinth = m_tempdir.File("f8.ini");
    WriteFile(strNinth, "[s]\nk=8\n");
    // Reading a ninth file is enough to empty the cache; it need not be written. The pending keys
    // of the eight files must be on disk after it, as the loop below checks.
    EXPECT_EQ("8", Read(strNinth, "s", "k"));
    for (int ii = 0; ii < 8; ii++)
    {
        EXPECT_EQ("[s]\r\nk=" + std::to_string(ii) + "\r\n", ReadWholeFile(m_tempdir.File("f" + std::to_string(ii) + ".ini")));
    }
    // The evicted files are no longer cached: flushing one of them fails.
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileFlushFile(m_tempdir.File("f1.ini").c_str()));
    EXPECT_TRUE(logcapture.Contains("s_aoscfgprofile is full...sorry...<" + m_tempdir.File("f1.ini") + ">"));
}

TEST_F(CfgProfileTest, FileThatCannotBeOpenedIsNeverReplacedByAnEmptyOne)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("real.ini");
    const std::string strReal = "[main]\r\nroot=/precious\r\n";
    WriteFile(strIni, strReal);
    // No descriptor left: the existing file cannot be opened (as when another
    // program holds it), which must not read as an empty file.
    struct rlimit rlSaved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rlSaved));
    // The system hands out the lowest free descriptor number. Opening and closing one file finds
    // that number.
    int iLowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(iLowest, 0);
    close(iLowest);
    struct rlimit rl = rlSaved;
    // The limit applies to numbers: with it set to the lowest free number the next open fails,
    // while descriptors already open keep working. The hard limit is left alone, so that the old
    // value can be set again without special rights.
    rl.rlim_cur = (rlim_t)iLowest;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    EOSSTS eosstsWrite = m_poscfg->ProfileWrite(strIni.c_str(), "main", "root", "/lost");
    EOSSTS eosstsRead = OS_STS_SUCCESS;
    std::string strRead = Read(strIni, "main", "root", &eosstsRead);
    // Put back before the results are checked, because reading the file and reporting a failure
    // may need descriptors too.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rlSaved));
    EXPECT_EQ(OS_STS_FAILURE, eosstsWrite);
    EXPECT_EQ(OS_STS_FAILURE, eosstsRead);
    // Nothing was loaded for this file, so there is nothing to flush and the call fails. Emptying
    // the cache next must not write a file from it either.
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileFlushFile(strIni.c_str()));
    OsCfgProfileStop();
    EXPECT_EQ(strReal, ReadWholeFile(strIni));
    // Once it opens again, it is read and changed as usual.
    EXPECT_EQ("/precious", Read(strIni, "main", "root"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strIni.c_str(), "main", "root", "/changed"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    EXPECT_EQ("[main]\r\nroot=/changed\r\n", ReadWholeFile(strIni));

    // A missing file is a new one: written keys create it.
    std::string strNew = m_tempdir.File("new.ini");
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strNew.c_str(), "main", "k", "v"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strNew.c_str()));
    // A file that does not exist is told apart from one that cannot be opened: here the write
    // succeeds and the flush creates the file.
    EXPECT_EQ("[main]\r\nk=v\r\n", ReadWholeFile(strNew));
}

TEST_F(CfgProfileTest, FileLongerThanTheCacheIsNeverCut)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("long.ini");
    std::string strText = "[main]\r\nroot=/r\r\n";
    // Ends with key205 and a file of 10001 bytes, well beyond the 8192 that the cache holds.
    for (int ii = 0; strText.size() < 10000; ii++)
    {
        strText += "key" + std::to_string(ii) + "=" + std::string(40, 'v') + "\r\n";
    }
    WriteFile(strIni, strText);
    EXPECT_EQ("/r", Read(strIni, "main", "root"));
    EXPECT_TRUE(logcapture.Contains("profile is larger than 8192 bytes, kept read-only...<" + strIni + ">"));
    // A line that the area cut is not offered as a value.
    EXPECT_EQ("<1:>", Read(strIni, "main", "key199"));
    // A complete write-back is impossible when only a part of the file is in the cache, so changes
    // are refused at once and not at the flush.
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "root", "/new"));
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileDelete(strIni.c_str(), "main", "root"));
    // Succeeds because no change is pending. The comparison at the end shows that neither the
    // flush nor the stop wrote the shortened text.
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    OsCfgProfileStop();
    EXPECT_EQ(strText, ReadWholeFile(strIni));
}

TEST_F(CfgProfileTest, FileWithAZeroByteIsKeptReadOnly)
{
    LogCapture logcapture;
    // The length is given because these bytes are data. The loop then puts a zero after each
    // character, which is plain text in UTF-16 with the low byte first.
    std::string strUtf16 = std::string("\xff\xfe", 2);
    for (char ch : std::string("[main]\r\nroot=/r\r\n[other]\r\nk=v\r\n"))
    {
        strUtf16.push_back(ch);
        strUtf16.push_back(0);
    }
    const struct
    {
        const char *szName;
        std::string strText;
        const char *szRoot; // what a read of main/root gives
    } acase[] = {
        {"eight.ini", std::string("[main]\r\nroot=/r\r\nwriteable=1\r\n\0junk\r\n[other]\r\nk=v\r\nlast=1\r\n", 56), "/r"},
        {"sixteen.ini", strUtf16, "<1:>"},
    };
    // In the first file the key stands before the zero byte and can still be read. In the second
    // the zero follows each letter, so not even the section is recognised. Both refuse changes and
    // come through the flush and the stop byte for byte.
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strIni = m_tempdir.File(c.szName);
        WriteFile(strIni, c.strText);
        EXPECT_EQ(c.szRoot, Read(strIni, "main", "root"));
        EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "root", "/new"));
        EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "added", "k", "v"));
        EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileDelete(strIni.c_str(), "main", "root"));
        EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
        OsCfgProfileStop();
        EXPECT_EQ(c.strText, ReadWholeFile(strIni));
        EXPECT_TRUE(logcapture.Contains("profile holds a zero byte, kept read-only...<" + strIni + ">"));
    }
}

// True when the process holds a descriptor on the file the path names now.
bool ProcessHasFileOpen(pid_t a_pid, const std::string &a_strPath)
{
    // Compares device and inode instead of names: after a rename the path leads to another file,
    // while the descriptor still belongs to the old one.
    struct stat stFile;
    std::string strFolder = "/proc/" + std::to_string(a_pid) + "/fd";
    // A missing file and a process whose descriptor folder cannot be opened both end as a null
    // pointer, and the answer is false.
    DIR *pdir = stat(a_strPath.c_str(), &stFile) == 0 ? opendir(strFolder.c_str()) : nullptr;
    if (!pdir)
    {
        return false;
    }
    bool blFound = false;
    for (struct dirent *pdirent = readdir(pdir); pdirent && !blFound; pdirent = readdir(pdir))
    {
        struct stat st;
        // stat follows the entry in the fd folder to the open file. Entries that lead to no file,
        // or that vanish meanwhile, simply do not match.
        blFound = stat((strFolder + "/" + pdirent->d_name).c_str(), &st) == 0 && st.st_dev == stFile.st_dev && st.st_ino == stFile.st_ino;
    }
    closedir(pdir);
    return blFound;
}

TEST_F(CfgProfileTest, ProcessesWritingOneFileLoseNothing)
{
    const int kKeys = 200;
    for (int iRound = 0; iRound < 4; iRound++)
    {
        SCOPED_TRACE(iRound);
        std::string strIni = m_tempdir.File("shared" + std::to_string(iRound) + ".ini");
        WriteFile(strIni, "[common]\r\nroot=/r\r\n");
        int aiStart[2];
        // The pipe is the starting gun: nothing is ever written to it, and its closing releases
        // both children.
        ASSERT_EQ(0, pipe(aiStart));
        pid_t apid[2];
        for (int iChild = 0; iChild < 2; iChild++)
        {
            // Each child gets its own copy of the store and of the empty cache. From here on the
            // file on disk is the one thing they share.
            apid[iChild] = fork();
            ASSERT_GE(apid[iChild], 0);
            if (apid[iChild] == 0)
            {
                // Both start at once, so that their writes interleave.
                close(aiStart[1]);
                // Blocks until every write end is closed. Each child has closed its own, so the
                // end of file arrives when the parent closes the last one.
                char ch;
                (void)!read(aiStart[0], &ch, 1);
                std::string strSection = "p" + std::to_string(iChild);
                int iFailed = 0;
                for (int ii = 0; ii < kKeys; ii++)
                {
                    std::string strKey = "k" + std::to_string(ii);
                    iFailed += m_poscfg->ProfileWrite(strIni.c_str(), strSection.c_str(), strKey.c_str(), ("v" + std::to_string(ii)).c_str()) != OS_STS_SUCCESS;
                    // Flushing after each key makes 200 write-backs per child. Each one has to
                    // take in what the other process has written since, or that key would be lost.
                    iFailed += m_poscfg->ProfileFlushFile(strIni.c_str()) != OS_STS_SUCCESS;
                }
                // An exit status has 8 bits, so 256 failures would look like none; the count is
                // capped at 100. _exit leaves at once, so the child does not run the clean-up of
                // the test program or remove the parent's folder.
                _exit(iFailed > 100 ? 100 : iFailed);
            }
        }
        close(aiStart[0]);
        close(aiStart[1]);
        for (pid_t pid : apid)
        {
            int iStatus = -1;
            ASSERT_TRUE(ReapWithin(pid, &iStatus));
            EXPECT_TRUE(WIFEXITED(iStatus));
            EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "calls that failed";
        }
        // Empties the parent's cache, so that the checks read the finished file from the disk.
        OsCfgProfileStop();
        int iMissing = 0;
        for (int iChild = 0; iChild < 2; iChild++)
        {
            for (int ii = 0; ii < kKeys; ii++)
            {
                std::string strKey = "k" + std::to_string(ii);
                // Adds 1 for each key that is missing or wrong, so one failed check gives the
                // extent of the loss together with the whole file.
                iMissing += Read(strIni, ("p" + std::to_string(iChild)).c_str(), strKey.c_str()) != "v" + std::to_string(ii);
            }
        }
        EXPECT_EQ("/r", Read(strIni, "common", "root"));
        EXPECT_EQ(0, iMissing) << ReadWholeFile(strIni);
    }
}

TEST_F(CfgProfileTest, WriterThatWaitedOnAReplacedFileWritesIntoTheNewOne)
{
    std::string strIni = m_tempdir.File("replaced.ini");
    WriteFile(strIni, "[main]\r\nroot=/old\r\n");
    // Two pipes fix the order: the child reports that its change is in the cache, the parent then
    // takes the lock, and after that the child may flush.
    int aiReady[2];
    int aiGo[2];
    ASSERT_EQ(0, pipe(aiReady));
    ASSERT_EQ(0, pipe(aiGo));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The change is made in the cache first; the write-back then waits for
        // the lock that the parent holds on the file as it is now.
        int iFailed = m_poscfg->ProfileWrite(strIni.c_str(), "mine", "k", "v") != OS_STS_SUCCESS;
        char ch = 0;
        (void)!write(aiReady[1], &ch, 1);
        (void)!read(aiGo[0], &ch, 1);
        iFailed += m_poscfg->ProfileFlushFile(strIni.c_str()) != OS_STS_SUCCESS;
        _exit(iFailed);
    }
    char ch = 0;
    // Waits with a limit, so that a child that died early does not hold up the test for good.
    ASSERT_EQ(1, ReadWithin(aiReady[0], &ch, 1));
    // Hold the lock of the file as another writer would.
    int iFd = open(strIni.c_str(), O_RDWR | O_CLOEXEC);
    // Opened after the fork, so the child has no copy of this descriptor and closing it in the
    // parent alone gives the lock up.
    ASSERT_GE(iFd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // This kind of lock belongs to the open file and not to the process, and it goes when the
    // descriptor is closed. One byte at the start of the file is locked.
    ASSERT_EQ(0, fcntl(iFd, F_OFD_SETLK, &fl));
    ASSERT_EQ(1, write(aiGo[1], &ch, 1));
    int iStatus = -1;
    bool blExited = false;
    // The writer opens the file to wait for its lock, or ends; one that does
    // neither within the limit is killed, and the test says so.
    const auto timepointLimit = std::chrono::steady_clock::now() + std::chrono::seconds(kRunShellLimitS);
    // The replacement must come while the child has the old file open, otherwise it would open the
    // new one directly and the case would not be tested. The descriptor list shows that moment
    // without any help from the code under test.
    while (!ProcessHasFileOpen(pid, strIni))
    {
        // Also notices a child that ended without opening the file. The flag is needed because
        // waitpid has then collected the child already and a second wait would fail.
        if (waitpid(pid, &iStatus, WNOHANG) == pid)
        {
            blExited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= timepointLimit)
        {
            ADD_FAILURE() << "the writer neither opened the file nor ended within " << kRunShellLimitS << " s";
            kill(pid, SIGKILL);
            break;
        }
        sched_yield();
    }
    // The other writer replaces the file and lets go of the old one.
    std::string strNew = m_tempdir.File("replaced.ini.new");
    WriteFile(strNew, "[main]\r\nroot=/new\r\n\r\n[theirs]\r\nx=1\r\n");
    // rename puts the new file in place in one step. The child still waits on the old file, which
    // has no name any more; after getting the lock it has to notice that and start again on the
    // new one.
    ASSERT_EQ(0, rename(strNew.c_str(), strIni.c_str()));
    close(iFd);
    if (!blExited)
    {
        ASSERT_TRUE(ReapWithin(pid, &iStatus));
    }
    for (int i : {aiReady[0], aiReady[1], aiGo[0], aiGo[1]})
    {
        close(i);
    }
    EXPECT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(0, WEXITSTATUS(iStatus));
    OsCfgProfileStop();
    // The new root and the other writer's section are there, with the child's own section after
    // them. The old root has not come back.
    EXPECT_EQ("[main]\r\nroot=/new\r\n\r\n[theirs]\r\nx=1\r\n\r\n[mine]\r\nk=v\r\n", ReadWholeFile(strIni));
}

TEST_F(CfgProfileTest, PendingChangesAreWrittenAtStop)
{
    LogCapture logcapture;
    std::string strA = m_tempdir.File("a.ini");
    std::string strB = m_tempdir.File("b.ini");
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strA.c_str(), "s", "k", "at stop"));
    OsCfgProfileStop();
    EXPECT_EQ("[s]\r\nk=at stop\r\n", ReadWholeFile(strA));
    // The store's end writes them as well.
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strB.c_str(), "s", "k", "at the store's end"));
    // Deleting the store writes the change. A new one takes its place at once, because TearDown
    // deletes m_poscfg again.
    delete m_poscfg;
    m_poscfg = MakeStore();
    EXPECT_EQ("[s]\r\nk=at the store's end\r\n", ReadWholeFile(strB));
}

TEST_F(CfgProfileTest, FullAreaAndBadKeysChangeNothing)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("full.ini");
    std::string strText = "[main]\r\n";
    while (strText.size() < 8000)
    {
        // Each key is named after the offset of its line: the first one starts right after the 8
        // characters of "[main]\r\n" and is called k8. The file ends a little above 8000 bytes,
        // which leaves less than 200 free.
        strText += "k" + std::to_string(strText.size()) + "=" + std::string(60, 'x') + "\r\n";
    }
    WriteFile(strIni, strText);
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "big", std::string(400, 'y').c_str()));
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "other", "big", std::string(400, 'y').c_str()));
    // The longer value would add 340 characters to an existing line, which does not fit either.
    // The old value must survive the refusal, as the comparison at the end shows.
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "k8", std::string(400, 'y').c_str()));
    EXPECT_TRUE(logcapture.Contains("profile full...<" + strIni + ">"));
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "", "v"));
    EXPECT_TRUE(logcapture.Contains("bad key...<" + strIni + ">"));
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileDelete(strIni.c_str(), "main", ""));
    // A line end inside a value would start a new line in the file, here even a new section, so
    // the write is refused.
    EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), "main", "k", "two\r\n[lines]"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileWrite(strIni.c_str(), "main", "k8", "short"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    std::string strExpect = strText;
    // Replaces the 60 letters after "k8=". The short value is the one write that went through,
    // because it makes the text smaller.
    strExpect.replace(strExpect.find("k8=") + 3, 60, "short");
    EXPECT_EQ(strExpect, ReadWholeFile(strIni));
}

TEST_F(CfgProfileTest, NamesTooLongForALineAreRefused)
{
    LogCapture logcapture;
    std::string strIni = m_tempdir.File("names.ini");
    const std::string strText = "[main]\r\nroot=/r\r\n";
    WriteFile(strIni, strText);
    // 600 characters, tried once as a key and once as a section. Write, delete and read all refuse
    // such a name, so it cannot be matched or stored in a cut form.
    const std::string strLong(600, 'n');
    const struct
    {
        std::string strSection;
        std::string strKey;
    } acase[] = {
        {"main", strLong},
        {strLong, "k"},
    };
    for (const auto &c : acase)
    {
        EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileWrite(strIni.c_str(), c.strSection.c_str(), c.strKey.c_str(), "v"));
        EXPECT_EQ(OS_STS_FAILURE, m_poscfg->ProfileDelete(strIni.c_str(), c.strSection.c_str(), c.strKey.c_str()));
        EXPECT_EQ("<1:>", Read(strIni, c.strSection.c_str(), c.strKey.c_str()));
    }
    EXPECT_TRUE(logcapture.Contains("bad key...<" + strIni + ">"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    EXPECT_EQ(strText, ReadWholeFile(strIni));
}

TEST_F(CfgProfileTest, PerUserConstIniStartsAsTheSharedCopy)
{
    LogCapture logcapture;
    std::string strUser = m_tempdir.File("user.ini");
    std::string strShared = m_tempdir.File("shared.ini");
    // The store keeps these pointers, so both strings have to outlive every call below.
    m_poscfg->Set(1, OS_CFGTAG_CONST_INI, strUser.c_str());
    m_poscfg->Set(1, OS_CFGTAG_CONST_INI_SHARED, strShared.c_str());
    WriteFile(strShared, "[dsIdentity]\r\nDebug=1\r\n");
    char szValue[64];
    // There is no user file yet, so the value comes from the shared one.
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileGetString("dsIdentity", "Debug", szValue, sizeof(szValue)));
    EXPECT_STREQ("1", szValue);
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlush()); // no user file: nothing to do
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileSetString("dsIdentity", "LogBackup", "3"));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlush());
    // The first write begins with a copy of the shared file and adds its key there, which is why
    // Debug appears in the user's file. The next check shows that the shared file was not changed.
    EXPECT_EQ("[dsIdentity]\r\nDebug=1\r\nLogBackup=3\r\n", ReadWholeFile(strUser));
    EXPECT_EQ("[dsIdentity]\r\nDebug=1\r\n", ReadWholeFile(strShared));
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileGetString("dsIdentity", "LogBackup", szValue, sizeof(szValue)));
    EXPECT_STREQ("3", szValue);
}

TEST_F(CfgProfileTest, WithoutImplementationProfileCallsFail)
{
    LogCapture logcapture;
    g_oscfghooks.blFailNextImpl = true;
    COsCfg *poscfg = MakeStore();
    logcapture.Clear();
    // Not empty, so that the check below proves that the failed read cleared the buffer.
    char szValue[16] = "x";
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileRead("/tmp/a.ini", "s", "k", szValue, sizeof(szValue), true));
    EXPECT_STREQ("", szValue);
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileWrite("/tmp/a.ini", "s", "k", "v"));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileDelete("/tmp/a.ini", "s", "k"));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileFlushFile("/tmp/a.ini"));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileGetString("s", "k", szValue, sizeof(szValue)));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileSetString("s", "k", "v"));
    EXPECT_EQ(OS_STS_FAILURE, poscfg->ProfileFlush());
    // One line for each of the seven profile calls above.
    EXPECT_EQ(7u, logcapture.Count("null impl..."));
    delete poscfg;
}

TEST_F(CfgProfileTest, ThreadsShareTheCache)
{
    std::vector<std::thread> vecthread;
    std::string strIni = m_tempdir.File("threads.ini");
    for (int ii = 0; ii < 4; ii++)
    {
        // Each thread has its own key, so the last value per key is known in advance: 49. The path
        // is captured by value, and the results of the calls are not checked inside the threads.
        vecthread.emplace_back([this, ii, strIni] {
            std::string strKey = "k" + std::to_string(ii);
            for (int jj = 0; jj < 50; jj++)
            {
                m_poscfg->ProfileWrite(strIni.c_str(), "s", strKey.c_str(), std::to_string(jj).c_str());
                char szValue[32];
                m_poscfg->ProfileRead(strIni.c_str(), "s", strKey.c_str(), szValue, sizeof(szValue), true);
            }
        });
    }
    for (auto &thread : vecthread)
    {
        thread.join();
    }
    EXPECT_EQ(OS_STS_SUCCESS, m_poscfg->ProfileFlushFile(strIni.c_str()));
    std::string strFile = ReadWholeFile(strIni);
    EXPECT_EQ(0u, strFile.find("[s]\r\n"));
    // The header "[s]\r\n" takes 5 bytes and each of the four lines "kN=49\r\n" takes 7, so 5 + 28
    // = 33. A key written twice or a damaged line would change the size.
    EXPECT_EQ(33u, strFile.size()) << strFile;
    for (int ii = 0; ii < 4; ii++)
    {
        EXPECT_NE(std::string::npos, strFile.find("\r\nk" + std::to_string(ii) + "=49\r\n")) << strFile;
    }
}

// ---------------------------------------------------------------------------
// System information
// ---------------------------------------------------------------------------

// The value of "a_szKey : value" in the first processor block of /proc/cpuinfo.
std::string CpuInfoValue(const std::string &a_strKey)
{
    // The name has to match in full and stand at the start of a line. A search for "model" must
    // therefore pass over "model name", whose text begins in the same way, and the blanks and tabs
    // before the colon are removed before the comparison.
    std::string strText = ReadWholeFile("/proc/cpuinfo");
    size_t sizet = 0;
    while ((sizet = strText.find(a_strKey, sizet)) != std::string::npos)
    {
        size_t sizetColon = strText.find(':', sizet);
        std::string strName = strText.substr(sizet, sizetColon - sizet);
        while (!strName.empty() && (strName.back() == '\t' || strName.back() == ' '))
        {
            strName.pop_back();
        }
        if (strName == a_strKey && (sizet == 0 || strText[sizet - 1] == '\n'))
        {
            size_t sizetEnd = strText.find('\n', sizetColon);
            std::string strValue = strText.substr(sizetColon + 1, sizetEnd - sizetColon - 1);
            while (!strValue.empty() && strValue.front() == ' ')
            {
                strValue.erase(0, 1);
            }
            return strValue;
        }
        sizet++;
    }
    return "";
}

bool CpuFlag(const std::string &a_strFlag)
{
    // Blanks are put around the list and around the name, so that "sse" does not match inside
    // "sse2" and the first and last flags are still found.
    std::string strFlags = " " + CpuInfoValue("flags") + " ";
    return strFlags.find(" " + a_strFlag + " ") != std::string::npos;
}

class CfgInfoTest : public CfgTest
{
protected:
    void SetUp() override
    {
        CfgTest::SetUp();
        // System facts and host answers are kept after the first question, so both are dropped
        // before each test and again after it. The hooks for elevation and session are fixed to 0,
        // which makes the tests independent of the account that runs them.
        OsCfgInfoReset();
        OsCfgHostReset();
        g_oscfghooks.i32Elevated = 0;
        g_oscfghooks.i32Session0 = 0;
    }
    void TearDown() override
    {
        OsCfgInfoReset();
        OsCfgHostReset();
        CfgTest::TearDown();
    }
};

TEST_F(CfgInfoTest, ProcessorFactsAgainstProcAndCpuid)
{
    LogCapture logcapture;
    long lProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    // Asked before the check for x86, so the processor count is tested on other machines too.
    EXPECT_EQ(lProcessors, COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true));
    EXPECT_EQ(lProcessors, COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_TOTAL, 0, true));
    EXPECT_EQ(lProcessors, COsCfg::InfoGetProcessorCount());
    if (CpuInfoValue("vendor_id").empty())
    {
        GTEST_SKIP() << "no x86 /proc/cpuinfo";
    }
    EXPECT_STREQ(CpuInfoValue("vendor_id").c_str(), COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true));
    // The family and model fields as the processor reports them, without the
    // extended parts that /proc adds.
    int iFamily = atoi(CpuInfoValue("cpu family").c_str());
    // The processor's family field has 4 bits and ends at 15; /proc adds an extended part from
    // there on. Family 23 in /proc therefore has to read 15 here, while family 6 stays 6.
    EXPECT_EQ(iFamily >= 15 ? 15 : iFamily, COsCfg::InfoGetLong(OS_CFGINFO_CPU_FAMILY, 0, true));
    // The low 4 bits of what /proc shows: model 158 is 0x9E, so the expected answer is 14.
    EXPECT_EQ(atoi(CpuInfoValue("model").c_str()) & 0xF, COsCfg::InfoGetLong(OS_CFGINFO_CPU_MODEL, 0, true));
    EXPECT_EQ(atoi(CpuInfoValue("stepping").c_str()), COsCfg::InfoGetLong(OS_CFGINFO_CPU_STEPPING, 0, true));
    // The vendor text of the hypervisor must be there exactly when the processor reports the
    // hypervisor flag.
    EXPECT_EQ(CpuFlag("hypervisor"), COsCfg::InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, true)[0] != 0);

    // A hypervisor may rewrite the brand and hide flags in /proc: those are
    // checked against the processor's own answers.
    unsigned int a = 0, b = 0, c = 0, d = 0;
    char szBrand[49] = {};
    // The brand text comes in three parts of 16 bytes, each in the registers a, b, c and d in that
    // order: 48 bytes, with byte 49 left as the terminator.
    for (unsigned int ii = 0; ii < 3; ii++)
    {
        __get_cpuid(0x80000002 + ii, &a, &b, &c, &d);
        memcpy(szBrand + ii * 16, &a, 4);
        memcpy(szBrand + ii * 16 + 4, &b, 4);
        memcpy(szBrand + ii * 16 + 8, &c, 4);
        memcpy(szBrand + ii * 16 + 12, &d, 4);
    }
    std::string strBrand = szBrand;
    // Processors pad the brand with blanks on either side, and the answer is expected without
    // them.
    strBrand.erase(0, strBrand.find_first_not_of(' '));
    strBrand.erase(strBrand.find_last_not_of(' ') + 1);
    EXPECT_EQ(strBrand, COsCfg::InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, true));
    unsigned int uEcx1 = 0, uEdx1 = 0, uEcxX = 0, uEdxX = 0;
    __get_cpuid(1, &a, &b, &uEcx1, &uEdx1);
    __get_cpuid(0x80000001, &a, &b, &uEcxX, &uEdxX);

    // Each flag is tied to its bit in the answer of CPUID, and where /proc shows it reliably also
    // to its name there; SSE3 is called "pni" in /proc. SSSE3 is the one flag that InfoGetLong
    // does not answer.
    const struct
    {
        EOSCFGINFO eoscfginfo;
        const char *szFlag; // the /proc name of flags the system always shows
        bool blCpuid;
        bool blLong; // InfoGetLong answers it too
    } aflag[] = {
        {OS_CFGINFO_CPU_IS_FPU, "fpu", ((uEdx1 >> 0) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_MMX, "mmx", ((uEdx1 >> 23) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSE, "sse", ((uEdx1 >> 25) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSE2, "sse2", ((uEdx1 >> 26) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSE3, "pni", ((uEcx1 >> 0) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSSE3, "ssse3", ((uEcx1 >> 9) & 1) != 0, false},
        {OS_CFGINFO_CPU_IS_SSE41, "sse4_1", ((uEcx1 >> 19) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSE42, "sse4_2", ((uEcx1 >> 20) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_POPCNT, "popcnt", ((uEcx1 >> 23) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_SSE4A, nullptr, ((uEcxX >> 6) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_3DNOW, nullptr, ((uEdxX >> 31) & 1) != 0, true},
        {OS_CFGINFO_CPU_IS_HYPERTHREADING, nullptr, ((uEdx1 >> 28) & 1) != 0, true},
    };
    for (const auto &flag : aflag)
    {
        bool blExpect = flag.blCpuid;
        if (flag.szFlag)
        {
            EXPECT_EQ(CpuFlag(flag.szFlag), blExpect) << flag.szFlag;
        }
        EXPECT_EQ(blExpect, COsCfg::InfoGetBool(flag.eoscfginfo, 0, true)) << flag.eoscfginfo;
        EXPECT_EQ(blExpect ? 1 : 0, COsCfg::InfoGetLongLong(flag.eoscfginfo, 0, true)) << flag.eoscfginfo;
        // Asks without logging, since the SSSE3 question is unsupported in this form and its line
        // would break the check for an empty log at the end.
        EXPECT_EQ(flag.blLong && blExpect ? 1 : 0, COsCfg::InfoGetLong(flag.eoscfginfo, 0, false)) << flag.eoscfginfo;
        // Every processor record holds the same facts.
        EXPECT_EQ(blExpect, COsCfg::InfoGetBool(flag.eoscfginfo, (int32_t)lProcessors - 1, true)) << flag.eoscfginfo;
    }
    EXPECT_EQ(0, COsCfg::InfoGetLong(OS_CFGINFO_CPU_LEVEL, 0, true));
    EXPECT_EQ(64, COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true));
    EXPECT_EQ(64, COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_MACHINEBITS, 0, true));
    int32_t i32Mhz = COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 0, true);
    // -1 is a permitted answer for a clock rate that cannot be found out.
    EXPECT_TRUE(i32Mhz > 0 || i32Mhz == -1) << i32Mhz;
    EXPECT_GE(COsCfg::InfoGetLong(OS_CFGINFO_CPU_CACHESIZE, 0, true), 0);
    EXPECT_TRUE(logcapture.Lines().empty());
}

TEST_F(CfgInfoTest, SystemAndMemoryFactsAgainstUnameAndSysinfo)
{
    LogCapture logcapture;
    struct utsname uts;
    ASSERT_EQ(0, uname(&uts));
    unsigned uMajor = 0, uMinor = 0, uPatch = 0;
    // Fields missing from the release text keep their 0. Release "5.15.3" gives 5, 15 and 3, hence
    // the version text "0515", the build text "3" and the number 515.
    sscanf(uts.release, "%u.%u.%u", &uMajor, &uMinor, &uPatch);
    char szVersion[16];
    snprintf(szVersion, sizeof(szVersion), "%02u%02u", uMajor, uMinor);
    struct sysinfo si;
    ASSERT_EQ(0, sysinfo(&si));
    // sysinfo counts memory in units of mem_unit bytes. The factor is applied in 64 bits, so that
    // large memories do not overflow.
    uint64_t u64Total = (uint64_t)si.totalram * si.mem_unit;
    char szHost[256] = {};
    gethostname(szHost, sizeof(szHost) - 1);
    // The expected host name is the part before the first dot.
    if (strchr(szHost, '.'))
    {
        *strchr(szHost, '.') = 0;
    }

    const struct
    {
        EOSCFGINFO eoscfginfo;
        std::string strExpect;
    } astring[] = {
        {OS_CFGINFO_OS_NAMESTRING, uts.sysname},
        {OS_CFGINFO_OS_NAMERAWSTRING, uts.sysname},
        {OS_CFGINFO_OS_VERSIONSTRING, szVersion},
        {OS_CFGINFO_OS_KERNELVERSIONSTRING, szVersion},
        {OS_CFGINFO_OS_BUILDSTRING, std::to_string(uPatch)},
        {OS_CFGINFO_NETWORK_HOSTNAME, szHost},
        {OS_CFGINFO_VOLUME_DEVICEID, "/"},
        {OS_CFGINFO_OS_USERNAME, getpwuid(geteuid())->pw_name},
    };
    for (const auto &string : astring)
    {
        EXPECT_EQ(string.strExpect, COsCfg::InfoGetString(string.eoscfginfo, 0, true)) << string.eoscfginfo;
    }
    std::string strVolume = COsCfg::InfoGetString(OS_CFGINFO_VOLUME_SERIALNUMBER, 0, true);
    // The form of a UUID, 36 characters with dashes at places 8, 13, 18 and 23. The value differs
    // from machine to machine, so only its shape can be tested.
    ASSERT_EQ(36u, strVolume.size());
    for (size_t sizet : {8u, 13u, 18u, 23u})
    {
        EXPECT_EQ('-', strVolume[sizet]) << strVolume;
    }
    EXPECT_FALSE(logcapture.Contains("Unsupported"));

    // Memory sizes need 64 bits, so InfoGetLong is expected to give 0 for them. The kernel version
    // is the other way round: a number from InfoGetLong and 0 from InfoGetLongLong. Available
    // memory changes all the time and is checked for being above 0.
    const struct
    {
        EOSCFGINFO eoscfginfo;
        int64_t i64Long;     // InfoGetLong, 0 when it does not answer
        int64_t i64LongLong; // InfoGetLongLong, -1 when checked below
    } anumber[] = {
        {OS_CFGINFO_OS_PLATFORM, 1, 1},
        {OS_CFGINFO_OS_GENERATION, 18, 18},
        {OS_CFGINFO_OS_KERNELVERSIONSTRING, (int64_t)(uMajor * 100 + uMinor), 0},
        {OS_CFGINFO_OS_SERVICEPACK, 0, 0},
        {OS_CFGINFO_MEM_TOTALPHYSICAL, 0, (int64_t)u64Total},
        {OS_CFGINFO_MEM_TOTALPAGEFILE, 0, (int64_t)(u64Total + (uint64_t)si.totalswap * si.mem_unit)},
        {OS_CFGINFO_MEM_TOTALVIRTUAL, 0, (int64_t)1 << 47},
        {OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, -1},
        {OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, -1},
        {OS_CFGINFO_MEM_AVAILABLEPAGEFILE, 0, -1},
    };
    for (const auto &number : anumber)
    {
        EXPECT_EQ(number.i64Long, COsCfg::InfoGetLong(number.eoscfginfo, 0, false)) << number.eoscfginfo;
        int64_t i64 = COsCfg::InfoGetLongLong(number.eoscfginfo, 0, false);
        if (number.i64LongLong >= 0)
        {
            EXPECT_EQ(number.i64LongLong, i64) << number.eoscfginfo;
        }
        else
        {
            EXPECT_GT(i64, 0) << number.eoscfginfo;
        }
    }
    EXPECT_LE(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false), (int64_t)u64Total);
    EXPECT_LE(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false), (int64_t)1 << 47);
    // The load is a percentage. It is taken through both calls and may differ between them, so
    // each answer is checked against the range and not against the other.
    for (int64_t i64Load : {(int64_t)COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, false), COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, false)})
    {
        EXPECT_TRUE(i64Load >= 0 && i64Load <= 100) << i64Load;
    }
    OsCfgOsVersionInfo osversion;
    EXPECT_TRUE(OsCfgGetOsVersion(&osversion, true));
    EXPECT_EQ(uMajor, osversion.dwMajorVersion);
    EXPECT_EQ(uMinor, osversion.dwMinorVersion);
    EXPECT_FALSE(OsCfgIsServer());
    EXPECT_FALSE(OsCfgIsWinXp());
}

TEST_F(CfgInfoTest, UnsupportedIdsAndProcessorIndexes)
{
    LogCapture logcapture;
    int32_t i32Count = COsCfg::InfoGetProcessorCount();
    // The unsupported cases are either an id that the call does not answer or a processor index
    // outside the range. The processor count itself is the first index that is too high, and -1 is
    // refused as well.
    const struct
    {
        int iCall; // 0 Bool, 1 Long, 2 LongLong, 3 String
        EOSCFGINFO eoscfginfo;
        int32_t i32Processor;
        std::string strLine;
    } acase[] = {
        {1, OS_CFGINFO_MEM_TOTALPHYSICAL, 0, "COsCfg::InfoGetLong: Unsupported...10"},
        {1, OS_CFGINFO_CPU_IS_SSSE3, 0, "COsCfg::InfoGetLong: Unsupported...24"},
        {0, OS_CFGINFO_CPU_TOTAL, 0, "COsCfg::InfoGetBool: Unsupported...35"},
        {2, (EOSCFGINFO)5, 0, "COsCfg::InfoGetLongLong: Unsupported...5"},
        {3, (EOSCFGINFO)5, 0, "COsCfg::InfoGetString: Unsupported...5"},
        {3, OS_CFGINFO_OS_GENERATION, 0, "COsCfg::InfoGetString: Unsupported...8"},
        {1, OS_CFGINFO_CPU_FAMILY, i32Count, "COsCfg::InfoGetLong: Unsupported..." + std::to_string(i32Count) + " >= " + std::to_string(i32Count)},
        {0, OS_CFGINFO_CPU_IS_FPU, -1, "COsCfg::InfoGetBool: Unsupported...-1 >= " + std::to_string(i32Count)},
        {3, OS_CFGINFO_CPU_VENDORSTRING, i32Count, "COsCfg::InfoGetString: Unsupported...36 " + std::to_string(i32Count) + " >= " + std::to_string(i32Count)},
    };
    for (const auto &c : acase)
    {
        // The answer must be the same with and without logging. With logging exactly one line
        // appears, without it none.
        for (bool blLog : {false, true})
        {
            logcapture.Clear();
            // The four calls differ in their type, so each has its own failure value: false, 0, 0
            // and the text "(nodata)".
            switch (c.iCall)
            {
            case 0: EXPECT_FALSE(COsCfg::InfoGetBool(c.eoscfginfo, c.i32Processor, blLog)); break;
            case 1: EXPECT_EQ(0, COsCfg::InfoGetLong(c.eoscfginfo, c.i32Processor, blLog)); break;
            case 2: EXPECT_EQ(0, COsCfg::InfoGetLongLong(c.eoscfginfo, c.i32Processor, blLog)); break;
            default: EXPECT_STREQ("(nodata)", COsCfg::InfoGetString(c.eoscfginfo, c.i32Processor, blLog)); break;
            }
            EXPECT_EQ(blLog, logcapture.Contains(c.strLine)) << c.strLine;
            EXPECT_EQ(blLog ? 1u : 0u, logcapture.Lines().size()) << c.strLine;
        }
    }
    // Processor-independent ids take any index.
    EXPECT_EQ(18, COsCfg::InfoGetLong(OS_CFGINFO_OS_GENERATION, 99, true));
    // Without processor records the processor facts are empty.
    COsCfg::InfoRelease();
    // After the release a supported text gives its own placeholder, which differs from the
    // "(nodata)" of an unsupported id.
    EXPECT_STREQ("***none***", COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true));
    EXPECT_EQ(0, COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true));
}

TEST_F(CfgInfoTest, FirstQuestionsFromManyThreadsGatherOnce)
{
    std::vector<std::thread> vecthread;
    std::atomic<int> iWrong{0};
    for (int ii = 0; ii < 4; ii++)
    {
        vecthread.emplace_back([&iWrong] {
            for (int jj = 0; jj < 20; jj++)
            {
                // The fixture has just reset the facts, so the threads compete for the first
                // gathering. An answer taken from half-filled records would show as a wrong
                // number, an empty text or no memory.
                if (COsCfg::InfoGetLong(OS_CFGINFO_OS_GENERATION, 0, false) != 18 || COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false) < 1 ||
                    !COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, false)[0] || COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false) <= 0)
                {
                    iWrong++;
                }
            }
        });
    }
    for (auto &thread : vecthread)
    {
        thread.join();
    }
    EXPECT_EQ(0, iWrong.load());
}

// ---------------------------------------------------------------------------
// Host and role
// ---------------------------------------------------------------------------

class CfgHostTest : public CfgInfoTest
{
protected:
    void SetUp() override
    {
        CfgInfoTest::SetUp();
        unsetenv("VPL_WIADISABLED");
        unsetenv("VPL_FORCEWHQL");
        // The hook keeps a pointer into the fixture's string. That holds, because TearDown puts
        // the old hooks back before the members are destroyed.
        g_oscfghooks.szSystemFolder = m_tempdir.Path().c_str();
    }
    void TearDown() override
    {
        unsetenv("VPL_WIADISABLED");
        CfgInfoTest::TearDown();
    }
    void WriteCommon(const char *a_szText, const char *a_szBrand = "vexor")
    {
        std::string strFolder = m_tempdir.File(a_szBrand) + "/common";
        std::string strCommand = "mkdir -p '" + strFolder + "'";
        ASSERT_EQ(0, RunShell(strCommand));
        std::string strFile = strFolder + "/const.ini";
        if (a_szText)
        {
            WriteFile(strFile, a_szText);
        }
        else
        {
            unlink(strFile.c_str());
        }
        // Done last, because answers taken from the previous file may be kept; the next question
        // then reads the new one.
        OsCfgHostReset();
    }
    TempDir m_tempdir;
};

TEST_F(CfgHostTest, ProgramModuleAndPaths)
{
    LogCapture logcapture;
    char szExe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    char szPath[512];
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetAppPath(szPath, sizeof(szPath)));
    EXPECT_STREQ(szExe, szPath);
    EXPECT_NE(nullptr, OsCfgGetAppInstance());
    EXPECT_FALSE(OsCfgIsLibrary());
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetModuleFileName(nullptr, szPath, sizeof(szPath), true));
    EXPECT_STREQ(szExe, szPath);
    // RTLD_NOLOAD gives a handle just when the library is loaded already, so nothing new enters
    // the process. The handle still counts as a reference, hence the dlclose below.
    void *hLibc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, hLibc);
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetModuleFileName(hLibc, szPath, sizeof(szPath), true));
    EXPECT_EQ('/', szPath[0]);
    EXPECT_TRUE(StrEndsWith(szPath, "libc.so.6", false)) << szPath;
    dlclose(hLibc);
    // Too small a buffer: empty and the reason.
    char szSmall[4] = "xyz";
    EXPECT_EQ(OS_STS_FAILURE, OsCfgGetModuleFileName(nullptr, szSmall, sizeof(szSmall), true));
    // A path cut to three characters would look valid, so the buffer is emptied instead.
    EXPECT_STREQ("", szSmall);
    EXPECT_TRUE(logcapture.Contains("LockGetFullPathName failed..."));
    char **ppsz = OsCfgEndPtr();
    // The address must be the same on each call; the test makes no demand on what it points to.
    EXPECT_EQ(ppsz, OsCfgEndPtr());
}

TEST_F(CfgHostTest, FullPathsByText)
{
    char szCwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
    // In the root folder the expected relative results would begin with two slashes, so the prefix
    // becomes empty there.
    std::string strCwd = strcmp(szCwd, "/") ? std::string(szCwd) : std::string();
    // The result comes from the text alone: the folders need not exist. A step up from the root
    // stays at the root, backslashes and doubled slashes become single slashes, and a slash at the
    // end is kept.
    const struct
    {
        const char *szName;
        std::string strExpect;
    } acase[] = {
        {"/a/b", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"//a\\b//c", "/a/b/c"},
        {"/..", "/"},
        {"/a/b/", "/a/b/"},
        {"rel/x", strCwd + "/rel/x"},
        {"./rel/../y", strCwd + "/y"},
    };
    for (const auto &c : acase)
    {
        char szOut[512];
        uint32_t u32 = LockGetFullPathName(c.szName, szOut, sizeof(szOut));
        EXPECT_EQ(c.strExpect, szOut) << c.szName;
        EXPECT_EQ(c.strExpect.size(), u32) << c.szName;
    }
    char szTiny[4];
    // When the buffer is too small the answer is the size needed, 7 characters and the terminator,
    // so it is larger than the buffer. On success it is the length without the terminator. An
    // empty name gives 0.
    EXPECT_EQ(8u, LockGetFullPathName("/abcdef", szTiny, sizeof(szTiny))); // with its terminator
    EXPECT_EQ(0u, LockGetFullPathName("", szTiny, sizeof(szTiny)));
}

TEST_F(CfgHostTest, HostKindAndSession)
{
    EXPECT_EQ(0, OsCfgIsWia());
    EXPECT_FALSE(OsCfgIsScannerService());
    EXPECT_FALSE(OsCfgGetSessionFlags(true));
    EXPECT_FALSE(OsCfgGetSessionFlags(false));
    // The earlier answers are kept, so the changed hook is seen only after this reset.
    OsCfgHostReset();
    g_oscfghooks.i32Session0 = 1;
    EXPECT_TRUE(OsCfgGetSessionFlags(true));
    EXPECT_TRUE(OsCfgGetSessionFlags(false));
}

TEST_F(CfgHostTest, WiaDisabledAndTlsLevelFromTheBrandsCommonFile)
{
    // A variable that exists decides before the file does, even when it is empty, and "1x" counts
    // as on because it starts with 1. In the file a key must begin its line, in any case, and
    // section headers do not matter. For the TLS level 0 and 2 are taken over, while "3", "22" and
    // a missing key give 1.
    const struct
    {
        const char *szEnv; // NULL: unset
        const char *szFile; // NULL: no file
        bool blWiaDisabled;
        int32_t i32Tls;
    } acase[] = {
        {"1x", "wiadisabled=0\n", true, 1},
        {"0", "x\nwiadisabled=1\n", false, 1},
        {"", "x\nwiadisabled=1\n", false, 1},
        {nullptr, "[main]\nWIADISABLED=1\ntlssecuritylevel=2\n", true, 2},
        {nullptr, "wiadisabled=1\r\ntlssecuritylevel=0\r\n", true, 0},
        {nullptr, "wiadisabled=0\ntlssecuritylevel=3\n", false, 1},
        {nullptr, "tlssecuritylevel=22\n", false, 1},
        {nullptr, " wiadisabled=1\n tlssecuritylevel=2\n", false, 1},
        {nullptr, nullptr, false, 1},
    };
    for (const auto &c : acase)
    {
        WriteCommon(c.szFile);
        if (c.szEnv)
        {
            setenv("VPL_WIADISABLED", c.szEnv, 1);
        }
        else
        {
            unsetenv("VPL_WIADISABLED");
        }
        EXPECT_EQ(c.blWiaDisabled, OsCfgIsWiaDisabled()) << (c.szEnv ? c.szEnv : "(unset)") << " " << (c.szFile ? c.szFile : "(none)");
        EXPECT_EQ(c.i32Tls, OsCfgGetTlsSecurityLevel()) << (c.szFile ? c.szFile : "(none)");
    }
    // The brand's short name names the folder; "vexor" in any case is "vexor".
    g_oscfghooks.pfnBrandResource = [](char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size) {
        // A lambda without captures turns into the plain function pointer that the hook needs. The
        // text lives in the program, so it may be copied out at any later call.
        const char *sz = "<brand>\n\t<companynameshort>Acme</companynameshort>\n</brand>";
        SStrCpy(a_szBrand, a_u64Bytes, sz);
        *a_pu64Size = strlen(sz);
        return true;
    };
    char szPath[512];
    OsCfgGetBrandCommonFile(szPath, sizeof(szPath));
    // The short name is used as a folder with its capitals kept; the special name checked further
    // down is put in lower case.
    EXPECT_EQ(m_tempdir.Path() + "/Acme/common/const.ini", szPath);
    g_oscfghooks.pfnBrandResource = [](char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size) {
        // The element is found without a surrounding brand element. The size given next is its
        // exact length: 18 for the opening tag, 5 for the name and 19 for the closing tag make 42.
        SStrCpy(a_szBrand, a_u64Bytes, "<companynameshort>VEXOR</companynameshort>");
        *a_pu64Size = 42;
        return true;
    };
    OsCfgGetBrandCommonFile(szPath, sizeof(szPath));
    EXPECT_EQ(m_tempdir.Path() + "/vexor/common/const.ini", szPath);
}

TEST_F(CfgHostTest, UserNameOfTheSessionForAnElevatedAdministrator)
{
    std::string strAccount = getpwuid(geteuid())->pw_name;
    // The session's user is taken when the process is elevated, a session user is known, he
    // differs from the account, and the brand file does not switch it off with 0. The second
    // output then gives the real account, and in the other cases it is empty.
    const struct
    {
        int32_t i32Elevated;
        const char *szSessionUser;
        const char *szFile;
        std::string strName;
        std::string strReal;
    } acase[] = {
        {0, "alice", nullptr, strAccount, ""},
        {1, "alice", nullptr, "alice", strAccount},
        {1, "alice", "<brand><usesessionname>1</usesessionname></brand>", "alice", strAccount},
        {1, "alice", "<brand><usesessionname>0</usesessionname></brand>", strAccount, ""},
        {1, "", nullptr, strAccount, ""},
        {1, strAccount.c_str(), nullptr, strAccount, ""},
    };
    for (const auto &c : acase)
    {
        WriteCommon(c.szFile);
        // The name is kept after the first question, so each case needs a reset after its file is
        // written and before the hooks matter.
        OsCfgInfoReset();
        g_oscfghooks.i32Elevated = c.i32Elevated;
        g_oscfghooks.szSessionUser = c.szSessionUser;
        // Starts with other text, so that an output left untouched would not pass for an empty
        // one.
        char szReal[256] = "junk";
        EXPECT_EQ(c.strName, OsCfgGetUserName(szReal, sizeof(szReal))) << c.szSessionUser << " " << (c.szFile ? c.szFile : "");
        EXPECT_EQ(c.strReal, szReal);
        EXPECT_EQ(c.strName, COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true));
        // Cached: a change of the situation shows only after a reset.
        g_oscfghooks.szSessionUser = "bob";
        // Null and 0 are allowed when the caller has no use for the real account.
        EXPECT_EQ(c.strName, OsCfgGetUserName(nullptr, 0));
    }
    g_oscfghooks.szSessionUser = nullptr;
}

TEST_F(CfgHostTest, FolderAccess)
{
    std::string strFolder = m_tempdir.File("shared");
    ASSERT_EQ(0, mkdir(strFolder.c_str(), 0700));
    struct stat st;
    // Level 2 leaves the folder private; level 3, used below, opens it to the group. The second
    // call also shows that a slash at the end of the path is accepted.
    EXPECT_EQ(0, OsCfgSetFolderAccess(strFolder.c_str(), 2));
    ASSERT_EQ(0, stat(strFolder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(0, OsCfgSetFolderAccess((strFolder + "/").c_str(), 3));
    ASSERT_EQ(0, stat(strFolder.c_str(), &st));
    // Shared through the group; nobody else may ever write.
    EXPECT_EQ(0775u, st.st_mode & 0777);
    ASSERT_EQ(0, chmod(strFolder.c_str(), 0777));
    // Level 3 sets the mode to a fixed value and does not just add rights: from 0777 the right of
    // others to write is taken away.
    EXPECT_EQ(0, OsCfgSetFolderAccess(strFolder.c_str(), 3));
    ASSERT_EQ(0, stat(strFolder.c_str(), &st));
    EXPECT_EQ(0775u, st.st_mode & 0777);
    EXPECT_EQ(1, OsCfgSetFolderAccess(m_tempdir.File("missing").c_str(), 3));
    // A link is never followed to what it names.
    std::string strTarget = m_tempdir.File("target");
    ASSERT_EQ(0, mkdir(strTarget.c_str(), 0700));
    ASSERT_EQ(0, symlink(strTarget.c_str(), m_tempdir.File("link").c_str()));
    // The mode of the target is read afterwards through its own path, because the return value
    // alone would not show whether the link was followed.
    EXPECT_EQ(1, OsCfgSetFolderAccess(m_tempdir.File("link").c_str(), 3));
    ASSERT_EQ(0, stat(strTarget.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// A stand-in for the maker's add-in library.
struct FakeAddin
{
    static std::vector<std::string> s_vecstrTasks;
    static std::vector<std::string> s_vecstrLoads;
    static int s_iFrees;
    static bool s_blEntry;
    static const char *Entry(const char *a_szTask)
    {
        s_vecstrTasks.push_back(a_szTask);
        return "<task>addin reply</task>";
    }
    static void *Load(const char *a_szPath)
    {
        s_vecstrLoads.push_back(a_szPath);
        // Loads for one path alone, which makes the test fail when the library is searched in
        // another folder. The address of the counter serves as a handle that is not null.
        return StrEndsWith(a_szPath, "/opt/app/osaddin.so", false) ? (void *)&s_iFrees : nullptr;
    }
    static void *Proc(void *, const char *a_szName)
    {
        // The address of the entry as the library's look-up would give it; with s_blEntry off, the
        // library loads but lacks its entry.
        return s_blEntry && !strcmp(a_szName, "OsaddinEntry") ? (void *)&FakeAddin::Entry : nullptr;
    }
    static void Free(void *) { s_iFrees++; }
};
std::vector<std::string> FakeAddin::s_vecstrTasks;
std::vector<std::string> FakeAddin::s_vecstrLoads;
int FakeAddin::s_iFrees = 0;
bool FakeAddin::s_blEntry = true;

TEST_F(CfgHostTest, AddinLibraryIsAskedOnce)
{
    LogCapture logcapture;
    // Without the library: the canned success reply.
    COsCfg *poscfg = MakeStore();
    const char *szReply = poscfg->GetImpl()->GetOsaddinInfo();
    ASSERT_NE(nullptr, szReply);
    // The reply states its own length in the bytes field, so the two have to agree: 158 in both.
    EXPECT_EQ(158u, strlen(szReply));
    EXPECT_STREQ("<task bytes='00000000000000000158' id='00000000000000000000' reply='00000000000000000000'>\n"
                 "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>",
                 szReply);
    delete poscfg;

    g_oscfghooks.pfnLibraryLoad = &FakeAddin::Load;
    g_oscfghooks.pfnLibraryProc = &FakeAddin::Proc;
    g_oscfghooks.pfnLibraryFree = &FakeAddin::Free;
    FakeAddin::s_vecstrTasks.clear();
    FakeAddin::s_vecstrLoads.clear();
    FakeAddin::s_iFrees = 0;
    FakeAddin::s_blEntry = true;
    poscfg = MakeStore();
    // The library is looked for next to the driver, so the folder of this path decides:
    // "/opt/app/vellum" leads to "/opt/app/osaddin.so".
    poscfg->Set(1, OS_CFGTAG_DRIVERPATH, "/opt/app/vellum");
    EXPECT_STREQ("<task>addin reply</task>", poscfg->GetImpl()->GetOsaddinInfo());
    // Compares addresses. The reply of the first question is kept, and the entry is not called
    // again, which the count of one task confirms.
    EXPECT_EQ(poscfg->GetImpl()->GetOsaddinInfo(), poscfg->GetImpl()->GetOsaddinInfo());
    ASSERT_EQ(1u, FakeAddin::s_vecstrTasks.size());
    const std::string &strTask = FakeAddin::s_vecstrTasks[0];
    char szHeader[128];
    // The bytes field counts the whole task, header included. Its number has a fixed width of 20
    // digits, so the length does not depend on the number written into it.
    snprintf(szHeader, sizeof(szHeader), "<task bytes='%020d' id='%020d' reply='%020d'>\n", (int)strTask.size(), 1, 0);
    EXPECT_EQ(std::string(szHeader) + "\t<interfaceopen></interfaceopen>\n</task>\n", strTask);
    EXPECT_EQ(std::vector<std::string>{"/opt/app/osaddin.so"}, FakeAddin::s_vecstrLoads);
    delete poscfg;
    // Deleting the store sends the closing task and then frees the library, one time each.
    ASSERT_EQ(2u, FakeAddin::s_vecstrTasks.size());
    EXPECT_EQ("<task><interfaceclose></interfaceclose></task>", FakeAddin::s_vecstrTasks[1]);
    EXPECT_EQ(1, FakeAddin::s_iFrees);

    // A library without the entry: no reply, and the library is let go.
    FakeAddin::s_blEntry = false;
    poscfg = MakeStore();
    poscfg->Set(1, OS_CFGTAG_DRIVERPATH, "/opt/app/vellum");
    EXPECT_EQ(nullptr, poscfg->GetImpl()->GetOsaddinInfo());
    EXPECT_TRUE(logcapture.Contains("SharedLibraryGetProc failed..."));
    // Counted before the store is deleted: the useless library was released at once and not at the
    // end.
    EXPECT_EQ(2, FakeAddin::s_iFrees);
    delete poscfg;
}

// ---------------------------------------------------------------------------
// Configuration dump
// ---------------------------------------------------------------------------

class CfgDumpTest : public CfgTest
{
protected:
    void SetUp() override
    {
        CfgTest::SetUp();
        // The variable moves the dump elsewhere, so it is removed before and after each test.
        unsetenv("VPL_OSCFGDIR");
    }
    void TearDown() override
    {
        unsetenv("VPL_OSCFGDIR");
        CfgTest::TearDown();
    }
    TempDir m_tempdir;
};

TEST_F(CfgDumpTest, ApplicationDumpIsPrivateAndComplete)
{
    LogCapture logcapture;
    setenv("VELLUM_DUMP_PROBE", "yes", 1);
    COsCfg *poscfg = MakeStore();
    std::string strFolder = m_tempdir.File("log/run");
    std::string strFile = strFolder + "/vploscfg.txt";
    ASSERT_EQ(0, RunShell("mkdir -p '" + strFolder + "'"));
    // An earlier, longer dump readable by everyone.
    WriteFile(strFile, std::string(400000, 'z'));
    // Mode and length of the old file are both wrong on purpose: the dump has to tighten the
    // rights of a file that exists already and must leave nothing of the longer text behind.
    ASSERT_EQ(0, chmod(strFile.c_str(), 0644));
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Dump(strFolder.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(strFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string strDump = ReadWholeFile(strFile);
    EXPECT_EQ(std::string::npos, strDump.find("zzz"));
    EXPECT_EQ(0u, strDump.find("\r\n*** Environmentals ***************************************\r\n\r\n"));
    EXPECT_NE(std::string::npos, strDump.find("\r\nVELLUM_DUMP_PROBE=yes\r\n"));
    // Each piece includes the line ends around it, so it also proves the neighbours: the last tag
    // of one section is checked together with the header of the next one.
    const std::string astrExpect[] = {
        "\r\n*** CFG Info *********************************************\r\n\r\nOS_CFGINFO_OS_BUILDSTRING.............",
        "\r\nOS_CFGINFO_CPU_TOTAL.................." + std::to_string(COsCfg::InfoGetProcessorCount()) + "\r\n",
        "\r\nOS_CFGINFO_CPU_VENDORSTRING..........." + std::string(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, false)) + "\r\n",
        "\r\n*** OS Library Items *************************************\r\n\r\nOS_CFGSECTION_MAIN\r\n",
        "\r\nDebug                                            <0>\r\n",
        "\r\nHomeDirectory                                    <" + std::string(poscfg->Get(1, OS_CFGTAG_HOMEDIRECTORY)) + ">\r\n",
        "\r\nPdfrasterPfxFile03                               <>\r\n\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\nN00 ",
        "\r\nN50                                              <>\r\n\r\nOS_CFGSECTION_VPL_ALL\r\nOS_CFGTAG_JPEGQUANTIZATION_Y_00 ",
        "\r\nOS_CFGTAG_JPEGQUANTIZATION_CBCR_95               <>\r\n",
        "\r\nOS_CFGTAG_JPEGQUANTIZATION_CBCR_100              <0101",
        "\r\n*** There are no local items ************************\r\n",
        "\r\n*** Directories *************************************\r\n\r\n---\r\nm_szSystemDirectory                 = </etc/vexor>\r\n",
        "\r\nm_szFudge                           = <folio>\r\n",
        "\r\nm_szDefaultLanguageOnNoMatch        = <>\r\n---\r\n",
    };
    for (const std::string &strExpect : astrExpect)
    {
        EXPECT_NE(std::string::npos, strDump.find(strExpect)) << strExpect;
    }
    // The certificate passwords must not appear in the dump at all, not even as empty entries.
    EXPECT_EQ(std::string::npos, strDump.find("PdfrasterPfxPassword"));
    EXPECT_EQ(std::string::npos, strDump.find("OS_CFGINFO_CPU_IS_SSSE3"));
    // Every member line has its equals sign in column 37; 13 groups.
    size_t sizetMembers = 0;
    for (size_t sizet = strDump.find("\r\nm_sz"); sizet != std::string::npos; sizet = strDump.find("\r\nm_sz", sizet + 1))
    {
        // The found position is that of "\r\n", so 2 leads to the start of the line and 36 more to
        // its column 37.
        EXPECT_EQ('=', strDump[sizet + 2 + 36]) << strDump.substr(sizet, 60);
        sizetMembers++;
    }
    EXPECT_EQ(64u, sizetMembers);
    // Two separators in a row would mean a group without members.
    EXPECT_EQ(std::string::npos, strDump.find("\r\n---\r\n---\r\n"));
    delete poscfg;
    unsetenv("VELLUM_DUMP_PROBE");
}

TEST_F(CfgDumpTest, FileNamesByKindAndByTheEnvironment)
{
    LogCapture logcapture;
    COsCfg *poscfg = MakeStore(kApplication, nullptr, OS_CFGENTITY_UTILITY);
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Dump(m_tempdir.Path().c_str()));
    // A utility adds an underscore and the model name to the file name. The name is still empty
    // here, so the underscore stands alone; after the change below it is followed by "m1234".
    EXPECT_EQ(0, access(m_tempdir.File("vploscfg_.txt").c_str(), F_OK));
    poscfg->SetModelDirectory("m1234");
    poscfg->GetImpl()->m_szModelDirectoryReal[0] = 0;
    poscfg->Set(1, OS_CFGTAG_MODELDIRECTORYREAL, "m1234");
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Dump(m_tempdir.Path().c_str()));
    EXPECT_EQ(0, access(m_tempdir.File("vploscfg_m1234.txt").c_str(), F_OK));
    delete poscfg;

    // With VPL_OSCFGDIR each dump is a new file named by the time, and the log
    // folder is still made.
    std::string strOther = m_tempdir.File("other");
    ASSERT_EQ(0, mkdir(strOther.c_str(), 0700));
    setenv("VPL_OSCFGDIR", strOther.c_str(), 1);
    poscfg = MakeStore();
    std::string strLog = m_tempdir.File("made/by/dump");
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Dump(strLog.c_str()));
    EXPECT_EQ(0, access(strLog.c_str(), F_OK));
    // The folder passed in was created, but the dump itself went to the folder of the variable.
    EXPECT_NE(0, access((strLog + "/vploscfg.txt").c_str(), F_OK));
    DIR *pdir = opendir(strOther.c_str());
    ASSERT_NE(nullptr, pdir);
    int iFiles = 0;
    for (struct dirent *p = readdir(pdir); p; p = readdir(pdir))
    {
        std::string strName = p->d_name;
        if (strName[0] == '.')
        {
            continue;
        }
        iFiles++;
        // "vploscfg_" has 9 characters, the time 17 digits and ".txt" 4, which makes 30.
        ASSERT_EQ(30u, strName.size()) << strName;
        EXPECT_EQ(0u, strName.find("vploscfg_"));
        EXPECT_TRUE(StrIsDigits(strName.substr(9, 17).c_str())) << strName;
        EXPECT_TRUE(StrEndsWith(strName.c_str(), ".txt", false));
    }
    closedir(pdir);
    EXPECT_EQ(1, iFiles);
    delete poscfg;
}

TEST_F(CfgDumpTest, ProgramItemsAndFailures)
{
    LogCapture logcapture;
    const char *aszValue[2 * 20] = {};
    // Place 12 of row 1 belongs to tag 1012, AllowBatchSource, the one program value that is set.
    aszValue[20 + 12] = "1";
    std::string strStart = StartDocument(s_aoscfgtableentryAppSection, s_aoscfgtableentryAppTag, aszValue);
    COsCfg *poscfg = MakeStore(kApplication, strStart.c_str());
    EXPECT_EQ(OS_STS_SUCCESS, poscfg->Dump(m_tempdir.Path().c_str()));
    std::string strDump = ReadWholeFile(m_tempdir.File("vploscfg.txt"));
    EXPECT_NE(std::string::npos, strDump.find("\r\n*** Local Items *************************************\r\n\r\n[dsIdentity]\r\n"
                                              "TWON_PROTOCOLMAJOR                               <>\r\n"));
    EXPECT_NE(std::string::npos, strDump.find("\r\nAllowBatchSource                                 <1>\r\n"));
    EXPECT_NE(std::string::npos, strDump.find("\r\nSourceModelDir                                   <>\r\n\r\n*** Directories"));

    // A folder that cannot be made, and a file that cannot be created.
    std::string strPlain = m_tempdir.File("plain");
    // A plain file where a folder is needed makes the creation fail even for root, which a missing
    // right would not do.
    WriteFile(strPlain, "x");
    EXPECT_EQ(OS_STS_FILE_CANNOTCREATE, poscfg->Dump((strPlain + "/sub").c_str()));
    EXPECT_TRUE(logcapture.Contains("Error creating...<" + strPlain + "/sub>"));
    ASSERT_EQ(0, mkdir(m_tempdir.File("d").c_str(), 0700));
    // A folder already has the name of the dump file, so the folder exists but the file cannot be
    // created. The log names the file this time and not the folder.
    ASSERT_EQ(0, mkdir(m_tempdir.File("d/vploscfg.txt").c_str(), 0700));
    EXPECT_EQ(OS_STS_FILE_CANNOTCREATE, poscfg->Dump(m_tempdir.File("d").c_str()));
    EXPECT_TRUE(logcapture.Contains("Error creating...<" + m_tempdir.File("d/vploscfg.txt") + ">"));
    delete poscfg;

    g_oscfghooks.blFailNextImpl = true;
    poscfg = MakeStore();
    logcapture.Clear();
    EXPECT_EQ(OS_STS_FAILURE, poscfg->Dump(m_tempdir.Path().c_str()));
    EXPECT_TRUE(logcapture.Contains("null impl..."));
    delete poscfg;
}

TEST_F(CfgDumpTest, NothingIsWrittenWhileLoggingIsOff)
{
    // The folder does not exist beforehand, so its absence after the dump shows that neither the
    // file nor the folder was made, although the call reports success.
    std::string strFolder = m_tempdir.File("silent");
    // Logging switched off stays off for the process: try it in a child.
    EXPECT_EXIT(
        {
            OsLogSetState(99);
            COsCfg *poscfg = MakeStore();
            EOSSTS eossts = poscfg->Dump(strFolder.c_str());
            bool blWritten = access(strFolder.c_str(), F_OK) == 0;
            _exit(eossts == OS_STS_SUCCESS && !blWritten ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace

// ---------------------------------------------------------------------------
// Folder layout
// ---------------------------------------------------------------------------

namespace
{
// 14 digits for date and time and 6 more for the fraction of a second, the form that RunName
// builds.
const std::regex s_regexRunFolder("log\\.[0-9]{20}");

// Everything before the last slash; Last gives what follows it. A path without a slash comes back
// whole from both.
std::string Parent(const std::string &a_strPath)
{
    return a_strPath.substr(0, a_strPath.rfind('/'));
}

std::string Last(const std::string &a_strPath)
{
    return a_strPath.substr(a_strPath.rfind('/') + 1);
}

bool IsFolder(const std::string &a_strPath)
{
    struct stat st;
    // lstat does not follow links, so a link to a folder does not count as one. The pruning tests
    // rely on that.
    return lstat(a_strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t ModeOf(const std::string &a_strPath)
{
    struct stat st;
    // The value for a missing path lies outside the 07777 bits, so it cannot be equal to a real
    // mode.
    return stat(a_strPath.c_str(), &st) == 0 ? (uint32_t)(st.st_mode & 07777) : 0xffffffffu;
}

std::string Exe()
{
    char sz[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    // readlink adds no terminator, so the text is built from the length; a failure gives an empty
    // string.
    return std::string(sz, n > 0 ? (size_t)n : 0);
}

// The name of a run that started a_i64Ago seconds before a_tNow.
std::string RunName(time_t a_tNow, int64_t a_i64Ago)
{
    // Times are in UTC, as in the real folder names; local time would shift the groups by the
    // zone's offset. The last six digits are fixed, so the same age gives the same name within one
    // test.
    time_t t = a_tNow - (time_t)a_i64Ago;
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    char sz[64];
    snprintf(sz, sizeof(sz), "log.%04d%02d%02d%02d%02d%02d123456", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1, tmUtc.tm_mday, tmUtc.tm_hour,
             tmUtc.tm_min, tmUtc.tm_sec);
    return sz;
}

// The folder gets a file, so removing it takes more than a plain rmdir.
void MakeRunFolder(const std::string &a_strPath)
{
    ASSERT_EQ(0, mkdir(a_strPath.c_str(), 0700)) << a_strPath;
    std::ofstream(a_strPath + "/x.log") << "x";
}

// Sets a variable for the length of a test and puts the old value back; the
// folders are read again after each change.
class FolderEnv : public ScopedEnv
{
public:
    // Hands the reset to ScopedEnv, which runs it after the change and again after the old value
    // is back. A store built after the end of the scope therefore does not use folders from inside
    // it.
    FolderEnv(const char *a_szName, const char *a_szValue) : ScopedEnv(a_szName, a_szValue, OsCfgFoldersReset) {}
};
} // namespace

TEST_F(CfgTest, FolderLayoutOfAnApplicationWithPerUserFolders)
{
    const std::string strTemp = TestRootsFolder();
    COsCfg *poscfg = MakeStore();
    // Returns a copy, so a value can be kept beyond a reload or the end of the store.
    auto get = [&](uint32_t a_u32Tag) { return std::string(poscfg->Get(1, a_u32Tag)); };
    const std::string strUser = strTemp + "/home/.local/share/vpl_vexor";
    const std::string strMachine = strTemp + "/machine/vpl_vexor";
    // The two roots have the same structure below them. Names without a suffix lead to the user's
    // root here, those marked shared or legacy to the machine's root, and the unique name "folio"
    // appears twice in the user directory, once for the model and once for itself.
    const struct
    {
        uint32_t u32Tag;
        std::string strValue;
    } afolder[] = {
        {OS_CFGTAG_ROOTPATH, strUser},
        {OS_CFGTAG_ROOTPATHUSER, strUser},
        {OS_CFGTAG_ROOTPATHLEGACY, strMachine},
        {OS_CFGTAG_ROOTPATHSHARED, strMachine}, // VPL_APPDATADIR names the shared root
        {OS_CFGTAG_ROOTCOMMONDIRECTORY, strUser + "/common"},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, strMachine + "/common"},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYUSER, strUser + "/common"},
        {OS_CFGTAG_ROOTMODELDIRECTORY, strUser + "/folio"},
        {OS_CFGTAG_ROOTMODELDIRECTORYSHARED, strMachine + "/folio"},
        {OS_CFGTAG_COMMONDIRECTORY, strUser + "/folio/common"},
        {OS_CFGTAG_USERDIRECTORY, strUser + "/folio/folio"},
        {OS_CFGTAG_DRIVERDIRECTORY, strUser + "/folio/folio"},
        {OS_CFGTAG_DEVICEDIRECTORYSHARED, strMachine + "/folio/device"},
        {OS_CFGTAG_DEVICEDIRECTORYLEGACY, strMachine + "/folio/device"},
        {OS_CFGTAG_USERNAMEDIRECTORYLEGACY, strMachine + "/common/vtscannerservice/users"},
        {OS_CFGTAG_MODELDIRECTORY, "folio"},
        {OS_CFGTAG_MODELDIRECTORYREAL, "folio"},
        {OS_CFGTAG_CONST_INI, strUser + "/folio/folio/const.ini"},
        {OS_CFGTAG_CONST_INI_SHARED, strMachine + "/folio/folio/const.ini"},
        {OS_CFGTAG_SETUP001_INI, strUser + "/folio/folio/setup001.ini"},
        {OS_CFGTAG_HOMEDIRECTORY, Parent(Exe())},
        {OS_CFGTAG_HOMENAME, Last(Exe())},
        {OS_CFGTAG_DRIVERPATH, Exe()},
        {OS_CFGTAG_DRIVERNAME, Last(Exe())},
        {OS_CFGTAG_SYSTEMDIRECTORY, "/etc/vexor"},
        {OS_CFGTAG_MULTIMEDIADIRECTORY, "/usr/share/media"},
        {OS_CFGTAG_DESKTOPDIRECTORY, strTemp + "/home/Desktop"},
        {OS_CFGTAG_SHAREDDESKTOPDIRECTORY, strTemp + "/home/Desktop"},
        {OS_CFGTAG_LOCALLOWDIRECTORY, ""},
        {OS_CFGTAG_USERNAME, OsCfgGetUserName(nullptr, 0)},
    };
    for (const auto &folder : afolder)
    {
        EXPECT_EQ(folder.strValue, get(folder.u32Tag)) << "tag " << folder.u32Tag;
    }
    // One folder per run below the user directory, named by its UTC start.
    const std::string strLog = get(OS_CFGTAG_LOGDIRECTORY);
    // The run's folder name depends on the clock, so its parent is compared as text and its name
    // by pattern. The log file, the tmp folder and two more folders are then derived from it.
    EXPECT_EQ(strUser + "/folio/folio", Parent(strLog));
    EXPECT_TRUE(std::regex_match(Last(strLog), s_regexRunFolder)) << strLog;
    EXPECT_EQ(strLog + "/folio.log", get(OS_CFGTAG_VPL_LOG));
    EXPECT_EQ(strLog + "/tmp", get(OS_CFGTAG_TMPDIRECTORY));
    EXPECT_STREQ((strLog + "/marten/").c_str(), poscfg->GetImpl()->m_szMartenDirectory);
    EXPECT_STREQ((strLog + "/firmware/").c_str(), poscfg->GetImpl()->m_szFwDirectory);

    // What a run needs exists: private per-user root, shared machine root.
    for (const std::string &str : {strUser, strUser + "/common", strUser + "/folio/common", strUser + "/folio/folio", strLog, strMachine})
    {
        EXPECT_TRUE(IsFolder(str)) << str;
    }
    // The user's root is closed to everybody else, while the machine's root is open to its group
    // for writing.
    EXPECT_EQ(0700u, ModeOf(strUser));
    EXPECT_EQ(0775u, ModeOf(strMachine));
    EXPECT_EQ(0u, ModeOf(strMachine) & 0002u);

    // A reload keeps the run's folder.
    poscfg->Reload();
    // The log may already have files open in this folder, so a reload must not choose a new one by
    // the clock.
    EXPECT_EQ(strLog, get(OS_CFGTAG_LOGDIRECTORY));
    delete poscfg;

    // The unique name "vpl" keeps its files in "twain".
    poscfg = new COsCfg("vpl", OS_CFGENTITY_APPLICATION, nullptr, "02", "17", "00", "00", "27", "10", "2021", false, kApplication);
    EXPECT_EQ(strUser + "/vpl/twain", get(OS_CFGTAG_USERDIRECTORY));
    EXPECT_EQ("vpl", get(OS_CFGTAG_MODELDIRECTORY));
    delete poscfg;
}

TEST_F(CfgTest, FolderLayoutWithoutPerUserFoldersAndUnderOneWriteableRoot)
{
    const std::string strTemp = TestRootsFolder();
    const std::string strMachine = strTemp + "/machine/vpl_vexor";
    {
        // Set before the store is built and put back at the end of the block, so the second half
        // starts from the normal layout.
        FolderEnv scopedenv("VPL_USEUSERSFOLDER", "0");
        EXPECT_EQ(0, OsCfgUseUsersFolder(true));
        COsCfg *poscfg = MakeStore();
        // With per-user folders off, the general root, the user directory and the log parent all
        // move to the machine's root.
        EXPECT_STREQ(strMachine.c_str(), poscfg->Get(1, OS_CFGTAG_ROOTPATH));
        EXPECT_STREQ((strMachine + "/folio/folio").c_str(), poscfg->Get(1, OS_CFGTAG_USERDIRECTORY));
        EXPECT_EQ(strMachine + "/folio/folio", Parent(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)));
        delete poscfg;
    }
    {
        // One writeable folder before every root, and every family the same.
        TempDir tempdir;
        FolderEnv scopedenv("VPL_SHGETFOLDERPATH", tempdir.Path().c_str());
        COsCfg *poscfg = MakeStore();
        // The whole path of the usual root is appended to the given folder, with its own leading
        // slash as the joint.
        const std::string strRoot = tempdir.Path() + strTemp + "/home/.local/share/vpl_vexor";
        for (uint32_t u32Tag : {OS_CFGTAG_ROOTPATH, OS_CFGTAG_ROOTPATHLEGACY, OS_CFGTAG_ROOTPATHUSER, OS_CFGTAG_ROOTPATHSHARED})
        {
            EXPECT_EQ(strRoot, poscfg->Get(1, u32Tag)) << u32Tag;
        }
        // When all roots are the same, the device folder and the common folder become one, and the
        // two const.ini paths become equal.
        EXPECT_EQ(strRoot + "/folio/common", std::string(poscfg->Get(1, OS_CFGTAG_DEVICEDIRECTORYSHARED)));
        EXPECT_EQ(poscfg->Get(1, OS_CFGTAG_CONST_INI), std::string(poscfg->Get(1, OS_CFGTAG_CONST_INI_SHARED)));
        EXPECT_TRUE(IsFolder(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)));
        delete poscfg;
    }
}

TEST_F(CfgTest, LogFolderParentFromTheEnvironmentWithTheBrandName)
{
    TempDir tempdir;
    FolderEnv scopedenvBrand("VPL_COMPANYNAMESHORT", "Acme");
    // The brand's name goes in lower case; the caller's own path stays as given.
    std::string strParent = tempdir.Path() + "/Logs/@@@BRAND@@@/x@@@BRAND@@@";
    FolderEnv scopedenvLog("VPL_LOGDIR", strParent.c_str());
    COsCfg *poscfg = MakeStore();
    std::string strLog = poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY);
    // The placeholder is replaced in both places, as a whole name and inside "x@@@BRAND@@@", while
    // "Logs" keeps its capital.
    EXPECT_EQ(tempdir.Path() + "/Logs/acme/xacme", Parent(strLog));
    EXPECT_TRUE(std::regex_match(Last(strLog), s_regexRunFolder)) << strLog;
    EXPECT_TRUE(IsFolder(strLog));
    EXPECT_STREQ((strLog + "/folio.log").c_str(), poscfg->Get(1, OS_CFGTAG_VPL_LOG));
    // The brand's folder word names every root.
    EXPECT_EQ("Acme", Last(poscfg->Get(1, OS_CFGTAG_ROOTPATH)));
    delete poscfg;
}

TEST_F(CfgTest, NoFolderIsMadeWhenLoggingIsOff)
{
    TempDir tempdir;
    FolderEnv scopedenvData("XDG_DATA_HOME", (tempdir.Path() + "/data").c_str());
    FolderEnv scopedenvMachine("VPL_APPDATADIR", (tempdir.Path() + "/machine").c_str());
    FolderEnv scopedenvOff("VPL_NOLOGGING", "1");
    COsCfg *poscfg = MakeStore();
    // The paths are computed as usual, also that of the run's folder; just nothing is created on
    // disk. The two roots lie in a fresh temporary folder, so they cannot exist from an earlier
    // test.
    EXPECT_NE(std::string::npos, std::string(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)).find(tempdir.Path() + "/data/vpl_vexor/folio/folio/log."));
    EXPECT_FALSE(IsFolder(tempdir.Path() + "/data"));
    EXPECT_FALSE(IsFolder(tempdir.Path() + "/machine"));
    delete poscfg;
}

TEST_F(CfgTest, SpecialFolders)
{
    const std::string strTemp = TestRootsFolder();
    const struct
    {
        EOSSPECIALFOLDER eosspecialfolder;
        std::string strPath;
    } afolder[] = {
        {OS_SPECIALFOLDER_APPDATA, strTemp + "/home/.local/share"},
        {OS_SPECIALFOLDER_DESKTOP, strTemp + "/home/Desktop"},
        {OS_SPECIALFOLDER_PROFILE, strTemp + "/home"},
        {OS_SPECIALFOLDER_DEFAULTAPPDATA, "/home/default/.local/share"},
        {OS_SPECIALFOLDER_DEFAULTDESKTOP, "/home/default/Desktop"},
        {OS_SPECIALFOLDER_DEFAULTPROFILE, "/home/default"},
        {OS_SPECIALFOLDER_COMMONAPPDATA, strTemp + "/machine"},
        {OS_SPECIALFOLDER_PROGRAMFILES, "/opt"},
        {OS_SPECIALFOLDER_SYSTEM, "/etc"},
        {(EOSSPECIALFOLDER)13, ""},
        {(EOSSPECIALFOLDER)0, ""},
    };
    LogCapture logcapture;
    char sz[OS_CFG_PATHSIZE];
    for (const auto &folder : afolder)
    {
        // Fills the buffer, so that the two unknown ids have to empty it actively to match the
        // expected empty text.
        memset(sz, 'x', sizeof(sz));
        OsCfgGetSpecialFolder(sz, sizeof(sz), folder.eosspecialfolder);
        EXPECT_EQ(folder.strPath, sz) << folder.eosspecialfolder;
    }
    // One line for each of the ids 13 and 0, and none for the known folders.
    EXPECT_EQ(2u, logcapture.Count("unrecognized eosspecialfolder..."));
    {
        // The local form leads to the state folder and not to the data folder of the user.
        FolderEnv scopedenv("VPL_USEUSERSFOLDERLOCAL", "1");
        OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_APPDATA);
        EXPECT_EQ(strTemp + "/home/.local/state", sz);
    }
    {
        // Without the variable, the home folder's usual place.
        FolderEnv scopedenv("XDG_DATA_HOME", nullptr);
        OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_APPDATA);
        EXPECT_EQ(strTemp + "/home/.local/share", sz);
    }
    // A buffer too small leaves nothing.
    char szSmall[8];
    OsCfgGetSpecialFolder(szSmall, sizeof(szSmall), OS_SPECIALFOLDER_APPDATA);
    // A shortened path could name a folder that belongs to something else, so the caller gets an
    // empty text.
    EXPECT_STREQ("", szSmall);
}

TEST_F(CfgTest, UsersFolderModeFromTheEnvironment)
{
    // The full question gives the mode itself, the short one tells whether the per-user folders
    // are in use: 1 for mode 1 and 0 for 0, 2 and 3. An unset variable counts as 1.
    const struct
    {
        const char *szValue;
        int32_t i32Full;
        int32_t i32Query;
    } amode[] = {{"1", 1, 1}, {"0", 0, 0}, {"3", 3, 0}, {"2", 2, 0}, {nullptr, 1, 1}};
    for (const auto &mode : amode)
    {
        FolderEnv scopedenv("VPL_USEUSERSFOLDER", mode.szValue);
        EXPECT_EQ(mode.i32Full, OsCfgUseUsersFolder(true)) << (mode.szValue ? mode.szValue : "(unset)");
        EXPECT_EQ(mode.i32Query, OsCfgUseUsersFolder(false));
    }
    // A session-0 service starts from base 2: never the per-user form.
    g_oscfghooks.i32Session0 = 1;
    // Both resets are needed: one drops the kept session answer and the other the folder mode that
    // was derived from it.
    OsCfgHostReset();
    OsCfgFoldersReset();
    EXPECT_EQ(3, OsCfgUseUsersFolder(true));
    EXPECT_EQ(0, OsCfgUseUsersFolder(false));
    // The hook goes back before the resets, so that nothing derived from session 0 is kept for a
    // later test.
    g_oscfghooks.i32Session0 = 0;
    OsCfgHostReset();
    OsCfgFoldersReset();
}

// ---------------------------------------------------------------------------
// Pruning old log folders
// ---------------------------------------------------------------------------

class CfgPruneTest : public CfgTest
{
protected:
    void SetUp() override
    {
        CfgTest::SetUp();
        m_strLogs = m_tempdir.File("logs");
        // Kept by pointer because it can be created only after the base set-up and must end before
        // the base tear-down. Deleting it restores the variable and resets the folders.
        m_pscopedenv = new FolderEnv("VPL_LOGDIR", m_strLogs.c_str());
    }
    void TearDown() override
    {
        delete m_pscopedenv;
        CfgTest::TearDown();
    }
    // The full path of a run that started this many seconds before m_tNow; the member RunName
    // gives the name alone.
    std::string Run(int64_t a_i64Ago) const { return m_strLogs + "/" + ::RunName(m_tNow, a_i64Ago); }
    std::string RunName(int64_t a_i64Ago) const { return ::RunName(m_tNow, a_i64Ago); }
    // One "now" for the whole test, so that every name of a run stays the same.
    const time_t m_tNow = time(nullptr);
    TempDir m_tempdir;
    std::string m_strLogs;
    FolderEnv *m_pscopedenv = nullptr;
};

TEST_F(CfgPruneTest, KeepsTheNewestGroupsAndEveryFolderThatIsNotAnOldRun)
{
    COsCfg *poscfg = MakeStore();
    const std::string strOwn = poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY);
    // The rest of the test places old runs in m_strLogs, so the store's own run has to be there as
    // well.
    ASSERT_EQ(m_strLogs, Parent(strOwn));

    // The newest group: this run and two within 30 minutes; then one group two
    // hours earlier; older runs beyond the two kept groups.
    const struct
    {
        // Age in seconds. With two groups to keep, the runs of 10 and 20 minutes belong to this
        // run's group and the one of 2 hours is the second group. Those of 4 and 6 hours go; the
        // one of 8 hours would go too if its lock were not held.
        int64_t i64Ago;
        bool blKept;
    } arun[] = {{10 * 60, true}, {20 * 60, true}, {2 * 3600, true}, {4 * 3600, false}, {6 * 3600, false}, {8 * 3600, true}};
    for (const auto &run : arun)
    {
        MakeRunFolder(Run(run.i64Ago));
    }
    // A run still going holds its lock file: never deleted.
    std::ofstream(Run(8 * 3600) + "/log.lock") << "";
    COsFile osfileHeld;
    // Opened without sharing, as a running program would hold it. The object has to stay open
    // until the pruning is done.
    ASSERT_EQ(OS_STS_SUCCESS, osfileHeld.Open((Run(8 * 3600) + "/log.lock").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE));
    // A lock file nobody holds protects nothing.
    std::ofstream(Run(6 * 3600) + "/log.lock") << "";

    // Not ours: other "log.*" names, a file, and a link to a folder outside.
    const std::string astrForeign[] = {m_strLogs + "/log.notarun", m_strLogs + "/log.2020", m_strLogs + "/" + RunName(9 * 3600) + "0"};
    for (const std::string &str : astrForeign)
    {
        MakeRunFolder(str);
    }
    std::ofstream(m_strLogs + "/" + RunName(10 * 3600)) << "a file";
    const std::string strOutside = m_tempdir.File("outside");
    MakeRunFolder(strOutside);
    // The link carries the name of an old run, so that the name alone would let it be deleted.
    ASSERT_EQ(0, symlink(strOutside.c_str(), Run(12 * 3600).c_str()));
    // An old run whose folder holds a link: the link goes, not what it names.
    MakeRunFolder(Run(14 * 3600));
    ASSERT_EQ(0, symlink(strOutside.c_str(), (Run(14 * 3600) + "/inner").c_str()));

    poscfg->Set(1, OS_CFGTAG_LOGBACKUP, "2");
    // Called directly on the test's thread, with null in place of the thread object, so the result
    // is there when the call returns.
    COsCfgImpl::ManageLogDirectories(poscfg->GetImpl(), nullptr);

    EXPECT_TRUE(IsFolder(strOwn));
    EXPECT_EQ(0, access((strOwn + "/log.lock").c_str(), F_OK)) << "the run marks its folder";
    for (const auto &run : arun)
    {
        EXPECT_EQ(run.blKept, IsFolder(Run(run.i64Ago))) << run.i64Ago;
    }
    EXPECT_FALSE(IsFolder(Run(14 * 3600)));
    for (const std::string &str : astrForeign)
    {
        EXPECT_TRUE(IsFolder(str)) << str;
    }
    EXPECT_EQ(0, access((m_strLogs + "/" + RunName(10 * 3600)).c_str(), F_OK));
    struct stat st;
    // lstat looks at the link itself: it must still be there. The file checked next shows that
    // neither this link nor the one inside the deleted run led the deletion outside.
    EXPECT_EQ(0, lstat(Run(12 * 3600).c_str(), &st));
    EXPECT_EQ(0, access((strOutside + "/x.log").c_str(), F_OK));

    // The lock file goes with the store.
    osfileHeld.Close();
    delete poscfg;
    // The lock file marks a run that is still going. It disappears with the store, while the run's
    // folder and its logs stay.
    EXPECT_NE(0, access((strOwn + "/log.lock").c_str(), F_OK));
    EXPECT_TRUE(IsFolder(strOwn));
}

TEST_F(CfgPruneTest, KeptNumberOfGroups)
{
    // This run's group counts as the first one: "3" leaves two of the four older runs, and "1"
    // leaves none. "0" and an empty text also leave none, while "-1" keeps everything. "0x6" is
    // read as 6, more than there are groups.
    const struct
    {
        const char *szLogBackup;
        size_t sizetLeft; // of the four older runs, two hours apart
    } akeep[] = {{"-1", 4}, {"0", 0}, {"1", 0}, {"3", 2}, {"0x6", 4}, {"", 0}};
    for (const auto &keep : akeep)
    {
        COsCfg *poscfg = MakeStore();
        for (int ii = 1; ii <= 4; ii++)
        {
            MakeRunFolder(Run(ii * 2 * 3600));
        }
        poscfg->Set(1, OS_CFGTAG_LOGBACKUP, keep.szLogBackup);
        COsCfgImpl::ManageLogDirectories(poscfg->GetImpl(), nullptr);
        size_t sizetLeft = 0;
        for (int ii = 1; ii <= 4; ii++)
        {
            sizetLeft += IsFolder(Run(ii * 2 * 3600)) ? 1 : 0;
        }
        EXPECT_EQ(keep.sizetLeft, sizetLeft) << keep.szLogBackup;
        // The current run's folder stays even when the number of groups to keep is 0.
        EXPECT_TRUE(IsFolder(poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)));
        delete poscfg;
        // The next round makes runs with the same names, so those left over would make mkdir fail.
        ASSERT_EQ(0, RunShell("rm -rf '" + m_strLogs + "'"));
    }
}

TEST_F(CfgPruneTest, TheHousekeepingThreadOfTheOwningProcess)
{
    for (int ii = 1; ii <= 8; ii++)
    {
        // Made before the store, because the thread starts with it and would otherwise miss them.
        // The option -p also creates the log folder itself.
        ASSERT_EQ(0, RunShell("mkdir -p '" + Run(ii * 2 * 3600) + "'"));
    }
    OsCfgSetServicesOwner(true);
    COsCfg *poscfg = MakeStore();
    const std::string strOwn = poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY);
    COsThread *posthread = poscfg->GetImpl()->m_posthreadManageLogDirectories;
    ASSERT_NE(nullptr, posthread);
    // The pruning is done once the thread no longer answers 2. Checking the folders earlier would
    // depend on how fast it runs.
    ASSERT_TRUE(WaitFor([&] { return posthread->IsAlive() != 2; }));
    EXPECT_EQ(0, access((strOwn + "/log.lock").c_str(), F_OK));
    // Six groups by default: this run and five older ones.
    for (int ii = 1; ii <= 8; ii++)
    {
        EXPECT_EQ(ii <= 5, IsFolder(Run(ii * 2 * 3600))) << ii;
    }
    delete poscfg;
    // Deleting the store ends the run, so its lock file has to be gone.
    EXPECT_NE(0, access((strOwn + "/log.lock").c_str(), F_OK));
}

// ---------------------------------------------------------------------------
// Registry reads and dumps over the registry store.

namespace
{
class RegistryStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char sz[512];
        OsCfgRegistryFolder(sz, sizeof(sz));
        // Opens the same folder that the code under test reads, so values written here are what
        // OsCfgRegistryGet finds.
        m_pstore = new winreg::Store(sz);
        // The store outlives a single test, so the test keys are removed before and after each
        // one; keys left by a broken run cannot change a count or a dump.
        m_pstore->DeleteTree("HKEY_CURRENT_USER", "Software\\VellumTest");
        m_pstore->DeleteTree("HKEY_LOCAL_MACHINE", "Software\\VellumTest");
    }
    void TearDown() override
    {
        m_pstore->DeleteTree("HKEY_CURRENT_USER", "Software\\VellumTest");
        m_pstore->DeleteTree("HKEY_LOCAL_MACHINE", "Software\\VellumTest");
        delete m_pstore;
    }
    void SetText(const char *a_szRoot, const char *a_szKey, const char *a_szName, const char *a_szText)
    {
        // The size of a text value includes its terminator, hence the + 1.
        ASSERT_EQ(winreg::OK, m_pstore->SetValue(a_szRoot, a_szKey, a_szName, winreg::TYPE_SZ, a_szText, (uint32_t)strlen(a_szText) + 1));
    }
    winreg::Store *m_pstore = nullptr;
};
} // namespace

TEST_F(RegistryStore, FolderIsTheCompanyFolderOfTheUsersSettings)
{
    char sz[512];
    OsCfgRegistryFolder(sz, sizeof(sz));
    // The folder follows XDG_CONFIG_HOME, which points below the test roots, so no real user
    // settings are touched.
    EXPECT_EQ(std::string(getenv("XDG_CONFIG_HOME")) + "/vpl_vexor/registry", sz);
}

struct RegistryGetCase
{
    const char *m_szName;
    EOSCFGREGISTRY m_eroot;
    const char *m_szPath;
    bool m_blKeepSlashes;
    EOSSTS m_eossts;
    // Has two meanings, chosen by m_eossts: the text read on success, otherwise a piece of the log
    // line.
    const char *m_szValue; // expected text, or the log line of a failure
};

class RegistryGet : public RegistryStore, public ::testing::WithParamInterface<RegistryGetCase>
{
};

TEST_P(RegistryGet, ReadsOneValueByItsPath)
{
    // All four values are written for each case. The same path under both roots holds different
    // texts, so a mix-up of the roots would be noticed.
    const RegistryGetCase &c = GetParam();
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest\\Inner", "Name", "user value");
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest\\Inner", "", "default text");
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest\\a/b", "c/d", "slashed");
    SetText("HKEY_LOCAL_MACHINE", "Software\\VellumTest\\Inner", "Name", "machine value");
    // The expected failures come in lines that begin with 1 and with 4, so the mask has to let
    // both through; the default of 1 would not do.
    LogCapture log(5);
    char szBuffer[64];
    memset(szBuffer, 'k', sizeof(szBuffer));
    EXPECT_EQ(c.m_eossts, OsCfgRegistryGet(c.m_eroot, c.m_szPath, szBuffer, sizeof(szBuffer), c.m_blKeepSlashes));
    if (c.m_eossts == OS_STS_SUCCESS)
    {
        EXPECT_STREQ(c.m_szValue, szBuffer);
    }
    else
    {
        EXPECT_TRUE(log.Contains(c.m_szValue));
    }
}

// The last part of a path is the value's name and the rest its key. Slashes count as separators
// unless they are to be kept; then "a/b" and "c/d" are whole names, and a path with slashes alone
// is one single key name that does not exist. The member m_szName becomes part of the test's name
// and has to be made of letters.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryGet,
    ::testing::Values(RegistryGetCase{"Backslashes", OS_CFGREGISTRY_CURRENTUSER, "Software\\VellumTest\\Inner\\Name", false, OS_STS_SUCCESS, "user value"},
                      RegistryGetCase{"CaseIgnored", OS_CFGREGISTRY_CURRENTUSER, "software\\vellumtest\\INNER\\name", false, OS_STS_SUCCESS, "user value"},
                      RegistryGetCase{"ForwardSlashes", OS_CFGREGISTRY_CURRENTUSER, "Software/VellumTest/Inner/Name", false, OS_STS_SUCCESS, "user value"},
                      RegistryGetCase{"SlashesKept", OS_CFGREGISTRY_CURRENTUSER, "Software\\VellumTest\\a/b\\c/d", true, OS_STS_SUCCESS, "slashed"},
                      RegistryGetCase{"SlashesKeptNotFound", OS_CFGREGISTRY_CURRENTUSER, "Software/VellumTest/Inner/Name", true, OS_STS_BADARG, "4 RegOpenKeyEx failed...2 <Software/VellumTest/Inner/Name>"},
                      RegistryGetCase{"MachineRoot", OS_CFGREGISTRY_LOCALMACHINE, "Software\\VellumTest\\Inner\\Name", false, OS_STS_SUCCESS, "machine value"},
                      RegistryGetCase{"MissingValue", OS_CFGREGISTRY_CURRENTUSER, "Software\\VellumTest\\Inner\\Nope", false, OS_STS_BADARG, "4 RegQueryValueEx failed...2 <Software\\VellumTest\\Inner> <Nope>"},
                      RegistryGetCase{"MissingKey", OS_CFGREGISTRY_CURRENTUSER, "Software\\VellumTest\\Gone\\Name", false, OS_STS_BADARG, "4 RegOpenKeyEx failed...2 <Software\\VellumTest\\Gone>"},
                      RegistryGetCase{"BadRoot", (EOSCFGREGISTRY)7, "Software\\VellumTest\\Inner\\Name", false, OS_STS_BADARG, "1 bad a_eoscfgregistry...7"}),
    [](const ::testing::TestParamInfo<RegistryGetCase> &a_info) { return std::string(a_info.param.m_szName); });

TEST_F(RegistryStore, PathWithoutSeparatorReadsTheDefaultValueOfTheKey)
{
    SetText("HKEY_CURRENT_USER", "VellumTestTop", "", "top default");
    char szBuffer[64] = {};
    // The whole path is taken as the key, and the value with the empty name is read.
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgRegistryGet(OS_CFGREGISTRY_CURRENTUSER, "VellumTestTop", szBuffer, sizeof(szBuffer), false));
    EXPECT_STREQ("top default", szBuffer);
    // This key lies outside the tree that TearDown removes, so the test deletes it itself.
    m_pstore->DeleteTree("HKEY_CURRENT_USER", "VellumTestTop");
}

TEST_F(RegistryStore, ReadNeverWritesPastTheBuffer)
{
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest", "Long", "0123456789abcdef");
    char szBuffer[24];
    // The text needs 17 bytes and the call is told of 8. The other 16 bytes of the buffer are a
    // guard area that must still hold the fill letter afterwards.
    memset(szBuffer, 'k', sizeof(szBuffer));
    LogCapture log(5);
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryGet(OS_CFGREGISTRY_CURRENTUSER, "Software\\VellumTest\\Long", szBuffer, 8, false));
    EXPECT_TRUE(log.Contains("RegQueryValueEx failed...234"));
    for (size_t i = 8; i < sizeof(szBuffer); i++)
    {
        EXPECT_EQ('k', szBuffer[i]);
    }
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryGet(OS_CFGREGISTRY_CURRENTUSER, nullptr, szBuffer, 8, false));
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryGet(OS_CFGREGISTRY_CURRENTUSER, "x", nullptr, 8, false));
    EXPECT_TRUE(log.Contains("1 bad a_szKey..."));
    EXPECT_TRUE(log.Contains("1 bad a_szBuffer..."));
}

TEST_F(RegistryStore, ADamagedStoreIsLoggedWithWhereItIsDamaged)
{
    SetText("HKEY_LOCAL_MACHINE", "Software\\VellumTest", "Name", "text");
    const std::string strFile = m_pstore->Folder() + "/HKEY_LOCAL_MACHINE.reg";
    // The good text is put back at the end: all registry tests share this file, and a damaged one
    // would also stop TearDown from removing the keys.
    const std::string strGood = ReadWholeFile(strFile);
    {
        std::ofstream ofs(strFile, std::ios::binary | std::ios::trunc);
        // Appends one bad line and leaves the rest intact. The block closes the stream, so the
        // text is on disk before the read below.
        ofs << strGood << "V =Other x =41\n";
    }
    char szBuffer[16];
    LogCapture log(5);
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryGet(OS_CFGREGISTRY_LOCALMACHINE, "Software\\VellumTest\\Name", szBuffer, sizeof(szBuffer), false));
    // The good file has one line per newline, so the added line has that number plus one, which is
    // the number the log must give.
    const size_t sizeLines = (size_t)std::count(strGood.begin(), strGood.end(), '\n');
    EXPECT_TRUE(log.Contains("1 registry store refused...<" + strFile + " line " + std::to_string(sizeLines + 1) + ": bad value type>"));
    // A damaged store has an error number of its own, 1009, and not the 2 of a missing key,
    // although the good lines would have held the value.
    EXPECT_TRUE(log.Contains("4 RegOpenKeyEx failed...1009 <Software\\VellumTest>"));
    {
        std::ofstream ofs(strFile, std::ios::binary | std::ios::trunc);
        ofs << strGood;
    }
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgRegistryGet(OS_CFGREGISTRY_LOCALMACHINE, "Software\\VellumTest\\Name", szBuffer, sizeof(szBuffer), false));
    EXPECT_STREQ("text", szBuffer);
}

TEST_F(RegistryStore, DumpWritesTheTreeInExportForm)
{
    const char *szKey = "Software\\VellumTest";
    SetText("HKEY_CURRENT_USER", szKey, "", "root text");
    // The dump shows the number in both forms: 0x00001234 and 4660.
    uint32_t u32 = 0x1234;
    ASSERT_EQ(winreg::OK, m_pstore->SetValue("HKEY_CURRENT_USER", szKey, "Count", winreg::TYPE_DWORD, &u32, 4));
    // The array ends with the written zero and the one the compiler adds, which is the double zero
    // that closes a list of texts. sizeof counts both, 9 bytes.
    const char achMulti[] = "one\0two\0";
    ASSERT_EQ(winreg::OK, m_pstore->SetValue("HKEY_CURRENT_USER", szKey, "List", winreg::TYPE_MULTI_SZ, achMulti, sizeof(achMulti)));
    uint8_t au8[30];
    for (int i = 0; i < 30; i++)
    {
        au8[i] = (uint8_t)i;
    }
    ASSERT_EQ(winreg::OK, m_pstore->SetValue("HKEY_CURRENT_USER", szKey, "Blob", winreg::TYPE_BINARY, au8, sizeof(au8)));
    // A type that the dump does not spell out: it writes the type number in decimal and
    // hexadecimal and leaves out the data.
    ASSERT_EQ(winreg::OK, m_pstore->SetValue("HKEY_CURRENT_USER", szKey, "Wide", 11, au8, 8));
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest\\Child", "Leaf", "leaf text");
    // A key named "Properties" is passed over together with its values, as the expected text below
    // has nothing of it.
    SetText("HKEY_CURRENT_USER", "Software\\VellumTest\\Properties", "Hidden", "never dumped");
    TempDir tempdir;
    const std::string strFile = tempdir.File("dump.txt");
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgRegistryDump("HKEY_CURRENT_USER\\Software\\VellumTest", strFile.c_str()));
    // The default value is shown by the word "default" and the values come before the child keys.
    // The 30 bytes are split after 25, from 00 to 18 in hexadecimal, with a backslash at the end
    // of the line and 5 bytes on the next.
    const std::string strExpected = "\r\n[HKEY_CURRENT_USER\\Software\\VellumTest]\r\n"
                                    "default=\"root text\"\r\n"
                                    "Count=0x00001234 (4660)\r\n"
                                    "List=\"one\"\r\n,\"two\"\r\n"
                                    "Blob=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18\\\r\n19,1a,1b,1c,1d\r\n"
                                    "Wide=type:11 (0x0000000b)\r\n"
                                    "\r\n[HKEY_CURRENT_USER\\Software\\VellumTest\\Child]\r\n"
                                    "Leaf=\"leaf text\"\r\n";
    EXPECT_EQ(strExpected, ReadWholeFile(strFile));

    // A key that is not there is recorded as a line and the dump goes on.
    ASSERT_EQ(OS_STS_SUCCESS, OsCfgRegistryDump("HKEY_CURRENT_USER\\Software\\VellumTest\\Gone", strFile.c_str()));
    EXPECT_EQ("\r\n[HKEY_CURRENT_USER\\Software\\VellumTest\\Gone]\r\nerror opening key: 2\r\n", ReadWholeFile(strFile));
}

TEST_F(RegistryStore, DumpRefusesBadRootsAndArguments)
{
    LogCapture log(1);
    TempDir tempdir;
    const std::string strFile = tempdir.File("dump.txt");
    // A root without a key behind it is refused as well, so a whole root cannot be dumped by
    // accident.
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryDump("HKEY_CURRENT_USER", strFile.c_str()));
    EXPECT_TRUE(log.Contains("1 Unsupported root key (HKEY_CURRENT_USER)"));
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryDump("HKEY_NOWHERE\\x", strFile.c_str()));
    EXPECT_EQ(OS_STS_BADARG, OsCfgRegistryDump(nullptr, strFile.c_str()));
    EXPECT_TRUE(log.Contains("1 null argument..."));
    struct stat st;
    // The arguments are checked before the output is opened, so a refused dump leaves no empty
    // file.
    EXPECT_NE(0, stat(strFile.c_str(), &st));
}

TEST(RegistryStoreFile, DamagedStoreIsRefusedAndNeverOverwritten)
{
    TempDir tempdir;
    winreg::Store store(tempdir.Path());
    const char szText[] = "v";
    // Creates the file with valid contents, from which most of the damaged texts below are made.
    ASSERT_EQ(winreg::OK, store.SetValue("HKEY_CURRENT_USER", "A\\B", "N", winreg::TYPE_SZ, szText, sizeof(szText)));
    std::string strFile = tempdir.File("HKEY_CURRENT_USER.reg");
    std::string strGood = ReadWholeFile(strFile);
    ASSERT_FALSE(strGood.empty());
    // Only whole files are ever in place: no temporary file stays behind.
    EXPECT_EQ(0, RunShell("test $(ls -A '" + tempdir.Path() + "' | wc -l) -eq 2"));
    // A line that is no record, a value line with a bad form, a name with a broken escape, and a
    // good file that lacks its last newline, as a write that was cut off would leave it.
    for (const std::string &strBad : {std::string("garbage\n"), strGood + "V =x 1 =0\n", strGood + "K =%zz\n", strGood.substr(0, strGood.size() - 1)})
    {
        {
            std::ofstream ofs(strFile, std::ios::binary | std::ios::trunc);
            ofs << strBad;
        }
        uint32_t u32Size = 0;
        EXPECT_EQ(winreg::DAMAGED, store.QueryValue("HKEY_CURRENT_USER", "A\\B", "N", nullptr, nullptr, &u32Size)) << strBad;
        // Writing has to read the old contents first and is refused too. Otherwise the new file
        // would replace whatever could still be rescued from the old one.
        EXPECT_EQ(winreg::DAMAGED, store.SetValue("HKEY_CURRENT_USER", "A", "M", winreg::TYPE_SZ, szText, sizeof(szText)));
        EXPECT_EQ(strBad, ReadWholeFile(strFile));
    }
    // The root becomes part of a file name, so anything but a known root is refused, above all a
    // text with a path in it.
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.SetValue("../../etc", "A", "M", winreg::TYPE_SZ, szText, sizeof(szText)));
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.KeyExists("HKEY_CURRENT_USER/..", "A"));
}

TEST(RegistryStoreFile, ConcurrentWritersLoseNothing)
{
    TempDir tempdir;
    const int iWriters = 4;
    const int iValues = 25;
    std::vector<pid_t> vecPids;
    for (int w = 0; w < iWriters; w++)
    {
        // Empties the output buffers before the fork; a child would otherwise inherit unwritten
        // text that could then appear twice.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // Each child opens its own store on the shared folder, so the writers have no memory
            // in common and must agree through the files.
            winreg::Store store(tempdir.Path());
            for (int v = 0; v < iValues; v++)
            {
                // Encodes writer and value, so a wrong number shows whose write ended up in whose
                // place: 2013 is value 13 of writer 2.
                const uint32_t u32 = (uint32_t)(w * 1000 + v);
                const std::string strName = "W" + std::to_string(w) + "V" + std::to_string(v);
                if (store.SetValue("HKEY_CURRENT_USER", "Shared\\Key", strName, winreg::TYPE_DWORD, &u32, sizeof(u32)) != winreg::OK)
                {
                    _exit(1);
                }
            }
            // Leaves without running destructors, since the child's copy of tempdir would remove
            // the folder that the others still use.
            _exit(0);
        }
        vecPids.push_back(pid);
    }
    for (pid_t pid : vecPids)
    {
        int iStatus = 0;
        ASSERT_TRUE(ReapWithin(pid, &iStatus));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
    winreg::Store store(tempdir.Path());
    uint32_t u32Values = 0;
    ASSERT_EQ(winreg::OK, store.QueryInfoKey("HKEY_CURRENT_USER", "Shared\\Key", nullptr, &u32Values));
    // 4 writers with 25 values each make 100. A write based on old contents would have dropped
    // some of them.
    EXPECT_EQ((uint32_t)(iWriters * iValues), u32Values);
    for (int w = 0; w < iWriters; w++)
    {
        for (int v = 0; v < iValues; v++)
        {
            uint32_t u32 = 0;
            // Set again for each query, because the call takes the buffer size from it and may
            // write the size of the value back.
            uint32_t u32Size = sizeof(u32);
            // The names were written with capitals and are read in lower case, so the look-up has
            // to ignore case for the value, as it does for the key.
            const std::string strName = "w" + std::to_string(w) + "v" + std::to_string(v);
            ASSERT_EQ(winreg::OK, store.QueryValue("HKEY_CURRENT_USER", "shared\\key", strName, nullptr, &u32, &u32Size));
            EXPECT_EQ((uint32_t)(w * 1000 + v), u32);
        }
    }
}
