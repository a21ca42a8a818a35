// Inside the socket object: its state, the TLS client and the HTTP request.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "os_cossocket.h"
#include "os_cossync.h"

class COsSocketImpl;
class COsRingBuffer;
struct OsSslState;

// The certificate check a caller may install: the server's certificate (an
// X509 *), whether its chain is trusted and whether it matches the host name;
// true accepts. It can refuse a server the checks passed, never accept one they
// refused.
typedef bool (*OsSslCertCheckFunction)(void *a_pvCertificate, bool a_blTrusted, bool a_blNameMatched);
// The client certificate selection a caller may install: stores an X509 * (the
// caller's reference passes to the client) and an EVP_PKEY * in the places,
// given the issuer list (a STACK_OF(X509_NAME) *, may be null) and whether the
// server requires one; negative is a failure.
typedef int32_t (*OsSslClientCertFunction)(void **a_ppvCertificate, void **a_ppvKey, void *a_pvIssuers, bool a_blRequired);

void OsSslSetCallbacks(OsSslCertCheckFunction a_pfnCheck, OsSslClientCertFunction a_pfnClientCert);

// The installation's trust folder: VPL_TLSTRUSTDIR, else "certs/trust" in the
// machine-wide common folder; empty when there is none.
void OsSslTrustFolder(char *a_szFolder, uint64_t a_u64Size);
struct x509_store_st;
// Adds every certificate of every regular file of the folder to the store.
void OsSslAddTrustFolder(struct x509_store_st *a_px509store, const char *a_szFolder);
// The client certificate ForceHttpsClientCertificate names ("store/name" of the
// user's stores), read once; true with references the caller frees.
bool OsSslConfiguredClientCertificate(struct x509_st **a_ppx509, void **a_ppvKey);

// Handshake results, as the security package of the original platform numbered them.
#define OS_SEC_E_INTERNAL_ERROR ((int32_t)0x80090304)
#define OS_SEC_E_UNKNOWN_CREDENTIALS ((int32_t)0x8009030D)
#define OS_SEC_E_UNTRUSTED_ROOT ((int32_t)0x80090325)
#define OS_SEC_E_ILLEGAL_MESSAGE ((int32_t)0x80090326)
#define OS_SEC_I_CONTEXT_EXPIRED 0x90317
#define OS_E_FAIL ((int32_t)0x80004005)

// The plaintext of one record at most.
#define OS_SSL_MAXRECORD 16000

class CSSLClient
{
public:
    explicit CSSLClient(COsSocketImpl *a_possocketimpl);
    ~CSSLClient();
    CSSLClient(const CSSLClient &) = delete;
    CSSLClient &operator=(const CSSLClient &) = delete;

    // 0, or a negative status: OS_SEC_E_UNTRUSTED_ROOT when the server failed
    // the certificate checks, OS_SEC_E_UNKNOWN_CREDENTIALS when the installed
    // check refused it, OS_SEC_E_INTERNAL_ERROR for socket failures and for
    // a handshake not done within a_i32TimeoutMs (-1: each read's own limit only).
    int32_t Initialize(const char *a_szHostName, int32_t a_i32TimeoutMs = -1);
    EOSSTS RecvPartial(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread,
                       COsSync *a_possyncStop, uint8_t a_u8Log);
    EOSSTS SendPartial(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Number, uint8_t a_u8Log);
    bool Disconnect();
    int32_t LastError();
    uint32_t TlsVersion();
    bool ServerNameMatched();
    bool ServerTrusted();
    bool IsClosed();
    void SetClosed(bool a_blClosed);
    // True when the server sent anything that reads as TLS during the handshake:
    // only a peer that spoke no TLS at all may be retried in plain TCP.
    bool PeerSpokeTls();

private:
    OsSslState *m_posslstate;
};

// The HTTP block of a socket's state.
struct OsHttpState
{
    OsSpinLock u64Lock;
    bool blRunning;
    // Set by HttpCancel for the running request.
    bool blCancelled;
    // The connection of the running request, for HttpCancel.
    COsSocket *possocketRequest;
    // At TLS security level 0: the host last translated by the platform's own
    // resolver and the address found for it (one request at a time uses them).
    char szCachedHost[256];
    char szCachedAddress[64];
};

// Sizes of the HTTP response: the body buffer and the header area.
#define OS_HTTP_BODYCAPACITY 0x200000
#define OS_HTTP_HEADERAREA 131072
#define OS_HTTP_HEADERLINES 63
// The connect's own limit within a request.
#define OS_HTTP_CONNECTMS 1000

// The reader of one HTTP/1.x response, fed the bytes as they come.
struct OsHttpParser
{
    int32_t i32State;
    int32_t i32Status;
    bool blNoBody;
    bool blChunked;
    bool blLength;
    uint64_t u64Length;
    uint64_t u64ChunkLeft;
    uint64_t u64Head;
    uint32_t u32Lines;
    uint32_t u32Line;
    char achLine[128];
    char achHead[OS_HTTP_HEADERAREA];
    // The header lines, at most 63, inside achHead.
    const char *apszHeader[OS_HTTP_HEADERLINES + 1];
    uint8_t *pu8Body;
    uint64_t u64Capacity;
    uint64_t u64Count;
};

enum EOSHTTPPARSE : int32_t
{
    EOSHTTPPARSE_MORE = 0,
    EOSHTTPPARSE_DONE = 1,
    EOSHTTPPARSE_BODYTOOLARGE = 2,
    EOSHTTPPARSE_HEADTOOLARGE = 3,
    EOSHTTPPARSE_BAD = 4
};

// Starts a response into a body buffer of a_u64Capacity bytes (null: the body is
// counted, not kept); a_blNoBody for a response that has none (HEAD).
void OsHttpParserStart(OsHttpParser *a_poshttpparser, uint8_t *a_pu8Body, uint64_t a_u64Capacity, bool a_blNoBody);
EOSHTTPPARSE OsHttpParserFeed(OsHttpParser *a_poshttpparser, const uint8_t *a_pu8Data, uint64_t a_u64Size);
// The connection closed: done when the body runs to the close, else bad.
EOSHTTPPARSE OsHttpParserEnd(OsHttpParser *a_poshttpparser);

// The state record of one socket object.
struct OsSocketState
{
    int32_t m_lWriteRetries;
    int32_t m_lRetries;
    int32_t m_lWriteRetryPause;
    int32_t m_eSocketType;
    char m_szAddress[512];
    char m_szHostName[256];
    int32_t m_lRetryPause;
    int32_t m_lRingSize;
    uint8_t m_bConnectFlag;
    uint8_t m_bClosing;
    uint8_t m_bHttpCancel;
    char m_aszName[9][512];
    // The eventfd that Cancel writes; -1 none. Read by Cancel on other threads:
    // Cancel's write and Disconnect's close take m_lockCancel, so that a cancel
    // never writes into a number closed meanwhile and given to another file.
    int m_iEventCancel;
    OsSpinLock m_lockCancel;
    // A pidfd of the peer process watched since the connect; -1 none.
    int m_iPeerProcess;
    int m_sockListen;
    int m_sockConnected;
    uint16_t m_usPort;
    struct sockaddr_in m_sockaddr;
    OsHttpState m_oshttpstate;
    CSSLClient *m_psslclient;
    // Rings: the name of the event that ended the last ring wait; per kind
    // index (3 the ring this socket reads, 4 the one it writes) the ring and
    // its three named events.
    char m_szEventName[512];
    COsRingBuffer *m_apRing[9];
    COsSync *m_apEventOkToRead[9];
    COsSync *m_apEventOkToWrite[9];
    COsSync *m_apEventCancel[9];
    // Cancel of this process, so that a cancel is never lost to the peer
    // taking the shared cancel event first.
    uint32_t m_u32RingCancel;
    // Bit 0 (ring 3) and bit 1 (ring 4): this side created the ring, whose
    // file goes with its disconnect.
    uint8_t m_bRingCreator;
};

class COsSocketImpl
{
public:
    COsSocketImpl();
    ~COsSocketImpl();

    OsSocketState *m_pstate;

    EOSSTS Connect(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, uint8_t a_u8Flag, int32_t a_i32TimeoutMs,
                   uint8_t a_u8LogErrors, uint8_t a_u8NoDelay, EOSSOCKETTLS a_eossockettls);
    EOSSTS SocketCreate(const char *a_szAddress, const char *a_szPort, EOSSOCKETTYPE a_eossockettype, const char *a_szName);
    EOSSTS Listen(int32_t a_i32Backlog);
    EOSSTS Accept(int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop);
    EOSSTS Read(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread, COsSync *a_possyncStop,
                uint8_t a_u8Log, bool a_blRaw);
    EOSSTS ReadString(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag);
    EOSSTS Write(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Number, uint8_t a_u8Log, bool a_blRaw);
    void Cancel();
    void Disconnect(uint8_t a_u8Graceful);
    EOSSTS GetAddressAndPort(char *a_szAddress, uint64_t a_u64AddressSize, char *a_szPort, uint64_t a_u64PortSize);
    EOSSTS GetBufferSizes(uint64_t *a_pu64Send, uint64_t *a_pu64Receive);
    EOSSTS SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive);
    EOSSTS HttpRequest(const char *a_szUrl, const char *a_szMethod, const void *a_pvBody, uint64_t a_u64BodyLength, uint8_t **a_ppu8Response,
                       uint64_t *a_pu64ResponseSize, uint32_t a_u32WaitMs, int32_t *a_pi32HttpStatus);
    void HttpCancel(uint8_t a_u8Cancel);

    // The wait: a_sEvents of poll() on the socket plus cancel, peer, stop and
    // child. 0 with the socket's events in a_psRevents; 5 time-out; 7 the
    // socket saw only its close; 8 cancelled; 13 stop or a process ended; 3 no
    // socket; 1 failure.
    EOSSTS Select(short a_sEvents, short *a_psRevents, int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop, bool a_blLog);

    // 0; else the handshake's result, and in *a_pblPlainPeer whether the peer
    // spoke no TLS. The handshake ends within a_i32TimeoutMs (-1: no limit of
    // the caller's).
    int32_t ConnectTls(bool *a_pblPlainPeer, int32_t a_i32TimeoutMs);

    // Ring sockets (kinds 3 to 5): names, one ring with its events, and the
    // accept, read and write over them.
    void MakeRingNames(const char *a_szAddress, const char *a_szPort, int32_t a_i32Kind, const char *a_szName, bool a_blCreate);
    EOSSTS OpenRings(int32_t a_i32Kind, bool a_blCreate);
    EOSSTS RingAccept(int32_t a_i32Kind, int32_t a_i32TimeoutMs, COsThread *a_posthread);
    EOSSTS RingRead(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs);
    EOSSTS RingWrite(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs);
    void RingCancel();
    void RingClose();

private:
    EOSSTS ConnectRings(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, int32_t a_i32Kind, bool a_blCreate);
    // 0 the event fired, 5, 13, 8 cancelled, 1 failure.
    EOSSTS RingWait(COsSync *a_possync, int32_t a_i32Kind, int32_t a_i32TimeoutMs, EOSSTS *a_peosstsRaw);
    // After a ring step that did not finish: 12 try again (after the lock's
    // pause or a wake-up); else the read's or write's answer.
    EOSSTS RingNextStep(EOSSTS a_eosstsStep, COsSync *a_possync, int32_t a_i32Kind, int32_t a_i32TimeLeftMs, struct OsRingBudget *a_posringbudget);
    EOSSTS ConnectTcp(const char *a_szAddress, const char *a_szPort, uint64_t a_u64PeerProcessId, int32_t a_i32TimeoutMs, uint8_t a_u8LogErrors, uint8_t a_u8NoDelay,
                      EOSSOCKETTLS a_eossockettls);
    void LogAddressLine();
};
