// Firewall rules: the multicast DNS port for a program of the platform.
//
// The rules go into an nftables table of our own ("inet vellum"), with the
// program and the rule name in each rule's comment; nft is run by argument
// vector and fed its script on standard input, never through a shell.
// nftables cannot tell packets apart by program: the rules open UDP 5353 to
// and from the mDNS groups (224.0.0.251, ff02::fb) only. Every table's base
// chains see each packet, and an accept in our table cannot lift a drop in
// another: when another table may drop the traffic (a base chain whose policy
// is drop, or a drop, reject or queue verdict in it or in a chain it jumps to,
// rules that match TCP only aside), the call answers false with a log line
// naming that chain, adds nothing and writes no marker; that firewall is its
// owner's to open. Without privilege or without nft the call answers false
// with a log line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"

extern char **environ;

namespace
{

const char s_szTable[] = "vellum";

// Runs nft with the arguments, the input on its standard input; its exit
// status (-1 when it could not be started) and its output.
int OsFirewallNft(const std::vector<const char *> &a_vecArgs, const std::string &a_strInput, std::string *a_pstrOutput)
{
    int aiIn[2], aiOut[2];
    if (pipe2(aiIn, O_CLOEXEC) != 0)
    {
        return -1;
    }
    if (pipe2(aiOut, O_CLOEXEC) != 0)
    {
        close(aiIn[0]);
        close(aiIn[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
    posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
    posix_spawn_file_actions_adddup2(&actions, aiOut[1], 2);
    std::vector<char *> vecArgv;
    vecArgv.push_back(const_cast<char *>("nft"));
    for (const char *sz : a_vecArgs)
    {
        vecArgv.push_back(const_cast<char *>(sz));
    }
    vecArgv.push_back(nullptr);
    pid_t pid = -1;
    const int iSpawn = posix_spawnp(&pid, "nft", &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(aiIn[0]);
    close(aiOut[1]);
    if (iSpawn != 0)
    {
        close(aiIn[1]);
        close(aiOut[0]);
        return -1;
    }
    // The script is small: it fits the pipe, so writing before reading cannot block for ever.
    size_t sizetDone = 0;
    while (sizetDone < a_strInput.size())
    {
        const ssize_t ssize = write(aiIn[1], a_strInput.data() + sizetDone, a_strInput.size() - sizetDone);
        if (ssize <= 0)
        {
            break;
        }
        sizetDone += (size_t)ssize;
    }
    close(aiIn[1]);
    char ach[4096];
    ssize_t ssize;
    while ((ssize = read(aiOut[0], ach, sizeof(ach))) != 0)
    {
        if (ssize < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        if (a_pstrOutput)
        {
            a_pstrOutput->append(ach, (size_t)ssize);
        }
    }
    close(aiOut[0]);
    int iStatus = 0;
    while ((waitpid(pid, &iStatus, 0) < 0) && (errno == EINTR))
    {
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Text that may stand inside an nft string: no quote, backslash or control character.
bool OsFirewallPlain(const std::string &a_str)
{
    for (unsigned char uch : a_str)
    {
        if ((uch < 0x20) || (uch == '"') || (uch == '\\') || (uch == 0x7F))
        {
            return false;
        }
    }
    return true;
}

// The text value of a key in a flat JSON object; empty when absent.
std::string OsFirewallField(const std::string &a_strObject, const char *a_szKey)
{
    const std::string strKey = std::string("\"") + a_szKey + "\": \"";
    const size_t sizetStart = a_strObject.find(strKey);
    if (sizetStart == std::string::npos)
    {
        return "";
    }
    const size_t sizetValue = sizetStart + strKey.size();
    const size_t sizetEnd = a_strObject.find('"', sizetValue);
    return (sizetEnd == std::string::npos) ? "" : a_strObject.substr(sizetValue, sizetEnd - sizetValue);
}

// The objects of one kind ("chain", "rule") in nft's JSON listing.
std::vector<std::string> OsFirewallObjects(const std::string &a_strJson, const char *a_szKind)
{
    std::vector<std::string> vec;
    const std::string strOpen = std::string("{\"") + a_szKind + "\": {";
    size_t sizet = a_strJson.find(strOpen);
    while (sizet != std::string::npos)
    {
        const size_t sizetNext = a_strJson.find(strOpen, sizet + strOpen.size());
        vec.push_back(a_strJson.substr(sizet, (sizetNext == std::string::npos) ? std::string::npos : sizetNext - sizet));
        sizet = sizetNext;
    }
    return vec;
}

// Whether a chain may drop an mDNS packet: its policy, its verdicts and the
// chains it jumps or goes to. A chain that cannot be listed counts as one that may.
bool OsFirewallChainMayDrop(const std::string &a_strFamily, const std::string &a_strTable, const std::string &a_strChain, int a_iDepth,
                            std::vector<std::string> *a_pvecSeen)
{
    if (a_iDepth > 16)
    {
        return true;
    }
    for (const auto &str : *a_pvecSeen)
    {
        if (str == a_strChain)
        {
            return false;
        }
    }
    a_pvecSeen->push_back(a_strChain);
    std::string strJson;
    if (OsFirewallNft({"-j", "list", "chain", a_strFamily.c_str(), a_strTable.c_str(), a_strChain.c_str()}, "", &strJson) != 0)
    {
        return true;
    }
    const std::vector<std::string> vecChain = OsFirewallObjects(strJson, "chain");
    if (!vecChain.empty() && (OsFirewallField(vecChain[0], "policy") == "drop"))
    {
        return true;
    }
    for (const std::string &strRule : OsFirewallObjects(strJson, "rule"))
    {
        // A rule that matches TCP packets only never sees an mDNS packet.
        if (strRule.find("{\"match\": {\"op\": \"==\", \"left\": {\"payload\": {\"protocol\": \"tcp\"") != std::string::npos)
        {
            continue;
        }
        if ((strRule.find("{\"drop\": null}") != std::string::npos) || (strRule.find("{\"reject\":") != std::string::npos) ||
            (strRule.find("{\"queue\":") != std::string::npos))
        {
            return true;
        }
        for (const char *szJump : {"{\"jump\": {\"target\": \"", "{\"goto\": {\"target\": \""})
        {
            for (size_t sizet = strRule.find(szJump); sizet != std::string::npos; sizet = strRule.find(szJump, sizet + 1))
            {
                const size_t sizetName = sizet + strlen(szJump);
                const size_t sizetEnd = strRule.find('"', sizetName);
                if ((sizetEnd == std::string::npos) ||
                    OsFirewallChainMayDrop(a_strFamily, a_strTable, strRule.substr(sizetName, sizetEnd - sizetName), a_iDepth + 1, a_pvecSeen))
                {
                    return true;
                }
            }
        }
    }
    return false;
}

// The first base chain of another table that may drop the traffic, as
// "family table chain"; empty when none may.
std::string OsFirewallBlocker()
{
    std::string strJson;
    if (OsFirewallNft({"-j", "list", "chains"}, "", &strJson) != 0)
    {
        return "(the chains cannot be listed)";
    }
    for (const std::string &strChain : OsFirewallObjects(strJson, "chain"))
    {
        const std::string strFamily = OsFirewallField(strChain, "family");
        const std::string strTable = OsFirewallField(strChain, "table");
        const std::string strHook = OsFirewallField(strChain, "hook");
        // Regular chains are reached from base chains; mDNS to and from this
        // machine is never forwarded.
        if (strHook.empty() || (strHook == "forward") || ((strFamily == "inet") && (strTable == s_szTable)))
        {
            continue;
        }
        const std::string strName = OsFirewallField(strChain, "name");
        std::vector<std::string> vecSeen;
        if (OsFirewallChainMayDrop(strFamily, strTable, strName, 0, &vecSeen))
        {
            return strFamily + " " + strTable + " " + strName;
        }
    }
    return "";
}

// The empty marker file; one that exists already stays.
void OsFirewallMarker(const char *a_szMarker)
{
    if (!a_szMarker[0])
    {
        return;
    }
    const int iFd = open(a_szMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (iFd >= 0)
    {
        close(iFd);
    }
}

} // namespace

bool OsSocketSetFirewallRules(const char *a_szProgram, const char *a_szName, const char *a_szDescription, const char *a_szGroup, const char *, bool a_blForce)
{
    char szMarker[1100] = {};
    const char *szLogDirectory = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY) : nullptr;
    if (szLogDirectory && *szLogDirectory)
    {
        SStrPrintf(szMarker, sizeof(szMarker), "%s/firewallset", szLogDirectory);
    }
    struct stat statMarker;
    if (!a_blForce && szMarker[0] && (stat(szMarker, &statMarker) == 0))
    {
        return false;
    }
    int32_t i32Force = OsCfgGetEnvLong("VPL_FORCEFIREWALL", -1);
    if (i32Force == -1)
    {
        if (!g_poscfg)
        {
            return false;
        }
        const char *sz = g_poscfg->Get(1, 249);
        i32Force = sz ? (int32_t)strtol(sz, nullptr, 0) : 1;
    }
    if (i32Force == 0)
    {
        return false;
    }
    std::string strProgram = a_szProgram ? a_szProgram : "";
    if (strProgram.empty())
    {
        char szSelf[1024] = {};
        const ssize_t ssize = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        strProgram.assign(szSelf, ssize > 0 ? (size_t)ssize : 0);
    }
    const std::string strName = a_szName ? a_szName : "";
    const std::string strDescription = a_szDescription ? a_szDescription : "";
    OSLOG(4, "usbpnp>>> firewall binary...............%s", strProgram.c_str());
    OSLOG(4, "usbpnp>>> firewall FriendlyName.........%s (in)/%s (out)", strName.c_str(), strName.c_str());
    OSLOG(4, "usbpnp>>> firewall Description..........%s (in)/%s (out)", strDescription.c_str(), strDescription.c_str());
    OSLOG(4, "usbpnp>>> firewall RuleGroup............%s", a_szGroup ? a_szGroup : "");
    OSLOG(4, "usbpnp>>> firewall RuleLPorts...........5353");
    OSLOG(4, "usbpnp>>> firewall RuleLocalAddresses...*");
    OSLOG(4, "usbpnp>>> firewall RuleInterfaceType....LAN");
    // nftables keeps 127 bytes of comment.
    const std::string strIn = strProgram + " | " + strName + " (in)";
    const std::string strOut = strProgram + " | " + strName + " (out)";
    if (strProgram.empty() || !OsFirewallPlain(strIn) || (strOut.size() > 127))
    {
        OSLOG(1, "usbpnp>>> firewall program or rule name cannot stand in a rule's comment <%s> <%s>", strProgram.c_str(), strName.c_str());
        return false;
    }
    std::string strOutput;
    const int iList = OsFirewallNft({"-j", "list", "tables"}, "", &strOutput);
    if (iList != 0)
    {
        OSLOG(1, "usbpnp>>> firewall nft failed (no nftables or no privilege)...%d <%s>", iList, strOutput.c_str());
        return false;
    }
    const std::string strBlocker = OsFirewallBlocker();
    if (!strBlocker.empty())
    {
        OSLOG(1, "usbpnp>>> firewall the chain <%s> of another table may drop UDP 5353, and an accept in our own table cannot lift that: open the port in that firewall",
              strBlocker.c_str());
        return false;
    }
    OSLOG(4, "usbpnp>>> firewall looking for <%s>", strProgram.c_str());
    strOutput.clear();
    if (OsFirewallNft({"-j", "list", "table", "inet", s_szTable}, "", &strOutput) == 0)
    {
        // A rule of this program: its comment begins with the program.
        const std::string strWanted = "\"comment\": \"" + strProgram + " | ";
        for (size_t sizet = 0; (sizet = strOutput.find("\"comment\": \"", sizet)) != std::string::npos; sizet++)
        {
            const size_t sizetEnd = strOutput.find('"', sizet + 12);
            OSLOG(4, "usbpnp>>> firewall test <%s>", strOutput.substr(sizet + 12, sizetEnd == std::string::npos ? 0 : sizetEnd - sizet - 12).c_str());
            if (strncasecmp(strOutput.c_str() + sizet, strWanted.c_str(), strWanted.size()) == 0)
            {
                OSLOG(4, "usbpnp>>> firewall found <%s>", strProgram.c_str());
                OsFirewallMarker(szMarker);
                return true;
            }
        }
    }
    OSLOG(4, "usbpnp>>> firewall not found <%s>", strProgram.c_str());
    const char *szProfile = g_poscfg ? g_poscfg->Get(1, 250) : nullptr;
    OSLOG(4, "usbpnp>>> firewall forcefirewallprofile=%d", szProfile ? (int)strtol(szProfile, nullptr, 0) : 0);
    // One transaction: both rules and their ports, or nothing.
    std::string strScript = std::string("add table inet ") + s_szTable + "\n";
    strScript += std::string("add chain inet ") + s_szTable + " input { type filter hook input priority 0 ; policy accept ; }\n";
    strScript += std::string("add chain inet ") + s_szTable + " output { type filter hook output priority 0 ; policy accept ; }\n";
    for (const auto &direction : {std::make_pair("input", &strIn), std::make_pair("output", &strOut)})
    {
        strScript += std::string("add rule inet ") + s_szTable + " " + direction.first + " ip daddr 224.0.0.251 udp dport 5353 accept comment \"" + *direction.second + "\"\n";
        strScript += std::string("add rule inet ") + s_szTable + " " + direction.first + " ip6 daddr ff02::fb udp dport 5353 accept comment \"" + *direction.second + "\"\n";
    }
    strOutput.clear();
    const int iAdd = OsFirewallNft({"-f", "-"}, strScript, &strOutput);
    if (iAdd != 0)
    {
        OSLOG(1, "usbpnp>>> firewall Rule Add failed: %d <%s>", iAdd, strOutput.c_str());
        return false;
    }
    OSLOG(4, "usbpnp>>> firewall In-Bound Rule Add succeeded...");
    OSLOG(4, "usbpnp>>> firewall Out-Bound Rule Add succeeded...");
    OsFirewallMarker(szMarker);
    return true;
}
