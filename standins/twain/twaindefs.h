// The TWAIN 2 types, constants, structures and triplets that the application,
// the data source manager and the simulated scanner speak, with the standard's
// published values, and the scanner maker's own extensions beside them.
// Structures use the standard's two-byte packing.
#pragma once

#include <cstdint>

typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
// Two bytes wide, unlike C++ bool, so storing through a bool pointer would set only one of the two
// bytes.
typedef uint16_t TW_BOOL;
typedef void *TW_HANDLE;
typedef void *TW_MEMREF;
// Holds 33 characters and a terminator. The even size of all four string types leaves no gap after
// them under two-byte packing.
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

// A signed 16.16 fixed-point number: the value is Whole + Frac / 65536. 200.5 is Whole 200, Frac
// 32768. Frac always adds, so -0.5 is Whole -1, Frac 32768, not Whole 0 with a negative fraction.
struct TW_FIX32
{
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

struct TW_FRAME
{
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
};

struct TW_VERSION
{
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    // Free text, 34 bytes with its terminator. It also carries TW_SIMULATION_MARKER, so rewriting
    // it can change whether the source simulates its device.
    TW_STR32 Info;
};

struct TW_IDENTITY
{
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
};

// ConType says which TWON_ layout lies behind hContainer. The handle is not a pointer to the
// container; it has to be locked before reading and unlocked afterwards.
struct TW_CAPABILITY
{
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

// Packing puts Item at offset 2 and makes the structure 6 bytes; natural alignment would give
// offset 4 and 8 bytes. ItemType, a TWTY_ value, decides how the four bytes of Item are read.
struct TW_ONEVALUE
{
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

// The one-value container for text: the characters stand in place of the 32-bit Item, again from
// offset 2, so the block is 258 bytes. Allocating it as TW_ONEVALUE would leave only 4 bytes for
// the string.
struct TW_ONEVALUE_STR255
{
    TW_UINT16 ItemType;
    TW_STR255 Item;
};

struct TW_USERINTERFACE
{
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
};

struct TW_PENDINGXFERS
{
    // Unsigned, so a count of -1, the standard's way of saying that the number is unknown, reads
    // as 65535. Test for zero or nonzero rather than for a positive signed value.
    TW_UINT16 Count;
    TW_UINT32 EOJ;
};

struct TW_SETUPMEMXFER
{
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
};

struct TW_MEMORY
{
    // Combines one owner flag with one form flag: TWMF_APPOWNS | TWMF_POINTER is 0x0009. The form
    // decides whether TheMem can be used directly or is a handle to lock first.
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
};

// Describes one delivered piece of an image, so Rows can be less than the image length. Step
// through the buffer by BytesPerRow, because rows may be padded beyond the pixel data.
struct TW_IMAGEMEMXFER
{
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
};

struct TW_IMAGEINFO
{
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

struct TW_STATUS
{
    TW_UINT16 ConditionCode;
    TW_UINT16 Data;
};

struct TW_CUSTOMDSDATA
{
    TW_UINT32 InfoLength;
    TW_HANDLE hData;
};

struct TW_DEVICEEVENT
{
    TW_UINT32 Event;
    TW_STR255 DeviceName;
    TW_UINT32 BatteryMinutes;
    TW_INT16 BatteryPercentage;
    TW_INT32 PowerSupply;
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_UINT32 FlashUsed2;
    TW_UINT32 AutomaticCapture;
    TW_UINT32 TimeBeforeFirstCapture;
    TW_UINT32 TimeBetweenCaptures;
};

// One queried item: the caller sets InfoID and the source fills in the rest. ReturnCode belongs to
// this item alone, so check it before using Item even when the whole call succeeded.
struct TW_INFO
{
    TW_UINT16 InfoID;
    TW_UINT16 ItemType;
    TW_UINT16 NumItems;
    TW_UINT16 ReturnCode;
    // Pointer-sized because it holds either a small value itself or a handle to larger data.
    // TW_INFO is therefore 16 bytes in a 64-bit build and 12 in a 32-bit one.
    uintptr_t Item;
};

struct TW_EXTIMAGEINFO
{
    TW_UINT32 NumInfos;
    // Start of a run of NumInfos entries, so sizeof covers only the first. Three entries in a
    // 64-bit build need 4 + 3 * 16 = 52 bytes, against a sizeof of 20.
    TW_INFO Info[1];
};

// Has the same parameters as DSMENTRYPROC, so a notification arrives in the form of an ordinary
// triplet.
typedef TW_UINT16 (*TW_CALLBACKPROC)(TW_IDENTITY *pOrigin, TW_IDENTITY *pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

struct TW_CALLBACK2
{
    TW_MEMREF CallBackProc;
    uintptr_t RefCon;
    TW_INT16 Message;
};

typedef TW_HANDLE (*DSM_MEMALLOCATE)(TW_UINT32 size);
typedef void (*DSM_MEMFREE)(TW_HANDLE handle);
typedef TW_MEMREF (*DSM_MEMLOCK)(TW_HANDLE handle);
typedef void (*DSM_MEMUNLOCK)(TW_HANDLE handle);

// Carries the manager's memory functions, so that handles passed between application and source
// come from one allocator. A handle must be locked, unlocked and freed through the same set that
// allocated it.
struct TW_ENTRYPOINT
{
    // The caller sets this to the structure's size before asking for the entry points: 44 bytes in
    // a 64-bit build, 24 in a 32-bit one.
    TW_UINT32 Size;
    TW_MEMREF DSM_Entry;
    DSM_MEMALLOCATE DSM_MemAllocate;
    DSM_MEMFREE DSM_MemFree;
    DSM_MEMLOCK DSM_MemLock;
    DSM_MEMUNLOCK DSM_MemUnlock;
};

#pragma pack(pop)

// The sum is 4 + 42 + 2 + 2 + 4 + 3 * 34 = 156. Without the packing, SupportedGroups would move
// from offset 50 to 52 and the size would grow to 160. No member is a pointer, so the figure holds
// for 32-bit and 64-bit builds alike.
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY keeps the standard's packed layout");

typedef TW_UINT16 (*DSMENTRYPROC)(TW_IDENTITY *pOrigin, TW_IDENTITY *pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);
// Has no pDest, since the source being called is itself the destination.
typedef TW_UINT16 (*DSENTRYPROC)(TW_IDENTITY *pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

// Data groups and the version-2 flags of SupportedGroups.
#define DG_CONTROL 0x0001
#define DG_IMAGE 0x0002
#define DG_AUDIO 0x0004
// The DF_ bits share one 32-bit field with the DG_ bits and are combined with OR: DG_CONTROL |
// DG_IMAGE | DF_APP2 is 0x20000003. Test them with a mask, not with equality.
#define DF_DSM2 0x10000000
#define DF_APP2 0x20000000
#define DF_DS2 0x40000000

// Data argument types.
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_CUSTOMDSDATA 0x000c
#define DAT_DEVICEEVENT 0x000d
#define DAT_CALLBACK 0x0010
#define DAT_STATUSUTF8 0x0011
#define DAT_CALLBACK2 0x0012
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_EXTIMAGEINFO 0x010b
#define DAT_IMAGEMEMFILEXFER 0x0402
#define DAT_ENTRYPOINT 0x0403

// Messages.
#define MSG_NULL 0x0000
// Numbers repeat between the tables: 0x0001 is also DG_CONTROL, DAT_CAPABILITY and CAP_XFERCOUNT.
// A value has meaning only in its own place in the triplet or structure.
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_DEVICEEVENT 0x0104
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702
#define MSG_REGISTER_CALLBACK 0x0902

// Return codes.
#define TWRC_SUCCESS 0
// Gives no cause by itself; the TWCC_ reason is fetched separately with DAT_STATUS, in
// TW_STATUS.ConditionCode.
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
// A good result, although it is not TWRC_SUCCESS: it marks the completed image. In a memory
// transfer, the buffer returned with it still holds the last piece of data.
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7
#define TWRC_INFONOTSUPPORTED 8
#define TWRC_DATANOTAVAILABLE 9
#define TWRC_BUSY 10
#define TWRC_SCANNERLOCKED 11

// Condition codes.
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_FILEEXISTS 17
#define TWCC_FILENOTFOUND 18
#define TWCC_NOTEMPTY 19
#define TWCC_PAPERJAM 20
#define TWCC_PAPERDOUBLEFEED 21
#define TWCC_FILEWRITEERROR 22
#define TWCC_CHECKDEVICEONLINE 23
#define TWCC_INTERLOCK 24
#define TWCC_DAMAGEDCORNER 25
#define TWCC_FOCUSERROR 26
#define TWCC_DOCTOOLIGHT 27
#define TWCC_DOCTOODARK 28
#define TWCC_NOMEDIA 29

// Item types and containers.
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000a
#define TWTY_STR128 0x000b
#define TWTY_STR255 0x000c
#define TWTY_HANDLE 0x000f
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6

// Capabilities.
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_INDICATORS 0x100b
#define CAP_DEVICEONLINE 0x100f
#define CAP_AUTOSCAN 0x1010
#define CAP_DUPLEXENABLED 0x1013
#define CAP_SERIALNUMBER 0x1024

// Transfer mechanisms, memory flags, compressions, pixel types.
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWSX_MEMFILE 4
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010
#define TWCP_NONE 0
#define TWCP_GROUP4 5
#define TWCP_JPEG 6
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2

#define TWLG_USERLOCALE 0xFFFF
#define TWCY_USA 1
// Despite the shared prefix, this and the next value are not containers: they belong in
// ProtocolMajor and ProtocolMinor of TW_IDENTITY.
#define TWON_PROTOCOLMAJOR 2
#define TWON_PROTOCOLMINOR 5

// Extended image information: the standard's items.
#define TWEI_BARCODEX 0x1200
#define TWEI_BARCODEY 0x1201
#define TWEI_BARCODETEXT 0x1202
#define TWEI_BARCODETYPE 0x1203
#define TWEI_PATCHCODE 0x1214
#define TWEI_BARCODECOUNT 0x121b
#define TWEI_BARCODECONFIDENCE 0x121c
#define TWEI_BARCODEROTATION 0x121d
#define TWEI_BARCODETEXTLENGTH 0x121e
#define TWEI_DESKEWSTATUS 0x122d
#define TWEI_SKEWORIGINALANGLE 0x122e
#define TWEI_BOOKNAME 0x1238
#define TWEI_CHAPTERNUMBER 0x1239
#define TWEI_DOCUMENTNUMBER 0x123a
#define TWEI_PAGENUMBER 0x123b
#define TWEI_CAMERA 0x123c
#define TWEI_FRAMENUMBER 0x123d
#define TWEI_FRAME 0x123e
#define TWEI_PIXELFLAVOR 0x123f
#define TWEI_ICCPROFILE 0x1240
#define TWEI_MAGDATA 0x1243
#define TWEI_MAGTYPE 0x1244
#define TWEI_PAGESIDE 0x1245
#define TWEI_FILESYSTEMSOURCE 0x1246
#define TWEI_IMAGEMERGED 0x1247
#define TWEI_MAGDATALENGTH 0x1248
#define TWEI_PAPERCOUNT 0x1249
#define TWEI_PRINTERTEXT 0x124a
#define TWEI_TWAINDIRECTMETADATA 0x124b
#define TWEI_IAFIELDA_VALUE 0x124c
#define TWEI_IAFIELDB_VALUE 0x124d
#define TWEI_IAFIELDC_VALUE 0x124e
#define TWEI_IAFIELDD_VALUE 0x124f
#define TWEI_IAFIELDE_VALUE 0x1250
#define TWEI_IALEVEL 0x1251
#define TWEI_PRINTER 0x1252
#define TWEI_BARCODETEXT2 0x1253

// The scanner maker's extensions.
#define TWRC_DS_BUSY 0x8001
#define DG_RAWSTATUS 0x1000
#define DAT_STATUSRAW 0x8001
#define DAT_PROFILES 0x8007
#define MSG_GETEXTIMAGEINFO 0x8005
#define MSG_SELECTPROFILE 0x801C
#define CAP_PAGECOUNT 0x8031
#define CAP_NOWAIT 0x8032
// The profile and raw status records are given as plain numbers rather than structures, so neither
// sizeof nor the packing checks them. Keep the name and state values below the record size when
// changing any of them.
#define TW_PROFILE_SIZE 2320
#define TW_PROFILE_ENGLISHNAME 514
#define TW_PROFILE_DISPLAYNAME 1296
#define TW_PROFILE_STATE 1810
#define TW_STATUSRAW_SIZE 280
#define TW_STATUSRAW_TEXT 16

// These go in InfoID like the standard's items but are separate numbers, even where names match:
// TWEI_PAGESIDE is 0x1245. Some also equal constants from other tables, as 0x8032 is both
// CAP_NOWAIT and TWEI_HDR_MULTIFEED.
#define TWEI_HDR_PAGESIDE 0x8001
#define TWEI_HDR_DOCUMENTCOUNT 0x8002
#define TWEI_HDR_LENGTH 0x8003
#define TWEI_HDR_LEVEL 0x8004
#define TWEI_HDR_LINELENGTH 0x8006
#define TWEI_HDR_PAGELENGTH 0x8007
#define TWEI_HDR_COMPRESSION 0x8008
#define TWEI_HDR_DATE 0x8009
#define TWEI_HDR_TIME 0x800A
#define TWEI_HDR_RESOLUTION 0x800C
#define TWEI_HDR_BITORDER 0x800D
#define TWEI_HDR_DESKEW 0x8012
#define TWEI_HDR_DESKEWANGLE 0x8013
#define TWEI_HDR_PRINTERSTRING 0x8015
#define TWEI_HDR_PRINTERINDEX 0x8016
#define TWEI_HDR_IMAGENUMBER 0x8017
#define TWEI_HDR_PAGENUMBER 0x8018
#define TWEI_HDR_PAGEIMAGENUMBER 0x8019
#define TWEI_HDR_BOOKNAME_A 0x801A
#define TWEI_HDR_BOOKNAME_B 0x801B
#define TWEI_HDR_BOOKNAME_C 0x801C
#define TWEI_HDR_BOOKNAME_D 0x801D
#define TWEI_HDR_IMAGEADDRESSSTRING 0x801E
#define TWEI_HDR_XOFFSET 0x801F
#define TWEI_HDR_YOFFSET 0x8020
#define TWEI_HDR_FEATUREPATCH 0x8021
#define TWEI_HDR_IMAGEADDRESSDEFS 0x8022
#define TWEI_HDR_DITHER 0x8028
#define TWEI_HDR_PATCHDETECTED 0x8029
#define TWEI_HDR_MULTIFEED 0x8032
#define TWEI_HDR_RAWIMAGEHEADER 0x8034
#define TWEI_HDR_LONGPAPERSEGMENT 0x8035
#define TWEI_HDR_LONGPAPERLASTSEGMENT 0x8036
#define TWEI_HDR_AUTOCOLORDETECTED 0x8037
#define TWEI_HDR_AUTOCOLORAMOUNT 0x8038
#define TWEI_HDR_AUTOCOLORTHRESHOLD 0x8039
#define TWEI_HDR_XML 0x803A
#define TWEI_HDR_DROPOUTSTATUS 0x803B
#define TWEI_HDR_BINARIZATIONQUALITY 0x803D
#define TWEI_HDR_DUALSTACKINGSTACK 0x803E
#define TWEI_HDR_PAPERDESTINATION 0x803F
#define TWEI_HDR_SLEEVETYPE 0x8040
#define TWEI_HDR_MULTIIMAGEINDEX 0x8041
#define TWEI_HDR_MULTIIMAGETOTAL 0x8042
#define TWEI_HDR_ENDOFSHEET 0x8043
#define TWEI_HDR_STAMPEDSTRING 0x8044
#define TWEI_HDR_STAMPCOUNT 0x8045

// The marker a data source finds in the application's Version.Info when it
// is to simulate its device.
#define TW_SIMULATION_MARKER "[vplsimvpl]"
