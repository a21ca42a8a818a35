// Fuzz target of the JSON reader and its writers: load (with and without the
// edit tree), queries by key path, the array search, the edit text and XML.
#include <cstdint>
#include <cstring>
#include <string>

#include "os_cosjson.h"
#include "os_cosmem.h"

// Loads the input after its first byte as JSON text, and a text that loads is queried by fixed key
// paths and written out again. The first byte's bits set the load mode and the writers' arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 1 || a_u > (1u << 20))
    {
        return 0;
    }
    const std::string strText((const char *)a_pu8 + 1, a_u - 1);
    static COsJson *s_posjson = new COsJson();
    uint32_t u32Error = 0;
    // Load gets a C string, so a NUL byte inside the input ends the text early.
    if (!s_posjson->Load(strText.c_str(), &u32Error, a_pu8[0] & 1))
    {
        return 0;
    }
    char sz[256];
    uint32_t u32Length = 0;
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    for (const char *szKey : {"", "a", "a.b", "a[0]", "a[1].[0]", "[0]", "[0].a", "items", "x[2].y.z", "a[99999999999]"})
    {
        s_posjson->Get(szKey, sz, sizeof(sz), &eosjsontype, false, &u32Length);
        // The same query without a buffer, where only type and length can come back.
        s_posjson->Get(szKey, nullptr, 0, &eosjsontype, false, &u32Length);
    }
    s_posjson->GetArrayItem("a[].b", 0, 4, sz, sizeof(sz), &eosjsontype, false, &u32Length);
    char *szXml = nullptr;
    // For example, 0x35 gives no root name, "item", zero for bit 3 and 3 from bits 4 and 5.
    if (s_posjson->ToXml(&szXml, (a_pu8[0] & 2) ? "doc" : nullptr, (a_pu8[0] & 4) ? "item" : nullptr, a_pu8[0] & 8, (a_pu8[0] >> 4) & 3))
    {
        OsMemFree(szXml, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    if (a_pu8[0] & 1)
    {
        OSWCHAR *wsz = nullptr;
        s_posjson->EditMakeString(&wsz);
        if (wsz)
        {
            OsMemFree(wsz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
    }
    return 0;
}
