// The web API channel's state block, shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os_cosjson.h"
#include "os_cosmem.h"
#include "os_coslnk.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_http.h"
#include "os_cosxml.h"

class COsFile;

struct OsUsbHttpButton
{
    int32_t lNumber;
    char szText[1024];
    char szPaperSource[32];
    char szLocation[32];
    char *pszImage; // URL-safe Base64, owned
    char szProgram[512];
};

// An item of the reply lists.
struct OsUsbHttpReply
{
    int32_t lStatus;
    char *pszText; // owned
};

struct OsUsbHttpState
{
    OsUsbFind osusbfind;
    COsSocket *possocket;
    COsXml *posxml;
    bool bPassive;
    COsFile *posfileButtons;
    char szButtonsFolder[512];
    char szButtonsName[64];
    char szButtonsPath[512];
    uint16_t u16ButtonsChecksum;
    char szPi[512];
    char szPistatus[512];
    char szPifilterset[512];
    char szInquiry[512];
    char szFilter[512];
    char szEvents[512];
    char szFiltersFolder[512];
    COsLnk *plnkSolicited;
    COsLnk *plnkUnsolicited;
    char szTestFolder[512];
    OsUsbHttpTrace pfnTrace;
    char *pszEventButtons;
    char szDisplayImagePath[512];
    char *pszDisplayImage;
    char szDisplayString[1024];
    char szSecurityPin[16];
    OsUsbHttpButton buttonCurrent;
    OsUsbHttpButton aButtons[32];
    std::atomic<bool> bReregister;
    uint32_t u32MaxButtons;
    char szLoggedOn[16];
    char szUserState[16];
    char szUsername[256];
    bool bMonitoringReported;
    char szPcid[64];
    std::atomic<uint32_t> u32EventSeqNum;
    char szServer[256];
    COsThread *posthreadMonitor;
    std::atomic<int32_t> lMonitorState;
    bool bStarted;
    COsThread *posthreadEvent;
    std::atomic<int32_t> lEventState;
    char szPnpList[512];
    char szDeviceList[4096];
    char szOpenDescription[4096];
    OsSpinLock lockRequest;
    // One packet (with its termination packet) on the pipe at a time, the
    // long poll's included; taken only for the write, never for a reply.
    std::mutex mutexWrite;
    std::condition_variable cvWrite;
    bool bWriting;
    OsSpinLock lockRegister;
    OsSpinLock lockUser; // the user texts, written by callers, read by the threads
    OsWebApiStatus oswebapistatusSaved;
    std::atomic<bool> bStopping;
    // The HTTP pair on USB, and its maximum packet size's version code.
    COsUsbHttpWire *poswire;
    int32_t eosusbversion;
    bool bUsbOpen;
    // The .buttons file may name programs and pictures (its owner and rights).
    bool bButtonsTrusted;
};

// Frees a block of the memory manager that may be null.
#define OSMEMFREEIF(ptr)   \
    do                     \
    {                      \
        if (ptr)           \
            OSMEMFREE(ptr); \
    } while (false)

// Takes the channel's turn to write one packet within *a_pi32TimeoutMs (-1:
// no limit), which then holds what is left of it for the write. Once the
// channel stops only an unregistration (kind "8") is written, so nothing goes
// out after the stop's own. 0 (give the turn back with OsUsbHttpWriteEnd), 5
// when the turn did not come in time, 8 when stopping.
EOSSTS OsUsbHttpWriteBegin(OsUsbHttpState *a_pstate, uint8_t a_u8Kind, int32_t *a_pi32TimeoutMs);
void OsUsbHttpWriteEnd(OsUsbHttpState *a_pstate);

// Configuration helpers of the channel's files.
int32_t OsUsbHttpCfgLong(uint32_t a_u32Tag, int32_t a_i32Default);
const char *OsUsbHttpCfgText(uint32_t a_u32Tag);
// The service's "filters" folder (made when asked); false without a configuration.
bool OsUsbHttpFiltersFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate);
// Takes the sequence number of a reply ("Registered.EventSeqNum" or
// "EventSeqNum"; "skip" leaves it), logging with the prefix.
void OsUsbHttpTakeEventSeqNum(OsUsbHttpState *a_pstate, const char *a_szText, const char *a_szPrefix);
// Writes a small file of the channel ("pcid.txt", ".pistatus", ".events", ".inquiry").
EOSSTS OsUsbHttpWriteText(const char *a_szPath, const char *a_szText, int32_t a_i32TimeoutMs);
void OsUsbHttpNameFiles(OsUsbHttpState *p, const char *a_szModel);
