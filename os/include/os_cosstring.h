// Status codes and the bounded text functions of the platform layer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

// The status of nearly every platform call. There are no values 11 and 15.
enum EOSSTS : int32_t
{
    OS_STS_SUCCESS = 0,
    OS_STS_FAILURE = 1,
    OS_STS_OVERFLOW = 2,
    OS_STS_BADARG = 3,
    OS_STS_BUSY = 4,
    OS_STS_TIMEOUT = 5,
    OS_STS_NOTFOUND = 6,
    OS_STS_OFFLINE = 7,
    OS_STS_CANCEL = 8,
    OS_STS_LOCKED = 9,
    OS_STS_UNLOCKED = 10,
    OS_STS_RETRY = 12,
    OS_STS_ENDED = 13,
    OS_STS_NODATA = 14,
    OS_STS_NOTOWNER = 16,
    OS_STS_UPDATE = 17,
    OS_STS_BADXML = 18,
    OS_STS_CRITICAL = 19,
    OS_STS_FILE_NOTFOUND = 0x101,
    OS_STS_FILE_ACCESSDENIED = 0x102,
    OS_STS_FILE_CANNOTCREATE = 0x103,
    OS_STS_FILE_SHARING = 0x104,
    OS_STS_FILE_EXISTS = 0x105
};

// UTF-16 text of the application shell and the Windows-facing calls.
typedef char16_t OSWCHAR;

// Copy and append: the whole result with its terminator must fit, else the
// destination is left empty and a level-64 line names the function.
void SStrCpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc);
void SStrNcpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count);
void SStrCat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc);
void SStrNcat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count);
void SMbsCpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc);
void SMbsNcpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count);
void SMbsCat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc);
void SMbsNcat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count);
void SWcsCpy(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc);
void SWcsNcpy(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc, uint64_t a_u64Count);
void SWcsCat(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc);
void SWcsNcat(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc, uint64_t a_u64Count);

// Formatters: characters written (or the new total for SStrCatf), -1 on failure.
int SStrPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrCatf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrVprintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, va_list a_valist);
int SMbsPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrSprintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
// Wide formatting; the format uses the narrow printf conversions, %s takes UTF-8
// and %S takes UTF-16 text.
int SWcsPrintf(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szFormat, ...);
int SWcsVprintf(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szFormat, va_list a_valist);

char *SStrFromNum(int32_t a_i32Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix);
char *SStrFromNum64(int64_t a_i64Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix);
char *SMbsFromNum(int32_t a_i32Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix);
char *SStrTok(char *a_szText, const char *a_szDelimiters, char **a_pszContext);
OSWCHAR *SWcsTok(OSWCHAR *a_szText, const OSWCHAR *a_szDelimiters, OSWCHAR **a_pszContext);
void SStrTrim(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc);
int64_t SStrLen(const char *a_szText, uint64_t a_u64Max);
int64_t SWcsLen(const OSWCHAR *a_szText, uint64_t a_u64Max);
char *SStrDup(const char *a_szText, const char *a_szFile, int a_iLine, uint64_t a_u64Extra, uint64_t a_u64Count);
EOSSTS SStrReplace(char *a_szBuffer, uint64_t a_u64BufferSize, const char *a_szFind, const char *a_szReplace, bool a_blAll);
char *SStrGet(char *a_szBuffer, uint64_t a_u64BufferSize);
int PtrToStr(char *a_szDst, uint64_t a_u64DstSize, uint64_t a_u64Value);

// Text search and tests. A null text or searched text logs a level-64 line
// naming the function and gives the neutral result.
const char *StrIstr(const char *a_szText, const char *a_szFind);
char *StrIstr(char *a_szText, const char *a_szFind);
// Only matches that end within the first a_u64Count characters count.
const char *StrNstr(const char *a_szText, const char *a_szFind, uint64_t a_u64Count, bool a_blIgnoreCase);
char *StrNstr(char *a_szText, const char *a_szFind, uint64_t a_u64Count, bool a_blIgnoreCase);
bool StrStartsWith(const char *a_szText, const char *a_szPrefix, bool a_blIgnoreCase);
bool StrEndsWith(const char *a_szText, const char *a_szSuffix, bool a_blIgnoreCase);
const char *StrSkipSpace(const char *a_szSrc);
char *StrSkipSpace(char *a_szSrc);
const char *StrFindSpace(const char *a_szSrc);
char *StrFindSpace(char *a_szSrc);
// 0 when the whole text matches; * any run of characters, ? any one character.
int StrWildcardMatch(const char *a_szPattern, const char *a_szText);
bool StrIsDigits(const char *a_szText);

// Hexadecimal parsing: an optional 0x is skipped, digits are taken up to the
// first other character (or the maximum count); no digits give 0.
uint32_t StrHexToU32(const char *a_szText);
uint64_t StrHexToU64(const char *a_szText);
void *StrHexToPtr(const char *a_szText);
uint32_t StrHexToU32N(const char *a_szText, uint64_t a_u64Max);
uint64_t StrHexToU64N(const char *a_szText, uint64_t a_u64Max);

// Version texts a.b.c.d, dotted or as eight digits (two per field).
EOSSTS StrVersionParse(const char *a_szVersion, int32_t *a_pi32A, int32_t *a_pi32B, int32_t *a_pi32C, int32_t *a_pi32D);
int StrVersionFormat(char *a_szDst, uint64_t a_u64DstSize, bool a_blDotted, int32_t a_i32A, int32_t a_i32B, int32_t a_i32C, int32_t a_i32D);
EOSSTS StrVersionConvert(char *a_szDst, uint64_t a_u64DstSize, bool a_blDotted, const char *a_szVersion);

// Digests, GUIDs and password encryption of texts.
// The SHA-256 digest of a_u64Length bytes as 64 upper-case hex digits.
EOSSTS StrSha256Hex(char *a_szDst, uint64_t a_u64DstSize, const void *a_pvData, uint64_t a_u64Length);

// A globally unique identifier: a 32-bit value, two 16-bit values, 8 bytes.
struct OsGuid
{
    uint32_t u32Data1;
    uint16_t u16Data2;
    uint16_t u16Data3;
    uint8_t au8Data4[8];
};
bool OsGuidCreate(char *a_szDst, uint64_t a_u64DstSize, OsGuid *a_posguid, bool a_blBraces);
bool OsGuidToStr(char *a_szDst, uint64_t a_u64DstSize, const OsGuid *a_posguid, bool a_blBraces);
bool OsGuidFromStr(OsGuid *a_posguid, const char *a_szText, bool a_blBraces);

// Encrypts a text and its terminator with a key derived from the password;
// the tracked block written to *a_ppu8Out belongs to the caller. The
// encryption is authenticated: SStrDecrypt refuses data that was altered, or
// that was made with another password or block size.
EOSSTS SStrEncrypt(uint8_t **a_ppu8Out, uint64_t *a_pu64OutSize, const char *a_szText, const char *a_szPassword, int32_t a_i32BlockSize);
EOSSTS SStrDecrypt(char **a_ppchOut, uint64_t *a_pu64OutSize, const uint8_t *a_pu8Data, uint64_t a_u64DataLength, const char *a_szPassword, int32_t a_i32BlockSize);

// True when a waiting key of the console input is one of a_szKeys (any key
// for a null or empty text); the keys stay waiting unless a_blFlush is set,
// which discards all waiting input.
bool OsConsoleKeyPending(const char *a_szKeys, bool a_blFlush);

// Processor identification and the performance counter.
// On entry a_au32Regs[0] holds the leaf and a_au32Regs[2] the sub-leaf; on
// return the four values are EAX, EBX, ECX and EDX.
void OsCpuId(uint32_t a_au32Regs[4]);
int64_t OsPerfCounter();
int64_t OsPerfFrequency();
double OsPerfElapsedSeconds(int64_t a_i64Start);
