// The simulated scanner's web API (see vsimwebapi.h).
#include "vsimwebapi.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vsim
{
namespace
{
// What a scanner refuses to take in one request.
constexpr size_t s_sizetMaxRequest = 1u << 20;

// Faults set through Command may carry statuses from 100 to 599, so the default text covers those
// without a case here.
const char *Reason(int a_iStatus)
{
    switch (a_iStatus)
    {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 420: return "Registration Withdrawn";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Only ASCII letters change, whatever the locale. The argument is a copy, so the caller's string
// stays as it was.
std::string Lower(std::string a_str)
{
    for (char &ch : a_str)
        if (ch >= 'A' && ch <= 'Z')
            ch = (char)(ch - 'A' + 'a');
    return a_str;
}

// JSON string text: quotes, backslashes and control characters escaped.
std::string Escape(const std::string &a_str)
{
    std::string str;
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control character branch,
    // so UTF-8 text passes through unchanged.
    for (unsigned char ch : a_str)
    {
        if (ch == '"' || ch == '\\')
        {
            str += '\\';
            str += (char)ch;
        }
        else if (ch < 0x20)
        {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", ch);
            str += sz;
        }
        else
            str += (char)ch;
    }
    return str;
}

// The status goes both into the reply and, as a string, into its JSON: Error(404, "no PCID") has
// the body {"Status":"404","Error":"no PCID"}.
WebApiReply Error(int a_iStatus, const std::string &a_strText)
{
    return {a_iStatus, "{\"Status\":\"" + std::to_string(a_iStatus) + "\",\"Error\":\"" + Escape(a_strText) + "\"}"};
}

// The path of a target without scheme, host, leading slash and query.
std::string PathOf(const std::string &a_strTarget)
{
    std::string str = a_strTarget;
    const size_t posScheme = str.find("://");
    if (posScheme != std::string::npos)
    {
        const size_t posPath = str.find('/', posScheme + 3);
        str = posPath == std::string::npos ? "" : str.substr(posPath);
    }
    const size_t posQuery = str.find('?');
    if (posQuery != std::string::npos)
        str.resize(posQuery);
    while (!str.empty() && str[0] == '/')
        str.erase(0, 1);
    return str;
}
} // namespace

// This is a text search, not a JSON parser: it takes the first place where the quoted name is
// followed by a colon and a string value, at any nesting depth. Numbers, objects and other
// non-string values don't count as a match. On false the output is left untouched.
bool JsonMember(const std::string &a_strJson, const std::string &a_strName, std::string *a_pstrValue)
{
    const std::string strKey = "\"" + a_strName + "\"";
    size_t pos = 0;
    while ((pos = a_strJson.find(strKey, pos)) != std::string::npos)
    {
        size_t p = pos + strKey.size();
        while (p < a_strJson.size() && (a_strJson[p] == ' ' || a_strJson[p] == '\t' || a_strJson[p] == '\r' || a_strJson[p] == '\n'))
            p++;
        // Without a colon the hit is a string value that happens to equal the name, so the search
        // goes on behind it.
        if (p < a_strJson.size() && a_strJson[p] == ':')
        {
            p++;
            while (p < a_strJson.size() && (a_strJson[p] == ' ' || a_strJson[p] == '\t'))
                p++;
            if (p < a_strJson.size() && a_strJson[p] == '"')
            {
                std::string str;
                for (p++; p < a_strJson.size() && a_strJson[p] != '"'; p++)
                {
                    // The character after a backslash is taken as it stands, so an escaped quote
                    // doesn't end the value.
                    if (a_strJson[p] == '\\' && p + 1 < a_strJson.size())
                        p++;
                    str += a_strJson[p];
                }
                *a_pstrValue = str;
                return true;
            }
        }
        pos += strKey.size();
    }
    return false;
}

// Takes the first parameter with this name and compares names exactly, case included. The value is
// returned as sent, without percent decoding. A name with no equals sign counts as present with an
// empty value, which is why Handle also checks PCID for emptiness.
bool QueryParameter(const std::string &a_strTarget, const std::string &a_strName, std::string *a_pstrValue)
{
    const size_t posQuery = a_strTarget.find('?');
    if (posQuery == std::string::npos)
        return false;
    std::istringstream in(a_strTarget.substr(posQuery + 1));
    for (std::string str; std::getline(in, str, '&');)
    {
        const size_t posEqual = str.find('=');
        if (str.substr(0, posEqual) == a_strName)
        {
            *a_pstrValue = posEqual == std::string::npos ? "" : str.substr(posEqual + 1);
            return true;
        }
    }
    return false;
}

CWebApi::CWebApi()
{
    // Settings writes the members in this order, and Command can change, add or remove them at run
    // time.
    m_vecSystem = {{"USB_HOST_CONNECTED", "1"},
                   {"ETH0_CARRIER_DETECTED", "1"},
                   {"ETH0_IP_ADDRESS", "127.0.0.1"},
                   {"WIFI_IP_ADDRESS", ""},
                   {"ETH0_NETMASK", "255.0.0.0"},
                   {"WIFI_NETMASK", ""},
                   {"ETH0_MAC_ADDRESS", "02:00:00:00:0a:02"},
                   {"WIFI_MAC_ADDRESS", ""},
                   {"WIFI_SIGNAL_STRENGTH", "0"},
                   {"WIFI_LINK_QUALITY", "0"},
                   {"WIFI_BITRATE", ""},
                   {"WIFI_ESSID", ""},
                   {"LOW_POWER_MODE", "0"},
                   {"FLATBED_CONNECTED", "0"},
                   {"SW_UPDATE_STATUS", "idle"},
                   {"WIFI_MODE", "OFF"},
                   {"ETH0_IP_MODE", "DHCP"},
                   {"WIFI_STA_IP_MODE", "DHCP"},
                   {"UserMode", "SINGLE"},
                   {"HCC_ENABLE_SSL", "off"},
                   {"Vid", "0x1d6b"},
                   {"Pid", "0x0a02"},
                   {"Mfg", "Vellum"},
                   {"Mdl", "Sim Net 200"},
                   {"DisplayName", "Vellum Sim Net 200"},
                   {"HostName", "vsimnet01"},
                   {"SerialNum", "SIM0001"},
                   {"PlatformVersion", "1.0.0"},
                   {"OCPGraphicFormat", "png"},
                   {"OCPGraphicWidth", "64"},
                   {"OCPGraphicHeight", "64"}};
}

// Stop only signals and doesn't wait, so threads still inside Handle or Command must have returned
// before the object is destroyed.
CWebApi::~CWebApi() { Stop(); }

// Returns 0 for a complete request, -1 when more bytes are needed, and 400 when the text can't
// become a valid request. After -1 a caller can append data and parse again from the start. The
// body and a_psizetUsed are set only on 0, while method and target may already be filled on the
// other results.
int CWebApi::ParseRequest(const std::string &a_strText, WebApiRequest *a_prequest, size_t *a_psizetUsed)
{
    const size_t posEnd = a_strText.find("\r\n\r\n");
    // Without this limit, a sender that never finishes its headers would make the caller collect
    // data without end.
    if (posEnd == std::string::npos)
        return a_strText.size() > s_sizetMaxRequest ? 400 : -1;
    const std::string strHead = a_strText.substr(0, posEnd);
    const size_t posLine = strHead.find("\r\n");
    std::istringstream line(strHead.substr(0, posLine));
    std::string strVersion;
    line >> a_prequest->strMethod >> a_prequest->strTarget >> strVersion;
    // A missing version leaves strVersion empty, which fails the comparison too, so a request line
    // needs all three words.
    if (a_prequest->strMethod.empty() || a_prequest->strTarget.empty() || strVersion.compare(0, 5, "HTTP/") != 0)
        return 400;
    size_t sizetBody = 0;
    std::istringstream head(posLine == std::string::npos ? "" : strHead.substr(posLine + 2));
    for (std::string str; std::getline(head, str);)
    {
        // getline splits at the line feed and leaves the carriage return of the CRLF pair behind.
        if (!str.empty() && str.back() == '\r')
            str.pop_back();
        const size_t posColon = str.find(':');
        if (posColon == std::string::npos)
            continue;
        if (Lower(str.substr(0, posColon)) == "content-length")
        {
            char *pszEnd = nullptr;
            const unsigned long long ull = strtoull(str.c_str() + posColon + 1, &pszEnd, 10);
            // The first test catches a value with no digits. The second also covers overflow,
            // where strtoull returns its maximum, and a negative number, which wraps to a huge
            // one.
            if (pszEnd == str.c_str() + posColon + 1 || ull > s_sizetMaxRequest)
                return 400;
            sizetBody = (size_t)ull;
        }
        else if (Lower(str.substr(0, posColon)) == "transfer-encoding")
            return 400; // a scanner takes bodies by length only
    }
    // With the blank line found at offset 40 and a Content-Length of 5, the request is complete at
    // 40 + 4 + 5 = 49 bytes.
    if (a_strText.size() < posEnd + 4 + sizetBody)
        return -1;
    // Bytes behind the body are not an error; a_psizetUsed tells the caller where they begin.
    a_prequest->strBody = a_strText.substr(posEnd + 4, sizetBody);
    *a_psizetUsed = posEnd + 4 + sizetBody;
    return 0;
}

// Status 0 means "no reply" and must be filtered out before this, as HandleHttp does. The length
// counts the bytes of the body, not its characters.
std::string CWebApi::FormatHttp(const WebApiReply &a_reply)
{
    return "HTTP/1.1 " + std::to_string(a_reply.iStatus) + " " + Reason(a_reply.iStatus) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a_reply.strBody.size()) + "\r\nConnection: close\r\n\r\n" +
           a_reply.strBody;
}

// Over USB there is no HTTP status line; the status travels as the first header line instead.
std::string CWebApi::FormatUsb(const WebApiReply &a_reply)
{
    return "Status: " + std::to_string(a_reply.iStatus) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(a_reply.strBody.size()) + "\r\n\r\n" + a_reply.strBody;
}

// The header is eight bytes: the total length including the header, low byte first, then the kind,
// then three zero bytes. A text of 300 bytes gives 308, or 0x134, stored as 34 01 00 00.
std::string CWebApi::MakeUsbPacket(char a_chKind, const std::string &a_strText)
{
    const uint32_t u32Length = (uint32_t)(a_strText.size() + 8);
    std::string str(8, '\0');
    for (int i = 0; i < 4; i++)
        str[i] = (char)(u32Length >> (8 * i));
    str[4] = a_chKind;
    return str + a_strText;
}

// The buffer must hold exactly one packet: a length that differs from its size in either direction
// is refused. The outputs are written only on success, and bytes 5 to 7 are not checked.
bool CWebApi::ParseUsbPacket(const std::string &a_strPacket, char *a_pchKind, std::string *a_pstrText)
{
    if (a_strPacket.size() < 8)
        return false;
    uint32_t u32Length = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set all the higher bits of the length.
    for (int i = 0; i < 4; i++)
        u32Length |= (uint32_t)(unsigned char)a_strPacket[i] << (8 * i);
    if (u32Length != a_strPacket.size())
        return false;
    *a_pchKind = a_strPacket[4];
    a_pstrText->assign(a_strPacket, 8, std::string::npos);
    // The client counts the text's terminating zero in the length.
    while (!a_pstrText->empty() && a_pstrText->back() == '\0')
        a_pstrText->pop_back();
    return true;
}

// The reply repeats the kind of the request packet; '9' is used only when the packet itself can't
// be read. A polling request blocks the calling thread until Poll returns.
std::string CWebApi::HandleUsbPacket(const std::string &a_strPacket)
{
    char chKind = '9';
    std::string strText;
    WebApiRequest request;
    size_t sizetUsed = 0;
    if (!ParseUsbPacket(a_strPacket, &chKind, &strText))
        return MakeUsbPacket('9', FormatUsb(Error(400, "bad packet")));
    // A packet carries the whole request, so "needs more" (-1) is as wrong here as 400.
    if (ParseRequest(strText, &request, &sizetUsed) != 0)
        return MakeUsbPacket(chKind, FormatUsb(Error(400, "bad request")));
    const WebApiReply reply = Handle(request);
    // A request the scanner drops gets no packet at all.
    return reply.iStatus == 0 ? std::string() : MakeUsbPacket(chKind, FormatUsb(reply));
}

// Expects a completely received request, since an unfinished one is answered with 400. An empty
// result means that nothing is to be sent.
std::string CWebApi::HandleHttp(const std::string &a_strRequest)
{
    WebApiRequest request;
    size_t sizetUsed = 0;
    if (ParseRequest(a_strRequest, &request, &sizetUsed) != 0)
        return FormatHttp(Error(400, "bad request"));
    const WebApiReply reply = Handle(request);
    return reply.iStatus == 0 ? std::string() : FormatHttp(reply);
}

// The lock is held for the whole request, and the helpers called below rely on that; only Poll
// gives it up while it waits. The order matters: counting comes first, then dropped polls, then
// faults, then the real handling, so requests that are dropped or failed on demand still show up
// in the counters.
WebApiReply CWebApi::Handle(const WebApiRequest &a_request)
{
    const std::string strPath = PathOf(a_request.strTarget);
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool blPoll = a_request.strMethod == "GET" && strPath == "api/scanner/event";
    // The two read-only paths are matched before the method, so a POST to api/config/settings
    // counts as "settings", not as "posts".
    const char *szCounter = strPath == "api/config/settings" ? "settings"
                            : strPath == "api/scanner/status" ? "status"
                            : blPoll ? "polls"
                            : a_request.strMethod == "POST" ? "posts"
                            : a_request.strMethod == "DELETE" ? "deletes"
                                                               : "other";
    m_mapCount[szCounter]++;
    m_mapCount["requests"]++;
    // Wakes a "wait" command, which looks at these counters. Waiting polls wake as well, find
    // nothing new and go back to sleep.
    m_cv.notify_all();
    // A positive value drops that many polls, a negative one drops them until it is changed.
    // Dropped polls don't use up a fault.
    if (blPoll && m_iDropPolls != 0)
    {
        if (m_iDropPolls > 0)
            m_iDropPolls--;
        return {0, ""};
    }
    for (auto it = m_vecFaults.begin(); it != m_vecFaults.end(); ++it)
    {
        // The fault's path is a prefix, and an empty one fits every path. Where several faults
        // match, the one added first is used up first.
        if ((it->strMethod == "*" || it->strMethod == a_request.strMethod) && strPath.compare(0, it->strPath.size(), it->strPath) == 0)
        {
            // The status is copied because erasing the fault invalidates the iterator.
            const int iStatus = it->iStatus;
            if (--it->iCount <= 0)
                m_vecFaults.erase(it);
            return Error(iStatus, "asked for");
        }
    }
    if (strPath == "api/config/settings" || strPath == "api/scanner/status")
    {
        if (a_request.strMethod != "GET")
            return Error(405, "GET only");
        return Settings(strPath == "api/scanner/status");
    }
    if (strPath != "api/scanner/event")
        return Error(404, "no such resource");
    std::string strPcid;
    if (a_request.strMethod == "POST")
    {
        // Stored before Post judges it, so "lastpost" also shows documents that were refused.
        m_strLastPost = a_request.strBody;
        return Post(a_request.strBody);
    }
    if (a_request.strMethod == "DELETE")
    {
        if (!QueryParameter(a_request.strTarget, "PCID", &strPcid) || strPcid.empty())
            return Error(404, "no PCID");
        return Delete(strPcid);
    }
    if (a_request.strMethod == "GET")
    {
        std::string strSeq, strTimeout;
        if (!QueryParameter(a_request.strTarget, "PCID", &strPcid) || strPcid.empty())
            return Error(404, "no PCID");
        QueryParameter(a_request.strTarget, "EventSeqNum", &strSeq);
        QueryParameter(a_request.strTarget, "Timeout", &strTimeout);
        // A parameter that is absent leaves its string empty, which strtoul turns into 0: no event
        // is acknowledged, and Poll uses its default timeout.
        return Poll(strPcid, (uint32_t)strtoul(strSeq.c_str(), nullptr, 10), (uint32_t)strtoul(strTimeout.c_str(), nullptr, 10), lock);
    }
    return Error(405, "GET, POST or DELETE");
}

// Members hidden by Command are left out of the settings document but still appear in the status
// document. The caller must hold the lock.
WebApiReply CWebApi::Settings(bool a_blStatus)
{
    std::string str = a_blStatus ? "{\n\t\"Status\": {" : "{\n\t\"SystemStatus\": {";
    bool blFirst = true;
    for (const auto &member : m_vecSystem)
    {
        const bool blHidden = m_mapHidden.count(member.first) != 0;
        if (!a_blStatus && blHidden)
            continue;
        // The comma depends on what was written so far, not on the position, because the first
        // members may be hidden.
        str += std::string(blFirst ? "" : ",") + "\n\t\t\"" + member.first + "\": \"" + Escape(member.second) + "\"";
        blFirst = false;
    }
    return {200, str + "\n\t}\n}"};
}

// Registers a PC or renews its registration; a renewal replaces the stored body and keeps the
// queued events. In single mode a second PC gets 403 unless it sends the matching pairing id, in
// which case it takes over. The caller must hold the lock.
WebApiReply CWebApi::Post(const std::string &a_strBody)
{
    std::string strType, strPcid, strPairing;
    if (a_strBody.empty() || a_strBody[0] != '{' || !JsonMember(a_strBody, "EventType", &strType) || strType != "SetOcpButtons" ||
        !JsonMember(a_strBody, "PCID", &strPcid) || strPcid.empty())
        return Error(400, "not a SetOcpButtons document");
    // Leaving the pairing id out is allowed, but a wrong one is refused even if the scanner is
    // free or already belongs to this PC.
    const bool blPairing = JsonMember(a_strBody, "PairingId", &strPairing);
    if (blPairing && strPairing != m_strPairingId)
        return Error(403, "wrong pairing id");
    auto it = m_vecRegistered.begin();
    while (it != m_vecRegistered.end() && it->strPcid != strPcid)
        ++it;
    if (it == m_vecRegistered.end())
    {
        if (!m_blMulti && !m_vecRegistered.empty())
        {
            if (!blPairing)
                return Error(403, "the scanner belongs to another PC");
            // The pairing id hands the scanner over: the old owner's polls end.
            m_vecRegistered.clear();
            // The changed generation lets the old owner's waiting poll answer 420 instead of 403.
            m_u64Generation++;
        }
        m_vecRegistered.push_back({strPcid, "", {}});
        // push_back may move the elements, so the old iterator can't be used any more.
        it = m_vecRegistered.end() - 1;
    }
    it->strBody = a_strBody;
    m_cv.notify_all();
    // The reply gives the number of the latest button press; later presses get higher ones.
    return {200, "{\"Registered\":{\"PCID\":\"" + Escape(strPcid) + "\",\"EventSeqNum\":\"" + std::to_string(m_u32Seq) + "\"}}"};
}

// Queued events go away with the registration. The new generation and the wake-up make a poll
// waiting for this PC end with 420. An unknown PC gets 403 if another one owns a single-mode
// scanner, otherwise 404.
WebApiReply CWebApi::Delete(const std::string &a_strPcid)
{
    for (auto it = m_vecRegistered.begin(); it != m_vecRegistered.end(); ++it)
    {
        if (it->strPcid == a_strPcid)
        {
            m_vecRegistered.erase(it);
            m_u64Generation++;
            m_cv.notify_all();
            return {200, "{\"Unregistered\":{\"PCID\":\"" + Escape(a_strPcid) + "\"}}"};
        }
    }
    if (!m_blMulti && !m_vecRegistered.empty())
        return Error(403, "the scanner belongs to another PC");
    return Error(404, "not registered");
}

// Waits for the next event of one PC. The lock must be held on entry and is held again on return;
// in between, the wait releases it so that Post, Delete and Command can change the state.
WebApiReply CWebApi::Poll(const std::string &a_strPcid, uint32_t a_u32Seq, uint32_t a_u32TimeoutS, std::unique_lock<std::mutex> &a_lock)
{
    // Comparing with this value later separates a registration withdrawn during the poll (420)
    // from one that was missing at the start (403 or 404).
    const uint64_t u64Generation = m_u64Generation;
    // The timeout comes in seconds: 5 gives 5000 ms, and 0 stands for 30 seconds. The
    // "polltimeout" setting can only shorten it, and a negative setting has no effect.
    int iWaitMs = (int)(a_u32TimeoutS ? a_u32TimeoutS : 30) * 1000;
    if (m_iPollTimeoutMs >= 0 && m_iPollTimeoutMs < iWaitMs)
        iWaitMs = m_iPollTimeoutMs;
    // The end is fixed once, outside the loop. Each request wakes the waiting polls, and a
    // duration restarted every round might never run out.
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iWaitMs);
    for (;;)
    {
        // Looked up again in every round, since the vector can change while the lock is released
        // and an old pointer would dangle.
        Registration *pregistration = nullptr;
        for (Registration &registration : m_vecRegistered)
            if (registration.strPcid == a_strPcid)
                pregistration = &registration;
        if (!pregistration)
        {
            if (m_u64Generation != u64Generation || m_blStopped)
                return Error(420, "registration withdrawn");
            if (!m_blMulti && !m_vecRegistered.empty())
                return Error(403, "the scanner belongs to another PC");
            return Error(404, "not registered");
        }
        // The client's number acknowledges everything up to it: with 5, 6, 7 and 8 queued, a poll
        // with EventSeqNum 7 discards the first three and returns 8.
        while (!pregistration->deqEvents.empty() && pregistration->deqEvents.front().first <= a_u32Seq)
            pregistration->deqEvents.pop_front();
        if (!pregistration->deqEvents.empty())
        {
            // Copied before the pop destroys it. Each poll returns one event; the others stay
            // queued for the next polls.
            const std::string str = pregistration->deqEvents.front().second;
            pregistration->deqEvents.pop_front();
            return {200, str};
        }
        // Checked after the queue, so an event already waiting is still delivered, and before the
        // wait, so a poll begun after Stop doesn't block.
        if (m_blStopped)
            return Error(420, "stopping");
        if (m_cv.wait_until(a_lock, tpEnd) == std::cv_status::timeout)
            return {408, "{\"EventSeqNum\":\"skip\",\"Status\":\"408\",\"Event\":\"timeout\"}"};
    }
}

// Runs one control line, a verb followed by its arguments, under the same lock as the requests.
// The answer is "ok", "ok" with a number, the requested data, or a text beginning with "error".
std::string CWebApi::Command(const std::string &a_strArguments)
{
    std::istringstream in(a_strArguments);
    std::string strVerb;
    in >> strVerb;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (strVerb == "fail")
    {
        Fault fault = {0, 1, "*", ""};
        in >> fault.iStatus;
        // A word that isn't a number fails the stream, and the reads after it change nothing. So
        // "fail 500 GET" fails one request of any method; naming a method requires a count before
        // it.
        if (!(in >> fault.iCount))
            fault.iCount = 1;
        in >> fault.strMethod >> fault.strPath;
        if (fault.iStatus < 100 || fault.iStatus > 599 || fault.iCount < 1)
            return "error fail STATUS [COUNT [METHOD [PATH]]]";
        m_vecFaults.push_back(fault);
    }
    else if (strVerb == "press")
    {
        int iButton = 0;
        in >> iButton;
        if (iButton < 1)
            return "error press N";
        // One press has the same number for all registered PCs, and the number advances even if
        // none is registered. PCs that register later don't receive it.
        const uint32_t u32Seq = ++m_u32Seq;
        for (Registration &registration : m_vecRegistered)
            registration.deqEvents.emplace_back(u32Seq, "{\"EventSeqNum\":\"" + std::to_string(u32Seq) + "\",\"Event\":\"" + std::to_string(iButton) +
                                                           "\",\"EventType\":\"ButtonPress\",\"PCID\":\"" + Escape(registration.strPcid) + "\"}");
        m_cv.notify_all();
        return "ok " + std::to_string(m_vecRegistered.size());
    }
    else if (strVerb == "mode")
    {
        std::string str;
        in >> str;
        // Any word other than "multi" selects single mode. Existing registrations stay, even if
        // there are several.
        m_blMulti = str == "multi";
        for (auto &member : m_vecSystem)
            if (member.first == "UserMode")
                member.second = m_blMulti ? "MULTI" : "SINGLE";
    }
    else if (strVerb == "owner")
    {
        std::string str;
        in >> str;
        // Adds the PC directly, without the pairing and single-owner checks that Post makes.
        m_vecRegistered.push_back({str, "", {}});
    }
    else if (strVerb == "pairing")
    {
        in >> m_strPairingId;
        // A dash stands for the empty id, because the extraction can't read an empty word.
        if (m_strPairingId == "-")
            m_strPairingId.clear();
    }
    else if (strVerb == "polltimeout")
    {
        in >> m_iPollTimeoutMs;
    }
    else if (strVerb == "droppolls")
    {
        in >> m_iDropPolls;
    }
    else if (strVerb == "set" || strVerb == "unset" || strVerb == "hide")
    {
        std::string strKey, strValue;
        in >> strKey;
        // Takes the rest of the line, so a value may contain spaces; only the blanks before it are
        // skipped.
        std::getline(in >> std::ws, strValue);
        bool blFound = false;
        for (auto it = m_vecSystem.begin(); it != m_vecSystem.end(); ++it)
        {
            if (it->first != strKey)
                continue;
            blFound = true;
            if (strVerb == "set")
                it->second = strValue;
            else if (strVerb == "hide")
                m_mapHidden[strKey] = true;
            else
                m_vecSystem.erase(it);
            // Needed after the erase, which invalidates the iterator. Only the first member of
            // that name is changed.
            break;
        }
        if (!blFound && strVerb == "set")
            m_vecSystem.emplace_back(strKey, strValue);
    }
    else if (strVerb == "wait")
    {
        std::string strWhat;
        int iCount = 0;
        in >> strWhat >> iCount;
        // The wait releases the lock, so requests can come in and be counted. The counters are
        // totals that "clear" doesn't reset: after three polls, "wait polls 3" returns at once and
        // "wait polls 4" waits for another. A name that is never counted stays at 0 and times out.
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_mapCount[strWhat] >= iCount; }))
            return "error timeout";
    }
    else if (strVerb == "stats")
    {
        std::string str;
        for (const char *sz : {"requests", "settings", "status", "posts", "deletes", "polls", "other"})
            str += std::string(str.empty() ? "" : " ") + sz + "=" + std::to_string(m_mapCount[sz]);
        return str + " registered=" + std::to_string(m_vecRegistered.size()) + " seq=" + std::to_string(m_u32Seq);
    }
    else if (strVerb == "registered")
    {
        std::string str;
        for (const Registration &registration : m_vecRegistered)
            str += (str.empty() ? "" : ",") + registration.strPcid;
        return str.empty() ? "-" : str;
    }
    else if (strVerb == "lastpost")
    {
        std::string str = m_strLastPost;
        // Line breaks become spaces so that the answer stays on one line.
        for (char &ch : str)
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        return str.empty() ? "-" : str;
    }
    else if (strVerb == "clear")
    {
        m_vecRegistered.clear();
        m_vecFaults.clear();
        m_iDropPolls = 0;
        // Makes waiting polls answer 420. Counters, event numbers, mode, pairing id and hidden
        // members are kept.
        m_u64Generation++;
        m_cv.notify_all();
    }
    else
    {
        return "error unknown webapi command";
    }
    return "ok";
}

// Waiting polls wake and end with 420, unless an event is queued for them. The flag is not reset
// here, so later polls don't wait either, while other requests are still answered. A "wait"
// command isn't cut short, as it looks only at the counters.
void CWebApi::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blStopped = true;
    m_cv.notify_all();
}
} // namespace vsim
