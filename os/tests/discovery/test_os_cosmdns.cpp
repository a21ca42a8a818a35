// mDNS messages: the reader on crafted datagrams (sound and malformed), the
// query builder, the capture of a message's records and the device records
// made from them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "os_cosmdns.h"
#include "os_cosmdns_cache.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "testutil.h"

namespace
{
// Checks mDNS handling stage by stage, mostly on messages that Msg lays out byte by byte. Bytes go
// through Parse into a Parsed, through CaptureFixture into a capture table, and from there through
// OsDnsRecordToFind into a device list or, as records made by Rec, into the cache. Tests that
// depend on time hold a ClockSeam and move its m_t by hand, so lifetimes are exact to the second
// and nothing sleeps. The last test trades messages with python-zeroconf in both directions. The
// comma expression here runs AddMemEnvironment during static initialisation, before main starts,
// and the 0 merely gives the constant a value.
const int s_iMem = (AddMemEnvironment(), 0);

// A datagram written by hand: names as label lists (with optional pointers)
// and records with their data given raw or built.
class Msg
{
public:
    std::vector<uint8_t> vec;

    // Starts with the 12 header bytes, so the first name lands at offset 12. The default flags
    // 0x8400 mark an authoritative response. The four counts stay 0 until Counts is called; they
    // are not derived from what is appended, which lets a test announce more than it writes.
    explicit Msg(uint16_t a_wId = 0, uint16_t a_wFlags = 0x8400) : vec(12, 0)
    {
        U16At(0, a_wId);
        U16At(2, a_wFlags);
    }
    // Overwrites two bytes in network order and does not grow the vector, so both offsets must
    // already exist. It serves fields whose value is known late, such as counts and data lengths.
    void U16At(size_t a_sizet, uint16_t a_w)
    {
        vec[a_sizet] = (uint8_t)(a_w >> 8);
        vec[a_sizet + 1] = (uint8_t)a_w;
    }
    void Counts(uint16_t a_wQd, uint16_t a_wAn, uint16_t a_wNs, uint16_t a_wAr)
    {
        U16At(4, a_wQd);
        U16At(6, a_wAn);
        U16At(8, a_wNs);
        U16At(10, a_wAr);
    }
    void U8(uint8_t a_b) { vec.push_back(a_b); }
    void U16(uint16_t a_w)
    {
        U8((uint8_t)(a_w >> 8));
        U8((uint8_t)a_w);
    }
    void U32(uint32_t a_u)
    {
        U16((uint16_t)(a_u >> 16));
        U16((uint16_t)a_u);
    }
    void Bytes(const std::string &a_str) { vec.insert(vec.end(), a_str.begin(), a_str.end()); }
    // "a.b.c" as labels and the root; answers where the name starts.
    size_t Name(const std::string &a_strName)
    {
        const size_t sizetAt = vec.size();
        size_t sizetStart = 0;
        while (sizetStart < a_strName.size())
        {
            size_t sizetDot = a_strName.find('.', sizetStart);
            if (sizetDot == std::string::npos)
            {
                sizetDot = a_strName.size();
            }
            U8((uint8_t)(sizetDot - sizetStart));
            Bytes(a_strName.substr(sizetStart, sizetDot - sizetStart));
            sizetStart = sizetDot + 1;
        }
        U8(0);
        return sizetAt;
    }
    // The two top bits set mark a compression pointer and the other 14 bits hold the offset, so
    // the target must stay below 0x4000. Offset 12 becomes C0 0C.
    void Pointer(size_t a_sizetTarget) { U16((uint16_t)(0xC000 | a_sizetTarget)); }
    // A record's fixed part; the data length is patched by End.
    size_t Begin(const std::string &a_strOwner, uint16_t a_wType, uint32_t a_u32Ttl, uint16_t a_wClass = 0x8001)
    {
        Name(a_strOwner);
        U16(a_wType);
        U16(a_wClass);
        U32(a_u32Ttl);
        U16(0);
        return vec.size();
    }
    // Counts everything appended since Begin, so it must run directly after the data. Bytes added
    // later lie outside the record, which some malformed cases use. For an SRV to sim1.local the
    // length is 6 fixed bytes plus a 12-byte name, 18.
    void End(size_t a_sizetData) { U16At(a_sizetData - 2, (uint16_t)(vec.size() - a_sizetData)); }
    void A(const std::string &a_strOwner, uint32_t a_u32Ttl, const char *a_szAddress)
    {
        const size_t sizet = Begin(a_strOwner, OS_DNSTYPE_A, a_u32Ttl);
        in_addr inaddr;
        inet_pton(AF_INET, a_szAddress, &inaddr);
        // inet_pton already leaves the address in network order, so its four bytes go in as they
        // lie in memory.
        vec.insert(vec.end(), (uint8_t *)&inaddr, (uint8_t *)&inaddr + 4);
        End(sizet);
    }
    void Ptr(const std::string &a_strOwner, uint32_t a_u32Ttl, const std::string &a_strTarget)
    {
        // Class 1 without the cache-flush bit: several instances may share one service name, so a
        // PTR must not claim to replace the others.
        const size_t sizet = Begin(a_strOwner, OS_DNSTYPE_PTR, a_u32Ttl, 1);
        Name(a_strTarget);
        End(sizet);
    }
    void Srv(const std::string &a_strOwner, uint32_t a_u32Ttl, uint16_t a_wPort, const std::string &a_strTarget)
    {
        const size_t sizet = Begin(a_strOwner, OS_DNSTYPE_SRV, a_u32Ttl);
        // Priority and weight come before the port in SRV data; both are zero here.
        U16(0);
        U16(0);
        U16(a_wPort);
        Name(a_strTarget);
        End(sizet);
    }
    void Txt(const std::string &a_strOwner, uint32_t a_u32Ttl, const std::vector<std::string> &a_vecstr)
    {
        const size_t sizet = Begin(a_strOwner, OS_DNSTYPE_TXT, a_u32Ttl);
        for (const std::string &str : a_vecstr)
        {
            // One length byte per string, so a string may have at most 255 bytes before the cast
            // would cut its length.
            U8((uint8_t)str.size());
            Bytes(str);
        }
        End(sizet);
    }
};

const char *const s_szService = "_scanner._tcp.local";
const char *const s_szInstance = "Sim 1._scanner._tcp.local";
const char *const s_szHost = "sim1.local";

// A whole announcement of one instance.
Msg Announcement(uint32_t a_u32Ttl = 120, const std::string &a_strInstance = s_szInstance, const std::string &a_strHost = s_szHost,
                 const char *a_szAddress = "192.0.2.10")
{
    Msg msg;
    msg.Counts(0, 4, 0, 0);
    msg.Ptr(s_szService, a_u32Ttl, a_strInstance);
    msg.Srv(a_strInstance, a_u32Ttl, 9100, a_strHost);
    msg.Txt(a_strInstance, a_u32Ttl, {"displayname=Sim One", "sn=SN0001", "vid=0x1d6b", "PID=0a02", "mdl=Sim", "mfg=Vellum"});
    msg.A(a_strHost, a_u32Ttl, a_szAddress);
    return msg;
}

// Collects what the two callbacks receive. vecwClass runs parallel to vecRecord, since the class
// arrives as a separate argument and is not read from the record.
struct Parsed
{
    std::vector<std::string> vecstrQuestion;
    std::vector<OsDnsRecord> vecRecord;
    std::vector<uint16_t> vecwClass;
};

// Packs a question into one comparable text, name/type/class, with the numbers in decimal: a PTR
// question of class 0x8001 ends in "/12/32769".
bool OnQuestion(const char *a_szName, uint16_t a_wType, uint16_t a_wClass, void *a_pvUser)
{
    ((Parsed *)a_pvUser)->vecstrQuestion.push_back(std::string(a_szName) + "/" + std::to_string(a_wType) + "/" + std::to_string(a_wClass));
    return true;
}

bool OnRecord(const OsDnsRecord *a_posdnsrecord, uint16_t a_wClass, void *a_pvUser)
{
    Parsed *pparsed = (Parsed *)a_pvUser;
    // Stores a copy of the whole record, so the tests can look at it after the parse has returned.
    pparsed->vecRecord.push_back(*a_posdnsrecord);
    pparsed->vecwClass.push_back(a_wClass);
    return true;
}

// Without a header argument the header goes into a local and is dropped. The Parsed is not
// cleared, so results of a second call with the same object would be appended.
bool Parse(const Msg &a_msg, Parsed *a_pparsed, OsDnsHeader *a_posdnsheader = nullptr)
{
    OsDnsHeader osdnsheader;
    return OsDnsParseMessage(a_msg.vec.data(), (uint32_t)a_msg.vec.size(), a_posdnsheader ? a_posdnsheader : &osdnsheader, OnQuestion,
                             OnRecord, a_pparsed);
}

// The memset makes the count start at 0 and ends the unused names. Services({}) gives an empty
// table, which is a case of its own in the query and name tests. The count is not checked against
// the table's size.
OsDnsServiceTable Services(std::vector<const char *> a_vecsz = {"_scanner._tcp.local"})
{
    OsDnsServiceTable t;
    memset(&t, 0, sizeof(t));
    for (const char *sz : a_vecsz)
    {
        SStrCpy(t.aszName[t.u32Count++], OS_DNS_SERVICESIZE, sz);
    }
    return t;
}

// Two adapters from here differ in their interface index alone, so a test that sees them treated
// differently knows that the index decided.
OsDnsAdapter Adapter(int32_t a_lIndex)
{
    OsDnsAdapter a;
    memset(&a, 0, sizeof(a));
    a.lFamily = 2;
    a.lInterfaceIndex = a_lIndex;
    a.eosusbwire = OS_USBWIRE_ETHER;
    SStrCpy(a.szDescription, sizeof(a.szDescription), "veth0");
    SStrCpy(a.szFriendlyName, sizeof(a.szFriendlyName), "veth0");
    SStrCpy(a.szGuid, sizeof(a.szGuid), "{00000000-0000-5000-8000-000000000001}");
    a.lMtu = 1500;
    return a;
}
} // namespace

TEST(OsCosMdnsParse, ReadsAnAnnouncement)
{
    Msg msg = Announcement();
    Parsed parsed;
    OsDnsHeader osdnsheader;
    ASSERT_TRUE(Parse(msg, &parsed, &osdnsheader));
    EXPECT_EQ(osdnsheader.wFlags, 0x8400);
    EXPECT_EQ(osdnsheader.wAnCount, 4);
    ASSERT_EQ(parsed.vecRecord.size(), 4u);
    EXPECT_EQ(parsed.vecRecord[0].wType, OS_DNSTYPE_PTR);
    EXPECT_STREQ(parsed.vecRecord[0].szName, s_szService);
    EXPECT_STREQ(parsed.vecRecord[0].data.szPtr, s_szInstance);
    EXPECT_EQ(parsed.vecRecord[0].u32Ttl, 120u);
    EXPECT_EQ(parsed.vecRecord[1].data.osdnssrv.wPort, 9100);
    EXPECT_STREQ(parsed.vecRecord[1].data.osdnssrv.szTarget, s_szHost);
    // The class is handed over raw, with the cache-flush bit still in it; masking it is left to
    // the receiver.
    EXPECT_EQ(parsed.vecwClass[1], 0x8001);
    ASSERT_EQ(parsed.vecRecord[2].data.osdnstxt.u32Count, 6u);
    EXPECT_STREQ(parsed.vecRecord[2].data.osdnstxt.aszString[1], "sn=SN0001");
    EXPECT_EQ(memcmp(parsed.vecRecord[3].data.abIpv4, "\xc0\x00\x02\x0a", 4), 0);
}

// The question name starts at offset 12, so both pointers are C0 0C. The owner is a bare pointer,
// the target a label followed by a pointer, which covers the two shapes compression produces.
TEST(OsCosMdnsParse, FollowsCompressionPointersBackwards)
{
    Msg msg;
    msg.Counts(1, 1, 0, 0);
    const size_t sizetQuestion = msg.Name(s_szService);
    msg.U16(OS_DNSTYPE_PTR);
    msg.U16(1);
    // Owner: a pointer to the question; target: a label, then a pointer.
    msg.Pointer(sizetQuestion);
    msg.U16(OS_DNSTYPE_PTR);
    msg.U16(1);
    msg.U32(4500);
    // Begin cannot be used because it writes the owner in full, so the place of the length field
    // is kept by hand and filled in below.
    const size_t sizetLength = msg.vec.size();
    msg.U16(0);
    msg.U8(5);
    msg.Bytes("Sim 2");
    msg.Pointer(sizetQuestion);
    // The 2 leaves out the length field itself. The field is at 47 and the message ends at 57, so
    // the length is 8: one length byte, five characters and a two-byte pointer.
    msg.U16At(sizetLength, (uint16_t)(msg.vec.size() - sizetLength - 2));
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    ASSERT_EQ(parsed.vecstrQuestion.size(), 1u);
    EXPECT_EQ(parsed.vecstrQuestion[0], "_scanner._tcp.local/12/1");
    ASSERT_EQ(parsed.vecRecord.size(), 1u);
    EXPECT_STREQ(parsed.vecRecord[0].szName, s_szService);
    EXPECT_STREQ(parsed.vecRecord[0].data.szPtr, "Sim 2._scanner._tcp.local");
}

// Each case is a message that must be refused whole, with nothing handed out.
TEST(OsCosMdnsParse, RefusesMalformedMessages)
{
    struct Case
    {
        const char *szName;
        // The makers capture nothing, so each lambda converts to a plain function pointer and
        // builds a fresh message when its case runs.
        Msg (*pfnMake)();
    };
    const Case acase[] = {
        {"short header", [] {
             Msg msg;
             // One byte less than the fixed header.
             msg.vec.resize(11);
             return msg;
         }},
        {"pointer to itself", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             // The pointer sits at offset 12 and names offset 12, so a reader that just follows
             // pointers would not come to an end.
             msg.Pointer(12);
             msg.U16(12);
             msg.U16(1);
             return msg;
         }},
        {"two pointers in a loop", [] {
             Msg msg;
             msg.Counts(2, 0, 0, 0);
             msg.U8(1);
             msg.Bytes("a");
             msg.Pointer(16); // points forward at the next name
             msg.U16(12);
             msg.U16(1);
             msg.Pointer(12);
             msg.U16(12);
             msg.U16(1);
             return msg;
         }},
        {"pointer forward", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             msg.Pointer(40);
             msg.U16(12);
             msg.U16(1);
             // The padding keeps offset 40 inside the message, and the zero there would read as a
             // complete root name. Direction is therefore the one thing wrong with this pointer.
             msg.vec.resize(60, 0);
             return msg;
         }},
        {"label past the end", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             // Promises 30 bytes while 8 follow.
             msg.U8(30);
             msg.Bytes("_scanner");
             return msg;
         }},
        {"pointer cut in half", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             // The two top bits announce a pointer, but the message ends before its second byte.
             msg.U8(0xC0);
             return msg;
         }},
        {"reserved label type", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             // 0x41 has the top bits 01, which is neither a plain label (00) nor a pointer (11). A
             // reader that took it for a length would look for 65 bytes.
             msg.U8(0x41);
             msg.Bytes("a");
             msg.U8(0);
             msg.U16(12);
             msg.U16(1);
             return msg;
         }},
        {"NUL inside a label", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             msg.U8(3);
             // The explicit length keeps the bytes after the NUL; without it the string would end
             // at "a". Names are handed out as C strings, so such a label would look like a
             // different, shorter name to the receiver.
             msg.Bytes(std::string("a\0b", 3));
             msg.U8(0);
             msg.U16(12);
             msg.U16(1);
             return msg;
         }},
        {"name over 255 characters", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             // Four labels of 63 with three dots make 255 characters, and ".e" brings the name to
             // 257.
             msg.Name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + ".e");
             msg.U16(12);
             msg.U16(1);
             return msg;
         }},
        {"question without type", [] {
             Msg msg;
             msg.Counts(1, 0, 0, 0);
             msg.Name("a.local");
             // The type is there but the two class bytes are missing.
             msg.U16(12);
             return msg;
         }},
        {"truncated record", [] {
             Msg msg = Announcement();
             // Cuts two of the four address bytes off the last record. The three records before it
             // are intact and must still not be delivered, so the reader has to check the whole
             // message before its first callback.
             msg.vec.resize(msg.vec.size() - 2);
             return msg;
         }},
        {"more records counted than present", [] {
             Msg msg = Announcement();
             // The section counts add up: four answers are present, and the one additional record
             // announced has no bytes left.
             msg.Counts(0, 4, 0, 1);
             return msg;
         }},
        {"A with 5 bytes", [] {
             Msg msg;
             msg.Counts(0, 1, 0, 0);
             const size_t sizet = msg.Begin("h.local", OS_DNSTYPE_A, 120);
             // The length field correctly says 5, so the record is consistent in itself and is
             // refused because an address has 4 bytes.
             msg.Bytes("12345");
             msg.End(sizet);
             return msg;
         }},
        {"TXT string past its data", [] {
             Msg msg;
             msg.Counts(0, 1, 0, 0);
             const size_t sizet = msg.Begin(s_szInstance, OS_DNSTYPE_TXT, 120);
             msg.U8(10);
             msg.Bytes("abc");
             msg.End(sizet);
             // These bytes follow End and lie outside the record. They make the string's 10 bytes
             // available in the message, so a check against the message end would pass; the check
             // has to use the record's own 4 data bytes.
             msg.Bytes("defghijklmn");
             return msg;
         }},
        {"PTR target past its data", [] {
             Msg msg;
             msg.Counts(0, 1, 0, 0);
             const size_t sizet = msg.Begin(s_szService, OS_DNSTYPE_PTR, 120);
             // The data is this single length byte. The label and root written after End would
             // complete the name, but they belong to whatever follows the record.
             msg.U8(3);
             msg.End(sizet);
             msg.Bytes("abc");
             msg.U8(0);
             return msg;
         }},
        {"SRV without target", [] {
             Msg msg;
             msg.Counts(0, 1, 0, 0);
             const size_t sizet = msg.Begin(s_szInstance, OS_DNSTYPE_SRV, 120);
             msg.U16(0);
             msg.U16(0);
             msg.U16(80);
             // The data stops after priority, weight and port, 6 bytes, with not even a root name
             // behind them.
             msg.End(sizet);
             return msg;
         }},
        {"300 records announced, 3 present", [] {
             Msg msg = Announcement();
             msg.Counts(0, 300, 0, 0);
             return msg;
         }},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const Msg msg = c.pfnMake();
        // A new collector for each case, so the two checks for emptiness speak about this message
        // alone.
        Parsed parsed;
        EXPECT_FALSE(Parse(msg, &parsed));
        EXPECT_TRUE(parsed.vecRecord.empty());
        EXPECT_TRUE(parsed.vecstrQuestion.empty());
    }
}

// The counterpart of the case with 257 characters. The limit counts the dotted text: on the wire
// this accepted name takes 4 * 64 + 1 = 257 bytes, since every label has a length byte and the
// root adds one.
TEST(OsCosMdnsParse, AcceptsA255CharacterName)
{
    const std::string strName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd');
    ASSERT_EQ(strName.size(), 255u);
    Msg msg;
    msg.Counts(1, 0, 0, 0);
    msg.Name(strName);
    msg.U16(12);
    msg.U16(1);
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    EXPECT_EQ(parsed.vecstrQuestion.at(0), strName + "/12/1");
}

// Surplus strings are dropped without refusing the message. The 300 strings are numbered from 0,
// so finding k255 at index 255 shows that the first 256 were kept in their order.
TEST(OsCosMdnsParse, KeepsTheFirst256TxtStrings)
{
    Msg msg;
    msg.Counts(0, 1, 0, 0);
    std::vector<std::string> vecstr;
    for (int i = 0; i < 300; i++)
    {
        vecstr.push_back("k" + std::to_string(i) + "=v");
    }
    msg.Txt(s_szInstance, 120, vecstr);
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    ASSERT_EQ(parsed.vecRecord.size(), 1u);
    ASSERT_EQ(parsed.vecRecord[0].data.osdnstxt.u32Count, 256u);
    EXPECT_STREQ(parsed.vecRecord[0].data.osdnstxt.aszString[255], "k255=v");
}

TEST(OsCosMdnsParse, AnEmptyMessageAndARootName)
{
    Msg msg;
    msg.Counts(1, 0, 0, 0);
    msg.U8(0);
    msg.U16(255);
    msg.U16(0x80FF);
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    // The root name comes out as an empty text, and the class 0x80FF as 32768 + 255 = 33023.
    EXPECT_EQ(parsed.vecstrQuestion.at(0), "/255/33023");
    Msg msgEmpty;
    Parsed parsedEmpty;
    // A bare header with all counts 0 is a valid message, with nothing to deliver.
    EXPECT_TRUE(Parse(msgEmpty, &parsedEmpty));
}

namespace
{
int64_t FixedClock(void *a_pv)
{
    // Reads through the pointer on each call, so a test changes the time by assigning m_t, without
    // registering the clock again.
    return *(int64_t *)a_pv;
}

// Registers the address of its own m_t, so the object has to stay in place while the clock is in
// use. The destructor passes null pointers so that this address does not outlive the member. Tests
// declare it before the cache, which is thus destroyed while the clock still stands.
class ClockSeam
{
public:
    explicit ClockSeam(int64_t a_t) : m_t(a_t) { OsDnsSetClock(FixedClock, &m_t); }
    ~ClockSeam() { OsDnsSetClock(nullptr, nullptr); }
    int64_t m_t;
};
} // namespace

// 37 is 12 header bytes, 21 for the name (1+8, 1+4, 1+5 and the root) and 4 for type and class.
TEST(OsCosMdnsQuery, OneServiceIs37Bytes)
{
    ClockSeam clockseam(0x12345678);
    const OsDnsServiceTable t = Services();
    struct Case
    {
        bool blUnicast;
        uint16_t wId;
        uint16_t wClass;
    };
    // The multicast query has ID 0 and class 1. The unicast query takes the low 16 bits of the
    // clock, 0x12345678 giving 0x5678, and sets the top bit of the class to ask for a unicast
    // reply.
    for (const Case &c : {Case{false, 0, 1}, Case{true, 0x5678, 0x8001}})
    {
        uint32_t u32Length = 0;
        uint8_t *pb = OsDnsBuildQuery(&t, c.blUnicast, &u32Length);
        ASSERT_NE(pb, nullptr);
        ASSERT_EQ(u32Length, 37u);
        const uint8_t abExpect[37] = {(uint8_t)(c.wId >> 8), (uint8_t)c.wId, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                      8, '_', 's', 'c', 'a', 'n', 'n', 'e', 'r', 4, '_', 't', 'c', 'p',
                                      5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, (uint8_t)(c.wClass >> 8), (uint8_t)c.wClass};
        EXPECT_EQ(memcmp(pb, abExpect, sizeof(abExpect)), 0);
        // Our own reader takes it back.
        Msg msg;
        // Replaces the header the constructor wrote, so the message is exactly the built bytes.
        // The copy is also what may be used after the buffer is released.
        msg.vec.assign(pb, pb + u32Length);
        Parsed parsed;
        EXPECT_TRUE(Parse(msg, &parsed));
        EXPECT_EQ(parsed.vecstrQuestion.at(0), std::string(s_szService) + "/12/" + std::to_string(c.wClass));
        // Takes the address of the pointer, so that it can set the caller's variable to null along
        // with releasing the buffer.
        OsDnsFreeMessage(&pb);
        EXPECT_EQ(pb, nullptr);
    }
}

TEST(OsCosMdnsQuery, EveryServiceOneQuestionAndBadNamesRefused)
{
    const OsDnsServiceTable t = Services({"_scanner._tcp.local", "..a..b.", "_uscan._tcp.local"});
    uint32_t u32Length = 0;
    uint8_t *pb = OsDnsBuildQuery(&t, false, &u32Length);
    ASSERT_NE(pb, nullptr);
    Msg msg;
    msg.vec.assign(pb, pb + u32Length);
    OsDnsFreeMessage(&pb);
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    ASSERT_EQ(parsed.vecstrQuestion.size(), 3u);
    EXPECT_EQ(parsed.vecstrQuestion[1], "a.b/12/1"); // empty labels are skipped
    EXPECT_EQ(parsed.vecstrQuestion[2], "_uscan._tcp.local/12/1");

    // With no service there is no question to ask, and the answer is a null pointer instead of a
    // bare header.
    const OsDnsServiceTable tEmpty = Services({});
    EXPECT_EQ(OsDnsBuildQuery(&tEmpty, false, &u32Length), nullptr);

    // A label of 64 bytes cannot be sent.
    uint16_t wId = 7;
    uint32_t u32Position = 0;
    pb = OsDnsNewMessage(&wId, true, &u32Position);
    ASSERT_NE(pb, nullptr);
    // A length byte has six bits for the length because the top two mark pointers, so 63 is the
    // longest label and 64 would read as a reserved type.
    EXPECT_FALSE(OsDnsAddQuestion(pb, &u32Position, (std::string(64, 'x') + ".local").c_str(), 12, 1));
    // A refused question leaves the position where it was, right behind the header, so the same
    // message can be filled further.
    EXPECT_EQ(u32Position, 12u);
    // The message fills up: questions that do not fit are refused.
    int iAdded = 0;
    const std::string strLong = std::string(60, 'y') + "." + std::string(60, 'z') + ".local";
    while (OsDnsAddQuestion(pb, &u32Position, strLong.c_str(), 12, 1))
    {
        iAdded++;
    }
    // The name has 127 characters and takes 129 bytes with its first length byte and the root, and
    // type and class make it 133. 500 / 133 gives 3 questions, ending at 411; a fourth would end
    // at 544.
    EXPECT_EQ(iAdded, (512 - 12) / (int)(strLong.size() + 2 + 4));
    EXPECT_LE(u32Position, 512u);
    // Byte 5 is the low half of the question count, which must grow with accepted questions and
    // not with refused ones.
    EXPECT_EQ(pb[5], iAdded);
    OsDnsFreeMessage(&pb);
}

// The comparison respects case, so _SCANNER is a different service. An empty table puts no
// restriction on names and accepts the printer that the filled table turns away.
TEST(OsCosMdnsQuery, IsServiceName)
{
    const OsDnsServiceTable t = Services();
    const OsDnsServiceTable tEmpty = Services({});
    EXPECT_TRUE(OsDnsIsServiceName(&t, "Sim 1._scanner._tcp.local"));
    EXPECT_FALSE(OsDnsIsServiceName(&t, "Sim 1._SCANNER._tcp.local"));
    EXPECT_FALSE(OsDnsIsServiceName(&t, "_printer._tcp.local"));
    EXPECT_TRUE(OsDnsIsServiceName(&tEmpty, "_printer._tcp.local"));
}

namespace
{
// Holds what OsDnsFilterResourceRecords needs between calls. The table is value-initialised and
// kept on the heap, as each of its records has room for 256 TXT strings. Filter refills it from
// the start, so one fixture can take several messages in a row; tests replace the adapter to
// change interfaces.
struct CaptureFixture
{
    std::unique_ptr<OsDnsCaptureTable> ptable{new OsDnsCaptureTable()};
    OsDnsServiceTable t = Services();
    OsDnsAdapter a = Adapter(3);

    bool Filter(const Msg &a_msg, COsDeviceList *a_posdevicelist = nullptr)
    {
        return OsDnsFilterResourceRecords(ptable.get(), &t, &a, a_msg.vec.data(), (uint32_t)a_msg.vec.size(), a_posdevicelist);
    }
    std::vector<uint16_t> Types() const
    {
        std::vector<uint16_t> vec;
        for (uint32_t u32 = 0; u32 < ptable->u32Count; u32++)
        {
            vec.push_back(ptable->aosdnsrecord[u32].wType);
        }
        return vec;
    }
};
} // namespace

TEST(OsCosMdnsCapture, KeepsAServiceAndItsHost)
{
    CaptureFixture f;
    Msg msg = Announcement();
    msg.Counts(0, 6, 0, 0);
    msg.Ptr("_printer._tcp.local", 120, "P._printer._tcp.local");
    msg.A("other.local", 120, "192.0.2.99");
    ASSERT_TRUE(f.Filter(msg));
    // Six records give five entries. The printer's PTR is not entered at all, while the address of
    // other.local, which no SRV here names, keeps its slot and is marked dropped. Whoever walks
    // the table must therefore skip OS_DNSTYPE_DROPPED, as Apply does.
    EXPECT_EQ(f.Types(), (std::vector<uint16_t>{OS_DNSTYPE_PTR, OS_DNSTYPE_SRV, OS_DNSTYPE_TXT, OS_DNSTYPE_A, OS_DNSTYPE_DROPPED}));
    EXPECT_EQ(f.ptable->aosdnsrecord[0].osdnsadapter.lInterfaceIndex, 3);

    // Only address records: nothing of the service.
    Msg msgA;
    msgA.Counts(0, 1, 0, 0);
    msgA.A(s_szHost, 120, "192.0.2.10");
    EXPECT_FALSE(f.Filter(msgA));
    // No records at all, and a malformed message.
    Msg msgQuery;
    msgQuery.Counts(1, 0, 0, 0);
    msgQuery.Name(s_szService);
    msgQuery.U16(12);
    msgQuery.U16(1);
    EXPECT_FALSE(f.Filter(msgQuery));
    Msg msgBad = Announcement();
    msgBad.vec.pop_back();
    EXPECT_FALSE(f.Filter(msgBad));
    // The refused message leaves an empty table, not the five entries of the first call.
    EXPECT_EQ(f.ptable->u32Count, 0u);
}

TEST(OsCosMdnsCapture, AnAddressOfALiveDeviceStays)
{
    CaptureFixture f;
    COsDeviceList devicelist;
    OsUsbFind usbfind;
    memset(&usbfind, 0, sizeof(usbfind));
    usbfind.lAdapterIndex = 3;
    usbfind.lTtl = 120;
    SStrCpy(usbfind.szHostname, sizeof(usbfind.szHostname), s_szHost);
    // The list now has a live device with this host on interface 3. The message below has no SRV,
    // so this device is the one thing that can vouch for its addresses.
    ASSERT_TRUE(devicelist.LinkCreate(&usbfind));
    Msg msg;
    msg.Counts(0, 3, 0, 0);
    msg.Ptr(s_szService, 120, s_szInstance);
    msg.A(s_szHost, 120, "192.0.2.11");
    // Same host and interface, but a lifetime of 0: a goodbye is not kept on the strength of the
    // device.
    msg.A(s_szHost, 0, "192.0.2.12");
    ASSERT_TRUE(f.Filter(msg, &devicelist));
    EXPECT_EQ(f.Types(), (std::vector<uint16_t>{OS_DNSTYPE_PTR, OS_DNSTYPE_A, OS_DNSTYPE_DROPPED}));
    // Another interface's device does not keep it.
    f.a = Adapter(4);
    ASSERT_TRUE(f.Filter(msg, &devicelist));
    EXPECT_EQ(f.Types(), (std::vector<uint16_t>{OS_DNSTYPE_PTR, OS_DNSTYPE_DROPPED, OS_DNSTYPE_DROPPED}));
}

TEST(OsCosMdnsCapture, Keeps256RecordsAnd128Targets)
{
    CaptureFixture f;
    Msg msg;
    msg.Counts(0, 300, 0, 0);
    for (int i = 0; i < 150; i++)
    {
        const std::string strInstance = "S" + std::to_string(i) + "._scanner._tcp.local";
        msg.Srv(strInstance, 120, 80, "h" + std::to_string(i) + ".local");
    }
    // The addresses run backwards so that the limit of 128 targets shows inside the table. In
    // rising order the 106 free slots would take h0 to h105, all of them known targets, and the
    // limit would go unnoticed.
    for (int i = 149; i >= 0; i--)
    {
        msg.A("h" + std::to_string(i) + ".local", 120, "192.0.2.1");
    }
    ASSERT_TRUE(f.Filter(msg));
    ASSERT_EQ(f.ptable->u32Count, 256u);
    // 150 SRV, then the A records of h149 down to h44: only the targets of
    // the first 128 SRV records (h0 to h127) keep theirs.
    for (uint32_t u32 = 150; u32 < 256; u32++)
    {
        // Slot 150 + n holds the address of h(149 - n), so h127 is at n = 22. Slots 150 to 171 are
        // dropped and slots 172 to 255 are kept.
        EXPECT_EQ(f.ptable->aosdnsrecord[u32].wType, (u32 - 150 >= 22) ? OS_DNSTYPE_A : OS_DNSTYPE_DROPPED) << u32;
    }
}

TEST(OsCosMdnsFind, TxtKeysAndBounds)
{
    struct Case
    {
        std::vector<std::string> vecstr;
        // Null stands for a name of 63 times 'n', which is put in at the comparison below.
        const char *szFriendly;
        int32_t lVid;
        int32_t lPid;
        const char *szSerial;
    };
    // Keys match in either case, "0x" is optional, and hex reading stops at the first other
    // character, so "0x0A02zz" gives 0x0a02. A display name of 63 characters is kept whole, but
    // one of 70 is left out entirely, not shortened. An empty string does not end the search.
    const Case acase[] = {
        {{"vid=0x1d6b", "pid=0a02"}, "", 0x1d6b, 0x0a02, ""},
        {{"VID=1d6b", "PID=0x0A02zz", "SN=abc"}, "", 0x1d6b, 0x0a02, "abc"},
        {{"displayname=" + std::string(63, 'n')}, nullptr, 0, 0, ""},
        {{"displayname=" + std::string(70, 'n')}, "", 0, 0, ""},
        {{"", "displayname=Sim"}, "Sim", 0, 0, ""},
    };
    for (const Case &c : acase)
    {
        // Value-initialised, so the string count starts at 0 and the loop below can use it as the
        // next index.
        OsDnsRecord *posdnsrecord = new OsDnsRecord();
        posdnsrecord->wType = OS_DNSTYPE_TXT;
        posdnsrecord->u32Ttl = 120;
        SStrCpy(posdnsrecord->szName, sizeof(posdnsrecord->szName), s_szInstance);
        for (const std::string &str : c.vecstr)
        {
            SStrCpy(posdnsrecord->data.osdnstxt.aszString[posdnsrecord->data.osdnstxt.u32Count++], OS_DNS_TXTSTRINGSIZE, str.c_str());
        }
        // Goes in uninitialised. The conversion has to fill the fields without a matching key too,
        // or the comparisons with 0 and "" would read leftovers.
        OsUsbFind usbfind;
        OsDnsRecordToFind(posdnsrecord, &usbfind, 1000);
        EXPECT_STREQ(usbfind.szMdnsName, s_szInstance);
        EXPECT_STREQ(usbfind.szDeviceFriendlyName, c.szFriendly ? c.szFriendly : std::string(63, 'n').c_str());
        EXPECT_EQ(usbfind.lVid, c.lVid);
        EXPECT_EQ(usbfind.lPid, c.lPid);
        EXPECT_STREQ(usbfind.szSerialNumber, c.szSerial);
        EXPECT_STREQ(usbfind.szNetSerialNumber, c.szSerial);
        EXPECT_EQ(usbfind.tMdnsSeen, 1000);
        EXPECT_EQ(usbfind.lTtl, 120);
        delete posdnsrecord;
    }
}

TEST(OsCosMdnsFind, TxtBlockStopsAt1024Bytes)
{
    // A 1,100-byte TXT record: five strings of 219 bytes and one of 5.
    Msg msg;
    msg.Counts(0, 1, 0, 0);
    std::vector<std::string> vecstr(5, std::string(219, 't'));
    vecstr.push_back("sn=1");
    msg.Txt(s_szInstance, 120, vecstr);
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    ASSERT_EQ(parsed.vecRecord.size(), 1u);
    OsUsbFind usbfind;
    OsDnsRecordToFind(&parsed.vecRecord[0], &usbfind, 1);
    // Four strings fit (4 * 220 = 880); the fifth would pass 1,023 bytes and ends the record.
    size_t sizetUsed = 0;
    int iStrings = 0;
    // szTxt holds the strings one after another, each closed by its own NUL, and an empty string
    // ends the block; the extra 1 counts that closing NUL.
    while (usbfind.szTxt[sizetUsed])
    {
        sizetUsed += strlen(usbfind.szTxt + sizetUsed) + 1;
        iStrings++;
    }
    EXPECT_EQ(iStrings, 4);
    EXPECT_EQ(sizetUsed, 880u);
    // The serial number is in the sixth string. Its 5 bytes would still fit behind the 880, but
    // the block ends at the first string that does not fit, so later keys are not seen.
    EXPECT_STREQ(usbfind.szSerialNumber, "");
}

TEST(OsCosMdnsFind, RecordsOfEachType)
{
    Msg msg = Announcement();
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed));
    OsDnsAdapter a = Adapter(5);
    OsUsbFind usbfind;
    // Records from Parse carry no adapter of their own here; during capture the filter stamps it
    // in. The other records of this test are converted without one.
    parsed.vecRecord[0].osdnsadapter = a;
    OsDnsRecordToFind(&parsed.vecRecord[0], &usbfind, 1);
    EXPECT_STREQ(usbfind.szService, s_szService);
    EXPECT_STREQ(usbfind.szMdnsName, s_szInstance);
    EXPECT_EQ(usbfind.lAdapterIndex, 5);
    EXPECT_EQ(usbfind.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_STREQ(usbfind.szNicFriendlyName, "veth0");
    // The adapter does have a GUID, but this conversion leaves it out. The device built by the
    // cache carries it.
    EXPECT_STREQ(usbfind.szNicGuid, "");
    OsDnsRecordToFind(&parsed.vecRecord[1], &usbfind, 1);
    EXPECT_STREQ(usbfind.szHostname, s_szHost);
    // The port is a number in the record and a text in the device.
    EXPECT_STREQ(usbfind.szLockPortOut, "9100");
    OsDnsRecordToFind(&parsed.vecRecord[3], &usbfind, 1);
    EXPECT_STREQ(usbfind.szHostname, s_szHost);
    EXPECT_STREQ(usbfind.szIpv4, "192.0.2.10");
    EXPECT_EQ(usbfind.ulIpv4, inet_addr("192.0.2.10"));
}

namespace
{
// Applies every record of a message to the list as the monitor does.
int Apply(COsDeviceList *a_posdevicelist, const Msg &a_msg, int32_t a_lIndex = 3)
{
    CaptureFixture f;
    // Has to be set before filtering, because the filter copies the adapter into the records, and
    // the interface is part of what tells devices apart.
    f.a = Adapter(a_lIndex);
    if (!f.Filter(a_msg, a_posdevicelist))
    {
        return -1;
    }
    int iChanged = 0;
    for (uint32_t u32 = 0; u32 < f.ptable->u32Count; u32++)
    {
        if (f.ptable->aosdnsrecord[u32].wType == OS_DNSTYPE_DROPPED)
        {
            continue;
        }
        OsUsbFind usbfind;
        OsDnsRecordToFind(&f.ptable->aosdnsrecord[u32], &usbfind, 1000);
        iChanged += OsDnsAddServiceRecord(a_posdevicelist, f.ptable->aosdnsrecord[u32].wType, &usbfind, 3) ? 1 : 0;
    }
    return iChanged;
}
} // namespace

TEST(OsCosMdnsApply, OneInstanceOneDeviceAndGoodbye)
{
    COsDeviceList devicelist;
    // Four records each change something, yet one device results: the later ones must find the
    // device that the PTR created and add to it.
    EXPECT_EQ(Apply(&devicelist, Announcement()), 4);
    ASSERT_EQ(devicelist.Count(), 1u);
    OsUsbFind *posusbfind = devicelist.LinkGetFirst("test", __FILE__, __LINE__, true);
    ASSERT_NE(posusbfind, nullptr);
    EXPECT_STREQ(posusbfind->szMdnsName, s_szInstance);
    EXPECT_STREQ(posusbfind->szHostname, s_szHost);
    EXPECT_STREQ(posusbfind->szIpv4, "192.0.2.10");
    EXPECT_STREQ(posusbfind->szDeviceFriendlyName, "Sim One");
    EXPECT_EQ(posusbfind->lVid, 0x1d6b);
    EXPECT_EQ(posusbfind->eosusbpnp, OS_USBPNP_ADDED);
    // The list stays locked from LinkGetFirst to here, and the fields are read within that span.
    // The next Apply works on the same list.
    devicelist.LinkUnlock();

    Msg msgBye;
    msgBye.Counts(0, 1, 0, 0);
    msgBye.Ptr(s_szService, 0, s_szInstance);
    EXPECT_EQ(Apply(&devicelist, msgBye), 1);
    posusbfind = devicelist.LinkGetFirst("test", __FILE__, __LINE__, true);
    ASSERT_NE(posusbfind, nullptr);
    EXPECT_EQ(posusbfind->lTtl, 0);
    // A goodbye marks the device and leaves it in the list, so it can still be fetched with a
    // lifetime of 0.
    EXPECT_EQ(posusbfind->eosusbpnp, OS_USBPNP_REMOVED);
    devicelist.LinkUnlock();
}

// A PTR of a second instance carries a name but no host: it must not merge
// into the first instance's device just because both hosts are empty.
TEST(OsCosMdnsApply, EmptyTextsNeverMatch)
{
    COsDeviceList devicelist;
    Msg msg1;
    msg1.Counts(0, 1, 0, 0);
    msg1.Ptr(s_szService, 120, "Sim 1._scanner._tcp.local");
    Msg msg2;
    msg2.Counts(0, 1, 0, 0);
    msg2.Ptr(s_szService, 120, "Sim 2._scanner._tcp.local");
    EXPECT_EQ(Apply(&devicelist, msg1), 1);
    EXPECT_EQ(Apply(&devicelist, msg2), 1);
    EXPECT_EQ(devicelist.Count(), 2u);
    // The same instance on another interface is another device; a goodbye of
    // an unknown instance is not added.
    EXPECT_EQ(Apply(&devicelist, msg1, 4), 1);
    EXPECT_EQ(devicelist.Count(), 3u);
    Msg msgBye;
    msgBye.Counts(0, 1, 0, 0);
    msgBye.Ptr(s_szService, 0, "Sim 9._scanner._tcp.local");
    // 0 and not -1: the PTR belongs to the service and passes the filter, but with no device to
    // mark, the goodbye has no effect.
    EXPECT_EQ(Apply(&devicelist, msgBye), 0);
    EXPECT_EQ(devicelist.Count(), 3u);
}

namespace
{
// A cache record of one type on one interface.
std::unique_ptr<OsDnsRecord> Rec(uint16_t a_wType, const char *a_szOwner, uint32_t a_u32Ttl, const char *a_szData = "", int32_t a_lIndex = 3)
{
    std::unique_ptr<OsDnsRecord> p(new OsDnsRecord());
    p->wType = a_wType;
    p->u32Ttl = a_u32Ttl;
    SStrCpy(p->szName, sizeof(p->szName), a_szOwner);
    p->osdnsadapter = Adapter(a_lIndex);
    switch (a_wType)
    {
    case OS_DNSTYPE_A:
        inet_pton(AF_INET, a_szData, p->data.abIpv4);
        break;
    case OS_DNSTYPE_PTR:
        SStrCpy(p->data.szPtr, sizeof(p->data.szPtr), a_szData);
        break;
    case OS_DNSTYPE_SRV:
        SStrCpy(p->data.osdnssrv.szTarget, sizeof(p->data.osdnssrv.szTarget), a_szData);
        p->data.osdnssrv.wPort = 9100;
        break;
    case OS_DNSTYPE_TXT:
        p->data.osdnstxt.u32Count = 1;
        SStrCpy(p->data.osdnstxt.aszString[0], OS_DNS_TXTSTRINGSIZE, a_szData);
        break;
    default:
        break;
    }
    return p;
}

// Files one batch of records, then runs the expiry pass.
void File(COsDnsRecordMgr *a_pmgr, const std::vector<OsDnsRecord *> &a_vecp)
{
    bool blFirst = true;
    for (OsDnsRecord *p : a_vecp)
    {
        // The second argument is true for the first record of a batch alone, and one
        // UpdateAndUnlock closes the whole batch. The records remain owned by the caller's
        // unique_ptr.
        a_pmgr->UpdateAndLock1(p, blFirst, true);
        blFirst = false;
    }
    // An empty batch has made no UpdateAndLock1 call, so there is nothing to unlock.
    if (!blFirst)
    {
        a_pmgr->UpdateAndUnlock();
    }
}

// The same lock and unlock pair with no record to file, so that moving the clock can take effect
// without new data.
void ExpiryPass(COsDnsRecordMgr *a_pmgr)
{
    a_pmgr->UpdateAndLock1(nullptr, true, false);
    a_pmgr->UpdateAndUnlock();
}

// The owner names and types of the cache, in list order.
std::vector<std::string> Items(COsDnsRecordMgr *a_pmgr)
{
    // The cache hands out complete instances only; count them by walking GetFirst/GetNext.
    std::vector<std::string> vec;
    OsUsbFind usbfind;
    for (OsDnsRecord *p = a_pmgr->GetFirst("test", __FILE__, __LINE__, &usbfind, true); p; p = a_pmgr->GetNext(p, &usbfind))
    {
        vec.push_back(std::string(usbfind.szMdnsName) + "@" + std::to_string(usbfind.lAdapterIndex) + " ttl=" + std::to_string(usbfind.lTtl));
    }
    a_pmgr->Unlock();
    return vec;
}

// The four lifetimes differ by one second each: PTR 120, SRV 121, TXT 122 and A 123 by default. A
// reported 120 can thus be told from the others, and the PTR is the first to expire. All hands out
// borrowed pointers, so the Instance must live as long as they are used.
struct Instance
{
    std::unique_ptr<OsDnsRecord> pPtr, pSrv, pTxt, pA;
    Instance(const char *a_szInstance, const char *a_szHost, int32_t a_lIndex, uint32_t a_u32Ttl = 120)
        : pPtr(Rec(OS_DNSTYPE_PTR, s_szService, a_u32Ttl, a_szInstance, a_lIndex)),
          pSrv(Rec(OS_DNSTYPE_SRV, a_szInstance, a_u32Ttl + 1, a_szHost, a_lIndex)),
          pTxt(Rec(OS_DNSTYPE_TXT, a_szInstance, a_u32Ttl + 2, "vid=1d6b", a_lIndex)),
          pA(Rec(OS_DNSTYPE_A, a_szHost, a_u32Ttl + 3, "192.0.2.10", a_lIndex))
    {
    }
    std::vector<OsDnsRecord *> All() { return {pPtr.get(), pSrv.get(), pTxt.get(), pA.get()}; }
};
} // namespace

TEST(OsCosMdnsCache, AnInstanceIsCompleteWithPtrSrvTxtAndA)
{
    ClockSeam clockseam(1000);
    COsDnsRecordMgr mgr;
    EXPECT_TRUE(mgr.IsEmpty());
    Instance inst(s_szInstance, s_szHost, 3);
    // Three of the four parts are filed; without an address the instance is not listed.
    File(&mgr, {inst.pPtr.get(), inst.pSrv.get(), inst.pTxt.get()});
    EXPECT_TRUE(Items(&mgr).empty());
    // An AAAA record does not complete it.
    std::unique_ptr<OsDnsRecord> pAaaa = Rec(OS_DNSTYPE_AAAA, s_szHost, 120);
    File(&mgr, {pAaaa.get()});
    EXPECT_TRUE(Items(&mgr).empty());
    File(&mgr, {inst.pA.get()});
    EXPECT_EQ(Items(&mgr), (std::vector<std::string>{std::string(s_szInstance) + "@3 ttl=120"}));
    OsUsbFind usbfind;
    ASSERT_NE(mgr.GetFirst("test", __FILE__, __LINE__, &usbfind, true), nullptr);
    // usbfind is the caller's own structure, filled by GetFirst, so it can be read after the lock
    // is gone.
    mgr.Unlock();
    EXPECT_STREQ(usbfind.szHostname, s_szHost);
    EXPECT_STREQ(usbfind.szService, s_szService);
    EXPECT_STREQ(usbfind.szLockPortOut, "9100");
    EXPECT_STREQ(usbfind.szNicGuid, "{00000000-0000-5000-8000-000000000001}");
    EXPECT_EQ(usbfind.ulIpv4, inet_addr("192.0.2.10"));
    EXPECT_EQ(usbfind.lVid, 0x1d6b);
}

TEST(OsCosMdnsCache, TtlOnTheClockAndReplacement)
{
    ClockSeam clockseam(1000);
    COsDnsRecordMgr mgr;
    Instance inst(s_szInstance, s_szHost, 3);
    File(&mgr, inst.All());
    // A second A record for the host replaces the first and restarts its lifetime.
    clockseam.m_t = 1100;
    // Filed at 1100 with 120 seconds, this address lasts until 1220, whereas the first one would
    // have ended at 1123.
    std::unique_ptr<OsDnsRecord> pA2 = Rec(OS_DNSTYPE_A, s_szHost, 120, "192.0.2.20");
    File(&mgr, {pA2.get()});
    clockseam.m_t = 1120;
    // 1000 + 120 is 1120, and a record still counts in its last second, so this pass must remove
    // nothing.
    ExpiryPass(&mgr);
    OsUsbFind usbfind;
    ASSERT_NE(mgr.GetFirst("test", __FILE__, __LINE__, &usbfind, true), nullptr);
    mgr.Unlock();
    EXPECT_EQ(usbfind.ulIpv4, inet_addr("192.0.2.20"));
    // The PTR (TTL 120 at t 1000) is still there at 1120 and goes at 1121,
    // and with it SRV, TXT and the host's address on that interface.
    clockseam.m_t = 1121;
    ExpiryPass(&mgr);
    // SRV, TXT and the new address would have lasted to 1121, 1122 and 1220 on their own. They go
    // because the PTR that led to them is gone.
    EXPECT_TRUE(Items(&mgr).empty());
    EXPECT_TRUE(mgr.IsEmpty());
}

TEST(OsCosMdnsCache, AGoodbyeTakesTheInstanceOnItsInterfaceOnly)
{
    ClockSeam clockseam(1000);
    COsDnsRecordMgr mgr;
    Instance inst3(s_szInstance, s_szHost, 3);
    Instance inst4(s_szInstance, s_szHost, 4);
    File(&mgr, inst3.All());
    File(&mgr, inst4.All());
    EXPECT_EQ(Items(&mgr).size(), 2u);
    std::unique_ptr<OsDnsRecord> pBye = Rec(OS_DNSTYPE_PTR, s_szService, 0, s_szInstance, 3);
    File(&mgr, {pBye.get()});
    // The clock still stands at 1000, so it is the lifetime of 0 that removes the instance here,
    // not passing time. Interface 4 holds the same names and must not be touched.
    ExpiryPass(&mgr);
    EXPECT_EQ(Items(&mgr), (std::vector<std::string>{std::string(s_szInstance) + "@4 ttl=120"}));
}

namespace
{
void OnRemoved(OsUsbFind *a_posusbfind, void *a_pvUser)
{
    ((std::vector<std::string> *)a_pvUser)->push_back(std::string(a_posusbfind->szMdnsName) + " " + std::to_string(a_posusbfind->eosusbpnp));
}
} // namespace

TEST(OsCosMdnsCache, CaptureRebuildsTheDeviceList)
{
    ClockSeam clockseam(1000);
    COsDnsRecordMgr mgr;
    COsDeviceList devicelist;
    const OsDnsServiceTable t = Services();
    const OsDnsAdapter a = Adapter(3);
    std::vector<std::string> vecstrRemoved;
    const Msg msg = Announcement();
    // Runs the whole path in one call: read, filter, file into the cache, then bring the device
    // list in line with the complete instances. Removed devices are passed to the callback.
    EXPECT_TRUE(OsDnsCaptureResourceRecords(&mgr, &t, &a, msg.vec.data(), (uint32_t)msg.vec.size(), &devicelist, OnRemoved, &vecstrRemoved));
    ASSERT_EQ(devicelist.Count(), 1u);
    OsUsbFind *posusbfind = devicelist.LinkGetFirst("test", __FILE__, __LINE__, true);
    ASSERT_NE(posusbfind, nullptr);
    EXPECT_STREQ(posusbfind->szMdnsName, s_szInstance);
    EXPECT_STREQ(posusbfind->szDeviceFriendlyName, "Sim One");
    EXPECT_EQ(posusbfind->lTtl, 120);
    devicelist.LinkUnlock();
    // The same announcement again keeps one device.
    EXPECT_TRUE(OsDnsCaptureResourceRecords(&mgr, &t, &a, msg.vec.data(), (uint32_t)msg.vec.size(), &devicelist, OnRemoved, &vecstrRemoved));
    EXPECT_EQ(devicelist.Count(), 1u);
    // A malformed message changes nothing.
    Msg msgBad = Announcement();
    msgBad.vec.resize(msgBad.vec.size() - 1);
    EXPECT_FALSE(OsDnsCaptureResourceRecords(&mgr, &t, &a, msgBad.vec.data(), (uint32_t)msgBad.vec.size(), &devicelist, OnRemoved, &vecstrRemoved));
    EXPECT_EQ(devicelist.Count(), 1u);
    // The goodbye expires the instance at the next pass; the device goes and is reported.
    const Msg msgBye = Announcement(0);
    EXPECT_TRUE(OsDnsCaptureResourceRecords(&mgr, &t, &a, msgBye.vec.data(), (uint32_t)msgBye.vec.size(), &devicelist, OnRemoved, &vecstrRemoved));
    // This pass is given the cache and not the device list, so a further capture call is made
    // below to bring the list in line.
    ExpiryPass(&mgr);
    Msg msgOther;
    msgOther.Counts(0, 1, 0, 0);
    msgOther.A("other.local", 120, "192.0.2.30");
    // False says that the message held nothing of the service. The list must nevertheless be empty
    // afterwards, so the result cannot be taken as a sign of whether the list changed.
    EXPECT_FALSE(OsDnsCaptureResourceRecords(&mgr, &t, &a, msgOther.vec.data(), (uint32_t)msgOther.vec.size(), &devicelist, OnRemoved, &vecstrRemoved));
    EXPECT_EQ(devicelist.Count(), 0u);
    EXPECT_EQ(vecstrRemoved, (std::vector<std::string>{std::string(s_szInstance) + " 2"}));
}

// Each number is read once as a type and once as a class. For a class the top bit is split off and
// shown as QM or QU, so 0x8001 is INTERNET/QU, while as a type it is unknown and appears in hex.
// An unknown class is shown in hex as a whole, without a suffix.
TEST(OsCosMdnsTrace, TypeAndClassNames)
{
    struct Case
    {
        uint16_t w;
        const char *szType;
        const char *szClass;
    };
    const Case acase[] = {
        {1, "A", "INTERNET/QM"},      {12, "PTR", "0xc"},     {16, "TXT", "0x10"},       {23, "NSAPPTR", "0x17"},
        {28, "AAAA", "0x1c"},         {33, "SRV", "0x21"},    {42, "0x2a", "0x2a"},      {255, "ALL", "ALL/QM"},
        {254, "MAILA", "NONE/QM"},    {0xFF01, "WINS", "0xff01"}, {0x8001, "0x8001", "INTERNET/QU"}, {0x80FF, "0x80ff", "ALL/QU"},
    };
    for (const Case &c : acase)
    {
        // Shared by both calls; the first result is compared before the second call can overwrite
        // it.
        char sz[16];
        EXPECT_STREQ(OsDnsTypeName(c.w, sz, sizeof(sz)), c.szType);
        EXPECT_STREQ(OsDnsClassName(c.w, sz, sizeof(sz)), c.szClass);
    }
}

namespace
{
std::string TraceOf(const Msg &a_msg, const OsDnsCaptureTable *a_posdnscapturetable)
{
    char *sz = nullptr;
    size_t sizet = 0;
    FILE *pfile = open_memstream(&sz, &sizet);
    const OsDnsServiceTable t = Services();
    OsDnsConsoleTrace(pfile, 4, 5, 6, a_msg.vec.data(), (uint32_t)a_msg.vec.size(), &t, a_posdnscapturetable);
    // Closing the stream brings sz and its length up to date, so it has to come before the text is
    // read. The buffer is then the caller's to free.
    fclose(pfile);
    std::string str(sz, sizet);
    free(sz);
    return str;
}
} // namespace

TEST(OsCosMdnsTrace, HeaderQuestionsAndRecords)
{
    Msg msg(0x1234, 0x8400);
    msg.Counts(2, 1, 0, 0);
    msg.Name(s_szService);
    msg.U16(12);
    msg.U16(0x8001);
    msg.Name("_printer._tcp.local");
    msg.U16(12);
    msg.U16(1);
    msg.Srv(s_szInstance, 120, 9100, s_szHost);
    CaptureFixture f;
    ASSERT_TRUE(f.Filter(msg));
    // 0x8400 sets the bits for qr and aa. qd=2 is the header's own count, while a single question
    // line follows because _printer is not in the service table. The header line ends in a tab and
    // newline, the others in a carriage return and newline.
    EXPECT_EQ(TraceOf(msg, f.ptable.get()),
              "04:05:06 id=0x1234 rd=0 tc=0 aa=1 op=0 qr=1 rcode=0 ra=0 qd=2 an=1 ns=0 ar=0\t\n"
              "  Q: name=_scanner._tcp.local type=PTR class=INTERNET/QU\r\n"
              "  SRV: name=Sim 1._scanner._tcp.local ttl=120 target=sim1.local port=9100 priority=0 weight=0\r\n");
    // A question whose name loops ends the questions, not the trace.
    Msg msgLoop(7, 0);
    msgLoop.Counts(1, 0, 0, 0);
    msgLoop.Pointer(12);
    msgLoop.U16(12);
    msgLoop.U16(1);
    EXPECT_EQ(TraceOf(msgLoop, nullptr), "04:05:06 id=0x0007 rd=0 tc=0 aa=0 op=0 qr=0 rcode=0 ra=0 qd=1 an=0 ns=0 ar=0\t\n");
}

namespace
{
// python-zeroconf's own message code, with no network: it writes an
// announcement (with its name compression) and reads our query.
const char s_szZeroconfScript[] = R"(
import socket, sys
from zeroconf import DNSOutgoing, DNSPointer, DNSService, DNSText, DNSAddress, DNSIncoming, const
if sys.argv[1] == "announce":
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    inst = "Sim 1._scanner._tcp.local."; svc = "_scanner._tcp.local."; host = "sim1.local."
    unique = const._CLASS_IN | const._CLASS_UNIQUE
    out.add_answer_at_time(DNSPointer(svc, const._TYPE_PTR, const._CLASS_IN, 120, inst), 0)
    out.add_answer_at_time(DNSService(inst, const._TYPE_SRV, unique, 120, 0, 0, 9100, host), 0)
    out.add_answer_at_time(DNSText(inst, const._TYPE_TXT, unique, 120, b"\x13displayname=Sim One\x09sn=SN0001"), 0)
    out.add_answer_at_time(DNSAddress(host, const._TYPE_A, unique, 120, socket.inet_aton("192.0.2.10")), 0)
    print(out.packets()[0].hex())
else:
    q = DNSIncoming(bytes.fromhex(sys.argv[2]))
    print(q.valid, [(x.name, x.type, x.class_, x.unique) for x in q.questions])
)";

std::string Zeroconf(const std::string &a_strArgs)
{
    TempDir tempdir;
    const std::string strScript = tempdir.File("zc.py");
    // The stream is a temporary, so it is closed, and the script written out, at the end of this
    // statement, before python3 opens it.
    std::ofstream(strScript) << s_szZeroconfScript;
    std::string strOut;
    // Error output is merged into strOut, so a Python traceback appears in the failure message.
    EXPECT_EQ(RunTool("/usr/bin/python3 " + strScript + " " + a_strArgs + " 2>&1", &strOut), 0) << strOut;
    while (!strOut.empty() && strOut.back() == '\n')
    {
        strOut.pop_back();
    }
    return strOut;
}
} // namespace

TEST(OsCosMdnsPeer, PythonZeroconfMessagesBothWays)
{
    // A missing package counts as a failure and not as a skip, so the exchange with the other
    // implementation cannot drop out unnoticed.
    if (RunShell("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0)
    {
        FAIL() << "python-zeroconf is missing: install the Debian package python3-zeroconf (scripts/setup.sh)";
    }
    const std::string strHex = Zeroconf("announce");
    Msg msg;
    // The constructor has put in a 12-byte header; the packet brings its own.
    msg.vec.clear();
    // Two hex digits make one byte, so "8400" gives 0x84 and 0x00. The + 1 keeps a single last
    // digit from being read as a pair.
    for (size_t sizet = 0; sizet + 1 < strHex.size(); sizet += 2)
    {
        msg.vec.push_back((uint8_t)std::stoi(strHex.substr(sizet, 2), nullptr, 16));
    }
    Parsed parsed;
    ASSERT_TRUE(Parse(msg, &parsed)) << strHex;
    ASSERT_EQ(parsed.vecRecord.size(), 4u);
    EXPECT_STREQ(parsed.vecRecord[0].data.szPtr, s_szInstance);
    EXPECT_STREQ(parsed.vecRecord[1].szName, s_szInstance);
    EXPECT_STREQ(parsed.vecRecord[1].data.osdnssrv.szTarget, s_szHost);
    EXPECT_EQ(parsed.vecRecord[1].data.osdnssrv.wPort, 9100);
    // zeroconf's unique flag arrives as the top bit of the class, as in the messages Msg writes.
    EXPECT_EQ(parsed.vecwClass[1], 0x8001);
    EXPECT_STREQ(parsed.vecRecord[2].data.osdnstxt.aszString[0], "displayname=Sim One");
    EXPECT_STREQ(parsed.vecRecord[3].szName, s_szHost);
    COsDeviceList devicelist;
    EXPECT_EQ(Apply(&devicelist, msg), 4);
    EXPECT_EQ(devicelist.Count(), 1u);

    const OsDnsServiceTable t = Services();
    for (bool blUnicast : {false, true})
    {
        uint32_t u32Length = 0;
        uint8_t *pb = OsDnsBuildQuery(&t, blUnicast, &u32Length);
        ASSERT_NE(pb, nullptr);
        std::string strQuery;
        for (uint32_t u32 = 0; u32 < u32Length; u32++)
        {
            // Two digits and the closing NUL.
            char sz[3];
            snprintf(sz, sizeof(sz), "%02x", pb[u32]);
            strQuery += sz;
        }
        OsDnsFreeMessage(&pb);
        // zeroconf separates the class again: 0x8001 is read as class 1 with unique True, and
        // class 1 as unique False. It writes names with the dot of the root at the end.
        EXPECT_EQ(Zeroconf("read " + strQuery), blUnicast ? "True [('_scanner._tcp.local.', 12, 1, True)]" : "True [('_scanner._tcp.local.', 12, 1, False)]");
    }
}
