// The TLS client of the socket object: OpenSSL 3 over memory BIOs.
//
// OpenSSL never touches the socket: what it wants to send is taken from its
// output BIO and written with the socket's raw Write, and what the socket's raw
// Read receives is handed to its input BIO, so a TLS connection waits, cancels
// and times out exactly as a TCP one does.
//
// The server is verified at every security level: the chain against the
// system's CA bundle plus the installation's trust folder, and the host name
// (or the address, when the connection was made to one). A device that shows
// its own certificate is trusted by putting that certificate or its CA into the
// trust folder, or by pinning its SHA-256 fingerprint (VPL_TLSPINS: fingerprints
// in hexadecimal, colons allowed, separated by commas or blanks). No level
// turns the checks off.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocketimpl.h"

bool OsSslConfiguredClientCertificate(X509 **a_ppx509, void **a_ppvKey);

namespace
{

OsSslCertCheckFunction s_pfnCertCheck = nullptr;
OsSslClientCertFunction s_pfnClientCert = nullptr;

// The receive scratch: two whole records.
const size_t OS_SSL_RECEIVESIZE = 32100;

int32_t OsSslCfgLong(uint32_t a_u32Tag, int32_t a_i32NoStore)
{
    if (!g_poscfg)
    {
        return a_i32NoStore;
    }
    // A store answers an unset value as an empty text: that is no 0.
    const char *sz = g_poscfg->Get(1, a_u32Tag);
    return (sz && *sz) ? (int32_t)strtol(sz, nullptr, 0) : a_i32NoStore;
}

// The protocol bits of ForceTlsProtocols as version bounds: 0 is TLS 1.2
// only, -1 lets the library choose; nothing below TLS 1.2 is ever allowed.
void OsSslVersionBounds(int32_t a_i32Protocols, int *a_piMin, int *a_piMax)
{
    if (a_i32Protocols == 0)
    {
        *a_piMin = TLS1_2_VERSION;
        *a_piMax = TLS1_2_VERSION;
        return;
    }
    if (a_i32Protocols == -1)
    {
        *a_piMin = TLS1_2_VERSION;
        *a_piMax = 0;
        return;
    }
    // SSL 2 and 3, TLS 1.0, 1.1, 1.2 and 1.3, server and client bits each.
    const struct
    {
        uint32_t u32Bits;
        int iVersion;
    } aversion[] = {{0x0C, SSL3_VERSION}, {0x30, SSL3_VERSION}, {0xC0, TLS1_VERSION}, {0x300, TLS1_1_VERSION}, {0xC00, TLS1_2_VERSION}, {0x3000, TLS1_3_VERSION}};
    int iMin = 0, iMax = 0;
    for (const auto &version : aversion)
    {
        if ((uint32_t)a_i32Protocols & version.u32Bits)
        {
            iMin = iMin ? iMin : version.iVersion;
            iMax = version.iVersion;
        }
    }
    *a_piMin = (iMin < TLS1_2_VERSION) ? TLS1_2_VERSION : iMin;
    *a_piMax = (iMax < TLS1_2_VERSION) ? TLS1_2_VERSION : iMax;
}

} // namespace

// Adds every certificate of every regular PEM file in the folder to the store.
void OsSslAddTrustFolder(x509_store_st *a_px509store, const char *a_szFolder)
{
    DIR *pdir = opendir(a_szFolder);
    if (!pdir)
    {
        return;
    }
    while (struct dirent *pdirent = readdir(pdir))
    {
        if (pdirent->d_name[0] == '.')
        {
            continue;
        }
        char szPath[1024];
        SStrPrintf(szPath, sizeof(szPath), "%s/%s", a_szFolder, pdirent->d_name);
        struct stat statFile;
        if ((stat(szPath, &statFile) != 0) || !S_ISREG(statFile.st_mode))
        {
            continue;
        }
        BIO *pbio = BIO_new_file(szPath, "r");
        if (!pbio)
        {
            continue;
        }
        while (X509 *px509 = PEM_read_bio_X509(pbio, nullptr, nullptr, nullptr))
        {
            X509_STORE_add_cert(a_px509store, px509);
            X509_free(px509);
        }
        ERR_clear_error();
        BIO_free(pbio);
    }
    closedir(pdir);
}


void OsSslSetCallbacks(OsSslCertCheckFunction a_pfnCheck, OsSslClientCertFunction a_pfnClientCert)
{
    s_pfnCertCheck = a_pfnCheck;
    s_pfnClientCert = a_pfnClientCert;
}

// The installation's trust folder: VPL_TLSTRUSTDIR, else "certs/trust" in the
// machine-wide common folder.
void OsSslTrustFolder(char *a_szFolder, uint64_t a_u64Size)
{
    a_szFolder[0] = 0;
    const char *szEnv = getenv("VPL_TLSTRUSTDIR");
    if (szEnv && *szEnv)
    {
        SStrCpy(a_szFolder, a_u64Size, szEnv);
        return;
    }
    const char *szCommon = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
    if (szCommon && *szCommon)
    {
        SStrPrintf(a_szFolder, a_u64Size, "%s/certs/trust", szCommon);
    }
}

// True when the certificate's SHA-256 fingerprint is pinned in VPL_TLSPINS.
bool OsSslIsPinned(X509 *a_px509)
{
    const char *szPins = getenv("VPL_TLSPINS");
    if (!a_px509 || !szPins || !*szPins)
    {
        return false;
    }
    unsigned char auchDigest[EVP_MAX_MD_SIZE];
    unsigned int uiDigest = 0;
    if (!X509_digest(a_px509, EVP_sha256(), auchDigest, &uiDigest))
    {
        return false;
    }
    char szHex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int u = 0; u < uiDigest; u++)
    {
        SStrPrintf(szHex + 2 * u, 3, "%02x", auchDigest[u]);
    }
    // Walk the pins, comparing their hexadecimal digits only.
    const char *sz = szPins;
    while (*sz)
    {
        char szPin[2 * EVP_MAX_MD_SIZE + 1];
        size_t sizet = 0;
        bool blTooLong = false;
        for (; *sz && (*sz != ',') && (*sz != ' ') && (*sz != ';'); sz++)
        {
            if (*sz == ':')
            {
                continue;
            }
            if (sizet + 1 >= sizeof(szPin))
            {
                blTooLong = true;
                continue;
            }
            szPin[sizet++] = (char)((*sz >= 'A' && *sz <= 'F') ? (*sz - 'A' + 'a') : *sz);
        }
        szPin[sizet] = 0;
        if (!blTooLong && (sizet == 2 * uiDigest) && (strcmp(szPin, szHex) == 0))
        {
            return true;
        }
        while (*sz && ((*sz == ',') || (*sz == ' ') || (*sz == ';')))
        {
            sz++;
        }
    }
    return false;
}

namespace
{

// The configured client certificate (ForceHttpsClientCertificate, "store/name"),
// read once per process.
OsSpinLock s_u64ClientCertLock = 0;
bool s_blClientCertRead = false;
X509 *s_px509Client = nullptr;
EVP_PKEY *s_pevppkeyClient = nullptr;

} // namespace

bool OsSslConfiguredClientCertificate(X509 **a_ppx509, void **a_ppvKey)
{
    OsSyncSpinLock(&s_u64ClientCertLock);
    if (!s_blClientCertRead)
    {
        s_blClientCertRead = true;
        const char *szValue = g_poscfg ? g_poscfg->Get(1, 268) : nullptr;
        char szValueCopy[512];
        SStrCpy(szValueCopy, sizeof(szValueCopy), szValue ? szValue : "");
        char *szSlash = strchr(szValueCopy, '/');
        if (szValueCopy[0] && !szSlash)
        {
            OSLOG(1, "event>>> bad value for ForceHttpsClientCertificate, format must be store/name...<%s>", szValueCopy);
        }
        else if (szSlash)
        {
            *szSlash = 0;
            char szFolder[1024];
            struct stat statFolder;
            if (!OsCertStoreFolder(szValueCopy, true, szFolder, sizeof(szFolder)) || (stat(szFolder, &statFolder) != 0) || !S_ISDIR(statFolder.st_mode))
            {
                OSLOG(1, "event>>> error opening store...<%s>", szValueCopy);
            }
            else
            {
                void *pvKey = nullptr;
                if (CertFindByNameOrFingerprint(szFolder, szSlash + 1, &s_px509Client, &pvKey) != 0)
                {
                    OSLOG(1, "event>>> error finding certificate...<%s> <%s>", szValueCopy, szSlash + 1);
                }
                s_pevppkeyClient = (EVP_PKEY *)pvKey;
            }
        }
    }
    const bool blHave = s_px509Client && s_pevppkeyClient;
    if (blHave)
    {
        X509_up_ref(s_px509Client);
        EVP_PKEY_up_ref(s_pevppkeyClient);
        *a_ppx509 = s_px509Client;
        *a_ppvKey = s_pevppkeyClient;
    }
    OsSyncSpinUnlock(&s_u64ClientCertLock);
    return blHave;
}

void OsSslReleaseStatic()
{
    OsSyncSpinLock(&s_u64ClientCertLock);
    X509_free(s_px509Client);
    EVP_PKEY_free(s_pevppkeyClient);
    s_px509Client = nullptr;
    s_pevppkeyClient = nullptr;
    OsSyncSpinUnlock(&s_u64ClientCertLock);
}

struct OsSslState
{
    COsSocketImpl *possocketimpl;
    SSL_CTX *psslctx;
    SSL *pssl;
    BIO *pbioIn;
    BIO *pbioOut;
    int32_t i32LastError;
    uint32_t u32TlsVersion;
    bool blNameMatched;
    bool blTrusted;
    bool blClosed;
    bool blPeerTls;
    bool blHandshakeDone;
    bool blRenegotiation;
    // The server was refused inside the handshake, and whether the caller's
    // certificate check refused it (the other checks had passed).
    bool blRefused;
    bool blRefusedByCheck;
    int iFirstChainError;
    // The name (or address) the server must show.
    char szHost[256];
    uint8_t au8Receive[OS_SSL_RECEIVESIZE];
};

namespace
{

int OsSslAppIndex()
{
    static int s_iIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_iIndex;
}

OsSslState *OsSslStateOf(SSL *a_pssl)
{
    return (OsSslState *)SSL_get_ex_data(a_pssl, OsSslAppIndex());
}

// Records what the checks found for each certificate of the chain: the
// decision is made once over the whole result (a pin may accept what the
// chain refused), in OsSslVerifyChain.
int OsSslVerify(int a_iPreverify, X509_STORE_CTX *a_px509storectx)
{
    SSL *pssl = (SSL *)X509_STORE_CTX_get_ex_data(a_px509storectx, SSL_get_ex_data_X509_STORE_CTX_idx());
    OsSslState *posslstate = pssl ? OsSslStateOf(pssl) : nullptr;
    if (!posslstate)
    {
        return 0;
    }
    if (!a_iPreverify)
    {
        const int iError = X509_STORE_CTX_get_error(a_px509storectx);
        if ((iError == X509_V_ERR_HOSTNAME_MISMATCH) || (iError == X509_V_ERR_IP_ADDRESS_MISMATCH))
        {
            posslstate->blNameMatched = false;
        }
        else
        {
            posslstate->blTrusted = false;
            if (!posslstate->iFirstChainError)
            {
                posslstate->iFirstChainError = iError;
            }
        }
    }
    return 1;
}

// Decides on the server inside the handshake, as soon as its certificate
// arrives: a refused server gets an alert, and nothing of ours (the client
// certificate above all, which TLS 1.2 sends in the clear) goes to it.
int OsSslVerifyChain(X509_STORE_CTX *a_px509storectx, void *)
{
    SSL *pssl = (SSL *)X509_STORE_CTX_get_ex_data(a_px509storectx, SSL_get_ex_data_X509_STORE_CTX_idx());
    OsSslState *posslstate = pssl ? OsSslStateOf(pssl) : nullptr;
    if (!posslstate)
    {
        return 0;
    }
    posslstate->blTrusted = true;
    posslstate->blNameMatched = true;
    posslstate->iFirstChainError = 0;
    // OsSslVerify answers 1 for every finding, so a negative answer is the
    // library's own failure and nothing was checked.
    if (X509_verify_cert(a_px509storectx) < 0)
    {
        posslstate->blTrusted = false;
    }
    X509 *px509 = X509_STORE_CTX_get0_cert(a_px509storectx);
    const char *szHost = posslstate->szHost;
    const bool blPinned = OsSslIsPinned(px509);
    bool blAccept = px509 && (blPinned || (posslstate->blTrusted && posslstate->blNameMatched));
    if (!blAccept)
    {
        OSLOG(1, "SSPINegotiateLoop: the server's certificate is refused <%s> trusted:%d name:%d <%s>", szHost, (int)posslstate->blTrusted,
              (int)posslstate->blNameMatched, posslstate->iFirstChainError ? X509_verify_cert_error_string(posslstate->iFirstChainError) : "");
    }
    else if (s_pfnCertCheck && !s_pfnCertCheck(px509, posslstate->blTrusted, posslstate->blNameMatched))
    {
        OSLOG(1, "SSPINegotiateLoop: the certificate check refused the server <%s>", szHost);
        posslstate->blRefusedByCheck = true;
        blAccept = false;
    }
    if (!blAccept)
    {
        posslstate->blRefused = true;
        X509_STORE_CTX_set_error(a_px509storectx, posslstate->iFirstChainError ? posslstate->iFirstChainError : X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// A HelloRequest after the handshake is a renegotiation, which this client refuses.
void OsSslMessage(int a_iWrite, int, int a_iContentType, const void *a_pvBuf, size_t a_sizetLen, SSL *a_pssl, void *)
{
    OsSslState *posslstate = OsSslStateOf(a_pssl);
    if (posslstate && !a_iWrite && (a_iContentType == SSL3_RT_HANDSHAKE) && (a_sizetLen >= 1) && (((const uint8_t *)a_pvBuf)[0] == 0) && posslstate->blHandshakeDone)
    {
        posslstate->blRenegotiation = true;
    }
}

int OsSslClientCertificate(SSL *a_pssl, X509 **a_ppx509, EVP_PKEY **a_ppevppkey)
{
    if (!s_pfnClientCert)
    {
        void *pvKey = nullptr;
        if (OsSslConfiguredClientCertificate(a_ppx509, &pvKey))
        {
            *a_ppevppkey = (EVP_PKEY *)pvKey;
            return 1;
        }
        OSLOG(1, "GetNewClientCredentials: No suitable client certificate is available to return to the server");
        return 0;
    }
    void *pvCertificate = nullptr, *pvKey = nullptr;
    const int32_t i32 = s_pfnClientCert(&pvCertificate, &pvKey, (void *)SSL_get_client_CA_list(a_pssl), true);
    if (i32 < 0)
    {
        OSLOG(1, "GetNewClientCredentials: Error 0x%08x selecting client certificate", (unsigned)i32);
        return -1;
    }
    if (!pvCertificate || !pvKey)
    {
        X509_free((X509 *)pvCertificate);
        EVP_PKEY_free((EVP_PKEY *)pvKey);
        OSLOG(1, "GetNewClientCredentials: No suitable client certificate is available to return to the server");
        return 0;
    }
    *a_ppx509 = (X509 *)pvCertificate;
    *a_ppevppkey = (EVP_PKEY *)pvKey;
    return 1;
}

// Moves what OpenSSL wants to send through the socket; every byte or 7.
EOSSTS OsSslFlush(OsSslState *a_posslstate, int32_t a_i32TimeoutMs, uint8_t a_u8Log)
{
    uint8_t au8Out[16384 + 512];
    for (;;)
    {
        const int iPending = BIO_read(a_posslstate->pbioOut, au8Out, sizeof(au8Out));
        if (iPending <= 0)
        {
            return OS_STS_SUCCESS;
        }
        uint64_t u64Done = 0;
        while (u64Done < (uint64_t)iPending)
        {
            uint64_t u64Sent = 0;
            const EOSSTS eossts = a_posslstate->possocketimpl->Write(au8Out + u64Done, (uint64_t)iPending - u64Done, &u64Sent, a_i32TimeoutMs, 0, a_u8Log, true);
            if ((eossts != OS_STS_SUCCESS) || (u64Sent == 0))
            {
                OSLOG(1, "SendPartial: Write failed %d", (int)eossts);
                return OS_STS_OFFLINE;
            }
            u64Done += u64Sent;
        }
    }
}

} // namespace

CSSLClient::CSSLClient(COsSocketImpl *a_possocketimpl)
{
    m_posslstate = (OsSslState *)calloc(1, sizeof(OsSslState));
    if (!m_posslstate)
    {
        OSLOG(64, "Nope nope nope...");
        return;
    }
    m_posslstate->possocketimpl = a_possocketimpl;
    m_posslstate->blClosed = true;
}

CSSLClient::~CSSLClient()
{
    if (!m_posslstate)
    {
        return;
    }
    if (m_posslstate->pssl)
    {
        SSL_free(m_posslstate->pssl);
    }
    if (m_posslstate->psslctx)
    {
        SSL_CTX_free(m_posslstate->psslctx);
    }
    free(m_posslstate);
}

namespace
{

int64_t OsSslNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int32_t CSSLClient::Initialize(const char *a_szHostName, int32_t a_i32TimeoutMs)
{
    if (!m_posslstate)
    {
        return OS_E_FAIL;
    }
    OsSslState *p = m_posslstate;
    p->blNameMatched = true;
    p->blTrusted = true;
    if (!p->blClosed)
    {
        OSLOG(1, "Doing Initialize on a object that hasn't been closed...");
        return OS_E_FAIL;
    }
    p->psslctx = SSL_CTX_new(TLS_client_method());
    if (!p->psslctx)
    {
        OSLOG(1, "CreateCredentialsFromCertificate: AcquireCredentialsHandle failed...0x%x", (unsigned)ERR_get_error());
        return OS_SEC_E_INTERNAL_ERROR;
    }
    int iMin = 0, iMax = 0;
    OsSslVersionBounds(OsSslCfgLong(265, 0), &iMin, &iMax);
    SSL_CTX_set_min_proto_version(p->psslctx, iMin);
    SSL_CTX_set_max_proto_version(p->psslctx, iMax);
    SSL_CTX_set_options(p->psslctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_verify_paths(p->psslctx);
    char szTrust[1024];
    OsSslTrustFolder(szTrust, sizeof(szTrust));
    if (szTrust[0])
    {
        OsSslAddTrustFolder(SSL_CTX_get_cert_store(p->psslctx), szTrust);
    }
    SSL_CTX_set_verify(p->psslctx, SSL_VERIFY_PEER, OsSslVerify);
    SSL_CTX_set_cert_verify_callback(p->psslctx, OsSslVerifyChain, nullptr);
    SSL_CTX_set_client_cert_cb(p->psslctx, OsSslClientCertificate);
    SSL_CTX_set_msg_callback(p->psslctx, OsSslMessage);
    p->pssl = SSL_new(p->psslctx);
    p->pbioIn = BIO_new(BIO_s_mem());
    p->pbioOut = BIO_new(BIO_s_mem());
    if (!p->pssl || !p->pbioIn || !p->pbioOut)
    {
        BIO_free(p->pbioIn);
        BIO_free(p->pbioOut);
        p->pbioIn = p->pbioOut = nullptr;
        return OS_SEC_E_INTERNAL_ERROR;
    }
    BIO_set_mem_eof_return(p->pbioIn, -1);
    SSL_set_bio(p->pssl, p->pbioIn, p->pbioOut);
    SSL_set_ex_data(p->pssl, OsSslAppIndex(), p);
    const char *szHost = a_szHostName ? a_szHostName : "";
    SStrCpy(p->szHost, sizeof(p->szHost), szHost);
    unsigned char auchAddress[16];
    const bool blAddress = (inet_pton(AF_INET, szHost, auchAddress) == 1) || (inet_pton(AF_INET6, szHost, auchAddress) == 1);
    X509_VERIFY_PARAM *px509verifyparam = SSL_get0_param(p->pssl);
    if (blAddress)
    {
        X509_VERIFY_PARAM_set1_ip_asc(px509verifyparam, szHost);
    }
    else
    {
        SSL_set_tlsext_host_name(p->pssl, szHost);
        SSL_set1_host(p->pssl, szHost);
    }
    SSL_set_connect_state(p->pssl);
    const int32_t i32ReadTimeout = OsSslCfgLong(273, 10000);
    // Each read has its own limit, and the handshake as a whole the caller's:
    // a server that drips its handshake cannot hold the caller beyond it.
    const int64_t i64Deadline = (a_i32TimeoutMs < 0) ? -1 : OsSslNowMs() + a_i32TimeoutMs;
    for (;;)
    {
        ERR_clear_error();
        const int iResult = SSL_do_handshake(p->pssl);
        const int iError = (iResult == 1) ? SSL_ERROR_NONE : SSL_get_error(p->pssl, iResult);
        if (OsSslFlush(p, 100, 1) != OS_STS_SUCCESS)
        {
            OSLOG(1, "SSPINegotiateLoop: Write failed...%d", 7);
            OSLOG(1, "Couldn't connect");
            return OS_SEC_E_INTERNAL_ERROR;
        }
        if (iResult == 1)
        {
            break;
        }
        if (p->blRefused)
        {
            OSLOG(1, "Couldn't connect");
            return p->blRefusedByCheck ? OS_SEC_E_UNKNOWN_CREDENTIALS : OS_SEC_E_UNTRUSTED_ROOT;
        }
        if (iError != SSL_ERROR_WANT_READ)
        {
            char szError[256];
            ERR_error_string_n(ERR_peek_last_error(), szError, sizeof(szError));
            OSLOG(1, "SSPINegotiateLoop: Error %#x returned by InitializeSecurityContext (2) <%s>", (unsigned)OS_SEC_E_ILLEGAL_MESSAGE, szError);
            OSLOG(1, "Couldn't connect");
            return OS_SEC_E_ILLEGAL_MESSAGE;
        }
        int32_t i32Wait = i32ReadTimeout;
        if (i64Deadline >= 0)
        {
            const int64_t i64Left = i64Deadline - OsSslNowMs();
            if (i64Left <= 0)
            {
                OSLOG(1, "SSPINegotiateLoop: Error %d/%d reading data from server", (int)OS_STS_TIMEOUT, ETIMEDOUT);
                OSLOG(1, "Couldn't connect");
                return OS_SEC_E_INTERNAL_ERROR;
            }
            if ((i32Wait <= 0) || (i64Left < i32Wait))
            {
                i32Wait = (int32_t)i64Left;
            }
        }
        uint64_t u64Read = 0;
        const EOSSTS eossts = p->possocketimpl->Read(p->au8Receive, sizeof(p->au8Receive), &u64Read, i32Wait, 0, nullptr, nullptr, 1, true);
        if ((eossts == OS_STS_OFFLINE) && (u64Read == 0))
        {
            OSLOG(1, "SSPINegotiateLoop: Server unexpectedly disconnected");
            OSLOG(1, "Couldn't connect");
            return OS_SEC_E_INTERNAL_ERROR;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "SSPINegotiateLoop: Error %d/%d reading data from server", (int)eossts, errno);
            OSLOG(1, "Couldn't connect");
            return OS_SEC_E_INTERNAL_ERROR;
        }
        // A record begins with its type (20 to 24) and major version 3.
        if (!p->blPeerTls && (u64Read >= 2) && (p->au8Receive[0] >= 20) && (p->au8Receive[0] <= 24) && (p->au8Receive[1] == 3))
        {
            p->blPeerTls = true;
        }
        OsSocketDumpHex(u64Read, p->au8Receive, false);
        BIO_write(p->pbioIn, p->au8Receive, (int)u64Read);
    }
    p->blHandshakeDone = true;
    const int iVersion = SSL_version(p->pssl);
    p->u32TlsVersion = (uint32_t)(((iVersion >> 8) & 0xFF) * 100 + (iVersion & 0xFF));
    return 0;
}

EOSSTS CSSLClient::RecvPartial(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread,
                               COsSync *a_possyncStop, uint8_t a_u8Log)
{
    if (a_pu64Count)
    {
        *a_pu64Count = 0;
    }
    if (!m_posslstate || !m_posslstate->pssl || !a_pvBuffer || !a_u64Size)
    {
        return OS_STS_OFFLINE;
    }
    OsSslState *p = m_posslstate;
    const int iWant = (a_u64Size > INT_MAX) ? INT_MAX : (int)a_u64Size;
    for (;;)
    {
        ERR_clear_error();
        const int iRead = SSL_read(p->pssl, a_pvBuffer, iWant);
        const int iError = (iRead > 0) ? SSL_ERROR_NONE : SSL_get_error(p->pssl, iRead);
        if (p->blRenegotiation)
        {
            OSLOG(1, "RecvPartial: Couldn't decrypt data from server, error %lx", (unsigned long)0x90321);
            p->i32LastError = 0x90321;
            return OS_STS_OFFLINE;
        }
        if (iRead > 0)
        {
            if (a_pu64Count)
            {
                *a_pu64Count = (uint64_t)iRead;
            }
            return OS_STS_SUCCESS;
        }
        if (iError == SSL_ERROR_ZERO_RETURN)
        {
            OSLOG(1, "RecvPartial: Server signalled end of session");
            p->i32LastError = OS_SEC_I_CONTEXT_EXPIRED;
            return OS_STS_OFFLINE;
        }
        if (iError != SSL_ERROR_WANT_READ)
        {
            const unsigned long ulError = ERR_peek_last_error();
            OSLOG(1, "RecvPartial: Couldn't decrypt data from server, error %lx", ulError);
            p->i32LastError = (int32_t)ulError;
            return OS_STS_OFFLINE;
        }
        // Answers the library owes the server (a key update) go out first.
        if (OsSslFlush(p, 100, a_u8Log) != OS_STS_SUCCESS)
        {
            return OS_STS_OFFLINE;
        }
        uint64_t u64Read = 0;
        const EOSSTS eossts = p->possocketimpl->Read(p->au8Receive, sizeof(p->au8Receive), &u64Read, a_i32TimeoutMs, a_i32Tag, a_posthread, a_possyncStop, a_u8Log, true);
        if (eossts == OS_STS_TIMEOUT)
        {
            // No record in the time is no broken connection.
            return OS_STS_TIMEOUT;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "RecvPartial: Read failed...%d", (int)eossts);
            return OS_STS_OFFLINE;
        }
        BIO_write(p->pbioIn, p->au8Receive, (int)u64Read);
    }
}

EOSSTS CSSLClient::SendPartial(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t, uint8_t a_u8Log)
{
    if (a_pu64Count)
    {
        *a_pu64Count = 0;
    }
    if (!m_posslstate || !m_posslstate->pssl || !a_pvData || (a_u64Length == 0) || (a_u64Length > OS_SSL_MAXRECORD))
    {
        return OS_STS_OFFLINE;
    }
    ERR_clear_error();
    if (SSL_write(m_posslstate->pssl, a_pvData, (int)a_u64Length) != (int)a_u64Length)
    {
        const unsigned long ulError = ERR_peek_last_error();
        OSLOG(1, "SendPartial: EncryptMessage failed with 0x%lx", ulError);
        m_posslstate->i32LastError = (int32_t)ulError;
        return OS_STS_OFFLINE;
    }
    // Half a record on the wire would corrupt the stream: all of it or 7.
    if (OsSslFlush(m_posslstate, a_i32TimeoutMs, a_u8Log) != OS_STS_SUCCESS)
    {
        return OS_STS_OFFLINE;
    }
    if (a_pu64Count)
    {
        *a_pu64Count = a_u64Length;
    }
    return OS_STS_SUCCESS;
}

bool CSSLClient::Disconnect()
{
    if (!m_posslstate || m_posslstate->blClosed)
    {
        return true;
    }
    m_posslstate->blClosed = true;
    m_posslstate->possocketimpl->Disconnect(0);
    return true;
}

int32_t CSSLClient::LastError()
{
    return m_posslstate ? m_posslstate->i32LastError : 0;
}

uint32_t CSSLClient::TlsVersion()
{
    return m_posslstate ? m_posslstate->u32TlsVersion : 0;
}

bool CSSLClient::ServerNameMatched()
{
    return m_posslstate && m_posslstate->blNameMatched;
}

bool CSSLClient::ServerTrusted()
{
    return m_posslstate && m_posslstate->blTrusted;
}

bool CSSLClient::IsClosed()
{
    return !m_posslstate || m_posslstate->blClosed;
}

void CSSLClient::SetClosed(bool a_blClosed)
{
    if (m_posslstate)
    {
        m_posslstate->blClosed = a_blClosed;
    }
}

bool CSSLClient::PeerSpokeTls()
{
    return m_posslstate && m_posslstate->blPeerTls;
}
