// The configuration store: settings of the platform and of the program as text,
// addressed by (section, tag), with their built-in defaults; and the environment
// variables that steer the platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosstring.h"

// The kind of program that starts the platform; it decides who owns the platform
// services, which start arguments are imported and the folder layout.
enum EOSCFGENTITY : int32_t
{
    OS_CFGENTITY_UNKNOWN = 0,
    OS_CFGENTITY_APPLICATION = 1,
    OS_CFGENTITY_DRIVER = 2,
    OS_CFGENTITY_UTILITY = 3,
    OS_CFGENTITY_APPUTILITY = 4,
    OS_CFGENTITY_DLL = 5
};

// The built-in sections. Their names are also the ini section names.
enum EOSCFGSECTION : uint32_t
{
    OS_CFGSECTION_MAIN = 1,           // "dsIdentity"
    OS_CFGSECTION_BRAND = 2,          // "Brand"
    OS_CFGSECTION_SIMULATION = 3,     // "Simulation"
    OS_CFGSECTION_SUPPORTEDSIZES = 4, // "SupportedSizes"
    OS_CFGSECTION_VPL_ALL = 5         // "VPL_ALL.DS"
};

// The built-in tags, 1 to 410 (there is no 313). Their names (the ini keys) are
// in the tag table; tags 8 and 9 share the name "DesktopDirectory".
enum EOSCFGTAG : uint32_t
{
    OS_CFGTAG_HOMEDIRECTORY = 1,
    OS_CFGTAG_HOMENAME = 2,
    OS_CFGTAG_ROOTCOMMONDIRECTORY = 3,
    OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED = 4,
    OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY = 5,
    OS_CFGTAG_ROOTCOMMONDIRECTORYUSER = 6,
    OS_CFGTAG_COMMONDIRECTORY = 7,
    OS_CFGTAG_DESKTOPDIRECTORY = 8,
    OS_CFGTAG_SHAREDDESKTOPDIRECTORY = 9,
    OS_CFGTAG_USERDIRECTORY = 10,
    OS_CFGTAG_DRIVERDIRECTORY = 11,
    OS_CFGTAG_ROOTPATH = 12,
    OS_CFGTAG_ROOTPATHSHARED = 13,
    OS_CFGTAG_ROOTPATHLEGACY = 14,
    OS_CFGTAG_ROOTPATHUSER = 15,
    OS_CFGTAG_LOGDIRECTORY = 16,
    OS_CFGTAG_ROOTMODELDIRECTORY = 17,
    OS_CFGTAG_ROOTMODELDIRECTORYSHARED = 18,
    OS_CFGTAG_ROOTMODELDIRECTORYLEGACY = 19,
    OS_CFGTAG_ROOTMODELDIRECTORYUSER = 20,
    OS_CFGTAG_USERNAMEDIRECTORYLEGACY = 21,
    OS_CFGTAG_USERNAME = 22,
    OS_CFGTAG_DEVICEDIRECTORYSHARED = 23,
    OS_CFGTAG_DEVICEDIRECTORYLEGACY = 24,
    OS_CFGTAG_MODELDIRECTORY = 25,
    OS_CFGTAG_MODELDIRECTORYREAL = 26,
    OS_CFGTAG_MULTIMEDIADIRECTORY = 27,
    OS_CFGTAG_LOCALLOWDIRECTORY = 28,
    OS_CFGTAG_DRIVERNAME = 29,
    OS_CFGTAG_DRIVERPATH = 30,
    OS_CFGTAG_SYSTEMDIRECTORY = 31,
    OS_CFGTAG_TMPDIRECTORY = 32,
    OS_CFGTAG_PRETTYFAMILYNAME = 33,
    OS_CFGTAG_OSNAME = 34,
    OS_CFGTAG_OSPLATFORM = 35,
    OS_CFGTAG_OSVERSION = 36,
    OS_CFGTAG_OSBUILD = 37,
    OS_CFGTAG_DEFAULTLANGUAGE = 38,
    OS_CFGTAG_CONST_INI = 39,
    OS_CFGTAG_CONST_INI_SHARED = 40,
    OS_CFGTAG_VPL_LOG = 41,
    OS_CFGTAG_SETUP001_INI = 42,
    OS_CFGTAG_RAMSCAN_TXT = 43,
    OS_CFGTAG_DEBUG = 44,
    OS_CFGTAG_DEBUGFILTER = 45,
    OS_CFGTAG_DEBUGREQUEST = 46,
    OS_CFGTAG_DEBUGDISPLAYLENGTH = 47,
    OS_CFGTAG_SIMFLATBED = 48,
    OS_CFGTAG_SIMMODEL = 49,
    OS_CFGTAG_SIMULATION = 50,
    OS_CFGTAG_SIMPRINTER = 51,
    OS_CFGTAG_SIMPRINTERHIRES = 52,
    OS_CFGTAG_SIMIASUPPORTED = 53,
    OS_CFGTAG_SIMBACKGROUNDWHITE = 54,
    OS_CFGTAG_SIMADDBORDER = 55,
    OS_CFGTAG_SIMALLOWSMALLERBWRES = 56,
    OS_CFGTAG_VERSION_MAJORNUM = 57,
    OS_CFGTAG_VERSION_MINORNUM = 58,
    OS_CFGTAG_VERSION_PATCHNUM = 59,
    OS_CFGTAG_VERSION_BUILDNUM = 60,
    OS_CFGTAG_VERSION_DAY = 61,
    OS_CFGTAG_VERSION_MONTH = 62,
    OS_CFGTAG_VERSION_YEAR = 63,
    OS_CFGTAG_VERSION_INFO = 64,
    OS_CFGTAG_MANUFACTURER = 65,
    OS_CFGTAG_SANETWAINVERSION = 66,
    OS_CFGTAG_MARTEN_LOGDEBUG = 67,
    OS_CFGTAG_MARTEN_LOGFILTER = 68,
    OS_CFGTAG_MARTEN_LOGFLUSH = 69,
    OS_CFGTAG_MARTEN_LOGPATH = 70,
    OS_CFGTAG_UITIMEOUT = 71,
    OS_CFGTAG_LOGBACKUP = 72,
    OS_CFGTAG_EVENTSSAVED = 73,
    OS_CFGTAG_EVENTSFILENAME = 74,
    OS_CFGTAG_EVENTSLOGPATH = 75,
    OS_CFGTAG_EVENTSRELATIVETIME = 76,
    OS_CFGTAG_FIRMWAREDIRECTORY = 77,
    OS_CFGTAG_FIRMWAREFILENAME = 78,
    OS_CFGTAG_FIXTWBOOL = 79,
    OS_CFGTAG_FORCEGUI = 80,
    OS_CFGTAG_FORCEGUIMODAL = 81,
    OS_CFGTAG_FORCEGUISOCKETS = 82,
    OS_CFGTAG_FORCEIMAGECACHEMEMORY = 83,
    OS_CFGTAG_FORCEIMAGECACHESIZE = 84,
    OS_CFGTAG_FORCEINQUIRYPRODUCT = 85,
    OS_CFGTAG_FORCEINQUIRYVENDOR = 86,
    OS_CFGTAG_MAGIC = 87,
    OS_CFGTAG_OLDPOLARITY = 88,
    OS_CFGTAG_ORIENTATION = 89,
    OS_CFGTAG_UNDEFINEDIMAGESIZE = 90,
    OS_CFGTAG_FORCEACCESS = 91,
    OS_CFGTAG_FORCEALLOWCRASH = 92,
    OS_CFGTAG_FORCEALLOWREARONLY = 93,
    OS_CFGTAG_FORCEAUTOSCANTRUE = 94,
    OS_CFGTAG_FORCEBARCODESUBCOMMANDOFF = 95,
    OS_CFGTAG_FORCEBITMAPWIDTH = 96,
    OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD = 97,
    OS_CFGTAG_FORCECOMPRESSION = 98,
    OS_CFGTAG_FORCECREATEBITMAP = 99,
    OS_CFGTAG_FORCEDELAYADFFORFLATBED = 100,
    OS_CFGTAG_FORCEDESKTOP = 101,
    OS_CFGTAG_FORCEDEVICEFILENAME = 102,
    OS_CFGTAG_FORCEDEVICESELECT = 103,
    OS_CFGTAG_FORCEDISCONNECTPASS = 104,
    OS_CFGTAG_FORCEDISPLAYWARMUPPROGRESS = 105,
    OS_CFGTAG_FORCEDOWNLOADCALLBACKS = 106,
    OS_CFGTAG_FORCEFEEDERLOADED = 107,
    OS_CFGTAG_FORCEFILECHUNKSIZE = 108,
    OS_CFGTAG_FORCEFILECREATIONMASK = 109,
    OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE = 110,
    OS_CFGTAG_FORCEMARTENCALL = 111,
    OS_CFGTAG_FORCEMARTENOFF = 112,
    OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME = 113,
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET = 114,
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT = 115,
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN = 116,
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING = 117,
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING = 118,
    OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED = 119,
    OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT = 120,
    OS_CFGTAG_FORCEICCPROFILE = 121,
    OS_CFGTAG_FORCEIMAGEDUMP = 122,
    OS_CFGTAG_FORCEIMAGEDUMP2 = 123,
    OS_CFGTAG_FORCEVTTHROTTLE = 124,
    OS_CFGTAG_FORCELANGUAGE = 125,
    OS_CFGTAG_FORCEQUILLEXEMAXMEMORY = 126,
    OS_CFGTAG_FORCEMAXCHUNKUSB = 127,
    OS_CFGTAG_FORCEMAXCHUNKSOCKET = 128,
    OS_CFGTAG_FORCEMAXCHUNK1394 = 129,
    OS_CFGTAG_FORCEMAXMSG = 130,
    OS_CFGTAG_FORCERETRYCREATEFILENAME = 131,
    OS_CFGTAG_FORCEMEMORYALLOCATEHEIGHT = 132,
    OS_CFGTAG_FORCEMEMORYMAP = 133,
    OS_CFGTAG_FORCEMEMSETACCESS = 134,
    OS_CFGTAG_FORCEMODELNAME = 135,
    OS_CFGTAG_FORCEMODELNUMBER = 136,
    OS_CFGTAG_FORCEMONITORMASK = 137,
    OS_CFGTAG_FORCEMONITORSTATICIPGETNAMEINFO = 138,
    OS_CFGTAG_FORCENETRETRY = 139,
    OS_CFGTAG_FORCENETTIMEOUTCOMMAND = 140,
    OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCCD = 141,
    OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCIS = 142,
    OS_CFGTAG_FORCENETTIMEOUTIMAGENEXT = 143,
    OS_CFGTAG_FORCENETDNSQUERY = 144,
    OS_CFGTAG_FORCENETSTATICIPPROBE = 145,
    OS_CFGTAG_FORCENETSTATICIPRETRIES = 146,
    OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT = 147,
    OS_CFGTAG_FORCENETSTATICIPPOLL = 148,
    OS_CFGTAG_FORCEONLINEIGNOREWIRE = 149,
    OS_CFGTAG_FORCEOPENUSBSETCONFIGURATION = 150,
    OS_CFGTAG_FORCEOPENUSBCLAIMINTERFACEDELAY = 151,
    OS_CFGTAG_FORCEOPENUSBSETALTSETTING = 152,
    OS_CFGTAG_FORCEOPENUSB16K = 153,
    OS_CFGTAG_FORCEOPENUSBJUSTONEFETCHANDPARSE = 154,
    OS_CFGTAG_FORCEPAUSETIMEOUT = 155,
    OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA = 156,
    OS_CFGTAG_FORCEPDFRASTERSSLCHECK = 157,
    OS_CFGTAG_FORCEPDFRASTERSUPPORTED = 158,
    OS_CFGTAG_FORCEPINGFORMATWINDOWS = 159,
    OS_CFGTAG_FORCEPLAYSOUND = 160,
    OS_CFGTAG_FORCEPORTDATA = 161,
    OS_CFGTAG_FORCEPORTGUI = 162,
    OS_CFGTAG_FORCEPORTNEGOTIATE = 163,
    OS_CFGTAG_FORCEPORTTWAIN = 164,
    OS_CFGTAG_FORCEPRODUCTNAME = 165,
    OS_CFGTAG_FORCEPROGRAMNAME = 166,
    OS_CFGTAG_FORCERAWTIFFFILES = 167,
    OS_CFGTAG_FORCERECONENCTIONSTART = 168,
    OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY = 169,
    OS_CFGTAG_FORCEREMEMBERPAGECOUNT = 170,
    OS_CFGTAG_FORCEREPEATPLATEN = 171,
    OS_CFGTAG_FORCESETUP001 = 172,
    OS_CFGTAG_FORCESHOWUI = 173,
    OS_CFGTAG_FORCESIMULATEPATTERN = 174,
    OS_CFGTAG_SKIPIAVALIDATION = 175,
    OS_CFGTAG_FORCESKIPUSBSTRINGS = 176,
    OS_CFGTAG_FORCESOCKETMONITORTIMEOUT = 177,
    OS_CFGTAG_FORCESTARTDELAY = 178,
    OS_CFGTAG_FORCETHREADAFFINITY = 179,
    OS_CFGTAG_FORCETIFFVERSION = 180,
    OS_CFGTAG_FORCEUNITSBEHAVIOR = 181,
    OS_CFGTAG_FORCEUNITSINCHES = 182,
    OS_CFGTAG_FORCEUSBMONITORTIMEOUT = 183,
    OS_CFGTAG_FORCEUSBPIPEBULKIN = 184,
    OS_CFGTAG_FORCEUSBPIPEBULKOUT = 185,
    OS_CFGTAG_FORCEUSBPIPEINTERRUPT = 186,
    OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDDELAY = 187,
    OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDRETRIES = 188,
    OS_CFGTAG_FORCEUSBWIRE = 189,
    OS_CFGTAG_FORCEUSBBULKINTIMEOUT = 190,
    OS_CFGTAG_FORCEUSBBULKOUTTIMEOUT = 191,
    OS_CFGTAG_FORCEUSBUPDATESFILTERFILE = 192,
    OS_CFGTAG_FORCEUSBEVENTDUMP = 193,
    OS_CFGTAG_FORCEVERSION = 194,
    OS_CFGTAG_FORCEMEASUREMENT = 195,
    OS_CFGTAG_FORCEUSBRESET = 196,
    OS_CFGTAG_FORCEUSBRESET32 = 197,
    OS_CFGTAG_FORCEPROBE = 198,
    OS_CFGTAG_FORCESPAWNRETRY = 199,
    OS_CFGTAG_FORCEOSUSBDRVCALL = 200,
    OS_CFGTAG_FORCENETAUTOCONNECT = 201,
    OS_CFGTAG_FORCENETADAPTERINDEX = 202,
    OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES = 203,
    OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY = 204,
    OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT = 205,
    OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY = 206,
    OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT = 207,
    OS_CFGTAG_FORCENETSURPRISECOUNTDOWN = 208,
    OS_CFGTAG_FORCENETSURPRISECOUNTDOWNWAIT = 209,
    OS_CFGTAG_FORCENETNEWADAPTERDELAY = 210,
    OS_CFGTAG_FORCENETSCANSSIDTRIGGER = 211,
    OS_CFGTAG_FORCENETSCANSSIDDELAY = 212,
    OS_CFGTAG_FORCENETSCANSSIDRETRIES = 213,
    OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES = 214,
    OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT = 215,
    OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY = 216,
    OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES = 217,
    OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES = 218,
    OS_CFGTAG_FORCENETCONNECTECHO = 219,
    OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT = 220,
    OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO = 221,
    OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE = 222,
    OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT = 223,
    OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO = 224,
    OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD = 225,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT = 226,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO = 227,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE = 228,
    OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT = 229,
    OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO = 230,
    OS_CFGTAG_FORCENETTIMEOUTBULKINREAD = 231,
    OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT = 232,
    OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO = 233,
    OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE = 234,
    OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT = 235,
    OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO = 236,
    OS_CFGTAG_FORCENETTIMEOUTMGRINREAD = 237,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECT = 238,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECTECHO = 239,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTWRITE = 240,
    OS_CFGTAG_FORCENETKEEPALIVE = 241,
    OS_CFGTAG_FORCENETNODELAY = 242,
    OS_CFGTAG_FORCENETCLOSEDELAY = 243,
    OS_CFGTAG_FORCENETPINGLOCKTIMEOUT = 244,
    OS_CFGTAG_FORCENETADAPTERCHECKDELAY = 245,
    OS_CFGTAG_FORCENETSENDTORETRIES = 246,
    OS_CFGTAG_FORCENETSENDTORETRYDELAY = 247,
    OS_CFGTAG_FORCEDEVICELOCKINTERVAL = 248,
    OS_CFGTAG_FORCEFIREWALL = 249,
    OS_CFGTAG_FORCEFIREWALLPROFILE = 250,
    OS_CFGTAG_FORCEWIRE = 251,
    OS_CFGTAG_FORCEWIREWIFINAMES = 252,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYSTART = 253,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC = 254,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYPING = 255,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT = 256,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY = 257,
    OS_CFGTAG_FORCEMONITORSERVICEHOPS = 258,
    OS_CFGTAG_FORCENEWREGISTRYPROBE = 259,
    OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS = 260,
    OS_CFGTAG_FORCEUSEGLOBALALLOC = 261,
    OS_CFGTAG_FORCEUSEDNSSD = 262,
    OS_CFGTAG_FORCELIBCURL = 263,
    OS_CFGTAG_FORCEFINDPROCESSBYTES = 264,
    OS_CFGTAG_FORCETLSPROTOCOLS = 265,
    OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK = 266,
    OS_CFGTAG_FORCEDISABLESSID = 267,
    OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE = 268,
    OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW = 269,
    OS_CFGTAG_FORCESTATICIPLOGTHROTTLE = 270,
    OS_CFGTAG_FORCEDELAYAFTERTLS = 271,
    OS_CFGTAG_FORCEOPENUSBRESET = 272,
    OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT = 273,
    OS_CFGTAG_FORCEOPENUSBOPENTIMEOUT = 274,
    OS_CFGTAG_FORCESTARTDESKTOPVTSCANNERSERVICE = 275,
    OS_CFGTAG_FORCESTARTDESKTOPVTSCANNERSERVICETIMEOUT = 276,
    OS_CFGTAG_FORCEUSELSUSB = 277,
    OS_CFGTAG_FORCEPACKAGEVXLOGZIP = 278,
    OS_CFGTAG_FORCEWIAFULLFILEMAP = 279,
    OS_CFGTAG_APPLICATION = 280,
    OS_CFGTAG_APPLICATIONQUORVEL = 281,
    OS_CFGTAG_APPLICATIONIMAGING = 282,
    OS_CFGTAG_APPLICATIONVPLTST = 283,
    OS_CFGTAG_APPLICATIONDGX = 284,
    OS_CFGTAG_APPLICATIONPAPERLIGHTSORT = 285,
    OS_CFGTAG_APPLICATIONPSP = 286,
    OS_CFGTAG_APPLICATIONPAPERLIGHTARCHIVE = 287,
    OS_CFGTAG_APPLICATIONDESKHUB = 288,
    OS_CFGTAG_APPLICATIONPHOTOSHOP = 289,
    OS_CFGTAG_APPLICATIONXSANE = 290,
    OS_CFGTAG_APPLICATIONVEXORFOLIO = 291,
    OS_CFGTAG_APPLICATIONQUICKPRESS = 292,
    OS_CFGTAG_APPLICATIONVEXORRELAY = 293,
    OS_CFGTAG_APPLICATIONQUILLEXE = 294,
    OS_CFGTAG_APPLICATIONDRIVERQUILLEXE = 295,
    OS_CFGTAG_COMPANYNAME = 296,
    OS_CFGTAG_COMPANYNAMESHORT = 297,
    OS_CFGTAG_COPYRIGHT = 298,
    OS_CFGTAG_PRODUCTFAMILY = 299,
    OS_CFGTAG_PRODUCTNAME = 300,
    OS_CFGTAG_URLCOMPANY = 301,
    OS_CFGTAG_URLSUPPORT = 302,
    OS_CFGTAG_URLSUPPORTMODEL = 303,
    OS_CFGTAG_MACMFGIDENTITY = 304,
    OS_CFGTAG_SERVICENAME = 305,
    OS_CFGTAG_DEFAULTLANGUAGEONNOMATCH = 306,
    OS_CFGTAG_SUPPORTEDLANGUAGES = 307,
    OS_CFGTAG_DGXTITLE = 308,
    OS_CFGTAG_PDFRASTERPFXFILE00 = 309,
    OS_CFGTAG_PDFRASTERPFXFILE01 = 310,
    OS_CFGTAG_PDFRASTERPFXFILE02 = 311,
    OS_CFGTAG_PDFRASTERPFXFILE03 = 312,
    OS_CFGTAG_PDFRASTERPFXPASSWORD00 = 314,
    OS_CFGTAG_PDFRASTERPFXPASSWORD01 = 315,
    OS_CFGTAG_PDFRASTERPFXPASSWORD02 = 316,
    OS_CFGTAG_PDFRASTERPFXPASSWORD03 = 317,
    OS_CFGTAG_JPEGQUANTIZATION_Y_00 = 318,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_00 = 319,
    OS_CFGTAG_JPEGQUANTIZATION_Y_05 = 320,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_05 = 321,
    OS_CFGTAG_JPEGQUANTIZATION_Y_10 = 322,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_10 = 323,
    OS_CFGTAG_JPEGQUANTIZATION_Y_15 = 324,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_15 = 325,
    OS_CFGTAG_JPEGQUANTIZATION_Y_20 = 326,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_20 = 327,
    OS_CFGTAG_JPEGQUANTIZATION_Y_25 = 328,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_25 = 329,
    OS_CFGTAG_JPEGQUANTIZATION_Y_30 = 330,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_30 = 331,
    OS_CFGTAG_JPEGQUANTIZATION_Y_35 = 332,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_35 = 333,
    OS_CFGTAG_JPEGQUANTIZATION_Y_40 = 334,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_40 = 335,
    OS_CFGTAG_JPEGQUANTIZATION_Y_45 = 336,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_45 = 337,
    OS_CFGTAG_JPEGQUANTIZATION_Y_50 = 338,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_50 = 339,
    OS_CFGTAG_JPEGQUANTIZATION_Y_55 = 340,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_55 = 341,
    OS_CFGTAG_JPEGQUANTIZATION_Y_60 = 342,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_60 = 343,
    OS_CFGTAG_JPEGQUANTIZATION_Y_65 = 344,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_65 = 345,
    OS_CFGTAG_JPEGQUANTIZATION_Y_70 = 346,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_70 = 347,
    OS_CFGTAG_JPEGQUANTIZATION_Y_75 = 348,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_75 = 349,
    OS_CFGTAG_JPEGQUANTIZATION_Y_80 = 350,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_80 = 351,
    OS_CFGTAG_JPEGQUANTIZATION_Y_85 = 352,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_85 = 353,
    OS_CFGTAG_JPEGQUANTIZATION_Y_90 = 354,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_90 = 355,
    OS_CFGTAG_JPEGQUANTIZATION_Y_95 = 356,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_95 = 357,
    OS_CFGTAG_JPEGQUANTIZATION_Y_100 = 358,
    OS_CFGTAG_JPEGQUANTIZATION_CBCR_100 = 359,
    OS_CFGTAG_N00 = 360,
    OS_CFGTAG_N01 = 361,
    OS_CFGTAG_N02 = 362,
    OS_CFGTAG_N03 = 363,
    OS_CFGTAG_N04 = 364,
    OS_CFGTAG_N05 = 365,
    OS_CFGTAG_N06 = 366,
    OS_CFGTAG_N07 = 367,
    OS_CFGTAG_N08 = 368,
    OS_CFGTAG_N09 = 369,
    OS_CFGTAG_N10 = 370,
    OS_CFGTAG_N11 = 371,
    OS_CFGTAG_N12 = 372,
    OS_CFGTAG_N13 = 373,
    OS_CFGTAG_N14 = 374,
    OS_CFGTAG_N15 = 375,
    OS_CFGTAG_N16 = 376,
    OS_CFGTAG_N17 = 377,
    OS_CFGTAG_N18 = 378,
    OS_CFGTAG_N19 = 379,
    OS_CFGTAG_N20 = 380,
    OS_CFGTAG_N21 = 381,
    OS_CFGTAG_N22 = 382,
    OS_CFGTAG_N23 = 383,
    OS_CFGTAG_N24 = 384,
    OS_CFGTAG_N25 = 385,
    OS_CFGTAG_N26 = 386,
    OS_CFGTAG_N27 = 387,
    OS_CFGTAG_N28 = 388,
    OS_CFGTAG_N29 = 389,
    OS_CFGTAG_N30 = 390,
    OS_CFGTAG_N31 = 391,
    OS_CFGTAG_N32 = 392,
    OS_CFGTAG_N33 = 393,
    OS_CFGTAG_N34 = 394,
    OS_CFGTAG_N35 = 395,
    OS_CFGTAG_N36 = 396,
    OS_CFGTAG_N37 = 397,
    OS_CFGTAG_N38 = 398,
    OS_CFGTAG_N39 = 399,
    OS_CFGTAG_N40 = 400,
    OS_CFGTAG_N41 = 401,
    OS_CFGTAG_N42 = 402,
    OS_CFGTAG_N43 = 403,
    OS_CFGTAG_N44 = 404,
    OS_CFGTAG_N45 = 405,
    OS_CFGTAG_N46 = 406,
    OS_CFGTAG_N47 = 407,
    OS_CFGTAG_N48 = 408,
    OS_CFGTAG_N49 = 409,
    OS_CFGTAG_N50 = 410,
};

#define OS_CFGSECTION_COUNT 5u
#define OS_CFGTAG_COUNT 410u
// A program's own sections and tags count from 1001; 1000 ends its tables.
#define OS_CFG_PROGRAMID_END 1000u
#define OS_CFG_PROGRAMID_FIRST 1001u

// One row of a section or tag table: {name, id}.
struct OsCfgTableEntry
{
    const char *szName;
    uint32_t u32Id;
};

// The built-in tables, each ended by the row {NULL, 0}. Shared by the store, the
// lookup by name, the ini loader and the configuration dump.
extern const OsCfgTableEntry g_aoscfgtableentrySection[];
extern const OsCfgTableEntry g_aoscfgtableentryTag[];

// System facts asked by id (COsCfg::InfoGet...). Id 8 is a generation number of
// the Windows line the platform was made for, not a version: this platform counts
// as a supported one and answers 18.
enum EOSCFGINFO : int32_t
{
    OS_CFGINFO_OS_BUILDSTRING = 1,
    OS_CFGINFO_OS_NAMESTRING = 2,
    OS_CFGINFO_OS_VERSIONSTRING = 3,
    OS_CFGINFO_OS_KERNELVERSIONSTRING = 4,
    OS_CFGINFO_OS_PLATFORM = 7,
    OS_CFGINFO_OS_GENERATION = 8,
    OS_CFGINFO_OS_USERNAME = 9,
    OS_CFGINFO_MEM_TOTALPHYSICAL = 10,
    OS_CFGINFO_MEM_AVAILABLEPHYSICAL = 11,
    OS_CFGINFO_MEM_TOTALVIRTUAL = 12,
    OS_CFGINFO_MEM_AVAILABLEVIRTUAL = 13,
    OS_CFGINFO_MEM_TOTALPAGEFILE = 14,
    OS_CFGINFO_MEM_AVAILABLEPAGEFILE = 15,
    OS_CFGINFO_MEM_LOAD = 16,
    OS_CFGINFO_CPU_CACHESIZE = 17,
    OS_CFGINFO_CPU_FAMILY = 18,
    OS_CFGINFO_CPU_IS_FPU = 19,
    OS_CFGINFO_CPU_IS_MMX = 20,
    OS_CFGINFO_CPU_IS_SSE = 21,
    OS_CFGINFO_CPU_IS_SSE2 = 22,
    OS_CFGINFO_CPU_IS_SSE3 = 23,
    OS_CFGINFO_CPU_IS_SSSE3 = 24,
    OS_CFGINFO_CPU_IS_SSE41 = 25,
    OS_CFGINFO_CPU_IS_SSE42 = 26,
    OS_CFGINFO_CPU_IS_SSE4A = 27,
    OS_CFGINFO_CPU_IS_POPCNT = 28,
    OS_CFGINFO_CPU_IS_3DNOW = 29,
    OS_CFGINFO_CPU_LEVEL = 30,
    OS_CFGINFO_CPU_MODEL = 31,
    OS_CFGINFO_CPU_MHZ = 32,
    OS_CFGINFO_CPU_MODELSTRING = 33,
    OS_CFGINFO_CPU_STEPPING = 34,
    OS_CFGINFO_CPU_TOTAL = 35,
    OS_CFGINFO_CPU_VENDORSTRING = 36,
    OS_CFGINFO_CPU_HYPERVENDORSTRING = 37,
    OS_CFGINFO_CPU_PROCESSBITS = 38,
    OS_CFGINFO_CPU_MACHINEBITS = 39,
    OS_CFGINFO_CPU_IS_HYPERTHREADING = 40,
    OS_CFGINFO_VOLUME_DEVICEID = 41,
    OS_CFGINFO_VOLUME_SERIALNUMBER = 42,
    OS_CFGINFO_NETWORK_HOSTNAME = 43,
    OS_CFGINFO_OS_SERVICEPACK = 44,
    OS_CFGINFO_OS_NAMERAWSTRING = 45
};

// The version record of OsCfgGetOsVersion, in the layout of the system's
// extended version record.
struct OsCfgOsVersionInfo
{
    uint32_t dwOSVersionInfoSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};

class COsCfgImpl;

// The process-wide configuration store. A read never fails and never gives NULL.
class COsCfg
{
public:
    // a_szStartDocument may carry <cfgsectionptr>, <cfgtagptr> and <cfgdataptr>
    // with the addresses of the program's own tables. The handle is published in
    // g_poscfg before anything else happens.
    COsCfg(const char *a_szFudge, EOSCFGENTITY a_eoscfgentity, const char *a_szStartDocument,
           const char *a_szVersionMajor, const char *a_szVersionMinor, const char *a_szVersionPatch,
           const char *a_szVersionBuild, const char *a_szVersionDay, const char *a_szVersionMonth,
           const char *a_szVersionYear, bool a_blForceSetAccess, const char *a_szApplication);
    ~COsCfg();

    // The value held now; empty text for an unknown or unset item.
    const char *Get(uint32_t a_u32Section, uint32_t a_u32Tag);
    // Stores the pointer, never a copy: the caller keeps the text alive as long as
    // the store lives. 0 stored, 3 outside the tables, 1 without implementation.
    EOSSTS Set(uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_szValue);
    // Program's names first, then the built-in ones; without regard to case.
    const char *GetByName(const char *a_szSection, const char *a_szTag);
    // Sets the defaults again: every value, also those set by callers, is replaced.
    void Reload();
    EOSSTS Dump(const char *a_szFolder);
    // Shared buffer, overwritten by the next call.
    const char *GetVersionString();
    bool GetCopyright(char *a_szCopyright, size_t a_sizetBytes);
    // Indent 0: the brand document itself; else a shared, indented copy.
    const char *GetBrandText(int32_t a_i32Indent);
    void SetModelDirectory(const char *a_szModelDirectory);
    void StopManageLogDirectories();

    // ini files through the profile cache of eight files. Reads answer 0 and the
    // value, or 1 and an empty buffer; writes change the cache, a flush the file.
    // "@N" as key reads the N-th line of the section (from 0).
    EOSSTS ProfileRead(const char *a_szPath, const char *a_szSection, const char *a_szKey, char *a_szValue,
                       size_t a_sizetValue, bool a_blLock);
    EOSSTS ProfileWrite(const char *a_szPath, const char *a_szSection, const char *a_szKey, const char *a_szValue);
    EOSSTS ProfileDelete(const char *a_szPath, const char *a_szSection, const char *a_szKey);
    EOSSTS ProfileFlushFile(const char *a_szPath);
    // The same on the per-user "const.ini" (CONST.INI), or its shared copy.
    EOSSTS ProfileGetString(const char *a_szSection, const char *a_szKey, char *a_szValue, size_t a_sizetValue);
    EOSSTS ProfileSetString(const char *a_szSection, const char *a_szKey, const char *a_szValue);
    EOSSTS ProfileFlush();

    // System facts by id; a processor index for processor facts (0 otherwise).
    // Unsupported ids and bad indexes answer 0 ("(nodata)" for texts) and log
    // when a_blLog is set. Texts stay valid for the process.
    static bool InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog);
    static int32_t InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog);
    static int64_t InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog);
    static const char *InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog);
    // The processor count alone.
    static int32_t InfoGetProcessorCount();
    // Frees the processor records; processor facts then answer 0 ("***none***").
    static void InfoRelease();

    COsCfgImpl *GetImpl() { return m_poscfgimpl; }

private:
    COsCfgImpl *m_poscfgimpl;
};

// Set by the platform start and stop (and by the store's constructor); every module
// tests it before a read and uses empty text without a store.
extern COsCfg *g_poscfg;

// A configuration number: decimal, 0x hexadecimal or leading-zero octal, leading
// digits only, 0 without any; clamped to 32 bits.
int32_t OsCfgStrToLong(const char *a_szValue);
// A switch is on when its text is exactly "1".
bool OsCfgIsOn(const char *a_szValue);

// A debugger (or any tracer) is attached to the process now.
bool OsCfgIsDebuggerPresent();

// Registry reads and dumps, over the per-user registry store kept in
// $XDG_CONFIG_HOME/<company short name>/registry (every root lives there).
enum EOSCFGREGISTRY : int32_t
{
    OS_CFGREGISTRY_LOCALMACHINE = 1,
    OS_CFGREGISTRY_CURRENTUSER = 2
};
// a_szKey is a key path, "\\" and a value name (without a "\\", the key's
// default value); unless a_blKeepSlashes, "/" separates keys too. 0 copied;
// 3 otherwise.
EOSSTS OsCfgRegistryGet(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szKey, char *a_szBuffer, uint64_t a_u64BufferSize, bool a_blKeepSlashes);
// Writes the tree below a full key path ("HKEY_CURRENT_USER\\Software\\...")
// into a_szFile in the form of a registry export. 0; 3 bad argument or root;
// 1 no working object; else the status of the failed file write.
EOSSTS OsCfgRegistryDump(const char *a_szKey, const char *a_szFile);
// The registry store's folder.
void OsCfgRegistryFolder(char *a_szPath, size_t a_sizetPath);

// Environment variables. A missing or empty variable gives the default.
// 0 stored, 2 does not fit, 3 bad argument.
EOSSTS OsCfgGetEnv(const char *a_szEnvName, const char *a_szDefault, size_t a_sizetBytes, char *a_szValue, bool a_blUtf8);
// "true"/"1" and "false"/"0" (any case); anything else gives the default.
bool OsCfgGetEnvBool(const char *a_szEnvName, bool a_blDefault);
// Decimal only: "0x10" reads as 0.
int32_t OsCfgGetEnvLong(const char *a_szEnvName, int32_t a_i32Default);
bool OsCfgIsEnvUnset(const char *a_szEnvName);
// A NULL value removes the variable. A variable reserved with OsCfgReserveEnv
// is changed in place instead, as other threads may read the environment: its
// entry is pointed at the new text (a NULL value makes it empty), the
// environment never grows or moves and no text a reader may hold is freed.
EOSSTS OsCfgSetEnv(const char *a_szEnvName, const char *a_szValue);
// Reserves the variable's entry in the environment (empty when it was unset),
// for later changes while other threads run. Only before the process starts
// a second thread: adding a name may move the environment.
EOSSTS OsCfgReserveEnv(const char *a_szEnvName);
EOSSTS OsCfgSetEnvUtf8(const char *a_szEnvName, const char *a_szValue);

// One variable of an environment snapshot; the array ends with {NULL, NULL}.
struct OsCfgEnvironment
{
    const char *szName;
    const char *szValue;
};
// Frees the previous snapshot and takes a new one (UTF-8), or NULL. The snapshot
// belongs to the platform and lives until the next call or until the store goes.
const OsCfgEnvironment *OsCfgGetEnvironment();

// The version of the system as OsCfgGetOsVersion reports it: the kernel's
// release numbers, platform 2, a workstation. True when every field was found.
// a_blRefined has no effect here (there is no registry refinement to make).
bool OsCfgGetOsVersion(OsCfgOsVersionInfo *a_poscfgosversioninfo, bool a_blRefined);

// Host and role of the process. Each answer is found on first use and kept.
// The module whose resources and exported callbacks the platform uses: the
// program unless a library stored its own handle before first use.
void *OsCfgGetAppInstance();
// A library that carries the platform stores its handle before anything asks.
void OsCfgSetAppInstance(void *a_hModule);
bool OsCfgIsLibrary();
// The program file's absolute path (cached), copied into the buffer.
EOSSTS OsCfgGetAppPath(char *a_szPath, size_t a_sizetPath);
// The absolute path of any module (NULL: the program), not cached.
EOSSTS OsCfgGetModuleFileName(void *a_hModule, char *a_szPath, size_t a_sizetPath, bool a_blLog);
// The absolute form of a name (relative names start at the working folder; "."
// and ".." are resolved by text), computed under the process-wide full-path
// lock. Answers the length written, the size needed when the buffer is too
// small, or 0 on failure.
uint32_t LockGetFullPathName(const char *a_szName, char *a_szBuffer, uint32_t a_u32Length);
bool OsCfgIsWinXp();
bool OsCfgIsServer();
// 0 not a still-image (WIA) host; 1 both WIA modules loaded; 2 only the entry;
// VPL_FORCEWHQL replaces the number in a WIA host.
int32_t OsCfgIsWia();
bool OsCfgIsWiaDisabled();
bool OsCfgIsScannerService();
// Session-0 service situation: with a_blAny any session-0 process, without it
// only one that is neither a WIA host nor the scanner service.
bool OsCfgGetSessionFlags(bool a_blAny);
// The user whose folders the program uses (cached, never NULL). a_szRealAccount,
// when given, receives the process account when that differs (an elevated
// administrator working for the logged-on user), else empty text.
const char *OsCfgGetUserName(char *a_szRealAccount, size_t a_sizetRealAccount);
// 0, 1 or 2 from the brand's common file; 1 by default.
int32_t OsCfgGetTlsSecurityLevel();
// Kind 3: the machine's users share the folder through its group (read, write,
// enter); others may read and enter, never write. Other kinds do nothing.
int32_t OsCfgSetFolderAccess(const char *a_szPath, int32_t a_i32Kind);
// The TWAIN data source manager file; true when the file exists.
bool OsCfgGetTwainDsmPath(char *a_szPath, size_t a_sizetPath, bool a_blTwain2);
// The end pointer that configuration readers hand to number conversions.
char **OsCfgEndPtr();

// Folders of the system by id. On this platform: 1 the user's data folder
// ($XDG_DATA_HOME, or $XDG_STATE_HOME when VPL_USEUSERSFOLDERLOCAL is a
// non-zero number), 2 the desktop, 3 the home folder, 4 to 6 the same for the
// default user (/home/default), 7 machine-wide data (VPL_APPDATADIR, else
// /var/lib), 8 and 9 /opt, 10 /usr/share, 11 the system folder (/etc), 12 the
// menu entries folder.
enum EOSSPECIALFOLDER : int32_t
{
    OS_SPECIALFOLDER_APPDATA = 1,
    OS_SPECIALFOLDER_DESKTOP = 2,
    OS_SPECIALFOLDER_PROFILE = 3,
    OS_SPECIALFOLDER_DEFAULTAPPDATA = 4,
    OS_SPECIALFOLDER_DEFAULTDESKTOP = 5,
    OS_SPECIALFOLDER_DEFAULTPROFILE = 6,
    OS_SPECIALFOLDER_COMMONAPPDATA = 7,
    OS_SPECIALFOLDER_PROGRAMFILES = 8,
    OS_SPECIALFOLDER_PROGRAMFILES32 = 9,
    OS_SPECIALFOLDER_WINDOWS = 10,
    OS_SPECIALFOLDER_SYSTEM = 11,
    OS_SPECIALFOLDER_COMMONPROGRAMS = 12
};
// The buffer is zero-filled first and stays empty on any failure.
void OsCfgGetSpecialFolder(char *a_szPath, size_t a_sizetPath, EOSSPECIALFOLDER a_eosspecialfolder);
// The users-folder mode, found once per process: without a_blFull 1 only for
// per-user folders (mode exactly 1), with it the whole mode.
int32_t OsCfgUseUsersFolder(bool a_blFull);
// The same answer when the mode has been found already, else 0: for the log's
// header, which must not make the platform read files or resources.
int32_t OsCfgUseUsersFolderKnown(bool a_blFull);
// A user's application data folder (with the brand folder, and with the model
// folder too); true when it exists.
bool OsCfgGetAppDataFolder(const char *a_szUser, char *a_szPath, size_t a_sizetPath, bool a_blModel, bool a_blBrand);
