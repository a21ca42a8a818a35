// Opening a device the way a caller that found it does: the open description
// names the device layer's record of the device (its pvHandle), which the
// tests make from the find record they build themselves.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>

#include "os_cosusb.h"

// A record of the device a_osusbfind describes, kept for the life of the program.
inline OsUsbInfo *TestUsbRecord(const OsUsbFind &a_osusbfind)
{
    static std::mutex s_mutex;
    static std::deque<OsUsbInfo> s_deque;
    std::lock_guard<std::mutex> lock(s_mutex);
    OsUsbInfo &osusbinfo = s_deque.emplace_back();
    memset((void *)&osusbinfo, 0, sizeof(osusbinfo));
    osusbinfo.osusbfind = a_osusbfind;
    osusbinfo.osusbfind.pvHandle = &osusbinfo;
    for (intptr_t &h : osusbinfo.ahPipe)
        h = -1;
    return &osusbinfo;
}

// Open with the description's own find record as the device found.
inline EOSSTS OpenFound(COsUsb &a_osusb, OsUsbOpen &a_osusbopen, uint8_t a_blLock = 1)
{
    a_osusbopen.pvHandle = TestUsbRecord(a_osusbopen.osusbfind);
    return a_osusb.Open(&a_osusbopen, a_blLock);
}
