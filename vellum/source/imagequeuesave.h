// The save stage: names and writes every final image file, or hands the raw
// image to the batch processor in "Unprocessed" output.
#pragma once

#include "imagequeuestage.h"

struct ImageQueueSaveState;

class CImageQueueSave : public CQueueStage
{
public:
    CImageQueueSave();
    ~CImageQueueSave() override;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    void Stop();
    int32_t GetFileCounter();

private:
    BatchResult Work(CQueueSlot *a_pqueueslot) override;
    BatchResult SaveImage(CQueueSlot *a_pqueueslot);
    bool MakeFileName(CQueueSlot *a_pqueueslot);
    bool MoveDebugCopies(CQueueSlot *a_pqueueslot);

    ImageQueueSaveState *m_pstate;
};

// Writes an image file under a hidden temporary name beside its final name and
// renames it when whole, so that the final name never holds a partial file.
EOSSTS QueueWriteImageFile(class COsImage *a_posimage, const char *a_szFile, const char *a_szReport);
