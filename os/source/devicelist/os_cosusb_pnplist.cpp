// The shared slot file "pnp.list".
#include "os_cosusb_pnplist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusb_devicelist.h"

namespace
{
// Keeps a list of devices that several processes share in one file of equal slots, each a lock
// area followed by a data area. Slot 0 holds the header, and its first byte serves as the lock for
// the whole file; an entry lives in one or more later slots, whose locks its owner holds as long
// as the entry counts. Operations take the file lock, reload the copy in memory, work on it and
// unlock. Each reload also keeps the preceding copy, and comparing the two yields the change
// document handed to callers.
const char s_szDevice[] = "<device>";
// Zero bytes kept in the copy after the last slot, in FileRead and again when FileAddEntry grows
// the copy.
const uint32_t s_u32Spare = 65536;

// The text of the entry that starts at slot j of a copy; bounded to the slots
// an entry may span and to the copy.
std::string EntryIn(const std::vector<char> &a_vec, uint32_t a_u32Count, uint32_t a_u32SlotSize, uint32_t a_u32Slot)
{
    // The copy is checked as well as the count, because callers pass the current or the previous
    // copy with its own count. A slot outside either reads as an empty entry.
    if (a_u32Slot >= a_u32Count || (uint64_t)(a_u32Slot + 1) * a_u32SlotSize > a_vec.size())
    {
        return std::string();
    }
    const char *p = a_vec.data() + (uint64_t)a_u32Slot * a_u32SlotSize;
    // An entry near the end cannot span more slots than are left: at slot 3 of 5 the scan covers
    // no more than 2 slots.
    const uint32_t u32Slots = std::min<uint32_t>(OS_PNPLIST_MAXENTRYSLOTS, a_u32Count - a_u32Slot);
    return std::string(p, strnlen(p, (uint64_t)u32Slots * a_u32SlotSize));
}

bool IsEntry(const std::string &a_str)
{
    // The 8 is the length of the opening device tag. Header text, zeroed slots and text shorter
    // than the tag fail the test, and so does a slot that merely continues a long entry, unless
    // its text happens to start with that tag.
    return a_str.compare(0, 8, s_szDevice) == 0;
}

std::string Tag(const std::string &a_str, const char *a_szTag, uint64_t a_u64Max = 256)
{
    // The buffer has one byte more than the longest value wanted and starts zeroed, so a tag for
    // which nothing is stored comes back as empty text.
    std::vector<char> vec(a_u64Max + 1, 0);
    OsUsbTagValue(a_str.c_str(), a_str.size(), a_szTag, vec.data(), vec.size());
    return std::string(vec.data());
}

// Model with its devicefilename, or else mdnsname, or else ipdns; empty when
// the entry names none.
std::string Identity(const std::string &a_strEntry)
{
    const std::string strModel = Tag(a_strEntry, "model");
    std::string strName = Tag(a_strEntry, "devicefilename");
    if (strName.empty())
    {
        strName = Tag(a_strEntry, "mdnsname");
    }
    if (strName.empty())
    {
        strName = Tag(a_strEntry, "ipdns");
    }
    if (strModel.empty() || strName.empty())
    {
        return std::string();
    }
    // The line break keeps the two parts apart: model AB with name C must not equal model A with
    // name BC. FileCompare uses the result to recognise one device across slots.
    return strModel + '\n' + strName;
}

std::string Before(const std::string &a_str, const char *a_szMark)
{
    const size_t pos = a_str.find(a_szMark);
    // Without the mark the whole text is returned, so comparing two results then compares the full
    // entries.
    return pos == std::string::npos ? a_str : a_str.substr(0, pos);
}

int32_t TlsOf(const std::string &a_str)
{
    // Anything but the three exact lower-case words, a missing tag included, gives
    // OS_USBTLS_UNSET.
    return a_str == "off" ? OS_USBTLS_OFF : a_str == "on" ? OS_USBTLS_ON : a_str == "try" ? OS_USBTLS_TRY : OS_USBTLS_UNSET;
}
} // namespace

// Sets plain starting values; whatever can fail is left to Create and Construct. A slot size of 0
// means the header has not been taken in yet, and an own slot of 0 means no entry is owned, since
// slot 0 is the header.
COsUsbPnpList::COsUsbPnpList(void *a_posusb, const char *a_szText)
    : m_posusb(a_posusb), m_posfile(nullptr), m_bProtectedMode(false), m_posfilemonitor(nullptr), m_abReported(), m_ftLastWrite(0),
      m_ulSlotCount(0), m_ulSlotCountPrevious(0), m_ulVersion(0), m_ulSlotSize(0), m_ulLockSize(0), m_ulOwnSlot(0), m_ulOwnSlotCount(0),
      m_pszText(nullptr), m_ulLockTimeout(60000)
{
    (void)a_szText;
}

// Builds the object in two stages, so a failure can be returned as null: first the text is
// duplicated, then Construct opens the file. A half-built object goes through the destructor,
// which therefore tests each pointer before using it. The caller owns the result.
COsUsbPnpList *COsUsbPnpList::Create(void *a_posusb, const char *a_szEntry, const char *a_szText)
{
    COsUsbPnpList *posusbpnplist = OsMemNew(COsUsbPnpList, a_posusb, a_szText);
    if (!posusbpnplist)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return nullptr;
    }
    if (a_szText)
    {
        posusbpnplist->m_pszText = SStrDup(a_szText, __FILE__, __LINE__, 0, 0);
        if (!posusbpnplist->m_pszText)
        {
            OSLOG(1, "usbpnp>>> OsMemAlloc failed...");
            OsMemDelete(posusbpnplist);
            return nullptr;
        }
    }
    if (!posusbpnplist->Construct(a_szEntry))
    {
        OsMemDelete(posusbpnplist);
        return nullptr;
    }
    return posusbpnplist;
}

// Opens the list and then takes one of two ways. With an entry it registers that entry through
// Add; with a null entry it only reads the file, to have a starting point for later comparisons.
// False makes Create destroy the object.
bool COsUsbPnpList::Construct(const char *a_szEntry)
{
    m_bProtectedMode = OsIsProtectedModeProcess() == 1;
    // A debugger raises the wait used by FileLock a hundredfold, from 60000 to 6000000. Slot locks
    // do not use this value; they are tried with a timeout of 0.
    m_ulLockTimeout = OsCfgIsDebuggerPresent() ? 6000000 : 60000;
    OSLOG(4, "usbpnp>>> COsUsbPnpList timeout...%u", (unsigned)m_ulLockTimeout);
    m_posfile = OsMemNew(COsFile);
    if (!m_posfile)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    char szPath[OS_PATH_SIZE];
    SStrCpy(szPath, sizeof(szPath), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "");
    if (!szPath[0])
    {
        OSLOG(1, "usbpnp>>> Open failed...<%s>", szPath);
        return false;
    }
    OsFilePathAppend(szPath, sizeof(szPath), "pnp.list");
    if (m_bProtectedMode)
    {
        // A protected process first tries to open an existing list for reading only. If that fails
        // it is not yet an error: the file is still closed, so the ordinary open below is tried as
        // well.
        if (m_posfile->Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Open failed, we're going to try to fake it in LocalLow...<%s>", szPath);
        }
    }
    if (!m_posfile->IsOpen())
    {
        // The shared file gets group rights at most; a link in its place is refused.
        if (!PrepareSharedFileForList(szPath) ||
            m_posfile->Open(szPath, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Open failed...<%s>", szPath);
            return false;
        }
    }
    if (a_szEntry)
    {
        if (a_szEntry[0] && Add(a_szEntry, nullptr, false) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> mdns add failed...");
            return false;
        }
        return true;
    }
    if (FileLock() != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Lock failed...");
        return false;
    }
    // Keeping the read makes both copies equal, so entries already in the file are not seen as
    // changes by the next comparison. They are still unreported, so a FileChanged call for all
    // devices can list them.
    if (FileRead(true) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> FileRead failed...");
        FileUnlock();
        return false;
    }
    FileUnlock();
    return true;
}

// The order matters: Remove needs the open file to lock it and blank the own slots, so it runs
// before Close. The monitor is stopped before the file object goes.
COsUsbPnpList::~COsUsbPnpList()
{
    if (m_posfile && m_posfile->IsOpen())
    {
        Remove();
    }
    MonitorStop();
    if (m_posfile)
    {
        m_posfile->Close();
        OsMemDelete(m_posfile);
    }
    if (m_pszText)
    {
        OSMEMFREE(m_pszText);
    }
}

uint64_t COsUsbPnpList::LockOffset(uint32_t a_u32Slot) const
{
    // Slots lie back to back, each with its lock area first. With a lock size of 1 and a slot size
    // of 1024, slot 3 starts at 3 * 1025 = 3075 and its data at 3076. Both sizes are 0 until
    // FileRead has run.
    return (uint64_t)a_u32Slot * (m_ulLockSize + m_ulSlotSize);
}

uint64_t COsUsbPnpList::DataOffset(uint32_t a_u32Slot) const
{
    return LockOffset(a_u32Slot) + m_ulLockSize;
}

bool COsUsbPnpList::IsOwnSlot(uint32_t a_u32Slot) const
{
    // The own slots form one unbroken run: with start 4 and count 2 they are slots 4 and 5.
    // Without the test for 0, an object that owns nothing would depend on the count alone.
    return m_ulOwnSlot && a_u32Slot >= m_ulOwnSlot && a_u32Slot < m_ulOwnSlot + m_ulOwnSlotCount;
}

// Reads the copy made by the last FileRead and takes no lock. Free slots and slots that continue
// an entry come back empty, so callers can walk over slot numbers and meet a long entry once, at
// its first slot.
std::string COsUsbPnpList::GetEntry(uint32_t a_u32Slot) const
{
    std::string str = EntryIn(m_vecSlots, m_ulSlotCount, m_ulSlotSize, a_u32Slot);
    return IsEntry(str) ? str : std::string();
}

EOSSTS COsUsbPnpList::FileLock()
{
    if (!m_posfile)
    {
        return OS_STS_FAILURE;
    }
    // Byte 0 is the first lock byte of slot 0, which is why slot loops start at 1: taking slot 0
    // would collide with this lock. FileRead, FileAddEntry, RemoveLocked and FileCompare rely on
    // their caller holding it.
    return m_posfile->Lock(0, 1, m_ulLockTimeout, "pnplist.full");
}

void COsUsbPnpList::FileUnlock()
{
    if (m_posfile)
    {
        m_posfile->Unlock(0, 1);
    }
}

EOSSTS COsUsbPnpList::SlotLock(uint32_t a_u32Slot, uint32_t a_u32Offset)
{
    // With a timeout of 0 a slot held elsewhere is reported at once. Callers take OS_STS_BUSY as
    // the sign of a live owner and other failures as errors to log. The offset picks a byte within
    // the lock area; here callers pass 0.
    return m_posfile->Lock(LockOffset(a_u32Slot) + a_u32Offset, 1, 0, "pnplist.slotlock", false);
}

void COsUsbPnpList::SlotUnlock(uint32_t a_u32Slot, uint32_t a_u32Offset)
{
    m_posfile->Unlock(LockOffset(a_u32Slot) + a_u32Offset, 1);
}

EOSSTS COsUsbPnpList::SlotSetPointer(uint32_t a_u32Slot)
{
    EOSSTS eossts = m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)DataOffset(a_u32Slot));
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> SetFilePointer64 failed...");
    }
    return eossts;
}

// Writes at the start of the slot's data area. The length is not compared with the slot size, so
// the caller must keep within it: a longer write would run into the next slot's lock area.
EOSSTS COsUsbPnpList::WriteSlot(uint32_t a_u32Slot, const char *a_pchData, uint32_t a_u32Bytes)
{
    EOSSTS eossts = SlotSetPointer(a_u32Slot);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> SlotSetPointer failed...");
        return eossts;
    }
    uint32_t u32Written = 0;
    eossts = m_posfile->Write(a_pchData, a_u32Bytes, &u32Written);
    // A short write counts as a failure even when the call itself reports success, because part of
    // the slot would still hold old text.
    if (eossts != OS_STS_SUCCESS || u32Written != a_u32Bytes)
    {
        OSLOG(1, "usbpnp>>> Write failed...");
        return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Reloads the copy in memory; the caller must hold the file lock. The first successful call also
// creates or parses the header, later calls reuse its sizes. Afterwards slots left by vanished
// processes are blanked, so what remains in the copy belongs to live owners. Since the old copy
// becomes the previous one on every call, a comparison covers only what changed since the last
// read, whichever method made it.
EOSSTS COsUsbPnpList::FileRead(bool a_blKeep)
{
    m_vecSlotsPrevious = m_vecSlots;
    m_ulSlotCountPrevious = m_ulSlotCount;
    uint64_t u64Size = 0;
    EOSSTS eossts = m_posfile->Size64(&u64Size);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Size failed...");
        return eossts;
    }
    // The header is handled once per object, as the sizes stay set afterwards. Failures in this
    // branch leave the slot size at 0, so the next call tries the header again.
    if (m_ulSlotSize == 0)
    {
        uint32_t u32SlotSize = OS_PNPLIST_SLOTSIZE;
        uint32_t u32LockSize = OS_PNPLIST_LOCKSIZE;
        char szHeader[512] = "";
        if (u64Size == 0)
        {
            SStrPrintf(szHeader, sizeof(szHeader), "<header><version>%d</version><slotsize>%d</slotsize><locksize>%d</locksize></header>", 1,
                       OS_PNPLIST_SLOTSIZE, OS_PNPLIST_LOCKSIZE);
            // The sizes are set before the header is written, because WriteSlot computes its
            // offset from them. They are taken back if writing fails.
            m_ulSlotSize = u32SlotSize;
            m_ulLockSize = u32LockSize;
            // The header is written here once; an object that made the file
            // does not write it again on every read (each write wakes the
            // file's watchers, this object's own among them).
            m_ulVersion = 1;
            if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, OS_PNPLIST_SLOTSIZE + 1) != OS_STS_SUCCESS || m_posfile->SetEndOfFile() != OS_STS_SUCCESS ||
                WriteSlot(0, szHeader, (uint32_t)strlen(szHeader)) != OS_STS_SUCCESS)
            {
                m_ulSlotSize = 0;
                m_ulVersion = 0;
                return OS_STS_FAILURE;
            }
            m_posfile->Flush();
            // The size was 0 when first asked for; without asking again the count below would be 0
            // although the file now has its header slot.
            m_posfile->Size64(&u64Size);
        }
        else
        {
            uint32_t u32Read = 0;
            // The file's own lock size is not known before the header is parsed, so the built-in
            // one is used to find the text.
            if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, OS_PNPLIST_LOCKSIZE) != OS_STS_SUCCESS ||
                m_posfile->Read(szHeader, 511, &u32Read) != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> Read failed...");
                return OS_STS_FAILURE;
            }
            // At most 511 bytes go into the 512-byte buffer, so the terminator always has room, at
            // index 511 at the latest.
            szHeader[std::min<uint32_t>(u32Read, 511)] = 0;
            unsigned uVersion = 0, uSlotSize = 0, uLockSize = 0;
            // The scan succeeds as soon as the version is read. Sizes that do not parse remain 0
            // and are left to the range checks below.
            if (strlen(szHeader) < 33 ||
                sscanf(szHeader, "<header><version>%u</version><slotsize>%u</slotsize><locksize>%u</locksize></header>", &uVersion, &uSlotSize, &uLockSize) < 1)
            {
                OSLOG(1, "usbpnp>>> Can't find the header...");
                return OS_STS_FAILURE;
            }
            if (uVersion == 0)
            {
                OSLOG(1, "usbpnp>>> Bad version...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            // The header sizes the allocations: outside these bounds the file is refused.
            if (uSlotSize < OS_PNPLIST_MINSLOTSIZE || uSlotSize > OS_PNPLIST_MAXSLOTSIZE)
            {
                OSLOG(1, "usbpnp>>> Bad slotsize...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            if (uLockSize < OS_PNPLIST_MINLOCKSIZE || uLockSize > OS_PNPLIST_MAXLOCKSIZE)
            {
                OSLOG(1, "usbpnp>>> Bad locksize...<%s>", szHeader);
                return OS_STS_FAILURE;
            }
            m_ulVersion = uVersion;
            m_ulSlotSize = uSlotSize;
            m_ulLockSize = uLockSize;
        }
    }
    // FileAddEntry grows the file in the same unit of slot size plus one, so the count comes back
    // exactly: 7 slots of 1024 make 7 * 1025 = 7175 bytes, and 7175 / 1025 is 7.
    const uint64_t u64Count = u64Size / (m_ulSlotSize + 1);
    // Checked before the count is narrowed to 32 bits and used to size the buffers.
    if (u64Count > OS_PNPLIST_MAXSLOTS)
    {
        OSLOG(1, "usbpnp>>> Too many slots...<%llu>", (unsigned long long)u64Count);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Count = (uint32_t)u64Count;
    const uint64_t u64Copy = (uint64_t)u32Count * m_ulSlotSize + s_u32Spare;
    try
    {
        m_vecSlots.assign(u64Copy, 0);
        if (m_vecSlotsPrevious.size() < u64Copy)
        {
            m_vecSlotsPrevious.resize(u64Copy, 0);
        }
    }
    catch (...)
    {
        OSLOG(1, "usbpnp>>> OsMemAlloc failed...<%u>", (unsigned)u32Count);
        return OS_STS_OVERFLOW;
    }
    // Set only after the allocation worked, so the new count is not paired with a copy that was
    // never made for it.
    m_ulSlotCount = u32Count;
    // One read of the whole file, then the data areas into the copy.
    const uint64_t u64Span = std::min<uint64_t>(u64Size, (uint64_t)u32Count * (m_ulLockSize + m_ulSlotSize));
    std::vector<char> vecFile;
    try
    {
        vecFile.assign(u64Span, 0);
    }
    catch (...)
    {
        return OS_STS_OVERFLOW;
    }
    if (u64Span)
    {
        uint32_t u32Read = 0;
        if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> SlotSetPointer failed...");
            return OS_STS_FAILURE;
        }
        if (m_posfile->Read(vecFile.data(), (uint32_t)u64Span, &u32Read) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Read failed...");
            return OS_STS_FAILURE;
        }
    }
    for (uint32_t j = 0; j < u32Count; j++)
    {
        const uint64_t u64At = DataOffset(j);
        if (u64At < u64Span)
        {
            // A file can end inside a slot. Only the bytes present are copied and the rest stays
            // zero: with 600 bytes left of a 1024-byte slot, 600 are copied and 424 remain blank.
            memcpy(m_vecSlots.data() + (uint64_t)j * m_ulSlotSize, vecFile.data() + u64At, std::min<uint64_t>(m_ulSlotSize, u64Span - u64At));
        }
    }
    // Stale sweep: a slot whose lock is free belongs to a process that has gone.
    bool blAnyEntry = false;
    std::vector<char> vecZero(m_ulSlotSize, 0);
    for (uint32_t j = 1; j < u32Count; j++)
    {
        // Own slots are left out because the probe below takes and releases the very lock that
        // marks the entry as alive.
        if (IsOwnSlot(j))
        {
            blAnyEntry = true;
            continue;
        }
        char *pSlot = m_vecSlots.data() + (uint64_t)j * m_ulSlotSize;
        const EOSSTS eosstsLock = SlotLock(j, 0);
        if (eosstsLock == OS_STS_SUCCESS)
        {
            // The probe must not keep the lock, or other processes would take the slot for one in
            // use. The file lock held by the caller keeps others from claiming it between this
            // unlock and the blanking.
            SlotUnlock(j, 0);
            // Only slots with text are blanked, so reading a list without leftovers writes nothing
            // and does not wake the watchers of the file.
            if (pSlot[0])
            {
                memset(pSlot, 0, m_ulSlotSize);
                // A protected process hides the leftover entry in its own copy and leaves the file
                // unchanged.
                if (!m_bProtectedMode)
                {
                    WriteSlot(j, vecZero.data(), m_ulSlotSize);
                }
            }
        }
        else if (eosstsLock != OS_STS_BUSY)
        {
            OSLOG(1, "usbpnp>>> filelock pnplist.slotlock failed...");
        }
        blAnyEntry = blAnyEntry || pSlot[0];
    }
    if (m_ulVersion == 0 && !m_bProtectedMode && !blAnyEntry)
    {
        char szHeader[256];
        SStrPrintf(szHeader, sizeof(szHeader), "<header><version>%d</version><slotsize>%d</slotsize><locksize>%d</locksize></header>", 1,
                   OS_PNPLIST_SLOTSIZE, OS_PNPLIST_LOCKSIZE);
        eossts = WriteSlot(0, szHeader, (uint32_t)strlen(szHeader) + 1);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> SlotSetPointer failed...");
            return eossts;
        }
        m_posfile->Flush();
    }
    // Keeping makes the fresh copy the previous one too, which discards the differences found by
    // this read.
    if (a_blKeep)
    {
        m_vecSlotsPrevious = m_vecSlots;
        m_ulSlotCountPrevious = m_ulSlotCount;
    }
    return OS_STS_SUCCESS;
}

// Reading under the same lock before adding is required: it supplies the slot size, frees slots of
// vanished owners and picks up slots that other processes appended. The unlock is reached whether
// reading or adding fails, and the first failure is returned.
EOSSTS COsUsbPnpList::Add(const char *a_szEntry, uint32_t *a_pu32Slot, bool a_blKeep)
{
    EOSSTS eossts = FileLock();
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Lock failed...");
        return eossts;
    }
    eossts = FileRead(false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> FileRead failed...");
    }
    else
    {
        eossts = FileAddEntry(a_szEntry, a_pu32Slot, a_blKeep);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> FileAddEntry failed...");
        }
    }
    FileUnlock();
    return eossts;
}

// Places the entry in a run of neighbouring slots: it claims the first long enough free run by
// locking it, or appends slots to the file when there is none. The locks stay held after success
// and are what keeps other processes from sweeping the entry away. The caller holds the file lock
// and has just run FileRead.
EOSSTS COsUsbPnpList::FileAddEntry(const char *a_szEntry, uint32_t *a_pu32Slot, bool a_blKeep)
{
    if (!a_szEntry || !a_szEntry[0] || !m_ulSlotSize)
    {
        OSLOG(1, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    const uint64_t u64Length = strlen(a_szEntry);
    // Rounds up to whole slots: 1500 characters in slots of 1024 give (1500 + 1023) / 1024 = 2.
    const uint32_t u32Needed = (uint32_t)((u64Length + m_ulSlotSize - 1) / m_ulSlotSize);
    if (u32Needed > OS_PNPLIST_MAXENTRYSLOTS)
    {
        OSLOG(1, "usbpnp>>> entry too long...%llu", (unsigned long long)u64Length);
        return OS_STS_BADARG;
    }
    // An object owns one entry: a new one replaces it.
    if (m_ulOwnSlot)
    {
        // RemoveLocked is used and not Remove, since the file lock is already held. Doing it
        // before the search lets the new entry reuse the old slots; if placing the new entry then
        // fails, the object owns none.
        RemoveLocked();
    }
    uint32_t u32RunStart = 0;
    uint32_t u32RunLength = 0;
    auto ReleaseRun = [&](void) {
        for (uint32_t k = 0; k < u32RunLength; k++)
        {
            SlotUnlock(u32RunStart + k, 0);
        }
        u32RunLength = 0;
    };
    // Free slots are locked while they are counted, and a slot that cannot be locked ends the run
    // and gives its locks back. For 2 slots, with slot 1 free, 2 held, 3 and 4 free: 1 is locked,
    // released at 2, then 3 and 4 are locked and the run starts at 3.
    for (uint32_t j = 1; j < m_ulSlotCount && u32RunLength < u32Needed; j++)
    {
        const EOSSTS eosstsLock = SlotLock(j, 0);
        if (eosstsLock == OS_STS_SUCCESS)
        {
            if (u32RunLength == 0)
            {
                u32RunStart = j;
            }
            u32RunLength++;
            continue;
        }
        if (eosstsLock != OS_STS_BUSY)
        {
            OSLOG(1, "usbpnp>>> filelock pnplist.slotlock failed...");
        }
        ReleaseRun();
    }
    if (u32RunLength < u32Needed)
    {
        // Too short a run at the end of the file is given up rather than extended. The whole entry
        // is appended: with 5 slots and 2 needed, the new count is 7 and the entry takes slots 5
        // and 6.
        ReleaseRun();
        const uint32_t u32NewCount = m_ulSlotCount + u32Needed;
        // The same limit makes FileRead refuse a file, so growing past it would shut out every
        // reader that uses this limit.
        if (u32NewCount > OS_PNPLIST_MAXSLOTS)
        {
            OSLOG(1, "usbpnp>>> pnp.list is full...%u", (unsigned)m_ulSlotCount);
            return OS_STS_OVERFLOW;
        }
        if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u32NewCount * (m_ulSlotSize + 1)) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> SetFilePointer64 failed...");
            return OS_STS_FAILURE;
        }
        if (m_posfile->SetEndOfFile() != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> SetEndOfFile failed...");
            return OS_STS_FAILURE;
        }
        try
        {
            m_vecSlots.resize((uint64_t)u32NewCount * m_ulSlotSize + s_u32Spare, 0);
        }
        catch (...)
        {
            OSLOG(1, "usbpnp>>> OsMemAlloc failed...");
            return OS_STS_OVERFLOW;
        }
        u32RunStart = m_ulSlotCount;
        m_ulSlotCount = u32NewCount;
        for (uint32_t k = 0; k < u32Needed; k++)
        {
            const EOSSTS eosstsLock = SlotLock(u32RunStart + k, 0);
            if (eosstsLock != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> SlotLock failed...");
                // Only the first k locks were obtained, so the run is cut to that length before it
                // is released.
                u32RunLength = k;
                ReleaseRun();
                return eosstsLock;
            }
        }
        u32RunLength = u32Needed;
    }
    // The address is taken only now because growing the copy may have moved it.
    char *pRun = m_vecSlots.data() + (uint64_t)u32RunStart * m_ulSlotSize;
    // Clearing the whole run first makes the padding after the text zero, so writing full slots
    // also wipes remains of an earlier entry.
    memset(pRun, 0, (uint64_t)u32Needed * m_ulSlotSize);
    memcpy(pRun, a_szEntry, u64Length);
    for (uint32_t k = 0; k < u32Needed; k++)
    {
        EOSSTS eossts = WriteSlot(u32RunStart + k, pRun + (uint64_t)k * m_ulSlotSize, m_ulSlotSize);
        if (eossts != OS_STS_SUCCESS)
        {
            // Slots already written keep their text but lose their locks, so they count as left
            // behind and the next FileRead can clear them.
            ReleaseRun();
            return eossts;
        }
    }
    // Blanking the copy, but not the file, makes the next FileRead find the entry where the
    // previous copy has nothing. A comparison made by that read therefore sees the object's own
    // entry as new.
    if (!a_blKeep)
    {
        memset(pRun, 0, (uint64_t)u32Needed * m_ulSlotSize);
    }
    // Ownership is recorded only after every slot is written. From here on the locks are held
    // until RemoveLocked gives them back.
    m_ulOwnSlot = u32RunStart;
    m_ulOwnSlotCount = u32Needed;
    if (a_pu32Slot)
    {
        *a_pu32Slot = u32RunStart;
    }
    m_posfile->Flush();
    return OS_STS_SUCCESS;
}

// Gives up the own slots and blanks them in the file; the copy in memory is not touched. The
// caller must hold the file lock: each slot is unlocked before it is zeroed, and without that lock
// another process could claim it in between and have its new entry wiped. A failed write is only
// logged, and ownership ends all the same.
void COsUsbPnpList::RemoveLocked()
{
    std::vector<char> vecZero(m_ulSlotSize, 0);
    for (uint32_t k = 0; k < m_ulOwnSlotCount; k++)
    {
        SlotUnlock(m_ulOwnSlot + k, 0);
        if (WriteSlot(m_ulOwnSlot + k, vecZero.data(), m_ulSlotSize) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Write failed...");
        }
    }
    m_posfile->Flush();
    m_ulOwnSlot = 0;
    m_ulOwnSlotCount = 0;
}

void COsUsbPnpList::Remove()
{
    if (!m_ulOwnSlot)
    {
        return;
    }
    // If the lock is not obtained the entry stays as it is and remains owned. Once its locks are
    // gone, another process's FileRead can clear it.
    if (FileLock() != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Lock failed...");
        return;
    }
    RemoveLocked();
    FileUnlock();
}

// Has two uses. With a_blOwnEntry it fills the result from the object's own entry and ignores the
// key; otherwise it looks for an entry that matches the key. A failed lock and a failed read are
// both returned as OS_STS_BUSY.
EOSSTS COsUsbPnpList::Find(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfindKey, bool a_blOwnEntry)
{
    OSLOG(4, "usbpnp>>> Find: enter...");
    if (FileLock() != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Find: exit (FileLock failed)...");
        return OS_STS_BUSY;
    }
    if (FileRead(false) != OS_STS_SUCCESS)
    {
        FileUnlock();
        OSLOG(1, "usbpnp>>> Find: exit (FileRead failed)...");
        return OS_STS_BUSY;
    }
    if (a_blOwnEntry)
    {
        if (a_posusbinfo)
        {
            memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
            OsUsbFind *p = &a_posusbinfo->osusbfind;
            const std::string strEntry = EntryIn(m_vecSlots, m_ulSlotCount, m_ulSlotSize, m_ulOwnSlot);
            SStrCpy(p->szDevicefilename, sizeof(p->szDevicefilename), Tag(strEntry, "devicefilename", 31).c_str());
            SStrCpy(p->szMdnsName, sizeof(p->szMdnsName), Tag(strEntry, "mdnsname").c_str());
            SStrCpy(p->szIpDns, sizeof(p->szIpDns), Tag(strEntry, "ipdns").c_str());
            p->lAdapterIndex = atoi(Tag(strEntry, "adapterindex").c_str());
            // The mask keeps the low 16 bits, here and in the search below, so both sides are
            // compared as 16-bit numbers.
            p->lVid = (int32_t)(StrHexToU32(Tag(strEntry, "vid").c_str()) & 0xFFFF);
            p->lPid = (int32_t)(StrHexToU32(Tag(strEntry, "pid").c_str()) & 0xFFFF);
            SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), Tag(strEntry, "serialnumber").c_str());
            p->eosusbtls = (EOSUSBTLS)TlsOf(Tag(strEntry, "tls"));
        }
        FileUnlock();
        return OS_STS_SUCCESS;
    }
    bool blMatched = false;
    const OsUsbFind *k = a_posusbfindKey;
    // The block tag limits the search to entries of the key's connection kind. A null key or
    // another kind leaves it null, so the loop does not run and the result is not found.
    const char *szBlock = !k ? nullptr
                          : k->eosusbwire == OS_USBWIRE_USB ? "<usb>"
                          : k->eosusbwire == OS_USBWIRE_ETHER ? "<ether>"
                          : k->eosusbwire == OS_USBWIRE_WIFI ? "<wifi>"
                          : k->eosusbwire == OS_USBPIPE_STATICIP ? "<staticip>"
                                                                  : nullptr;
    for (uint32_t j = 1; szBlock && j < m_ulSlotCount; j++)
    {
        const std::string strEntry = GetEntry(j);
        if (strEntry.empty() || strEntry.find(szBlock) == std::string::npos)
        {
            continue;
        }
        const int32_t lAdapter = atoi(Tag(strEntry, "adapterindex").c_str());
        const int32_t lVid = (int32_t)(StrHexToU32(Tag(strEntry, "vid").c_str()) & 0xFFFF);
        const int32_t lPid = (int32_t)(StrHexToU32(Tag(strEntry, "pid").c_str()) & 0xFFFF);
        const std::string strSerial = Tag(strEntry, "serialnumber");
        // An adapter index of 0 on either side fits any index: entry 0 matches key 3, while entry
        // 2 does not. Vendor and product numbers must be equal in every case.
        if (!(lAdapter == 0 || k->lAdapterIndex == 0 || lAdapter == k->lAdapterIndex) || lVid != k->lVid || lPid != k->lPid)
        {
            continue;
        }
        // Serial numbers can rule an entry out only when both sides have one; a missing serial
        // number on either side is accepted.
        if (!strSerial.empty() && k->szSerialNumber[0] && strSerial != k->szSerialNumber)
        {
            continue;
        }
        // Entries marked as ad hoc must also agree on network adapter and network name. The name
        // is compared in its hex form, so a name given only as text is converted first; the
        // adapter id ignores letter case.
        if (Tag(strEntry, "ssidadhoc") == "true")
        {
            OsUsbSsid osusbssid;
            memset(&osusbssid, 0, sizeof(osusbssid));
            const std::string strHex = Tag(strEntry, "ssidnamehex", 64);
            if (!strHex.empty())
            {
                OsUsbSsidFromHex(&osusbssid, strHex.c_str());
            }
            else
            {
                OsUsbSsidFromText(&osusbssid, Tag(strEntry, "ssidname", 32).c_str());
            }
            if (strcasecmp(Tag(strEntry, "nicguid", 63).c_str(), k->szNicGuid) != 0 || strcmp(osusbssid.szSsidHex, k->osusbssid.szSsidHex) != 0)
            {
                continue;
            }
        }
        blMatched = true;
    }
    FileUnlock();
    if (!blMatched)
    {
        OSLOG(4, "usbpnp>>> Find: exit (not found)...");
        return OS_STS_FILE_NOTFOUND;
    }
    if (a_posusbinfo)
    {
        // The caller's key is copied back, not the fields of the entry found. A match implies that
        // the key is not null.
        memcpy(&a_posusbinfo->osusbfind, k, sizeof(OsUsbFind));
        a_posusbinfo->lState = 2;
        a_posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    }
    OSLOG(4, "usbpnp>>> Find: exit (success)...");
    return OS_STS_SUCCESS;
}

// Returns the first slot whose vendor, product and serial number equal those in the given device
// text, or 0 for a null argument, a failure or no match; 0 cannot be a device because it is the
// header. The slot may be freed and reused once the file is unlocked.
uint32_t COsUsbPnpList::GetSlot(const char *a_szDevice)
{
    if (!a_szDevice)
    {
        return 0;
    }
    const std::string strDevice(a_szDevice);
    const std::string strVid = Tag(strDevice, "vid"), strPid = Tag(strDevice, "pid"), strSerial = Tag(strDevice, "serialnumber");
    if (FileLock() != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileLock failed)...");
        return 0;
    }
    if (FileRead(false) != OS_STS_SUCCESS)
    {
        FileUnlock();
        OSLOG(1, "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileRead failed)...");
        return 0;
    }
    uint32_t u32Slot = 0;
    for (uint32_t j = 1; j < m_ulSlotCount && !u32Slot; j++)
    {
        const std::string strEntry = GetEntry(j);
        // The tags are compared as text, unlike the numbers in Find: the same vendor number with
        // other letter case or leading zeros does not match. A tag missing on both sides counts as
        // equal.
        if (!strEntry.empty() && Tag(strEntry, "vid") == strVid && Tag(strEntry, "pid") == strPid && Tag(strEntry, "serialnumber") == strSerial)
        {
            u32Slot = j;
        }
    }
    FileUnlock();
    if (u32Slot)
    {
        OSLOG(4, "usbpnp>>> COsUsbPnpList::GetSlot: exit (success)...%u", (unsigned)u32Slot);
    }
    else
    {
        OSLOG(4, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
    }
    return u32Slot;
}

// A device file name is available when some entry lists it as its own and no entry claims it as a
// resource. OS_STS_BUSY stands for a claimed name and also for a failed lock or read, so callers
// cannot tell these apart.
EOSSTS COsUsbPnpList::IsResourceAvailable(const char *a_szDevicefilename)
{
    if (FileLock() != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> IsResourceAvailable: exit (FileLock failed)...");
        return OS_STS_BUSY;
    }
    if (FileRead(false) != OS_STS_SUCCESS)
    {
        FileUnlock();
        OSLOG(1, "usbpnp>>> IsResourceAvailable: exit (FileRead failed)...");
        return OS_STS_BUSY;
    }
    const std::string strName = a_szDevicefilename ? a_szDevicefilename : "";
    bool blListed = false, blClaimed = false;
    // All slots are visited, since the entry that claims the name may come before or after the one
    // that lists it.
    for (uint32_t j = 1; j < m_ulSlotCount; j++)
    {
        const std::string strEntry = GetEntry(j);
        if (strEntry.empty())
        {
            continue;
        }
        blListed = blListed || Tag(strEntry, "devicefilename", 255) == strName;
        blClaimed = blClaimed || Tag(strEntry, "resourcedevicefilename", 255) == strName;
    }
    FileUnlock();
    if (!blListed)
    {
        OSLOG(4, "usbpnp>>> IsResourceAvailable: exit (not found)...");
        return OS_STS_FILE_NOTFOUND;
    }
    if (blClaimed)
    {
        OSLOG(4, "usbpnp>>> IsResourceAvailable: exit (busy)...");
        return OS_STS_BUSY;
    }
    OSLOG(4, "usbpnp>>> IsResourceAvailable: exit (success)...");
    return OS_STS_SUCCESS;
}

// Fills the buffer with a change document, or leaves it empty when there is nothing to tell, which
// is also a success. Callers must therefore look at the buffer as well as the status.
EOSSTS COsUsbPnpList::FileChanged(char *a_szBuffer, uint64_t a_u64Size, bool a_blAllDevices, bool a_blQuiet)
{
    if (!a_szBuffer || !a_u64Size)
    {
        OSLOG(1, "usbpnp>>> bad argument...");
        return OS_STS_FAILURE;
    }
    a_szBuffer[0] = 0;
    uint64_t u64Access = 0, u64Write = 0;
    // An unchanged write time ends the call without taking the file lock. A request for all
    // devices skips this test, as it can list entries that were there before.
    if (!a_blAllDevices)
    {
        if (m_posfile->GetFileTimes(&u64Access, &u64Write) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> GetFileTimes failed...");
            return OS_STS_FAILURE;
        }
        if (u64Write == m_ftLastWrite)
        {
            return OS_STS_SUCCESS;
        }
    }
    if (!a_blQuiet)
    {
        OSLOG(4, "usbpnp>>> pnp.list update detected, trying to get a lock...");
    }
    EOSSTS eossts = FileLock();
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Lock failed...");
        return eossts;
    }
    if (!a_blQuiet)
    {
        OSLOG(4, "usbpnp>>> lock succeeded...");
    }
    eossts = FileCompare(a_szBuffer, a_u64Size, a_blAllDevices);
    if (eossts == OS_STS_SUCCESS)
    {
        // The time is read again after the comparison and still under the lock, so it covers
        // writes made by the sweep in FileRead. It is stored only after success; after a failure
        // the next call goes through the comparison again.
        if (m_posfile->GetFileTimes(&u64Access, &u64Write) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> GetFileTimes failed...");
            eossts = OS_STS_FAILURE;
        }
        else
        {
            m_ftLastWrite = u64Write;
        }
    }
    FileUnlock();
    return eossts;
}

// Compares the previous and current copy slot by slot and sorts the differences into events,
// removals and additions, then writes them as one document. The first loop starts from entries
// that were there, the second from entries that are there now. m_abReported remembers by slot what
// has been listed across calls. The caller holds the file lock and has emptied the buffer.
EOSSTS COsUsbPnpList::FileCompare(char *a_szBuffer, uint64_t a_u64Size, bool a_blAllDevices)
{
    EOSSTS eossts = FileRead(false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> FileRead failed...");
        return eossts;
    }
    // The larger count covers slots that exist in only one copy; in the other they read as empty.
    const uint32_t u32Count = std::max(m_ulSlotCount, m_ulSlotCountPrevious);
    std::vector<std::string> vecPrev(u32Count), vecCur(u32Count);
    for (uint32_t j = 1; j < u32Count; j++)
    {
        vecPrev[j] = EntryIn(m_vecSlotsPrevious, m_ulSlotCountPrevious, m_ulSlotSize, j);
        vecCur[j] = EntryIn(m_vecSlots, m_ulSlotCount, m_ulSlotSize, j);
    }
    auto Unchanged = [&](uint32_t j) { return vecPrev[j] == vecCur[j]; };
    std::vector<uint32_t> vecEvents, vecRemoved, vecAdded;
    std::vector<std::string> vecRemovedId, vecAddedId;
    auto Push = [&](std::vector<uint32_t> &a_vec, uint32_t j, const char *a_szWhat) {
        // A full list drops further changes with a log line. The result tells the loops whether to
        // go on and mark the slot as reported.
        if (a_vec.size() >= OS_PNPLIST_MAXCHANGES)
        {
            OSLOG(1, "usbpnp>>> Overflowed the %s buffer...", a_szWhat);
            return false;
        }
        a_vec.push_back(j);
        return true;
    };
    // An unchanged slot that lists a device of this identity.
    auto ListedUnchanged = [&](const std::string &a_strId) {
        for (uint32_t k = 1; k < u32Count; k++)
        {
            if (Unchanged(k) && IsEntry(vecCur[k]) && Identity(vecCur[k]) == a_strId)
            {
                return true;
            }
        }
        return false;
    };
    std::vector<bool> vecIsEvents(u32Count, false);
    for (uint32_t j = 1; j < u32Count; j++)
    {
        const std::string &strPrev = vecPrev[j];
        const std::string &strCur = vecCur[j];
        if (!IsEntry(strPrev) || strPrev == strCur)
        {
            continue;
        }
        // A changed slot counts as a removal of its old entry unless only its events part differs.
        // The tests below find that out by comparing the text in front of the events.
        bool blCandidate = true;
        if (!strCur.empty())
        {
            const bool blPrevEvents = strPrev.find("<events>") != std::string::npos;
            const bool blCurEvents = strCur.find("<events>") != std::string::npos;
            // Both entries have events and are equal up to that tag, so the same device has new
            // events.
            if (blPrevEvents && blCurEvents && Before(strPrev, "<events>") == Before(strCur, "<events>"))
            {
                blCandidate = false;
                if (Push(vecEvents, j, "events"))
                {
                    vecIsEvents[j] = true;
                    if (j < OS_PNPLIST_MAXSLOTS)
                    {
                        m_abReported[j] = 1;
                    }
                }
            }
            else if (!blPrevEvents && blCurEvents && Before(strCur, "<events>") == Before(strPrev, "</device>"))
            {
                blCandidate = false;
                if (Push(vecEvents, j, "events"))
                {
                    vecIsEvents[j] = true;
                    if (j < OS_PNPLIST_MAXSLOTS)
                    {
                        m_abReported[j] = 1;
                    }
                }
            }
            else if (blPrevEvents && !blCurEvents && Before(strPrev, "<events>") == Before(strCur, "</device>"))
            {
                blCandidate = false;
            }
        }
        if (!blCandidate)
        {
            continue;
        }
        const std::string strId = Identity(strPrev);
        if (strId.empty())
        {
            OSLOG(1, "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>", strPrev.c_str());
            continue;
        }
        // A device listed in slots 2 and 5 is not gone when slot 2 is cleared and slot 5 is
        // unchanged.
        if (ListedUnchanged(strId))
        {
            continue;
        }
        bool blDuplicate = false;
        for (const std::string &str : vecRemovedId)
        {
            blDuplicate = blDuplicate || str == strId;
        }
        // Several slots that lose the same device give one removal.
        if (blDuplicate || !Push(vecRemoved, j, "removal"))
        {
            continue;
        }
        vecRemovedId.push_back(strId);
        // Clearing the mark allows a later entry in this slot to be listed again.
        if (j < OS_PNPLIST_MAXSLOTS)
        {
            m_abReported[j] = 0;
        }
    }
    for (uint32_t i = 1; i < u32Count; i++)
    {
        if (!IsEntry(vecCur[i]) || vecIsEvents[i])
        {
            continue;
        }
        const bool blUnchanged = Unchanged(i);
        // The mark counts only while the slot is unchanged, since it belongs to the slot number
        // and not to a device. Requests for all devices are filtered here too, so they leave out
        // entries already listed.
        if (blUnchanged && i < OS_PNPLIST_MAXSLOTS && m_abReported[i])
        {
            continue;
        }
        const std::string strId = Identity(vecCur[i]);
        if (strId.empty())
        {
            OSLOG(1, "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>", vecCur[i].c_str());
            continue;
        }
        // An unchanged slot finds itself in this search, so without a_blAllDevices only changed
        // slots get past it. With a_blAllDevices the search is skipped, which lets older entries
        // not yet listed through.
        if (!a_blAllDevices && ListedUnchanged(strId))
        {
            continue;
        }
        bool blDuplicate = false;
        for (const std::string &str : vecAddedId)
        {
            blDuplicate = blDuplicate || str == strId;
        }
        if (blDuplicate || !Push(vecAdded, i, "addition"))
        {
            continue;
        }
        vecAddedId.push_back(strId);
        if (i < OS_PNPLIST_MAXSLOTS)
        {
            m_abReported[i] = 1;
        }
    }
    if (vecEvents.empty() && vecRemoved.empty() && vecAdded.empty())
    {
        return OS_STS_SUCCESS;
    }
    std::string strDoc = "<pnpchange>\n";
    bool blWritten = false;
    auto Emit = [&](const std::string &a_strEntry, const char *a_szPnp) {
        // Cuts off the 8 characters of the opening device tag, so that the pnp tag can be put
        // right after a new one. Both lists hold only slots that passed IsEntry, so the tag is
        // there.
        const std::string strRest = a_strEntry.substr(8);
        if (a_blAllDevices)
        {
            strDoc += std::string("<device><pnp>") + a_szPnp + "</pnp>" + strRest;
            blWritten = true;
        }
        else if (a_strEntry.find("<devicetype>flatbed") != std::string::npos)
        {
            std::string strWrapped = strRest;
            // The search runs from the end because the resource element has to close just before
            // the last closing device tag; 9 is the length of that tag.
            const size_t pos = strWrapped.rfind("</device>");
            if (pos != std::string::npos)
            {
                strWrapped.replace(pos, 9, "</resource></device>");
            }
            strDoc += std::string("<device><pnp>") + a_szPnp + "</pnp><resource>" + strWrapped;
            blWritten = true;
        }
    };
    // Removals come before additions, so a device whose entry was replaced in its slot is
    // announced as removed first and then as added.
    for (uint32_t j : vecRemoved)
    {
        Emit(vecPrev[j], "removed");
    }
    for (uint32_t i : vecAdded)
    {
        Emit(vecCur[i], "added");
    }
    for (uint32_t j : vecEvents)
    {
        strDoc += "<device><pnp>events</pnp>" + vecCur[j].substr(8);
        blWritten = true;
    }
    strDoc += "</pnpchange>";
    // The lists may hold changes of which none was written; the buffer then stays empty rather
    // than receiving an empty frame.
    if (!blWritten)
    {
        return OS_STS_SUCCESS;
    }
    // The terminator needs its own byte: a document of 99 characters requires a buffer of 100. One
    // that does not fit is refused whole, never cut.
    if (strDoc.size() + 1 > a_u64Size)
    {
        OSLOG(1, "usbpnp>>> the change document does not fit...%llu", (unsigned long long)strDoc.size());
        return OS_STS_OVERFLOW;
    }
    memcpy(a_szBuffer, strDoc.c_str(), strDoc.size() + 1);
    OSLOG(4, "usbpnp>>> pnpchange: %s", a_szBuffer);
    return OS_STS_SUCCESS;
}

// Replaces the events part of the entry at a slot, leaving the text before it and the slot's lock
// as they are. The slot need not be the object's own. A slot without a closing device tag is not
// written, and the call still succeeds.
EOSSTS COsUsbPnpList::UpdateSlot(uint32_t a_u32Slot, const char *a_szEvents)
{
    if (a_u32Slot == 0)
    {
        OSLOG(1, "usbpnp>>> Trying to update slot 0...");
        return OS_STS_FAILURE;
    }
    if (FileLock() != OS_STS_SUCCESS || FileRead(false) != OS_STS_SUCCESS)
    {
        FileUnlock();
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    const std::string strEntry = EntryIn(m_vecSlots, m_ulSlotCount, m_ulSlotSize, a_u32Slot);
    const size_t posEnd = strEntry.find("</device>");
    if (posEnd != std::string::npos)
    {
        const size_t posEvents = strEntry.find("<events>");
        // The text is cut at the events tag if there is one before the closing tag, otherwise at
        // the closing tag. Null events thus remove the old ones. New events must bring their own
        // tag to be found by the next update.
        std::string strNew = strEntry.substr(0, posEvents != std::string::npos && posEvents < posEnd ? posEvents : posEnd);
        strNew += a_szEvents ? a_szEvents : "";
        strNew += "</device>";
        // The new entry and its terminator must fit into one slot: with 1024 bytes that is at most
        // 1023 characters. Longer text would reach into the next slot's lock area.
        if (strNew.size() + 1 > m_ulSlotSize)
        {
            OSLOG(1, "usbpnp>>> Write failed...%d", (int)a_u32Slot);
            eossts = OS_STS_FAILURE;
        }
        else if (SlotSetPointer(a_u32Slot) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> SlotSetPointer failed...%d", (int)a_u32Slot);
            // The terminator is written along with the text, so remains of a longer old entry
            // behind it are not read as part of the new one.
            eossts = OS_STS_FAILURE;
        }
        else if (m_posfile->Write(strNew.c_str(), (uint32_t)strNew.size() + 1) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Write failed...%d", (int)a_u32Slot);
            eossts = OS_STS_FAILURE;
        }
        else if (m_posfile->Flush() != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Flush failed...%d", (int)a_u32Slot);
            eossts = OS_STS_FAILURE;
        }
    }
    FileUnlock();
    return eossts;
}

// Lists the serial numbers from the copy in memory; it neither locks nor reads the file, so the
// result is as old as the last FileRead.
EOSSTS COsUsbPnpList::GetSerialNumbers(char *a_szBuffer, uint64_t a_u64Size)
{
    if (!a_szBuffer || !a_u64Size)
    {
        return OS_STS_SUCCESS;
    }
    memset(a_szBuffer, 0, a_u64Size);
    uint64_t u64At = 0;
    for (uint32_t j = 1; j < m_ulSlotCount; j++)
    {
        const std::string strEntry = GetEntry(j);
        if (strEntry.empty())
        {
            continue;
        }
        const std::string strSerial = Tag(strEntry, "serialnumber");
        // The 2 leaves room for this string's terminator and for the empty string that ends the
        // list. A1 and B2 need 3 + 3 + 1 = 7 bytes. The first number that does not fit ends the
        // list, and the call still returns success.
        if (u64At + strSerial.size() + 2 > a_u64Size)
        {
            break;
        }
        memcpy(a_szBuffer + u64At, strSerial.c_str(), strSerial.size() + 1);
        u64At += strSerial.size() + 1;
    }
    return OS_STS_SUCCESS;
}

// Watches the list through a second COsFile, separate from the one used for reading and locking,
// under the name the open file reports. One monitor can run at a time. After a failure the second
// object is deleted again.
EOSSTS COsUsbPnpList::MonitorStart(OsFileMonitorCallback a_pfnCallback, void *a_pvContext)
{
    if (!m_posfile)
    {
        OSLOG(1, "usbpnp>>> no pnp.list file object...");
        return OS_STS_FAILURE;
    }
    if (m_posfilemonitor)
    {
        OSLOG(1, "usbpnp>>> pnp.list file monitor is already running...");
        return OS_STS_FAILURE;
    }
    m_posfilemonitor = OsMemNew(COsFile);
    if (!m_posfilemonitor)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    char szName[OS_PATH_SIZE];
    if (m_posfile->GetName(szName, sizeof(szName)) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> GetName failed...");
        OsMemDelete(m_posfilemonitor);
        return OS_STS_FAILURE;
    }
    if (m_posfilemonitor->MonitorStart("COsUsbPnpList::MonitorStart(pnp.list)", szName, a_pfnCallback, a_pvContext) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> MonitorStart failed...");
        OsMemDelete(m_posfilemonitor);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

void COsUsbPnpList::MonitorStop()
{
    if (m_posfilemonitor)
    {
        // The monitor is stopped before its object is deleted.
        m_posfilemonitor->MonitorStop();
        OsMemDelete(m_posfilemonitor);
    }
}
