// The simulated scanner's web API: one module behind both of the scanner's
// faces. The network face hands it whole HTTP requests (plain or inside TLS)
// and sends back whole HTTP responses; the USB face hands it the request
// packets of the HTTP pair (8-byte header: little-endian total length, kind
// byte, three zero bytes, then the request text) and sends back reply packets
// that repeat the request's kind, the reply text carrying a "Status: " line.
//
// Paths: GET api/config/settings, GET api/scanner/status, POST and DELETE
// api/scanner/event (SetOcpButtons registration and its withdrawal), GET
// api/scanner/event?PCID=..&EventSeqNum=..&Timeout=..&LP (the long poll: an
// event newer than the sequence number, else 408 after the time-out, 420 when
// the registration is withdrawn meanwhile). Single-user mode admits one PCID
// (others get 403 unless they carry the scanner's pairing id); multi-user
// mode admits any number.
//
// Every call is thread-safe; long polls block their caller only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vsim
{
struct WebApiRequest
{
    std::string strMethod;
    std::string strTarget; // as on the request line, absolute URL or path
    std::string strBody;
};

struct WebApiReply
{
    int iStatus = 200;
    std::string strBody;
};

class CWebApi
{
public:
    CWebApi();
    ~CWebApi();
    CWebApi(const CWebApi &) = delete;
    CWebApi &operator=(const CWebApi &) = delete;

    // One request text (head, blank line, body by Content-Length). 0 when the
    // text holds a whole request (its length in *a_psizetUsed), -1 when more
    // is needed, 400 when it can never be one.
    static int ParseRequest(const std::string &a_strText, WebApiRequest *a_prequest, size_t *a_psizetUsed);
    // Answers one request; a long poll waits here. Status 0: the request is
    // dropped and gets no answer.
    WebApiReply Handle(const WebApiRequest &a_request);

    // The network face: a whole HTTP/1.1 response (Connection: close).
    static std::string FormatHttp(const WebApiReply &a_reply);
    // The USB face: header lines (the first "Status: N"), a blank line, the body.
    static std::string FormatUsb(const WebApiReply &a_reply);
    // USB packets. MakeUsbPacket frames a text with a kind byte. ParseUsbPacket
    // checks a whole packet (length field equal to its size, at least 8 bytes).
    static std::string MakeUsbPacket(char a_chKind, const std::string &a_strText);
    static bool ParseUsbPacket(const std::string &a_strPacket, char *a_pchKind, std::string *a_pstrText);
    // One USB request packet to its reply packet (the kind repeated); a packet
    // that is not whole answers a 400 reply of kind '9'.
    std::string HandleUsbPacket(const std::string &a_strPacket);
    // One HTTP request's bytes to the response's bytes.
    std::string HandleHttp(const std::string &a_strRequest);

    // Control commands, the words after "webapi"; one answer line:
    //   fail STATUS [COUNT [METHOD [PATH]]]  the next COUNT matching requests
    //                                        answer STATUS (METHOD "*", PATH a
    //                                        prefix such as api/scanner/event)
    //   press N          button N: an event for every registered PCID
    //   mode single|multi, owner PCID, pairing ID|-, polltimeout MS
    //   droppolls N      the next N long polls (-1: every one) are counted
    //                    and never answered: no reply, no packet
    //   set KEY VALUE | unset KEY | hide KEY   a SystemStatus member (hide: only
    //                                        in api/scanner/status)
    //   wait settings|status|posts|deletes|polls N   until that many arrived
    //   stats | registered | lastpost | clear
    std::string Command(const std::string &a_strArguments);
    // Ends every waiting long poll (420) and refuses new ones.
    void Stop();

private:
    struct Registration
    {
        std::string strPcid;
        std::string strBody;
        std::deque<std::pair<uint32_t, std::string>> deqEvents;
    };
    struct Fault
    {
        int iStatus;
        int iCount;
        std::string strMethod;
        std::string strPath;
    };
    WebApiReply Settings(bool a_blStatus);
    WebApiReply Post(const std::string &a_strBody);
    WebApiReply Delete(const std::string &a_strPcid);
    WebApiReply Poll(const std::string &a_strPcid, uint32_t a_u32Seq, uint32_t a_u32TimeoutS, std::unique_lock<std::mutex> &a_lock);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_blStopped = false;
    bool m_blMulti = false;
    std::string m_strPairingId;
    int m_iPollTimeoutMs = -1;
    int m_iDropPolls = 0; // long polls still to leave unanswered (-1: all)
    uint32_t m_u32Seq = 0;
    uint64_t m_u64Generation = 0; // bumped by every withdrawal
    std::vector<Registration> m_vecRegistered;
    std::vector<Fault> m_vecFaults;
    std::vector<std::pair<std::string, std::string>> m_vecSystem; // SystemStatus members in order
    std::map<std::string, bool> m_mapHidden;
    std::map<std::string, int> m_mapCount;
    std::string m_strLastPost;
};

// Value of a string member "name":"value" of a flat JSON text; false when absent.
bool JsonMember(const std::string &a_strJson, const std::string &a_strName, std::string *a_pstrValue);
// A query parameter of a target ("...?A=1&B=2"); false when absent.
bool QueryParameter(const std::string &a_strTarget, const std::string &a_strName, std::string *a_pstrValue);
} // namespace vsim
