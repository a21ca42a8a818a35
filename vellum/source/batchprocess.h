// Unprocessed batches: the raw images of a batch saved with their reports,
// "_files.txt" and "_settings.xml", and such a folder read back as a source.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsImage;
class CXmlSettings;

class CBatchProcess
{
public:
    CBatchProcess();
    ~CBatchProcess();
    CBatchProcess(const CBatchProcess &) = delete;
    CBatchProcess &operator=(const CBatchProcess &) = delete;

    // 0 ready; 3 no image writer; 4 "_settings.xml" or "_files.txt" could not
    // be made in the folder (nothing of them is left there; GetSaveErrno
    // tells why).
    int StartSave(const char *a_szDestFolder, CXmlSettings *a_pxmlsettings);
    // The image with its report and its line of the list; *a_piErrno, when
    // given, is the disk's error of the step that failed (0 when none). A
    // page is in the folder whole or not at all: when a step after its image
    // fails, the page is taken back out (see GetLeftBehind).
    bool SaveImage(const char *a_szReport, char *a_szOutput, uint64_t a_u64Output, int *a_piErrno = nullptr);
    // The disk's error that made the last StartSave answer 4 (0 when none).
    int GetSaveErrno() const { return m_iSaveErrno; }
    // The file name of the page of the batch being saved (or saved last)
    // that failed and was not taken back out of the folder for good: a page
    // to leave out of the folder before it is processed. Empty when none.
    const char *GetLeftBehind() const { return m_szLeftBehind; }
    // True when that page's files were removed but the folder's sync after
    // it failed: after a power cut they may be back in the folder. False
    // when they stay (the disk did not let them go, or the list may still
    // name them).
    bool LeftBehindRemoved() const { return m_blLeftBehindRemoved; }
    // The part of that page's line that stays at the end of "_files.txt"
    // without its line end (the line was written partway and the disk did
    // not let it be cut off), without a CR; empty when the list ends in a
    // whole line.
    const char *GetCutLine() const { return m_szCutLine; }
    // True when the last batch kept no page and its folder could not be
    // emptied again of "_files.txt" and "_settings.xml": it ended early, or
    // it was refused at its start after making them.
    bool KeptNothingButFiles() const { return m_blListKept || m_blSettingsKept; }
    // Which of them the folder keeps then: the list (one never made is not
    // kept), the settings, or both.
    bool KeptList() const { return m_blListKept; }
    bool KeptSettings() const { return m_blSettingsKept; }
    // Forgets what the last batch saved left in its folder: a batch that
    // starts (or is refused at its start) says nothing of it.
    void ClearSaveReport();
    // A last line that an interrupted scan cut is left out with its image, and
    // so is every image of the folder that no whole line names: each is named
    // in the log and on standard error, and the end of the list answers 1.
    bool StartRead(const char *a_szSourceFolder, CXmlSettings *a_pxmlsettings);
    // 0 an image was read; 1 failure, or the list has ended with images of the
    // folder left out; 2 the list has ended.
    int ReadNextImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, char *a_szReport, uint64_t a_u64Report);
    // The largest page of the images still to be read, by their reports: the
    // widest and the highest in 1/1200 inch and the finest resolution; false
    // when no report says a page.
    bool GetLargestPage(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi);
    // True while the list being read has a line after the images read.
    bool HasNextImage() const;
    // The most images one sheet of the list being read has, by the letters
    // of its names (A 1, B 2 ...); 1 when no name says more.
    int32_t GetSidesPerSheet() const { return m_i32SidesPerSheet; }
    // A sheet's image by its letters in a transfer name: A to Z 1 to 26, then
    // AA to ZZ; 0 when the letters say none (X: the scanner gave no number).
    static int32_t SideOfLetters(const char *a_szLetters, uint64_t a_u64Length);
    // The letters of a sheet's image a_u32 (its side, from 1) in file names:
    // X for 0, A to Z, then two letters, beyond them N and the number.
    static void LettersOfSide(uint32_t a_u32, char *a_sz, uint64_t a_u64Size);
    // Frees a list still held (a batch that ended early).
    void EndRead();
    // Why the last read of an image failed, or why StartRead refused the
    // folder, for the operator: the id of its text in the string table (its
    // argument the file's full name; for 1857, the transfer folder did not
    // take the image, that folder; for 1878 and 1881, the list and its line;
    // for 1880, the name and where the list names it again; for 1883, the
    // source folder), or 0 when no read failed since StartRead (or
    // ClearReadFault) or the cause is not the folder's.
    uint32_t GetReadFault(char *a_szFile, uint64_t a_u64File) const;
    // The error behind the last read's fault, when a call of the system
    // answered one (0 otherwise).
    int GetReadErrno() const;
    // Forgets the last read's fault: a batch that starts (or is refused at
    // its start) says nothing of an earlier one's.
    void ClearReadFault();
    // The name on the a_i32Line-th whole line (from 1) of the list of the
    // folder read last, read anew from the folder (the list read may be gone
    // with the batch); false when the list has no such line.
    bool GetListName(int32_t a_i32Line, char *a_szName, uint64_t a_u64Name) const;
    // Syncs and closes the list of the batch being saved; false when its
    // lines may not be on the disk. A batch that ended early (a_blEarly)
    // having kept no page leaves its folder empty again: its "_files.txt"
    // and "_settings.xml" go.
    bool EndSave(bool a_blEarly = false);
    // True for a plain file name: no separator, no "." or "..", no control character.
    static bool IsPlainFileName(const char *a_szName, uint64_t a_u64Length);
    // The most bytes (UTF-8) a source folder may have: every name read in it
    // fits the reader's path buffers, the folder, "/", a list line's name of
    // up to 63 bytes and ".xml" in fewer than 512 bytes.
    static uint64_t GetSourceFolderMax();

private:
    // The raw image's report says what its file holds; false after a line
    // naming both when a value differs.
    bool ReportMatchesImage(const char *a_szName, const char *a_szReport);
    bool LoadImage(const char *a_szName, void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, char *a_szReport,
                   uint64_t a_u64Report);
    // Adds a line to the list through the handle kept open, and syncs it;
    // *a_piErrno is the disk's error when it fails, and m_u64ListTail the
    // bytes of the line that went into the list.
    bool AppendListLine(const char *a_szLine, int *a_piErrno);
    // Writes a file of the folder that must not exist yet; false after its
    // line, *a_piErrno the disk's error.
    bool WriteNewFile(const char *a_szFile, const char *a_szText, int *a_piErrno);
    // Takes a page that failed after its image was named back out of the
    // folder: the list cut back to its last whole line (a_szLine, the page's
    // line being added; nullptr before it), the report (a_blReport) and the
    // image removed, the folder synced. What the disk does not let go for
    // good is noted in m_szLeftBehind (and m_szCutLine).
    void TakeBack(const char *a_szName, bool a_blReport, const char *a_szLine);
    // Syncs and closes the list kept open; false when its lines may not be
    // on the disk.
    bool CloseList();
    // Removes a file of the destination folder by its name; true when it is
    // gone (or was never there).
    bool RemoveSaved(const char *a_szName);
    void FreeList();
    // The cause of a failed read, with the file read (m_szReadPath when
    // none is given) and the system's error behind it.
    void NoteReadFault(uint32_t a_u32TextId, const char *a_szFile = nullptr, int a_iErrno = 0);
    // The cause of a refused list: its path and the line (from 1) at fault,
    // after the name on that line when one is given.
    void NoteListFault(uint32_t a_u32TextId, int32_t a_i32Line, const char *a_szName = nullptr);
    // The cause of a file of the source folder that could not be read
    // (m_szReadPath): the system's error, or a source that is no folder.
    void NoteUnreadable();
    // Reads the open image into the block through the block's file, a piece at
    // a time; false when the block takes no writes through its file.
    bool FillBlock(void *a_pvBlock, uint64_t a_u64Image, uint64_t *a_pu64Copied, EOSSTS *a_peossts);

    char m_szDestFolder[512];
    COsImage *m_posimageWriter;
    char m_szPath[512];
    char *m_szList;
    char *m_szCurrent;
    char m_szSourceFolder[512];
    char m_szTransferFolder[512];
    COsImage *m_posimageReader;
    char m_szReadPath[512];
    char m_szReadReport[4096];
    uint8_t *m_pu8Piece; // kept between images: the pieces of FillBlock
    int m_iList;         // "_files.txt" of the batch being saved, kept open
    uint64_t m_u64ListLength; // its bytes of whole lines, each of a page kept
    uint64_t m_u64ListTail;   // bytes of the line being added that went in after them
    int32_t m_i32Kept;   // pages of the batch being saved that are in the folder whole
    int m_iSaveErrno;
    char m_szLeftBehind[64];
    bool m_blLeftBehindRemoved;
    char m_szCutLine[64];
    bool m_blListKept;
    bool m_blSettingsKept;
    int32_t m_i32LeftOut; // images of the folder being read that the batch leaves out
    int32_t m_i32SidesPerSheet;
    uint32_t m_u32ReadFault;
    char m_szReadFault[640]; // a path of up to 511 bytes, a name and a line
    int m_iReadErrno;
};
