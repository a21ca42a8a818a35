// What the simulated scanner answers, whatever face it shows (network sockets
// or USB pipes): the resource lock exchange with its scripted replies, the
// page pattern, the 16-byte socket header, and the script commands that steer
// them. Each face keeps one VsimLockScript under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

struct VsimLockScript
{
    int iBusy = 0;
    int iWakingTimes = 0, iWakingCount = 0, iWakingMax = 0, iWakingStep = 1;
    bool blNotOwner = false, blGarbage = false;
    std::string strVid, strPid;
    int iLockId = 100;
    std::string strLockMode = "normal";
    // Pipes listed in the inquiry's reply, in this order, with their ports.
    std::vector<std::string> vecOrder = {"bulkin", "bulkout", "mgrin", "mgrout", "interrupt"};
    int iReadTimeout = 30;
    // Counters.
    int iLocks = 0, iUnlocks = 0, iInquiries = 0, iPlain = 0;
    std::vector<std::string> vecRequests;
};

// The reply document to one request written on the lock-out pipe. a_mapPort
// gives the port of each pipe of the inquiry (a USB face passes none).
std::string VsimLockReply(VsimLockScript &a_script, const std::string &a_strRequest, const std::map<std::string, int> &a_mapPort);

// A lock script command (busy, waking, notowner, garbage, vid, lockid,
// lockmode, readtimeout, order, stats, request); false when a_strVerb is not
// one. a_pstrAnswer receives the answer line ("ok" or the asked text).
bool VsimLockCommand(VsimLockScript &a_script, const std::string &a_strVerb, std::istream &a_in, std::string *a_pstrAnswer);

// LENGTH bytes of the page pattern every face sends.
std::string VsimPattern(size_t a_size);

// The 16-byte little-endian header of a network message.
void VsimPutHeader(unsigned char *a_pu8, uint32_t a_u32Length, uint16_t a_u16HeaderLength, uint32_t a_u32LockId);

// Serves one control connection: each line is a command, each answer one
// line; the connection is closed at its end.
void VsimServeControl(int a_fd, const std::function<std::string(const std::string &)> &a_fnCommand);
