// Scanning through the TWAIN session from the simulated scanner: 100 duplex
// sheets of A4 gray at 300 dpi, by the session (the transfer into named
// shared memory, the per-image report, the end of each transfer), by the
// same triplets sent straight to the manager, and by the session as the image
// queue's scanner source into an Unprocessed batch. The direct scan into one
// reused buffer is the manager and data source's own share; into a fresh
// named file-backed block per image, as the session's transfer makes one, it
// also carries the platform's cost of that block, and the session's own work
// is the difference between it and the session.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmem_shared.h"
#include "queuewindow.h"
#include "twaininterface.h"
#include "twainqueuescanner.h"

namespace
{
// BENCH_TWAIN_SHEETS makes the batch smaller, for a run under callgrind.
int Sheets()
{
    // Text without a leading number, zero and negative values all end in the default: "12" gives
    // 12, "abc" gives 100.
    const char *sz = getenv("BENCH_TWAIN_SHEETS");
    return sz && atoi(sz) > 0 ? atoi(sz) : 100;
}
const int s_iSheets = Sheets();
const int s_iWidth = 2480;
const int s_iHeight = 3508;

// The surroundings the three benchmarks share: a scratch folder holding the simulated scanner's
// module, its page images and its settings, and the memory and configuration objects.
struct Setup
{
    std::string strFolder;
    std::string strApplication;
    std::string strLog;
    COsMem *posmem = nullptr;
    COsCfg *poscfg = nullptr;

    Setup()
    {
        posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "2", "17", "0", "0", "1", "1", "2021", false, "/tmp/vellum");
        // mkdtemp writes the name it chose over the Xs, so this has to be a writable array.
        char sz[] = "/tmp/benchtwainXXXXXX";
        strFolder = mkdtemp(sz);
        strLog = strFolder + "/log";
        const std::string strDs = strFolder + "/ds";
        const std::string strFeeder = strFolder + "/feeder";
        // VELLUM_FILES_DIR is a string literal that the compiler joins to its neighbours, hence no
        // + around it.
        std::system(("mkdir -p " + strDs + " " + strFeeder + " " + strLog + " " + strFolder + "/models_files/packages && touch " + strFolder +
                     "/models_files/packages/SIM0001.sn.vxp && cp " VELLUM_FILES_DIR "/twain/VexorSim.ds " + strDs + "/")
                        .c_str());
        for (int i = 0; i < 2; i++)
        {
            std::ofstream ofs(strFeeder + "/side" + std::to_string(i) + ".pgm", std::ios::binary);
            // A binary PGM: this text header, then one byte a pixel, here 2480 x 3508 = 8,699,840
            // bytes. The front is filled with 0x40 and the back with 0x41, so the two sides
            // differ.
            ofs << "P5\n" << s_iWidth << " " << s_iHeight << "\n255\n";
            std::string str((size_t)s_iWidth * s_iHeight, (char)(0x40 + i));
            ofs << str;
        }
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before a scanner is opened.
        std::ofstream(strDs + "/VexorSim.conf") << "feeder=" << strFeeder << "\nduplex=1\nsheets=" << s_iSheets << "\n";
        setenv("TWAINDSM_DSDIR", strDs.c_str(), 1);
        strApplication = std::string(VELLUM_FILES_DIR) + "/../vellum";
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLog.c_str());
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, strApplication.c_str());
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, (strFolder + "/models").c_str());
    }
};

// Built on the first call and reused after that. Each benchmark calls it before it loads the
// manager or makes a Session, so that TWAINDSM_DSDIR and the configuration are already set by
// then.
Setup &TheSetup()
{
    static Setup s_setup;
    return s_setup;
}

// Carries the scanner's "images are ready" notice from the callback to the waiting benchmark. The
// flag is what counts: a notice that comes before the wait begins is still seen.
struct Ready
{
    std::mutex mutex;
    std::condition_variable cond;
    bool bl = false;
};

// Notifies with the lock still held. The waiter needs that lock to go on, so it cannot leave and
// destroy its local Ready while notify_all is still using it.
bool OnReady(void *a_pv)
{
    Ready *p = (Ready *)a_pv;
    std::lock_guard<std::mutex> lock(p->mutex);
    p->bl = true;
    p->cond.notify_all();
    return true;
}

// The same signal in the signature the manager calls. The message is not looked at, so whichever
// notice arrives first ends the wait.
TW_UINT16 OnNotice(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF a_pv)
{
    OnReady(a_pv);
    return TWRC_SUCCESS;
}

// Turns totals over the passes into rates: 200 images in 4 seconds give 3000 images a minute and
// 20 ms an image. No time or no images gives 0 instead of a division by zero.
void Report(benchmark::State &a_state, int64_t a_i64Images, double a_dSeconds)
{
    a_state.counters["images"] = (double)a_i64Images;
    a_state.counters["images_per_minute"] = a_dSeconds > 0 ? a_i64Images * 60.0 / a_dSeconds : 0;
    a_state.counters["ms_per_image"] = a_i64Images ? a_dSeconds * 1000.0 / a_i64Images : 0;
}

// The TWAIN session of the shell on the simulated scanner, opened.
struct Session
{
    // Stands before twain, which takes its address: members are built in this order and destroyed
    // in reverse, so the shell outlives the interface.
    CTwainShell twainshell;
    int iWindow = 0;
    CTwainInterface twain{2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, &twainshell};
    bool blOpen = false;
    Session()
    {
        twain.Init(&iWindow, TWAIN_THREADMESSAGE);
        bool blSim = false;
        // Open is tried only after Load succeeded; otherwise blOpen is false and the benchmarks
        // stop before scanning.
        blOpen = twain.Load(TWAIN_DSMTYPE_TWAINDSM) && twain.Open(0, nullptr, "", true, &blSim);
    }
};

// One pass is one batch: start, wait for the notice, then fetch images until GetImage or EndXfer
// returns nonzero. Opening and shutting down the session stay outside the measured seconds.
void BM_SessionScan(benchmark::State &a_state)
{
    TheSetup();
    Session session;
    if (!session.blOpen)
    {
        a_state.SkipWithError("cannot open the simulated scanner");
        return;
    }
    CTwainInterface &twain = session.twain;
    int64_t i64Images = 0;
    double dSeconds = 0;
    for (auto _ : a_state)
    {
        // A new one each pass, so the flag starts out false again.
        Ready ready;
        const auto start = std::chrono::steady_clock::now();
        twain.StartScanning(false, 0, OnReady, &ready);
        {
            std::unique_lock<std::mutex> lock(ready.mutex);
            ready.cond.wait(lock, [&] { return ready.bl; });
        }
        for (;;)
        {
            void *pvBlock = nullptr;
            uint64_t u64Bytes = 0, u64Capacity = 0;
            char szReport[4096];
            if (twain.GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport)) != 0)
            {
                break;
            }
            // The block is the caller's to free once GetImage has succeeded. The image is counted
            // before EndXfer, so the last one counts too although EndXfer then ends the loop.
            OSMEMFREE(pvBlock);
            i64Images++;
            if (twain.EndXfer() != 0)
            {
                break;
            }
        }
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(a_state, i64Images, dSeconds);
    twain.Shutdown();
}

// Argument 1: each image into a fresh named block, as the session does it.
void BM_DirectScan(benchmark::State &a_state)
{
    const bool blNamedBlock = a_state.range(0) != 0;
    TheSetup();
    void *pv = dlopen(VELLUM_FILES_DIR "/TWAINDSM.so", RTLD_NOW | RTLD_LOCAL);
    // A library that does not load and an entry point that is not found both leave pfn null and
    // end in the same error.
    DSMENTRYPROC pfn = pv ? (DSMENTRYPROC)dlsym(pv, "DSM_Entry") : nullptr;
    if (!pfn)
    {
        a_state.SkipWithError("no manager");
        return;
    }
    TW_IDENTITY app{};
    strcpy(app.ProductName, "bench");
    app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    TW_IDENTITY src{};
    // TWAIN wants its states climbed in order: the manager opened, a source identified, the source
    // opened. Only then is there a source for the callback and capability calls below.
    pfn(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr);
    pfn(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &src);
    pfn(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src);
    Ready ready;
    // The address of ready comes back as the last argument of OnNotice. It stays registered for
    // the whole run, which is why ready lives outside the loop and its flag is cleared on each
    // pass.
    TW_CALLBACK2 twcallback{(TW_MEMREF)&OnNotice, (uintptr_t)&ready, 0};
    pfn(&app, &src, DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &twcallback);
    // Chooses memory transfer, so that an image arrives as a series of strips through
    // DAT_IMAGEMEMXFER.
    TW_ONEVALUE onevalue{TWTY_UINT16, TWSX_MEMORY};
    TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, &onevalue};
    pfn(&app, &src, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    TW_SETUPMEMXFER setup{};
    pfn(&app, &src, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    // One strip more than the image needs: each request offers MaxBufSize bytes from the current
    // offset, and the last strip may start just short of the image's end.
    std::vector<uint8_t> vu8((size_t)s_iWidth * s_iHeight + setup.MaxBufSize);
    int64_t i64Images = 0;
    double dSeconds = 0;
    for (auto _ : a_state)
    {
        ready.bl = false;
        const auto start = std::chrono::steady_clock::now();
        TW_USERINTERFACE ui{0, 0, nullptr};
        pfn(&app, &src, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
        {
            std::unique_lock<std::mutex> lock(ready.mutex);
            ready.cond.wait(lock, [&] { return ready.bl; });
        }
        // Starts at 1 so that the loop is entered; the real count comes from MSG_ENDXFER after
        // each image.
        TW_PENDINGXFERS pending{1, 0};
        while (pending.Count)
        {
            TW_IMAGEINFO info{};
            pfn(&app, &src, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
            uint8_t *pu8 = vu8.data();
            void *pvBlock = nullptr;
            const uint64_t u64Block = vu8.size() + 65536;
            if (blNamedBlock)
            {
                // A fresh named file-backed block per image, as the session's transfer makes it.
                EOSSTS eossts = OS_STS_SUCCESS;
                // The running image number keeps the names apart, also across passes.
                const std::string strName = TheSetup().strLog + "/direct" + std::to_string(i64Images);
                pvBlock = OSMEMSHAREDALLOC(OS_SHAREDALLOC_CREATE, strName.c_str(), u64Block, 0, (int64_t)u64Block, OS_SHAREDLOCK_NONE, 0, &eossts);
                if (!pvBlock)
                {
                    a_state.SkipWithError("no block");
                    return;
                }
                // Maps the pages in writable form with one call, instead of taking a fault for
                // each as the strips arrive.
                madvise(pvBlock, (size_t)u64Block, MADV_POPULATE_WRITE);
                pu8 = (uint8_t *)pvBlock;
            }
            size_t sizet = 0;
            TW_UINT16 u16 = TWRC_SUCCESS;
            // The last strip comes with TWRC_XFERDONE, which ends the loop after its bytes were
            // added; an error code ends it as well.
            while (u16 == TWRC_SUCCESS)
            {
                TW_IMAGEMEMXFER x{};
                // The memory belongs to this side, and TheMem is a plain pointer, not a handle.
                x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
                x.Memory.Length = setup.MaxBufSize;
                x.Memory.TheMem = pu8 + sizet;
                u16 = pfn(&app, &src, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
                sizet += x.BytesWritten;
            }
            if (pvBlock)
            {
                OSMEMFREE(pvBlock);
                unlink((TheSetup().strLog + "/direct" + std::to_string(i64Images)).c_str());
            }
            // Counted only after the unlink, which builds the file name again from the same
            // number.
            i64Images++;
            pfn(&app, &src, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        }
        // The source has to be disabled before the next pass can enable it again.
        pfn(&app, &src, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(a_state, i64Images, dSeconds);
    // Closed in the reverse order of opening: the source, then the manager.
    pfn(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &src);
    pfn(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
}
// Times whole batches from Start to the end of Pump. Only slots reported with status 0 count as
// images.
void BM_QueueScan(benchmark::State &a_state)
{
    Setup &setup = TheSetup();
    Session session;
    if (!session.blOpen)
    {
        a_state.SkipWithError("cannot open the simulated scanner");
        return;
    }
    CTwainInterface &twain = session.twain;
    CTwainQueueScanner scanner(&twain);
    CImageQueue imagequeue;
    if (!imagequeue.Init())
    {
        a_state.SkipWithError("queue init failed");
        return;
    }
    int64_t i64Images = 0;
    double dSeconds = 0;
    for (auto _ : a_state)
    {
        const std::string strDest = setup.strFolder + "/raw";
        CBatchSettings bs;
        bs.m_bScannerSource = 1;
        bs.m_bProcessImages = 0;
        snprintf(bs.m_szDestinationFolder, sizeof(bs.m_szDestinationFolder), "%s", strDest.c_str());
        snprintf(bs.m_szFilePrefix, sizeof(bs.m_szFilePrefix), "img");
        // The main window's part: releases every slot at once.
        QueueWindow window;
        int iImages = 0;
        const auto start = std::chrono::steady_clock::now();
        uint32_t u32Status = imagequeue.Start(&bs, &scanner, QueueWindow::Callback, &window, 0);
        if (u32Status == BATCH_OK)
        {
            u32Status = window.Pump(imagequeue, [&](CQueueSlot *, uint32_t a_u32Status) { iImages += a_u32Status == 0 ? 1 : 0; });
        }
        dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        i64Images += iImages;
        // One test covers both stages: when Start refuses, its own status is still here, and a
        // batch that ran to its end has replaced BATCH_OK with BATCH_END.
        if (u32Status != BATCH_END)
        {
            a_state.SkipWithError("the batch failed");
        }
        // Outside the measured seconds; the next pass starts without the old output.
        std::system(("rm -rf " + strDest).c_str());
    }
    Report(a_state, i64Images, dSeconds);
    // The queue scans through a scanner that holds the session, so it stops before the session
    // shuts down.
    imagequeue.Stop(true);
    twain.Shutdown();
}
} // namespace

// The iteration count is fixed because one pass is already a whole batch. Real time counts, since
// the thread spends part of a pass waiting for the notice.
BENCHMARK(BM_DirectScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SessionScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_QueueScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
