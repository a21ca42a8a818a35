// The simulated scanner's USB face on a bus emulated by umockdev, and the
// runner that starts programs on that bus.
//
//   vsimusbscanner --control SOCKET [--vid HEX --pid HEX] [--serial TEXT]
//                  [--bcd HEX] [-- PROGRAM ARGUMENTS...]
//
// It builds a umockdev testbed holding one USB 2.0 device (sysfs attributes,
// udev properties, the usbfs node "/dev/bus/usb/001/004") and answers the
// node's usbfs ioctls itself: capabilities, connection info, claim and release
// of interfaces (one open file per interface, as usbfs keeps it), clear halt,
// reset, and URBs submitted, reaped and discarded on these pipes:
//
//   interface 0: 0x01 bulk-out, 0x82 bulk-in, 0x03 lock-out, 0x84 lock-in,
//                0x85 image (front) in
//   interface 1: 0x87 interrupt-in, 0x08 HTTP-out, 0x89 HTTP-in
//
// A document written on the lock-out pipe is answered on the lock-in pipe with
// the network face's lock exchange (vsimprotocol). Pages are queued on the
// bulk-in and image pipes, button presses on the interrupt pipe. What is
// written on the HTTP-out pipe goes, a whole packet at a time (8-byte header),
// to the web API module (vsimwebapi, the network face's too), whose reply
// packet comes back on the HTTP-in pipe, followed by a zero-length packet
// when it fills its last packet. Control transfers answer the standard
// descriptor requests and the vendor request 0xC0 0x05, which echoes its setup
// packet.
//
// With a program after "--" the scanner runs it in the testbed (the umockdev
// preload library in LD_PRELOAD, UMOCKDEV_DIR set, VSIMUSB_CONTROL naming the
// control socket, VSIMUSB_NODE the usbfs node, VSIMUSB_SYSPATH the sysfs
// path) and ends with its exit status. Without one it runs until "quit".
//
// Control socket commands, one a line, one answer line each: the lock
// commands of vsimprotocol | page PIPE LENGTH | pages PIPE LENGTH COUNT |
// button N | interrupt HEXBYTES | raw PIPE HEXBYTES | unplug | replug |
// stall PIPE | reset |
// webapi ARGUMENTS (the web API module's commands) | firewire add|remove |
// wait bulkout|locks|unlocks|submits|claims N | stats | node | quit
// PIPE is bulkin, image, lockin, interrupt or httpin.
#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "usbpreload.h"
#include "vsimprotocol.h"
#include "vsimwebapi.h"

namespace
{
struct Endpoint
{
    uint8_t bAddress;
    uint8_t bAttributes; // 2 bulk, 3 interrupt
    uint16_t wMaxPacket;
    uint8_t bInterval;
    uint8_t bInterface;
    const char *szName;
};

const Endpoint s_aendpoint[] = {
    {0x01, 2, 512, 0, 0, "bulkout"}, {0x82, 2, 512, 0, 0, "bulkin"},   {0x03, 2, 512, 0, 0, "lockout"}, {0x84, 2, 512, 0, 0, "lockin"},
    {0x85, 2, 512, 0, 0, "image"},   {0x87, 3, 64, 4, 1, "interrupt"}, {0x08, 2, 512, 0, 1, "httpout"}, {0x89, 2, 512, 0, 1, "httpin"},
};

// One URB a client submitted, kept until it is reaped.
struct Urb
{
    UMockdevIoctlClient *pclient;
    UMockdevIoctlData *pdataUrb; // the client's usbdevfs_urb, resolved
    UMockdevIoctlData *pdataBuffer;
    gulong ulAddress;            // the URB's address in the client
    uint8_t bType;
    uint8_t bEndpoint;
    size_t sizeFilled;           // bytes of an IN transfer already filled
};

struct Client
{
    std::deque<Urb *> dequeDone;        // completed, waiting to be reaped
    UMockdevIoctlClient *pclientReaping = nullptr; // a reap waiting for a completion
    guint uTimer = 0;                               // ends a non-blocking reap's wait
};

struct Face
{
    std::mutex mutex; // guards everything the control thread reads
    std::condition_variable cv;
    VsimLockScript script;
    // IN data by endpoint: transfers, each ended by a short or zero-length packet.
    std::map<uint8_t, std::deque<std::string>> mapIn;
    std::map<uint8_t, std::deque<Urb *>> mapPending; // IN URBs waiting for data, by endpoint
    std::map<UMockdevIoctlClient *, Client> mapClient;
    std::map<uint8_t, UMockdevIoctlClient *> mapClaim; // interface -> owner
    std::map<uint8_t, bool> mapHalt;
    bool blPlugged = true;
    long long llBulkOut = 0, llSubmits = 0, llControl = 0;
    std::string strLastControl;
    // Testbed.
    UMockdevTestbed *ptestbed = nullptr;
    UMockdevIoctlBase *phandler = nullptr;
    std::string strSysPath, strNode;
    int iVid = 0x1d6b, iPid = 0x0a01, iBcd = 0x0100;
    std::string strSerial = "VS0001";
    int iDevNum = 4;
} s_face;

// The largest request packet the HTTP pair takes.
constexpr uint32_t kHttpPacketLimit = 1u << 20;

// The web API behind the HTTP pair, the same module as the network face's.
vsim::CWebApi s_webapi;
std::string s_strHttpOut;   // request bytes until a whole packet has come
long long s_llZeroOut = 0;  // zero-length transfers written on the HTTP-out pipe

void DropClient(UMockdevIoctlClient *a_pclient);

std::string Descriptors()
{
    std::string str;
    auto put = [&str](std::initializer_list<int> list) {
        for (int i : list)
            str.push_back((char)i);
    };
    put({18, 1, 0x00, 0x02, 0, 0, 0, 64, s_face.iVid & 0xFF, s_face.iVid >> 8, s_face.iPid & 0xFF, s_face.iPid >> 8, s_face.iBcd & 0xFF, s_face.iBcd >> 8, 1, 2, 3,
         1});
    const size_t sizeConfig = str.size();
    put({9, 2, 0, 0, 2, 1, 0, 0xC0, 50});
    for (int iInterface = 0; iInterface < 2; iInterface++)
    {
        int iCount = 0;
        for (const Endpoint &endpoint : s_aendpoint)
            iCount += endpoint.bInterface == iInterface;
        put({9, 4, iInterface, 0, iCount, 0xFF, 0xFF, 0xFF, 0});
        for (const Endpoint &endpoint : s_aendpoint)
            if (endpoint.bInterface == iInterface)
                put({7, 5, endpoint.bAddress, endpoint.bAttributes, endpoint.wMaxPacket & 0xFF, endpoint.wMaxPacket >> 8, endpoint.bInterval});
    }
    const size_t sizeTotal = str.size() - sizeConfig;
    str[sizeConfig + 2] = (char)(sizeTotal & 0xFF);
    str[sizeConfig + 3] = (char)(sizeTotal >> 8);
    return str;
}

std::string StringDescriptor(int a_iIndex)
{
    std::string strText;
    if (a_iIndex == 0)
        return std::string("\x04\x03\x09\x04", 4);
    strText = a_iIndex == 1 ? "Vellum" : a_iIndex == 2 ? "Sim USB 100" : a_iIndex == 3 ? s_face.strSerial : "";
    if (strText.empty())
        return "";
    std::string str;
    str.push_back((char)(2 + 2 * strText.size()));
    str.push_back(3);
    for (char ch : strText)
    {
        str.push_back(ch);
        str.push_back(0);
    }
    return str;
}

const Endpoint *FindEndpoint(uint8_t a_bAddress)
{
    for (const Endpoint &endpoint : s_aendpoint)
        if (endpoint.bAddress == a_bAddress)
            return &endpoint;
    return nullptr;
}

uint8_t EndpointOf(const std::string &a_strName)
{
    for (const Endpoint &endpoint : s_aendpoint)
        if (a_strName == endpoint.szName)
            return endpoint.bAddress;
    return 0;
}

// Fills the URB's status and count (the buffer was filled already) and hands
// it to its client's completed list, waking a blocking reap.
void Complete(Urb *a_purb, int a_iStatus, int a_iActual)
{
    usbdevfs_urb *pusb = (usbdevfs_urb *)a_purb->pdataUrb->data;
    pusb->status = a_iStatus;
    pusb->actual_length = a_iActual;
    Client &client = s_face.mapClient[a_purb->pclient];
    if (client.pclientReaping)
    {
        UMockdevIoctlClient *pclientReaping = client.pclientReaping;
        client.pclientReaping = nullptr;
        if (client.uTimer)
            g_source_remove(client.uTimer);
        client.uTimer = 0;
        UMockdevIoctlData *parg = umockdev_ioctl_client_get_arg(pclientReaping);
        UMockdevIoctlData *pptr = umockdev_ioctl_data_resolve(parg, 0, sizeof(void *), nullptr);
        umockdev_ioctl_data_set_ptr(pptr, 0, a_purb->pdataUrb);
        umockdev_ioctl_client_complete(pclientReaping, 0, 0);
        g_object_unref(a_purb->pdataUrb);
        g_object_unref(a_purb->pclient);
        delete a_purb;
        return;
    }
    client.dequeDone.push_back(a_purb);
}

// Moves queued IN data into the endpoint's waiting URBs: a URB ends when it
// is full or a transfer ends (a short or zero-length packet).
void Serve(uint8_t a_bEndpoint)
{
    std::deque<std::string> &dequeIn = s_face.mapIn[a_bEndpoint];
    std::deque<Urb *> &dequePending = s_face.mapPending[a_bEndpoint];
    while (!dequePending.empty() && !dequeIn.empty())
    {
        Urb *purb = dequePending.front();
        if (!umockdev_ioctl_client_get_connected(purb->pclient))
        {
            // Its file is gone: the data go to the next reader.
            dequePending.pop_front();
            g_object_unref(purb->pdataUrb);
            g_object_unref(purb->pclient);
            delete purb;
            continue;
        }
        usbdevfs_urb *pusb = (usbdevfs_urb *)purb->pdataUrb->data;
        std::string &strHead = dequeIn.front();
        const size_t sizeRoom = (size_t)pusb->buffer_length - purb->sizeFilled;
        const size_t sizeTake = std::min(sizeRoom, strHead.size());
        if (sizeTake)
        {
            memcpy(purb->pdataBuffer->data + purb->sizeFilled, strHead.data(), sizeTake);
            purb->sizeFilled += sizeTake;
            strHead.erase(0, sizeTake);
        }
        const bool blTransferEnded = strHead.empty();
        if (blTransferEnded)
            dequeIn.pop_front();
        if (blTransferEnded || purb->sizeFilled == (size_t)pusb->buffer_length)
        {
            dequePending.pop_front();
            Complete(purb, 0, (int)purb->sizeFilled);
        }
    }
}

void QueueIn(uint8_t a_bEndpoint, const std::string &a_str)
{
    s_face.mapIn[a_bEndpoint].push_back(a_str);
    Serve(a_bEndpoint);
}

// A standard or vendor control request; answers the IN data or a stall (-EPIPE).
int Control(const uint8_t *a_pu8Setup, uint8_t *a_pu8Data, size_t a_sizeData, int *a_piActual)
{
    const uint8_t bType = a_pu8Setup[0], bRequest = a_pu8Setup[1];
    const int iValue = a_pu8Setup[2] | (a_pu8Setup[3] << 8);
    const int iLength = a_pu8Setup[6] | (a_pu8Setup[7] << 8);
    std::string strAnswer;
    *a_piActual = 0;
    s_face.llControl++;
    s_face.strLastControl.clear();
    for (int i = 0; i < 8; i++)
    {
        char sz[4];
        snprintf(sz, sizeof(sz), "%02x", a_pu8Setup[i]);
        s_face.strLastControl += sz;
    }
    if (bType == 0x80 && bRequest == 6)
    {
        const int iKind = iValue >> 8, iIndex = iValue & 0xFF;
        const std::string strAll = Descriptors();
        if (iKind == 1)
            strAnswer = strAll.substr(0, 18);
        else if (iKind == 2 && iIndex == 0)
            strAnswer = strAll.substr(18);
        else if (iKind == 3)
            strAnswer = StringDescriptor(iIndex);
        if (strAnswer.empty())
            return -EPIPE;
    }
    else if (bType == 0x80 && bRequest == 0)
        strAnswer = std::string("\x01\x00", 2); // self-powered
    else if (bType == 0x80 && bRequest == 8)
        strAnswer = "\x01";
    else if ((bType & 0x80) == 0 && (bRequest == 9 || bRequest == 11 || bRequest == 1 || bRequest == 3))
        return 0; // set configuration or interface, clear or set feature
    else if (bType == 0xC0 && bRequest == 5)
        strAnswer.assign((const char *)a_pu8Setup, 8);
    else
        return -EPIPE;
    const size_t sizeCopy = std::min({strAnswer.size(), a_sizeData, (size_t)iLength});
    memcpy(a_pu8Data, strAnswer.data(), sizeCopy);
    *a_piActual = (int)sizeCopy;
    return 0;
}

// An OUT transfer arrived on a_bEndpoint.
void Out(uint8_t a_bEndpoint, const std::string &a_str, bool a_blZeroPacket)
{
    if (a_bEndpoint == 0x01)
    {
        s_face.llBulkOut += (long long)a_str.size();
    }
    else if (a_bEndpoint == 0x03)
    {
        const std::string strReply = VsimLockReply(s_face.script, a_str, {});
        QueueIn(0x84, strReply);
    }
    else if (a_bEndpoint == 0x08)
    {
        if (a_str.empty() || a_blZeroPacket)
            s_llZeroOut++;
        s_strHttpOut += a_str;
        // A packet is whole when its length field's count of bytes is here;
        // the web API answers on a thread of its own, since a long poll waits.
        while (s_strHttpOut.size() >= 8)
        {
            const uint32_t u32Length = (uint8_t)s_strHttpOut[0] | ((uint8_t)s_strHttpOut[1] << 8) | ((uint8_t)s_strHttpOut[2] << 16) |
                                       ((uint32_t)(uint8_t)s_strHttpOut[3] << 24);
            // A length below the header's or beyond any request is no packet:
            // what came is handed on whole, and the module refuses it.
            const size_t sizePacket = (u32Length < 8 || u32Length > kHttpPacketLimit) ? s_strHttpOut.size() : (size_t)u32Length;
            if (s_strHttpOut.size() < sizePacket)
                break;
            const std::string strPacket = s_strHttpOut.substr(0, sizePacket);
            s_strHttpOut.erase(0, sizePacket);
            std::thread([strPacket] {
                const std::string strReply = s_webapi.HandleUsbPacket(strPacket);
                if (strReply.empty())
                    return; // a dropped request: nothing comes back
                auto *pstr = new std::string(strReply);
                g_main_context_invoke(
                    nullptr,
                    [](gpointer a_pv) -> gboolean {
                        std::string *pstrReply = (std::string *)a_pv;
                        std::lock_guard<std::mutex> lock(s_face.mutex);
                        QueueIn(0x89, *pstrReply);
                        // A reply that fills its last packet is ended by a zero-length packet.
                        if (!pstrReply->empty() && pstrReply->size() % 512 == 0)
                            QueueIn(0x89, std::string());
                        s_face.cv.notify_all();
                        delete pstrReply;
                        return G_SOURCE_REMOVE;
                    },
                    pstr);
            }).detach();
        }
    }
    s_face.cv.notify_all();
}

gboolean HandleSubmit(UMockdevIoctlClient *a_pclient, UMockdevIoctlData *a_parg)
{
    UMockdevIoctlData *pdataUrb = umockdev_ioctl_data_resolve(a_parg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!pdataUrb)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, EFAULT);
        return TRUE;
    }
    usbdevfs_urb *pusb = (usbdevfs_urb *)pdataUrb->data;
    if (!s_face.blPlugged)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, ENODEV);
        return TRUE;
    }
    if (pusb->buffer_length < 0)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
        return TRUE;
    }
    UMockdevIoctlData *pdataBuffer = umockdev_ioctl_data_resolve(pdataUrb, offsetof(usbdevfs_urb, buffer), (gsize)pusb->buffer_length, nullptr);
    if (!pdataBuffer && pusb->buffer_length > 0)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, EFAULT);
        return TRUE;
    }
    // The URB's address in the client is what a discard names.
    Urb *purb = new Urb{a_pclient, (UMockdevIoctlData *)g_object_ref(pdataUrb), pdataBuffer, pdataUrb->client_addr, pusb->type, pusb->endpoint, 0};
    g_object_ref(a_pclient);
    s_face.llSubmits++;
    if (pusb->type == USBDEVFS_URB_TYPE_CONTROL)
    {
        if (pusb->buffer_length < 8)
        {
            umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
            g_object_unref(purb->pdataUrb);
            g_object_unref(a_pclient);
            delete purb;
            return TRUE;
        }
        int iActual = 0;
        const int iStatus = Control(pdataBuffer->data, pdataBuffer->data + 8, (size_t)pusb->buffer_length - 8, &iActual);
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        Complete(purb, iStatus, iActual);
        s_face.cv.notify_all();
        return TRUE;
    }
    const Endpoint *pendpoint = FindEndpoint(pusb->endpoint);
    if (!pendpoint)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, ENOENT);
        g_object_unref(purb->pdataUrb);
        g_object_unref(a_pclient);
        delete purb;
        return TRUE;
    }
    // usbfs refuses I/O on an interface the file has not claimed.
    const auto itClaim = s_face.mapClaim.find(pendpoint->bInterface);
    if (itClaim == s_face.mapClaim.end() || itClaim->second != a_pclient)
    {
        umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
        g_object_unref(purb->pdataUrb);
        g_object_unref(a_pclient);
        delete purb;
        return TRUE;
    }
    umockdev_ioctl_client_complete(a_pclient, 0, 0);
    if (s_face.mapHalt[pusb->endpoint])
    {
        Complete(purb, -EPIPE, 0);
    }
    else if (pusb->endpoint & 0x80)
    {
        s_face.mapPending[pusb->endpoint].push_back(purb);
        Serve(pusb->endpoint);
    }
    else
    {
        const std::string str(pdataBuffer ? (const char *)pdataBuffer->data : "", (size_t)pusb->buffer_length);
        Complete(purb, 0, pusb->buffer_length);
        Out(pusb->endpoint, str, (pusb->flags & USBDEVFS_URB_ZERO_PACKET) != 0);
    }
    s_face.cv.notify_all();
    return TRUE;
}

// A reap finds nothing: libusb polls the node, which on the testbed is always
// ready, so a non-blocking reap that finds nothing is answered "again" only
// after a short wait that any completion ends early; the client would spin
// otherwise.
constexpr guint kReapWaitMs = 5;

void Reap(UMockdevIoctlClient *a_pclient, UMockdevIoctlData *a_parg, bool a_blBlock)
{
    Client &client = s_face.mapClient[a_pclient];
    if (client.dequeDone.empty())
    {
        if (!s_face.blPlugged)
        {
            umockdev_ioctl_client_complete(a_pclient, -1, ENODEV);
            return;
        }
        client.pclientReaping = (UMockdevIoctlClient *)g_object_ref(a_pclient);
        if (!a_blBlock)
        {
            client.uTimer = g_timeout_add(
                kReapWaitMs,
                [](gpointer a_pv) -> gboolean {
                    std::lock_guard<std::mutex> lock(s_face.mutex);
                    auto it = s_face.mapClient.find((UMockdevIoctlClient *)a_pv);
                    if (it != s_face.mapClient.end() && it->second.pclientReaping)
                    {
                        UMockdevIoctlClient *pclient = it->second.pclientReaping;
                        it->second.pclientReaping = nullptr;
                        it->second.uTimer = 0;
                        umockdev_ioctl_client_complete(pclient, -1, s_face.blPlugged ? EAGAIN : ENODEV);
                        g_object_unref(pclient);
                    }
                    return G_SOURCE_REMOVE;
                },
                a_pclient);
        }
        return;
    }
    Urb *purb = client.dequeDone.front();
    client.dequeDone.pop_front();
    if (getenv("VSIMUSB_DEBUG"))
        fprintf(stderr, "vsimusbscanner: reap %lx status %d\n", purb->ulAddress, ((usbdevfs_urb *)purb->pdataUrb->data)->status);
    UMockdevIoctlData *pptr = umockdev_ioctl_data_resolve(a_parg, 0, sizeof(void *), nullptr);
    umockdev_ioctl_data_set_ptr(pptr, 0, purb->pdataUrb);
    umockdev_ioctl_client_complete(a_pclient, 0, 0);
    g_object_unref(purb->pdataUrb);
    g_object_unref(purb->pclient);
    delete purb;
}

// Ends every pending URB of a client (or of all clients) on an endpoint (0: all) with a_iStatus.
void KillPending(UMockdevIoctlClient *a_pclient, uint8_t a_bEndpoint, int a_iStatus)
{
    for (auto &entry : s_face.mapPending)
    {
        if (a_bEndpoint && entry.first != a_bEndpoint)
            continue;
        std::deque<Urb *> dequeKeep;
        for (Urb *purb : entry.second)
        {
            if (a_pclient && purb->pclient != a_pclient)
                dequeKeep.push_back(purb);
            else
                Complete(purb, a_iStatus, (int)purb->sizeFilled);
        }
        entry.second.swap(dequeKeep);
    }
}

gboolean HandleDiscard(UMockdevIoctlClient *a_pclient, UMockdevIoctlData *a_parg)
{
    const gulong ulAddress = *(gulong *)a_parg->data;
    for (auto &entry : s_face.mapPending)
    {
        for (auto it = entry.second.begin(); it != entry.second.end(); ++it)
        {
            if ((*it)->pclient == a_pclient && (*it)->ulAddress == ulAddress)
            {
                Urb *purb = *it;
                entry.second.erase(it);
                if (getenv("VSIMUSB_DEBUG"))
                    fprintf(stderr, "vsimusbscanner: discard %lx\n", ulAddress);
                umockdev_ioctl_client_complete(a_pclient, 0, 0);
                Complete(purb, -ENOENT, (int)purb->sizeFilled);
                s_face.cv.notify_all();
                return TRUE;
            }
        }
    }
    // Completed already: the URB waits for its reap.
    umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
    return TRUE;
}

void ClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer)
{
    if (getenv("VSIMUSB_DEBUG"))
        fprintf(stderr, "vsimusbscanner: connected %p\n", (void *)a_pclient);
}

gboolean HandleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer)
{
    std::lock_guard<std::mutex> lock(s_face.mutex);
    const gulong ulRequest = umockdev_ioctl_client_get_request(a_pclient);
    UMockdevIoctlData *parg = umockdev_ioctl_client_get_arg(a_pclient);
    if (getenv("VSIMUSB_DEBUG"))
        fprintf(stderr, "vsimusbscanner: ioctl %p %lx arg=%lx len=%d\n", (void *)a_pclient, ulRequest, parg->data_len >= 8 ? *(gulong *)parg->data : 0, parg->data_len);
    auto u32Arg = [&](uint32_t *a_pu32) -> bool {
        UMockdevIoctlData *p = umockdev_ioctl_data_resolve(parg, 0, 4, nullptr);
        if (!p)
            return false;
        memcpy(a_pu32, p->data, 4);
        return true;
    };
    uint32_t u32 = 0;
    switch (ulRequest)
    {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *p = umockdev_ioctl_data_resolve(parg, 0, 4, nullptr);
        const uint32_t u32Caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        if (p)
            memcpy(p->data, &u32Caps, 4);
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData *p = umockdev_ioctl_data_resolve(parg, 0, sizeof(usbdevfs_connectinfo), nullptr);
        if (p)
        {
            usbdevfs_connectinfo info = {(unsigned)s_face.iDevNum, 0};
            memcpy(p->data, &info, sizeof(info));
        }
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GET_SPEED:
        umockdev_ioctl_client_complete(a_pclient, 3 /* high speed */, 0);
        return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        umockdev_ioctl_client_complete(a_pclient, -1, ENODATA);
        return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        if (ulRequest == USBDEVFS_DISCONNECT_CLAIM)
        {
            UMockdevIoctlData *p = umockdev_ioctl_data_resolve(parg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
            u32 = p ? ((usbdevfs_disconnect_claim *)p->data)->interface : 99;
        }
        else if (!u32Arg(&u32))
            u32 = 99;
        if (!s_face.blPlugged)
            umockdev_ioctl_client_complete(a_pclient, -1, ENODEV);
        else if (u32 > 1)
            umockdev_ioctl_client_complete(a_pclient, -1, ENOENT);
        else
        {
            // umockdev does not report every file that closes: an owner whose
            // file is gone (closed, or its process ended) loses its claim here.
            auto itOwner = s_face.mapClaim.find((uint8_t)u32);
            if (itOwner != s_face.mapClaim.end() && itOwner->second != a_pclient && !umockdev_ioctl_client_get_connected(itOwner->second))
                DropClient(itOwner->second);
            itOwner = s_face.mapClaim.find((uint8_t)u32);
            if (itOwner != s_face.mapClaim.end() && itOwner->second != a_pclient)
            {
                umockdev_ioctl_client_complete(a_pclient, -1, EBUSY);
                s_face.cv.notify_all();
                return TRUE;
            }
            if (itOwner == s_face.mapClaim.end())
                s_face.mapClaim[(uint8_t)u32] = (UMockdevIoctlClient *)g_object_ref(a_pclient);
            umockdev_ioctl_client_complete(a_pclient, 0, 0);
        }
        s_face.cv.notify_all();
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
        if (!u32Arg(&u32) || !s_face.mapClaim.count((uint8_t)u32) || s_face.mapClaim[(uint8_t)u32] != a_pclient)
            umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
        else
        {
            // Releasing an interface ends its pending transfers.
            for (const Endpoint &endpoint : s_aendpoint)
                if (endpoint.bInterface == u32)
                    KillPending(a_pclient, endpoint.bAddress, -ENOENT);
            g_object_unref(s_face.mapClaim[(uint8_t)u32]);
            s_face.mapClaim.erase((uint8_t)u32);
            umockdev_ioctl_client_complete(a_pclient, 0, 0);
        }
        s_face.cv.notify_all();
        return TRUE;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        if (u32Arg(&u32))
            s_face.mapHalt[(uint8_t)u32] = false;
        umockdev_ioctl_client_complete(a_pclient, s_face.blPlugged ? 0 : -1, s_face.blPlugged ? 0 : ENODEV);
        return TRUE;
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(a_pclient, s_face.blPlugged ? 0 : -1, s_face.blPlugged ? 0 : ENODEV);
        return TRUE;
    case USBDEVFS_SUBMITURB:
        return HandleSubmit(a_pclient, parg);
    case USBDEVFS_DISCARDURB:
        return HandleDiscard(a_pclient, parg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        Reap(a_pclient, parg, ulRequest == USBDEVFS_REAPURB);
        return TRUE;
    case USBDEVFS_CONTROL: {
        UMockdevIoctlData *p = umockdev_ioctl_data_resolve(parg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
        if (!p)
        {
            umockdev_ioctl_client_complete(a_pclient, -1, EFAULT);
            return TRUE;
        }
        usbdevfs_ctrltransfer *pctrl = (usbdevfs_ctrltransfer *)p->data;
        uint8_t au8Setup[8] = {pctrl->bRequestType, pctrl->bRequest, (uint8_t)pctrl->wValue, (uint8_t)(pctrl->wValue >> 8),
                               (uint8_t)pctrl->wIndex, (uint8_t)(pctrl->wIndex >> 8), (uint8_t)pctrl->wLength, (uint8_t)(pctrl->wLength >> 8)};
        UMockdevIoctlData *pdata = pctrl->wLength ? umockdev_ioctl_data_resolve(p, offsetof(usbdevfs_ctrltransfer, data), pctrl->wLength, nullptr) : nullptr;
        uint8_t au8None[1];
        int iActual = 0;
        const int iStatus = Control(au8Setup, pdata ? pdata->data : au8None, pdata ? pctrl->wLength : 0, &iActual);
        umockdev_ioctl_client_complete(a_pclient, iStatus < 0 ? -1 : iActual, iStatus < 0 ? -iStatus : 0);
        return TRUE;
    }
    default:
        umockdev_ioctl_client_complete(a_pclient, -1, ENOTTY);
        return TRUE;
    }
}

// A file closed or its process ended: its claims go, its transfers end.
void DropClient(UMockdevIoctlClient *a_pclient)
{
    KillPending(a_pclient, 0, -ENOENT);
    for (auto it = s_face.mapClaim.begin(); it != s_face.mapClaim.end();)
    {
        if (it->second == a_pclient)
        {
            g_object_unref(it->second);
            it = s_face.mapClaim.erase(it);
        }
        else
            ++it;
    }
    auto itClient = s_face.mapClient.find(a_pclient);
    if (itClient != s_face.mapClient.end())
    {
        for (Urb *purb : itClient->second.dequeDone)
        {
            g_object_unref(purb->pdataUrb);
            g_object_unref(purb->pclient);
            delete purb;
        }
        if (itClient->second.uTimer)
            g_source_remove(itClient->second.uTimer);
        if (itClient->second.pclientReaping)
            g_object_unref(itClient->second.pclientReaping);
        s_face.mapClient.erase(itClient);
    }
    s_face.cv.notify_all();
}

void ClientVanished(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer)
{
    if (getenv("VSIMUSB_DEBUG"))
        fprintf(stderr, "vsimusbscanner: vanished %p\n", (void *)a_pclient);
    std::lock_guard<std::mutex> lock(s_face.mutex);
    DropClient(a_pclient);
}

void AddDevice()
{
    char szNode[64], szVid[8], szPid[8], szBcd[8], szDevNum[8];
    snprintf(szNode, sizeof(szNode), "/dev/bus/usb/001/%03d", s_face.iDevNum);
    snprintf(szVid, sizeof(szVid), "%04x", s_face.iVid);
    snprintf(szPid, sizeof(szPid), "%04x", s_face.iPid);
    snprintf(szBcd, sizeof(szBcd), "%04x", s_face.iBcd);
    snprintf(szDevNum, sizeof(szDevNum), "%d", s_face.iDevNum);
    s_face.strNode = szNode;
    // The record as umockdev-record writes it: the node's contents are the
    // descriptors, as reading a usbfs node gives them.
    const std::string strDescriptors = Descriptors();
    std::string strHex;
    for (unsigned char u8 : strDescriptors)
    {
        char sz[3];
        snprintf(sz, sizeof(sz), "%02X", u8);
        strHex += sz;
    }
    const std::string strDevNum3 = std::string(3 - std::min<size_t>(3, strlen(szDevNum)), '0') + szDevNum;
    std::string strRecord = "P: /devices/usb1/1-1\n";
    strRecord += "N: bus/usb/001/" + strDevNum3 + "=" + strHex + "\n";
    for (const auto &prop : std::vector<std::pair<std::string, std::string>>{{"BUSNUM", "001"},
                                                                              {"DEVNAME", szNode},
                                                                              {"DEVNUM", strDevNum3},
                                                                              {"DEVTYPE", "usb_device"},
                                                                              {"SUBSYSTEM", "usb"},
                                                                              {"ID_VENDOR_ID", szVid},
                                                                              {"ID_MODEL_ID", szPid},
                                                                              {"ID_REVISION", szBcd},
                                                                              {"ID_SERIAL_SHORT", s_face.strSerial},
                                                                              {"PRODUCT", std::string(szVid) + "/" + szPid + "/" + szBcd}})
        strRecord += "E: " + prop.first + "=" + prop.second + "\n";
    // sysfs texts end in a newline, as the kernel writes them.
    for (const auto &attr : std::vector<std::pair<std::string, std::string>>{{"idVendor", szVid},
                                                                              {"idProduct", szPid},
                                                                              {"bcdDevice", szBcd},
                                                                              {"serial", s_face.strSerial},
                                                                              {"manufacturer", "Vellum"},
                                                                              {"product", "Sim USB 100"},
                                                                              {"busnum", "1"},
                                                                              {"devnum", szDevNum},
                                                                              {"speed", "480"},
                                                                              {"bConfigurationValue", "1"},
                                                                              {"bNumInterfaces", " 2"},
                                                                              {"bNumConfigurations", "1"},
                                                                              {"version", " 2.00"},
                                                                              {"bDeviceClass", "00"},
                                                                              {"bMaxPacketSize0", "64"},
                                                                              {"dev", "189:" + std::to_string(s_face.iDevNum - 1)}})
        strRecord += "A: " + attr.first + "=" + attr.second + "\\n\n";
    strRecord += "H: descriptors=" + strHex + "\n";
    GError *perror = nullptr;
    if (!umockdev_testbed_add_from_string(s_face.ptestbed, strRecord.c_str(), &perror))
    {
        fprintf(stderr, "vsimusbscanner: add_from_string: %s\n", perror ? perror->message : "?");
        g_clear_error(&perror);
    }
    s_face.strSysPath = "/sys/devices/usb1/1-1";
    if (!umockdev_testbed_attach_ioctl(s_face.ptestbed, szNode, s_face.phandler, &perror))
    {
        fprintf(stderr, "vsimusbscanner: attach_ioctl: %s\n", perror ? perror->message : "?");
        g_clear_error(&perror);
    }
}

// Runs a_fn on the main loop's thread (where the ioctl handler runs) and waits.
std::string OnMain(std::function<std::string()> a_fn)
{
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    auto *pcall = new std::pair<std::function<std::string()>, std::promise<std::string> *>(std::move(a_fn), &promise);
    g_main_context_invoke(
        nullptr,
        [](gpointer a_pv) -> gboolean {
            auto *p = (std::pair<std::function<std::string()>, std::promise<std::string> *> *)a_pv;
            p->second->set_value(p->first());
            delete p;
            return G_SOURCE_REMOVE;
        },
        pcall);
    return future.get();
}

std::string Command(const std::string &a_strLine)
{
    std::istringstream in(a_strLine);
    std::string strVerb;
    in >> strVerb;
    {
        std::string strAnswer;
        std::lock_guard<std::mutex> lock(s_face.mutex);
        if (VsimLockCommand(s_face.script, strVerb, in, &strAnswer))
            return strAnswer;
    }
    if (strVerb == "page" || strVerb == "pages")
    {
        std::string strPipe;
        long long llLength = 0, llCount = 1;
        in >> strPipe >> llLength;
        if (strVerb == "pages")
            in >> llCount;
        const uint8_t bEndpoint = EndpointOf(strPipe == "image" ? "image" : strPipe);
        if (!bEndpoint || !(bEndpoint & 0x80) || llLength < 0)
            return "error pipe";
        const std::string strPage = VsimPattern((size_t)llLength);
        return OnMain([&] {
            std::lock_guard<std::mutex> lock(s_face.mutex);
            for (long long ll = 0; ll < llCount; ll++)
                QueueIn(bEndpoint, strPage);
            return std::string("ok");
        });
    }
    if (strVerb == "button" || strVerb == "interrupt")
    {
        std::string strEvent;
        if (strVerb == "button")
        {
            int iButton = 0;
            in >> iButton;
            // The event record: kind 1 (button), the button's number, padding to 8 bytes.
            strEvent = std::string("\x01", 1) + (char)iButton + std::string(6, '\0');
        }
        else
        {
            std::string strHex;
            in >> strHex;
            for (size_t i = 0; i + 1 < strHex.size(); i += 2)
                strEvent.push_back((char)strtol(strHex.substr(i, 2).c_str(), nullptr, 16));
        }
        return OnMain([&] {
            std::lock_guard<std::mutex> lock(s_face.mutex);
            QueueIn(0x87, strEvent);
            return std::string("ok");
        });
    }
    if (strVerb == "raw")
    {
        // Bytes as they are, one transfer on an IN pipe (a malformed reply for a client's test).
        std::string strPipe, strHex, strBytes;
        in >> strPipe >> strHex;
        const uint8_t bEndpoint = EndpointOf(strPipe);
        if (!bEndpoint || !(bEndpoint & 0x80))
            return "error pipe";
        for (size_t i = 0; i + 1 < strHex.size(); i += 2)
            strBytes.push_back((char)strtol(strHex.substr(i, 2).c_str(), nullptr, 16));
        return OnMain([&] {
            std::lock_guard<std::mutex> lock(s_face.mutex);
            QueueIn(bEndpoint, strBytes);
            return std::string("ok");
        });
    }
    if (strVerb == "stall")
    {
        std::string strPipe;
        in >> strPipe;
        const uint8_t bEndpoint = EndpointOf(strPipe);
        return OnMain([&] {
            std::lock_guard<std::mutex> lock(s_face.mutex);
            s_face.mapHalt[bEndpoint] = true;
            KillPending(nullptr, bEndpoint, -EPIPE);
            return std::string("ok");
        });
    }
    if (strVerb == "unplug")
    {
        return OnMain([] {
            {
                std::lock_guard<std::mutex> lock(s_face.mutex);
                if (!s_face.blPlugged)
                    return std::string("ok");
                s_face.blPlugged = false;
                // Pending transfers end as the kernel ends them on a disconnect.
                KillPending(nullptr, 0, -ESHUTDOWN);
                for (auto &entry : s_face.mapClaim)
                    g_object_unref(entry.second);
                s_face.mapClaim.clear();
                for (auto &entry : s_face.mapClient)
                {
                    if (!entry.second.pclientReaping || !entry.second.dequeDone.empty())
                        continue;
                    if (entry.second.uTimer)
                        g_source_remove(entry.second.uTimer);
                    entry.second.uTimer = 0;
                    umockdev_ioctl_client_complete(entry.second.pclientReaping, -1, ENODEV);
                    g_object_unref(entry.second.pclientReaping);
                    entry.second.pclientReaping = nullptr;
                }
                s_face.mapIn.clear();
            }
            umockdev_testbed_uevent(s_face.ptestbed, s_face.strSysPath.c_str(), "remove");
            umockdev_testbed_detach_ioctl(s_face.ptestbed, s_face.strNode.c_str(), nullptr);
            umockdev_testbed_remove_device(s_face.ptestbed, s_face.strSysPath.c_str());
            s_face.cv.notify_all();
            return std::string("ok");
        });
    }
    if (strVerb == "replug")
    {
        return OnMain([] {
            {
                std::lock_guard<std::mutex> lock(s_face.mutex);
                if (s_face.blPlugged)
                    return std::string("ok");
                s_face.blPlugged = true;
                s_face.mapHalt.clear();
            }
            AddDevice();
            umockdev_testbed_uevent(s_face.ptestbed, s_face.strSysPath.c_str(), "add");
            s_face.cv.notify_all();
            return std::string("ok");
        });
    }
    if (strVerb == "wait")
    {
        std::string strWhat;
        long long llCount = 0;
        in >> strWhat >> llCount;
        std::unique_lock<std::mutex> lock(s_face.mutex);
        const bool blMet = s_face.cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return (strWhat == "locks"     ? s_face.script.iLocks
                    : strWhat == "unlocks" ? s_face.script.iUnlocks
                    : strWhat == "submits" ? s_face.llSubmits
                    : strWhat == "claims"  ? (long long)s_face.mapClaim.size()
                                           : s_face.llBulkOut) >= llCount;
        });
        return blMet ? "ok" : "error timeout";
    }
    if (strVerb == "stats")
    {
        std::lock_guard<std::mutex> lock(s_face.mutex);
        size_t sizePending = 0;
        for (const auto &entry : s_face.mapPending)
            sizePending += entry.second.size();
        return "locks=" + std::to_string(s_face.script.iLocks) + " unlocks=" + std::to_string(s_face.script.iUnlocks) +
               " inquiries=" + std::to_string(s_face.script.iInquiries) + " plain=" + std::to_string(s_face.script.iPlain) +
               " bulkout=" + std::to_string(s_face.llBulkOut) + " submits=" + std::to_string(s_face.llSubmits) + " pending=" + std::to_string(sizePending) +
               " claims=" + std::to_string(s_face.mapClaim.size()) + " zeroout=" + std::to_string(s_llZeroOut) + " control=" + s_face.strLastControl + " plugged=" + (s_face.blPlugged ? "1" : "0");
    }
    if (strVerb == "reset")
    {
        // A fresh script and empty pipes; the counters stay.
        return OnMain([] {
            std::lock_guard<std::mutex> lock(s_face.mutex);
            const VsimLockScript scriptOld = s_face.script;
            s_face.script = VsimLockScript();
            s_face.script.iLocks = scriptOld.iLocks;
            s_face.script.iUnlocks = scriptOld.iUnlocks;
            s_face.script.iInquiries = scriptOld.iInquiries;
            s_face.script.iPlain = scriptOld.iPlain;
            s_face.mapIn.clear();
            s_face.mapHalt.clear();
            return std::string("ok");
        });
    }
    if (strVerb == "firewire")
    {
        // An IEEE 1394 unit beside the USB device: its node "/dev/fw1" and
        // its identity in udev, nothing behind the node.
        std::string strWhat;
        in >> strWhat;
        return OnMain([strWhat] {
            const std::string strSys = "/sys/devices/fw1";
            if (strWhat == "remove")
            {
                umockdev_testbed_uevent(s_face.ptestbed, strSys.c_str(), "remove");
                umockdev_testbed_remove_device(s_face.ptestbed, strSys.c_str());
                return std::string("ok");
            }
            char szVid[8], szPid[8];
            snprintf(szVid, sizeof(szVid), "%04x", s_face.iVid);
            snprintf(szPid, sizeof(szPid), "%04x", s_face.iPid);
            const std::string strRecord = "P: /devices/fw1\nN: fw1=00\nE: DEVNAME=/dev/fw1\nE: SUBSYSTEM=firewire\nE: ID_VENDOR_ID=" + std::string(szVid) +
                                          "\nE: ID_MODEL_ID=" + szPid + "\nE: ID_SERIAL_SHORT=" + s_face.strSerial + "\nA: dev=244:1\\n\n";
            GError *perror = nullptr;
            if (!umockdev_testbed_add_from_string(s_face.ptestbed, strRecord.c_str(), &perror))
            {
                std::string strError = std::string("error ") + (perror ? perror->message : "add");
                g_clear_error(&perror);
                return strError;
            }
            umockdev_testbed_uevent(s_face.ptestbed, strSys.c_str(), "add");
            return std::string("ok");
        });
    }
    if (strVerb == "webapi")
    {
        std::string strRest;
        std::getline(in >> std::ws, strRest);
        return s_webapi.Command(strRest);
    }
    if (strVerb == "node")
        return s_face.strNode + " " + s_face.strSysPath;
    if (strVerb == "quit")
        _exit(0);
    return "error unknown command";
}

void ControlThread(int a_fd)
{
    VsimServeControl(a_fd, Command);
}
} // namespace

int main(int argc, char **argv)
{
    // umockdev's uevents are built from the testbed's own sysfs, which the
    // testbed's process sees only through the preload library too.
    if (!VellumUsbPreload("vsimusbscanner", argv))
        return 1;
    std::string strControl;
    int iProgram = -1;
    for (int i = 1; i < argc; i++)
    {
        const std::string str = argv[i];
        if (str == "--")
        {
            iProgram = i + 1;
            break;
        }
        if (str == "--control" && i + 1 < argc)
            strControl = argv[++i];
        else if (str == "--vid" && i + 1 < argc)
            s_face.iVid = (int)strtol(argv[++i], nullptr, 16);
        else if (str == "--pid" && i + 1 < argc)
            s_face.iPid = (int)strtol(argv[++i], nullptr, 16);
        else if (str == "--bcd" && i + 1 < argc)
            s_face.iBcd = (int)strtol(argv[++i], nullptr, 16);
        else if (str == "--serial" && i + 1 < argc)
            s_face.strSerial = argv[++i];
    }
    if (strControl.empty() || (iProgram >= 0 && iProgram >= argc))
    {
        fprintf(stderr, "usage: vsimusbscanner --control SOCKET [--vid HEX --pid HEX] [--serial TEXT] [--bcd HEX] [-- PROGRAM ARGUMENTS...]\n");
        return 2;
    }
    // Asking a client whose file is gone whether it is connected makes GLib
    // complain about its missing stream; the answer (not connected) is right.
    g_log_set_handler(
        "GLib-GIO", G_LOG_LEVEL_CRITICAL,
        [](const gchar *a_szDomain, GLogLevelFlags a_eLevel, const gchar *a_szMessage, gpointer) {
            if (!a_szMessage || !strstr(a_szMessage, "g_io_stream_is_closed"))
                g_log_default_handler(a_szDomain, a_eLevel, a_szMessage, nullptr);
        },
        nullptr);
    s_face.ptestbed = umockdev_testbed_new();
    s_face.phandler = umockdev_ioctl_base_new();
    g_signal_connect(s_face.phandler, "handle-ioctl", G_CALLBACK(HandleIoctl), nullptr);
    g_signal_connect(s_face.phandler, "client-vanished", G_CALLBACK(ClientVanished), nullptr);
    g_signal_connect(s_face.phandler, "client-connected", G_CALLBACK(ClientConnected), nullptr);
    AddDevice();

    const int fdControl = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strControl.size() >= sizeof(sun.sun_path))
        return 1;
    memcpy(sun.sun_path, strControl.c_str(), strControl.size());
    if (bind(fdControl, (sockaddr *)&sun, sizeof(sun)) != 0 || listen(fdControl, 8) != 0)
    {
        perror("vsimusbscanner: control socket");
        return 1;
    }
    std::thread([fdControl] {
        for (;;)
        {
            const int fd = accept4(fdControl, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                std::thread(ControlThread, fd).detach();
        }
    }).detach();

    GMainLoop *ploop = g_main_loop_new(nullptr, FALSE);
    int iExit = 0;
    if (iProgram >= 0)
    {
        // The program runs in the testbed: the preload library (in
        // LD_PRELOAD already) diverts its /sys, /dev and udev to the testbed's.
        const pid_t pid = fork();
        if (pid == 0)
        {
            setenv("VSIMUSB_CONTROL", strControl.c_str(), 1);
            setenv("VSIMUSB_NODE", s_face.strNode.c_str(), 1);
            setenv("VSIMUSB_SYSPATH", s_face.strSysPath.c_str(), 1);
            execvp(argv[iProgram], argv + iProgram);
            perror("vsimusbscanner: exec");
            _exit(127);
        }
        if (pid < 0)
            return 1;
        // The watch's argument lives as long as the main loop.
        static struct Watch
        {
            GMainLoop *ploop;
            int *piExit;
        } watch;
        watch = {ploop, &iExit};
        g_child_watch_add(
            pid,
            [](GPid, gint a_iStatus, gpointer a_pv) {
                Watch *pwatch = (Watch *)a_pv;
                *pwatch->piExit = WIFEXITED(a_iStatus) ? WEXITSTATUS(a_iStatus) : 128 + (WIFSIGNALED(a_iStatus) ? WTERMSIG(a_iStatus) : 0);
                g_main_loop_quit(pwatch->ploop);
            },
            &watch);
    }
    else
    {
        printf("ready %s\n", s_face.strNode.c_str());
        fflush(stdout);
    }
    g_main_loop_run(ploop);
    unlink(strControl.c_str());
    _exit(iExit);
}
