// Opening a device the way a caller that found it does: the open description
// names the device layer's record of the device (its pvHandle), which the
// tests make from the find record they build themselves.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "os_cosusb.h"
#include "os_cosusb_impl.h"
#include "testutil.h"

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

// The full close of a session: the log's closing lines, the reader stopped and
// the record let go.
inline void ExpectClosedForGood(COsUsb &a_osusb, const LogCapture &a_logcapture)
{
    EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Close(0, "session", 2));
    for (const char *szLine : {"usb>>> closing osusb...0 <session@2>", "usb>>> closing osusb (DeviceUnlock)...", "usb>>> closing osusb: stop the interrupt thread...",
                               "usb>>> closing osusb: we are completely closed..."})
        EXPECT_TRUE(a_logcapture.Contains(szLine)) << szLine;
    const OsUsbState *pstate = a_osusb.GetImpl()->State();
    EXPECT_EQ(0, pstate->lIsOpen.load());
    EXPECT_EQ(nullptr, pstate->posusbinterruptthread);
    EXPECT_EQ(nullptr, pstate->posusbinfo);
}
