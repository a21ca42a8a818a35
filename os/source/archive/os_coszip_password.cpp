// Package passwords: derived from a brand and a token of the installation's
// BRAND resource ("slg" for service packages, "tlg" for trace packages). The
// scrambling only keeps the passwords out of plain sight; it protects
// nothing. No token is built into the program.
#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile_packageimpl.h"
#include "os_coslog.h"
#include "os_cosxml.h"
#include "os_coszip.h"
#include "os_coszipimpl.h"

namespace
{
// The maker's brand word, which trace packages always use.
const char c_szMakerBrand[] = "vexor";
// The maker's token tools, recognised by the end of the program's name.
const char *const c_aszTokenTools[] = {"vxpkgtoken", "vxpkgtokentool"};

// Results are handed out as pointers into these two buffers, so a caller has to copy the text
// before the same thread asks for another one. With a buffer for each, making a token does not
// overwrite a password still in use.
thread_local char t_szPassword[OS_ZIP_TEXTSIZE];
thread_local char t_szToken[OS_ZIP_TEXTSIZE];


// The key repeats over the text and a position byte is mixed in, cut to eight bits: at position 13
// it is 90 + 169 = 259, kept as 3. a_strKey must not be empty, because its size is the divisor.
uint8_t Mask(const std::string &a_strKey, size_t a_sizet)
{
    return (uint8_t)(a_strKey[a_sizet % a_strKey.size()] ^ (uint8_t)(0x5A + 13 * a_sizet));
}

// A check byte after the password, so that a wrong key does not unscramble.
uint8_t Check(const std::string &a_strPassword)
{
    // The length is the seed, and the sum is folded to one byte. For "ab": 2 * 31 + 97 = 159, then
    // 159 * 31 + 98 = 5027 (0x13A3), and 0xA3 ^ 0x13 gives 0xB0.
    uint32_t u32 = (uint32_t)a_strPassword.size();
    for (char ch : a_strPassword)
    {
        u32 = u32 * 31 + (uint8_t)ch;
    }
    return (uint8_t)(u32 ^ (u32 >> 8));
}

// Hexadecimal of the password's bytes and its check byte, each masked by the key.
std::string Scramble(const std::string &a_strPassword, const std::string &a_strKey)
{
    static const char c_szHex[] = "0123456789abcdef";
    std::string str;
    const std::string strPlain = a_strPassword + (char)Check(a_strPassword);
    // An empty key or password leaves the result empty, which the caller takes as failure.
    // Password "a" with key "k" gives "50" for the letter and "8c" for its check byte 0x80.
    for (size_t sizet = 0; sizet < strPlain.size() && !a_strKey.empty() && !a_strPassword.empty(); sizet++)
    {
        const uint8_t u8 = (uint8_t)strPlain[sizet] ^ Mask(a_strKey, sizet);
        str += c_szHex[u8 >> 4];
        str += c_szHex[u8 & 15];
    }
    return str;
}

// Empty when the text is no scrambled password of printable characters.
std::string Unscramble(const std::string &a_strScrambled, const std::string &a_strKey)
{
    std::string str;
    if (a_strKey.empty() || a_strScrambled.empty() || a_strScrambled.size() % 2)
    {
        return "";
    }
    for (size_t sizet = 0; sizet < a_strScrambled.size(); sizet += 2)
    {
        int aiNibble[2];
        for (int i = 0; i < 2; i++)
        {
            const char ch = a_strScrambled[sizet + i];
            // Capital hex digits are refused, as Scramble writes small ones.
            aiNibble[i] = (ch >= '0' && ch <= '9') ? ch - '0' : ((ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1);
            if (aiNibble[i] < 0)
            {
                return "";
            }
        }
        str += (char)((uint8_t)((aiNibble[0] << 4) | aiNibble[1]) ^ Mask(a_strKey, sizet / 2));
    }
    // Empty text was turned away above, so at least the check byte is there to take off.
    const uint8_t u8Check = (uint8_t)str.back();
    str.pop_back();
    if (str.empty() || Check(str) != u8Check)
    {
        return "";
    }
    for (char ch : str)
    {
        if ((uint8_t)ch < 0x21 || (uint8_t)ch > 0x7E)
        {
            return "";
        }
    }
    return str;
}

std::string BrandElement(const char *a_szBrandText, const char *a_szName)
{
    char szValue[OS_ZIP_TEXTSIZE];
    const std::string strOpen = std::string("<") + a_szName + ">";
    const std::string strClose = std::string("</") + a_szName + ">";
    if (!COsXml::GetTagValue(a_szBrandText, strOpen.c_str(), strClose.c_str(), szValue, sizeof(szValue), true, false))
    {
        return "";
    }
    return szValue;
}
} // namespace

// Failure gives an empty string, not null, so the result can be used without a null test.
const char *OsZipGetPackagePassword(const char *a_szKind, const char *a_szBrand, const char *a_szToken)
{
    // Cleared first, so that the early returns below do not hand out the password of an earlier
    // call.
    t_szPassword[0] = 0;
    if (!a_szKind || (strcmp(a_szKind, "service") != 0 && strcmp(a_szKind, "trace") != 0))
    {
        return t_szPassword;
    }
    const bool blTrace = strcmp(a_szKind, "trace") == 0;
    // Brand and token count only as a pair. With one of them missing, both come from the brand
    // resource, and a brand passed alone is ignored.
    const bool blGiven = a_szBrand && a_szBrand[0] && a_szToken && a_szToken[0];
    std::string strBrand = blTrace ? c_szMakerBrand : (blGiven ? a_szBrand : "");
    std::string strToken = blGiven ? a_szToken : "";
    if (!blGiven)
    {
        const char *szBrandText = g_poscfg ? g_poscfg->GetBrandText(0) : nullptr;
        if (!szBrandText || !szBrandText[0])
        {
            return t_szPassword;
        }
        if (!blTrace)
        {
            strBrand = BrandElement(szBrandText, "companynameshort");
            if (strBrand.empty())
            {
                strBrand = c_szMakerBrand;
            }
        }
        strToken = BrandElement(szBrandText, blTrace ? "tlg" : "slg");
    }
    // A token is an even number of hex digits and a closing 'A', so its length is odd, as in
    // "508cA". The length test also stops an empty token before back() is called.
    if (strToken.size() % 2 == 0 || strToken.back() != 'A')
    {
        return t_szPassword;
    }
    // This must build the same key as OsZipMakePackageToken, or the check byte will not match.
    const std::string strKey = blTrace ? std::string(a_szKind) + OsFileLowerAscii(strBrand.c_str()) : OsFileLowerAscii(strBrand.c_str());
    const std::string strPassword = Unscramble(strToken.substr(0, strToken.size() - 1), strKey);
    SStrNcpy(t_szPassword, sizeof(t_szPassword), strPassword.c_str(), sizeof(t_szPassword) - 1);
    return t_szPassword;
}

// Returns null when refused, unlike OsZipGetPackagePassword. Tokens are made only in a program
// whose name ends like one of the token tools, and only while the network probe agrees.
const char *OsZipMakePackageToken(const char *a_szKind, const char *a_szBrand, const char *a_szPassword)
{
    if (!a_szBrand || !a_szBrand[0] || !a_szPassword || !a_szPassword[0])
    {
        OSLOG(1, "bad arguments...");
        return nullptr;
    }
    const char *szApplication = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "";
    bool blTool = false;
    for (const char *szTool : c_aszTokenTools)
    {
        blTool = blTool || StrEndsWith(szApplication ? szApplication : "", szTool, true);
    }
    if (!blTool || !OsZipIsInternalNetwork(1) || !a_szKind)
    {
        return nullptr;
    }
    std::string strScrambled;
    if (strcmp(a_szKind, "service") == 0)
    {
        strScrambled = Scramble(a_szPassword, OsFileLowerAscii(a_szBrand));
    }
    else if (strcmp(a_szKind, "trace") == 0)
    {
        // The maker's brand is already written in small letters, so this matches the key used for
        // reading.
        strScrambled = Scramble(a_szPassword, std::string("trace") + c_szMakerBrand);
    }
    // An unknown kind arrives here as empty text. The 2 leaves room for the closing 'A' and the
    // terminating zero.
    if (strScrambled.empty() || strScrambled.size() % 2 || strScrambled.size() + 2 > sizeof(t_szToken))
    {
        return nullptr;
    }
    SStrPrintf(t_szToken, sizeof(t_szToken), "%sA", strScrambled.c_str());
    return t_szToken;
}
