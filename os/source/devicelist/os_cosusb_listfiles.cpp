// The scanner service's list files: writing and deleting them, the per-user
// copies of a model's list, and the questions asked of a device library's
// configuration.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"

namespace
{
// Matched by plain strstr in DeviceDllUsesScannerService, so a configuration that writes the tag
// with blanks or in another case doesn't count as having it.
const char s_szServiceMark[] = "<vtscannerservice>true</vtscannerservice>";

// Before g_poscfg exists every setting reads as "", so callers here test the first character or
// SafeName rather than a null pointer.
const char *CfgGet(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

// One remembered list file: its name, the checksum of its last document and
// the buffer the document is built in. The entry's mutex is held from the
// building of a document to its write, so two threads writing one name never
// share the buffer.
struct ChecksumEntry
{
    // An empty name marks a free slot. A claimed slot keeps its name until the process ends, and
    // names of 64 characters or more never get one.
    char szName[64];
    // Means something only while blChecksum is true.
    uint16_t u16Checksum;
    // False until a document has been recorded, and again after a delete that matches the name,
    // which forces the next document to be written.
    bool blChecksum;
    // Allocated by the first write of this name and then reused. It stays null if that allocation
    // fails, and a later write tries again.
    std::unique_ptr<char[]> pchBuffer;
    std::mutex mutex;
};

// Guards the names and checksums in s_achecksum and the scratch text below. The document buffers
// are not under it; they belong to each entry's own mutex.
OsSpinLock s_lockUpdateFile = 0;
ChecksumEntry s_achecksum[16];
// One scratch text shared by all entries, so it may be used only while s_lockUpdateFile is held.
char s_szUpdateFileScratch[OS_DEVICELIST_DOCUMENTSIZE];
// Starts disarmed: UpdateFile writes no list until SetUpdateFileArmed(true), though it still
// deletes.
bool s_bUpdateFileArmed = false;
// Held shared from a writer's last look at the armed flag to the end of its
// write, and exclusively to change the flag: once a disarm returns, no write
// that began before it can land after a deletion that follows it.
std::shared_mutex s_mutexArmed;

// Copies the document without its blanks into the scratch text and takes the checksum of that
// copy, so a change of layout alone causes no new write. "<a> 1</a>" followed by a newline and
// "<a>1</a>" both become the same 8 characters.
uint16_t ChecksumWithoutBlanks(const char *a_szDocument, char *a_szScratch, uint64_t a_u64ScratchSize)
{
    uint64_t u64 = 0;
    // The bound keeps one byte for the terminator; text that no longer fits has no part in the
    // checksum.
    for (const char *p = a_szDocument; *p && u64 + 1 < a_u64ScratchSize; p++)
    {
        if (*p != '\r' && *p != '\n' && *p != '\t' && *p != ' ')
        {
            a_szScratch[u64++] = *p;
        }
    }
    a_szScratch[u64] = 0;
    return OsMemChecksum(a_szScratch, (int32_t)u64);
}

// A folder name may not be "", ".", "..", nor hold "/", "\" or control characters.
bool SafeName(const char *a_sz)
{
    return OsUsbSerialIsSafeFolderName(a_sz);
}

// Truncates a per-user copy under its byte lock; links and other users' files
// are left alone.
EOSSTS EmptyUserCopy(const char *a_szPath)
{
    struct stat st;
    // lstat looks at the link itself, not its target, so a symbolic link fails the regular-file
    // test below. A missing copy gets its own status, which ResetUserPnpLists passes over.
    if (lstat(a_szPath, &st) != 0)
    {
        return OS_STS_FILE_NOTFOUND;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    {
        OSLOG(4, "usbpnp>>> leaving alone...<%s>", a_szPath);
        // A file that is skipped on purpose counts as success, so it doesn't turn the whole reset
        // into a failure.
        return OS_STS_SUCCESS;
    }
    COsFile osfile;
    // Opens existing files only: a reset never creates a copy that wasn't there.
    EOSSTS eossts = osfile.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    eossts = osfile.Lock(0, 1, 10000, "pnplist.user");
    if (eossts == OS_STS_SUCCESS)
    {
        // SetEndOfFile cuts the file at the current position, so the pointer must be at 0 first.
        // The file stays in place with a length of zero.
        eossts = osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = osfile.SetEndOfFile();
        }
        osfile.Unlock(0, 1);
    }
    osfile.Close();
    return eossts;
}

// The per-user copy of a model's list, under <RootPathLegacy>/<model>/data/<serial>.
EOSSTS WriteUserCopy(const char *a_szModel, const char *a_szSerial, const char *a_szDocument)
{
    const char *szUser = CfgGet(OS_CFGTAG_USERNAME);
    // All three names become parts of the path, so they are checked before any folder is made. An
    // unset user name reads as "" and is refused here too.
    if (!SafeName(a_szModel) || !SafeName(a_szSerial) || !SafeName(szUser))
    {
        OSLOG(1, "usbpnp>>> refusing a folder name...<%s> <%s> <%s>", a_szModel, a_szSerial, szUser);
        return OS_STS_BADARG;
    }
    char szBase[OS_PATH_SIZE];
    SStrCpy(szBase, sizeof(szBase), CfgGet(OS_CFGTAG_ROOTPATHLEGACY));
    OsFilePathRemoveTrailingSlash(szBase);
    char szFolder[OS_PATH_SIZE];
    // With root "/r", model "m", serial "s" and user "u" the copy ends up as
    // "/r/m/data/s/u.pnp.list".
    SStrCpy(szFolder, sizeof(szFolder), szBase);
    OsFilePathAppend(szFolder, sizeof(szFolder), a_szModel);
    OsFilePathAppend(szFolder, sizeof(szFolder), "data");
    OsFilePathAppend(szFolder, sizeof(szFolder), a_szSerial);
    if (!szBase[0] || !OsUsbMakeSharedFolders(szBase, szFolder))
    {
        return OS_STS_FILE_CANNOTCREATE;
    }
    char szPath[OS_PATH_SIZE];
    SStrCpy(szPath, sizeof(szPath), szFolder);
    char szName[OS_PATH_SIZE];
    SStrPrintf(szName, sizeof(szName), "%s.pnp.list", szUser);
    OsFilePathAppend(szPath, sizeof(szPath), szName);
    struct stat st;
    // A link, folder or device under this name is refused. A name that doesn't exist yet passes
    // and is created below.
    if (lstat(szPath, &st) == 0 && !S_ISREG(st.st_mode))
    {
        OSLOG(1, "usbpnp>>> refusing a per-user copy that is no plain file...<%s>", szPath);
        return OS_STS_FILE_ACCESSDENIED;
    }
    // O_EXCL makes this create the file only when it is absent, with mode 0660 less the umask. For
    // an existing copy the open fails, which is expected; OsFileWriteFile then does the writing
    // either way.
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0)
    {
        close(fd);
    }
    EOSSTS eossts = OsFileWriteFile(szPath, a_szDocument, true, false, 10000, 0, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szPath, (int)eossts);
    }
    return eossts;
}
} // namespace

// Waits for writers in UpdateFile, which hold s_mutexArmed shared, so a thread must not call this
// while it holds that lock itself. To remove lists for good, disarm first and delete afterwards.
void COsDeviceList::SetUpdateFileArmed(bool a_blArmed)
{
    // A cancelled thread must never leave the flag's lock taken.
    const int iCancel = OsThreadCancelDisable();
    // The first try doesn't block, only so that a real wait can be logged before it starts.
    std::unique_lock<std::shared_mutex> lock(s_mutexArmed, std::try_to_lock);
    if (!lock.owns_lock())
    {
        OSLOG(4, "usbpnp>>> COsDeviceList::SetUpdateFileArmed: waiting for a list write under way...%d", (int)a_blArmed);
        lock.lock();
    }
    // Atomic although the lock is held, because GetUpdateFileArmed reads the flag without taking
    // the lock.
    __atomic_store_n(&s_bUpdateFileArmed, a_blArmed, __ATOMIC_RELEASE);
    // Released before cancellation is restored, so a pending cancel can't strike while the lock is
    // held.
    lock.unlock();
    OsThreadCancelRestore(iCancel);
}

// On its own the answer may be out of date at once. Code that acts on it must hold s_mutexArmed
// shared, as UpdateFile does for its second look.
bool COsDeviceList::GetUpdateFileArmed()
{
    return __atomic_load_n(&s_bUpdateFileArmed, __ATOMIC_ACQUIRE);
}

// A null a_posdevicelist means delete, and the name may then be a pattern such as "*.pnp.list";
// otherwise the document is built, compared with the last one and written if it differs. Being
// disarmed, having no document and a failed write of the list all return success, the last two
// with a log line. Locks are taken in the order entry mutex, s_mutexArmed, s_lockUpdateFile; keep
// that order.
EOSSTS COsDeviceList::UpdateFile(const char *a_szFilename, COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFolderFilter,
                                 COsDnsResolver *a_posdnsresolver, COsDeviceList *a_posdevicelistStatic, bool a_blKeepAddress,
                                 bool a_blLeaveOutStatic, const char *a_szFile, int a_iLine)
{
    // A name of the lists folder: never a path that leads out of it.
    if (!a_szFilename || !a_szFilename[0] || strchr(a_szFilename, '/') || strchr(a_szFilename, '\\') || !strcmp(a_szFilename, "..") ||
        !strcmp(a_szFilename, "."))
    {
        OSLOG(1, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    const bool blPnpList = strstr(a_szFilename, ".pnp.list") != nullptr;

    // Claim the entry of this name, or the first free one.
    ChecksumEntry *pentry = nullptr;
    // A thread cancelled while holding the spin lock would leave the others spinning for ever, so
    // cancellation is off around each use of it.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_lockUpdateFile);
    for (ChecksumEntry &entry : s_achecksum)
    {
        // strncasecmp looks at no more than 63 characters; the length test makes that a full
        // comparison. Case is ignored, so "NET.list" and "net.list" share one entry.
        if (entry.szName[0] && !strncasecmp(entry.szName, a_szFilename, sizeof(entry.szName) - 1) &&
            strlen(a_szFilename) < sizeof(entry.szName))
        {
            pentry = &entry;
            break;
        }
    }
    // A free slot is taken only after the whole table was searched, and under the same hold of the
    // lock, so two threads can't claim two slots for one name.
    if (!pentry && strlen(a_szFilename) < sizeof(s_achecksum[0].szName))
    {
        for (ChecksumEntry &entry : s_achecksum)
        {
            if (!entry.szName[0])
            {
                SStrCpy(entry.szName, sizeof(entry.szName), a_szFilename);
                pentry = &entry;
                break;
            }
        }
    }
    OsSyncSpinUnlock(&s_lockUpdateFile);
    OsThreadCancelRestore(iCancel);
    // Not fatal: the list is still written, but every time, with no checksum to compare and a
    // document buffer that CreateDeviceList supplies.
    if (!pentry)
    {
        OSLOG(64, "usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");
    }

    char szTarget[OS_PATH_SIZE];
    if (!OsUsbListsFolder(szTarget, sizeof(szTarget), true))
    {
        OSLOG(1, "usbpnp>>> COsDeviceList::UpdateFile: no lists folder...");
        return OS_STS_FILE_CANNOTCREATE;
    }
    OsFilePathAppend(szTarget, sizeof(szTarget), a_szFilename);

    // Handled before the armed flag is looked at, so files can be deleted while writing is
    // disarmed.
    if (!a_posdevicelist)
    {
        OSLOG(4, "usbpnp>>> COsDeviceList::UpdateFile: we've been told to delete the file...<%s>", szTarget);
        // What was last written under these names is gone with the files: the
        // next document is written even when it is the same (a service that
        // makes its monitor again finds its lists deleted and emptied).
        iCancel = OsThreadCancelDisable();
        OsSyncSpinLock(&s_lockUpdateFile);
        for (ChecksumEntry &entry : s_achecksum)
        {
            // The file name is the pattern and the entry's name the text: "*.pnp.list" clears
            // "m1.pnp.list" but not "net.list". fnmatch returns 0 for a match.
            if (entry.szName[0] && fnmatch(a_szFilename, entry.szName, FNM_CASEFOLD) == 0)
            {
                entry.blChecksum = false;
            }
        }
        OsSyncSpinUnlock(&s_lockUpdateFile);
        OsThreadCancelRestore(iCancel);
        EOSSTS eossts = OsFileDelete(szTarget, OS_FILETYPE_FILE, false, true);
        if (!blPnpList)
        {
            return eossts;
        }
        if (a_posdevicelistStatic)
        {
            char szModel[64] = "";
            // Takes the part before the suffix: for "m1.pnp.list" the length is 2 and the model is
            // "m1".
            SStrNcpy(szModel, sizeof(szModel), a_szFilename, strstr(a_szFilename, ".pnp.list") - a_szFilename);
            const bool blAll = a_szFilename[0] == '*';
            // The walk ends with LinkUnlock below, so don't return from inside the loop.
            for (OsUsbFind *p = a_posdevicelistStatic->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = a_posdevicelistStatic->LinkGetNext(p))
            {
                // A name that starts with "*" clears the present mark of every static-IP device;
                // otherwise only devices whose folder equals the model, case included.
                if (p->eosusbwire == OS_USBPIPE_STATICIP && (blAll || !strcmp(p->szFolder, szModel)))
                {
                    p->bStaticipPresent = 0;
                }
            }
            a_posdevicelistStatic->LinkUnlock();
        }
        // Empties this user's copies for all models, not just the one named.
        return ResetUserPnpLists();
    }

    // An early look without the lock that saves building a document nobody will write. The look
    // that counts comes later, under s_mutexArmed.
    if (!GetUpdateFileArmed())
    {
        OSLOG(4, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", szTarget);
        return OS_STS_SUCCESS;
    }

    std::unique_lock<std::mutex> lockEntry;
    char *pszDocument = nullptr;
    bool blOwnBuffer = false;
    if (pentry)
    {
        // Held until the function returns, since pszDocument may point into this entry's buffer
        // right up to the last use.
        lockEntry = std::unique_lock<std::mutex>(pentry->mutex);
        if (!pentry->pchBuffer)
        {
            // If this fails the pointer stays null and CreateDeviceList is called with no buffer
            // and size 0.
            pentry->pchBuffer.reset(new (std::nothrow) char[OS_DEVICELIST_DOCUMENTSIZE]);
        }
        pszDocument = pentry->pchBuffer.get();
    }
    pszDocument = CreateDeviceList(a_posdevicelist, false, nullptr, pszDocument, pszDocument ? OS_DEVICELIST_DOCUMENTSIZE : 0, a_posusbfindFolderFilter,
                                   a_blLeaveOutStatic, false, a_posdnsresolver, a_blKeepAddress, true, !strcasecmp(a_szFilename, "net.list"));
    // With no document the file on disk stays as it was. The text is freed only if it isn't the
    // entry's buffer.
    if (!pszDocument || !pszDocument[0])
    {
        OSLOG(1, "usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed...");
        if (pszDocument && (!pentry || pszDocument != pentry->pchBuffer.get()))
        {
            OSMEMFREE(pszDocument);
        }
        return OS_STS_SUCCESS;
    }
    // True when the text came from CreateDeviceList and must go to OSMEMFREE. The entry's buffer
    // was made with new[] and belongs to its unique_ptr, so it must never be freed that way.
    blOwnBuffer = !pentry || pszDocument != pentry->pchBuffer.get();

    // The flag is looked at again under its lock, which stays taken until the
    // write is over: a disarm waits for this write, or this write sees it.
    const int iCancelWrite = OsThreadCancelDisable();
    std::shared_lock<std::shared_mutex> lockArmed(s_mutexArmed);
    if (!GetUpdateFileArmed())
    {
        lockArmed.unlock();
        OsThreadCancelRestore(iCancelWrite);
        OSLOG(4, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", szTarget);
        if (blOwnBuffer)
        {
            OSMEMFREE(pszDocument);
        }
        return OS_STS_SUCCESS;
    }

    EOSSTS eossts = OS_STS_SUCCESS;
    bool blWrite = true;
    if (pentry)
    {
        // Nested inside iCancelWrite: restoring iCancel returns to the state with cancellation
        // off, and only the restore of iCancelWrite ends it.
        iCancel = OsThreadCancelDisable();
        OsSyncSpinLock(&s_lockUpdateFile);
        const uint16_t u16Checksum = ChecksumWithoutBlanks(pszDocument, s_szUpdateFileScratch, sizeof(s_szUpdateFileScratch));
        // A write is skipped only if a checksum is recorded, it is equal and the file is still
        // there; a list that something else removed is written again.
        if (pentry->blChecksum && pentry->u16Checksum == u16Checksum && OsFileExists(szTarget))
        {
            blWrite = false;
        }
        else
        {
            pentry->u16Checksum = u16Checksum;
            pentry->blChecksum = true;
        }
        OsSyncSpinUnlock(&s_lockUpdateFile);
        OsThreadCancelRestore(iCancel);
    }
    // The per-user copies are also touched only in here, after a successful write, so an unchanged
    // document leaves them alone.
    if (blWrite)
    {
        OSLOG(4, "usbpnp>>> COsDeviceList::UpdateFile: %s %s %d %s", a_szFilename, a_szFile ? a_szFile : "", a_iLine, pszDocument);
        if (!PrepareSharedFileForList(szTarget))
        {
            eossts = OS_STS_FILE_ACCESSDENIED;
        }
        else
        {
            eossts = OsFileWriteFile(szTarget, pszDocument, true, false, 10000, 0, false);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szTarget, (int)eossts);
            eossts = OS_STS_SUCCESS;
        }
        else if (blPnpList)
        {
            char szSerial[256] = "";
            // The serial number decides what happens to the copies: with one, the copy under that
            // serial is written; when it is missing or empty, all of this user's copies are
            // emptied.
            if (OsUsbTagValue(pszDocument, OS_DEVICELIST_DOCUMENTSIZE, "serialnumber", szSerial, sizeof(szSerial)) && szSerial[0])
            {
                char szModel[64] = "";
                SStrNcpy(szModel, sizeof(szModel), a_szFilename, strstr(a_szFilename, ".pnp.list") - a_szFilename);
                // A failed copy doesn't change the result, since the main list is already written;
                // WriteUserCopy does its own logging.
                if (WriteUserCopy(szModel, szSerial, pszDocument) != OS_STS_SUCCESS)
                {
                    eossts = OS_STS_SUCCESS;
                }
            }
            else
            {
                eossts = ResetUserPnpLists();
            }
        }
    }
    // From here a waiting disarm can go on. It has to come after the per-user copies, which are
    // covered by the same promise as the list itself.
    lockArmed.unlock();
    OsThreadCancelRestore(iCancelWrite);
    if (blOwnBuffer)
    {
        OSMEMFREE(pszDocument);
    }
    return eossts;
}

// Walks <root>/<model>/data/<serial> in two nested searches and cuts this user's "<user>.pnp.list"
// to zero length in each. Returns the last status other than not found, or success if no copy was
// met.
EOSSTS COsDeviceList::ResetUserPnpLists()
{
    // Folders under the root that are passed over, compared with exact case.
    static const char *const s_aszSkip[] = {"folio", "common", "vtscannerservice", "setuphelper", "setupwizard", "dgx"};
    const char *szRoot = CfgGet(OS_CFGTAG_ROOTPATHLEGACY);
    const char *szUser = CfgGet(OS_CFGTAG_USERNAME);
    // Without a root or a usable user name there is no copy that could be named, so there is
    // nothing to reset.
    if (!szRoot[0] || !SafeName(szUser))
    {
        return OS_STS_SUCCESS;
    }
    char szFileName[OS_PATH_SIZE];
    SStrPrintf(szFileName, sizeof(szFileName), "%s.pnp.list", szUser);
    EOSSTS eosstsLast = OS_STS_SUCCESS;
    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), szRoot);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*");
    OsFileInfo osfileinfoProgram;
    memset(&osfileinfoProgram, 0, sizeof(osfileinfoProgram));
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfoProgram); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfoProgram))
    {
        // The dot test drops "." and ".." as well as hidden folders.
        if (osfileinfoProgram.eosfiletype != OS_FILETYPE_FOLDER || osfileinfoProgram.szName[0] == '.')
        {
            continue;
        }
        bool blSkip = false;
        for (const char *szSkip : s_aszSkip)
        {
            blSkip = blSkip || !strcmp(osfileinfoProgram.szName, szSkip);
        }
        if (blSkip)
        {
            continue;
        }
        char szData[OS_PATH_SIZE];
        SStrCpy(szData, sizeof(szData), osfileinfoProgram.szFullPath);
        OsFilePathAppend(szData, sizeof(szData), "data");
        struct stat st;
        // lstat again, so a "data" that is a link isn't followed out of the tree. The serial
        // folders below get the same test.
        if (lstat(szData, &st) != 0 || !S_ISDIR(st.st_mode))
        {
            continue;
        }
        char szSerials[OS_PATH_SIZE];
        SStrCpy(szSerials, sizeof(szSerials), szData);
        OsFilePathAppend(szSerials, sizeof(szSerials), "*");
        OsFileInfo osfileinfoSerial;
        memset(&osfileinfoSerial, 0, sizeof(osfileinfoSerial));
        for (EOSSTS e = OsFileFindFirst(szSerials, &osfileinfoSerial); e == OS_STS_SUCCESS; e = OsFileFindNext(&osfileinfoSerial))
        {
            if (osfileinfoSerial.eosfiletype != OS_FILETYPE_FOLDER || osfileinfoSerial.szName[0] == '.')
            {
                continue;
            }
            char szPath[OS_PATH_SIZE];
            SStrCpy(szPath, sizeof(szPath), osfileinfoSerial.szFullPath);
            struct stat stSerial;
            if (lstat(szPath, &stSerial) != 0 || !S_ISDIR(stSerial.st_mode))
            {
                continue;
            }
            OsFilePathAppend(szPath, sizeof(szPath), szFileName);
            const EOSSTS eosstsFile = EmptyUserCopy(szPath);
            // Most serial folders need not hold a copy for this user, so a missing one mustn't
            // replace an earlier status.
            if (eosstsFile != OS_STS_FILE_NOTFOUND)
            {
                eosstsLast = eosstsFile;
            }
        }
        OsFileFindClose(&osfileinfoSerial);
    }
    OsFileFindClose(&osfileinfoProgram);
    return eosstsLast;
}

// Outputs are optional and cleared first. If a_ppszConfig is given, the caller owns the text and
// must release it with OSMEMFREE, even when the result is false because the mark is absent; it is
// null only if no configuration could be had.
bool COsDeviceList::DeviceDllUsesScannerService(const char *a_szLibrary, char **a_ppszConfig, bool *a_pblNetworkCapable, bool *a_pblNormalServiceDevice)
{
    if (a_ppszConfig)
    {
        *a_ppszConfig = nullptr;
    }
    if (a_pblNetworkCapable)
    {
        *a_pblNetworkCapable = false;
    }
    if (a_pblNormalServiceDevice)
    {
        *a_pblNormalServiceDevice = false;
    }
    const char *szInput = a_szLibrary ? a_szLibrary : "";
    char szLibrary[OS_PATH_SIZE];
    // Text without a slash is a model folder: "m1" under system directory "/s" becomes
    // "/s/m1/lib/device" plus the library extension. Anything with a slash is used as a path.
    if (szInput[0] && !strchr(szInput, '/'))
    {
        // A model folder name: that model's device library.
        SStrCpy(szLibrary, sizeof(szLibrary), CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
        OsFilePathAppend(szLibrary, sizeof(szLibrary), szInput);
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "device");
        OsFilePathAddDllExtension(szLibrary, sizeof(szLibrary));
    }
    else
    {
        SStrCpy(szLibrary, sizeof(szLibrary), szInput);
    }
    // An empty name is passed on as null, not as "".
    char *pszConfig = OsUsbDeviceConfig(szLibrary[0] ? szLibrary : nullptr, false);
    if (!pszConfig)
    {
        OSLOG(1, "OsUsbDeviceConfig failed...<%s>", szLibrary);
        return false;
    }
    if (pszConfig[0])
    {
        // Reduces the text to what lies between the tags. If either tag is missing, the whole text
        // is kept.
        const char *pOpen = strstr(pszConfig, "<devdevicelist>");
        const char *pClose = pOpen ? strstr(pOpen, "</devdevicelist>") : nullptr;
        if (pOpen && pClose)
        {
            // For "x<devdevicelist>ab</devdevicelist>" the start is 1 + 15 = 16 and the closing
            // tag is at 18, so the length is 2 and "ab" remains.
            const size_t sizetStart = (size_t)(pOpen - pszConfig) + strlen("<devdevicelist>");
            const size_t sizetLength = (size_t)(pClose - pszConfig) - sizetStart;
            // Source and target overlap in the one buffer, hence memmove; the start of the
            // allocation stays the same, so it can still be freed.
            memmove(pszConfig, pszConfig + sizetStart, sizetLength);
            pszConfig[sizetLength] = 0;
        }
    }
    // Gives the text to the caller or frees it. It must run once on each way out, and pszConfig
    // must not be read after it.
    auto Hand = [&](void) {
        if (a_ppszConfig)
        {
            *a_ppszConfig = pszConfig;
        }
        else
        {
            OSMEMFREE(pszConfig);
        }
    };
    // Leaving here keeps both flags at false, whatever network tags the configuration holds.
    if (!strstr(pszConfig, s_szServiceMark))
    {
        OSLOG(4, "usbpnp>>> Device DLL doesn't use vtscannerservice...<%s>", szLibrary);
        Hand();
        return false;
    }
    // A static-IP device ("<staticip>") makes a library network capable too.
    const bool blNetwork = strstr(pszConfig, "<ether>") || strstr(pszConfig, "<wifi>") || strstr(pszConfig, "<static>") || strstr(pszConfig, "<staticip>");
    if (a_pblNetworkCapable)
    {
        *a_pblNetworkCapable = blNetwork;
    }
    OSLOG(4, "usbpnp>>> Device DLL is network capable...<%s> <%s>", blNetwork ? "true" : "false", szLibrary);
    // True unless the library's path contains "vpl_m50net".
    if (a_pblNormalServiceDevice)
    {
        *a_pblNormalServiceDevice = strstr(szLibrary, "vpl_m50net") == nullptr;
    }
    OSLOG(4, "usbpnp>>> Device DLL uses vtscannerservice...<%s>", szLibrary);
    Hand();
    return true;
}

// Setting the flag leaves the countdown as it is; clearing it loads the countdown afresh from the
// configuration. A device that is seen again thus gets its full count back.
void COsDeviceList::SetSurpriseRemoval(OsUsbFind *a_posusbfind, bool a_blFlag)
{
    if (!a_posusbfind)
    {
        OSLOG(1, "a_posusbfind is null");
        return;
    }
    // Only setting is denied for static-IP devices; clearing still goes through.
    if (a_blFlag && a_posusbfind->eosusbwire == OS_USBPIPE_STATICIP)
    {
        OSLOG(1, "Denied attempt to set surprise removal on staticip...");
        return;
    }
    a_posusbfind->bSurpriseRemoval = a_blFlag ? 1 : 0;
    if (!a_blFlag)
    {
        a_posusbfind->lSurpriseCountdown = OsCfgStrToLong(CfgGet(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN));
    }
}

// Each call on a flagged device uses up one count and clears the flag, so the caller must set it
// again before the next count. From a countdown of 2, two flagged calls tick down to 1 and 0 and
// return false; the third returns true.
bool COsDeviceList::IsSurpriseRemovalDue(OsUsbFind *a_posusbfind, bool *a_pblTick)
{
    if (a_pblTick)
    {
        *a_pblTick = false;
    }
    if (!a_posusbfind || !a_posusbfind->bSurpriseRemoval)
    {
        return false;
    }
    // Flag and countdown are left alone here, so asking again gives true again until something
    // changes them.
    if (a_posusbfind->lSurpriseCountdown <= 0)
    {
        return true;
    }
    // Cleared directly, because SetSurpriseRemoval(false) would reload the countdown and it would
    // never run out.
    a_posusbfind->bSurpriseRemoval = 0;
    a_posusbfind->lSurpriseCountdown--;
    if (a_pblTick)
    {
        *a_pblTick = true;
    }
    return false;
}
