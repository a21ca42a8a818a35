// Task documents: the requests and replies exchanged with the image engine
// and the device libraries.
//
// A task document is a root element task whose header line has a fixed layout
// of 91 characters:
//   <task bytes='%020d' id='%020d' reply='%020d'>\n
// with the fields at characters 13, 39 and 68; bytes counts the whole
// document up to and including the closing "</task>\n". The body holds one
// element per line, indented with TABs.
//
// COsXmlTask builds such documents in one buffer that never grows. Writing
// calls answer nothing: a refused call writes nothing, logs why and sets the
// failed flag (GetFailed).
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsXmlTaskImpl;

// Offsets of the header's fields and its length.
#define OS_XMLTASK_HEADER_LENGTH 91
#define OS_XMLTASK_BYTES_OFFSET 13
#define OS_XMLTASK_ID_OFFSET 39
#define OS_XMLTASK_REPLY_OFFSET 68
#define OS_XMLTASK_MINSIZE 65536

class COsXmlTask
{
public:
    // a_szName: null or empty for a buffer of the object's own; otherwise every
    // calling thread gets its own buffer of that name.
    COsXmlTask(const char *a_szName, uint32_t a_u32Size);
    ~COsXmlTask();
    COsXmlTask(const COsXmlTask &) = delete;
    COsXmlTask &operator=(const COsXmlTask &) = delete;

    void TaskBegin(int32_t a_i32TaskId, int32_t a_i32ReplyId, const char *a_szStatus);
    void FragmentBegin(const char *a_szName, int32_t a_i32Depth);
    void TagOpen(const char *a_szName, int32_t a_i32Depth);
    // The value is written as it stands; a_blCdata puts it into a CDATA section.
    void TagAdd(const char *a_szName, const char *a_szValue, bool a_blInline = false, bool a_blCdata = false);
    void TagAdd(const char *a_szName, int32_t a_i32Value, bool a_blInline = false);
    void TagAdd(const char *a_szName, long a_lValue, bool a_blInline = false);
    void TagAdd(const char *a_szName, uint32_t a_u32Value, bool a_blInline = false);
    void TagAdd(const char *a_szName, unsigned long a_ulValue, bool a_blInline = false);
    void TagAdd(const char *a_szName, unsigned long long a_ullValue, bool a_blInline = false);
    void TagAdd(const char *a_szName, double a_dValue, bool a_blInline = false);
    void TagAdd(const char *a_szName, const void *a_pvValue);
    void TagAddCdata(const char *a_szName, const char *a_szValue);
    // A value holding markup goes into CDATA sections (a "]]>" in it splits
    // the section); any other value is written as it stands.
    void TagAddAuto(const char *a_szName, const char *a_szValue);
    void TagAddRaw(const char *a_szText, uint64_t a_u64Length, int32_t a_i32Depth);
    void TagClose(const char *a_szName);
    void FragmentEnd(const char *a_szName);
    void TaskEnd(bool a_blLeaveBytes = false);
    void AddReportStatus(const char *a_szStatus);

    void SetTaskId(int32_t a_i32TaskId);
    void SetReplyId(int32_t a_i32ReplyId);
    void SetBytes();
    EOSSTS TaskLoad(const char *a_szTask);

    char *GetBuffer();
    uint64_t GetLength();
    bool GetFailed(bool a_blClear = false);
    void Reset();

    static int32_t GetTaskId(const char *a_szTask);
    static const char *MakeReply(const char *a_szRequest, const char *a_szAnswer, COsXmlTask *a_posxmltask, int32_t *a_pi32Counter);
    static void StampReply(const char *a_szRequest, char *a_szReply, int32_t *a_pi32Counter);

    static const char *ReplySuccess();
    static const char *ReplyFail();
    static const char *ReplyBusy();
    static const char *ReplyDisconnected();
    static const char *ReplyNotAvailable();
    static const char *ReplyNotOwner();

private:
    COsXmlTaskImpl *m_posxmltaskimpl;
};
