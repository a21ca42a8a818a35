// The main window's part for programs and tests that run the image queue
// without one: the image-ready callback queues each slot (or refuses the one
// it was told to refuse), and the pump takes them in order, lets the caller
// look at each, and releases it, until the batch ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "imagequeue.h"
#include "imagequeueinput.h"
#include "xmlsettings.h"

// The scanner session of programs and tests that hand the queue pages of their
// own: the driver settings it was given, and a feeder that starts at once and
// stops when asked; the pages and their names are the subclass's.
class StandInScanner : public CQueueScanner
{
public:
    CXmlSettings *GetScanSettings(const char *, const char *, const char *) override { return &m_xmlsettings; }
    bool StartScanning(bool, int32_t, QueueImageReadyFunction a_pfn, void *a_pv) override { return a_pfn(a_pv); }
    bool StopFeeder(bool, bool) override { return true; }
    int32_t EndXfer() override { return 0; }
    void TerminateScan() override {}

protected:
    CXmlSettings m_xmlsettings;
};

class QueueWindow
{
public:
    // What the pump answers when no slot came within the wait limit.
    static constexpr uint32_t HUNG = 1000;
    // What the pump answers after the window refused a slot: the status the
    // main window ends such a batch with.
    static constexpr uint32_t REFUSED = 820;

    static bool Callback(CQueueSlot *a_pqueueslot, const OSWCHAR *, void *a_pv)
    {
        QueueWindow *pwindow = (QueueWindow *)a_pv;
        std::lock_guard<std::mutex> lock(pwindow->m_mutex);
        pwindow->m_iCalls++;
        if (pwindow->m_iRefuseAt && pwindow->m_iCalls == pwindow->m_iRefuseAt)
        {
            pwindow->m_blRefused = true;
            pwindow->m_cv.notify_all();
            return false;
        }
        pwindow->m_deque.push_back(a_pqueueslot);
        pwindow->m_cv.notify_all();
        return true;
    }

    // The first queued slot, left queued; null if none came within the limit.
    CQueueSlot *Front(std::chrono::milliseconds a_msLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, a_msLimit, [this] { return !m_deque.empty(); }))
        {
            return nullptr;
        }
        return m_deque.front();
    }

    // Pumps until the queue reports the batch's end, and answers the status
    // of the slot that ended it; after a refused slot stops the queue and
    // answers REFUSED. A zero m_msLimit waits for each slot without limit.
    uint32_t Pump(CImageQueue &a_imagequeue, const std::function<void(CQueueSlot *, uint32_t)> &a_fnSlot = nullptr)
    {
        for (;;)
        {
            CQueueSlot *pqueueslot = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const auto ready = [this] { return !m_deque.empty() || m_blRefused; };
                if (m_msLimit.count() == 0)
                {
                    m_cv.wait(lock, ready);
                }
                else if (!m_cv.wait_for(lock, m_msLimit, ready))
                {
                    return HUNG;
                }
                if (m_deque.empty())
                {
                    lock.unlock();
                    a_imagequeue.Stop(false);
                    return REFUSED;
                }
                pqueueslot = m_deque.front();
                m_deque.pop_front();
            }
            const uint32_t u32Status = a_imagequeue.GetSlotStatus(pqueueslot);
            if (a_fnSlot)
            {
                a_fnSlot(pqueueslot, u32Status);
            }
            if (a_imagequeue.ImageDone(pqueueslot))
            {
                return u32Status;
            }
        }
    }

    // The image-ready call (counted from 1) the window refuses; 0 for none.
    int m_iRefuseAt = 0;
    // How long the pump waits for each slot; zero for no limit.
    std::chrono::milliseconds m_msLimit{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<CQueueSlot *> m_deque;
    int m_iCalls = 0;
    bool m_blRefused = false;
};
