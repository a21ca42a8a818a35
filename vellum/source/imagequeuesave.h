// The save stage: names and writes every final image file, or hands the raw
// image to the batch processor in "Unprocessed" output.
#pragma once

#include "imagequeue.h"

class COsThread;
struct ImageQueueSaveState;

class CImageQueueSave
{
public:
    CImageQueueSave();
    ~CImageQueueSave();
    CImageQueueSave(const CImageQueueSave &) = delete;
    CImageQueueSave &operator=(const CImageQueueSave &) = delete;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    void Stop();
    void Release();
    bool Prepare(bool a_blForce);
    void Notify(const char *a_szName);
    void LogSummary();
    int32_t GetFileCounter();
    static uint32_t ThreadProc(COsThread *a_posthread);

private:
    void Run(COsThread *a_posthread);
    BatchResult SaveImage(CQueueSlot *a_pqueueslot);
    bool MakeFileName(CQueueSlot *a_pqueueslot);
    bool MoveDebugCopies(CQueueSlot *a_pqueueslot);

    ImageQueueSaveState *m_pstate;
};

// Writes an image file under a hidden temporary name beside its final name and
// renames it when whole, so that the final name never holds a partial file.
EOSSTS QueueWriteImageFile(class COsImage *a_posimage, const char *a_szFile, const char *a_szReport);
