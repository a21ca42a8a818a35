// The built-in sections and tags with their names and defaults, and the
// defaults step that fills the store.
#include "os_coscfgimpl.h"

#include <cerrno>
#include <cstring>

#include "os_coslog.h"

// Maps section and tag names to numeric ids, holds the built-in values, and fills the store from
// them in layers. SetDefaults drives it all: it settles the system, brand and folder members,
// clears the value slots, writes the built-in texts, and loads the ini files over them. Folder and
// non-empty brand members are then published over the ini values, and file paths and program flags
// are derived last, since they read what the earlier layers stored. The order of these layers
// decides which source wins, so a step cannot be moved without changing results. Both name tables
// end with a null name.
const OsCfgTableEntry g_aoscfgtableentrySection[] = {
    {"dsIdentity", OS_CFGSECTION_MAIN},
    {"Brand", OS_CFGSECTION_BRAND},
    {"Simulation", OS_CFGSECTION_SIMULATION},
    {"SupportedSizes", OS_CFGSECTION_SUPPORTEDSIZES},
    {"VPL_ALL.DS", OS_CFGSECTION_VPL_ALL},
    {nullptr, 0},
};

// In id order; a lookup by name takes the first row that matches, so 8 comes
// before 9, which carries the same name.
const OsCfgTableEntry g_aoscfgtableentryTag[] = {
    {"HomeDirectory", 1},
    {"HomeName", 2},
    {"RootCommonDirectory", 3},
    {"RootCommonDirectoryShared", 4},
    {"RootCommonDirectoryLegacy", 5},
    {"RootCommonDirectoryUser", 6},
    {"CommonDirectory", 7},
    {"DesktopDirectory", 8},
    {"DesktopDirectory", 9},
    {"UserDirectory", 10},
    {"DriverDirectory", 11},
    {"RootPath", 12},
    {"RootPathShared", 13},
    {"RootPathLegacy", 14},
    {"RootPathUser", 15},
    {"LogDirectory", 16},
    {"RootModelDirectory", 17},
    {"RootModelDirectoryShared", 18},
    {"RootModelDirectoryLegacy", 19},
    {"RootModelDirectoryUser", 20},
    {"UsernameDirectoryLegacy", 21},
    {"Username", 22},
    {"DeviceDirectoryShared", 23},
    {"DeviceDirectoryLegacy", 24},
    {"ModelDirectory", 25},
    {"ModelDirectoryReal", 26},
    {"MultimediaDirectory", 27},
    {"LocalLowDirectory", 28},
    {"DriverName", 29},
    {"DriverPath", 30},
    {"SystemDirectory", 31},
    {"TmpDirectory", 32},
    {"PrettyFamilyName", 33},
    {"OsName", 34},
    {"OsPlatform", 35},
    {"OsVersion", 36},
    {"OsBuild", 37},
    {"DefaultLanguage", 38},
    {"CONST.INI", 39},
    {"CONST.INI.SHARED", 40},
    {"VPL.LOG", 41},
    {"SETUP001.INI", 42},
    {"RAMSCAN.TXT", 43},
    {"Debug", 44},
    {"DebugFilter", 45},
    {"DebugRequest", 46},
    {"DebugDisplayLength", 47},
    {"simflatbed", 48},
    {"simmodel", 49},
    {"simulation", 50},
    {"simprinter", 51},
    {"simprinterhires", 52},
    {"simiasupported", 53},
    {"simbackgroundwhite", 54},
    {"simaddborder", 55},
    {"simallowsmallerbwres", 56},
    {"Version.MajorNum", 57},
    {"Version.MinorNum", 58},
    {"Version.PatchNum", 59},
    {"Version.BuildNum", 60},
    {"Version.Day", 61},
    {"Version.Month", 62},
    {"Version.Year", 63},
    {"Version.Info", 64},
    {"Manufacturer", 65},
    {"SaneTwainVersion", 66},
    {"MARTEN_LOGDEBUG", 67},
    {"MARTEN_LOGFILTER", 68},
    {"MARTEN_LOGFLUSH", 69},
    {"MARTEN_LOGPATH", 70},
    {"UiTimeout", 71},
    {"LogBackup", 72},
    {"EventsSaved", 73},
    {"EventsFilename", 74},
    {"EventsLogpath", 75},
    {"EventsRelativeTime", 76},
    {"FirmwareDirectory", 77},
    {"FirmwareFilename", 78},
    {"FixTwBool", 79},
    {"ForceGUI", 80},
    {"ForceGuiModal", 81},
    {"ForceGuiSockets", 82},
    {"ForceImageCacheMemory", 83},
    {"ForceImageCacheSize", 84},
    {"ForceInquiryProduct", 85},
    {"ForceInquiryVendor", 86},
    {"Magic", 87},
    {"OldPolarity", 88},
    {"Orientation", 89},
    {"UndefinedImageSize", 90},
    {"ForceAccess", 91},
    {"ForceAllowCrash", 92},
    {"ForceAllowRearOnly", 93},
    {"ForceAutoScanTrue", 94},
    {"ForceBarcodeSubCommandOff", 95},
    {"ForceBitmapWidth", 96},
    {"ForceButtonEventGracePeriod", 97},
    {"ForceCompression", 98},
    {"ForceCreateBitmap", 99},
    {"ForceDelayAdfForFlatbed", 100},
    {"ForceDesktop", 101},
    {"ForceDeviceFilename", 102},
    {"ForceDeviceSelect", 103},
    {"ForceDisconnectPass", 104},
    {"ForceDisplayWarmupProgress", 105},
    {"ForceDownloadCallBacks", 106},
    {"ForceFeederLoaded", 107},
    {"ForceFileChunkSize", 108},
    {"ForceFileCreationMask", 109},
    {"ForceFileFlagSessionAware", 110},
    {"ForceMartenCall", 111},
    {"ForceMartenOff", 112},
    {"ForceHttpEventAddHostname", 113},
    {"ForceHttpEventTimeoutFilterSet", 114},
    {"ForceHttpEventTimeoutGetEvent", 115},
    {"ForceHttpEventTimeoutPostCoolDown", 116},
    {"ForceHttpEventTimeoutSettling", 117},
    {"ForceHttpEventTimeoutWaiting", 118},
    {"ForceHttpEventLogoutSupported", 119},
    {"ForceApiScannerStatusTimeout", 120},
    {"ForceIccProfile", 121},
    {"ForceImageDump", 122},
    {"ForceImageDump2", 123},
    {"ForceVtThrottle", 124},
    {"ForceLanguage", 125},
    {"ForceQuillexeMaxMemory", 126},
    {"ForceMaxChunkUsb", 127},
    {"ForceMaxChunkSocket", 128},
    {"ForceMaxChunk1394", 129},
    {"ForceMaxMsg", 130},
    {"ForceRetryCreateFileName", 131},
    {"ForceMemoryAllocateHeight", 132},
    {"ForceMemoryMap", 133},
    {"ForceMemSetAccess", 134},
    {"ForceModelName", 135},
    {"ForceModelNumber", 136},
    {"ForceMonitorMask", 137},
    {"ForceMonitorStaticipGetNameInfo", 138},
    {"ForceNetRetry", 139},
    {"ForceNetTimeoutCommand", 140},
    {"ForceNetTimeoutImageFirstCcd", 141},
    {"ForceNetTimeoutImageFirstCis", 142},
    {"ForceNetTimeoutImageNext", 143},
    {"ForceNetDnsQuery", 144},
    {"ForceNetStaticipProbe", 145},
    {"ForceNetStaticipRetries", 146},
    {"ForceNetStaticipRetryTimeout", 147},
    {"ForceNetStaticipPoll", 148},
    {"ForceOnlineIgnoreWire", 149},
    {"ForceOpenUsbSetConfiguration", 150},
    {"ForceOpenUsbClaimInterfaceDelay", 151},
    {"ForceOpenUsbSetAltSetting", 152},
    {"ForceOpenUsb16K", 153},
    {"ForceOpenusbJustOneFetchAndParse", 154},
    {"ForcePauseTimeout", 155},
    {"ForcePdfRasterEncryptMetadata", 156},
    {"ForcePdfRasterSslCheck", 157},
    {"ForcePdfRasterSupported", 158},
    {"ForcePingFormatWindows", 159},
    {"ForcePlaySound", 160},
    {"ForcePortData", 161},
    {"ForcePortGui", 162},
    {"ForcePortNegotiate", 163},
    {"ForcePortTwain", 164},
    {"ForceProductName", 165},
    {"ForceProgramName", 166},
    {"ForceRawTiffFiles", 167},
    {"ForceReconenctionStart", 168},
    {"ForceRegistryNotificationRetry", 169},
    {"ForceRememberPageCount", 170},
    {"ForceRepeatPlaten", 171},
    {"ForceSetup001", 172},
    {"ForceShowUi", 173},
    {"ForceSimulatePattern", 174},
    {"SkipIAValidation", 175},
    {"ForceSkipUsbStrings", 176},
    {"ForceSocketMonitorTimeout", 177},
    {"ForceStartDelay", 178},
    {"ForceThreadAffinity", 179},
    {"ForceTiffVersion", 180},
    {"ForceUnitsBehavior", 181},
    {"ForceUnitsInches", 182},
    {"ForceUsbMonitorTimeout", 183},
    {"ForceUsbPipeBulkIn", 184},
    {"ForceUsbPipeBulkOut", 185},
    {"ForceUsbPipeInterrupt", 186},
    {"ForceUsbFindFirstConnectedDelay", 187},
    {"ForceUsbFindFirstConnectedRetries", 188},
    {"ForceUsbWire", 189},
    {"ForceUsbBulkInTimeout", 190},
    {"ForceUsbBulkOutTimeout", 191},
    {"ForceUsbUpdatesFilterFile", 192},
    {"ForceUsbEventDump", 193},
    {"ForceVersion", 194},
    {"ForceMeasurement", 195},
    {"ForceUsbReset", 196},
    {"ForceUsbReset32", 197},
    {"ForceProbe", 198},
    {"ForceSpawnRetry", 199},
    {"ForceOsUsbDrvCall", 200},
    {"ForceNetAutoConnect", 201},
    {"ForceNetAdapterIndex", 202},
    {"ForceNetAddMembershipRetries", 203},
    {"ForceNetAddMembershipDelay", 204},
    {"ForceNetSurpriseRemovalWait", 205},
    {"ForceNetSurpriseRemovalRetry", 206},
    {"ForceNetSurpriseRemovalTimeout", 207},
    {"ForceNetSurpriseCountdown", 208},
    {"ForceNetSurpriseCountdownWait", 209},
    {"ForceNetNewAdapterDelay", 210},
    {"ForceNetScanSsidTrigger", 211},
    {"ForceNetScanSsidDelay", 212},
    {"ForceNetScanSsidRetries", 213},
    {"ForceNetScanSsidExpirationRetries", 214},
    {"ForceNetScanSsidExpirationTimeout", 215},
    {"ForceNetInitializeButtonMonitoringDelay", 216},
    {"ForceNetInitializeButtonMonitoringRetries", 217},
    {"ForceNetInitializeButtonChangingWires", 218},
    {"ForceNetConnectEcho", 219},
    {"ForceNetTimeoutLockOutConnect", 220},
    {"ForceNetTimeoutLockOutConnectEcho", 221},
    {"ForceNetTimeoutLockOutWrite", 222},
    {"ForceNetTimeoutLockInConnect", 223},
    {"ForceNetTimeoutLockInConnectEcho", 224},
    {"ForceNetTimeoutLockInRead", 225},
    {"ForceNetTimeoutBulkOutConnect", 226},
    {"ForceNetTimeoutBulkOutConnectEcho", 227},
    {"ForceNetTimeoutBulkOutWrite", 228},
    {"ForceNetTimeoutBulkInConnect", 229},
    {"ForceNetTimeoutBulkInConnectEcho", 230},
    {"ForceNetTimeoutBulkInRead", 231},
    {"ForceNetTimeoutMgrOutConnect", 232},
    {"ForceNetTimeoutMgrOutConnectEcho", 233},
    {"ForceNetTimeoutMgrOutWrite", 234},
    {"ForceNetTimeoutMgrInConnect", 235},
    {"ForceNetTimeoutMgrInConnectEcho", 236},
    {"ForceNetTimeoutMgrInRead", 237},
    {"ForceNetTimeoutBulkOutInterruptConnect", 238},
    {"ForceNetTimeoutBulkOutInterruptConnectEcho", 239},
    {"ForceNetTimeoutBulkOutInterruptWrite", 240},
    {"ForceNetKeepAlive", 241},
    {"ForceNetNoDelay", 242},
    {"ForceNetCloseDelay", 243},
    {"ForceNetPingLockTimeout", 244},
    {"ForceNetAdapterCheckDelay", 245},
    {"ForceNetSendtoRetries", 246},
    {"ForceNetSendtoRetryDelay", 247},
    {"ForceDeviceLockInterval", 248},
    {"ForceFirewall", 249},
    {"ForceFirewallProfile", 250},
    {"ForceWire", 251},
    {"ForceWireWifiNames", 252},
    {"ForceMonitorServiceQueryStart", 253},
    {"ForceMonitorServiceQueryNewNic", 254},
    {"ForceMonitorServiceQueryPing", 255},
    {"ForceMonitorServiceQueryRepeat", 256},
    {"ForceMonitorServiceQueryRepeatDelay", 257},
    {"ForceMonitorServiceHops", 258},
    {"ForceNewRegistryProbe", 259},
    {"ForceDisableSurpriseRemovals", 260},
    {"ForceUseGlobalAlloc", 261},
    {"ForceUseDnsSd", 262},
    {"ForceLibcurl", 263},
    {"ForceFindProcessBytes", 264},
    {"ForceTlsProtocols", 265},
    {"ForceUsbSkipSerialNumberLock", 266},
    {"ForceDisableSsid", 267},
    {"ForceHttpsClientCertificate", 268},
    {"ForceButtonTimestampWindow", 269},
    {"ForceStaticipLogThrottle", 270},
    {"ForceDelayAfterTls", 271},
    {"ForceOpenUsbReset", 272},
    {"ForceTlsNegotiationReadTimeout", 273},
    {"ForceOpenUsbOpenTimeout", 274},
    {"ForceStartDesktopVtscannerService", 275},
    {"ForceStartDesktopVtscannerServiceTimeout", 276},
    {"ForceUseLsusb", 277},
    {"ForcePackageVxlogZip", 278},
    {"ForceWiaFullFileMap", 279},
    {"Application", 280},
    {"ApplicationQuorvel", 281},
    {"ApplicationImaging", 282},
    {"ApplicationVpltst", 283},
    {"ApplicationDgx", 284},
    {"ApplicationPaperlightSort", 285},
    {"ApplicationPsp", 286},
    {"ApplicationPaperlightArchive", 287},
    {"ApplicationDeskHub", 288},
    {"ApplicationPhotoshop", 289},
    {"ApplicationXsane", 290},
    {"ApplicationVexorFolio", 291},
    {"ApplicationQuickPress", 292},
    {"ApplicationVexorRelay", 293},
    {"ApplicationQuillexe", 294},
    {"ApplicationDriverquillexe", 295},
    {"CompanyName", 296},
    {"CompanyNameShort", 297},
    {"Copyright", 298},
    {"ProductFamily", 299},
    {"ProductName", 300},
    {"UrlCompany", 301},
    {"UrlSupport", 302},
    {"UrlSupportModel", 303},
    {"MacMfgIdentity", 304},
    {"ServiceName", 305},
    {"DefaultLanguageOnNoMatch", 306},
    {"SupportedLanguages", 307},
    {"DgxTitle", 308},
    {"PdfrasterPfxFile00", 309},
    {"PdfrasterPfxFile01", 310},
    {"PdfrasterPfxFile02", 311},
    {"PdfrasterPfxFile03", 312},
    {"PdfrasterPfxPassword00", 314},
    {"PdfrasterPfxPassword01", 315},
    {"PdfrasterPfxPassword02", 316},
    {"PdfrasterPfxPassword03", 317},
    {"JpegQuantization_Y_0", 318},
    {"JpegQuantization_CbCr_0", 319},
    {"JpegQuantization_Y_5", 320},
    {"JpegQuantization_CbCr_5", 321},
    {"JpegQuantization_Y_10", 322},
    {"JpegQuantization_CbCr_10", 323},
    {"JpegQuantization_Y_15", 324},
    {"JpegQuantization_CbCr_15", 325},
    {"JpegQuantization_Y_20", 326},
    {"JpegQuantization_CbCr_20", 327},
    {"JpegQuantization_Y_25", 328},
    {"JpegQuantization_CbCr_25", 329},
    {"JpegQuantization_Y_30", 330},
    {"JpegQuantization_CbCr_30", 331},
    {"JpegQuantization_Y_35", 332},
    {"JpegQuantization_CbCr_35", 333},
    {"JpegQuantization_Y_40", 334},
    {"JpegQuantization_CbCr_40", 335},
    {"JpegQuantization_Y_45", 336},
    {"JpegQuantization_CbCr_45", 337},
    {"JpegQuantization_Y_50", 338},
    {"JpegQuantization_CbCr_50", 339},
    {"JpegQuantization_Y_55", 340},
    {"JpegQuantization_CbCr_55", 341},
    {"JpegQuantization_Y_60", 342},
    {"JpegQuantization_CbCr_60", 343},
    {"JpegQuantization_Y_65", 344},
    {"JpegQuantization_CbCr_65", 345},
    {"JpegQuantization_Y_70", 346},
    {"JpegQuantization_CbCr_70", 347},
    {"JpegQuantization_Y_75", 348},
    {"JpegQuantization_CbCr_75", 349},
    {"JpegQuantization_Y_80", 350},
    {"JpegQuantization_CbCr_80", 351},
    {"JpegQuantization_Y_85", 352},
    {"JpegQuantization_CbCr_85", 353},
    {"JpegQuantization_Y_90", 354},
    {"JpegQuantization_CbCr_90", 355},
    {"JpegQuantization_Y_95", 356},
    {"JpegQuantization_CbCr_95", 357},
    {"JpegQuantization_Y_100", 358},
    {"JpegQuantization_CbCr_100", 359},
    {"N0", 360},
    {"N1", 361},
    {"N2", 362},
    {"N3", 363},
    {"N4", 364},
    {"N5", 365},
    {"N6", 366},
    {"N7", 367},
    {"N8", 368},
    {"N9", 369},
    {"N10", 370},
    {"N11", 371},
    {"N12", 372},
    {"N13", 373},
    {"N14", 374},
    {"N15", 375},
    {"N16", 376},
    {"N17", 377},
    {"N18", 378},
    {"N19", 379},
    {"N20", 380},
    {"N21", 381},
    {"N22", 382},
    {"N23", 383},
    {"N24", 384},
    {"N25", 385},
    {"N26", 386},
    {"N27", 387},
    {"N28", 388},
    {"N29", 389},
    {"N30", 390},
    {"N31", 391},
    {"N32", 392},
    {"N33", 393},
    {"N34", 394},
    {"N35", 395},
    {"N36", 396},
    {"N37", 397},
    {"N38", 398},
    {"N39", 399},
    {"N40", 400},
    {"N41", 401},
    {"N42", 402},
    {"N43", 403},
    {"N44", 404},
    {"N45", 405},
    {"N46", 406},
    {"N47", 407},
    {"N48", 408},
    {"N49", 409},
    {"N50", 410},
    {nullptr, 0},
};

namespace
{
// Section 1 defaults before the ini files are read, grouped by text. Tags not
// listed hold no default or are set later by the defaults step.
struct CfgDefaultGroup
{
    // One text serves each tag of the group, so changing it changes the default of all of them; a
    // tag that needs its own value has to move to another group.
    const char *szValue;
    // Points at one of the static id arrays below, so the group owns nothing and the array must
    // outlive it.
    const uint16_t *pu16Tag;
    // Filled in by CFG_GROUP from the array's size, so adding an id to an array needs no other
    // edit.
    size_t sizetCount;
};

// The arrays hold bare tag ids, to be looked up in the tag table above; 277, for instance, is
// ForceUseLsusb, which therefore starts as "0". The number in an array's name is only its place in
// the group list, not its value: s_au16Default04 belongs to the text "6". The flags for host
// programs with ids 281 to 291 sit in this group, so they read "0" until CfgSetProgramFlags raises
// one.
const uint16_t s_au16Default00[] = {46, 67, 69, 79, 82, 84, 87, 91, 92, 94, 96, 98, 99, 100, 102, 103, 104, 111, 112, 113, 119, 127, 128, 129, 132, 133, 134, 136, 149, 151, 154, 157, 158, 162, 164, 167, 170, 171, 175, 176, 178, 179, 185, 189, 190, 191, 193, 194, 195, 197, 205, 212, 213, 222, 228, 234, 240, 250, 251, 259, 260, 265, 266, 277, 279, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291};
const uint16_t s_au16Default01[] = {88, 89, 90, 93, 97, 105, 107, 138, 148, 152, 153, 156, 168, 172, 173, 174, 182, 186, 192, 196, 200, 201, 214, 215, 219, 241, 242, 249, 253, 254, 255, 258, 267, 272, 275};
const uint16_t s_au16Default02[] = {139, 150, 181, 184, 261, 262, 278};
const uint16_t s_au16Default03[] = {110, 146, 198, 199, 208, 256};
const uint16_t s_au16Default04[] = {72, 188};
const uint16_t s_au16Default05[] = {180};
const uint16_t s_au16Default06[] = {144};
const uint16_t s_au16Default07[] = {130, 169, 203, 217, 269};
const uint16_t s_au16Default08[] = {206, 246};
const uint16_t s_au16Default09[] = {211};
const uint16_t s_au16Default10[] = {124, 207, 247};
const uint16_t s_au16Default11[] = {248, 257};
const uint16_t s_au16Default12[] = {270};
const uint16_t s_au16Default13[] = {73, 204};
// The text paired with this array is decimal: 511 is 0777 in octal.
const uint16_t s_au16Default14[] = {109};
const uint16_t s_au16Default15[] = {147, 209, 244, 276};
const uint16_t s_au16Default16[] = {117, 187};
const uint16_t s_au16Default17[] = {243};
const uint16_t s_au16Default18[] = {118, 140, 155, 210, 218, 271, 274};
const uint16_t s_au16Default19[] = {114, 143, 216, 220, 225, 231, 273};
const uint16_t s_au16Default20[] = {131, 145};
// Holds the ForceNetTimeout tags ending in Connect or ConnectEcho, with one exception: 220,
// ForceNetTimeoutLockOutConnect, is in the "10000" group. The matching Write tags 222, 228, 234
// and 240 start as "0" instead, so check the ids one by one when changing a timeout family.
const uint16_t s_au16Default21[] = {221, 223, 224, 226, 227, 229, 230, 232, 233, 235, 236, 238, 239};
const uint16_t s_au16Default22[] = {116, 120};
const uint16_t s_au16Default23[] = {115};
const uint16_t s_au16Default24[] = {142};
const uint16_t s_au16Default25[] = {141};
const uint16_t s_au16Default26[] = {245};
const uint16_t s_au16Default27[] = {237};
const uint16_t s_au16Default28[] = {264};
const uint16_t s_au16Default29[] = {108};
const uint16_t s_au16Default30[] = {83};
const uint16_t s_au16Default31[] = {126};
const uint16_t s_au16Default32[] = {76, 81, 125, 137};
// Tag 66 is SaneTwainVersion. Its all-zero text converts to 0, which is what SetDefaults tests
// before it turns to the environment for a version.
const uint16_t s_au16Default33[] = {66};
const uint16_t s_au16Default34[] = {101};
const uint16_t s_au16Default35[] = {159};
// These tags are set to an empty text, which later steps take as "nothing given": ForceProgramName
// (166) and MARTEN_LOGPATH (70) are both tested by their first character. Id 313 is skipped here
// as it is in the tag table, which goes from 312 to 314.
const uint16_t s_au16Default36[] = {64, 65, 68, 70, 74, 75, 77, 78, 80, 85, 86, 121, 122, 123, 135, 160, 165, 166, 202, 252, 263, 268, 309, 310, 311, 312, 314, 315, 316, 317};

// Needs the array itself, not a pointer to it, as the count comes from sizeof; an array of 5
// two-byte ids gives 10 / 2 = 5.
#define CFG_GROUP(text, tags) {text, tags, sizeof(tags) / sizeof(tags[0])}
// Pairs each text with its id array. The values are texts even where they look like numbers, since
// the store holds strings and readers convert them, so "00000000" and "0" stay distinct as texts.
const CfgDefaultGroup s_acfgdefaultgroupMain[] = {
    CFG_GROUP("0", s_au16Default00),
    CFG_GROUP("1", s_au16Default01),
    CFG_GROUP("2", s_au16Default02),
    CFG_GROUP("3", s_au16Default03),
    CFG_GROUP("6", s_au16Default04),
    CFG_GROUP("7", s_au16Default05),
    CFG_GROUP("8", s_au16Default06),
    CFG_GROUP("10", s_au16Default07),
    CFG_GROUP("50", s_au16Default08),
    CFG_GROUP("60", s_au16Default09),
    CFG_GROUP("100", s_au16Default10),
    CFG_GROUP("250", s_au16Default11),
    CFG_GROUP("300", s_au16Default12),
    CFG_GROUP("500", s_au16Default13),
    CFG_GROUP("511", s_au16Default14),
    CFG_GROUP("1000", s_au16Default15),
    CFG_GROUP("2000", s_au16Default16),
    CFG_GROUP("3000", s_au16Default17),
    CFG_GROUP("5000", s_au16Default18),
    CFG_GROUP("10000", s_au16Default19),
    CFG_GROUP("15000", s_au16Default20),
    CFG_GROUP("20000", s_au16Default21),
    CFG_GROUP("30000", s_au16Default22),
    CFG_GROUP("35000", s_au16Default23),
    CFG_GROUP("40000", s_au16Default24),
    CFG_GROUP("70000", s_au16Default25),
    CFG_GROUP("99999", s_au16Default26),
    CFG_GROUP("120000", s_au16Default27),
    CFG_GROUP("2097152", s_au16Default28),
    CFG_GROUP("16777216", s_au16Default29),
    CFG_GROUP("177592500", s_au16Default30),
    CFG_GROUP("1800000000", s_au16Default31),
    CFG_GROUP("-1", s_au16Default32),
    CFG_GROUP("00000000", s_au16Default33),
    CFG_GROUP("WinSta0\\Default", s_au16Default34),
    CFG_GROUP("ping.exe -n 1 -w 10000 %s", s_au16Default35),
    CFG_GROUP("", s_au16Default36),
};
#undef CFG_GROUP

// Section 5: JPEG quantization tables, 64 one-byte values in hexadecimal; the
// other tags of the section are empty texts.
struct CfgQuantization
{
    // Ids follow the number in the tag name: a Y table has id 318 + 2 * (number / 5) and its CbCr
    // partner the next id. For 40 this gives 318 + 16 = 334 and 335, the first two rows below.
    uint16_t u16Tag;
    const char *szValue;
};
// Only the numbers 40, 50, 80, 90 and 100 have tables, each as a Y and CbCr pair. A new pair needs
// just its two rows, because CfgSetOtherDefaults walks the whole array after blanking the range.
const CfgQuantization s_acfgquantization[] = {
    {334, "29292929323C4A5C2929292D353F4D6029292F363E4A586B292D36424E5B6C8032353E4E6072879F3C3F4A5B728CA9CA4A4D586C87A9D1FF5C606B809FCAFFFF"},
    {335, "0C202020252B343F202023282E353E4A20272E3945505C6934373E4B5C70859B4D4F57657893B3D86E717A89A0C1EBFF9EA2ACBFDBFFFFFFE5EAF7FFFFFFFFFF"},
    {338, "0C1114212A354356111421252D38475A1421272E3743536721252E3B4856677D2A2D37485A6E839D353843566E89A7CA4347536783A7D1FF565A677D9DCAFFFF"},
    {339, "0C1818181B21273018181A1E22282F37181D222B343C454F27292F3845546474393B414B5A6E86A253555B677890B1DA7779818FA4C2ECFFACAFB9CBE6FFFFFF"},
    {350, "0C0D0E12181E26310D0E1215192028330E12161A1F262F3A12151A2128303A4618191F28333E4A591E2026303E4D5E7226282F3A4A5E769231333A46597292B9"},
    {351, "0C12121215181E24121214171A1E232A12161A20272D343C1E1F232A343F4B582B2D31394453657A3E40454E5B6D85A45A5B616C7C92B2DB82848C99ADCAF3FF"},
    {354, "08090A0B0E12171D090A0B0D0F13181F0A0B0D1013171C230B0D1014181D232A0E0F13181F252D351213171D252F394517181C232D3947581D1F232A3545586F"},
    {355, "0B0B0B0B0C0F12160B0B0C0E101215190B0D1013171B1F241213151A1F262D351A1B1E2229323D4A2627292F3641506336373B414A586B844E4F545C687A92B3"},
    {358, "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"},
    {359, "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"},
};

// Host programs recognised by their file name (compared without regard to case).
// A program file here carries no ".exe", so each name also matches without it.
struct CfgHostProgram
{
    // Compared with the whole file name and not searched for inside it, so a longer program name
    // that merely contains this text does not match.
    const char *szFileName;
    // The section 1 tag that is set to "1" when the program matches.
    uint32_t u32Tag;
};
// Several names may lead to one flag, as both imaging.exe and vexorimg.exe do. The entry without
// ".exe" has no shortened form and must match in full. The walk stops at the first match, so if
// two rows ever fit the same name, the upper one decides.
const CfgHostProgram s_acfghostprogram[] = {
    {"quorvel.exe", OS_CFGTAG_APPLICATIONQUORVEL},
    {"imaging.exe", OS_CFGTAG_APPLICATIONIMAGING},
    {"vexorimg.exe", OS_CFGTAG_APPLICATIONIMAGING},
    {"vpltst.exe", OS_CFGTAG_APPLICATIONVPLTST},
    {"dgxtool.exe", OS_CFGTAG_APPLICATIONDGX},
    {"plsort.exe", OS_CFGTAG_APPLICATIONPAPERLIGHTSORT},
    {"psp.exe", OS_CFGTAG_APPLICATIONPSP},
    {"paint shop pro", OS_CFGTAG_APPLICATIONPSP},
    {"plarchive.exe", OS_CFGTAG_APPLICATIONPAPERLIGHTARCHIVE},
    {"deskhub.exe", OS_CFGTAG_APPLICATIONDESKHUB},
    {"photoshop.exe", OS_CFGTAG_APPLICATIONPHOTOSHOP},
    {"qpress.exe", OS_CFGTAG_APPLICATIONQUICKPRESS},
};

// Tries the full name first, then the name without its ending. For "photoshop.exe" the second form
// is the first 13 - 4 = 9 characters, so "Photoshop" matches while "photoshop2", with 10, does
// not.
bool CfgHostProgramMatches(const char *a_szFileName, const char *a_szHost)
{
    if (!strcasecmp(a_szFileName, a_szHost))
    {
        return true;
    }
    size_t sizetHost = strlen(a_szHost);
    // The length must exceed 4 so that an entry of just ".exe" could not match an empty file name.
    if (sizetHost > 4 && !strcasecmp(a_szHost + sizetHost - 4, ".exe"))
    {
        // The length check is what makes this a whole-name match; the prefix comparison alone
        // would let "pspviewer" pass for "psp.exe".
        return strlen(a_szFileName) == sizetHost - 4 && !strncasecmp(a_szFileName, a_szHost, sizetHost - 4);
    }
    return false;
}

// SaneTwainVersion taken from the environment lives for the whole process.
char s_szSaneTwainVersion[32];

// Chooses the folder for files whose place depends on the kind of process: a utility gets the
// common directory, the other kinds get the user directory. Both are read from the store rather
// than from the members, so the folders must be published before this is called.
const char *CfgKindFolder(COsCfgImpl *a_poscfgimpl)
{
    switch (a_poscfgimpl->m_eoscfgentity)
    {
    case OS_CFGENTITY_UTILITY:
        return a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_COMMONDIRECTORY);
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DRIVER:
    case OS_CFGENTITY_APPUTILITY:
    case OS_CFGENTITY_DLL:
        break;
    default:
        // An unknown kind is only logged; it then leaves the switch like the known ones and gets
        // the user directory.
        OSLOG(64, "Unrecognized entity...%d", (int)a_poscfgimpl->m_eoscfgentity);
        break;
    }
    return a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_USERDIRECTORY);
}

// A file named by an ini value, or the file name in the folder for this kind.
void CfgSetFileTag(COsCfgImpl *a_poscfgimpl, uint32_t a_u32Tag, char *a_szMember, const char *a_szFileName)
{
    // The first character is read without a null check, so this relies on Get returning a text
    // even for a tag that no default or ini file has set.
    const char *szValue = a_poscfgimpl->Get(OS_CFGSECTION_MAIN, a_u32Tag);
    if (szValue[0])
    {
        // The full path size is passed whatever the member is, so a_szMember must be an array of
        // at least OS_CFG_PATHSIZE bytes.
        OsCfgPathCopy(a_szMember, OS_CFG_PATHSIZE, szValue);
    }
    else
    {
        OsCfgPathCopy(a_szMember, OS_CFG_PATHSIZE, CfgKindFolder(a_poscfgimpl));
        OsCfgPathAppend(a_szMember, OS_CFG_PATHSIZE, a_szFileName);
    }
    // Written back even when the value came from the store, so tag and member agree on the cleaned
    // path; an ini value with backslashes is stored again with "/".
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, a_u32Tag, a_szMember);
}

// Lays down the bottom layer of section 1: first the fixed texts by group, then the values that
// members of the store already hold. It has to run before LoadIni, or it would overwrite what the
// ini files gave.
void CfgSetMainDefaults(COsCfgImpl *a_poscfgimpl)
{
    for (const CfgDefaultGroup &group : s_acfgdefaultgroupMain)
    {
        for (size_t ii = 0; ii < group.sizetCount; ii++)
        {
            a_poscfgimpl->Set(OS_CFGSECTION_MAIN, group.pu16Tag[ii], group.szValue);
        }
    }
    // From here on the defaults come from members instead of fixed texts. None of these tags
    // appears in a group above, so the two halves do not compete for a tag.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, a_poscfgimpl->m_szLogDebug);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGFILTER, a_poscfgimpl->m_szLogFilter);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, a_poscfgimpl->m_szDebugDisplayLength);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_UITIMEOUT, a_poscfgimpl->m_szUiTimeout);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESOCKETMONITORTIMEOUT, a_poscfgimpl->m_szForceSocketMonitorTimeout);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, a_poscfgimpl->m_szForceUsbMonitorTimeout);
    // SetDefaults reads the major and minor numbers back before the ini files are loaded and again
    // afterwards, so these built-in numbers are also the baseline for noticing an override.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM, a_poscfgimpl->m_szVersionMajor);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM, a_poscfgimpl->m_szVersionMinor);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_PATCHNUM, a_poscfgimpl->m_szVersionPatch);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_BUILDNUM, a_poscfgimpl->m_szVersionBuild);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_DAY, a_poscfgimpl->m_szVersionDay);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MONTH, a_poscfgimpl->m_szVersionMonth);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_YEAR, a_poscfgimpl->m_szVersionYear);
}

// Fills the bottom layer of the sections other than the main one. Like the main defaults, it must
// come before the ini files so that they can replace what is set here.
void CfgSetOtherDefaults(COsCfgImpl *a_poscfgimpl)
{
    // Counts through the ids, so it depends on the Y and CbCr tags lying next to each other
    // without a gap. By the tag table they run from 318 to 359, which is 42 tags, each first given
    // an empty text.
    for (uint32_t u32Tag = OS_CFGTAG_JPEGQUANTIZATION_Y_00; u32Tag <= OS_CFGTAG_JPEGQUANTIZATION_CBCR_100; u32Tag++)
    {
        a_poscfgimpl->Set(OS_CFGSECTION_VPL_ALL, u32Tag, "");
    }
    // Has to follow the blanking loop; in the other order the real tables would be wiped again.
    for (const CfgQuantization &quantization : s_acfgquantization)
    {
        a_poscfgimpl->Set(OS_CFGSECTION_VPL_ALL, quantization.u16Tag, quantization.szValue);
    }
    // These brand texts are the weakest of three sources: an ini value replaces them, and a
    // non-empty brand member replaces both in CfgPublishBrand. The address tags get no text here,
    // so they stay unset unless one of the later sources supplies them.
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME, "Vexor Tarvin Inc.");
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, "Vexor");
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COPYRIGHT, "Vexor Tarvin Inc.");
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_PRODUCTFAMILY, "Paperlight");
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_PRODUCTNAME, "VEXOR mXXXX Scanner");
    a_poscfgimpl->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME, "vexortarvinincscanner");
    // Only three simulation tags get a default. The others in the name table, such as simprinter
    // and simaddborder, remain without a value until an ini file sets them.
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMFLATBED, "0");
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMMODEL, "0");
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMULATION, "false");
}

// Folders and files are computed once; their members become section 1 values
// over anything an ini file said.
void CfgPublishFolders(COsCfgImpl *a_poscfgimpl)
{
    COsCfgImpl *p = a_poscfgimpl;
    // The table is built on each call because it holds addresses inside this one store object. A
    // new folder member needs a row here to be visible as a configuration value.
    const struct
    {
        uint32_t u32Tag;
        const char *szMember;
    } afolder[] = {
        {OS_CFGTAG_LOGDIRECTORY, p->m_szLogDirectory},
        {OS_CFGTAG_HOMEDIRECTORY, p->m_szHomeDirectory},
        {OS_CFGTAG_HOMENAME, p->m_szProgramFileName},
        {OS_CFGTAG_ROOTCOMMONDIRECTORY, p->m_szRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, p->m_szSharedRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, p->m_szLegacyRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYUSER, p->m_szUserRootCommonDirectory},
        {OS_CFGTAG_COMMONDIRECTORY, p->m_szCommonDirectory},
        {OS_CFGTAG_USERDIRECTORY, p->m_szUserDirectory},
        {OS_CFGTAG_DEVICEDIRECTORYSHARED, p->m_szSharedDeviceDirectory},
        {OS_CFGTAG_DEVICEDIRECTORYLEGACY, p->m_szLegacyDeviceDirectory},
        {OS_CFGTAG_ROOTPATH, p->m_szRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHSHARED, p->m_szSharedRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHLEGACY, p->m_szLegacyRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHUSER, p->m_szUserRootWriteableDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORY, p->m_szRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYSHARED, p->m_szSharedRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, p->m_szLegacyRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYUSER, p->m_szUserRootModelDirectory},
        {OS_CFGTAG_USERNAMEDIRECTORYLEGACY, p->m_szUsernameDirectoryLegacy},
        {OS_CFGTAG_MODELDIRECTORY, p->m_szModelDirectory},
        {OS_CFGTAG_MODELDIRECTORYREAL, p->m_szModelDirectoryReal},
        {OS_CFGTAG_MULTIMEDIADIRECTORY, p->m_szMultimediaDirectory},
        {OS_CFGTAG_DRIVERNAME, p->m_szLibraryName},
        {OS_CFGTAG_DRIVERPATH, p->m_szLibraryPath},
        {OS_CFGTAG_SYSTEMDIRECTORY, p->m_szSystemDirectory},
        {OS_CFGTAG_TMPDIRECTORY, p->m_szTmpDirectory},
        {OS_CFGTAG_DESKTOPDIRECTORY, p->m_szDesktopDirectory},
        {OS_CFGTAG_SHAREDDESKTOPDIRECTORY, p->m_szSharedDesktopDirectory},
        {OS_CFGTAG_LOCALLOWDIRECTORY, p->m_szLocalLowDirectory},
        {OS_CFGTAG_USERNAME, p->m_szUsername},
        {OS_CFGTAG_DRIVERDIRECTORY, p->m_szDriverDirectory},
    };
    // There is no test for an empty member, unlike in CfgPublishBrand: an empty folder member also
    // replaces an ini value. An ini file can therefore not redirect these folders, apart from the
    // desktop, which SetDefaults copies into the members beforehand.
    for (const auto &folder : afolder)
    {
        p->Set(OS_CFGSECTION_MAIN, folder.u32Tag, folder.szMember);
    }
}

// Brand members that are not empty replace the defaults and ini values.
void CfgPublishBrand(COsCfgImpl *a_poscfgimpl)
{
    COsCfgImpl *p = a_poscfgimpl;
    // Each row ties a brand tag to the member that may override it. The model support address is
    // left out because it depends on a second member and is handled separately below.
    const struct
    {
        uint32_t u32Tag;
        const char *szMember;
    } abrand[] = {
        {OS_CFGTAG_COMPANYNAME, p->m_szCompanyName},
        {OS_CFGTAG_COMPANYNAMESHORT, p->m_szCompanyNameShort},
        {OS_CFGTAG_COPYRIGHT, p->m_szCopyright},
        {OS_CFGTAG_PRODUCTFAMILY, p->m_szProductFamily},
        {OS_CFGTAG_PRODUCTNAME, p->m_szProductName},
        {OS_CFGTAG_URLCOMPANY, p->m_szUrlCompany},
        {OS_CFGTAG_URLSUPPORT, p->m_szUrlSupport},
        {OS_CFGTAG_MACMFGIDENTITY, p->m_szMacMfgIdentity},
        {OS_CFGTAG_SERVICENAME, p->m_szServiceName},
        {OS_CFGTAG_DEFAULTLANGUAGEONNOMATCH, p->m_szDefaultLanguageOnNoMatch},
        {OS_CFGTAG_SUPPORTEDLANGUAGES, p->m_szSupportedLanguages},
        {OS_CFGTAG_DGXTITLE, p->m_szDgxTitle},
    };
    for (const auto &brand : abrand)
    {
        // An empty member means the brand has nothing to say about this tag, so the default or the
        // ini value stays in force.
        if (brand.szMember[0])
        {
            p->Set(OS_CFGSECTION_BRAND, brand.u32Tag, brand.szMember);
        }
    }
    // The manufacturer is a main-section tag fed from the company name. Its default is an empty
    // text, so with no company name in the brand it keeps that or whatever an ini file gave.
    if (p->m_szCompanyName[0])
    {
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MANUFACTURER, p->m_szCompanyName);
    }
    // The model support address only goes with a support address.
    if (p->m_szUrlSupport[0] && p->m_szUrlSupportModel[0])
    {
        p->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_URLSUPPORTMODEL, p->m_szUrlSupportModel);
    }
}

// Appending an empty part makes OsCfgPathAppend add only the separator: "/opt/x" becomes
// "/opt/x/", while a folder already ending in "/" stays the same. The argument must be an array of
// OS_CFG_PATHSIZE bytes, and an empty folder stays empty so that it does not turn into the root.
void CfgEndWithSeparator(char *a_szFolder)
{
    if (a_szFolder[0])
    {
        OsCfgPathAppend(a_szFolder, OS_CFG_PATHSIZE, "");
    }
}

// Works from two names that may differ. The quillexe flags come from the module file of the
// running process, while the host-program flags come from the program path, which the start of the
// program or an ini value can set. Forcing a program name therefore changes the second set of
// flags and leaves the first alone.
void CfgSetProgramFlags(COsCfgImpl *a_poscfgimpl)
{
    COsCfgImpl *p = a_poscfgimpl;

    // Program flags from the process's own module.
    char szModule[OS_CFG_PATHSIZE];
    // If the lookup fails this is an empty text; the searches below then find nothing and neither
    // quillexe flag is set.
    OsCfgGetModulePath(szModule, sizeof(szModule));
    char szLower[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szLower, sizeof(szLower), OsCfgPathFileName(szModule));
    // strstr minds the case, so the copy is lowered first. Only A to Z change, by adding 32, which
    // turns "Q" (81) into "q" (113); the original spelling stays in szModule for the program path.
    for (char *psz = szLower; *psz; psz++)
    {
        *psz = (char)((*psz >= 'A' && *psz <= 'Z') ? *psz + 32 : *psz);
    }
    // The longer name has to be tested first, because "driverquillexe" also contains "quillexe"
    // and would otherwise raise the wrong flag.
    if (strstr(szLower, "driverquillexe"))
    {
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATIONDRIVERQUILLEXE, "1");
    }
    else if (strstr(szLower, "quillexe"))
    {
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATIONQUILLEXE, "1");
    }

    // The program path: given by the start, else the module, unless forced.
    if (!p->m_szApplication[0])
    {
        OsCfgCopyCut(p->m_szApplication, sizeof(p->m_szApplication), szModule);
    }
    // Cleaned whichever source it came from, since a path handed over at the start may hold
    // backslashes or doubled separators, and the stored value should have one form.
    OsCfgPathClean(p->m_szApplication);
    // Empty by default, so a text here comes from an ini file. This is one reason why the flags
    // are set only after the ini files are loaded.
    const char *szForce = p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPROGRAMNAME);
    if (szForce[0])
    {
        // Logged before the copy below overwrites the member, as the real path is not kept in it
        // afterwards.
        OSLOG(4, "Real program is...<%s>", p->m_szApplication);
        OsCfgPathCopy(p->m_szApplication, sizeof(p->m_szApplication), szForce);
    }
    OSLOG(4, "Program is...<%s>", p->m_szApplication);
    p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, p->m_szApplication);

    // Host-program flags: the first matching file name wins.
    const char *szFileName = OsCfgPathFileName(p->m_szApplication);
    for (const CfgHostProgram &host : s_acfghostprogram)
    {
        // Only the file name part is compared, so the folder a program is installed in has no
        // effect on its flag.
        if (CfgHostProgramMatches(szFileName, host.szFileName))
        {
            p->Set(OS_CFGSECTION_MAIN, host.u32Tag, "1");
            // Imaging programs also get their own units behaviour: "1" replaces the default "2"
            // and any ini value, because this runs after both have been stored.
            if (host.u32Tag == OS_CFGTAG_APPLICATIONIMAGING)
            {
                SStrCpy(p->m_szUnitsBehavior, sizeof(p->m_szUnitsBehavior), "1");
                p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUNITSBEHAVIOR, p->m_szUnitsBehavior);
            }
            break;
        }
    }
}
} // namespace

// Empties the process-wide version buffer, which is shared by all stores and not part of any one
// of them. SetDefaults fills it again when no other version is configured.
void OsCfgSaneTwainReset()
{
    s_szSaneTwainVersion[0] = 0;
}

// Rebuilds the whole store and may run again on a reload. Members are settled first, then the
// slots are cleared and refilled from weakest to strongest source, and finally the values that
// depend on the result are derived. There is no status to return: an early exit shows only in the
// log.
void COsCfgImpl::SetDefaults(COsCfgImpl *a_poscfgimpl)
{
    if (!a_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return;
    }
    COsCfgImpl *p = a_poscfgimpl;

    p->GatherSystemInformation();
    p->SetBrand();
    // On failure the step ends before the slots are cleared, so it has not yet replaced any
    // default, read an ini file or reopened the log.
    if (p->SetDirectories(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS)
    {
        OSLOG(1, "SetDirectories failed...");
        return;
    }

    OSLOG(4, "Setting configuration defaults...");
    for (uint32_t u32Section = 0; u32Section < OS_CFG_SECTIONS; u32Section++)
    {
        for (uint32_t u32Tag = 0; u32Tag < OS_CFG_TAGS; u32Tag++)
        {
            // Each pointer is replaced in one indivisible write, with release order for readers in
            // other threads. The sweep as a whole is not one step: tags become empty one after
            // another and are filled again further down.
            __atomic_store_n(&p->m_aszValue[u32Section][u32Tag], nullptr, __ATOMIC_RELEASE);
        }
    }
    // The same two buffers are handed to LoadIni below. They are emptied only after the slots have
    // been cleared, and both are wiped even when the legacy file is not read this time, so nothing
    // from an earlier load is left in them.
    memset(p->m_szFileData, 0, sizeof(p->m_szFileData));
    memset(p->m_szFileDataLegacy, 0, sizeof(p->m_szFileDataLegacy));
    // Both default steps must come before the version numbers are read and before the ini files
    // are loaded.
    CfgSetMainDefaults(p);
    CfgSetOtherDefaults(p);

    // The ini files: a value given by both ends with the shared file's.
    int32_t i32Major = OsCfgVersionToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM));
    int32_t i32Minor = OsCfgVersionToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM));
    // The legacy file is read only when the users folder check answers exactly 1; with any other
    // answer the shared file alone is laid over the defaults.
    if (OsCfgUseUsersFolder(false) == 1)
    {
        LoadIni(p, p->m_szLegacyConfigFilenameConstIni, p->m_szFileDataLegacy);
    }
    // Loaded last so that it has the final say; swapping the two loads would let the legacy file
    // win.
    LoadIni(p, p->m_szSharedConfigFilenameConstIni, p->m_szFileData);
    OSLOG(4, "Done setting configuration defaults...");
    // Compares the converted numbers from before and after the ini files. With a built-in major
    // number of 3, an ini file giving 9 marks the version as overridden, and one that repeats 3
    // does not. The flag is only ever raised in this step, not lowered.
    if (OsCfgVersionToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM)) != i32Major ||
        OsCfgVersionToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM)) != i32Minor)
    {
        p->m_blVersionOverridden = true;
    }

    // The desktop has no built-in text, so a value at this point was given by an ini file. It goes
    // into the personal and the shared member alike, and must do so before CfgPublishFolders
    // writes those members back to the store.
    const char *szDesktop = p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DESKTOPDIRECTORY);
    if (szDesktop[0])
    {
        // Copy through a scratch buffer: the value may be the member itself.
        char szScratch[OS_CFG_PATHSIZE];
        OsCfgCopyCut(szScratch, sizeof(szScratch), szDesktop);
        OsCfgCopyCut(p->m_szDesktopDirectory, sizeof(p->m_szDesktopDirectory), szScratch);
        OsCfgCopyCut(p->m_szSharedDesktopDirectory, sizeof(p->m_szSharedDesktopDirectory), szScratch);
    }
    // Has to come before CfgSetFileTag and the ramscan fallback, which read the user, common and
    // home directories from the store.
    CfgPublishFolders(p);

    if (g_poslog)
    {
        // The configured mask can add bits to the running log's level but not take any away: a
        // level of 1 and a Debug value of 4 give 5. It is read only now so that an ini file can
        // set it.
        uint32_t u32Mask = g_poslog->GetLevel() | (uint32_t)OsCfgStrToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG));
        OsCfgLogReopen(p->m_szLogFilename, u32Mask, p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGFILTER));
    }

    // Runs after the ini files because non-empty brand members are meant to win over them.
    CfgPublishBrand(p);
    p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VPL_LOG, p->m_szLogFilename);
    // The separators are added before the log path is published below, so MARTEN_LOGPATH receives
    // the folder with its trailing "/".
    CfgEndWithSeparator(p->m_szFwDirectory);
    CfgEndWithSeparator(p->m_szMartenDirectory);
    CfgEndWithSeparator(p->m_szUiDirectory);
    // Fills the path only for a driver and only when no ini file named one; for the other kinds an
    // empty value stays empty.
    if (p->m_eoscfgentity == OS_CFGENTITY_DRIVER && !p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MARTEN_LOGPATH)[0])
    {
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MARTEN_LOGPATH, p->m_szMartenDirectory);
    }

    // Both calls may place a file in the folder for this kind of process, which is why they wait
    // until the folders are published.
    CfgSetFileTag(p, OS_CFGTAG_SETUP001_INI, p->m_szGuiFilename, "setup001.ini");
    CfgSetFileTag(p, OS_CFGTAG_RAMSCAN_TXT, p->m_szSimulatorFilename, "ramscan.txt");
    // When the file is missing, the path falls back to the home directory, even if an ini value
    // had named the missing file. Whether the fallback exists is not tested, so the stored path is
    // where the file is expected and no proof that it is there.
    if (!OsCfgPathExists(p->m_szSimulatorFilename))
    {
        OsCfgPathCopy(p->m_szSimulatorFilename, sizeof(p->m_szSimulatorFilename), p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_HOMEDIRECTORY));
        OsCfgPathAppend(p->m_szSimulatorFilename, sizeof(p->m_szSimulatorFilename), "ramscan.txt");
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_RAMSCAN_TXT, p->m_szSimulatorFilename);
    }

    p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_OSNAME, p->GetOsName());
    // These two tags are set from the members late in the step, so they report the paths the store
    // itself uses and not a path written in an ini file.
    p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI, p->m_szConfigFilenameConstIni);
    p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED, p->m_szSharedConfigFilenameConstIni);

    // Zero stands for "not given", which covers the built-in "00000000". The environment is asked
    // only then, so a nonzero version from an ini file takes precedence over SANETWAIN_VERSION.
    if (OsCfgStrToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SANETWAINVERSION)) == 0)
    {
        // With the variable missing the result is "00000000" again, so readers get the same text
        // as the default. The buffer holds 32 bytes including the terminator.
        OsCfgGetEnv("SANETWAIN_VERSION", "00000000", sizeof(s_szSaneTwainVersion), s_szSaneTwainVersion, false);
        p->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SANETWAINVERSION, s_szSaneTwainVersion);
    }

    // Comes after the ini files for the forced program name, and so that the flags it raises are
    // not overwritten by a default or an ini value.
    CfgSetProgramFlags(p);

    // One housekeeping thread per store: a reload must not start a second one
    // over the first, which would then run on unstopped.
    if (OsCfgGetServicesOwner() && !p->m_posthreadManageLogDirectories)
    {
        p->StartManageLogDirectories();
    }
}
