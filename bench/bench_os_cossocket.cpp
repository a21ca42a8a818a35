// The transport against its peers on loopback:
// - 256 MiB over TLS to openssl s_server, by COsSocket and by openssl s_client;
// - messages of 64 B to 64 KiB between two processes, through the ring buffer,
//   through ring sockets and through a Unix socket pair;
// - HTTP GET of 1 KiB and 1 MiB from python's http.server, by COsSocket and by curl;
// - log lines through the log collector, against the log writing its own file.
// Compare peers from one run (see the README); bytes per second are counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_coslogcollector.h"
#include "os_cosmem.h"
#include "os_cosringbuffer.h"
#include "os_cossocket.h"
#include "os_cossocketimpl.h"

// Times the same traffic over rival transports, so that each figure can be read beside its peer's.
// The TLS and HTTP runs start real programs through Child, which finds a port in the child's
// output, empties that output and reaps the process; where a run needs all three, the order is
// Line, Drain, Wait. The message runs fork a reader for each iteration and send it kMessages
// messages. The certificate, data files and socket paths lie in the scratch folder. Byte rates use
// wall time, since much of the work happens in other processes.
extern char **environ;

namespace
{

// The memory manager that the socket objects take their blocks from.
COsMem *s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);

// This is 268435456 bytes. Both TLS runs report it as the bytes of one iteration, so their rates
// compare only while they share it.
const uint64_t kTlsBytes = 256ull << 20;


// A child with its output on a pipe; the first line that begins with the prefix.
struct Child
{
    // Stays -1, like iOut, when the output pipe can't be made: the constructor then returns
    // without starting anything.
    pid_t pid = -1;
    int iOut = -1;
    // Without a file for its input, the child's input is a pipe kept open
    // until it ends (openssl s_server ends a connection at the end of its input).
    int iIn = -1;
    // Starts a program found through PATH, with its standard output on a new pipe and its error
    // output dropped. There is no destructor: only Wait reaps the process and closes the
    // descriptors.
    explicit Child(const std::vector<std::string> &a_vecArgs, const char *a_szStdin = nullptr)
    {
        int ai[2];
        // Close-on-exec keeps these ends out of other children, while the duplicates made on 0 and
        // 1 are still inherited. If the write end leaked into another child, Drain would not see
        // the end of the output until that child ended too.
        if (pipe2(ai, O_CLOEXEC) != 0)
        {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ai[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int aiIn[2] = {-1, -1};
        if (a_szStdin)
        {
            posix_spawn_file_actions_addopen(&actions, 0, a_szStdin, O_RDONLY, 0);
        }
        else if (pipe2(aiIn, O_CLOEXEC) == 0)
        {
            posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
        }
        // The pointers lead into a_vecArgs, which outlives the spawn call; the array has to end
        // with a null pointer.
        std::vector<char *> vec;
        for (const auto &str : a_vecArgs)
        {
            vec.push_back(const_cast<char *>(str.c_str()));
        }
        vec.push_back(nullptr);
        posix_spawnp(&pid, vec[0], &actions, nullptr, vec.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its copy of the write end, because read reports the end only when no
        // writer is left. Otherwise Drain would never return.
        close(ai[1]);
        iOut = ai[0];
        if (aiIn[0] >= 0)
        {
            close(aiIn[0]);
            iIn = aiIn[1];
        }
    }
    // Reads byte by byte so that nothing behind the wanted line is consumed; the rest stays in the
    // pipe for Drain. Other lines are thrown away and the prefix is cut off: with "PORT " the line
    // "PORT 8123" gives "8123". Output that ends before a match gives an empty string.
    std::string Line(const std::string &a_strPrefix)
    {
        std::string str;
        char ch;
        while (read(iOut, &ch, 1) == 1)
        {
            if (ch != '\n')
            {
                str += ch;
                continue;
            }
            if (str.compare(0, a_strPrefix.size(), a_strPrefix) == 0)
            {
                return str.substr(a_strPrefix.size());
            }
            str.clear();
        }
        return "";
    }
    // Blocks until the output ends, so for the server it runs on a thread beside the sending. A
    // child whose output nobody reads stalls once the pipe is full.
    void Drain()
    {
        char ach[65536];
        while (read(iOut, ach, sizeof(ach)) > 0)
        {
        }
    }
    int Wait()
    {
        // The input is closed before the wait: a child that reads to the end of its input would
        // otherwise go on, and waitpid would block.
        if (iIn >= 0)
        {
            close(iIn);
        }
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        close(iOut);
        return iStatus;
    }
};

// The lambda runs once, on the first call. It also sets the trust folder for this process, so it
// has to run before the first TLS connect; StartServer sees to that. A failing openssl is reported
// on stderr, and the path is returned all the same.
const std::string &CertFile()
{
    static std::string s_str = [] {
        const std::string strCert = BenchScratchFolder() + "/cert.pem";
        const std::string strCommand = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + BenchScratchFolder() + "/key.pem' -out '" + strCert +
                                       "' -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1";
        if (system(strCommand.c_str()) != 0)
        {
            fprintf(stderr, "openssl req failed\n");
        }
        setenv("VPL_TLSTRUSTDIR", BenchScratchFolder().c_str(), 1);
        return strCert;
    }();
    return s_str;
}

std::string ServerPort(Child &a_child)
{
    const std::string str = a_child.Line("ACCEPT ");
    return str.substr(str.rfind(':') + 1);
}

Child StartServer()
{
    // Port 0 lets the system pick a free port, which ServerPort reads back. With -naccept 1 the
    // server ends after one connection, so Wait can return, but each iteration needs a new server.
    return Child({"openssl", "s_server", "-naccept", "1", "-accept", "127.0.0.1:0", "-cert", CertFile(), "-key", BenchScratchFolder() + "/key.pem"});
}

void BM_TlsSend_COsSocket(benchmark::State &a_state)
{
    std::vector<char> vec(16000, 'v');
    for (auto _ : a_state)
    {
        // The server's start is inside the timed loop, here and in the s_client run alike.
        Child child = StartServer();
        const std::string strPort = ServerPort(child);
        // The server prints what it receives: its output is drained meanwhile.
        std::thread threadDrain([&] { child.Drain(); });
        COsSocket ossocket;
        if (ossocket.Connect("localhost", strPort.c_str(), "bench", 0, 0, 10000, 0, 1, EOSSOCKETTLS_REQUIRED) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("TLS connect failed");
            // The server may still be waiting for its one connection. The signal ends it, which
            // ends its output and lets the drain thread be joined.
            kill(child.pid, SIGTERM);
            threadDrain.join();
            child.Wait();
            break;
        }
        // In steps of 16000 bytes it takes 16778 writes to reach 268435456.
        for (uint64_t u64 = 0; u64 < kTlsBytes; u64 += vec.size())
        {
            uint64_t u64Sent = 0;
            if (ossocket.Write(vec.data(), vec.size(), &u64Sent, 1000, 0, 0) != OS_STS_SUCCESS)
            {
                a_state.SkipWithError("TLS write failed");
                break;
            }
        }
        // The disconnect comes before the join: the server ends after its connection does, and
        // only then does Drain see the end of the output.
        ossocket.Disconnect(0);
        threadDrain.join();
        child.Wait();
    }
    // The value is that of one iteration; the flag makes the library multiply it by the iterations
    // and divide by the time.
    a_state.counters["bytes_per_second"] = benchmark::Counter((double)kTlsBytes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TlsSend_COsSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TlsSend_OpenSslClient(benchmark::State &a_state)
{
    const std::string strData = BenchScratchFolder() + "/tls.data";
    {
        // 256 blocks of 1 MiB, written ahead of the loop so that making the file is not timed.
        FILE *pfile = fopen(strData.c_str(), "wb");
        std::vector<char> vec(1 << 20, 'v');
        for (uint64_t u64 = 0; pfile && (u64 < kTlsBytes); u64 += vec.size())
        {
            fwrite(vec.data(), 1, vec.size(), pfile);
        }
        if (pfile)
        {
            fclose(pfile);
        }
    }
    for (auto _ : a_state)
    {
        Child child = StartServer();
        const std::string strPort = ServerPort(child);
        std::thread threadDrain([&] { child.Drain(); });
        // With -quiet alone s_client would stay connected after its input ends; -no_ign_eof makes
        // it close then, which also lets the server finish.
        Child childClient({"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:" + strPort, "-servername", "localhost"}, strData.c_str());
        childClient.Drain();
        childClient.Wait();
        threadDrain.join();
        child.Wait();
    }
    a_state.counters["bytes_per_second"] = benchmark::Counter((double)kTlsBytes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TlsSend_OpenSslClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// For one iteration this makes 128000 bytes at 64 B and 131072000 at 64 KiB, the latter 125 times
// a ring of 1 MiB.
const int kMessages = 2000;

// A reader in a child process takes kMessages messages of the size.
void BM_Messages_Ring(benchmark::State &a_state)
{
    const int32_t i32Size = (int32_t)a_state.range(0);
    std::vector<char> vec((size_t)i32Size, 'r');
    for (auto _ : a_state)
    {
        const std::string strPath = BenchScratchFolder() + "/wring";
        // Removes what the previous iteration left at this path before the ring is created again.
        unlink(strPath.c_str());
        COsRingBuffer osringbuffer;
        osringbuffer.Create(strPath.c_str(), true, 1 << 20);
        // The ring is created before the fork, so the reader finds it there; it only has to retry
        // while Connect reports busy.
        const pid_t pid = fork();
        if (pid == 0)
        {
            COsRingBuffer osringbufferReader;
            while (osringbufferReader.Connect(strPath.c_str(), false) == OS_STS_BUSY)
            {
            }
            // A message the writer had to split arrives as several: count bytes.
            std::vector<char> vecIn((size_t)i32Size);
            for (int64_t i64Left = (int64_t)kMessages * i32Size; i64Left > 0;)
            {
                int32_t i32Read = 0, i32Remaining = 0;
                if (osringbufferReader.Read(vecIn.data(), 0, i32Size, &i32Read, &i32Remaining) == OS_STS_SUCCESS)
                {
                    i64Left -= i32Read;
                }
            }
            // _exit skips the exit handlers and the flushing of stdio buffers that the fork copied
            // from the parent.
            _exit(0);
        }
        for (int i = 0; i < kMessages; i++)
        {
            int32_t i32Done = 0;
            // Write may take only part of a message and reports how much, so the remainder is
            // offered again from i32Done until all of it is in.
            while (i32Done < i32Size)
            {
                int32_t i32 = 0;
                osringbuffer.Write(vec.data(), i32Done, i32Size - i32Done, &i32);
                i32Done += i32;
            }
        }
        waitpid(pid, nullptr, 0);
    }
    a_state.counters["bytes_per_second"] = benchmark::Counter((double)kMessages * i32Size, benchmark::Counter::kIsIterationInvariantRate);
}
// Six sizes, each four times the last: 64, 256, 1024, 4096, 16384 and 65536.
BENCHMARK(BM_Messages_Ring)->RangeMultiplier(4)->Range(64, 65536)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through ring sockets: the reader in a child process sleeps on the
// ring's events between messages, the writer when the ring is full.
void BM_Messages_RingSocket(benchmark::State &a_state)
{
    const uint64_t u64Size = (uint64_t)a_state.range(0);
    std::vector<char> vec((size_t)u64Size, 's');
    for (auto _ : a_state)
    {
        const std::string strPath = BenchScratchFolder() + "/wsocket.socket";
        COsSocket ossocket;
        // Set ahead of SocketCreate, to be in place when the ring is made. It is the size
        // BM_Messages_Ring uses, which keeps the two comparable.
        ossocket.GetImpl()->m_pstate->m_lRingSize = 1 << 20;
        if (ossocket.SocketCreate(BenchScratchFolder().c_str(), "wsocket.socket", EOSSOCKETTYPE_SHAREDMEMORY_WRITE, "bench") != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("no ring socket");
            // The library accepts a return from inside the loop only after SkipWithError.
            return;
        }
        const pid_t pid = fork();
        if (pid == 0)
        {
            COsSocket ossocketReader;
            if (ossocketReader.Connect("@SHAREDMEMORY", strPath.c_str(), "bench", 0, 0, -1, 1, 0, EOSSOCKETTLS_NONE) != OS_STS_SUCCESS)
            {
                _exit(2);
            }
            std::vector<char> vecIn((size_t)u64Size);
            // Counts bytes rather than calls, so a read that returns less than a whole message
            // does not end the reader early.
            for (uint64_t u64Left = (uint64_t)kMessages * u64Size; u64Left > 0;)
            {
                uint64_t u64Read = 0;
                if (ossocketReader.Read(vecIn.data(), u64Size, &u64Read, -1, 0, nullptr, nullptr, 0) != OS_STS_SUCCESS)
                {
                    _exit(3);
                }
                u64Left -= u64Read;
            }
            _exit(0);
        }
        ossocket.Accept(-1, nullptr, nullptr);
        for (int i = 0; i < kMessages; i++)
        {
            uint64_t u64Written = 0;
            ossocket.Write(vec.data(), u64Size, &u64Written, 0, 0, 0);
        }
        waitpid(pid, nullptr, 0);
    }
    a_state.counters["bytes_per_second"] = benchmark::Counter((double)kMessages * (double)u64Size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Messages_RingSocket)->RangeMultiplier(4)->Range(64, 65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Messages_UnixSocketPair(benchmark::State &a_state)
{
    const size_t sizet = (size_t)a_state.range(0);
    std::vector<char> vec(sizet, 'u');
    for (auto _ : a_state)
    {
        int ai[2];
        // SOCK_SEQPACKET keeps message boundaries: one recv takes one message, so this reader can
        // count messages where the ring readers count bytes.
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ai);
        int iSize = 1 << 20;
        // Asks for 1 MiB, like the rings; the kernel may cap the value.
        setsockopt(ai[0], SOL_SOCKET, SO_SNDBUF, &iSize, sizeof(iSize));
        const pid_t pid = fork();
        if (pid == 0)
        {
            // Each side closes the end it does not use. If the reader kept its copy of ai[0], its
            // recv would not report the end when the parent closes.
            close(ai[0]);
            std::vector<char> vecIn(sizet);
            for (int i = 0; i < kMessages; i++)
            {
                if (recv(ai[1], vecIn.data(), sizet, 0) <= 0)
                {
                    break;
                }
            }
            _exit(0);
        }
        close(ai[1]);
        for (int i = 0; i < kMessages; i++)
        {
            send(ai[0], vec.data(), sizet, 0);
        }
        waitpid(pid, nullptr, 0);
        close(ai[0]);
    }
    a_state.counters["bytes_per_second"] = benchmark::Counter((double)kMessages * (double)sizet, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Messages_UnixSocketPair)->RangeMultiplier(4)->Range(64, 65536)->Unit(benchmark::kMillisecond)->UseRealTime();

// python's http.server on a free port, serving a folder with the two files.
struct HttpServer
{
    Child *pchild = nullptr;
    std::string strPort;
    HttpServer()
    {
        const std::string strFolder = BenchScratchFolder() + "/www";
        mkdir(strFolder.c_str(), 0755);
        for (const auto &file : {std::make_pair("1k", 1024), std::make_pair("1m", 1 << 20)})
        {
            FILE *pfile = fopen((strFolder + "/" + file.first).c_str(), "wb");
            std::vector<char> vec((size_t)file.second, 'h');
            fwrite(vec.data(), 1, vec.size(), pfile);
            fclose(pfile);
        }
        const std::string strPort0 = "0";
        // The server object already listens when the script prints its port, so a request sent
        // right after Line returns is not refused. The flush matters because Line waits for that
        // text.
        pchild = new Child({"python3", "-u", "-c",
                            "import http.server,functools,sys\n"
                            "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                            "http.server.SimpleHTTPRequestHandler.log_message=lambda *a:None\n"
                            "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
                            "print('PORT',s.server_address[1],flush=True)\n"
                            "s.serve_forever()\n",
                            strFolder});
        strPort = pchild->Line("PORT ");
    }
};

HttpServer &Server()
{
    // Made on first use and shared by both GET runs, which call Server() ahead of their loops to
    // keep python's start out of the timing.
    static HttpServer *s_phttpserver = new HttpServer();
    return *s_phttpserver;
}

void BM_HttpGet_COsSocket(benchmark::State &a_state)
{
    // The argument is the size in KiB: 1 asks for /1k, anything else, here 1024, for /1m.
    const std::string strUrl = "http://127.0.0.1:" + Server().strPort + (a_state.range(0) == 1 ? "/1k" : "/1m");
    COsSocket ossocket;
    for (auto _ : a_state)
    {
        uint8_t *pu8 = nullptr;
        uint64_t u64 = 0;
        int32_t i32Status = 0;
        if (ossocket.HttpRequest(strUrl.c_str(), "GET", nullptr, 0, &pu8, &u64, 5000, nullptr, nullptr, &i32Status) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("request failed");
            break;
        }
        OSMEMFREE(pu8);
    }
}
BENCHMARK(BM_HttpGet_COsSocket)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpGet_Curl(benchmark::State &a_state)
{
    const std::string strUrl = "http://127.0.0.1:" + Server().strPort + (a_state.range(0) == 1 ? "/1k" : "/1m");
    for (auto _ : a_state)
    {
        // Each iteration pays for starting and ending a curl process, while the COsSocket run
        // reuses one object. The body goes to /dev/null, so there is no output to drain.
        Child child({"curl", "-s", "-o", "/dev/null", strUrl});
        child.Wait();
    }
}
BENCHMARK(BM_HttpGet_Curl)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines of a log through a collector in this process, against a log that writes its own file.
void BM_LogLine(benchmark::State &a_state)
{
    const bool blCollector = a_state.range(0) == 1;
    // The variables are set before the collector and the log are constructed, so both can find
    // them.
    setenv("VPL_LOGCOLLECTORDIR", BenchScratchFolder().c_str(), 1);
    setenv("VPL_LOGCOLLECTORPORT", "0", 1);
    setenv("VPL_LOGCOLLECTORDIRS", BenchScratchFolder().c_str(), 1);
    COsLogCollector *poslogcollector = nullptr;
    if (blCollector)
    {
        poslogcollector = new COsLogCollector(nullptr);
        poslogcollector->Start();
    }
    const std::string strPath = BenchScratchFolder() + (blCollector ? "/collected.log" : "/own.log");
    COsLog *poslog = new COsLog("bench", strPath.c_str(), 1, nullptr);
    COsLog *poslogPrevious = g_poslog;
    g_poslog = poslog;
    for (auto _ : a_state)
    {
        OSLOG(1, "a line of the benchmark %d", 42);
    }
    // Restored before the delete, so that g_poslog is not left pointing to a deleted log. The log
    // goes before the collector it may be using; without a collector the pointer is null and its
    // delete does nothing.
    g_poslog = poslogPrevious;
    delete poslog;
    delete poslogcollector;
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

} // namespace
