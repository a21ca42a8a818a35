// The shared slot file "pnp.list": every process that holds a device publishes
// a description of it there for as long as it lives.
//
// The file is a sequence of records, each a lock area of locksize bytes and a
// data area of slotsize bytes. Record 0 holds the header; slots 1 and up hold
// entries, pnp-form "<device>" fragments spread over consecutive slots. A
// slot's first lock byte stays locked by the writer of its entry: a slot whose
// lock can be taken belongs to a process that has gone and is wiped by the
// next reader. Every read and write holds the whole-file lock (byte 0).
//
// A file is refused when it holds more than 528 slots, and a header whose slot
// size lies outside 512 to 65,536 or whose lock size lies outside 8 to 4,096;
// an entry spans at most 8 slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os_cosfile.h"
#include "os_cosusb_records.h"

#define OS_PNPLIST_MAXSLOTS 528
#define OS_PNPLIST_MAXENTRYSLOTS 8
#define OS_PNPLIST_SLOTSIZE 4096
#define OS_PNPLIST_LOCKSIZE 8
#define OS_PNPLIST_MINSLOTSIZE 512
#define OS_PNPLIST_MAXSLOTSIZE 65536
#define OS_PNPLIST_MINLOCKSIZE 8
#define OS_PNPLIST_MAXLOCKSIZE 4096
// The change lists of one compare hold at most this many slots each.
#define OS_PNPLIST_MAXCHANGES 256

class COsUsbPnpList
{
public:
    // Opens (or makes) "pnp.list" of RootCommonDirectoryShared and, with an
    // entry text, adds it; null when the file cannot be opened, the entry
    // cannot be added or the first read fails.
    static COsUsbPnpList *Create(void *a_posusb, const char *a_szEntry, const char *a_szText);
    ~COsUsbPnpList();
    COsUsbPnpList(const COsUsbPnpList &) = delete;
    COsUsbPnpList &operator=(const COsUsbPnpList &) = delete;

    EOSSTS Add(const char *a_szEntry, uint32_t *a_pu32Slot, bool a_blKeep);
    EOSSTS FileAddEntry(const char *a_szEntry, uint32_t *a_pu32Slot, bool a_blKeep);
    void Remove();
    // 0 found, 257 not found, 4 lock or read failure.
    EOSSTS Find(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfindKey, bool a_blOwnEntry);
    uint32_t GetSlot(const char *a_szDevice);
    // 0 available, 4 busy or failure, 257 not listed.
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    // 0 with the change document (empty when nothing is to report).
    EOSSTS FileChanged(char *a_szBuffer, uint64_t a_u64Size, bool a_blAllDevices, bool a_blQuiet);
    EOSSTS MonitorStart(OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    void MonitorStop();
    EOSSTS UpdateSlot(uint32_t a_u32Slot, const char *a_szEvents);
    EOSSTS GetSerialNumbers(char *a_szBuffer, uint64_t a_u64Size);
    EOSSTS FileLock();
    void FileUnlock();
    // 0; 1 bad header or too many slots; 2 memory; or a file status.
    EOSSTS FileRead(bool a_blKeep);
    EOSSTS FileCompare(char *a_szBuffer, uint64_t a_u64Size, bool a_blAllDevices);
    EOSSTS SlotLock(uint32_t a_u32Slot, uint32_t a_u32Offset);
    void SlotUnlock(uint32_t a_u32Slot, uint32_t a_u32Offset);
    EOSSTS SlotSetPointer(uint32_t a_u32Slot);

    uint32_t GetSlotCount() const { return m_ulSlotCount; }
    uint32_t GetOwnSlot() const { return m_ulOwnSlot; }
    uint32_t GetOwnSlotCount() const { return m_ulOwnSlotCount; }
    const char *GetText() const { return m_pszText; }
    // The entry that starts at a slot of the current copy, bounded to the
    // slots it may span; empty when none starts there.
    std::string GetEntry(uint32_t a_u32Slot) const;

    // Only Create makes a usable object.
    COsUsbPnpList(void *a_posusb, const char *a_szText);

private:
    bool Construct(const char *a_szEntry);
    void RemoveLocked();
    bool IsOwnSlot(uint32_t a_u32Slot) const;
    uint64_t LockOffset(uint32_t a_u32Slot) const;
    uint64_t DataOffset(uint32_t a_u32Slot) const;
    EOSSTS WriteSlot(uint32_t a_u32Slot, const char *a_pchData, uint32_t a_u32Bytes);

    void *m_posusb;
    COsFile *m_posfile;
    bool m_bProtectedMode;
    COsFile *m_posfilemonitor;
    std::vector<char> m_vecSlots;
    std::vector<char> m_vecSlotsPrevious;
    uint8_t m_abReported[OS_PNPLIST_MAXSLOTS];
    uint64_t m_ftLastWrite;
    uint32_t m_ulSlotCount;
    uint32_t m_ulSlotCountPrevious;
    uint32_t m_ulVersion;
    uint32_t m_ulSlotSize;
    uint32_t m_ulLockSize;
    uint32_t m_ulOwnSlot;
    uint32_t m_ulOwnSlotCount;
    char *m_pszText;
    int32_t m_ulLockTimeout;
};
