// The main window's part for programs that run the image queue without one:
// the image-ready callback queues each slot, and the pump takes them in order,
// lets the caller look at each, and releases it, until the batch ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "imagequeue.h"

struct QueueWindow
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<CQueueSlot *> deque;

    static bool Callback(CQueueSlot *a_pqueueslot, const OSWCHAR *, void *a_pv)
    {
        QueueWindow *pwindow = (QueueWindow *)a_pv;
        std::lock_guard<std::mutex> lock(pwindow->mutex);
        pwindow->deque.push_back(a_pqueueslot);
        pwindow->cv.notify_all();
        return true;
    }

    // Answers the status of the slot that ended the batch.
    uint32_t Pump(CImageQueue &a_imagequeue, const std::function<void(CQueueSlot *, uint32_t)> &a_fnSlot = nullptr)
    {
        for (;;)
        {
            CQueueSlot *pqueueslot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [this] { return !deque.empty(); });
                pqueueslot = deque.front();
                deque.pop_front();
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
};
