// The link from the log to a machine-wide log collector, and the collector.
//
// Made with a log path it is the client link of that log: Start reads the
// rendezvous file "logcollector.txt" (RootCommonDirectoryLegacy, else
// VPL_LOGCOLLECTORDIR), which must be a regular file of root or of the user
// that nobody else may write and must name a loopback address, and connects
// there over TCP. Made without a path it is the collector: it listens on
// 127.0.0.1 (port 41114, or VPL_LOGCOLLECTORPORT; 0 takes a free one), writes
// the rendezvous file and holds the lock on its first byte while it runs.
//
// The collector appends a connection's lines only to a regular file under the
// log folders (the folder above its own LogDirectory, and each folder of
// VPL_LOGCOLLECTORDIRS, separated by ":") that the connection's user may
// write, the user being the owner of the peer's socket as the kernel reports
// it; never through a link or "..". A file that does not exist is created for
// that user; a missing folder is not.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsLogCollectorImpl;

class COsLogCollector
{
public:
    explicit COsLogCollector(const char *a_szLogPath);
    ~COsLogCollector();
    COsLogCollector(const COsLogCollector &) = delete;
    COsLogCollector &operator=(const COsLogCollector &) = delete;

    // Client: 0 connected, 4 no collector runs (a stale rendezvous file is
    // removed), 1 failure. Collector: 0 started (or running in this object),
    // 4 a collector runs in another process, 1 failure.
    EOSSTS Start();
    // Sends one whole log line (the header first, once); false when the line
    // could not be sent, so that the caller writes it itself.
    bool Write(const char *a_szLogPath, const char *a_szText, uint64_t a_u64Length);
    void Stop();
    // True when a collector holds the rendezvous file's lock.
    bool IsRunning();
    // "success", "notowner", "notavailable" (see the source); not quiet, the
    // connections or the state go to the standard output.
    const char *Show(bool a_blQuiet);

private:
    COsLogCollectorImpl *m_poslogcollectorimpl;
};
