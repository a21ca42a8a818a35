// The scanner web API: the USB framing of the channel against a device on a
// socket pair (termination packets, long replies, refused lengths, kinds,
// statuses, sequence numbers), the status JSON into records and documents,
// and the whole registration, long poll and event path against the simulated
// scanner's web API over USB framing, HTTP and HTTPS, with curl and a python
// peer as outside checks.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_http.h"
#include "os_cosusb_service.h"
#include "os_cosusb_http_impl.h"
#include "testdevices.h"
#include "testutil.h"
#include "vsimwebapi.h"

namespace
{
// The object stands at namespace scope, so its constructor runs during static initialisation,
// ahead of the test registrations further down. The store environment is thus in place before a
// test of this file builds a channel.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// A device on the far side of a socket pair: every host transfer is recorded;
// request packets are answered by the simulated scanner's web API, each on its
// own thread (a long poll waits while other requests are answered).
class PipeDevice
{
public:
    // Two socket pairs give one direction each: what the device writes to m_fdDeviceWrite the host
    // reads from m_fdHostRead, and what the host writes to m_fdHostWrite the device reads from
    // m_fdDeviceRead. A stream keeps no transfer boundaries, so ReadRecord and WriteRecord have to
    // carry them, down to a transfer of length zero. Close-on-exec keeps the ends out of the
    // programs the tests start; a copy held there would keep a direction open after it is closed
    // here.
    PipeDevice()
    {
        int aiIn[2], aiOut[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiIn);
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiOut);
        m_fdHostRead = aiIn[0];
        m_fdDeviceWrite = aiIn[1];
        m_fdHostWrite = aiOut[0];
        m_fdDeviceRead = aiOut[1];
    }
    // The order matters: the web API stops first, since answering threads may still be inside it,
    // then the shutdown ends a blocked ReadRecord so that the listening thread can be joined.
    ~PipeDevice()
    {
        m_webapi.Stop();
        shutdown(m_fdDeviceRead, SHUT_RDWR);
        shutdown(m_fdHostWrite, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        // Joined after m_thread, the one thread that adds to this vector. With it gone the vector
        // no longer changes and can be walked without the lock.
        for (std::thread &thread : m_vecThreads)
            thread.join();
        // The descriptors are closed last, when no thread of this object can still read or write
        // them. Closed earlier, a number could be reused by another file while a thread still
        // wrote to it.
        for (int fd : {m_fdHostRead, m_fdDeviceWrite, m_fdHostWrite, m_fdDeviceRead})
            close(fd);
    }
    // Builds a new wire over the same two descriptors on each call, so a test may attach several
    // times to one device. The descriptors belong to PipeDevice, which closes them in its
    // destructor.
    COsUsbHttpWire *Wire() { return new COsUsbHttpFdWire(m_fdHostRead, m_fdHostWrite); }
    // Records every host transfer until the host side closes; with a_blAnswer
    // the web API answers each request packet.
    void Listen(bool a_blAnswer = false)
    {
        m_thread = std::thread([this, a_blAnswer] {
            for (;;)
            {
                char *psz = nullptr;
                uint32_t u32 = 0;
                // False ends the loop and with it the thread; this is how the shutdown in the
                // destructor gets m_thread to finish.
                if (!COsUsbHttpFdWire::ReadRecord(m_fdDeviceRead, &psz, &u32))
                    break;
                Record(psz, u32);
                // The packet is copied before its buffer is freed, because the answering thread
                // started below takes its own copy and may run long after this turn of the loop.
                std::string strPacket(psz, u32);
                free(psz);
                // A transfer of length zero is a termination packet: it is recorded like the
                // others but carries no request, so there is nothing to answer.
                if (!a_blAnswer || u32 == 0)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                // Because requests are answered on separate threads, replies may leave in another
                // order than the requests came. A GET that waits for an event does not hold up the
                // DELETE that follows it.
                m_vecThreads.emplace_back([this, strPacket] { Send(m_webapi.HandleUsbPacket(strPacket)); });
            }
        });
    }
    // One device transfer.
    void Send(const std::string &a_str)
    {
        // Several answering threads may send at once, and the lock keeps each record whole on the
        // stream. It is a mutex apart from m_mutex, so a sender blocked on a full socket does not
        // stop Record or Transfers.
        std::lock_guard<std::mutex> lock(m_mutexSend);
        COsUsbHttpFdWire::WriteRecord(m_fdDeviceWrite, a_str.data(), (uint32_t)a_str.size());
    }
    // Returns a copy taken under the lock, as the listening thread may append while a test
    // compares. The list grows for the life of the device, so a test with several cases must
    // remember where its own transfers begin.
    std::vector<uint32_t> Transfers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecTransfers;
    }
    vsim::CWebApi &WebApi() { return m_webapi; }

private:
    // Keeps the length alone; the tests judge the framing by the sizes and the order of the
    // transfers, not by their bytes.
    void Record(const char *, uint32_t a_u32)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecTransfers.push_back(a_u32);
    }
    int m_fdHostRead, m_fdDeviceWrite, m_fdHostWrite, m_fdDeviceRead;
    std::thread m_thread;
    std::vector<std::thread> m_vecThreads;
    std::mutex m_mutex, m_mutexSend;
    std::vector<uint32_t> m_vecTransfers;
    vsim::CWebApi m_webapi;
};

std::string Reply(char a_chKind, int a_iStatus, const std::string &a_strBody)
{
    // FormatUsb turns status and body into the reply text, and MakeUsbPacket wraps that text in a
    // packet of the kind given. A test that needs an exact packet length must therefore measure
    // the result, not the body.
    return vsim::CWebApi::MakeUsbPacket(a_chKind, vsim::CWebApi::FormatUsb({a_iStatus, a_strBody}));
}

class UsbHttpFraming : public ::testing::Test
{
protected:
    // The initialiser reads m_tempdir, so m_tempdir must stay declared before m_posusbhttp:
    // members are built in the order of declaration, not in that of the initialiser list.
    UsbHttpFraming() : m_posusbhttp(new COsUsbHttp(-1, m_tempdir.Path().c_str(), nullptr, false, nullptr, 0, false)) {}
    // The channel is deleted in the destructor's body, which runs before the members are
    // destroyed. The wire it uses thus goes out of use while the descriptors of m_device are still
    // open.
    ~UsbHttpFraming() override { delete m_posusbhttp; }
    TempDir m_tempdir;
    PipeDevice m_device;
    COsUsbHttp *m_posusbhttp;
};

// For each row a request of an exact length is written, then a marker request, and the transfers
// the device recorded are compared with what the bus version calls for.
TEST_F(UsbHttpFraming, ATerminationPacketFollowsAMultipleOfThePacketSize)
{
    struct Case
    {
        uint32_t u32Length;
        int32_t eosusbversion;
        bool blTermination;
    };
    // Bulk packets hold 512 bytes on USB 2.0, 1024 on USB 3.0 and up to 64 on USB 1.1. So 512
    // needs a termination packet on 2.0 but not on 3.0, where it is a short packet by itself, and
    // 128 is two full packets on 1.1. 511 and 513 stand on either side of the multiple.
    const Case acase[] = {{512, OS_USBVERSION_20, true}, {511, OS_USBVERSION_20, false}, {513, OS_USBVERSION_20, false},
                          {1024, OS_USBVERSION_30, true}, {512, OS_USBVERSION_30, false}, {128, OS_USBVERSION_11, true}};
    m_device.Listen();
    m_posusbhttp->UsbAttach(m_device.Wire(), OS_USBVERSION_20);
    // Index of the first transfer of the current case, since the device keeps the transfers of the
    // earlier cases in the same list.
    size_t sizetSeen = 0;
    for (const Case &c : acase)
    {
        m_posusbhttp->UsbAttach(m_device.Wire(), c.eosusbversion);
        // A POST whose body brings the packet to the length wanted.
        std::string strBody;
        uint32_t u32Length = 0;
        uint8_t u8Kind = 0;
        // The body grows byte by byte and the packet is built anew each time, so the test need not
        // know how long the headers are. Should one more byte lengthen the packet by more than
        // one, the wanted length could be skipped; the comparison after the loop would then fail.
        for (;;)
        {
            uint8_t *pu8 = OsUsbHttpMakePacket("POST", "http://usb/x", strBody.data(), (uint32_t)strBody.size(), &u32Length, &u8Kind);
            ASSERT_NE(nullptr, pu8);
            OSMEMFREE(pu8);
            if (u32Length >= c.u32Length)
                break;
            strBody += 'a';
        }
        EXPECT_EQ(c.u32Length, u32Length);
        // 0x39 is the character '9', the same kind that the reply tests pass to Reply and ReadUsb
        // for ordinary answers.
        EXPECT_EQ(0x39, u8Kind);
        EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->WriteRead("POST", "x", strBody.data(), (uint32_t)strBody.size(), nullptr, nullptr, 1000, true, nullptr, false));
        // One transfer for the packet and one more where a termination packet is due. In the first
        // case that is 0 + 2 = 2, and 3 with the marker; the second case then starts at index 3
        // and expects 4, or 5 with its marker.
        const size_t sizetExpected = sizetSeen + (c.blTermination ? 2 : 1);
        ASSERT_TRUE(WaitUntil([&] { return m_device.Transfers().size() >= sizetExpected; })) << c.u32Length;
        // A marker request with a length no packet size divides ends each case.
        EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->WriteRead("GET", "m", nullptr, 0, nullptr, nullptr, 1000, true, nullptr, false));
        ASSERT_TRUE(WaitUntil([&] { return m_device.Transfers().size() >= sizetExpected + 1; }));
        const std::vector<uint32_t> vec = m_device.Transfers();
        // The waits above accept more transfers than expected, so the exact count is compared
        // here. The marker is written after the packet, so once it has arrived an unwanted
        // termination packet would be in the list as well and make it one too long.
        ASSERT_EQ(sizetExpected + 1, vec.size()) << c.u32Length << " " << c.eosusbversion;
        EXPECT_EQ(c.u32Length, vec[sizetSeen]);
        if (c.blTermination)
        {
            EXPECT_EQ(0u, vec[sizetSeen + 1]);
        }
        // Set from the whole list, marker included, so that the next case does not take this
        // case's marker for its own packet.
        sizetSeen = vec.size();
    }
}

TEST_F(UsbHttpFraming, ALongReplyIsReadInSeveralTransfers)
{
    m_posusbhttp->UsbAttach(m_device.Wire(), OS_USBVERSION_20);
    std::string strBody(70000 - 200, 'x');
    // The first packet is built to learn how much the headers add; the body is then lengthened by
    // what is missing. With 120 bytes of headers, for example, the packet would be 69920 long and
    // the body would grow by 80. The assertion below confirms that the longer body left the
    // headers at the same size.
    std::string strPacket = Reply('9', 200, strBody);
    strBody.resize(strBody.size() + (70000 - strPacket.size()), 'x');
    strPacket = Reply('9', 200, strBody);
    ASSERT_EQ(70000u, strPacket.size());
    // The device sends the packet in transfers of 16 KiB, as the host reads them.
    std::thread threadSend([&] {
        // 70000 bytes make four transfers of 16384 and a last one of 4464. They go out from a
        // thread of their own, because the socket's buffer may fill up and block the sender until
        // ReadUsb below takes something out.
        for (size_t sizet = 0; sizet < strPacket.size(); sizet += 16384)
            m_device.Send(strPacket.substr(sizet, 16384));
    });
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    // The reader must join the transfers by the length in the packet's first bytes, since no
    // single transfer holds the whole reply. The reply handed back is the body alone, without
    // packet and status headers.
    EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, true, '9', false, &i32Status));
    EXPECT_EQ(200, i32Status);
    ASSERT_NE(nullptr, pszReply);
    EXPECT_EQ(strBody.size(), u32Reply);
    EXPECT_EQ(strBody, std::string(pszReply, u32Reply));
    // Five transfers arrive and at least four successful reads must be logged. This shows that the
    // reply really was put together from several reads and did not come in one piece.
    EXPECT_GE(logcapture.Count("rsp <success>"), 4u);
    // The reply buffer passes to the caller, who frees it with OSMEMFREE.
    OSMEMFREE(pszReply);
    threadSend.join();
}

// Sends bare packet headers whose length field is out of range and checks that ReadUsb gives up
// with OS_STS_CANCEL before it hands out a buffer.
TEST_F(UsbHttpFraming, LengthsTheDeviceCannotMeanAreRefused)
{
    m_posusbhttp->UsbAttach(m_device.Wire(), OS_USBVERSION_20);
    // The values lie around the two limits: 0, 4 and 7 are less than the eight header bytes sent
    // here, 7 by just one; 1048577 is one more than a mebibyte; and 0xFFFFFFFF is the largest
    // value the field can hold, where a sum with the length could overflow.
    for (uint32_t u32Length : {0u, 4u, 7u, (1u << 20) + 1, 0xFFFFFFFFu})
    {
        std::string str(8, '\0');
        // Writes the length with its lowest byte first, whatever the byte order of the machine. 7
        // becomes 07 00 00 00 and 1048577 becomes 01 00 10 00. The kind follows in the fifth byte.
        for (int i = 0; i < 4; i++)
            str[i] = (char)(u32Length >> (8 * i));
        str[4] = '9';
        m_device.Send(str);
        // A new capture for each length, so that a refusal logged for an earlier one cannot
        // satisfy the check.
        LogCapture logcapture(OS_LOG_ERROR);
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        EXPECT_EQ(OS_STS_CANCEL, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, true, 0, false, nullptr)) << u32Length;
        EXPECT_EQ(nullptr, pszReply);
        EXPECT_TRUE(logcapture.Contains("packet length refused")) << u32Length;
        // The rest of the refused transfer goes.
        m_posusbhttp->DrainUsb(0);
    }
}

TEST_F(UsbHttpFraming, RepliesOfAnotherKindAreDroppedAndStatusesAnswered)
{
    m_posusbhttp->UsbAttach(m_device.Wire(), OS_USBVERSION_20);
    // The packet of kind 'E' is queued first, so a read that took whatever comes next would return
    // the event. ReadUsb is asked for kind '9' and must pass over it to the second packet.
    m_device.Send(Reply('E', 200, "{\"Event\":\"1\"}"));
    m_device.Send(Reply('9', 200, "{\"ok\":\"1\"}"));
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, true, '9', false, &i32Status));
    EXPECT_STREQ("{\"ok\":\"1\"}", pszReply);
    OSMEMFREE(pszReply);
    struct Case
    {
        int iStatus;
        EOSSTS eossts;
    };
    // Failure statuses map to separate results because callers act on them differently: 429 may be
    // asked again, 403 means that another owner holds the scanner. The HTTP status is still passed
    // out, but the error body is not: pszReply stays null, so there is nothing to free.
    for (const Case &c : {Case{404, OS_STS_FAILURE}, Case{429, OS_STS_RETRY}, Case{403, OS_STS_NOTOWNER}})
    {
        m_device.Send(Reply('9', c.iStatus, "{\"Error\":\"x\"}"));
        EXPECT_EQ(c.eossts, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, true, '9', false, &i32Status)) << c.iStatus;
        EXPECT_EQ(c.iStatus, i32Status);
        EXPECT_EQ(nullptr, pszReply);
    }
    // Without the no-retry flag a 404 waits for a further packet.
    m_device.Send(Reply('9', 404, "{\"Error\":\"x\"}"));
    // Both packets are queued before the read. The single call below must drop the 404 and return
    // the body of the 200, so the caller does not learn of the first answer.
    m_device.Send(Reply('9', 200, "{\"then\":\"2\"}"));
    EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, false, '9', false, &i32Status));
    EXPECT_STREQ("{\"then\":\"2\"}", pszReply);
    OSMEMFREE(pszReply);
}

// One channel is used for the whole table, so each row starts from the number that the row before
// left behind and the rows cannot be reordered freely.
TEST_F(UsbHttpFraming, EventSequenceNumbersFollowTheReplies)
{
    m_posusbhttp->UsbAttach(m_device.Wire(), OS_USBVERSION_20);
    struct Case
    {
        const char *szBody;
        uint32_t u32Seq;
        bool blLogged;
    };
    // "skip" leaves the 7 of the row before, and a number inside Registered counts like one at the
    // top. Text that is no number gives 0 and an error line, while a plain "0" gives 0 without
    // one. The 9 in between makes sure that the final 0 was set by its own row and not left over
    // from "abc".
    const Case acase[] = {{"{\"EventSeqNum\":\"7\"}", 7, false},
                          {"{\"EventSeqNum\":\"skip\"}", 7, false},
                          {"{\"Registered\":{\"EventSeqNum\":\"12\"}}", 12, false},
                          {"{\"EventSeqNum\":\"abc\"}", 0, true},
                          {"{\"EventSeqNum\":\"9\"}", 9, false},
                          {"{\"EventSeqNum\":\"0\"}", 0, false}};
    for (const Case &c : acase)
    {
        m_device.Send(Reply('9', 200, c.szBody));
        // Lives for one row only, so the error line of the "abc" row is not seen by the rows after
        // it.
        LogCapture logcapture(OS_LOG_ERROR);
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 5000, true, true, '9', false, nullptr));
        OSMEMFREE(pszReply);
        EXPECT_EQ(c.u32Seq, m_posusbhttp->GetEventSeqNum()) << c.szBody;
        EXPECT_EQ(c.blLogged, logcapture.Contains("bad EventSeqNum")) << c.szBody;
    }
}

namespace
{
// A wire that keeps the length of every packet written, and holds the writer
// of a packet of the length asked for until it is let go.
class HoldingWire : public COsUsbHttpWire
{
public:
    explicit HoldingWire(uint32_t a_u32Hold) : m_u32Hold(a_u32Hold) {}
    // The length is recorded before the writer is held, so a test can see the packet while its
    // writer still waits. Waiting on the condition variable releases m_mutex, which leaves a
    // second thread free to write and be recorded in between; a channel that parted two packets
    // would be found out that way.
    EOSSTS Write(const void *, uint32_t a_u32Length, int32_t) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_vecWrites.push_back(a_u32Length);
        // m_blHeld is not reset, so just the first packet of this length is held and later ones of
        // the same length pass through.
        if (a_u32Length == m_u32Hold && !m_blHeld)
        {
            m_blHeld = true;
            // The predicate reads m_blLetGo under the mutex, so a LetGo that comes before the wait
            // is not lost and a spurious wakeup does not free the writer.
            m_cv.wait(lock, [this] { return m_blLetGo; });
        }
        return OS_STS_SUCCESS;
    }
    // Reports a timeout with no bytes at once, so a channel on this wire can write but gets no
    // reply. The tests that use it ask WriteRead for none.
    EOSSTS Read(void *, uint32_t, uint32_t *a_pu32Count, int32_t) override
    {
        *a_pu32Count = 0;
        return OS_STS_TIMEOUT;
    }
    void Cancel() override {}
    void Wake() override {}
    void Reset() override {}
    // A copy under the lock, since writers on other threads may still append.
    std::vector<uint32_t> Writes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecWrites;
    }
    // Turns true once the writer has reached the wait, and stays true after LetGo.
    bool Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blHeld;
    }
    // Frees the held writer for good: the flag stays set, so the wait cannot block again.
    void LetGo()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blLetGo = true;
        m_cv.notify_all();
    }

private:
    // The packet length that triggers the hold. UINT32_MAX serves as "hold nothing", as no request
    // of these tests comes near that length.
    const uint32_t m_u32Hold;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_vecWrites;
    bool m_blHeld = false, m_blLetGo = false;
};

// A POST body that brings its packet to the length asked for.
std::string BodyForPacketLength(uint32_t a_u32Length)
{
    std::string strBody;
    for (;;)
    {
        uint32_t u32Length = 0;
        uint8_t u8Kind = 0;
        uint8_t *pu8 = OsUsbHttpMakePacket("POST", "http://usb/x", strBody.data(), (uint32_t)strBody.size(), &u32Length, &u8Kind);
        OSMEMFREE(pu8);
        // Returns the first body whose packet is at least as long as asked. The length may in
        // principle be passed over, so a caller that needs it exact has to check what was written,
        // as the test below does with its first entry.
        if (u32Length >= a_u32Length)
            return strBody;
        strBody += 'a';
    }
}
} // namespace

// A packet and its termination packet go out together: a packet another
// thread writes meanwhile (the stop's unregistration here) waits for both.
TEST_F(UsbHttpFraming, APacketAndItsTerminationPacketAreNeverParted)
{
    // The wire is handed to the channel and not deleted here, but the pointer is kept to watch the
    // writes and to let the writer go. It is good for as long as the channel keeps this wire
    // attached.
    HoldingWire *pwire = new HoldingWire(512);
    m_posusbhttp->UsbAttach(pwire, OS_USBVERSION_20);
    const std::string strBody = BodyForPacketLength(512);
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    // The POST needs a thread of its own because its writer blocks inside the wire until LetGo.
    std::thread threadPost([&] { m_posusbhttp->WriteRead("POST", "x", strBody.data(), (uint32_t)strBody.size(), nullptr, nullptr, 10000, true, nullptr, false); });
    // Without this wait the DELETE could start first and be written ahead of the POST, and the
    // order checked at the end would be left to chance.
    EXPECT_TRUE(WaitUntil([&] { return pwire->Held(); }));
    std::thread threadDelete([&] { m_posusbhttp->WriteRead("DELETE", "api/scanner/event?PCID=x", nullptr, 0, nullptr, nullptr, 10000, true, nullptr, false); });
    // The unregistration is written, or it waits for the packet being written.
    EXPECT_TRUE(WaitUntil([&] { return pwire->Writes().size() > 1 || logcapture.Contains("req waits for a packet being written"); }));
    // Let go only when the DELETE has shown itself, either by a write or by the log line that says
    // it waits. Let go sooner, the POST could be finished before the DELETE began, and the test
    // would pass without the two having met.
    pwire->LetGo();
    threadPost.join();
    threadDelete.join();
    const std::vector<uint32_t> vec = pwire->Writes();
    // The order must be 512, 0, then the DELETE. If the DELETE had slipped in while the POST was
    // held, the second entry would be its length and the third the termination packet.
    ASSERT_EQ(3u, vec.size());
    EXPECT_EQ(512u, vec[0]);
    EXPECT_EQ(0u, vec[1]);
    EXPECT_NE(0u, vec[2]);
}

// Once the stop began, only an unregistration goes out: a registration or
// another request that comes after the stop's unregistration is not written.
TEST_F(UsbHttpFraming, OnceTheChannelStopsOnlyAnUnregistrationIsWritten)
{
    // No packet has this length, so here the wire just records and holds nobody.
    HoldingWire *pwire = new HoldingWire(UINT32_MAX);
    m_posusbhttp->UsbAttach(pwire, OS_USBVERSION_20);
    // The flag is set by hand, so the test sees what WriteRead does after the stop began without a
    // running monitor thread and the timing that comes with it.
    m_posusbhttp->GetState()->bStopping = true;
    const struct
    {
        const char *szMethod;
        const char *szPath;
        const char *szBody;
        bool blWritten;
    } acase[] = {{"POST", "api/scanner/event", "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"x\"}", false},
                 {"GET", "api/config/settings", nullptr, false},
                 {"DELETE", "api/scanner/event?PCID=x", nullptr, true}};
    for (const auto &c : acase)
    {
        const size_t sizetBefore = pwire->Writes().size();
        // WriteRead reports success for the suppressed requests too, so its result does not tell
        // whether something went out. The growth of the wire's list does, and it is compared for
        // each row.
        EXPECT_EQ(OS_STS_SUCCESS, m_posusbhttp->WriteRead(c.szMethod, c.szPath, c.szBody, c.szBody ? (uint32_t)strlen(c.szBody) : 0, nullptr, nullptr, 1000,
                                                          true, nullptr, false));
        EXPECT_EQ(c.blWritten, pwire->Writes().size() > sizetBefore) << c.szMethod;
    }
}

TEST(UsbHttpPcid, ABadIdentifierIsReplaced)
{
    TempDir tempdir;
    const std::string strPcid = tempdir.File("pcid.txt");
    // The stored value is an identifier in braces, 38 characters long instead of 36, and so must
    // not be used as it stands.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strPcid.c_str(), "{0123abcd-0123-4567-89ab-0123456789ab}", true, false, -1, 0, false));
    char szPcid[64] = {0};
    {
        // The constructor does the work: it reads pcid.txt, replaces a bad identifier and copies
        // the one in use to the caller's buffer. The inner block destroys this channel before the
        // file is read back.
        COsUsbHttp osusbhttp(-1, tempdir.Path().c_str(), nullptr, false, szPcid, sizeof(szPcid), false);
    }
    const std::string strNew = ReadWholeFile(strPcid);
    EXPECT_EQ(36u, strNew.size());
    EXPECT_EQ(strNew, szPcid);
    // In a UUID written as 8-4-4-4-12 digits, index 14 (8 + 1 + 4 + 1) is the first digit of the
    // third group, which holds the version. Version 4 is the random kind.
    EXPECT_EQ('4', strNew[14]);
    char szAgain[64] = {0};
    // A second channel on the same folder must find the stored identifier good and keep it.
    // Otherwise the scanner would see a new client after each start.
    COsUsbHttp osusbhttp(-1, tempdir.Path().c_str(), nullptr, false, szAgain, sizeof(szAgain), false);
    EXPECT_STREQ(szPcid, szAgain);
}

TEST(UsbHttpSecrets, PinAndPairingIdAreMaskedAndJsonEscaped)
{
    // An array and not a pointer to a literal, because the masking changes the text in place.
    char sz[] = "{\"PairingId\":\"P-12345\",\"PCID\":\"abc\",\"SecurityPin\":\"4711\",\"SecurityPin\":\"\"}";
    OsUsbHttpMaskSecrets(sz);
    // A value becomes at most four asterisks, so the seven characters of the pairing id do not
    // show in the length of the mask and the text after them moves left. Both SecurityPin entries
    // are handled, the empty one stays empty, and PCID is no secret here.
    EXPECT_STREQ("{\"PairingId\":\"****\",\"PCID\":\"abc\",\"SecurityPin\":\"****\",\"SecurityPin\":\"\"}", sz);
    char szShort[] = "{\"SecurityPin\":\"12\"}";
    OsUsbHttpMaskSecrets(szShort);
    // A value of two characters gets two asterisks. The text therefore does not grow, which
    // matters since the function is given no buffer size.
    EXPECT_STREQ("{\"SecurityPin\":\"**\"}", szShort);
    char szOut[64];
    EXPECT_TRUE(OsUsbJsonEscape("a\"b\\c\n", szOut, sizeof(szOut)));
    EXPECT_STREQ("a\\\"b\\\\c\\n", szOut);
    // Seven characters and the final zero do not fit into four bytes. The function says so by
    // returning false, and a caller must look at the result before it uses the buffer.
    EXPECT_FALSE(OsUsbJsonEscape("toolong", szOut, 4));
}

// ---------------------------------------------------------------------------
// Status records and documents

TEST(WebApiStatus, ShortAndFullAnswersFillTheirFields)
{
    COsWebApi oswebapi;
    OsWebApiStatus s;
    // Filled with a pattern instead of zeros, so that a field the parser forgets to set shows up
    // as rubbish and not as a plausible 0 or empty string.
    memset(&s, 0x55, sizeof(s));
    // The short form, under "Status". The vendor id is read as hexadecimal with its 0x prefix and
    // %20 in the model becomes a blank. USB_HOST_CONNECTED is present with "1" yet ends as 0, so
    // that field is not taken from the short form.
    ASSERT_TRUE(oswebapi.ParseSystemStatus("{\"Status\":{\"Vid\":\"0x1a2b\",\"Pid\":\"0001\",\"USB_HOST_CONNECTED\":\"1\",\"Mdl\":\"A%20B\"}}", &s, true));
    EXPECT_EQ(0x1a2bu, s.lVid);
    EXPECT_EQ(1u, s.lPid);
    EXPECT_EQ(0, s.iUsbHostConnected);
    EXPECT_STREQ("A B", s.szMdl);
    // Empty input is accepted, unlike text that is not JSON, which the last check of this test
    // refuses.
    EXPECT_TRUE(oswebapi.ParseSystemStatus("", &s, true));
    const std::string strLong(100, 'h');
    // The full form, under "SystemStatus", does fill iUsbHostConnected. The serial number of 100
    // characters is not stored cut short: the field ends up empty, so a shortened number cannot be
    // taken for that of another device.
    ASSERT_TRUE(oswebapi.ParseSystemStatus(("{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"WIFI_MODE\":\"ap\",\"SerialNum\":\"" + strLong +
                                            "\",\"HostName\":\"scan01\"}}")
                                               .c_str(),
                                           &s, true));
    EXPECT_EQ(1, s.iUsbHostConnected);
    EXPECT_STREQ("ap", s.szWifiMode);
    EXPECT_STREQ("", s.szSerialNum);
    EXPECT_FALSE(oswebapi.ParseSystemStatus("{not json", &s, true));
}

TEST(WebApiStatus, RecordsAndTheFilterDocument)
{
    COsWebApi oswebapi;
    OsWebApiStatus s = {};
    ASSERT_TRUE(oswebapi.ParseSystemStatus("{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"ETH0_IP_ADDRESS\":\"127.0.0.1\",\"ETH0_IP_MODE\":\"static\","
                                           "\"WIFI_IP_ADDRESS\":\"192.168.0.1\",\"WIFI_ESSID\":\"net\",\"WIFI_MODE\":\"\",\"HCC_ENABLE_SSL\":\"ON\","
                                           "\"Vid\":\"0x1d6b\",\"Pid\":\"0x0a02\",\"HostName\":\"scan01\",\"SerialNum\":\"SN1\"}}",
                                           &s, true));
    COsDeviceList osdevicelist;
    const std::string strConfig = ReadWholeFile(std::string(VELLUM_SOURCE_ROOT) + "/standins/devices/vsimnet.xml");
    // Cuts the device list out of the larger configuration file. 13 is the length of the closing
    // tag </devicelist>, which the substring has to include.
    const size_t a = strConfig.find("<devicelist>"), b = strConfig.find("</devicelist>");
    ASSERT_NE(std::string::npos, a);
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, strConfig.substr(a, b + 13 - a).c_str()));
    // The rules alone (the known devices' values would take their place).
    OsUsbFind *a_osusbfind = oswebapi.BuildOsUsbFindArray(&s, nullptr, "");
    ASSERT_NE(nullptr, a_osusbfind);
    // The mDNS name is made from the host name with ._scanner._tcp.local behind it. The slots of
    // the array have fixed meanings, so the tests address them by number: 2 and 4 carry the same
    // name, and 16 is the static IP record, which keeps the bare host name.
    EXPECT_STREQ("scan01._scanner._tcp.local", a_osusbfind[2].szMdnsName);
    EXPECT_STREQ("scan01._scanner._tcp.local", a_osusbfind[4].szMdnsName);
    EXPECT_EQ(OS_USBMDNSNEEDED_FALSE, a_osusbfind[2].eosusbmdnsneeded);
    EXPECT_EQ(OS_USBMDNSNEEDED_FALSE, a_osusbfind[4].eosusbmdnsneeded);
    EXPECT_EQ(OS_USBPIPE_STATICIP, a_osusbfind[16].eosusbwire);
    EXPECT_STREQ("scan01", a_osusbfind[16].szHostname);
    OSMEMFREE(a_osusbfind);
    // Built a second time with the known devices, which now supply values such as the group
    // "models" in slot 2. The first array was freed before; each call returns one that the caller
    // must free.
    a_osusbfind = oswebapi.BuildOsUsbFindArray(&s, &osdevicelist, "");
    ASSERT_NE(nullptr, a_osusbfind);
    EXPECT_EQ(OS_USBWIRE_USB, a_osusbfind[1].eosusbwire);
    EXPECT_STREQ("models", a_osusbfind[2].szGroup);
    char *pszDocument = oswebapi.CreateDeviceList(&s, a_osusbfind, &osdevicelist);
    ASSERT_NE(nullptr, pszDocument);
    const std::string strDocument = pszDocument;
    // The document must start at position 0 with the unindented root, use CR LF line ends and
    // indent the devices by one tab. The two checks below pin the other end, where the closing tag
    // must stand without a tab.
    EXPECT_EQ(0u, strDocument.find("<devicelist>\r\n\t<device>")) << strDocument;
    EXPECT_NE(std::string::npos, strDocument.find("\t</device>\r\n</devicelist>")) << strDocument;
    EXPECT_EQ(std::string::npos, strDocument.find("\t</devicelist>"));
    // The "ON" of HCC_ENABLE_SSL in the status comes out as on in lower case.
    EXPECT_NE(std::string::npos, strDocument.find("<tls>on</tls>")) << strDocument;
    // The address goes into a CDATA section, so characters that mean something in XML need no
    // escaping there.
    EXPECT_NE(std::string::npos, strDocument.find("<ipdns><![CDATA[127.0.0.1]]></ipdns>")) << strDocument;
    TempDir tempdir;
    const std::string strFile = tempdir.File("filter.xml");
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strFile.c_str(), pszDocument, true, false, -1, 0, false));
    // A separate XML parser judges the document; the searches above would also succeed in text
    // that is not well formed.
    EXPECT_EQ(0, RunTool("xmllint --noout " + strFile));
    OSMEMFREE(pszDocument);
    OSMEMFREE(a_osusbfind);
    OsWebApiStatus empty = {};
    a_osusbfind = oswebapi.BuildOsUsbFindArray(&empty, nullptr, "");
    // A status without a single value still gives an array and a document, but one with no device
    // in it. The result is an empty list, not a null pointer.
    pszDocument = oswebapi.CreateDeviceList(&empty, a_osusbfind, nullptr);
    EXPECT_STREQ("<devicelist>\r\n</devicelist>", pszDocument);
    OSMEMFREE(pszDocument);
    OSMEMFREE(a_osusbfind);
}

TEST(WebApiPrime, TheFilterKeepsNetworkDevicesAndIsWrittenOnlyOnChange)
{
    TempDir tempdir;
    const std::string strFilter = tempdir.File("m.filter");
    const std::string strConfig = ReadWholeFile(std::string(VELLUM_SOURCE_ROOT) + "/standins/devices/vsimnet.xml");
    // The old filter holds a network record that the configuration knows nothing of. Priming has
    // to carry it over, so that a scanner set up on the network is not lost.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strFilter.c_str(),
                                              "<devicelist>\r\n\t<device><ether><vid>0x1d6b</vid><ipv4>10.1.2.3</ipv4></ether></device>\r\n</devicelist>", true,
                                              false, -1, 0, false));
    EXPECT_TRUE(COsUsbHttp::PrimeFilterFile(false, strFilter.c_str(), strConfig.c_str()));
    const std::string strFirst = ReadWholeFile(strFilter);
    EXPECT_NE(std::string::npos, strFirst.find("<ipv4>10.1.2.3</ipv4>"));
    // A USB record is added from the configuration, while no wifi record is made up for a device
    // that had none in the old filter.
    EXPECT_NE(std::string::npos, strFirst.find("<usb>"));
    EXPECT_EQ(std::string::npos, strFirst.find("<wifi>"));
    EXPECT_EQ(0, RunTool("xmllint --noout " + strFilter));
    struct stat st1, st2;
    ASSERT_EQ(0, stat(strFilter.c_str(), &st1));
    // The capture starts after the first priming, whose own update must not be counted.
    LogCapture logcapture(OS_LOG_INFO);
    EXPECT_TRUE(COsUsbHttp::PrimeFilterFile(false, strFilter.c_str(), strConfig.c_str()));
    EXPECT_FALSE(logcapture.Contains("PrimeFilterFile: updating"));
    ASSERT_EQ(0, stat(strFilter.c_str(), &st2));
    // The same inode number shows that no new file was put in place of the old one; the missing
    // log line covers the decision itself.
    EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST(WebApiPrime, TheOwnPlatformTaskCountsItsTrueLength)
{
    const std::string strTask = OsUsbHttpPrimeTask();
    const size_t pos = strTask.find("bytes='");
    ASSERT_NE(std::string::npos, pos);
    // The count covers the whole text, its own digits included. 7 is the length of bytes=' and
    // std::stoul stops at the closing quote, so the 20 characters are an upper bound and not the
    // width of the number.
    EXPECT_EQ(strTask.size(), std::stoul(strTask.substr(pos + 7, 20)));
    EXPECT_EQ(223u, strTask.size());
    TempDir tempdir;
    const std::string strFile = tempdir.File("task.xml");
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strFile.c_str(), strTask.c_str(), true, false, -1, 0, false));
    EXPECT_EQ(0, RunTool("xmllint --noout " + strFile));
}

TEST(WebApiPicture, PicturesBecomeA64By64Png)
{
    ASSERT_TRUE(NeedTool("convert", "imagemagick"));
    TempDir tempdir;
    // The log directory is pointed at the temporary folder because the converted picture is
    // written there as user.png.
    CfgValue cfgLog(OS_CFGTAG_LOGDIRECTORY, tempdir.Path());
    struct Case
    {
        const char *szName;
        const char *szMake;
    };
    // A flat colour survives the area filter exactly; a BMP stored top-down as well.
    const Case acase[] = {{"flat.bmp", "-size 150x90 xc:'rgb(10,200,30)' -type TrueColor BMP3:"},
                          {"flat.jpg", "-size 300x300 xc:'rgb(10,200,30)' -quality 100 -sampling-factor 1x1 "}};
    for (const Case &c : acase)
    {
        const std::string strSource = tempdir.File(c.szName);
        ASSERT_EQ(0, RunTool(std::string("convert ") + c.szMake + strSource));
        char szOut[512] = {0};
        ASSERT_TRUE(OsUsbMakeUserPicture(szOut, sizeof(szOut), 64, 64, strSource.c_str())) << c.szName;
        EXPECT_EQ(tempdir.File("user.png"), szOut);
        std::string strOut;
        EXPECT_EQ(0, RunTool(std::string("identify -format '%m %w %h' ") + szOut, &strOut));
        EXPECT_EQ("PNG 64 64", strOut) << c.szName;
        // Reads the pixel at 31,31, near the middle of the 64 by 64 picture. The tool gives
        // channels from 0 to 1, so they are multiplied by 255 and rounded by adding 0.5 before the
        // cut to an integer. For the BMP the result must be 10,200,30.
        EXPECT_EQ(0, RunTool(std::string("convert ") + szOut + " -format '%[fx:int(255*p{31,31}.r+0.5)],%[fx:int(255*p{31,31}.g+0.5)],%[fx:int(255*p{31,31}.b+0.5)]' info:", &strOut));
        const bool blJpeg = strstr(c.szName, ".jpg") != nullptr;
        // JPEG loses some precision even at quality 100, so the exact colour is compared for the
        // BMP only. For the JPEG the format and the size are checked.
        if (!blJpeg)
        {
            EXPECT_EQ("10,200,30", strOut) << c.szName;
        }
    }
    // A PNG is taken as it is; what is no picture fails.
    char szOut[512] = {0};
    // The path comes back unchanged although no such file was made: a PNG is recognised by its
    // name and not opened here.
    EXPECT_TRUE(OsUsbMakeUserPicture(szOut, sizeof(szOut), 64, 64, "/some/where/me.png"));
    EXPECT_STREQ("/some/where/me.png", szOut);
    const std::string strText = tempdir.File("text.bmp");
    // The text starts with BM, as a BMP file does, but no header follows. Going by the name or the
    // first two bytes is not enough to accept it.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strText.c_str(), "BM not really", true, false, -1, 0, false));
    EXPECT_FALSE(OsUsbMakeUserPicture(szOut, sizeof(szOut), 64, 64, strText.c_str()));
}

// ---------------------------------------------------------------------------
// The whole channel against the simulated scanner

// The PIN is long enough that no address or counter of a log line holds it by chance.
const char s_szButtons[] = "<ocpbuttons><displaystring>Hello</displaystring><securitypin>47110815</securitypin>"
                           "<button><buttonnumber>2</buttonnumber><text>Scan \"it\"</text><papersource>ADF</papersource>"
                           "<ocpgraphiclocation>topoftext</ocpgraphiclocation><program>/usr/bin//touch</program><owner>me</owner>"
                           "<argument>%s</argument></button>"
                           "<button><buttonnumber>3</buttonnumber><text>Gone</text><program>/no/such/program</program></button>"
                           "<button><buttonnumber>40</buttonnumber><text>Far</text><program>/usr/bin/touch</program></button>"
                           "</ocpbuttons>";

// Sets up the folders, settings and buttons file for a channel. m_folders is declared first
// because m_cfgLog takes its path from it, and a test's own channel, being a local, is gone before
// the folders are.
class WebApiChannel : public ::testing::Test
{
protected:
    WebApiChannel()
        : m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet"), m_cfgCoolDown(116, "200"), m_cfgSettling(117, "0"), m_cfgWaiting(118, "100"),
          m_cfgGetEvent(115, "6000"), m_cfgDump(193, "1"), m_cfgLog(OS_CFGTAG_LOGDIRECTORY, m_folders.Temp("log")),
          m_envService("VPL_QUILLTSTASVTSCANNERSERVICE", "1", [] { OsUsbScannerServiceReset(); })
    {
        std::filesystem::create_directories(m_folders.Shared() + "/vtscannerservice/filters");
        std::filesystem::create_directories(m_folders.Lists());
        std::filesystem::create_directories(m_folders.Temp("log"));
        std::filesystem::create_directories(m_folders.Temp("test"));
        // The mode is set with chmod so that it does not depend on the umask of the test run.
        chmod(m_folders.Temp("test").c_str(), 0700);
        char szButtons[2048];
        // The %s of the template takes the path that button 2 hands to touch. If that file exists
        // later, the program was really started.
        snprintf(szButtons, sizeof(szButtons), s_szButtons, m_folders.Temp("spawned").c_str());
        WriteButtons(szButtons);
    }
    // Also called by tests while a channel runs. The mode is set again after each write, since a
    // buttons file that others may write gets its programs ignored.
    void WriteButtons(const std::string &a_str)
    {
        const std::string strPath = m_folders.Temp("test") + "/test.buttons";
        OsFileWriteFile(strPath.c_str(), a_str.c_str(), true, false, -1, 0, false);
        chmod(strPath.c_str(), 0600);
    }
    std::string Filters(const std::string &a_strName) { return m_folders.Shared() + "/vtscannerservice/filters/" + a_strName; }
    std::string Events() { return m_folders.Temp("test") + "/test.events"; }
    // The channel keeps its files under the "test" folder, which also gives the names
    // test.buttons, test.events and test.inquiry used in these tests.
    std::unique_ptr<COsUsbHttp> Channel()
    {
        return std::make_unique<COsUsbHttp>(-1, m_folders.Temp("test").c_str(), nullptr, true, nullptr, 0, false);
    }

    DeviceFolders m_folders;
    CfgValue m_cfgModel, m_cfgCoolDown, m_cfgSettling, m_cfgWaiting, m_cfgGetEvent, m_cfgDump, m_cfgLog;
    ScopedEnv m_envService;
};

// The device record handed to MonitorStart in the USB tests. Vendor id and serial number match
// what the simulated scanner reports about itself.
const char s_szUsbList[] = "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>vsimnet</model><folder>vsimnet</folder><vtscannerservice>true</vtscannerservice>"
                           "<usb><vid>0x1d6b</vid><pid>0x0a02</pid><serialnumber>SIM0001</serialnumber><speed>0x200</speed></usb></device></devicelist>";

TEST_F(WebApiChannel, OverUsbFramingARegisteredPressReachesTheEventsFile)
{
    PipeDevice device;
    device.WebApi().Command("polltimeout 300");
    device.Listen(true);
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    // Attached before MonitorStart, so the monitor finds a wire in place and talks to the socket
    // pair.
    posusbhttp->UsbAttach(device.Wire(), OS_USBVERSION_20);
    // The user is set before the start; the name given here is the one that appears as username in
    // the event lines.
    posusbhttp->MonitorUserChanged("true", "", "alice");
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    ASSERT_TRUE(posusbhttp->MonitorStart(s_szUsbList, true, ""));
    // The client registers first and then polls, so after the first poll the registration is
    // complete and a press meets a client that listens for it.
    ASSERT_EQ("ok", device.WebApi().Command("wait polls 1"));
    EXPECT_EQ(posusbhttp->GetPcid(), device.WebApi().Command("registered"));
    const std::string strPost = device.WebApi().Command("lastpost");
    EXPECT_NE(std::string::npos, strPost.find("\"SecurityPin\":\"47110815\"")) << strPost;
    EXPECT_NE(std::string::npos, strPost.find("\"ButtonNumber\":\"2\""));
    // Button 3 is left out because its program does not exist. Button 40 is left out although its
    // program does, so here the number itself is the reason.
    EXPECT_EQ(std::string::npos, strPost.find("\"ButtonNumber\":\"3\""));
    EXPECT_EQ(std::string::npos, strPost.find("\"ButtonNumber\":\"40\""));
    // The buttons file says topoftext, but the scanner is sent its own word, Top.
    EXPECT_NE(std::string::npos, strPost.find("\"PaperSource\":\"ADF\",\"OcpGraphicLocation\":\"Top\""));
    EXPECT_EQ("ok 1", device.WebApi().Command("press 2"));
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Events()).find("ButtonPress") != std::string::npos; }));
    // The doubled slash of /usr/bin//touch has been reduced to one. Program and owner come from
    // the buttons file, the user from MonitorUserChanged and the event number from the scanner,
    // all joined in one line.
    EXPECT_EQ(0, RunTool("jq -e '.program == \"/usr/bin/touch\" and .owner == \"me\" and .username == \"alice\" and .Event == \"2\" and "
                         "(.timestamp | tonumber) > 0' " +
                         Events()))
        << ReadWholeFile(Events());
    // Waited for separately, since the program runs as its own process and the event line says
    // nothing about when it gets its work done.
    ASSERT_TRUE(WaitUntil([&] { return OsFileExists(m_folders.Temp("spawned").c_str()); }));
    posusbhttp->MonitorStop(true);
    // The stop writes its unregistration and reads no reply; the device
    // answers each request on a thread of its own, so it is waited for.
    EXPECT_TRUE(WaitUntil([&] { return device.WebApi().Command("registered") == "-"; })) << device.WebApi().Command("stats");
    // The PIN went to the device, never to the log or a trace file.
    EXPECT_FALSE(logcapture.Contains("47110815"));
    // Shows that the registration was logged, with its PIN masked. Without this, the absence of
    // the PIN would also hold for a log that left the request out.
    EXPECT_TRUE(logcapture.Contains("\"SecurityPin\":\"****\""));
    bool blTraced = false;
    for (const std::string &strName : ListFolder(m_folders.Temp("log") + "/usb"))
    {
        const std::string strPath = m_folders.Temp("log") + "/usb/" + strName;
        struct stat st;
        ASSERT_EQ(0, stat(strPath.c_str(), &st));
        // The trace files hold what passed over the wire, so they must be readable by their owner
        // alone.
        EXPECT_EQ(0600u, st.st_mode & 0777) << strName;
        EXPECT_EQ(std::string::npos, ReadWholeFile(strPath).find("47110815")) << strName;
        // Remembers whether some trace holds the registration. If none did, or if there were no
        // files, the search for the PIN in the loop would prove nothing.
        blTraced = blTraced || ReadWholeFile(strPath).find("SetOcpButtons") != std::string::npos;
    }
    EXPECT_TRUE(blTraced);
}

TEST_F(WebApiChannel, AButtonsFileOthersMayWriteStartsNothing)
{
    PipeDevice device;
    device.Listen(true);
    // The folder stays at 0700; the write permission for others on the file alone must be enough
    // to distrust its contents.
    chmod((m_folders.Temp("test") + "/test.buttons").c_str(), 0666);
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->UsbAttach(device.Wire(), OS_USBVERSION_20);
    posusbhttp->MonitorUserChanged("true", "", "bob");
    LogCapture logcapture(OS_LOG_ERROR);
    ASSERT_TRUE(posusbhttp->MonitorStart(s_szUsbList, true, ""));
    ASSERT_EQ("ok", device.WebApi().Command("wait polls 1"));
    EXPECT_EQ("ok 1", device.WebApi().Command("press 2"));
    // The press itself is still reported. What the channel withholds is the use of the programs
    // and pictures named in the file.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Events()).find("ButtonPress") != std::string::npos; }));
    posusbhttp->MonitorStop(true);
    EXPECT_TRUE(logcapture.Contains("not using the programs and pictures"));
    // Checked after the event was written and the monitor was stopped, not straight after the
    // press, when a program might simply not have started yet.
    EXPECT_FALSE(OsFileExists(m_folders.Temp("spawned").c_str()));
}

TEST_F(WebApiChannel, APassivePassKeepsItsPipesAndWaits)
{
    PipeDevice device;
    device.Listen(true);
    std::unique_ptr<COsUsbHttp> posusbhttp =
        std::make_unique<COsUsbHttp>(-1, m_folders.Temp("test").c_str(), nullptr, true, nullptr, 0, true);
    posusbhttp->UsbAttach(device.Wire(), OS_USBVERSION_20);
    // Kept for comparison after the second pass; a pass that closed and reopened the device would
    // leave another pointer here.
    COsUsbHttpWire *poswire = posusbhttp->GetState()->poswire;
    // Later passes read the device from the pnp list.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile((m_folders.Temp("test") + "/pnp.list").c_str(), s_szUsbList, true, false, -1, 0, false));
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    ASSERT_TRUE(posusbhttp->MonitorStart(s_szUsbList, true, ""));
    // The first pass has to reach its wait before the wake is sent, or the two could fall together
    // and the second line would not appear.
    ASSERT_TRUE(WaitUntil([&] { return logcapture.Count("passive, waiting") == 1; }));
    // A wake runs one more pass on the same pipes, which then waits again.
    posusbhttp->UpdateOcp(true);
    ASSERT_TRUE(WaitUntil([&] { return logcapture.Count("passive, waiting") == 2; }));
    EXPECT_EQ(poswire, posusbhttp->GetState()->poswire);
    // Passive: no configuration read, no registration.
    EXPECT_TRUE(device.Transfers().empty());
    posusbhttp->MonitorStop(true);
    // The count is still 2 after the stop, so the stop ended the wait without running a further
    // pass.
    EXPECT_EQ(2u, logcapture.Count("passive, waiting"));
}

TEST_F(WebApiChannel, EventLinesStayJsonWhateverTheFilesAndDeviceHold)
{
    // Program and owner hold quotes and a backslash, the characters that would break a JSON line
    // if they were copied in unescaped. CDATA lets them stand in the XML as they are.
    WriteButtons("<ocpbuttons><button><buttonnumber>4</buttonnumber><text>T</text>"
                 "<program><![CDATA[/opt/a \"b\"\\c]]></program><owner>o\"w</owner></button></ocpbuttons>");
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->MonitorUserChanged("true", "", "x\"y");
    struct Case
    {
        const char *szEvent;
        const char *szCheck;
    };
    // The first event names button 4, so program and owner are added, the backslash of the path
    // turned into a slash, and the brace inside Note must not be taken for structure. An empty
    // object still gets user and time. Text that is not JSON is kept whole as the value of event.
    const Case acase[] = {
        {"{\"Event\":\"4\",\"Note\":\"a\\\"{b\"}", ".program == \"/opt/a \\\"b\\\"/c\" and .owner == \"o\\\"w\" and .username == \"x\\\"y\" and .Note == \"a\\\"{b\""},
        {"{}", ".username == \"x\\\"y\" and (.timestamp | tonumber) > 0"},
        {"not {json", ".event == \"not {json\""}};
    for (const Case &c : acase)
    {
        // Called directly, without device or monitor, so the line is in the file when the call
        // returns and no wait is needed. With -e, jq takes its exit status from the last value it
        // prints, so the newest line decides.
        posusbhttp->EventHandle(c.szEvent);
        EXPECT_EQ(0, RunTool("jq -e '" + std::string(c.szCheck) + "' " + Events())) << c.szEvent << " " << ReadWholeFile(Events());
    }
}

TEST_F(WebApiChannel, TheInquiryReadsBackTheSameWhateverTheScannerSays)
{
    TempDir tempdirSim;
    SimScanner sim(tempdirSim);
    ASSERT_TRUE(sim.Ready());
    sim.Cmd("webapi set HostName scan\"01\\x");
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->SetServer(("http://127.0.0.1:" + std::to_string(sim.Port("webapi"))).c_str());
    // The monitor normally prepares the connection. As this test calls the configuration read by
    // itself, it has to supply the server and the socket first.
    posusbhttp->GetState()->possocket = OsMemNew(COsSocket);
    const std::string strInquiry = m_folders.Temp("test") + "/test.inquiry";
    posusbhttp->GetApiConfigSettings(false);
    // The host name was set to scan"01\x and must read back as just that, which means that the
    // quote and the backslash were escaped exactly once in the inquiry file.
    EXPECT_EQ(0, RunTool("jq -e '.SystemStatus.HostName == \"scan\\\"01\\\\x\"' " + strInquiry)) << ReadWholeFile(strInquiry);
    const std::string strFirst = ReadWholeFile(strInquiry);
    posusbhttp->GetApiConfigSettings(false);
    // The second read runs with the inquiry file already present and must leave the same text, so
    // escapes do not pile up from one read to the next.
    EXPECT_EQ(strFirst, ReadWholeFile(strInquiry));
}

TEST_F(WebApiChannel, AChangedButtonsFileRegistersAgain)
{
    PipeDevice device;
    device.WebApi().Command("polltimeout 300");
    device.Listen(true);
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->UsbAttach(device.Wire(), OS_USBVERSION_20);
    posusbhttp->MonitorUserChanged("true", "", "frank");
    ASSERT_TRUE(posusbhttp->MonitorStart(s_szUsbList, true, ""));
    ASSERT_EQ("ok", device.WebApi().Command("wait polls 1"));
    // Written while the channel is in its long poll. The channel must notice the change without
    // being told, by no call from this test.
    WriteButtons("<ocpbuttons><button><buttonnumber>5</buttonnumber><text>New</text><program>/usr/bin/touch</program></button></ocpbuttons>");
    ASSERT_EQ("ok", device.WebApi().Command("wait posts 2"));
    // The number of posts does not tell which buttons a post carried, so the last one is awaited
    // until it holds button 5.
    ASSERT_TRUE(WaitUntil([&] { return device.WebApi().Command("lastpost").find("\"ButtonNumber\":\"5\"") != std::string::npos; }));
    posusbhttp->MonitorStop(true);
}

// The network face: the simulated scanner over HTTP or HTTPS.
class WebApiNetwork : public WebApiChannel
{
protected:
    // Builds the same device record as the USB list, but with a staticip part. Host and port stand
    // in both ipdns and ipv4, so whichever the client picks leads to the simulated scanner. TLS
    // uses the name localhost and the port of webapis, plain HTTP the numeric address and the port
    // of webapi.
    std::string StaticList(SimScanner &a_sim, bool a_blTls)
    {
        const std::string strHost = (a_blTls ? "localhost:" : "127.0.0.1:") + std::to_string(a_sim.Port(a_blTls ? "webapis" : "webapi"));
        return "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>vsimnet</model><folder>vsimnet</folder><vtscannerservice>true</vtscannerservice><staticip>"
               "<vid>0x1d6b</vid><pid>0x0a02</pid><serialnumber>SIM0001</serialnumber><ipdns>" +
               strHost + "</ipdns><ipv4>" + strHost + "</ipv4><tls>" + (a_blTls ? "on" : "off") + "</tls></staticip></device></devicelist>";
    }
};

TEST_F(WebApiNetwork, RegistrationLongPollAndWithdrawalOverHttpAndHttps)
{
    const std::string strCerts = m_folders.Temp("certs");
    std::filesystem::create_directories(strCerts);
    ASSERT_EQ(0, RunTool("python3 " + std::string(VELLUM_TEST_DATA) + "/make_certs.py " + strCerts));
    std::filesystem::create_directories(strCerts + "/trust");
    std::filesystem::copy(strCerts + "/ca.pem", strCerts + "/trust/ca.pem");
    // The trust folder receives the certificate of the authority only, not that of the server, so
    // the HTTPS round succeeds by checking the chain.
    ScopedEnv envTrust("VPL_TLSTRUSTDIR", (strCerts + "/trust").c_str());
    for (bool blTls : {false, true})
    {
        TempDir tempdirSim;
        SimScanner sim(tempdirSim, {"--cert", strCerts + "/good.pem", "--key", strCerts + "/good.key"});
        ASSERT_TRUE(sim.Ready());
        sim.Cmd("webapi polltimeout 300");
        // The events file outlives a round. Left in place, the ButtonPress of the HTTP round would
        // satisfy the wait in the HTTPS round at once.
        OsFileDelete(Events().c_str(), OS_FILETYPE_FILE, false, false);
        std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
        posusbhttp->MonitorUserChanged("true", "", "carol");
        ASSERT_TRUE(posusbhttp->MonitorStart(StaticList(sim, blTls).c_str(), true, ""));
        ASSERT_EQ("ok", sim.Cmd("webapi wait polls 1")) << blTls;
        // The channel must have worked out the address from the record: the scheme from tls, host
        // and port from the static address.
        EXPECT_EQ(std::string(blTls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(sim.Port(blTls ? "webapis" : "webapi")),
                  posusbhttp->GetServer());
        EXPECT_EQ(posusbhttp->GetPcid(), sim.Cmd("webapi registered"));
        EXPECT_EQ("ok 1", sim.Cmd("webapi press 2"));
        ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Events()).find("ButtonPress") != std::string::npos; })) << blTls;
        EXPECT_EQ(0, RunTool("jq -e '.Event == \"2\" and .username == \"carol\"' " + Events()));
        // The inquiry of the configuration read is JSON that jq reads.
        EXPECT_EQ(0, RunTool("jq -e '.SystemStatus.SerialNum == \"SIM0001\"' " + m_folders.Temp("test") + "/test.inquiry"));
        // A withdrawal that the scanner answers 429 three times is asked four
        // times; it comes while the client waits in its next long poll.
        ASSERT_EQ("ok", sim.Cmd("webapi wait polls 2"));
        // The count before the withdrawal, read from the number behind deletes=, which is 8
        // characters long. Comparing with it keeps DELETEs sent earlier out of the result.
        const int iDeletes = std::stoi(sim.Cmd("webapi stats").substr(sim.Cmd("webapi stats").find("deletes=") + 8));
        sim.Cmd("webapi fail 429 3 DELETE");
        posusbhttp->MonitorUserChanged("false", "", "");
        ASSERT_TRUE(WaitUntil([&] { return sim.Cmd("webapi registered") == "-"; })) << blTls << sim.Cmd("webapi stats");
        const std::string strStats = sim.Cmd("webapi stats");
        // Three answers of 429 and the one that succeeds make four requests. More are allowed,
        // since the channel's thread may ask as well.
        EXPECT_GE(std::stoi(strStats.substr(strStats.find("deletes=") + 8)), iDeletes + 4) << strStats;
        posusbhttp->MonitorStop(true);
    }
}

// A withdrawal that the user's change could not make is made by the channel's
// own thread, the one whose long poll holds the socket: the change's request
// goes out at once from the caller's thread, and may find the socket still
// held by the long poll it cancelled, the scanner failing it, or the scanner
// busy for longer than it asks again (50 times). No registration stays behind
// a user who left.
TEST_F(WebApiNetwork, AWithdrawalTheUsersChangeCouldNotMakeIsMadeByTheChannel)
{
    // Each row makes the withdrawal fail in its own way. After one 500 the second DELETE succeeds.
    // With 60 answers of 429 the 50 tries of the first withdrawal are used up, so someone must go
    // on asking until the 61st.
    struct Row
    {
        const char *szFault; // the scanner's answers to the next DELETEs
        int iDeletes;        // DELETEs the withdrawal takes at least
    } arow[] = {
        {"500 1 DELETE", 2},
        {"429 60 DELETE", 61},
    };
    // Reads the counter fresh from the scanner's statistics; the substring starts behind the 8
    // characters of deletes=.
    auto Deletes = [](SimScanner &a_sim) {
        const std::string str = a_sim.Cmd("webapi stats");
        return std::stoi(str.substr(str.find("deletes=") + 8));
    };
    for (const Row &r : arow)
    {
        SCOPED_TRACE(r.szFault);
        TempDir tempdirSim;
        SimScanner sim(tempdirSim);
        ASSERT_TRUE(sim.Ready());
        ASSERT_EQ("ok", sim.Cmd("webapi polltimeout 300"));
        std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
        posusbhttp->MonitorUserChanged("true", "", "carol");
        ASSERT_TRUE(posusbhttp->MonitorStart(StaticList(sim, false).c_str(), true, ""));
        ASSERT_EQ("ok", sim.Cmd("webapi wait polls 1"));
        // Makes sure that there is a registration to withdraw. Otherwise the wait for "-" below
        // would be satisfied before anything happened.
        ASSERT_EQ(posusbhttp->GetPcid(), sim.Cmd("webapi registered"));
        const int iDeletes = Deletes(sim);
        ASSERT_EQ("ok", sim.Cmd(std::string("webapi fail ") + r.szFault));
        posusbhttp->MonitorUserChanged("false", "", "");
        // Comes before the stop on purpose: the stop sends an unregistration too and would hide a
        // withdrawal that was never made.
        ASSERT_TRUE(WaitUntil([&] { return sim.Cmd("webapi registered") == "-"; })) << sim.Cmd("webapi stats");
        EXPECT_GE(Deletes(sim), iDeletes + r.iDeletes) << sim.Cmd("webapi stats");
        posusbhttp->MonitorStop(true);
    }
}

TEST_F(WebApiNetwork, AnotherOwnerGivesNotownerToTheWizard)
{
    // A program named as the setup wizard runs for the length of the test.
    const std::string strWizard = m_folders.Temp("set_up_wizard");
    // A copy of sleep under the wizard's name is enough, because the check for a running wizard
    // goes by the name of the program.
    std::filesystem::copy("/bin/sleep", strWizard);
    Child wizard(strWizard, {"300"});
    // The new process carries the name only once it has started the copied program, so the test
    // waits until the check sees it.
    ASSERT_TRUE(WaitUntil([] { return OsUsbIsSetupRunning(1, nullptr); }));
    TempDir tempdirSim;
    SimScanner sim(tempdirSim);
    ASSERT_TRUE(sim.Ready());
    sim.Cmd("webapi owner SOMEONE-ELSE");
    // The pairing id the wizard would leave for the channel, in a file named after the model. The
    // channel's answer is expected beside it in vsimnet.pistatus.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(Filters("vsimnet.pi").c_str(), "PAIR-1", true, false, -1, 0, false));
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(Filters("vsimnet.pifilterset").c_str(), "1", true, false, -1, 0, false));
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->MonitorUserChanged("true", "", "dave");
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    ASSERT_TRUE(posusbhttp->MonitorStart(StaticList(sim, false).c_str(), true, ""));
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Filters("vsimnet.pistatus")) == "notowner"; }));
    posusbhttp->MonitorStop(true);
    // The refused registration must leave the other owner in place, and the stop must not withdraw
    // a registration that is not this client's.
    EXPECT_EQ("SOMEONE-ELSE", sim.Cmd("webapi registered"));
    EXPECT_FALSE(logcapture.Contains("PAIR-1"));
}

// In the scanner service the channel belongs to a model's event library, so
// its files are those of the device's model folder, not of the program's own
// model (a folder that is a path is not taken). The scanner's answer to the
// registration that carries the pairing id goes to the wizard: 429 is busy,
// 403 notowner, other failures fail.
TEST_F(WebApiNetwork, TheAnswerToThePairingGoesToTheWizardInTheFilesOfTheDevicesModel)
{
    NamedProgram wizard(m_folders, "set_up_wizard");
    ASSERT_TRUE(WaitUntil([] { return OsUsbIsSetupRunning(1, nullptr); }));
    // Replaces the fixture's model for this test. The program's own model now differs from the
    // device's, so the name of the status file shows which of the two the channel went by.
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vtscannerservice");
    TempDir tempdirSim;
    SimScanner sim(tempdirSim);
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("webapi mode single"));
    ASSERT_EQ("ok", sim.Cmd("webapi polltimeout 300"));
    struct Row
    {
        const char *szFolder;   // the device record's model folder
        const char *szFiles;    // the model whose files the channel uses
        const char *szPairing;  // the scanner's pairing id
        const char *szFault;    // the scanner's answer to the registration, or none
        const char *szStatus;
    } arow[] = {
        {"vsimnet", "vsimnet", "PAIR-1", nullptr, "success"},
        {"vsimnet", "vsimnet", "PAIR-1", "429 1 POST api/scanner/event", "busy"},
        {"vsimnet", "vsimnet", "PAIR-2", nullptr, "notowner"},
        {"vsimnet", "vsimnet", "PAIR-1", "500 1 POST api/scanner/event", "fail"},
        {"../vsimnet", "vtscannerservice", "PAIR-1", nullptr, "success"},
    };
    // The third row has no fault set: the scanner holds PAIR-2 while the file says PAIR-1, so the
    // refusal comes from the scanner's own comparison. The last row names a folder with a path in
    // it, and the files of vtscannerservice are used instead.
    for (const Row &r : arow)
    {
        SCOPED_TRACE(std::string(r.szFolder) + " " + r.szStatus);
        // Takes back what the row before may have left in the scanner, such as a fault that was
        // not used up.
        ASSERT_EQ("ok", sim.Cmd("webapi clear"));
        ASSERT_EQ("ok", sim.Cmd(std::string("webapi pairing ") + r.szPairing));
        if (r.szFault)
        {
            ASSERT_EQ("ok", sim.Cmd(std::string("webapi fail ") + r.szFault));
        }
        const std::string strModel = r.szFiles;
        // A status left from an earlier run would end the wait below before the channel had
        // answered.
        std::filesystem::remove(Filters(strModel + ".pistatus"));
        ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(Filters(strModel + ".pi").c_str(), "PAIR-1", true, false, -1, 0, false));
        ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(Filters(strModel + ".pifilterset").c_str(), "", true, false, -1, 0, false));
        std::string strList = StaticList(sim, false);
        // Swaps the folder element in the finished list, which leaves the rest of the record the
        // same for all rows.
        strList.replace(strList.find("<folder>vsimnet</folder>"), strlen("<folder>vsimnet</folder>"), std::string("<folder>") + r.szFolder + "</folder>");
        std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
        posusbhttp->MonitorUserChanged("true", "", "erin");
        ASSERT_TRUE(posusbhttp->MonitorStart(strList.c_str(), true, ""));
        ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Filters(strModel + ".pistatus")).size() > 1; }));
        EXPECT_EQ(r.szStatus, ReadWholeFile(Filters(strModel + ".pistatus")));
        posusbhttp->MonitorStop(true);
        // The files of one row must not reach the next: a leftover pairing id or status would be
        // taken for a new one.
        for (const char *sz : {".pi", ".pifilterset", ".pistatus"})
        {
            std::filesystem::remove(Filters(strModel + sz));
        }
    }
}

TEST_F(WebApiNetwork, TheConfigurationReadRewritesTheFilterOnlyOnChange)
{
    TempDir tempdirSim;
    SimScanner sim(tempdirSim);
    ASSERT_TRUE(sim.Ready());
    // The settings leave the serial number to the status; the scanner is busy twice first.
    sim.Cmd("webapi hide SerialNum");
    // The two 429 answers come first, so the read succeeds on its third request. The wait for
    // three settings requests further down counts exactly these.
    sim.Cmd("webapi fail 429 2 GET api/config/settings");
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(Filters("vsimnet.filter").c_str(), "<devicelist>\r\n\t<device><usb><serialnumber>OLD</serialnumber></usb></device>\r\n</devicelist>",
                                              true, false, -1, 0, false));
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->SetServer(("http://127.0.0.1:" + std::to_string(sim.Port("webapi"))).c_str());
    posusbhttp->GetState()->possocket = OsMemNew(COsSocket);
    // OS_STS_UPDATE tells the caller that the filter was rewritten, here because the serial number
    // OLD gave way to the scanner's. The same read without a change returns OS_STS_SUCCESS.
    EXPECT_EQ(OS_STS_UPDATE, posusbhttp->GetApiConfigSettings(false));
    EXPECT_EQ("ok", sim.Cmd("webapi wait settings 3"));
    // With the serial number hidden in the settings, the client has to ask the status as well to
    // fill it in.
    EXPECT_EQ("ok", sim.Cmd("webapi wait status 1"));
    const std::string strFilter = ReadWholeFile(Filters("vsimnet.filter"));
    EXPECT_NE(std::string::npos, strFilter.find("SIM0001")) << strFilter;
    EXPECT_EQ(0, RunTool("xmllint --noout " + Filters("vsimnet.filter")));
    struct stat st1, st2;
    ASSERT_EQ(0, stat(Filters("vsimnet.filter").c_str(), &st1));
    // The same answer again: nothing to write.
    EXPECT_EQ(OS_STS_SUCCESS, posusbhttp->GetApiConfigSettings(false));
    ASSERT_EQ(0, stat(Filters("vsimnet.filter").c_str(), &st2));
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    // A scanner that answers 500 is asked three times; one busy for ever a bounded number.
    sim.Cmd("webapi fail 500 3 GET api/config/settings");
    // Read before the two failing calls; the difference to the count after them gives the number
    // of requests both have made.
    const std::string strBefore = sim.Cmd("webapi stats");
    // The scanner fails just three times, so a fourth request would have been answered well. The
    // failure shows that the client stopped after the third.
    EXPECT_EQ(OS_STS_FAILURE, posusbhttp->GetApiConfigSettings(false));
    sim.Cmd("webapi fail 429 1000 GET api/config/settings");
    EXPECT_EQ(OS_STS_FAILURE, posusbhttp->GetApiConfigSettings(false));
    sim.Cmd("webapi clear");
    const std::string strAfter = sim.Cmd("webapi stats");
    const int iBefore = std::stoi(strBefore.substr(strBefore.find("settings=") + 9)), iAfter = std::stoi(strAfter.substr(strAfter.find("settings=") + 9));
    // Three requests for the call answered with 500 and 50 for the one answered with 429, which
    // the scanner would have gone on refusing for 1000. The number is taken from behind settings=,
    // 9 characters long.
    EXPECT_EQ(3 + 50, iAfter - iBefore) << strBefore << " / " << strAfter;
}

// Outside peers: curl reads the simulated scanner; a python http.server peer answers our client.
TEST(WebApiPeers, CurlReadsTheSimulatedScanner)
{
    ASSERT_TRUE(NeedTool("curl", "curl"));
    TempDir tempdir;
    ASSERT_EQ(0, RunTool("python3 " + std::string(VELLUM_TEST_DATA) + "/make_certs.py " + tempdir.Path()));
    TempDir tempdirSim;
    SimScanner sim(tempdirSim, {"--cert", tempdir.File("good.pem"), "--key", tempdir.File("good.key")});
    ASSERT_TRUE(sim.Ready());
    const std::string strHttp = "http://127.0.0.1:" + std::to_string(sim.Port("webapi"));
    const std::string strHttps = "https://localhost:" + std::to_string(sim.Port("webapis"));
    std::string strOut;
    EXPECT_EQ(0, RunTool("curl -sf " + strHttp + "/api/config/settings | jq -e '.SystemStatus.Vid == \"0x1d6b\"'", &strOut)) << strOut;
    EXPECT_EQ(0, RunTool("curl -sf --cacert " + tempdir.File("ca.pem") + " " + strHttps + "/api/scanner/status | jq -e '.Status.SerialNum == \"SIM0001\"'",
                         &strOut))
        << strOut;
    struct Case
    {
        std::string strArgs;
        std::string strCode;
    };
    // The rows build on each other. A registers and gets 200, so B is refused with 403. A's poll
    // finds no event within its timeout and ends with 408. The first DELETE removes A, and the
    // second has nothing left to remove and gets 404.
    const Case acase[] = {{"-X PUT " + strHttp + "/api/scanner/event", "405"},
                          {strHttp + "/api/nothing", "404"},
                          {"-X POST -d '{\"EventType\":\"SetOcpButtons\",\"PCID\":\"A\"}' " + strHttp + "/api/scanner/event", "200"},
                          {"-X POST -d '{\"EventType\":\"SetOcpButtons\",\"PCID\":\"B\"}' " + strHttp + "/api/scanner/event", "403"},
                          {"'" + strHttp + "/api/scanner/event?PCID=A&EventSeqNum=0&Timeout=1&LP'", "408"},
                          {"-X DELETE '" + strHttp + "/api/scanner/event?PCID=A'", "200"},
                          {"-X DELETE '" + strHttp + "/api/scanner/event?PCID=A'", "404"}};
    for (const Case &c : acase)
    {
        // The body is thrown away and curl prints the status code alone, so the output can be
        // compared as it is. Without -f curl exits with 0 for a 4xx as well.
        EXPECT_EQ(0, RunShell("curl -s -o /dev/null -w '%{http_code}' " + c.strArgs, &strOut));
        EXPECT_EQ(c.strCode, strOut) << c.strArgs;
    }
    for (const char *szStatus : {"500", "429", "420"})
    {
        sim.Cmd(std::string("webapi fail ") + szStatus);
        EXPECT_EQ(0, RunShell("curl -s -o /dev/null -w '%{http_code}' " + strHttp + "/api/config/settings", &strOut));
        EXPECT_EQ(szStatus, strOut);
    }
}

TEST(WebApiPeers, APythonPeerAnswersTheClient)
{
    TempDir tempdir;
    Child peer("/usr/bin/python3", {std::string(VELLUM_TEST_DATA) + "/webapi_peer.py", tempdir.File("port")});
    // The peer chooses its port and prints it as its first line. Reading that line also waits
    // until the peer has got that far.
    const std::string strPort = peer.Line();
    ASSERT_FALSE(strPort.empty());
    COsUsbHttp osusbhttp(-1, tempdir.Path().c_str(), nullptr, false, nullptr, 0, false);
    osusbhttp.SetServer(("http://127.0.0.1:" + strPort).c_str());
    // No monitor runs in this test, so the socket that WriteRead uses is created by hand.
    osusbhttp.GetState()->possocket = OsMemNew(COsSocket);
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    // Unlike the calls over the test wires, this one passes buffers for reply, length and status,
    // and so reads an answer. The reply has to be freed before the variable is used for the next
    // request.
    ASSERT_EQ(OS_STS_SUCCESS, osusbhttp.WriteRead("GET", "api/scanner/status", nullptr, 0, &pszReply, &u32Reply, 5000, false, &i32Status, false));
    EXPECT_EQ(200, i32Status);
    COsWebApi oswebapi;
    OsWebApiStatus s = {};
    EXPECT_TRUE(oswebapi.ParseSystemStatus(pszReply, &s, true));
    EXPECT_STREQ("PY0001", s.szSerialNum);
    EXPECT_EQ(0x04b8u, s.lVid);
    OSMEMFREE(pszReply);
    // sizeof counts the final zero of the array, hence the - 1 where the body is sent; the peer's
    // count of the received bytes is compared with the same number.
    const char szBody[] = "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"x\"}";
    ASSERT_EQ(OS_STS_SUCCESS, osusbhttp.WriteRead("POST", "api/scanner/event", szBody, sizeof(szBody) - 1, &pszReply, &u32Reply, 5000, false, &i32Status, false));
    EXPECT_EQ(200, i32Status);
    // The peer counted the body the client sent.
    EXPECT_NE(nullptr, strstr(pszReply, ("\"Length\": \"" + std::to_string(sizeof(szBody) - 1) + "\"").c_str())) << pszReply;
    OSMEMFREE(pszReply);
    // The flag after the timeout is true here, unlike in the two calls above. The 404 comes back
    // as OS_STS_SUCCESS, so the exchange itself went through and the scanner's verdict stands in
    // i32Status.
    ASSERT_EQ(OS_STS_SUCCESS, osusbhttp.WriteRead("DELETE", "api/scanner/event?PCID=x", nullptr, 0, &pszReply, &u32Reply, 5000, true, &i32Status, false));
    EXPECT_EQ(404, i32Status);
    OSMEMFREE(pszReply);
}
} // namespace
