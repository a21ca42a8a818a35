// Fuzz target of the ring buffer's reader: the input is the whole shared
// block, header and data as another process could have left them. The reader
// must refuse what does not fit and never copy outside the block or the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os_cosmem.h"
#include "os_cosringbuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    if (a_sizetSize < 2)
    {
        return 0;
    }
    // The first byte chooses the reader's buffer size, the rest is the block.
    const int32_t i32Buffer = 1 + a_pu8Data[0];
    std::vector<uint8_t> vecBlock(a_pu8Data + 1, a_pu8Data + a_sizetSize);
    COsRingBuffer osringbuffer;
    if (osringbuffer.AttachMemory(vecBlock.data(), vecBlock.size(), false) != OS_STS_SUCCESS)
    {
        return 0;
    }
    std::vector<uint8_t> vecBuffer((size_t)i32Buffer);
    osringbuffer.GetNextMessageSize();
    for (int i = 0; i < 64; i++)
    {
        int32_t i32Read = 0, i32Remaining = 0;
        if (osringbuffer.Read(vecBuffer.data(), 0, i32Buffer, &i32Read, &i32Remaining) != OS_STS_SUCCESS)
        {
            break;
        }
    }
    return 0;
}
