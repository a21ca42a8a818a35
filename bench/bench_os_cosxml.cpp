// Parsing speed of the platform's XML reader against Expat and pugixml on
// the same documents: task replies of 1 to 10 KB and a 1 MB device list.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "os_cosxml.h"
#include "os_cosxmltask.h"

namespace
{
// A reply carrying image descriptions until it reaches the size asked for.
std::string TaskReply(size_t a_uBytes)
{
    // The buffer gets twice the wanted size plus 65536 bytes, 67584 for a 1024-byte reply, so the
    // last image and the closing part have room beyond the target.
    COsXmlTask osxmltask(nullptr, (uint32_t)(a_uBytes * 2 + 65536));
    osxmltask.TaskBegin(1, 1, "success");
    // Images are added whole while the length is more than 400 bytes short of the target, so the
    // result is near a_uBytes and not exactly that size. Adding 400 on the left avoids an unsigned
    // wrap for a small target.
    for (int i = 0; osxmltask.GetLength() + 400 < a_uBytes; i++)
    {
        osxmltask.TagOpen("reportimage", 1);
        osxmltask.TagAdd("compressionmode", "jpeg");
        osxmltask.TagAdd("imagefilename", ("/tmp/vellum/shm/image" + std::to_string(i)).c_str());
        osxmltask.TagAdd("imageformat", "rgb_24");
        osxmltask.TagAdd("imagewidth", 10200);
        osxmltask.TagAdd("imageheight", 13200);
        // Above the signed 32-bit limit of 2147483647, hence the unsigned literal.
        osxmltask.TagAdd("imagesize", 4039200000u);
        osxmltask.TagAdd("imageresolutionx", "300_dpi");
        osxmltask.TagClose("reportimage");
    }
    osxmltask.TaskEnd();
    return osxmltask.GetBuffer();
}

// A device list with attributes, nesting and CDATA texts.
std::string DeviceList(size_t a_uBytes)
{
    // Grows by whole device blocks under the same 400-byte rule as TaskReply. Device 17 gets port
    // 17 % 16 = 1 and serial SN100017.
    std::string str = "<?xml version='1.0' encoding='utf-8'?>\n<devicelist count='many'>\n";
    for (int i = 0; str.size() + 400 < a_uBytes; i++)
    {
        str += "\t<device id='" + std::to_string(i) + "' kind='usb' state='online'>\n";
        str += "\t\t<name>scanner " + std::to_string(i) + "</name>\n";
        str += "\t\t<address><bus>1</bus><port>" + std::to_string(i % 16) + "</port><serial>SN" + std::to_string(100000 + i) + "</serial></address>\n";
        // The bare < and & are legal XML only because they stand inside CDATA.
        str += "\t\t<description><![CDATA[Model <A> & sons, sheet-fed]]></description>\n";
        str += "\t\t<capabilities duplex='yes' color='yes'><resolution>300</resolution><resolution>600</resolution></capabilities>\n";
        str += "\t</device>\n";
    }
    return str + "</devicelist>\n";
}

struct Document
{
    std::string strName;
    std::string strText;
};

const std::vector<Document> &Documents()
{
    // Built at the first call and never changed afterwards. The registered benchmarks keep
    // pointers to these strings, so the vector must not be resized or rebuilt.
    static const std::vector<Document> s_vec = {
        {"reply_1KB", TaskReply(1024)},
        {"reply_4KB", TaskReply(4096)},
        {"reply_10KB", TaskReply(10240)},
        {"devicelist_1MB", DeviceList(1 << 20)},
    };
    return s_vec;
}

void Vellum(benchmark::State &a_state, const std::string *a_pstr)
{
    // One reader serves all passes, so memory it may keep between loads is not charged to each
    // pass.
    COsXml osxml;
    for (auto _ : a_state)
    {
        if (osxml.DocumentLoad(a_pstr->c_str(), (int32_t)a_pstr->size()) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("DocumentLoad failed");
            break;
        }
        benchmark::DoNotOptimize(osxml.GetAtomCount());
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)a_pstr->size());
}

// Expat hands back the pointer set with XML_SetUserData, here the element counter in Expat().
void XMLCALL ExpatStart(void *a_pv, const XML_Char *, const XML_Char **)
{
    (*(int64_t *)a_pv)++;
}

// Does nothing, but being registered it makes the parser deliver end tags as well.
void XMLCALL ExpatEnd(void *, const XML_Char *)
{
}

void Expat(benchmark::State &a_state, const std::string *a_pstr)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    int64_t i64Elements = 0;
    for (auto _ : a_state)
    {
        // A reset clears the user data and the handlers, so both are set again in each pass. The
        // counter is not reset and adds up over the passes.
        XML_ParserReset(parser, nullptr);
        XML_SetUserData(parser, &i64Elements);
        XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
        // XML_TRUE marks this buffer as the last one, so an unfinished document is reported as an
        // error.
        if (XML_Parse(parser, a_pstr->data(), (int)a_pstr->size(), XML_TRUE) != XML_STATUS_OK)
        {
            a_state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
            break;
        }
    }
    benchmark::DoNotOptimize(i64Elements);
    XML_ParserFree(parser);
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)a_pstr->size());
}

// pugixml with its default options (CDATA nodes, entity and end-of-line
// conversion) and with the minimal ones, nearer to what the platform's
// dialect does (no decoding at all).
void Pugixml(benchmark::State &a_state, const std::string *a_pstr, unsigned a_uOptions)
{
    pugi::xml_document doc;
    for (auto _ : a_state)
    {
        // load_buffer drops the previous tree and parses a private copy of the text, so the shared
        // string stays unchanged for the next pass.
        if (!doc.load_buffer(a_pstr->data(), a_pstr->size(), a_uOptions))
        {
            a_state.SkipWithError("load_buffer failed");
            break;
        }
        benchmark::DoNotOptimize(doc.first_child());
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)a_pstr->size());
}

// The initialiser runs before main, so the benchmarks are registered by the time the library runs
// them: four parsers for each of the four documents, 16 in all, grouped by document.
const bool s_blRegistered = []() {
    for (const Document &d : Documents())
    {
        benchmark::RegisterBenchmark(("XmlParse/vellum/" + d.strName).c_str(), Vellum, &d.strText);
        benchmark::RegisterBenchmark(("XmlParse/expat/" + d.strName).c_str(), Expat, &d.strText);
        benchmark::RegisterBenchmark(("XmlParse/pugixml/" + d.strName).c_str(), Pugixml, &d.strText, pugi::parse_default);
        benchmark::RegisterBenchmark(("XmlParse/pugixml_minimal/" + d.strName).c_str(), Pugixml, &d.strText, pugi::parse_minimal);
    }
    return true;
}();
} // namespace
