// Certificates of the socket module: stores as folders of PEM files, the
// client certificate search, chain trust, host-name matching, self-signed
// certificate creation and a report to the log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <string>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocketimpl.h"

namespace
{

// GetStore fills these two on its first success for the user and for the machine; an empty string
// means no usable folder has been found yet. Callers get a pointer straight into them, so the text
// must stay unchanged once it is set.
char s_szUserStore[1024];
char s_szMachineStore[1024];
// Holds the last result of CertFriendlyName: at most 256 bytes of name and the closing zero. Each
// call overwrites it.
char s_szFriendlyName[257];

// A store folder is used only when it is a real folder of root or of this
// user that nobody else may write.
bool OsCertFolderUsable(const char *a_szFolder)
{
    // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it
    // points to a good folder. Modes 0700 and 0755 pass; 0775 fails on the group write bit.
    struct stat statFolder;
    return (lstat(a_szFolder, &statFolder) == 0) && S_ISDIR(statFolder.st_mode) && ((statFolder.st_uid == 0) || (statFolder.st_uid == geteuid())) &&
           !(statFolder.st_mode & (S_IWGRP | S_IWOTH));
}

// The private key beside a certificate file, only when no one but its owner
// (this user or root) may read it.
EVP_PKEY *OsCertLoadKey(const char *a_szCertPath, X509 *a_px509, int32_t *a_pi32Error)
{
    // The key has the certificate's path with another ending: "x.pem" leads to "x.key". A path
    // that does not end in ".pem" is reported with the same code as a missing key file, which
    // CertFindClientCertificate logs as "no private key". On success the caller owns the returned
    // key; on failure the result is null and the error is set.
    char szKey[1100];
    SStrCpy(szKey, sizeof(szKey), a_szCertPath);
    char *szDot = strrchr(szKey, '.');
    if (!szDot || strcmp(szDot, ".pem") != 0)
    {
        *a_pi32Error = (int32_t)0x8009200B;
        return nullptr;
    }
    // Both endings are four characters long, so the new one fits exactly where the old one stood.
    strcpy(szDot, ".key");
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Owner and
    // mode are then read from the open descriptor and not from the path, so the file that is
    // checked is the very file that is read.
    const int iFd = open(szKey, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFd < 0)
    {
        *a_pi32Error = (errno == ENOENT) ? (int32_t)0x8009200B : OS_HRESULT_FROM_ERRNO(errno);
        return nullptr;
    }
    struct stat statKey;
    // The mask 077 covers every group and other bit: 0600 and 0400 pass, 0640 is refused. Only a
    // regular file is accepted.
    if ((fstat(iFd, &statKey) != 0) || !S_ISREG(statKey.st_mode) || ((statKey.st_uid != geteuid()) && (statKey.st_uid != 0)) || (statKey.st_mode & 077))
    {
        close(iFd);
        *a_pi32Error = OS_HRESULT_FROM_ERRNO(EACCES);
        return nullptr;
    }
    FILE *pfile = fdopen(iFd, "r");
    EVP_PKEY *pevppkey = pfile ? PEM_read_PrivateKey(pfile, nullptr, nullptr, nullptr) : nullptr;
    // After fdopen succeeds the stream owns the descriptor and fclose closes both. When fdopen
    // fails the descriptor still belongs to this function and has to be closed directly.
    pfile ? fclose(pfile) : close(iFd);
    // A key that parses but does not belong to this certificate gives the same error as one that
    // cannot be read. This also sorts out a file with several certificates: they share one ".key"
    // file, and only the certificate with the matching public key gets past this test.
    if (!pevppkey || (X509_check_private_key(a_px509, pevppkey) != 1))
    {
        EVP_PKEY_free(pevppkey);
        ERR_clear_error();
        *a_pi32Error = OS_HRESULT_FROM_ERRNO(EACCES);
        return nullptr;
    }
    return pevppkey;
}

// Calls the function for every certificate of every "*.pem" file of the folder
// (the folder's own order) until it answers true.
template <class F>
void OsCertForEach(const char *a_szFolder, F a_f)
{
    // A folder that cannot be opened counts as an empty one: the function is never called and the
    // caller learns nothing of the reason. Callers therefore set their "not found" result before
    // the walk.
    DIR *pdir = opendir(a_szFolder);
    if (!pdir)
    {
        return;
    }
    bool blStop = false;
    while (!blStop)
    {
        struct dirent *pdirent = readdir(pdir);
        if (!pdirent)
        {
            break;
        }
        const size_t sizet = strlen(pdirent->d_name);
        // Hidden entries are skipped, "." and ".." among them. The shortest name accepted is five
        // characters, such as "a.pem", and the length test also keeps the subtraction of 4 from
        // going below zero.
        if ((pdirent->d_name[0] == '.') || (sizet < 5) || (strcmp(pdirent->d_name + sizet - 4, ".pem") != 0))
        {
            continue;
        }
        char szPath[1100];
        SStrPrintf(szPath, sizeof(szPath), "%s/%s", a_szFolder, pdirent->d_name);
        struct stat statFile;
        if ((lstat(szPath, &statFile) != 0) || !S_ISREG(statFile.st_mode))
        {
            continue;
        }
        BIO *pbio = BIO_new_file(szPath, "r");
        // One file may hold several certificates, so reading goes on until no further one parses
        // or the function answers true.
        while (pbio && !blStop)
        {
            // The AUX reader accepts plain certificates as well as the trusted form that carries
            // an alias. CertFriendlyName depends on that alias, and CreateCertificate writes this
            // form.
            X509 *px509 = PEM_read_bio_X509_AUX(pbio, nullptr, nullptr, nullptr);
            if (!px509)
            {
                break;
            }
            // The certificate is only lent to the function and is freed right after the call. A
            // function that wants to keep it must take its own reference with X509_up_ref.
            blStop = a_f(szPath, px509);
            X509_free(px509);
        }
        // Reaching the end of a PEM file leaves a "no start line" error in OpenSSL's queue. It is
        // cleared here so that later OpenSSL calls on this thread do not report it as theirs.
        ERR_clear_error();
        BIO_free(pbio);
    }
    closedir(pdir);
}

// Gives the subject's common name, cut to fit the buffer, or an empty string when the subject has
// none. The size must be at least 1, since the first byte is written in any case.
void OsCertCommonName(X509 *a_px509, char *a_szName, int a_iSize)
{
    a_szName[0] = 0;
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(a_px509), NID_commonName, a_szName, a_iSize) < 0)
    {
        a_szName[0] = 0;
    }
}

// Writes the digest as lower-case hex, the form that all comparisons and the file names here use.
// On failure the text stays empty. SHA-256 needs 65 bytes with the closing zero, SHA-1 needs 41.
void OsCertDigestHex(X509 *a_px509, const EVP_MD *a_pevpmd, char *a_szHex, uint64_t a_u64Size)
{
    unsigned char auch[EVP_MAX_MD_SIZE];
    unsigned int ui = 0;
    a_szHex[0] = 0;
    if (!X509_digest(a_px509, a_pevpmd, auch, &ui))
    {
        return;
    }
    // A byte is written only if its two digits and the closing zero fit. With a size of 41 the
    // last index is 19, as 2 * 19 + 2 = 40 is below 41; a smaller buffer gets a shorter text cut
    // at a whole byte.
    for (unsigned int u = 0; (u < ui) && (2 * u + 2 < a_u64Size); u++)
    {
        SStrPrintf(a_szHex + 2 * u, 3, "%02x", auch[u]);
    }
}

// The usage: true when the certificate may serve that purpose (no usage list allows all).
bool OsCertAllows(X509 *a_px509, uint32_t a_u32Usage)
{
    const uint32_t u32Flags = X509_get_extension_flags(a_px509);
    return !(u32Flags & EXFLAG_XKUSAGE) || (X509_get_extended_key_usage(a_px509) & a_u32Usage);
}

// Writes a file under a unique temporary name, then gives it its name.
bool OsCertWriteFile(const char *a_szPath, const std::string &a_str, mode_t a_mode)
{
    char szTemp[1200];
    // The temporary file lies in the same folder, as rename cannot move a file between file
    // systems. Its random ending also keeps OsCertForEach from picking it up, since the name no
    // longer ends in ".pem".
    SStrPrintf(szTemp, sizeof(szTemp), "%s.XXXXXX", a_szPath);
    const int iFd = mkostemp(szTemp, O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    // The mode is set before any content is written, so a private key is not exposed under wider
    // rights. A short write counts as a failure, and fsync comes before the rename so that the
    // final name does not appear ahead of its data.
    bool blOk = (fchmod(iFd, a_mode) == 0) && (write(iFd, a_str.data(), a_str.size()) == (ssize_t)a_str.size()) && (fsync(iFd) == 0);
    // The close stands on the left so that it runs even after an earlier step failed; its own
    // failure also spoils the result.
    blOk = (close(iFd) == 0) && blOk;
    if (!blOk || (rename(szTemp, a_szPath) != 0))
    {
        unlink(szTemp);
        return false;
    }
    return true;
}

} // namespace

// Builds the path of a store without checking that the folder exists; GetStore and
// CreateCertificate do that with OsCertFolderUsable. The output is emptied first and stays empty
// on failure.
bool OsCertStoreFolder(const char *a_szStore, bool a_blUser, char *a_szFolder, uint64_t a_u64Size)
{
    a_szFolder[0] = 0;
    // The store name must be a single path component. A slash, "." or ".." would lead out of the
    // "certs" folder.
    if (!a_szStore || !*a_szStore || strchr(a_szStore, '/') || !strcmp(a_szStore, ".") || !strcmp(a_szStore, ".."))
    {
        return false;
    }
    char szBase[1024];
    if (a_blUser)
    {
        // Beside the user's settings: $XDG_CONFIG_HOME/<company>.
        OsCfgRegistryFolder(szBase, sizeof(szBase));
        // The last component is cut off: a settings folder "/a/b/c" and the store "My" give
        // "/a/b/certs/My".
        char *szSlash = strrchr(szBase, '/');
        if (!szSlash)
        {
            return false;
        }
        *szSlash = 0;
    }
    else
    {
        // The machine's stores lie under the common directory from the configuration. Without a
        // configuration object or a value there is no machine store.
        const char *szCommon = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
        if (!szCommon || !*szCommon)
        {
            return false;
        }
        SStrCpy(szBase, sizeof(szBase), szCommon);
    }
    SStrPrintf(a_szFolder, a_u64Size, "%s/certs/%s", szBase, a_szStore);
    return true;
}

// Finds the "My" store of the user or of the machine. A success is remembered and returned by
// later calls without another check, while a failure is not, so a folder created later is still
// found. The returned text belongs to this module and must not be freed.
int32_t GetStore(const char **a_pszStore, bool a_blUser)
{
    char *szStore = a_blUser ? s_szUserStore : s_szMachineStore;
    if (!szStore[0])
    {
        char szFolder[1024];
        if (!OsCertStoreFolder("My", a_blUser, szFolder, sizeof(szFolder)) || !OsCertFolderUsable(szFolder))
        {
            OSLOG(1, "GetStore: CertOpenStore failed..");
            return OS_HRESULT_FROM_ERRNO(ENOENT);
        }
        SStrCpy(szStore, sizeof(s_szUserStore), szFolder);
    }
    *a_pszStore = szStore;
    return 0;
}

// Looks for a certificate that allows client use and has a loadable key. One whose common name
// equals the subject ends the search, as does the first usable one when no subject is given.
// Otherwise the last usable one is returned with 0, so success does not prove that the subject
// matched. The caller owns the result.
int32_t CertFindClientCertificate(X509 **a_ppx509, const char *a_szSubject, bool a_blUser)
{
    const char *szStore = nullptr;
    const int32_t i32Store = GetStore(&szStore, a_blUser);
    if (i32Store != 0)
    {
        return i32Store;
    }
    // An earlier certificate is released only once the store is known. When GetStore fails, the
    // caller's pointer is left as it was.
    if (*a_ppx509)
    {
        X509_free(*a_ppx509);
        *a_ppx509 = nullptr;
    }
    // Holds the reason for an empty result: "not found" at first, then the key error of the latest
    // candidate that was refused for its key.
    int32_t i32Error = OS_CRYPT_E_NOT_FOUND;
    OsCertForEach(szStore, [&](const char *a_szPath, X509 *a_px509) {
        if (!OsCertAllows(a_px509, XKU_SSL_CLIENT))
        {
            return false;
        }
        char szName[129];
        OsCertCommonName(a_px509, szName, sizeof(szName));
        OSLOG(4, "CertFindClientCertificate: Certificate '%s' is allowed to be used for client authentication...", CertFriendlyName(a_px509));
        OSLOG(4, "CertFindClientCertificate: Subject name = <%s>", szName);
        int32_t i32KeyError = 0;
        EVP_PKEY *pevppkey = OsCertLoadKey(a_szPath, a_px509, &i32KeyError);
        if (!pevppkey)
        {
            if (i32KeyError == (int32_t)0x8009200B)
            {
                OSLOG(1, "CertFindClientCertificate: Certificate is unsuitable, it has no private key");
            }
            else
            {
                OSLOG(1, "CertFindClientCertificate: Certificate is unsuitable, its private key not accessible, Error = 0x%08x", (unsigned)i32KeyError);
            }
            i32Error = i32KeyError;
            return false;
        }
        // Loading the key was only a test that it exists and fits. The caller receives the
        // certificate alone.
        EVP_PKEY_free(pevppkey);
        OSLOG(4, "Certificate will be saved in case it is needed...");
        // The new candidate replaces the saved one, whose reference is given back first; freeing
        // null on the first round does nothing. The extra reference keeps the certificate alive
        // after OsCertForEach frees its own.
        X509_free(*a_ppx509);
        X509_up_ref(a_px509);
        *a_ppx509 = a_px509;
        if (a_szSubject && (strcmp(a_szSubject, szName) != 0))
        {
            OSLOG(4, "CertFindClientCertificate: Subject name does not match...");
            return false;
        }
        OSLOG(4, "CertFindClientCertificate: Certificate is ideal, terminating search...");
        return true;
    });
    if (*a_ppx509)
    {
        return 0;
    }
    OSLOG(1, "CertFindClientCertificate: Error 0x%08x returned", (unsigned)i32Error);
    return i32Error;
}

// Finds a certificate by common name or SHA-256 fingerprint and hands over both it and its key, an
// EVP_PKEY behind the void pointer. The caller must free both. The two outputs are overwritten
// without being released, so they must not hold references on entry, and the name must not be
// null.
int32_t CertFindByNameOrFingerprint(const char *a_szStoreFolder, const char *a_szName, X509 **a_ppx509, void **a_ppvKey)
{
    *a_ppx509 = nullptr;
    *a_ppvKey = nullptr;
    char szWanted[129] = {};
    size_t sizet = 0;
    for (const char *sz = a_szName; *sz && (sizet + 1 < sizeof(szWanted)); sz++)
    {
        // Brings a fingerprint into the form OsCertDigestHex writes, without colons and in lower
        // case: "AB:CD:01" becomes "abcd01". The name comparison uses the original text, so names
        // stay case-sensitive.
        if (*sz != ':')
        {
            szWanted[sizet++] = (char)((*sz >= 'A' && *sz <= 'F') ? (*sz - 'A' + 'a') : *sz);
        }
    }
    OsCertForEach(a_szStoreFolder, [&](const char *a_szPath, X509 *a_px509) {
        char szName[257], szHex[2 * EVP_MAX_MD_SIZE + 1];
        OsCertCommonName(a_px509, szName, sizeof(szName));
        OsCertDigestHex(a_px509, EVP_sha256(), szHex, sizeof(szHex));
        // Exactly the name or the fingerprint: a part of a name is another certificate.
        if ((strcmp(szName, a_szName) != 0) && (strcmp(szHex, szWanted) != 0))
        {
            return false;
        }
        int32_t i32KeyError = 0;
        EVP_PKEY *pevppkey = OsCertLoadKey(a_szPath, a_px509, &i32KeyError);
        // A match without a usable key does not end the search; another file may hold the same
        // name with its key.
        if (!pevppkey)
        {
            return false;
        }
        X509_up_ref(a_px509);
        *a_ppx509 = a_px509;
        *a_ppvKey = pevppkey;
        return true;
    });
    return *a_ppx509 ? 0 : OS_CRYPT_E_NOT_FOUND;
}

// Searches the machine's store for a client certificate whose direct issuer is in the list. No key
// is loaded here, so a result says nothing about whether one exists. An earlier certificate is
// released first, even when the store then turns out to be missing.
int32_t CertFindFromIssuerList(X509 **a_ppx509, struct stack_st_X509_NAME *a_pIssuers)
{
    if (*a_ppx509)
    {
        X509_free(*a_ppx509);
        *a_ppx509 = nullptr;
    }
    const char *szStore = nullptr;
    const int32_t i32Store = GetStore(&szStore, false);
    if (i32Store != 0)
    {
        return i32Store;
    }
    STACK_OF(X509_NAME) *pIssuers = (STACK_OF(X509_NAME) *)a_pIssuers;
    OsCertForEach(szStore, [&](const char *, X509 *a_px509) {
        // With a null list every certificate is passed over and the search ends with "not found".
        if (!pIssuers || !OsCertAllows(a_px509, XKU_SSL_CLIENT))
        {
            return false;
        }
        for (int i = 0; i < sk_X509_NAME_num(pIssuers); i++)
        {
            // Only the issuer name written in the certificate itself is compared. A listed
            // authority further up the chain does not match.
            if (X509_NAME_cmp(X509_get_issuer_name(a_px509), sk_X509_NAME_value(pIssuers, i)) == 0)
            {
                X509_up_ref(a_px509);
                *a_ppx509 = a_px509;
                return true;
            }
        }
        return false;
    });
    if (*a_ppx509)
    {
        OSLOG(4, "CertFindFromIssuerList: certificate chain found...");
        return 0;
    }
    OSLOG(1, "CertFindFromIssuerList: No certificate was found that chains to the one in the issuer list...");
    return OS_CRYPT_E_NOT_FOUND;
}

// Finds a certificate by its SHA-1 thumbprint, in the user's store first and then in the
// machine's. No key is required. A malformed thumbprint returns before the caller's earlier
// certificate is released.
int32_t CertFindCertificateBySignature(X509 **a_ppx509, const char *a_szHash)
{
    uint32_t u32Digits = 0;
    for (const char *sz = a_szHash ? a_szHash : ""; *sz; sz++)
    {
        // Only hex digits are counted, so separators such as colons or spaces are allowed. Exactly
        // 40 digits are needed for HexToBytes to fill all 20 bytes; with fewer, the rest of the
        // array would be uninitialised.
        u32Digits += (HexDigitValue(*sz) >= 0) ? 1 : 0;
    }
    if (u32Digits != 40)
    {
        OSLOG(1, "CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes.");
        return OS_SEC_E_INVALID_PARAMETER;
    }
    uint8_t au8Wanted[20];
    HexToBytes(a_szHash, au8Wanted, sizeof(au8Wanted));
    char szWanted[41];
    for (int i = 0; i < 20; i++)
    {
        // Turning the bytes back into text removes separators and capitals, so a plain strcmp with
        // OsCertDigestHex is enough.
        SStrPrintf(szWanted + 2 * i, 3, "%02x", au8Wanted[i]);
    }
    if (*a_ppx509)
    {
        X509_free(*a_ppx509);
        *a_ppx509 = nullptr;
    }
    // The thumbprint names a certificate; it is not a signature over anything.
    for (bool blUser : {true, false})
    {
        const char *szStore = nullptr;
        // The pointer was emptied above, so a value here means the user's store already had a
        // match and the machine's is skipped. A store that is missing is passed over without an
        // error.
        if (*a_ppx509 || (GetStore(&szStore, blUser) != 0))
        {
            continue;
        }
        OsCertForEach(szStore, [&](const char *, X509 *a_px509) {
            char szHex[2 * EVP_MAX_MD_SIZE + 1];
            OsCertDigestHex(a_px509, EVP_sha1(), szHex, sizeof(szHex));
            if (strcmp(szHex, szWanted) != 0)
            {
                return false;
            }
            X509_up_ref(a_px509);
            *a_ppx509 = a_px509;
            return true;
        });
    }
    return *a_ppx509 ? 0 : OS_CRYPT_E_NOT_FOUND;
}

// Returns 0 when the chain verifies for the wanted purpose, 1 when it does not, and an error code
// when the check could not be run. Callers must tell 1 from the error codes, and must not read the
// result as a bool meaning trusted.
int32_t CertTrusted(X509 *a_px509, bool a_blClient)
{
    X509_STORE *px509store = X509_STORE_new();
    X509_STORE_CTX *px509storectx = X509_STORE_CTX_new();
    if (!px509store || !px509storectx || !a_px509)
    {
        OSLOG(1, "CertTrusted: Error 0x%x returned by CertGetCertificateChain!", (unsigned)OS_HRESULT_FROM_ERRNO(ENOMEM));
        X509_STORE_CTX_free(px509storectx);
        X509_STORE_free(px509store);
        return OS_HRESULT_FROM_ERRNO(ENOMEM);
    }
    // The trust folder of this module is added to OpenSSL's default locations and does not replace
    // them.
    X509_STORE_set_default_paths(px509store);
    char szTrust[1024];
    OsSslTrustFolder(szTrust, sizeof(szTrust));
    if (szTrust[0])
    {
        OsSslAddTrustFolder(px509store, szTrust);
    }
    int32_t i32 = 0;
    // No further certificates are passed in, so any intermediate has to come from the trust
    // locations loaded above. The purpose makes the verification also check that the certificate
    // may serve as a client or as a server.
    if (!X509_STORE_CTX_init(px509storectx, px509store, a_px509, nullptr) ||
        !X509_STORE_CTX_set_purpose(px509storectx, a_blClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER))
    {
        i32 = OS_HRESULT_FROM_ERRNO(EINVAL);
        OSLOG(1, "CertTrusted: CertVerifyCertificateChainPolicy failed...0x%x", (unsigned)i32);
    }
    else if (X509_verify_cert(px509storectx) != 1)
    {
        const int iError = X509_STORE_CTX_get_error(px509storectx);
        OSLOG(4, "CertTrusted: %s", X509_verify_cert_error_string(iError));
        OSLOG(4, "CertTrusted: PolicyStatus error 0x%x returned by CertVerifyCertificateChainPolicy!", (unsigned)iError);
        i32 = 1;
    }
    ERR_clear_error();
    X509_STORE_CTX_free(px509storectx);
    X509_STORE_free(px509store);
    return i32;
}

// Compares a host with a certificate name, ignoring case. For a name starting with "*" the parts
// from the first dot on must be equal: "*.example.com" accepts "a.example.com", but not
// "a.b.example.com", whose rest is ".b.example.com". A host without a dot matches no such name.
bool HostNameMatches(const char *a_szHost, const char *a_szName)
{
    if (!a_szHost || !a_szName)
    {
        return false;
    }
    if (strcasecmp(a_szHost, a_szName) == 0)
    {
        return true;
    }
    if (a_szName[0] != '*')
    {
        return false;
    }
    const char *szHostDot = strchr(a_szHost, '.');
    const char *szNameDot = strchr(a_szName, '.');
    return szHostDot && szNameDot && (strcasecmp(szHostDot, szNameDot) == 0);
}

// When the certificate has a readable list of alternative names, that list alone decides and the
// common name is not looked at, even if the list holds no DNS entry. The common name serves only
// certificates without such a list.
bool CertMatchesName(X509 *a_px509, const char *a_szHost)
{
    if (!a_px509 || !a_szHost)
    {
        return false;
    }
    GENERAL_NAMES *pgeneralnames = (GENERAL_NAMES *)X509_get_ext_d2i(a_px509, NID_subject_alt_name, nullptr, nullptr);
    if (pgeneralnames)
    {
        bool blMatch = false;
        for (int i = 0; (i < sk_GENERAL_NAME_num(pgeneralnames)) && !blMatch; i++)
        {
            const GENERAL_NAME *pgeneralname = sk_GENERAL_NAME_value(pgeneralnames, i);
            if (pgeneralname->type == GEN_DNS)
            {
                const ASN1_IA5STRING *pia5 = pgeneralname->d.dNSName;
                blMatch = ((size_t)pia5->length == strlen(a_szHost)) && (memcmp(pia5->data, a_szHost, (size_t)pia5->length) == 0);
            }
        }
        // X509_get_ext_d2i returned a decoded copy that belongs to this function, so it is freed
        // before the result is returned.
        GENERAL_NAMES_free(pgeneralnames);
        return blMatch;
    }
    char szName[257];
    OsCertCommonName(a_px509, szName, sizeof(szName));
    return szName[0] && HostNameMatches(a_szHost, szName);
}

namespace
{

// True when a store of this computer holds the certificate with a usable key.
bool OsCertHasKey(X509 *a_px509)
{
    // The certificate is recognised by its SHA-256 digest, since the object passed in need not
    // come from a store.
    char szWanted[2 * EVP_MAX_MD_SIZE + 1];
    OsCertDigestHex(a_px509, EVP_sha256(), szWanted, sizeof(szWanted));
    bool blKey = false;
    for (bool blUser : {true, false})
    {
        const char *szStore = nullptr;
        if (blKey || (GetStore(&szStore, blUser) != 0))
        {
            continue;
        }
        OsCertForEach(szStore, [&](const char *a_szPath, X509 *a_px509Stored) {
            char szHex[2 * EVP_MAX_MD_SIZE + 1];
            OsCertDigestHex(a_px509Stored, EVP_sha256(), szHex, sizeof(szHex));
            int32_t i32;
            // The key is loaded only for the certificate with the same digest. If its key is
            // refused, the walk goes on, because another file or the machine's store may hold the
            // same certificate with a usable one.
            EVP_PKEY *pevppkey = (strcmp(szHex, szWanted) == 0) ? OsCertLoadKey(a_szPath, a_px509Stored, &i32) : nullptr;
            blKey = pevppkey != nullptr;
            EVP_PKEY_free(pevppkey);
            return blKey;
        });
    }
    return blKey;
}

} // namespace

// Checks a certificate this computer wants to present as a server: the name must fit the host, a
// store must hold its key, and the usage must allow server authentication. The first failed test
// is logged and ends the check. Trust in the chain is not part of it; CertTrusted does that.
bool ValidServerCert(X509 *a_px509, void *, const char *a_szHost)
{
    char szText[300];
    // The friendly name lies in a shared buffer, so it is copied into the local text that all the
    // messages below use.
    SStrPrintf(szText, sizeof(szText), "Certificate '%s'", CertFriendlyName(a_px509));
    if (!CertMatchesName(a_px509, a_szHost))
    {
        OSLOG(1, "ValidServerCert: %s has wrong subject name...", szText);
        return false;
    }
    if (!OsCertHasKey(a_px509))
    {
        OSLOG(1, "ValidServerCert: %s has no private key...", szText);
        return false;
    }
    if (!OsCertAllows(a_px509, XKU_SSL_SERVER))
    {
        OSLOG(1, "ValidServerCert: %s is not allowed use for server authentication...", szText);
        return false;
    }
    return true;
}

// Returns the alias stored with the certificate, else its common name, else "<unknown>", which a
// null certificate also gets. The result points to the one shared buffer: copy it before the next
// call, and do not use it from several threads at once.
const char *CertFriendlyName(X509 *a_px509)
{
    int iLength = 0;
    const unsigned char *puch = a_px509 ? X509_alias_get0(a_px509, &iLength) : nullptr;
    if (puch && (iLength > 0))
    {
        // The alias comes with a length and is cut to 256 bytes, which leaves room for the closing
        // zero: an alias of 300 bytes keeps its first 256.
        const int iCopy = (iLength < (int)sizeof(s_szFriendlyName) - 1) ? iLength : (int)sizeof(s_szFriendlyName) - 1;
        memcpy(s_szFriendlyName, puch, (size_t)iCopy);
        s_szFriendlyName[iCopy] = 0;
        return s_szFriendlyName;
    }
    char szName[257];
    if (a_px509)
    {
        OsCertCommonName(a_px509, szName, sizeof(szName));
    }
    SStrCpy(s_szFriendlyName, sizeof(s_szFriendlyName), (a_px509 && szName[0]) ? szName : "<unknown>");
    return s_szFriendlyName;
}

// Makes a 2048-bit RSA key and a self-signed certificate for client or server use, and saves both
// in the "My" store of the machine or the user. Every failure leaves the block through break, so
// the clean-up after it is shared. The caller owns the returned certificate; null means failure.
X509 *CreateCertificate(bool a_blMachine, const char *a_szSubject, const char *a_szFriendlyName, const char *a_szDescription, bool a_blClient)
{
    X509 *px509 = nullptr;
    EVP_PKEY *pevppkey = nullptr;
    bool blOk = false;
    do
    {
        OSLOG(4, "CreateCertificate: CryptGenKey...");
        pevppkey = EVP_RSA_gen(2048);
        if (!pevppkey)
        {
            OSLOG(1, "CreateCertificate: CryptGenKey failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: CryptGenKey success...");
        OSLOG(4, "CreateCertificate: CertStrToNameW...");
        char szSubject[256];
        SStrCpy(szSubject, sizeof(szSubject) - 3, (a_szSubject && *a_szSubject) ? a_szSubject : "localuser");
        px509 = X509_new();
        X509_NAME *px509name = X509_NAME_new();
        // OpenSSL limits a common name to 64 characters, so a longer subject fails here.
        if (!px509 || !px509name || !X509_NAME_add_entry_by_NID(px509name, NID_commonName, MBSTRING_UTF8, (const unsigned char *)szSubject, -1, -1, 0))
        {
            X509_NAME_free(px509name);
            OSLOG(1, "CreateCertificate: CertStrToNameW failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: CertStrToNameW success...");
        OSLOG(4, "CreateCertificate: CertCreateSelfSignCertificate...");
        // Five years from now; 29 February becomes 28 February.
        time_t timetNow = time(nullptr);
        struct tm tmEnd;
        gmtime_r(&timetNow, &tmEnd);
        tmEnd.tm_year += 5;
        // Months count from 0, so 1 is February. Five years after a leap year is never a leap
        // year, and timegm would turn the missing 29 February into 1 March.
        if ((tmEnd.tm_mon == 1) && (tmEnd.tm_mday == 29))
        {
            tmEnd.tm_mday = 28;
        }
        const time_t timetEnd = timegm(&tmEnd);
        ASN1_INTEGER *pasn1integer = X509_get_serialNumber(px509);
        unsigned char auchSerial[16];
        RAND_bytes(auchSerial, sizeof(auchSerial));
        // With the top bit clear the serial number takes at most 16 bytes in its DER form; a set
        // bit would need an extra zero byte in front to keep the number positive.
        auchSerial[0] &= 0x7F;
        BIGNUM *pbignum = BN_bin2bn(auchSerial, sizeof(auchSerial), nullptr);
        // Version 2 stands for X.509 v3, which extensions require. Subject and issuer get the same
        // name, as the certificate is signed with its own key.
        const bool blCert = pbignum && BN_to_ASN1_INTEGER(pbignum, pasn1integer) && X509_set_version(px509, 2) && X509_set_subject_name(px509, px509name) &&
                            X509_set_issuer_name(px509, px509name) && X509_time_adj_ex(X509_getm_notBefore(px509), 0, 0, &timetNow) &&
                            ASN1_TIME_set(X509_getm_notAfter(px509), timetEnd) && X509_set_pubkey(px509, pevppkey);
        BN_free(pbignum);
        X509_NAME_free(px509name);
        if (!blCert)
        {
            OSLOG(1, "CreateCertificate: CertCreateSelfSignCertificate failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: CertAddEnhancedKeyUsageIdentifier...");
        X509V3_CTX x509v3ctx;
        // The certificate is passed as both issuer and subject because it signs itself.
        X509V3_set_ctx(&x509v3ctx, px509, px509, nullptr, nullptr, 0);
        X509_EXTENSION *px509extension = X509V3_EXT_conf_nid(nullptr, &x509v3ctx, NID_ext_key_usage, a_blClient ? "clientAuth" : "serverAuth");
        // The extension has to be in place before X509_sign, since the signature covers it.
        // X509_add_ext stores a copy, so the original is freed on both paths.
        if (!px509extension || !X509_add_ext(px509, px509extension, -1))
        {
            X509_EXTENSION_free(px509extension);
            OSLOG(1, "CreateCertificate: CertAddEnhancedKeyUsageIdentifier failed...");
            break;
        }
        X509_EXTENSION_free(px509extension);
        OSLOG(4, "CreateCertificate: CertAddEnhancedKeyUsageIdentifier success...");
        // Signed with SHA-256: a SHA-1 signature is refused by every current peer.
        if (!X509_sign(px509, pevppkey, EVP_sha256()))
        {
            OSLOG(1, "CreateCertificate: CertCreateSelfSignCertificate failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: CertCreateSelfSignCertificate success...");
        OSLOG(4, "CreateCertificate: CertSetCertificateContextProperty(CERT_FRIENDLY_NAME_PROP_ID)...");
        const char *szFriendly = (a_szFriendlyName && *a_szFriendlyName) ? a_szFriendlyName : "SSLStream Testing";
        // The alias is extra data outside the signed part. Setting it after signing harms neither
        // the signature nor the digest used for the file name.
        if (!X509_alias_set1(px509, (const unsigned char *)szFriendly, -1))
        {
            OSLOG(1, "CreateCertificate: CertSetCertificateContextProperty failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: CertSetCertificateContextProperty success...");
        OSLOG(4, "CreateCertificate: CertSetCertificateContextProperty(CERT_DESCRIPTION_PROP_ID)...");
        const char *szDescription = (a_szDescription && *a_szDescription)
                                        ? a_szDescription
                                        : (a_blClient ? "SSL Stream Client Test created automatically" : "SSLStream Server Test created automatically");
        OSLOG(4, "CreateCertificate: CertSetCertificateContextProperty success...");
        OSLOG(4, "CreateCertificate: CertOpenStore()...");
        char szFolder[1024];
        if (!OsCertStoreFolder("My", !a_blMachine, szFolder, sizeof(szFolder)))
        {
            OSLOG(1, "CreateCertificate: CertOpenStore failed...");
            break;
        }
        if (!a_blMachine)
        {
            // The user's store is made on first use, closed to others.
            char szCerts[1024];
            SStrCpy(szCerts, sizeof(szCerts), szFolder);
            *strrchr(szCerts, '/') = 0;
            // The results are not looked at, because an existing folder is the normal case;
            // OsCertFolderUsable decides below. Only these two levels are made, so the folder
            // above them must exist. The machine's store is not created here at all.
            mkdir(szCerts, 0700);
            mkdir(szFolder, 0700);
        }
        if (!OsCertFolderUsable(szFolder))
        {
            OSLOG(1, "CreateCertificate: CertOpenStore failed...<%s>", szFolder);
            break;
        }
        OSLOG(4, "CreateCertificate: CertOpenStore success...");
        OSLOG(4, "CreateCertificate: AddCertificateContext...");
        char szHex[2 * EVP_MAX_MD_SIZE + 1];
        OsCertDigestHex(px509, EVP_sha256(), szHex, sizeof(szHex));
        // The description stands as plain text ahead of the PEM block, where PEM readers skip it.
        std::string strCert = std::string("Description: ") + szDescription + "\n";
        std::string strKey;
        BIO *pbio = BIO_new(BIO_s_mem());
        char *pch = nullptr;
        // An empty certificate text is not tested for separately, but an empty key text stops the
        // saving below.
        if (pbio && PEM_write_bio_X509_AUX(pbio, px509))
        {
            const long lSize = BIO_get_mem_data(pbio, &pch);
            strCert.append(pch, (size_t)lSize);
        }
        BIO_free(pbio);
        pbio = BIO_new(BIO_s_mem());
        if (pbio && PEM_write_bio_PrivateKey(pbio, pevppkey, nullptr, nullptr, 0, nullptr, nullptr))
        {
            // The pointer leads into the memory BIO, so the text is copied out before the BIO is
            // freed.
            const long lSize = BIO_get_mem_data(pbio, &pch);
            strKey.assign(pch, (size_t)lSize);
        }
        BIO_free(pbio);
        char szCertPath[1200], szKeyPath[1200];
        // Certificate and key share the SHA-256 digest as their base name. That is the pairing
        // OsCertLoadKey expects, and it keeps different certificates from overwriting one another.
        SStrPrintf(szCertPath, sizeof(szCertPath), "%s/%s.pem", szFolder, szHex);
        SStrPrintf(szKeyPath, sizeof(szKeyPath), "%s/%s.key", szFolder, szHex);
        // The key first: a certificate is never seen without it.
        if (strKey.empty() || !OsCertWriteFile(szKeyPath, strKey, 0600) || !OsCertWriteFile(szCertPath, strCert, 0644))
        {
            // Removes a key that was saved before its certificate failed to follow.
            unlink(szKeyPath);
            OSLOG(1, "CreateCertificate: AddCertificateContext failed...");
            break;
        }
        OSLOG(4, "CreateCertificate: AddCertificateContext success...");
        OSLOG(4, "CreateCertificate: CryptAcquireCertificatePrivateKey...");
        int32_t i32KeyError = 0;
        // Reading the key back through OsCertLoadKey applies the same owner, mode and matching
        // tests that later searches will apply.
        EVP_PKEY *pevppkeyStored = OsCertLoadKey(szCertPath, px509, &i32KeyError);
        if (!pevppkeyStored)
        {
            OSLOG(1, "CreateCertificate: CryptAcquireCertificatePrivateKey failed...");
            break;
        }
        EVP_PKEY_free(pevppkeyStored);
        OSLOG(4, "CreateCertificate: CryptAcquireCertificatePrivateKey success...");
        blOk = true;
    } while (false);
    // The certificate holds its own reference to the public key, and the private key is now on
    // disk, so this one is released on success as well.
    EVP_PKEY_free(pevppkey);
    ERR_clear_error();
    if (!blOk)
    {
        X509_free(px509);
        return nullptr;
    }
    return px509;
}

// Writes the common name, the extensions and three properties to the log. The certificate is only
// read and stays with the caller; the second parameter is not used. A missing name is logged but
// is no error, and only a null certificate fails.
int32_t ShowCertInfo(X509 *a_px509, const char *)
{
    if (!a_px509)
    {
        return OS_E_FAIL;
    }
    char szName[129];
    OsCertCommonName(a_px509, szName, sizeof(szName));
    if (szName[0])
    {
        OSLOG(4, "ShowCertInfo: Certificate for %s", szName);
    }
    else
    {
        OSLOG(1, "ShowCertInfo: CertGetName failed...");
    }
    for (int i = 0; i < X509_get_ext_count(a_px509); i++)
    {
        char szOid[128];
        // The final 1 asks for the dotted number even when OpenSSL knows a name for the extension.
        OBJ_obj2txt(szOid, sizeof(szOid), X509_EXTENSION_get_object(X509_get_ext(a_px509, i)), 1);
        OSLOG(4, "ShowCertInfo: Extension %s", szOid);
    }
    // The properties a PEM store keeps: the thumbprint, the friendly name and
    // the key identifier.
    unsigned char auchSha1[EVP_MAX_MD_SIZE];
    unsigned int uiSha1 = 0;
    X509_digest(a_px509, EVP_sha1(), auchSha1, &uiSha1);
    int iAlias = 0;
    const unsigned char *puchAlias = X509_alias_get0(a_px509, &iAlias);
    const ASN1_OCTET_STRING *pasn1keyid = X509_get0_subject_key_id(a_px509);
    const struct
    {
        int iId;
        const char *szLine;
        const unsigned char *puch;
        int iSize;
    } aproperty[] = {{3, "ShowCertInfo: CERT_SHA1_HASH_PROP_ID", auchSha1, (int)uiSha1},
                     {11, "ShowCertInfo: CERT_FRIENDLY_NAME_PROP_ID", puchAlias, puchAlias ? iAlias : 0},
                     {20, "ShowCertInfo: CERT_KEY_IDENTIFIER_PROP_ID", pasn1keyid ? pasn1keyid->data : nullptr, pasn1keyid ? pasn1keyid->length : 0}};
    for (const auto &property : aproperty)
    {
        // A missing key identifier is left out, while a missing friendly name is still listed and
        // then reported as empty.
        if (!property.puch && (property.iId != 11))
        {
            continue;
        }
        OSLOG(4, "ShowCertInfo: Property # %d found->", property.iId);
        OSLOG(4, "%s", property.szLine);
        if (property.iSize <= 0)
        {
            OSLOG(4, "ShowCertInfo: The Property Content is empty...");
            continue;
        }
        OSLOG(4, "ShowCertInfo: The Property Content is...");
        OsSocketDumpHex((uint64_t)property.iSize, property.puch, false);
    }
    return 0;
}

// Gives 0 to 15 for a hex digit in either case, so 'b' and 'B' are both 11, and -1 for any other
// character, the closing zero included.
int HexDigitValue(char a_ch)
{
    if ((a_ch >= '0') && (a_ch <= '9'))
    {
        return a_ch - '0';
    }
    if ((a_ch >= 'A') && (a_ch <= 'F'))
    {
        return a_ch - 'A' + 10;
    }
    if ((a_ch >= 'a') && (a_ch <= 'f'))
    {
        return a_ch - 'a' + 10;
    }
    return -1;
}

// Packs pairs of hex digits into bytes and skips everything else: "A1:b2" gives 0xA1 and 0xB2. The
// result is 0 in all cases and tells nothing about how many bytes were written, so a caller that
// needs a full buffer must count the digits first, as CertFindCertificateBySignature does.
int32_t HexToBytes(const char *a_szHex, uint8_t *a_pu8Bytes, uint64_t a_u64Size)
{
    uint64_t u64Byte = 0;
    // Holds the first digit of a pair, or -1 when none is waiting. Separators do not reset it, so
    // "a:1" still gives 0xA1, and a single digit left at the end is dropped.
    int iHigh = -1;
    for (const char *sz = a_szHex ? a_szHex : ""; *sz && (u64Byte < a_u64Size); sz++)
    {
        const int iValue = HexDigitValue(*sz);
        if (iValue < 0)
        {
            continue;
        }
        if (iHigh < 0)
        {
            iHigh = iValue;
            continue;
        }
        a_pu8Bytes[u64Byte++] = (uint8_t)((iHigh << 4) | iValue);
        iHigh = -1;
    }
    return 0;
}
