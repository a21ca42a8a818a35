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
    void NoteExistingFolder(const char *a_szFolder);
    bool SyncDestination();

    ImageQueueSaveState *m_pstate;
};

// Writes an image file under a hidden temporary name beside its final name and
// renames it when whole, so that the final name never holds a partial file.
// The bytes reach the disk before the name: the final name is given only to
// a file whose data is synced.
EOSSTS QueueWriteImageFile(class COsImage *a_posimage, const char *a_szFile, const char *a_szReport);
// fdatasync and a folder's fsync, as the batch's files take them.
bool QueueSyncFileData(int a_iFd);
bool QueueSyncFolder(const char *a_szFolder);
