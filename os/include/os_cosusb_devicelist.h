// The device list: an ordered set of find records, its devicelist document
// (writer and reader) and the scanner service's list files.
//
// The devicelist document: a root "<devicelist>" (or "<pnplist>") with one
// "<device>" per record, or a single "<device>" fragment. The devicelist form
// marks each device "<vtscannerservice>true</vtscannerservice>"; the pnp form
// carries "<wire>", "<version>" and "<directory>" instead. Texts that may hold
// any character go into CDATA sections; a "]]>" in a value is split across two
// sections so that it never ends one early.
#pragma once

#include <cstdint>

#include "os_cosstring.h"
#include "os_cosusb_records.h"
#include "os_cosxml.h"

class COsLnk;
class COsDnsResolver;

// The buffer of one document and of every list file.
#define OS_DEVICELIST_DOCUMENTSIZE 262144
// Records answered by ParseDeviceList.
#define OS_DEVICELIST_PARSECOUNT 64

// Called for each record that DeviceFoundRemoveIfNotFound removes.
typedef void (*OsDeviceListRemoveCallback)(OsUsbFind *a_posusbfind, void *a_pvUser);

// Callbacks of the devicelist template, one exported function per name.
#define OS_DEVICELIST_CALLBACKS(X)                                                                                                          \
    X(EnterDevicelist) X(ExitDevicelist) X(EnterDevicelistDevice) X(ExitDevicelistDevice) X(EnterDevicelistDevicePnp)                     \
    X(EnterDevicelistDeviceGroup) X(EnterDevicelistDeviceDevicetype) X(EnterDevicelistDeviceModel)                                        \
    X(EnterDevicelistDeviceDevicefriendlyname) X(EnterDevicelistDeviceFlatbedintegrated) X(EnterDevicelistDeviceFolder)                   \
    X(EnterDevicelistDeviceMinimumserialnumber) X(EnterDevicelistDeviceMaximumserialnumber) X(EnterDevicelistDeviceDevicefilename)        \
    X(EnterDevicelistDeviceMdnsname) X(EnterDevicelistDeviceSimdefault)                                                                   \
    X(EnterDevicelistDeviceUsb) X(ExitDevicelistDeviceUsb) X(EnterDevicelistDeviceUsbVid) X(EnterDevicelistDeviceUsbPid)                  \
    X(EnterDevicelistDeviceUsbMfg) X(EnterDevicelistDeviceUsbMdl) X(EnterDevicelistDeviceUsbSerialnumber)                                 \
    X(EnterDevicelistDeviceUsbDevicefilename) X(EnterDevicelistDeviceUsbSpeed)                                                            \
    X(EnterDevicelistDeviceEther) X(ExitDevicelistDeviceEther) X(EnterDevicelistDeviceEtherVid) X(EnterDevicelistDeviceEtherPid)          \
    X(EnterDevicelistDeviceEtherMfg) X(EnterDevicelistDeviceEtherMdl) X(EnterDevicelistDeviceEtherSerialnumber)                           \
    X(EnterDevicelistDeviceEtherNicfriendlyname) X(EnterDevicelistDeviceEtherNicguid) X(EnterDevicelistDeviceEtherIpv4)                   \
    X(EnterDevicelistDeviceEtherMdnsname) X(EnterDevicelistDeviceEtherAdapterindex) X(EnterDevicelistDeviceEtherLockportout)              \
    X(EnterDevicelistDeviceEtherLockportin) X(EnterDevicelistDeviceEtherEventportin) X(EnterDevicelistDeviceEtherTls)                     \
    X(EnterDevicelistDeviceEtherMdnsneeded)                                                                                               \
    X(EnterDevicelistDeviceWifi) X(ExitDevicelistDeviceWifi) X(EnterDevicelistDeviceWifiVid) X(EnterDevicelistDeviceWifiPid)              \
    X(EnterDevicelistDeviceWifiMfg) X(EnterDevicelistDeviceWifiMdl) X(EnterDevicelistDeviceWifiSerialnumber)                              \
    X(EnterDevicelistDeviceWifiNicfriendlyname) X(EnterDevicelistDeviceWifiNicguid) X(EnterDevicelistDeviceWifiSsidname)                  \
    X(EnterDevicelistDeviceWifiSsidnamehex) X(EnterDevicelistDeviceWifiSsidadhoc) X(EnterDevicelistDeviceWifiIpv4)                        \
    X(EnterDevicelistDeviceWifiMdnsname) X(EnterDevicelistDeviceWifiAdapterindex) X(EnterDevicelistDeviceWifiLockportout)                 \
    X(EnterDevicelistDeviceWifiLockportin) X(EnterDevicelistDeviceWifiEventportin) X(EnterDevicelistDeviceWifiTls)                        \
    X(EnterDevicelistDeviceWifiMdnsneeded)                                                                                                \
    X(EnterDevicelistDeviceStaticip) X(ExitDevicelistDeviceStaticip) X(EnterDevicelistDeviceStaticipVid)                                  \
    X(EnterDevicelistDeviceStaticipPid) X(EnterDevicelistDeviceStaticipMfg) X(EnterDevicelistDeviceStaticipMdl)                           \
    X(EnterDevicelistDeviceStaticipSerialnumber) X(EnterDevicelistDeviceStaticipHostname) X(EnterDevicelistDeviceStaticipIpdns)           \
    X(EnterDevicelistDeviceStaticipIpv4) X(EnterDevicelistDeviceStaticipLockportout) X(EnterDevicelistDeviceStaticipLockportin)           \
    X(EnterDevicelistDeviceStaticipEventportin) X(EnterDevicelistDeviceStaticipTls)

class COsDeviceList
{
public:
    COsDeviceList();
    ~COsDeviceList();
    COsDeviceList(const COsDeviceList &) = delete;
    COsDeviceList &operator=(const COsDeviceList &) = delete;

    // Walks: "locked" answers hold the list lock; the caller calls LinkUnlock.
    bool LinkCreate(const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindAfter = nullptr, bool a_blNewHead = false);
    OsUsbFind *LinkCreateAndLock(const OsUsbFind *a_posusbfind);
    OsUsbFind *LinkGetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, bool a_blLock);
    OsUsbFind *LinkGetNext(const OsUsbFind *a_posusbfind);
    bool LinkIsEmpty();
    void LinkUnlock();
    bool LinkFree(const OsUsbFind *a_posusbfindKey, bool a_blLock);
    // Removes this very record (one handed out by a walk); the caller holds the lock.
    bool LinkRemoveItem(const OsUsbFind *a_posusbfind);
    void LinkFreeAll();
    void DeviceFoundClearAll();
    void DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfnCallback, void *a_pvUser);
    // The matching record or null; the list is locked in both cases.
    OsUsbFind *FindDevice(const char *a_szCaller, const char *a_szFile, int a_iLine, const OsUsbFind *a_posusbfindKey, bool a_blUsbFilter,
                          bool a_blVidPidOnly);
    OsUsbFind *FindDeviceMdns(const char *a_szCaller, const char *a_szFile, int a_iLine, const OsUsbFind *a_posusbfindKey);
    COsDeviceList *GetSnapshot(const EOSUSBWIRE *a_peosusbwire);
    // The number of records (takes the lock).
    uint32_t Count();

    EOSSTS Load(bool a_blAllModels, const char *a_szDocument);
    bool Parse(const char *a_szLibrary, const char *a_szDocument);
    static OsUsbFind *ParseDeviceList(const char *a_szLibrary, const char *a_szDocument);

    // The writer; see the header comment. Answers the buffer, or null.
    static char *CreateDeviceList(COsDeviceList *a_posdevicelist, bool a_blPnpForm, const OsUsbFind *a_posusbfind, char *a_szBuffer,
                                  uint64_t a_u64BufferSize, const OsUsbFind *a_posusbfindFolderFilter, bool a_blLeaveOutStatic,
                                  bool a_blChooseAddress, COsDnsResolver *a_posdnsresolver, bool a_blKeepAddress, bool a_blWritePid,
                                  bool a_blSkipUsb);

    // The scanner service's list files (its "lists" folder).
    static EOSSTS UpdateFile(const char *a_szFilename, COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFolderFilter,
                             COsDnsResolver *a_posdnsresolver, COsDeviceList *a_posdevicelistStatic, bool a_blKeepAddress,
                             bool a_blLeaveOutStatic, const char *a_szFile, int a_iLine);
    static EOSSTS ResetUserPnpLists();
    static void SetUpdateFileArmed(bool a_blArmed);
    static bool GetUpdateFileArmed();
    static bool DeviceDllUsesScannerService(const char *a_szLibrary, char **a_ppszConfig, bool *a_pblNetworkCapable, bool *a_pblNormalServiceDevice);
    static void SetSurpriseRemoval(OsUsbFind *a_posusbfind, bool a_blFlag);
    static bool IsSurpriseRemovalDue(OsUsbFind *a_posusbfind, bool *a_pblTick);

    // The reader's template callbacks.
#define OS_DEVICELIST_DECLARE(name) static EOSSTS COsDeviceList_##name(OsXmlCallback *a_posxmlcallback);
    OS_DEVICELIST_CALLBACKS(OS_DEVICELIST_DECLARE)
#undef OS_DEVICELIST_DECLARE

private:
    COsLnk *m_poslnk;
    OsUsbFind m_osusbfind;
    // The reader's dispatcher, bound to this list with its template loaded:
    // made by the first parse and kept for the next ones.
    COsXml *m_posxmlDispatch;
};

// The "lists" folder of the scanner service: <RootCommonDirectoryShared>/vtscannerservice/lists,
// made (group rights at most) when a_blCreate is set. False without a configuration.
bool OsUsbListsFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate);
// Any folder of the scanner service ("lists", "filters", "avatars") the same way.
bool OsUsbServiceFolder(const char *a_szName, char *a_szPath, uint64_t a_u64Size, bool a_blCreate);

// Makes the missing folders of a_szPath below the existing a_szBase with mode
// 0770 (less the process's umask), never following a link at or below the
// base. False when a part is a link, not a folder, or cannot be made.
bool OsUsbMakeSharedFolders(const char *a_szBase, const char *a_szPath);

// Makes a shared file (group rights at most) unless it exists; false when a
// link or anything but a plain file stands in its place.
bool PrepareSharedFileForList(const char *a_szPath);

// A serial number that may name a folder: not empty, not "." or "..", without
// "/", "\" or control characters.
bool OsUsbSerialIsSafeFolderName(const char *a_szSerial);

// The text of the first <a_szTag> element in a_szXml (up to a_u64XmlLength
// bytes), its CDATA sections unwrapped and joined; false when there is none.
bool OsUsbTagValue(const char *a_szXml, uint64_t a_u64XmlLength, const char *a_szTag, char *a_szValue, uint64_t a_u64Value);

// Appends a text to the NUL-terminated document in a_szBuffer: as it is, or
// as CDATA sections (a "]]>" split across two, characters no XML document may
// hold as "?"). False, with the document left as it was, when it does not fit.
bool OsUsbAppendXml(char *a_szBuffer, uint64_t a_u64Size, const char *a_szText, bool a_blCdata);
