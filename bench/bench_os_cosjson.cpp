// Load plus Get of COsJson against rapidjson's DOM and simdjson, on a web API
// status document and on a document of about 10 MB. Run the peers interleaved
// for paired figures: --benchmark_repetitions=8
// --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <rapidjson/document.h>
#include <simdjson.h>

#include "os_cosjson.h"

namespace
{
// Times three JSON parsers on the same two inputs, so their figures can be set side by side. Each
// benchmark parses the whole text in every iteration, then fetches two strings, one of them
// through an array index. The small input is this constant; the large one is built once by
// BigDocument and shared by the later benchmarks. The lookup paths are written out in each
// benchmark, so a key renamed here must be renamed in all three status loops.
const char c_szStatus[] =
    "{\"SystemStatus\":{\"SerialNum\":\"A1B2C3D4\",\"Model\":\"VX-4200\",\"Firmware\":\"3.1.7\",\"State\":\"Idle\",\"Paper\":false,"
    "\"Counters\":{\"Sheets\":123456,\"Rollers\":9876,\"Jams\":3},\"Errors\":[],"
    "\"Network\":{\"Address\":\"192.168.1.40\",\"Mask\":\"255.255.255.0\",\"Dhcp\":true,\"Host\":\"vx4200-a1b2\"},"
    "\"Events\":[{\"Id\":1,\"Name\":\"Button\",\"Value\":\"Scan\"},{\"Id\":2,\"Name\":\"Cover\",\"Value\":\"Closed\"}]}}";

const std::string &BigDocument()
{
    // Built on the first call, which each caller makes before its timed loop, so generating the
    // text is never measured.
    static std::string s_str = [] {
        std::string str = "{\"items\":[";
        // The size is tested before each append, so the text ends slightly past 10,000,000 bytes.
        // An item takes under 100 bytes, which gives over 100,000 items and keeps index 1000
        // valid.
        for (int i = 0; str.size() < 10 * 1000 * 1000; i++)
        {
            char sz[256];
            // Only item 0 goes without the leading comma. Item 1007 gets the name "item 1007", ok
            // false and the value 1007.07.
            snprintf(sz, sizeof(sz), "%s{\"id\":%d,\"name\":\"item %d\",\"ok\":%s,\"value\":%d.%02d,\"tags\":[\"a\",\"b\"]}", i ? "," : "", i, i,
                     i % 2 ? "true" : "false", i, i % 100);
            str += sz;
        }
        return str + "],\"last\":\"end\"}";
    }();
    return s_str;
}
} // namespace

static void BM_OsJsonStatus(benchmark::State &state)
{
    // One object serves all iterations, so each Load after the first meets an object already used.
    COsJson osjson;
    char sz[64];
    for (auto _ : state)
    {
        osjson.Load(c_szStatus);
        osjson.Get("SystemStatus.SerialNum", sz, sizeof(sz));
        osjson.Get("SystemStatus.Events[1].Value", sz, sizeof(sz));
        benchmark::DoNotOptimize(sz);
    }
}
BENCHMARK(BM_OsJsonStatus);

static void BM_RapidJsonStatus(benchmark::State &state)
{
    for (auto _ : state)
    {
        // Constructed inside the loop, so setting up and freeing the DOM is part of the time. The
        // pointers below point into it and end with the iteration.
        rapidjson::Document document;
        document.Parse(c_szStatus);
        const char *sz1 = document["SystemStatus"]["SerialNum"].GetString();
        const char *sz2 = document["SystemStatus"]["Events"][1]["Value"].GetString();
        benchmark::DoNotOptimize(sz1);
        benchmark::DoNotOptimize(sz2);
    }
}
BENCHMARK(BM_RapidJsonStatus);

static void BM_SimdjsonStatus(benchmark::State &state)
{
    simdjson::dom::parser parser;
    // The size less one leaves out the terminating NUL. The copy adds the spare bytes simdjson may
    // read past the end, and is made outside the timing.
    const simdjson::padded_string padded(c_szStatus, sizeof(c_szStatus) - 1);
    // The parser sizes its buffers on its first document: a steady loop is
    // timed, not that allocation and its page faults.
    if (parser.parse(padded).error())
    {
        state.SkipWithError("simdjson refused the document");
        return;
    }
    for (auto _ : state)
    {
        simdjson::dom::element element = parser.parse(padded);
        std::string_view sv1 = element["SystemStatus"]["SerialNum"].get_string();
        // Array elements need at(), as the brackets on an element look up a key.
        std::string_view sv2 = element["SystemStatus"]["Events"].at(1)["Value"].get_string();
        benchmark::DoNotOptimize(sv1);
        benchmark::DoNotOptimize(sv2);
    }
}
BENCHMARK(BM_SimdjsonStatus);

static void BM_OsJsonBig(benchmark::State &state)
{
    const std::string &str = BigDocument();
    COsJson osjson;
    char sz[64];
    for (auto _ : state)
    {
        osjson.Load(str.c_str());
        // This member follows the whole items array, so finding it shows that the parse reached
        // the end.
        osjson.Get("last", sz, sizeof(sz));
        osjson.Get("items[1000].name", sz, sizeof(sz));
        benchmark::DoNotOptimize(sz);
    }
    // Turns the time into bytes per second. The product is taken in 64 bits: 300 passes over 10 MB
    // already exceed 32.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_OsJsonBig)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

static void BM_RapidJsonBig(benchmark::State &state)
{
    const std::string &str = BigDocument();
    for (auto _ : state)
    {
        rapidjson::Document document;
        document.Parse(str.c_str());
        const char *sz1 = document["last"].GetString();
        const char *sz2 = document["items"][1000]["name"].GetString();
        benchmark::DoNotOptimize(sz1);
        benchmark::DoNotOptimize(sz2);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_RapidJsonBig)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

static void BM_SimdjsonBig(benchmark::State &state)
{
    const std::string &str = BigDocument();
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(str);
    // Grows the parser's buffers before the timing, and skips the benchmark on an error, which the
    // conversion in the loop would throw.
    if (parser.parse(padded).error())
    {
        state.SkipWithError("simdjson refused the document");
        return;
    }
    for (auto _ : state)
    {
        simdjson::dom::element element = parser.parse(padded);
        std::string_view sv1 = element["last"].get_string();
        std::string_view sv2 = element["items"].at(1000)["name"].get_string();
        benchmark::DoNotOptimize(sv1);
        benchmark::DoNotOptimize(sv2);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_SimdjsonBig)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);
