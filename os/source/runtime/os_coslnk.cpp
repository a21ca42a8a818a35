// The chunked list.
#include "os_coslnk.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace
{
// A node: next pointer, in-use word, then the item's bytes.
struct OsLnkNode
{
    OsLnkNode *m_posnext;
    // 0 marks a free slot. The searches look at this word alone, so zeroing a node's bytes is what
    // frees it.
    uint64_t m_u64InUse;
};
// The fixed distance between a node's address and the item address callers receive.
const uint32_t OSLNK_NODEHEADER = sizeof(OsLnkNode);

inline uint8_t *NodeItem(OsLnkNode *a_posnode)
{
    return reinterpret_cast<uint8_t *>(a_posnode) + OSLNK_NODEHEADER;
}

// Works only for addresses the list itself handed out; a caller's own copy of an item has no
// header in front of it.
inline OsLnkNode *ItemNode(const void *a_pvItem)
{
    return reinterpret_cast<OsLnkNode *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(a_pvItem)) - OSLNK_NODEHEADER);
}
} // namespace

// Compares raw bytes, padding included, so struct items should be zeroed before they are filled.
// The -999 for a null argument is simply not 0, so it counts as no match.
int OsLnkCompareDefault(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize)
{
    if (!a_pvItem || !a_pvKey)
    {
        return -999;
    }
    return memcmp(a_pvItem, a_pvKey, a_u32ItemSize);
}

// Items sit in chunks that never move, so an item's address stays valid while the list grows; only
// the table of chunk pointers is replaced. List order lives in the node links and has nothing to
// do with slot order. The helpers below take no lock and rely on the caller for it.
class COsLnkImpl
{
public:
    uint32_t m_u32ItemSize;
    // Item size and node header, rounded up to 8 so every node's pointer is aligned.
    uint32_t m_u32NodeSize;
    uint32_t m_u32NodesPerChunk;
    OsLnkNode *m_posnodeHead;
    // Set by GetFirst to the second node and moved on when Remove takes that node. GetNext follows
    // the item's own link instead.
    OsLnkNode *m_posnodeCursor;
    uint32_t m_u32Chunks;
    // Null until the first addition; afterwards the first m_u32Chunks entries are in use.
    uint8_t **m_ppu8Chunks;
    OsLnkCompareFunction m_pfnCompare;
    // Can stay held after a call returns: AddAndLock, GetFirst and Find leave it to the caller to
    // end with Unlock.
    OsSpinLock m_u64Lock;
    char m_szOwnerFunction[256];
    char m_szOwnerFile[512];
    int m_iOwnerLine;
    // 0 when no owner is recorded, which is what GetLockOwner tests.
    uint64_t m_u64OwnerThreadId;

    // False after the constructor refused a zero size. AddAndLock checks it first, so NodeAt never
    // divides by zero nodes per chunk.
    bool Usable() const { return m_u32ItemSize && m_u32NodesPerChunk; }
    // Tells that some thread holds the lock, not that the calling one does.
    bool IsLocked() const { return __atomic_load_n(&m_u64Lock, __ATOMIC_RELAXED) != 0; }

    OsLnkNode *NodeAt(uint64_t a_u64Index) const
    {
        // With 32 nodes per chunk, index 70 is slot 6 of chunk 2. The index must be below chunks
        // times nodes per chunk.
        uint8_t *pu8Chunk = m_ppu8Chunks[a_u64Index / m_u32NodesPerChunk];
        return reinterpret_cast<OsLnkNode *>(pu8Chunk + (a_u64Index % m_u32NodesPerChunk) * (uint64_t)m_u32NodeSize);
    }

    uint64_t ChunkBytes() const { return (uint64_t)m_u32NodeSize * m_u32NodesPerChunk; }

    OsLnkNode *FindFreeNode() const
    {
        const uint64_t u64Nodes = (uint64_t)m_u32Chunks * m_u32NodesPerChunk;
        // A linear search, so an addition gets slower as the list fills; freed low slots are
        // reused first.
        for (uint64_t u64 = 0; u64 < u64Nodes; u64++)
        {
            OsLnkNode *posnode = NodeAt(u64);
            if (posnode->m_u64InUse == 0)
            {
                return posnode;
            }
        }
        return nullptr;
    }

    // One more chunk at the end of the table; the list stays as it was when
    // either block cannot be had.
    bool AddChunk()
    {
        // The new chunk must arrive zeroed, as OsMemAlloc's calloc delivers it, because its nodes
        // count as free only with an in-use word of 0.
        uint8_t *pu8Chunk = static_cast<uint8_t *>(OsMemAlloc(ChunkBytes(), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "COsLnk chunk"));
        if (!pu8Chunk)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return false;
        }
        uint8_t **ppu8Table = static_cast<uint8_t **>(OsMemAlloc((m_u32Chunks + 2ull) * sizeof(uint8_t *), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "COsLnk table"));
        if (!ppu8Table)
        {
            OSLOG(64, "OsMemAlloc failed...");
            OsMemFree(pu8Chunk, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
            return false;
        }
        if (m_ppu8Chunks)
        {
            // Only chunk addresses are copied; nodes stay where they are, so links and item
            // pointers held by callers remain good.
            memcpy(ppu8Table, m_ppu8Chunks, m_u32Chunks * sizeof(uint8_t *));
            OsMemFree(m_ppu8Chunks, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
        ppu8Table[m_u32Chunks] = pu8Chunk;
        m_ppu8Chunks = ppu8Table;
        m_u32Chunks++;
        return true;
    }

    // The index of the chunk that holds the node on a node boundary, or -1.
    int64_t ChunkOf(const OsLnkNode *a_posnode) const
    {
        const uint8_t *pu8 = reinterpret_cast<const uint8_t *>(a_posnode);
        for (uint32_t u32 = 0; u32 < m_u32Chunks; u32++)
        {
            const uint8_t *pu8Chunk = m_ppu8Chunks[u32];
            if (pu8 >= pu8Chunk && pu8 < pu8Chunk + ChunkBytes() && ((uint64_t)(pu8 - pu8Chunk) % m_u32NodeSize) == 0)
            {
                return u32;
            }
        }
        return -1;
    }

    // Gives back the first wholly free chunk while the others keep more than
    // two free nodes.
    void ReclaimChunk()
    {
        // The last chunk is kept even when it is empty.
        if (m_u32Chunks <= 1)
        {
            return;
        }
        int64_t i64Empty = -1;
        uint64_t u64FreeElsewhere = 0;
        for (uint32_t u32 = 0; u32 < m_u32Chunks; u32++)
        {
            uint32_t u32Free = 0;
            for (uint32_t u32Node = 0; u32Node < m_u32NodesPerChunk; u32Node++)
            {
                u32Free += NodeAt((uint64_t)u32 * m_u32NodesPerChunk + u32Node)->m_u64InUse == 0;
            }
            // Only the first wholly free chunk is the candidate; further ones count as free space
            // elsewhere. With 4 nodes per chunk and 0, 4 and 3 free nodes, the second chunk is the
            // candidate and 3 remain elsewhere, so it goes. With 2 elsewhere it would stay, which
            // keeps alternating additions and removals from allocating and freeing a chunk each
            // time.
            if (i64Empty < 0 && u32Free == m_u32NodesPerChunk)
            {
                i64Empty = u32;
            }
            else
            {
                u64FreeElsewhere += u32Free;
            }
        }
        if (i64Empty < 0 || u64FreeElsewhere <= 2)
        {
            return;
        }
        // The smaller table is obtained before anything is freed, so a failure leaves the list
        // intact with its spare chunk.
        uint8_t **ppu8Table = static_cast<uint8_t **>(OsMemAlloc((m_u32Chunks - 1ull) * sizeof(uint8_t *), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "COsLnk table"));
        if (!ppu8Table)
        {
            OSLOG(1, "OsMemAlloc failed...");
            return;
        }
        uint8_t *pu8Chunk = m_ppu8Chunks[i64Empty];
        uint32_t u32To = 0;
        for (uint32_t u32 = 0; u32 < m_u32Chunks; u32++)
        {
            if ((int64_t)u32 != i64Empty)
            {
                // Later chunks move down one index. Links are addresses, not indexes, so they are
                // unaffected.
                ppu8Table[u32To++] = m_ppu8Chunks[u32];
            }
        }
        OsMemFree(m_ppu8Chunks, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        OsMemFree(pu8Chunk, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        m_ppu8Chunks = ppu8Table;
        m_u32Chunks--;
    }

    void SetOwner(const char *a_szFunction, const char *a_szFile, int a_iLine)
    {
        SStrCpy(m_szOwnerFunction, sizeof(m_szOwnerFunction), a_szFunction);
        SStrCpy(m_szOwnerFile, sizeof(m_szOwnerFile), a_szFile);
        m_iOwnerLine = a_iLine;
        m_u64OwnerThreadId = OsGetCurrentThreadId();
    }

    void ClearOwner()
    {
        m_szOwnerFunction[0] = 0;
        m_szOwnerFile[0] = 0;
        m_iOwnerLine = 0;
        m_u64OwnerThreadId = 0;
    }
};

// A zero size leaves an object that exists but is unusable: additions fail, while searches and
// IsEmpty see an empty list. A null compare function selects the bytewise default.
COsLnk::COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32NodesPerChunk, OsLnkCompareFunction a_pfnCompare)
{
    m_poslnkimpl = OsMemNew(COsLnkImpl);
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return;
    }
    // All zero is the starting state the other methods expect: free lock, no head, no chunks, no
    // owner.
    memset(static_cast<void *>(m_poslnkimpl), 0, sizeof(*m_poslnkimpl));
    if (!a_u32ItemSize || !a_u32NodesPerChunk)
    {
        OSLOG(64, "size is == 0, or chunk is < 32, or we didn't get a compare function...");
        return;
    }
    m_poslnkimpl->m_u32ItemSize = a_u32ItemSize;
    // An item of 20 bytes with a header of 16 makes 36, rounded up to 40. The sum is done in 64
    // bits so the rounding itself cannot wrap.
    m_poslnkimpl->m_u32NodeSize = (uint32_t)(((uint64_t)a_u32ItemSize + OSLNK_NODEHEADER + 7) & ~7ull);
    m_poslnkimpl->m_u32NodesPerChunk = a_u32NodesPerChunk;
    m_poslnkimpl->m_pfnCompare = a_pfnCompare ? a_pfnCompare : OsLnkCompareDefault;
}

// Frees the memory only: items were copied as bytes, so whatever they point to must be released
// beforehand. It waits for the lock, so a thread that still holds it would hang here.
COsLnk::~COsLnk()
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return;
    }
    COsLnkImpl *p = m_poslnkimpl;
    OsSyncSpinLock(&p->m_u64Lock);
    for (uint32_t u32 = 0; u32 < p->m_u32Chunks; u32++)
    {
        OsMemFree(p->m_ppu8Chunks[u32], __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    if (p->m_ppu8Chunks)
    {
        OsMemFree(p->m_ppu8Chunks, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    p->m_ppu8Chunks = nullptr;
    p->m_u32Chunks = 0;
    p->m_posnodeHead = nullptr;
    OsSyncSpinUnlock(&p->m_u64Lock);
    OsMemDelete(m_poslnkimpl);
}

// A tail insertion takes and releases the lock within this call. With an after item or a new head
// the caller must already hold the lock, and this call releases it, even when the insertion fails.
bool COsLnk::Add(const void *a_pvItem, const void *a_pvAfterItem, bool a_blNewHead)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return false;
    }
    void *pvItem = AddAndLock(a_pvItem, a_pvAfterItem, true, a_blNewHead);
    // A failed tail insertion has already given back the lock it took.
    if (pvItem || a_pvAfterItem || a_blNewHead)
    {
        Unlock();
    }
    return pvItem != nullptr;
}

// Returns the address of the stored copy, with the lock still held so the caller can work on it
// before Unlock. On failure it gives back just a lock it took itself.
void *COsLnk::AddAndLock(const void *a_pvItem, const void *a_pvAfterItem, bool a_blLock, bool a_blNewHead)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return nullptr;
    }
    COsLnkImpl *p = m_poslnkimpl;
    if (!p->Usable())
    {
        OSLOG(64, "size is == 0, or chunk is < 32, or we didn't get a compare function...");
        return nullptr;
    }
    // An after item is an address from an earlier locked call, and it is good only if the lock was
    // held ever since; locking again here would therefore spin forever. The same rule is applied
    // to a new head.
    const bool blTakeLock = a_blLock && !a_pvAfterItem && !a_blNewHead;
    if (blTakeLock)
    {
        OsSyncSpinLock(&p->m_u64Lock);
    }
    else if (!p->IsLocked())
    {
        OSLOG(1, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
    }

    // The first free node from the start; a full list grows by one chunk and
    // is searched once more.
    OsLnkNode *posnode = p->FindFreeNode();
    if (!posnode)
    {
        if (!p->AddChunk())
        {
            if (blTakeLock)
            {
                OsSyncSpinUnlock(&p->m_u64Lock);
            }
            return nullptr;
        }
        posnode = p->FindFreeNode();
    }
    if (!posnode)
    {
        OSLOG(64, "poslnk is null...");
        if (blTakeLock)
        {
            OsSyncSpinUnlock(&p->m_u64Lock);
        }
        return nullptr;
    }

    uint8_t *pu8Item = NodeItem(posnode);
    // A null item reserves a slot whose bytes are zero, since new chunks and removed nodes are
    // both cleared; the caller can fill it while the lock is held.
    if (a_pvItem)
    {
        memcpy(pu8Item, a_pvItem, p->m_u32ItemSize);
    }
    posnode->m_posnext = nullptr;
    posnode->m_u64InUse = 1;

    if (!p->m_posnodeHead)
    {
        p->m_posnodeHead = posnode;
    }
    else if (a_blNewHead)
    {
        posnode->m_posnext = p->m_posnodeHead;
        p->m_posnodeHead = posnode;
    }
    else
    {
        // Behind the node whose stored copy is the after item (by address), else at the tail.
        OsLnkNode *posnodeTail = p->m_posnodeHead;
        OsLnkNode *posnodeAfter = nullptr;
        for (OsLnkNode *posnodeWalk = p->m_posnodeHead; posnodeWalk; posnodeWalk = posnodeWalk->m_posnext)
        {
            // Compared by address, not content, so a caller's equal copy is not found and the new
            // item lands at the tail.
            if (a_pvAfterItem && NodeItem(posnodeWalk) == a_pvAfterItem)
            {
                posnodeAfter = posnodeWalk;
                break;
            }
            posnodeTail = posnodeWalk;
        }
        if (!posnodeAfter)
        {
            posnodeAfter = posnodeTail;
        }
        // The new node takes over the successor first. In the other order it would link to itself
        // and the rest of the list would be lost.
        posnode->m_posnext = posnodeAfter->m_posnext;
        posnodeAfter->m_posnext = posnode;
    }
    return pu8Item;
}

// Starts a walk that GetNext continues. With a_blLock the lock is held on return even when the
// list is empty and the result is null, so Unlock is due in both cases. Missing caller details are
// refused before the lock is taken.
void *COsLnk::GetFirst(const char *a_szFunction, const char *a_szFile, int a_iLine, bool a_blLock, bool a_blCheck)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return nullptr;
    }
    COsLnkImpl *p = m_poslnkimpl;
    if (!a_szFunction || !a_szFunction[0] || !a_szFile || !a_szFile[0] || !a_iLine)
    {
        OSLOG(1, "null argument...<%s> <%s> %d", a_szFunction ? a_szFunction : "(null)", a_szFile ? a_szFile : "(null)", a_iLine);
        return nullptr;
    }
    if (a_blLock)
    {
        OsSyncSpinLock(&p->m_u64Lock);
    }
    else if (a_blCheck && !p->IsLocked())
    {
        OSLOG(1, "somebody forgot to lock...<%s> <%s> %d", a_szFunction, a_szFile, a_iLine);
    }
    OsLnkNode *posnode = p->m_posnodeHead;
    if (!posnode)
    {
        p->m_posnodeCursor = nullptr;
        return nullptr;
    }
    p->SetOwner(a_szFunction, a_szFile, a_iLine);
    p->m_posnodeCursor = posnode->m_posnext;
    return NodeItem(posnode);
}

// Reads the link in front of the given item and takes no lock, so the lock from GetFirst must
// still be held. Fetch the next item before removing the current one: Remove clears the node and
// may free its chunk.
void *COsLnk::GetNext(const void *a_pvItem)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return nullptr;
    }
    if (!a_pvItem)
    {
        return nullptr;
    }
    OsLnkNode *posnode = ItemNode(a_pvItem)->m_posnext;
    return posnode ? NodeItem(posnode) : nullptr;
}

// Returns the first match in list order with the lock held; without a match the lock is released,
// so Unlock belongs only to a non-null result. A null key matches nothing.
void *COsLnk::Find(const char *a_szFunction, const char *a_szFile, int a_iLine, const void *a_pvKey)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return nullptr;
    }
    COsLnkImpl *p = m_poslnkimpl;
    OsSyncSpinLock(&p->m_u64Lock);
    if (a_pvKey && p->m_pfnCompare)
    {
        for (OsLnkNode *posnode = p->m_posnodeHead; posnode; posnode = posnode->m_posnext)
        {
            if (p->m_pfnCompare(NodeItem(posnode), a_pvKey, p->m_u32ItemSize) == 0)
            {
                // Null becomes empty text because SStrCpy ignores a null source and would leave
                // the previous owner's name standing.
                p->SetOwner(a_szFunction ? a_szFunction : "", a_szFile ? a_szFile : "", a_iLine);
                return NodeItem(posnode);
            }
        }
    }
    OsSyncSpinUnlock(&p->m_u64Lock);
    return nullptr;
}

// Finds the item with the compare function, not by address, so a key-only item can do, and of
// several equal items the first goes. Pass a_blLock as false when already holding the lock, for
// instance after Find; true would then wait forever.
bool COsLnk::Remove(const void *a_pvItem, bool a_blAll, bool a_blLock)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return false;
    }
    COsLnkImpl *p = m_poslnkimpl;
    if (a_blLock)
    {
        OsSyncSpinLock(&p->m_u64Lock);
    }
    bool blRemoved = false;
    if (a_blAll)
    {
        // Every item goes, the chunks stay for the next additions.
        for (uint32_t u32 = 0; u32 < p->m_u32Chunks; u32++)
        {
            // Clears all in-use words at once, so every slot is free again without walking the
            // links.
            memset(p->m_ppu8Chunks[u32], 0, p->ChunkBytes());
        }
        blRemoved = p->m_posnodeHead != nullptr;
        p->m_posnodeHead = nullptr;
        p->m_posnodeCursor = nullptr;
    }
    else if (a_pvItem && p->m_pfnCompare)
    {
        OsLnkNode *posnodeParent = nullptr;
        OsLnkNode *posnode = p->m_posnodeHead;
        while (posnode && p->m_pfnCompare(NodeItem(posnode), a_pvItem, p->m_u32ItemSize) != 0)
        {
            posnodeParent = posnode;
            posnode = posnode->m_posnext;
        }
        if (posnode)
        {
            if (p->ChunkOf(posnode) < 0 || (posnode != p->m_posnodeHead && !posnodeParent))
            {
                // A node outside the chunks or without a parent means a broken
                // list; touch nothing rather than make it worse.
                OSLOG(1, "Failed to find parent...this shouldn't be happening...");
            }
            else
            {
                if (posnode == p->m_posnodeHead)
                {
                    p->m_posnodeHead = posnode->m_posnext;
                }
                else
                {
                    posnodeParent->m_posnext = posnode->m_posnext;
                }
                // Keeps the cursor off a node that is about to be cleared.
                if (p->m_posnodeCursor == posnode)
                {
                    p->m_posnodeCursor = posnode->m_posnext;
                }
                // Follows the unlinking because it wipes the node's own link. It also marks the
                // slot free and zeroes the item for its next use.
                memset(static_cast<void *>(posnode), 0, p->m_u32NodeSize);
                blRemoved = true;
                // May free the chunk that held posnode, so the node must not be touched after
                // this. Addresses of the remaining items stay valid.
                p->ReclaimChunk();
            }
        }
    }
    if (a_blLock)
    {
        OsSyncSpinUnlock(&p->m_u64Lock);
    }
    return blRemoved;
}

// Takes the lock itself, so a thread that already holds it must not call this. Another thread may
// change the answer as soon as the lock is released.
bool COsLnk::IsEmpty()
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return true;
    }
    OsSyncSpinLock(&m_poslnkimpl->m_u64Lock);
    const bool blEmpty = m_poslnkimpl->m_posnodeHead == nullptr;
    OsSyncSpinUnlock(&m_poslnkimpl->m_u64Lock);
    return blEmpty;
}

EOSSTS COsLnk::Unlock()
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return OS_STS_SUCCESS;
    }
    // The owner is cleared while the lock is still held; afterwards the next holder's fresh entry
    // could be wiped.
    m_poslnkimpl->ClearOwner();
    OsSyncSpinUnlock(&m_poslnkimpl->m_u64Lock);
    return OS_STS_SUCCESS;
}

// Counts chunks, not items: removing everything at once leaves it unchanged. It reads without the
// lock.
uint32_t COsLnk::GetChunkCount()
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return 0;
    }
    return m_poslnkimpl->m_u32Chunks;
}

// Reads without the lock, so it can answer while another thread holds it. GetFirst and Find record
// an owner but AddAndLock and Remove do not, so false does not prove that the list is unlocked.
// Null outputs are skipped.
bool COsLnk::GetLockOwner(char *a_szFunction, uint64_t a_u64FunctionSize, char *a_szFile, uint64_t a_u64FileSize, int *a_piLine, uint64_t *a_pu64ThreadId)
{
    if (!m_poslnkimpl)
    {
        OSLOG(64, "m_poslnkimpl is null...");
        return false;
    }
    if (a_szFunction)
    {
        SStrCpy(a_szFunction, a_u64FunctionSize, m_poslnkimpl->m_szOwnerFunction);
    }
    if (a_szFile)
    {
        SStrCpy(a_szFile, a_u64FileSize, m_poslnkimpl->m_szOwnerFile);
    }
    if (a_piLine)
    {
        *a_piLine = m_poslnkimpl->m_iOwnerLine;
    }
    if (a_pu64ThreadId)
    {
        *a_pu64ThreadId = m_poslnkimpl->m_u64OwnerThreadId;
    }
    return m_poslnkimpl->m_u64OwnerThreadId != 0;
}
