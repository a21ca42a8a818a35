// Resource update of PE files: the resource directory is read into a tree of
// types, names and languages, changed there, and written back as a new
// resource section in place of the old one.
//
// The section is rebuilt in the layout the linkers use: the directory tables
// level by level, the data entries, the name strings, then the resource bytes
// each on an 8-byte boundary. Named entries come before numbered ones, names
// in order of their upper-case text, numbers rising.
//
// The resource section must be the file's last section (as linkers place it)
// or absent, in which case one is added at the end of the file; anything
// after the old section in the file (an overlay) is kept after the new one.
#include "os_cosresource_pe.h"

#include <cstring>
#include <map>
#include <vector>

#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosresource.h"

namespace
{
constexpr uint32_t PE_RT_ICON = 3;
constexpr uint32_t PE_RT_RCDATA = 10;
constexpr uint32_t PE_RT_GROUP_ICON = 14;
constexpr uint32_t PE_LANG_NEUTRAL = 0;
constexpr uint32_t PE_LANG_ENGLISH_US = 1033;
constexpr uint32_t PE_DIR_RESOURCE = 2;
constexpr uint32_t PE_DIR_SECURITY = 4;
constexpr uint32_t PE_SECTION_SIZE = 40;
// Initialised data, readable.
constexpr uint32_t PE_SECTION_RSRC_FLAGS = 0x40000040u;
// A directory with more entries than this, in all its tables, is not one a
// linker wrote.
constexpr uint32_t PE_MAX_ENTRIES = 65536;

uint16_t Rd16(const std::string &a_str, uint64_t a_u64At)
{
    return RdU16((const uint8_t *)a_str.data() + a_u64At);
}

uint32_t Rd32(const std::string &a_str, uint64_t a_u64At)
{
    return RdU32((const uint8_t *)a_str.data() + a_u64At);
}

void Wr16(std::string &a_str, uint64_t a_u64At, uint16_t a_u16)
{
    a_str[a_u64At] = (char)(a_u16 & 0xFF);
    a_str[a_u64At + 1] = (char)(a_u16 >> 8);
}

void Wr32(std::string &a_str, uint64_t a_u64At, uint32_t a_u32)
{
    Wr16(a_str, a_u64At, (uint16_t)(a_u32 & 0xFFFF));
    Wr16(a_str, a_u64At + 2, (uint16_t)(a_u32 >> 16));
}

uint64_t AlignUp(uint64_t a_u64, uint64_t a_u64Align)
{
    return a_u64Align ? (a_u64 + a_u64Align - 1) / a_u64Align * a_u64Align : a_u64;
}

// A directory entry's name: a UTF-16 text or a number.
struct PeKey
{
    bool blNamed = false;
    uint32_t u32Id = 0;
    std::u16string wstrName;
};

struct PeKeyLess
{
    bool operator()(const PeKey &a_a, const PeKey &a_b) const
    {
        if (a_a.blNamed != a_b.blNamed)
        {
            return a_a.blNamed;
        }
        if (!a_a.blNamed)
        {
            return a_a.u32Id < a_b.u32Id;
        }
        const size_t sizeMin = std::min(a_a.wstrName.size(), a_b.wstrName.size());
        for (size_t s = 0; s < sizeMin; s++)
        {
            const uint16_t wchA = PeUpper(a_a.wstrName[s]);
            const uint16_t wchB = PeUpper(a_b.wstrName[s]);
            if (wchA != wchB)
            {
                return wchA < wchB;
            }
        }
        return a_a.wstrName.size() < a_b.wstrName.size();
    }
};

PeKey IdKey(uint32_t a_u32Id)
{
    PeKey key;
    key.u32Id = a_u32Id;
    return key;
}

bool IsNamed(const PeKey &a_key)
{
    return a_key.blNamed;
}

// Languages are numbers.
bool IsNamed(uint32_t)
{
    return false;
}

struct PeLeaf
{
    std::string strData;
    uint32_t u32CodePage = 0;
};
using PeLangs = std::map<uint32_t, PeLeaf>;
using PeNames = std::map<PeKey, PeLangs, PeKeyLess>;
using PeTypes = std::map<PeKey, PeNames, PeKeyLess>;

// Where the headers and the resource section lie in the file.
struct PeLayout
{
    uint64_t u64Nt = 0;
    uint64_t u64Opt = 0;
    uint64_t u64Dirs = 0;
    uint32_t u32DirCount = 0;
    uint64_t u64Sections = 0;
    uint32_t u32SectionCount = 0;
    uint32_t u32SectionAlign = 0;
    uint32_t u32FileAlign = 0;
    int32_t i32Rsrc = -1; // the resource section's index, -1 none
};

bool SectionOffset(const std::string &a_strFile, const PeLayout &a_layout, uint32_t a_u32Rva, uint64_t a_u64Length, uint64_t *a_pu64Offset)
{
    for (uint32_t u = 0; u < a_layout.u32SectionCount; u++)
    {
        const uint64_t u64Sec = a_layout.u64Sections + (uint64_t)u * PE_SECTION_SIZE;
        const uint32_t u32Va = Rd32(a_strFile, u64Sec + 12);
        const uint32_t u32Raw = Rd32(a_strFile, u64Sec + 16);
        const uint32_t u32RawPtr = Rd32(a_strFile, u64Sec + 20);
        if (a_u32Rva >= u32Va && (uint64_t)a_u32Rva - u32Va + a_u64Length <= u32Raw)
        {
            const uint64_t u64Offset = (uint64_t)u32RawPtr + (a_u32Rva - u32Va);
            if (u64Offset > a_strFile.size() || a_u64Length > a_strFile.size() - u64Offset)
            {
                return false;
            }
            *a_pu64Offset = u64Offset;
            return true;
        }
    }
    return false;
}

bool ParseLayout(const std::string &a_strFile, PeLayout *a_playout)
{
    if (a_strFile.size() < 64 || Rd16(a_strFile, 0) != 0x5A4D)
    {
        return false;
    }
    PeLayout &layout = *a_playout;
    layout.u64Nt = Rd32(a_strFile, 60);
    if (layout.u64Nt + 24 > a_strFile.size() || memcmp(a_strFile.data() + layout.u64Nt, "PE\0\0", 4))
    {
        return false;
    }
    layout.u32SectionCount = Rd16(a_strFile, layout.u64Nt + 6);
    const uint64_t u64OptSize = Rd16(a_strFile, layout.u64Nt + 20);
    layout.u64Opt = layout.u64Nt + 24;
    if (layout.u64Opt + u64OptSize > a_strFile.size() || u64OptSize < 96)
    {
        return false;
    }
    const uint16_t u16Magic = Rd16(a_strFile, layout.u64Opt);
    const uint64_t u64DirsAt = u16Magic == 0x20B ? 112 : (u16Magic == 0x10B ? 96 : 0);
    if (!u64DirsAt || u64DirsAt > u64OptSize)
    {
        return false;
    }
    layout.u64Dirs = layout.u64Opt + u64DirsAt;
    layout.u32DirCount = Rd32(a_strFile, layout.u64Dirs - 4);
    if (layout.u32DirCount > (u64OptSize - u64DirsAt) / 8)
    {
        layout.u32DirCount = (uint32_t)((u64OptSize - u64DirsAt) / 8);
    }
    layout.u32SectionAlign = Rd32(a_strFile, layout.u64Opt + 32);
    layout.u32FileAlign = Rd32(a_strFile, layout.u64Opt + 36);
    // File alignment is a power of two up to 64 KiB, as the format allows.
    if (!layout.u32FileAlign || layout.u32FileAlign > 0x10000 || !layout.u32SectionAlign || (layout.u32FileAlign & (layout.u32FileAlign - 1)) ||
        (layout.u32SectionAlign & (layout.u32SectionAlign - 1)))
    {
        return false;
    }
    layout.u64Sections = layout.u64Opt + u64OptSize;
    if (layout.u64Sections + (uint64_t)layout.u32SectionCount * PE_SECTION_SIZE > a_strFile.size())
    {
        return false;
    }
    if (layout.u32DirCount > PE_DIR_RESOURCE)
    {
        const uint32_t u32Rva = Rd32(a_strFile, layout.u64Dirs + 8 * PE_DIR_RESOURCE);
        for (uint32_t u = 0; u32Rva && u < layout.u32SectionCount; u++)
        {
            const uint64_t u64Sec = layout.u64Sections + (uint64_t)u * PE_SECTION_SIZE;
            const uint32_t u32Va = Rd32(a_strFile, u64Sec + 12);
            const uint32_t u32Size = std::max(Rd32(a_strFile, u64Sec + 8), Rd32(a_strFile, u64Sec + 16));
            if (u32Rva >= u32Va && u32Rva - u32Va < u32Size)
            {
                layout.i32Rsrc = (int32_t)u;
            }
        }
        if (u32Rva && layout.i32Rsrc < 0)
        {
            return false;
        }
    }
    return true;
}

// Reads the three levels of the directory (types, names, languages with
// their leaves) into the tree.
class PeReader
{
public:
    PeReader(const std::string &a_strFile, const PeLayout &a_layout, uint64_t a_u64Rsrc, uint64_t a_u64RsrcSize)
        : m_strFile(a_strFile), m_layout(a_layout), m_u64Rsrc(a_u64Rsrc), m_u64RsrcSize(a_u64RsrcSize)
    {
    }

    bool Read(PeTypes *a_ptypes)
    {
        std::vector<std::pair<PeKey, uint32_t>> vecTypes;
        if (!Entries(0, true, &vecTypes))
        {
            return false;
        }
        for (auto &type : vecTypes)
        {
            std::vector<std::pair<PeKey, uint32_t>> vecNames;
            if (!Entries(type.second, true, &vecNames))
            {
                return false;
            }
            PeNames &names = (*a_ptypes)[type.first];
            for (auto &name : vecNames)
            {
                std::vector<std::pair<PeKey, uint32_t>> vecLangs;
                if (!Entries(name.second, false, &vecLangs))
                {
                    return false;
                }
                PeLangs &langs = names[name.first];
                for (auto &lang : vecLangs)
                {
                    if (lang.first.blNamed || !Leaf(lang.second, &langs[lang.first.u32Id]))
                    {
                        return false;
                    }
                }
            }
        }
        return true;
    }

private:
    // The entries of the table at a_u32Dir; each leads to a table
    // (a_blSubdirs) or, in a language table, to a leaf.
    bool Entries(uint32_t a_u32Dir, bool a_blSubdirs, std::vector<std::pair<PeKey, uint32_t>> *a_pvec)
    {
        if ((uint64_t)a_u32Dir + 16 > m_u64RsrcSize)
        {
            return false;
        }
        const uint64_t u64At = m_u64Rsrc + a_u32Dir;
        const uint32_t u32Count = (uint32_t)Rd16(m_strFile, u64At + 12) + Rd16(m_strFile, u64At + 14);
        if (u32Count > PE_MAX_ENTRIES || (uint64_t)a_u32Dir + 16 + (uint64_t)u32Count * 8 > m_u64RsrcSize)
        {
            return false;
        }
        // Tables may share their subtables: the whole walk is bounded, not
        // each table, so that no directory makes the tree grow without end.
        m_u64Entries += u32Count;
        if (m_u64Entries > PE_MAX_ENTRIES)
        {
            return false;
        }
        for (uint32_t u = 0; u < u32Count; u++)
        {
            const uint32_t u32Name = Rd32(m_strFile, u64At + 16 + 8 * (uint64_t)u);
            const uint32_t u32Data = Rd32(m_strFile, u64At + 20 + 8 * (uint64_t)u);
            PeKey key;
            if (u32Name & 0x80000000u)
            {
                const uint64_t u64Name = u32Name & 0x7FFFFFFFu;
                if (u64Name + 2 > m_u64RsrcSize)
                {
                    return false;
                }
                const uint32_t u32Units = Rd16(m_strFile, m_u64Rsrc + u64Name);
                if (u64Name + 2 + 2 * (uint64_t)u32Units > m_u64RsrcSize)
                {
                    return false;
                }
                key.blNamed = true;
                for (uint32_t k = 0; k < u32Units; k++)
                {
                    key.wstrName += (char16_t)Rd16(m_strFile, m_u64Rsrc + u64Name + 2 + 2 * (uint64_t)k);
                }
            }
            else
            {
                key.u32Id = u32Name;
            }
            if (((u32Data & 0x80000000u) != 0) != a_blSubdirs)
            {
                return false;
            }
            a_pvec->emplace_back(key, u32Data & 0x7FFFFFFFu);
        }
        return true;
    }

    bool Leaf(uint32_t a_u32Entry, PeLeaf *a_pleaf)
    {
        if ((uint64_t)a_u32Entry + 16 > m_u64RsrcSize)
        {
            return false;
        }
        const uint64_t u64At = m_u64Rsrc + a_u32Entry;
        const uint32_t u32Rva = Rd32(m_strFile, u64At);
        const uint32_t u32Size = Rd32(m_strFile, u64At + 4);
        uint64_t u64Offset = 0;
        m_u64Bytes += u32Size;
        if (m_u64Bytes > m_strFile.size() || !SectionOffset(m_strFile, m_layout, u32Rva, u32Size, &u64Offset))
        {
            return false;
        }
        a_pleaf->strData.assign(m_strFile, (size_t)u64Offset, u32Size);
        a_pleaf->u32CodePage = Rd32(m_strFile, u64At + 8);
        return true;
    }

    const std::string &m_strFile;
    const PeLayout &m_layout;
    uint64_t m_u64Rsrc;
    uint64_t m_u64RsrcSize;
    uint64_t m_u64Entries = 0;
    uint64_t m_u64Bytes = 0;
};

// The section's bytes for the tree, its data entries pointing at a_u32Rva.
std::string WriteDirectory(const PeTypes &a_types, uint32_t a_u32Rva)
{
    // Offsets of every table, entry, string and data block first.
    uint64_t u64Size = 16 + 8 * (uint64_t)a_types.size();
    std::vector<uint64_t> vecNameTables;
    for (const auto &type : a_types)
    {
        vecNameTables.push_back(u64Size);
        u64Size += 16 + 8 * (uint64_t)type.second.size();
    }
    std::vector<uint64_t> vecLangTables;
    for (const auto &type : a_types)
    {
        for (const auto &name : type.second)
        {
            vecLangTables.push_back(u64Size);
            u64Size += 16 + 8 * (uint64_t)name.second.size();
        }
    }
    const uint64_t u64Leaves = u64Size;
    uint64_t u64LeafCount = 0;
    for (const auto &type : a_types)
    {
        for (const auto &name : type.second)
        {
            u64LeafCount += name.second.size();
        }
    }
    u64Size += 16 * u64LeafCount;
    std::vector<std::pair<const std::u16string *, uint64_t>> vecStrings;
    auto addString = [&](const PeKey &a_key) {
        if (a_key.blNamed)
        {
            vecStrings.emplace_back(&a_key.wstrName, u64Size);
            u64Size += 2 + 2 * (uint64_t)a_key.wstrName.size();
        }
    };
    for (const auto &type : a_types)
    {
        addString(type.first);
        for (const auto &name : type.second)
        {
            addString(name.first);
        }
    }
    std::vector<uint64_t> vecData;
    for (const auto &type : a_types)
    {
        for (const auto &name : type.second)
        {
            for (const auto &lang : name.second)
            {
                u64Size = AlignUp(u64Size, 8);
                vecData.push_back(u64Size);
                u64Size += lang.second.strData.size();
            }
        }
    }

    std::string str((size_t)u64Size, '\0');
    size_t sizeString = 0;
    auto putEntry = [&](uint64_t a_u64At, const PeKey &a_key, uint32_t a_u32Data) {
        Wr32(str, a_u64At, a_key.blNamed ? (0x80000000u | (uint32_t)vecStrings[sizeString++].second) : a_key.u32Id);
        Wr32(str, a_u64At + 4, a_u32Data);
    };
    auto putTable = [&](uint64_t a_u64At, const auto &a_map) {
        uint16_t u16Named = 0;
        for (const auto &kv : a_map)
        {
            u16Named += IsNamed(kv.first) ? 1 : 0;
        }
        Wr16(str, a_u64At + 12, u16Named);
        Wr16(str, a_u64At + 14, (uint16_t)(a_map.size() - u16Named));
    };
    // The strings were laid out type by type with their names; entries take
    // them in the same order.
    putTable(0, a_types);
    size_t sizeType = 0;
    size_t sizeName = 0;
    size_t sizeLeaf = 0;
    for (const auto &type : a_types)
    {
        putEntry(16 + 8 * (uint64_t)sizeType, type.first, 0x80000000u | (uint32_t)vecNameTables[sizeType]);
        const uint64_t u64Table = vecNameTables[sizeType++];
        putTable(u64Table, type.second);
        size_t sizeInTable = 0;
        for (const auto &name : type.second)
        {
            putEntry(u64Table + 16 + 8 * (uint64_t)sizeInTable++, name.first, 0x80000000u | (uint32_t)vecLangTables[sizeName]);
            const uint64_t u64LangTable = vecLangTables[sizeName++];
            putTable(u64LangTable, name.second);
            size_t sizeLang = 0;
            for (const auto &lang : name.second)
            {
                const uint64_t u64Leaf = u64Leaves + 16 * (uint64_t)sizeLeaf;
                putEntry(u64LangTable + 16 + 8 * (uint64_t)sizeLang++, IdKey(lang.first), (uint32_t)u64Leaf);
                Wr32(str, u64Leaf, a_u32Rva + (uint32_t)vecData[sizeLeaf]);
                Wr32(str, u64Leaf + 4, (uint32_t)lang.second.strData.size());
                Wr32(str, u64Leaf + 8, lang.second.u32CodePage);
                memcpy(&str[vecData[sizeLeaf]], lang.second.strData.data(), lang.second.strData.size());
                sizeLeaf++;
            }
        }
    }
    for (const auto &string : vecStrings)
    {
        Wr16(str, string.second, (uint16_t)string.first->size());
        for (size_t k = 0; k < string.first->size(); k++)
        {
            Wr16(str, string.second + 2 + 2 * k, (uint16_t)(*string.first)[k]);
        }
    }
    return str;
}

// The PE check sum: the 16-bit words of the file with the check-sum field
// counted as 0, carries folded in, plus the file's length.
uint32_t CheckSum(const std::string &a_strFile, uint64_t a_u64Field)
{
    uint64_t u64Sum = 0;
    for (uint64_t u64 = 0; u64 < a_strFile.size(); u64 += 2)
    {
        if (u64 >= a_u64Field && u64 < a_u64Field + 4)
        {
            continue;
        }
        uint32_t u32Word = (uint8_t)a_strFile[u64];
        if (u64 + 1 < a_strFile.size())
        {
            u32Word |= (uint32_t)(uint8_t)a_strFile[u64 + 1] << 8;
        }
        u64Sum += u32Word;
        u64Sum = (u64Sum & 0xFFFF) + (u64Sum >> 16);
    }
    u64Sum = (u64Sum & 0xFFFF) + (u64Sum >> 16);
    return (uint32_t)((u64Sum & 0xFFFF) + a_strFile.size());
}

// The icon group of an .ico image: RT_GROUP_ICON with the group's id and one
// RT_ICON per image, ids 1 to n in the order of the image's directory.
bool UpdateIconEntry(const std::string &a_strIco, uint32_t a_u32Index, uint32_t a_u32Count, std::string *a_pstrGroup, bool *a_pblDone)
{
    if (Rd16(a_strIco, 0) != 0 || Rd16(a_strIco, 2) != 1)
    {
        OSLOG(1, "Not a valid icon data");
        return false;
    }
    if (16 * (uint64_t)a_u32Count + 6 >= a_strIco.size())
    {
        OSLOG(1, "Not enough icon data");
        return false;
    }
    if (a_u32Index >= a_u32Count)
    {
        OSLOG(4, "no more icons");
        *a_pblDone = true;
        return true;
    }
    const uint64_t u64Entry = 6 + 16 * (uint64_t)a_u32Index;
    const uint32_t u32Bytes = Rd32(a_strIco, u64Entry + 8);
    const uint32_t u32Offset = Rd32(a_strIco, u64Entry + 12);
    // An image must lie inside the data: a group never points past it.
    if (u32Offset > a_strIco.size() || u32Bytes > a_strIco.size() - u32Offset)
    {
        OSLOG(1, "icon image %u lies outside the data", a_u32Index);
        return false;
    }
    const uint64_t u64Group = 6 + 14 * (uint64_t)a_u32Index;
    memcpy(&(*a_pstrGroup)[u64Group], a_strIco.data() + u64Entry, 12);
    Wr16(*a_pstrGroup, u64Group + 12, (uint16_t)(a_u32Index + 1));
    return true;
}

// The ids of the file's icon groups; false when they cannot be listed.
bool GetIconIds(const PeTypes &a_types, std::vector<PeKey> *a_pvec)
{
    auto it = a_types.find(IdKey(PE_RT_GROUP_ICON));
    if (it != a_types.end())
    {
        for (const auto &name : it->second)
        {
            a_pvec->push_back(name.first);
        }
    }
    return true;
}

bool UpdateIconGroup(PeTypes &a_types, const char *a_szPath, uint32_t a_u32GroupId, const std::string &a_strIco)
{
    if (a_strIco.size() <= 5 || !a_u32GroupId || a_u32GroupId > 0xFFFF)
    {
        OSLOG(1, "invalid parameter");
        return false;
    }
    std::vector<PeKey> vecIds;
    if (!GetIconIds(a_types, &vecIds))
    {
        OSLOG(1, "unable to get icon resource ids");
        return false;
    }
    for (const PeKey &key : vecIds)
    {
        if (key.blNamed || key.u32Id != a_u32GroupId)
        {
            OSLOG(1, "has too many icons %s", a_szPath);
            return false;
        }
    }
    const uint32_t u32Count = Rd16(a_strIco, 4);
    std::string strGroup;
    try
    {
        strGroup.assign(6 + 14 * (size_t)u32Count, '\0');
    }
    catch (...)
    {
        OSLOG(1, "unable to allocate memory for icon data");
        return false;
    }
    memcpy(&strGroup[0], a_strIco.data(), 6);
    bool blDone = false;
    for (uint32_t u = 0; !blDone; u++)
    {
        if (!UpdateIconEntry(a_strIco, u, u32Count, &strGroup, &blDone))
        {
            OSLOG(1, "unable to get icon info");
            return false;
        }
    }
    a_types[IdKey(PE_RT_GROUP_ICON)][IdKey(a_u32GroupId)][PE_LANG_ENGLISH_US].strData = strGroup;
    PeNames &icons = a_types[IdKey(PE_RT_ICON)];
    for (uint32_t u = 0; u < u32Count; u++)
    {
        const uint64_t u64Entry = 6 + 16 * (uint64_t)u;
        icons[IdKey(u + 1)][PE_LANG_ENGLISH_US].strData = a_strIco.substr(Rd32(a_strIco, u64Entry + 12), Rd32(a_strIco, u64Entry + 8));
    }
    return true;
}

// The RCDATA write: neutral language; size 0 removes the name in every
// language it has.
bool UpdateRcData(PeTypes &a_types, const char *a_szName, uint64_t a_u64Size, const void *a_pvData)
{
    OSWCHAR awszName[65];
    memset(awszName, 0, sizeof(awszName));
    const int32_t i32Units = CopyStringFromUtf8(awszName, 65, a_szName);
    if (i32Units <= 1 || awszName[64] || a_u64Size > 0xFFFFFFFFu)
    {
        return false;
    }
    PeKey key;
    key.blNamed = true;
    key.wstrName.assign(awszName, (size_t)(i32Units - 1));
    PeNames &names = a_types[IdKey(PE_RT_RCDATA)];
    if (a_u64Size)
    {
        names[key][PE_LANG_NEUTRAL].strData.assign(static_cast<const char *>(a_pvData), (size_t)a_u64Size);
        return true;
    }
    if (!names.erase(key))
    {
        return false;
    }
    if (names.empty())
    {
        a_types.erase(IdKey(PE_RT_RCDATA));
    }
    return true;
}
} // namespace

EOSSTS OsResourcePeUpdate(std::string *a_pstrFile, const char *a_szPath, const char *a_szName, int32_t a_i32Type, uint64_t a_u64Size, const void *a_pvData)
{
    std::string strFile = *a_pstrFile;
    PeLayout layout;
    if (!ParseLayout(strFile, &layout))
    {
        OSLOG(4, "BeginUpdateResource failed...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }

    // Certificates sign the old bytes: the table goes, and its bytes with it
    // when they end the file, as they do when a signing tool put them there.
    if (layout.u32DirCount > PE_DIR_SECURITY)
    {
        const uint64_t u64Dir = layout.u64Dirs + 8 * PE_DIR_SECURITY;
        const uint32_t u32Offset = Rd32(strFile, u64Dir);
        const uint32_t u32Size = Rd32(strFile, u64Dir + 4);
        if (u32Size)
        {
            OSLOG(4, "Update>>> removing the certificates of <%s>", a_szPath);
            if ((uint64_t)u32Offset + u32Size == strFile.size())
            {
                strFile.resize(u32Offset);
            }
            Wr32(strFile, u64Dir, 0);
            Wr32(strFile, u64Dir + 4, 0);
        }
    }

    // The present tree. The directory must start its section, which must be
    // the last one, for the section to be rebuilt in its place.
    PeTypes types;
    uint64_t u64SecHeader = 0;
    if (layout.i32Rsrc >= 0)
    {
        u64SecHeader = layout.u64Sections + (uint64_t)layout.i32Rsrc * PE_SECTION_SIZE;
        const uint32_t u32Va = Rd32(strFile, u64SecHeader + 12);
        const uint64_t u64RawPtr = Rd32(strFile, u64SecHeader + 20);
        const uint32_t u32Raw = Rd32(strFile, u64SecHeader + 16);
        const uint32_t u32RsrcSize = Rd32(strFile, layout.u64Dirs + 8 * PE_DIR_RESOURCE + 4);
        const uint64_t u64Rsrc = u64RawPtr;
        // The section lies after the headers and every other section, in
        // the file and in the image, so that it may grow.
        bool blLast = Rd32(strFile, layout.u64Dirs + 8 * PE_DIR_RESOURCE) == u32Va &&
                      u64RawPtr >= layout.u64Sections + (uint64_t)layout.u32SectionCount * PE_SECTION_SIZE &&
                      u64RawPtr >= Rd32(strFile, layout.u64Opt + 60) &&
                      u64RawPtr + std::min(u32RsrcSize, u32Raw) <= strFile.size();
        for (uint32_t u = 0; u < layout.u32SectionCount && blLast; u++)
        {
            const uint64_t u64Sec = layout.u64Sections + (uint64_t)u * PE_SECTION_SIZE;
            const uint32_t u32OtherRaw = Rd32(strFile, u64Sec + 16);
            blLast = (int32_t)u == layout.i32Rsrc ||
                     ((uint64_t)Rd32(strFile, u64Sec + 12) + std::max(Rd32(strFile, u64Sec + 8), u32OtherRaw) <= u32Va &&
                      (!u32OtherRaw || (uint64_t)Rd32(strFile, u64Sec + 20) + u32OtherRaw <= u64RawPtr));
        }
        if (!blLast)
        {
            OSLOG(4, "BeginUpdateResource failed...<%s>", a_szPath);
            OSLOG(1, "Update>>> the resource section of <%s> is not the last section", a_szPath);
            return OS_STS_FAILURE;
        }
        PeReader pereader(strFile, layout, u64Rsrc, std::min<uint64_t>(std::min(u32RsrcSize, u32Raw), strFile.size() - u64Rsrc));
        if (!pereader.Read(&types))
        {
            OSLOG(4, "BeginUpdateResource failed...<%s>", a_szPath);
            return OS_STS_FAILURE;
        }
    }

    if (a_i32Type == OS_RESOURCETYPE_RCDATA)
    {
        if (!a_szName || (a_u64Size && !a_pvData) || !UpdateRcData(types, a_szName, a_u64Size, a_pvData))
        {
            OSLOG(4, "UpdateResource failed...<%s>", a_szPath);
            return OS_STS_FAILURE;
        }
    }
    else if (a_i32Type == OS_RESOURCETYPE_ICONGROUP)
    {
        const bool blId = a_szName && StrIsDigits(a_szName) && a_szName[0] && strlen(a_szName) <= 5;
        const std::string strIco = a_pvData ? std::string(static_cast<const char *>(a_pvData), (size_t)a_u64Size) : std::string();
        if (!blId || !UpdateIconGroup(types, a_szPath, (uint32_t)strtoul(a_szName, nullptr, 10), strIco))
        {
            OSLOG(4, "UpdateResource failed adding RT_GROUP_ICON...<%s>", a_szPath);
            return OS_STS_FAILURE;
        }
    }
    else
    {
        OSLOG(1, "Unrecognized resource type: %d", (int)a_i32Type);
        return OS_STS_FAILURE;
    }

    // A new section for a file without one: its header must fit in the
    // headers the file declares.
    uint32_t u32OldRaw = 0;
    uint64_t u64RawPtr = 0;
    uint32_t u32Va = 0;
    if (layout.i32Rsrc < 0)
    {
        const uint64_t u64Headers = Rd32(strFile, layout.u64Opt + 60);
        uint64_t u64FirstRaw = UINT32_MAX;
        // The headers take the image's first page.
        uint64_t u64VaEnd = AlignUp(u64Headers, layout.u32SectionAlign);
        uint64_t u64RawEnd = 0;
        for (uint32_t u = 0; u < layout.u32SectionCount; u++)
        {
            const uint64_t u64Sec = layout.u64Sections + (uint64_t)u * PE_SECTION_SIZE;
            const uint32_t u32Raw = Rd32(strFile, u64Sec + 16);
            if (u32Raw)
            {
                u64FirstRaw = std::min<uint64_t>(u64FirstRaw, Rd32(strFile, u64Sec + 20));
            }
            u64VaEnd = std::max<uint64_t>(u64VaEnd, (uint64_t)Rd32(strFile, u64Sec + 12) + std::max(Rd32(strFile, u64Sec + 8), u32Raw));
            u64RawEnd = std::max<uint64_t>(u64RawEnd, (uint64_t)Rd32(strFile, u64Sec + 20) + u32Raw);
        }
        u64SecHeader = layout.u64Sections + (uint64_t)layout.u32SectionCount * PE_SECTION_SIZE;
        // The new section's header fits in the headers, every section's
        // bytes lie in the file after them, and the new section in the image.
        if (layout.u32DirCount <= PE_DIR_RESOURCE || u64SecHeader + PE_SECTION_SIZE > u64Headers || layout.u32SectionCount >= 0xFFFF ||
            u64RawEnd > strFile.size() || u64Headers > strFile.size() || u64Headers > u64FirstRaw ||
            AlignUp(u64VaEnd, layout.u32SectionAlign) >= 0xFFFFFFFFu)
        {
            OSLOG(1, "::EndUpdateResource failed...%s", a_szPath);
            return OS_STS_FAILURE;
        }
        u32Va = (uint32_t)AlignUp(u64VaEnd, layout.u32SectionAlign);
        // After everything in the file, so that bytes after the last section
        // keep their offsets.
        u64RawPtr = AlignUp(std::max<uint64_t>(std::max<uint64_t>(u64RawEnd, u64Headers), strFile.size()), layout.u32FileAlign);
        if (u64RawPtr > strFile.size())
        {
            strFile.resize((size_t)u64RawPtr, '\0');
        }
        memset(&strFile[u64SecHeader], 0, PE_SECTION_SIZE);
        memcpy(&strFile[u64SecHeader], ".rsrc", 5);
        Wr32(strFile, u64SecHeader + 20, (uint32_t)u64RawPtr);
        Wr32(strFile, u64SecHeader + 12, u32Va);
        Wr32(strFile, u64SecHeader + 36, PE_SECTION_RSRC_FLAGS);
        Wr16(strFile, layout.u64Nt + 6, (uint16_t)(layout.u32SectionCount + 1));
    }
    else
    {
        u64RawPtr = Rd32(strFile, u64SecHeader + 20);
        u32OldRaw = Rd32(strFile, u64SecHeader + 16);
        u32Va = Rd32(strFile, u64SecHeader + 12);
    }

    const std::string strRsrc = WriteDirectory(types, u32Va);
    const uint64_t u64NewRaw = AlignUp(strRsrc.size(), layout.u32FileAlign);
    if (u64NewRaw > 0x7FFFFFFFu || (uint64_t)u32Va + u64NewRaw > 0xFFFFFFFFu)
    {
        OSLOG(1, "::EndUpdateResource failed...%s", a_szPath);
        return OS_STS_FAILURE;
    }
    // What follows the old section's bytes in the file stays after the new ones.
    const uint64_t u64OldEnd = std::min<uint64_t>(u64RawPtr + u32OldRaw, strFile.size());
    std::string strNew = strFile.substr(0, (size_t)u64RawPtr);
    strNew += strRsrc;
    strNew.append((size_t)(u64NewRaw - strRsrc.size()), '\0');
    strNew += strFile.substr((size_t)u64OldEnd);

    Wr32(strNew, u64SecHeader + 8, (uint32_t)strRsrc.size());
    Wr32(strNew, u64SecHeader + 16, (uint32_t)u64NewRaw);
    Wr32(strNew, layout.u64Dirs + 8 * PE_DIR_RESOURCE, u32Va);
    Wr32(strNew, layout.u64Dirs + 8 * PE_DIR_RESOURCE + 4, (uint32_t)strRsrc.size());
    Wr32(strNew, layout.u64Opt + 8, Rd32(strNew, layout.u64Opt + 8) + (uint32_t)u64NewRaw - u32OldRaw);
    uint64_t u64ImageEnd = 0;
    const uint32_t u32Sections = Rd16(strNew, layout.u64Nt + 6);
    for (uint32_t u = 0; u < u32Sections; u++)
    {
        const uint64_t u64Sec = layout.u64Sections + (uint64_t)u * PE_SECTION_SIZE;
        u64ImageEnd = std::max<uint64_t>(u64ImageEnd, (uint64_t)Rd32(strNew, u64Sec + 12) + std::max(Rd32(strNew, u64Sec + 8), Rd32(strNew, u64Sec + 16)));
    }
    Wr32(strNew, layout.u64Opt + 56, (uint32_t)AlignUp(u64ImageEnd, layout.u32SectionAlign));
    if (Rd32(strNew, layout.u64Opt + 64))
    {
        Wr32(strNew, layout.u64Opt + 64, CheckSum(strNew, layout.u64Opt + 64));
    }
    a_pstrFile->swap(strNew);
    return OS_STS_SUCCESS;
}
