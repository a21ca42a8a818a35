// A one-way message channel between two processes: a named shared block (a
// file of the user's, mapped by both) with an 88-byte header, a 64-byte user
// area and a circular data area of length-prefixed messages. One writer and
// one reader attach; a lock on the first byte of the file (an open-file-
// description lock) guards every change of the header.
//
// Nothing in the shared header is trusted: every length and offset read from
// it is checked against the block before a copy, and a header that does not
// fit the block is refused ("ring header is not valid..."). The file is made
// 0600 and is opened only when it is the user's own regular file closed to
// others.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsRingBufferImpl;

#define OS_RING_HEADERSIZE 88
#define OS_RING_RECORDSIZE 16
#define OS_RING_USERAREASIZE 64

class COsRingBuffer
{
public:
    COsRingBuffer();
    ~COsRingBuffer();
    COsRingBuffer(const COsRingBuffer &) = delete;
    COsRingBuffer &operator=(const COsRingBuffer &) = delete;

    // A new block of a_i32Size data bytes under the name (a path); 0 or 1.
    EOSSTS Create(const char *a_szName, bool a_blWriter, int32_t a_i32Size);
    // 0; 4 the block is locked (retry); 1 failure.
    EOSSTS Connect(const char *a_szName, bool a_blWriter);
    // 0; 4 locked; 14 no room; 1 bad use or a broken header.
    EOSSTS Write(const void *a_pvData, int32_t a_i32Offset, int32_t a_i32Count, int32_t *a_pi32Written);
    // 0 with the bytes read and those still to come of this message; 4 locked;
    // 14 no message; 1 bad use or a broken header.
    EOSSTS Read(void *a_pvBuffer, int32_t a_i32Offset, int32_t a_i32Size, int32_t *a_pi32Read, int32_t *a_pi32Remaining);
    EOSSTS UserAreaWrite(const void *a_pvData, int32_t a_i32Size, int32_t *a_pi32Count);
    EOSSTS UserAreaRead(void *a_pvBuffer, int32_t a_i32Size, int32_t *a_pi32Count);
    int32_t GetNextMessageSize();
    void Close();
    int32_t GetHeaderAndRecordSize();
    int32_t GetUserAreaSize();
    bool HasUnreadData();
    // Works on a block in this process's memory instead of a file (no lock):
    // for checking the reader against arbitrary block contents.
    EOSSTS AttachMemory(void *a_pvBlock, uint64_t a_u64Size, bool a_blWriter);

private:
    COsRingBufferImpl *m_posringbufferimpl;
};
