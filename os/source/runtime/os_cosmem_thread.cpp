// Per-thread named blocks and the process-wide named globals.
//
// A per-thread block is an ordinary tracked block whose record name is its key
// ":<name>:<thread id>:". The calls hold the manager's lock for their whole run
// and use the tracked calls in their non-locking form.
#include "os_cosmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "os_coslnk.h"
#include "os_cosmemimpl.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace
{
class CThreadHold
{
public:
    explicit CThreadHold(COsMemImpl *a_posmemimpl) : m_posmemimpl(a_posmemimpl) { m_posmemimpl->TableLock(); }
    ~CThreadHold() { m_posmemimpl->TableUnlock(); }
    CThreadHold(const CThreadHold &) = delete;
    CThreadHold &operator=(const CThreadHold &) = delete;

private:
    COsMemImpl *m_posmemimpl;
};

void ErrorHere(const char *a_szFile, int a_iLine)
{
    OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
}

// A per-thread block's record: an ordinary block (never a shared mapping)
// whose name begins with its ':'.
bool IsThreadBlock(const OsMemRecord *a_posmemrecord)
{
    return a_posmemrecord->eosmemtype != OS_MEMTYPE_MAP && a_posmemrecord->szName[0] == ':';
}

// One named global.
struct OsMemGlobal
{
    char szName[OS_MEM_GLOBALNAMESIZE];
    void *pvValue;
    OsMemGlobalCleanupFunction pfnCleanup;
};

COsLnk *GlobalsList(COsMemImpl *a_posmemimpl)
{
    return __atomic_load_n(&a_posmemimpl->m_poslnkGlobals, __ATOMIC_ACQUIRE);
}
} // namespace

// ---------------------------------------------------------------------------
// Per-thread named blocks.
void *COsMem::OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    if (!a_szName || !a_szName[0])
    {
        OSLOG(64, "mem>>> a_szName is null or an empty string...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    if (a_u64Bytes == 0)
    {
        OSLOG(64, "mem>>> a_u64Bytes is 0...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    if (a_u32LogFlag != OS_MEMFLAG_NORMAL && a_u32LogFlag != OS_MEMFLAG_VIRTUAL)
    {
        OSLOG(64, "mem>>> a_eoslogflag must be normal or virtual...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    if (strchr(a_szName, ':'))
    {
        OSLOG(64, "mem>>> thread-safe names can't have colons in them...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    // A key cut short would match blocks of other names; refuse the name instead.
    char szKey[OS_MEM_THREADKEYSIZE];
    if (SStrPrintf(szKey, sizeof(szKey), ":%s:%llx:", a_szName, (unsigned long long)OsGetCurrentThreadId()) <= 0)
    {
        OSLOG(64, "mem>>> thread-safe name is too long...<%s>", a_szName);
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }

    CThreadHold hold(p);
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDNAME, nullptr, nullptr, nullptr, szKey, nullptr);
    if (prec && !IsThreadBlock(prec))
    {
        prec = nullptr;
    }
    if (prec && prec->u64Size >= a_u64Bytes + OS_MEM_EXTRABYTES)
    {
        return prec->pvMem;
    }

    void *pvNew = COsMem::OsMemAlloc(a_u64Bytes, a_szFile, a_iLine, a_u32LogFlag, false, szKey);
    if (!pvNew)
    {
        OSLOG(64, "Alloc failed...");
        return nullptr;
    }
    if (prec)
    {
        // The old contents move to the start of the larger block.
        void *pvOld = prec->pvMem;
        memcpy(pvNew, pvOld, prec->u64Size);
        COsMem::OsMemFree(pvOld, a_szFile, a_iLine, a_u32LogFlag, false);
    }
    OsMemRecord *precNew = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, pvNew, nullptr, nullptr, nullptr);
    if (!precNew)
    {
        OSLOG(64, "Manage failed while trying to grow thread-safe memory...");
        return pvNew;
    }
    SStrCpy(precNew->szName, sizeof(precNew->szName), szKey);
    return pvNew;
}

void COsMem::OsMemThreadSafeRelease(const char *a_szName, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        ErrorHere(a_szFile, a_iLine);
        return;
    }
    const bool blNamed = a_szName && a_szName[0];
    if (blNamed && strchr(a_szName, ':'))
    {
        OSLOG(64, "mem>>> thread-safe names can't have colons in them...");
        ErrorHere(a_szFile, a_iLine);
        return;
    }
    // An empty pattern would match every block: a name that does not fit is refused.
    char szPattern[OS_MEM_THREADKEYSIZE];
    szPattern[0] = 0;
    if (blNamed && SStrPrintf(szPattern, sizeof(szPattern), ":%s:", a_szName) <= 0)
    {
        OSLOG(64, "mem>>> thread-safe name is too long...<%s>", a_szName);
        ErrorHere(a_szFile, a_iLine);
        return;
    }
    const size_t sizetPattern = strlen(szPattern);

    CThreadHold hold(p);
    if (!p->m_posmemrecord)
    {
        return;
    }
    for (int32_t i = 0; i < OS_MEM_MAXRECORDS; i++)
    {
        void *pvMem = p->m_apvMem[i];
        OsMemRecord *prec = &p->m_posmemrecord[i];
        if (!pvMem || !IsThreadBlock(prec))
        {
            continue;
        }
        // The name is the key's first part: ":<name>:" begins it.
        if (blNamed && !strncmp(prec->szName, szPattern, sizetPattern))
        {
            COsMem::OsMemFree(pvMem, a_szFile, a_iLine, a_u32LogFlag, false);
            continue;
        }
        // Blocks of threads that have ended.
        const char *szSecond = strchr(prec->szName + 1, ':');
        if (!szSecond)
        {
            continue;
        }
        const uint64_t u64ThreadId = strtoull(szSecond + 1, nullptr, 16);
        if (u64ThreadId && !OsThreadExists(u64ThreadId))
        {
            COsMem::OsMemFree(pvMem, a_szFile, a_iLine, a_u32LogFlag, false);
        }
    }
}

void *OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        ErrorHere(a_szFile, a_iLine);
        return nullptr;
    }
    return posmem->OsMemThreadSafeAlloc(a_szName, a_u64Bytes, a_szFile, a_iLine, a_u32LogFlag);
}

void OsMemThreadSafeRelease(const char *a_szName, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        ErrorHere(a_szFile, a_iLine);
        return;
    }
    posmem->OsMemThreadSafeRelease(a_szName, a_szFile, a_iLine, a_u32LogFlag);
}

// ---------------------------------------------------------------------------
// Named globals.
bool COsMemImpl::GlobalSet(const char *a_szName, void *a_pvValue, OsMemGlobalCleanupFunction a_pfnCleanup)
{
    COsLnk *poslnk = GlobalsList(this);
    if (!poslnk)
    {
        return false;
    }
    // A name cut to nothing would stand for every name that does not fit.
    if (!a_szName || !a_szName[0] || strlen(a_szName) >= OS_MEM_GLOBALNAMESIZE)
    {
        OSLOG(64, "bad global name...<%s>", a_szName ? a_szName : "(null)");
        return false;
    }
    OsMemGlobal osmemglobal;
    memset(&osmemglobal, 0, sizeof(osmemglobal));
    SStrCpy(osmemglobal.szName, sizeof(osmemglobal.szName), a_szName);
    osmemglobal.pvValue = a_pvValue;
    osmemglobal.pfnCleanup = a_pfnCleanup;

    // The duplicate check and the addition under one hold of the list's lock.
    OsMemGlobal *pLast = nullptr;
    for (OsMemGlobal *pos = static_cast<OsMemGlobal *>(poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false)); pos; pos = static_cast<OsMemGlobal *>(poslnk->GetNext(pos)))
    {
        if (!strcmp(pos->szName, osmemglobal.szName))
        {
            poslnk->Unlock();
            OSLOG(64, "duplicate global name...<%s>", a_szName);
            return false;
        }
        pLast = pos;
    }
    // Add behind the last item, or as the new head, releases the lock.
    return poslnk->Add(&osmemglobal, pLast, pLast == nullptr);
}

void *COsMemImpl::GlobalGet(const char *a_szName)
{
    COsLnk *poslnk = GlobalsList(this);
    if (!poslnk || !a_szName)
    {
        return nullptr;
    }
    void *pvValue = nullptr;
    for (OsMemGlobal *pos = static_cast<OsMemGlobal *>(poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false)); pos; pos = static_cast<OsMemGlobal *>(poslnk->GetNext(pos)))
    {
        if (!strcmp(pos->szName, a_szName))
        {
            pvValue = pos->pvValue;
            break;
        }
    }
    poslnk->Unlock();
    return pvValue;
}

void COsMem::GlobalsCreate()
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "impl is null...");
        return;
    }
    if (GlobalsList(p))
    {
        return;
    }
    COsLnk *poslnk = nullptr;
    try
    {
        poslnk = new (std::nothrow) COsLnk(sizeof(OsMemGlobal), 8, nullptr);
    }
    catch (...)
    {
        poslnk = nullptr;
    }
    OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)poslnk, 8, "COsLnk");
    COsLnk *poslnkExpected = nullptr;
    if (poslnk && !__atomic_compare_exchange_n(&p->m_poslnkGlobals, &poslnkExpected, poslnk, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        // Another thread made the list first.
        delete poslnk;
    }
}

void COsMem::GlobalsRelease()
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "impl is null...");
        return;
    }
    // Taken out of reach first: a clean-up that asks for a global finds none
    // rather than waiting on the lock held around it.
    COsLnk *poslnk = __atomic_exchange_n(&p->m_poslnkGlobals, nullptr, __ATOMIC_ACQ_REL);
    if (!poslnk)
    {
        return;
    }
    for (OsMemGlobal *pos = static_cast<OsMemGlobal *>(poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false)); pos; pos = static_cast<OsMemGlobal *>(poslnk->GetNext(pos)))
    {
        if (pos->pfnCleanup)
        {
            pos->pfnCleanup(pos->pvValue);
        }
    }
    poslnk->Unlock();
    poslnk->Remove(nullptr, true, true);
    OSLOG(4, "mem>>> addr:%p delete-object", (void *)poslnk);
    delete poslnk;
}

bool COsMem::GlobalSet(const char *a_szName, void *a_pvValue, OsMemGlobalCleanupFunction a_pfnCleanup)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "impl is null...");
        return false;
    }
    return p->GlobalSet(a_szName, a_pvValue, a_pfnCleanup);
}

void *COsMem::GlobalGet(const char *a_szName)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "impl is null...");
        return nullptr;
    }
    return p->GlobalGet(a_szName);
}
