// The save stage: names and writes every final image file, or hands the raw
// image to the batch processor in "Unprocessed" output.
#pragma once

#include <functional>

#include "imagequeuestage.h"

class CXmlSettings;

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
    // The first counter value of this batch with an image not saved; the
    // file counter plus one when every image was saved.
    int32_t GetNextStartValue();
    // Why the destination did not take the pages of the last batch: false
    // when it took them all.
    bool GetDestinationFault(QueueDestinationFault *a_pqueuedestinationfault);
    void ClearDestinationFault();
    // The destination refused the batch at its start for a_iErrno after this
    // stage had accepted it (the batch's first files could not be made).
    void NoteRefusedAtStart(int a_iErrno);

private:
    BatchResult Work(CQueueSlot *a_pqueueslot) override;
    void Run(COsThread *a_posthread) override;
    BatchResult SaveImage(CQueueSlot *a_pqueueslot);
    // A page's save in two steps: the file written under its hidden name and
    // the engine told; then (after the next page is written, when one is
    // waiting) its bytes synced, its final name given, the buffer freed.
    void BeginSave(CQueueSlot *a_pqueueslot);
    BatchResult EndSave(CQueueSlot *a_pqueueslot);
    // A page written under its hidden name that is not to be named: the
    // hidden file removed and its descriptor closed.
    void DiscardPage(CQueueSlot *a_pqueueslot, const char *a_szTemp, int a_iFd);
    bool MakeFileName(CQueueSlot *a_pqueueslot);
    // Gives the page's name the counter a_i32Counter (its report and wide
    // name too); false when the name would not fit.
    bool SetNameCounter(CQueueSlot *a_pqueueslot, int32_t a_i32Counter);
    bool MoveDebugCopies(CQueueSlot *a_pqueueslot);
    // The images a sheet of the batch brings, as its source says.
    int32_t SidesPerSheet();
    // Notes the counter the page's sheet took and, when a name found taken
    // (a_szTaken) moved the page off the counter it was to take, tells the
    // operator that the numbering moved.
    void TellNumberingMoved(CQueueSlot *a_pqueueslot, int32_t a_i32Planned, int32_t a_i32Sides, const char *a_szTaken);
    void NoteExistingFolder(const char *a_szFolder);
    bool SyncDestination();
    BatchResult CheckDestination(const char *a_szFolder);
    BatchResult NoteSaveFailure(CQueueSlot *a_pqueueslot, const char *a_szReport);
    void NoteSaved(CQueueSlot *a_pqueueslot, bool a_blWritten);

    ImageQueueSaveState *m_pstate;
};

// What keeps a destination folder from taking a page of a_u64Bytes: an errno
// value (EROFS, EACCES, ENOSPC ...), 0 when a file of that size can be made
// and removed in it.
int QueueProbeDestination(const char *a_szFolder, uint64_t a_u64Bytes);

// Whether an errno met by a failed write is a cause the destination gives
// (a disk error, no room, no right, a name taken).
bool QueueIsDestinationCause(int a_iErrno);

// The room a page may need before anything is known of it: a processed page
// is a Letter page at 300 dpi in 24-bit colour, a tenth of that when
// compressed; a raw page's size is known only when the scanner sends it (0).
uint64_t QueuePageEstimate(bool a_blCompressed, bool a_blProcessed = true);

// What a batch's source says of its pages before the first: the largest page
// in 1/1200 inch and the resolution it is scanned at (0: not said).
struct QueueSourcePage
{
    uint64_t u64Width;
    uint64_t u64Height;
    uint32_t u32Dpi;
};

// The room a processed page of the batch needs: the source's page (a Letter
// page when it does not say) at each enabled window's resolution (else the
// source's, else 300 dpi) in the output the window makes (24-bit colour, a
// tenth of that when compressed, 1 bit a pixel for a bitonal window), the
// largest of the windows', with room for the file's header and a profile of
// a_u64Profile bytes. Without windows the page is one colour output,
// compressed as a_blCompressed says.
uint64_t QueuePageRoom(const CXmlSettings *a_pxmlsettings, const QueueSourcePage &a_queuesourcepage, bool a_blCompressed, uint64_t a_u64Profile);

// Hidden files of a batch (".~" and 16 hexadecimal digits, a dot and a name:
// pages, reports and probes on their way to their names) are held by an
// open-file-description lock on byte 0 while a run writes them. A file that
// is written by nobody is what a killed run left.
bool QueueIsTempName(const char *a_szName);
// Takes the lock of the hidden file a_szTemp just made or opened as a_iFd;
// false when another holds it or it is no longer under its name (another
// run's clean-up took it first).
bool QueueHoldTempFile(int a_iFd, const char *a_szTemp);
// Removes the hidden files of a folder whose lock can be taken, logging each;
// answers how many. Run once as a batch starts into the folder.
int QueueRemoveStaleTempFiles(const char *a_szFolder);

// Whether every name the save stage gives a page in a_szFolder, with the file
// name prefix a_szPrefix (empty for unprocessed images), fits its name
// buffers, the page's hidden name while it is written included: the folder,
// "/", the prefix and at most QUEUE_NAMEREST bytes more, with
// QUEUE_HIDDENROOM to spare, in fewer than QUEUE_NAMESIZE bytes. Both texts
// are UTF-8.
bool QueueDestinationFits(const char *a_szFolder, const char *a_szPrefix);
// The most bytes the folder and the prefix may have together for that.
uint64_t QueueDestinationMax();
// The most a page's name adds after the prefix: the date and time (15), "_",
// the counter (10 digits at most), the page's letters or what follows the
// first dot of a source image's name (at most 63) and the extension (4).
// Unprocessed images keep names of fewer than 64 bytes with ".tif" and their
// reports' ".xml".
#define QUEUE_NAMEREST (15 + 1 + 10 + 63 + 4)
// What the hidden name adds, ".~", 16 hexadecimal digits and ".", and one more.
#define QUEUE_HIDDENROOM 20

// Writes an image file under a hidden temporary name beside its final name and
// renames it when whole, so that the final name never holds a partial file.
// The bytes reach the disk before the name: the final name is given only to
// a file whose data is synced. *a_piErrno, when given, is the disk's error of
// a failed step (0 when none was met).
EOSSTS QueueWriteImageFile(class COsImage *a_posimage, const char *a_szFile, const char *a_szReport, int *a_piErrno = nullptr);
// The same in two steps: the file written under its hidden name (a_szTemp) with
// its write-back started and a descriptor that holds it, to sync it with
// (*a_piFd); then synced, renamed and the descriptor closed (the hidden file
// removed on any failure). a_iSynced says whether the descriptor was synced
// already: -1 unsynced (synced here), 1 synced, 0 its sync failed with
// a_iSyncErrno (the file is not renamed: a second sync after a failed one may
// answer success for bytes never written). A final name that exists is never
// replaced: a_fnNextName, when given, names the next one to try (nullptr: no
// more), else the answer is OS_STS_FILE_EXISTS. *a_piErrno, when given, tells
// why a step failed (0: not known).
EOSSTS QueueWriteTempFile(class COsImage *a_posimage, const char *a_szFile, const char *a_szReport, char *a_szTemp, uint64_t a_u64Temp, int *a_piFd,
                          int *a_piErrno = nullptr);
EOSSTS QueueFinishTempFile(int a_iFd, const char *a_szTemp, const char *a_szFile, int a_iSynced = -1, int a_iSyncErrno = 0,
                           const std::function<const char *()> &a_fnNextName = {}, int *a_piErrno = nullptr);
// Writes a_u64Count bytes as the new file a_szFile: whole and synced under a
// hidden name of its own beside it, then given its name, which must not exist,
// so that no file or link found there is written through or replaced and the
// name never holds part of the text. On failure nothing of it is left and
// *a_piErrno, when given, is the disk's error (0 when none was met). The
// folder is not synced: the caller syncs it with what else it names.
bool QueueWriteNewFile(const char *a_szFile, const char *a_pch, uint64_t a_u64Count, int *a_piErrno = nullptr);
// Writes a_u64Count bytes through a_iFd whole, going on after a signal;
// false with errno set (0 when the disk took no byte and said nothing).
// *a_pu64Written, when given, is the bytes that went in, also on failure.
bool QueueWriteAll(int a_iFd, const char *a_pch, uint64_t a_u64Count, uint64_t *a_pu64Written = nullptr);
// fdatasync and a folder's fsync, as the batch's files take them.
bool QueueSyncFileData(int a_iFd);
bool QueueSyncFolder(const char *a_szFolder);
