// The socket object: TCP over IPv4 (optionally TLS), HTTP requests, and the
// socket layer's process-wide set-up and network utilities.
//
// On this platform a socket is non-blocking and every wait is one ppoll over the
// socket, an eventfd for Cancel, a pidfd for a watched peer process, the pollable
// side of the caller's stop event and the pidfd of the caller thread's child:
// a wait costs no processor time and ends at once on any of them. Sends never
// raise SIGPIPE.
//
// TLS is OpenSSL 3 over memory BIOs; its bytes move through the socket's raw
// reads and writes, so a TLS connection has the same waits and cancel as TCP.
// The server is verified at every security level: its chain against the system's
// CA bundle plus the installation's trust folder, and its name (or address).
// A device's own certificate is trusted by putting it (or its CA) in the trust
// folder, or by pinning its SHA-256 fingerprint (see CSSLClient).
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsThread;
class COsSync;
class COsSocketImpl;

enum EOSSOCKETTYPE : int32_t
{
    EOSSOCKETTYPE_NONE = 0,
    EOSSOCKETTYPE_TCP = 1,
    EOSSOCKETTYPE_SHAREDMEMORY_READ = 3,
    EOSSOCKETTYPE_SHAREDMEMORY_WRITE = 4,
    EOSSOCKETTYPE_SHAREDMEMORY = 5,
    EOSSOCKETTYPE_MESSAGEQUEUE_READ = 6,
    EOSSOCKETTYPE_MESSAGEQUEUE_WRITE = 7,
    EOSSOCKETTYPE_MESSAGEQUEUE = 8
};

enum EOSSOCKETTLS : int32_t
{
    // Try TLS; plain TCP only when the peer speaks no TLS at all.
    EOSSOCKETTLS_TRY = 0,
    EOSSOCKETTLS_NONE = 1,
    EOSSOCKETTLS_REQUIRED = 2,
    EOSSOCKETTLS_TRY2 = 3
};

class COsSocket
{
public:
    COsSocket();
    ~COsSocket();
    COsSocket(const COsSocket &) = delete;
    COsSocket &operator=(const COsSocket &) = delete;

    // 0, 1 failure (refused, no address), 5 no answer, 8 cancelled, 13 the
    // watched peer process ended. A time-out of -1 waits up to 20000 ms.
    EOSSTS Connect(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, uint8_t a_u8Flag, int32_t a_i32TimeoutMs,
                   uint8_t a_u8LogErrors, uint8_t a_u8NoDelay, EOSSOCKETTLS a_eossockettls);
    // Binds (port "0": any free port) for a later Listen and Accept.
    EOSSTS SocketCreate(const char *a_szAddress, const char *a_szPort, EOSSOCKETTYPE a_eossockettype, const char *a_szName);
    EOSSTS Listen(int32_t a_i32Backlog);
    // One connection; the bound socket is closed by it. Time-out -1 no limit, 0 no wait.
    EOSSTS Accept(int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop);
    // At most one receive; 5 when nothing came in the time (also with time-out 0),
    // 7 when the peer has gone or the read was cancelled.
    EOSSTS Read(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread, COsSync *a_possyncStop,
                uint8_t a_u8Log);
    // As Read; 12 when no byte is waiting.
    EOSSTS ReadString(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag);
    // One send; the count says how much went. Over TLS: one record of at most
    // 16,000 bytes, all of it or 7.
    EOSSTS Write(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Number, uint8_t a_u8Log);
    EOSSTS WriteString(const char *a_szText, uint64_t *a_pu64Count, uint8_t a_u8Log);
    // Ends the waits of this socket from any thread; a cancel with no wait
    // running ends the next one.
    void Cancel();
    void Disconnect(uint8_t a_u8Graceful);
    EOSSTS GetAddressAndPort(char *a_szAddress, uint64_t a_u64AddressSize, char *a_szPort, uint64_t a_u64PortSize);
    EOSSTS GetBufferSizes(uint64_t *a_pu64Send, uint64_t *a_pu64Receive);
    EOSSTS SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive);
    int32_t GetWriteRetries();
    int32_t SetWriteRetries(int32_t a_i32Value);
    int32_t GetWriteRetryPause();
    int32_t SetWriteRetryPause(int32_t a_i32Value);
    // Major * 100 + minor of the TLS connection (303 for TLS 1.2), 0 without TLS.
    uint32_t GetTlsVersion();

    // One HTTP/1.1 request on a connection of its own. On 0 the body (zero
    // terminated, in a block of OsMemAlloc the caller frees) and its size are
    // the caller's. 1 failure or time-out, 7 cancel flag set, 8 cancelled or
    // the object closing, 0x102 the TLS connection to the server failed.
    EOSSTS HttpRequest(const char *a_szUrl, const char *a_szMethod, const void *a_pvBody, uint64_t a_u64BodyLength, uint8_t **a_ppu8Response,
                       uint64_t *a_pu64ResponseSize, uint32_t a_u32WaitMs, void *a_pvUnused1, void *a_pvUnused2, int32_t *a_pi32HttpStatus);
    // Sets the cancel flag (true: later requests answer 7) and ends a running request.
    void *HttpCancel(uint8_t a_u8Cancel);

    COsSocketImpl *GetImpl() { return m_possocketimpl; }

private:
    COsSocketImpl *m_possocketimpl;
};

// Process-wide set-up. The start keeps its answer (there is nothing to start on
// this platform); the stop releases the layer's process-wide objects.
bool OsSocketInitializeStatic();
void OsSocketTerminateStatic();
void OsSocketBindInetFunctions();
// The bound text conversions: families 2 (IPv4) and 23 (IPv6).
const char *OsSocketInetNtop(int a_iFamily, const void *a_pvAddress, char *a_szBuffer, uint64_t a_u64Size);
int OsSocketInetPton(int a_iFamily, const char *a_szText, void *a_pvAddress);
EOSSTS OsSocketGetNameInfo(const char *a_szAddress, char *a_szHost, uint64_t a_u64HostSize);
EOSSTS OsSocketGetAddrInfo(const char *a_szName, char *a_szAddress, uint64_t a_u64AddressSize);
EOSSOCKETTYPE OsSocketGetGuiSocketType();
// 0 the target answered (its own echo reply), 5 no answer, 1 failure.
EOSSTS OsSocketPing(const char *a_szHost, int32_t a_i32Requests, int32_t a_i32TimeoutMs);
bool OsSocketIsInternalNetwork(uint8_t a_u8Mode);
// Hexadecimal dump to the log (level 4); without a_blAll the first 16 bytes only.
void OsSocketDumpHex(uint64_t a_u64Count, const void *a_pvBytes, bool a_blAll);
// One line of the dump, as OsSocketDumpHex writes it (up to 16 bytes).
void OsSocketDumpHexLine(uint64_t a_u64Offset, const uint8_t *a_pu8Bytes, uint64_t a_u64Count, char *a_szLine, uint64_t a_u64LineSize);

// Certificates (OpenSSL's X509). A store is a folder of PEM files: a
// certificate (with its friendly name as the PEM's alias) and beside it, for a
// certificate with a private key, "<same name>.key", readable by its owner only.
// The personal store "My" of the user is $XDG_CONFIG_HOME/<company>/certs/My,
// the machine's "certs/My" in the brand's common folder (a folder that is not
// root's or the user's, or that others may write, is not used).
// Statuses are HRESULT-style: 0, or a negative code.
struct x509_st;
struct stack_st_X509_NAME;
#define OS_CRYPT_E_NOT_FOUND ((int32_t)0x80092004)
#define OS_SEC_E_INVALID_PARAMETER ((int32_t)0x8009035D)
#define OS_HRESULT_FROM_ERRNO(e) ((int32_t)(0x80070000u | ((uint32_t)(e)&0xFFFFu)))
int32_t GetStore(const char **a_pszStore, bool a_blUser);
// Folder of a named store of the user (or the machine); false when it may not be used.
bool OsCertStoreFolder(const char *a_szStore, bool a_blUser, char *a_szFolder, uint64_t a_u64Size);
int32_t CertFindClientCertificate(struct x509_st **a_ppx509, const char *a_szSubject, bool a_blUser);
// The certificate of the store whose subject common name is exactly the name,
// or whose SHA-256 fingerprint (hexadecimal, colons allowed) it is, with its key
// (an EVP_PKEY *, the caller's); 0 or OS_CRYPT_E_NOT_FOUND.
int32_t CertFindByNameOrFingerprint(const char *a_szStoreFolder, const char *a_szName, struct x509_st **a_ppx509, void **a_ppvKey);
int32_t CertFindFromIssuerList(struct x509_st **a_ppx509, struct stack_st_X509_NAME *a_pIssuers);
int32_t CertFindCertificateBySignature(struct x509_st **a_ppx509, const char *a_szHash);
// 0 trusted; 1 the chain was refused; otherwise an error.
int32_t CertTrusted(struct x509_st *a_px509, bool a_blClient);
bool CertMatchesName(struct x509_st *a_px509, const char *a_szHost);
bool HostNameMatches(const char *a_szHost, const char *a_szName);
bool ValidServerCert(struct x509_st *a_px509, void *a_pvUnused, const char *a_szHost);
const char *CertFriendlyName(struct x509_st *a_px509);
// A self-signed certificate (RSA 2048, SHA-256, five years) stored in the
// personal store; the caller frees it (X509_free). Null on failure.
struct x509_st *CreateCertificate(bool a_blMachine, const char *a_szSubject, const char *a_szFriendlyName, const char *a_szDescription, bool a_blClient);
// Logs a report of the certificate (there is no window to show it in).
int32_t ShowCertInfo(struct x509_st *a_px509, const char *a_szTitle);
int HexDigitValue(char a_ch);
int32_t HexToBytes(const char *a_szHex, uint8_t *a_pu8Bytes, uint64_t a_u64Size);
