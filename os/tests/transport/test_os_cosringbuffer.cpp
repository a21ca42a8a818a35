// Tests of the shared-memory ring buffer, within one process (two objects, as
// two processes see the block) and between two processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_cosringbuffer.h"
#include "testutil.h"

namespace
{

const uint32_t kAllLevels = 1;

struct MemSetUp
{
    MemSetUp() { AddMemEnvironment(); }
} s_memsetup;

// The header fields at their offsets in the block file.
struct Header
{
    uint8_t u8Major, u8Minor, u8Counter;
    int32_t i32Total, i32Free, i32Write, i32Read;
};

Header ReadHeader(const std::string &a_strPath)
{
    const std::string str = ReadWholeFile(a_strPath);
    Header header = {};
    if (str.size() < 88)
    {
        return header;
    }
    header.u8Major = (uint8_t)str[0];
    header.u8Minor = (uint8_t)str[1];
    memcpy(&header.i32Total, str.data() + 2, 4);
    memcpy(&header.i32Free, str.data() + 6, 4);
    memcpy(&header.i32Write, str.data() + 10, 4);
    memcpy(&header.i32Read, str.data() + 14, 4);
    header.u8Counter = (uint8_t)str[18];
    return header;
}

void Poke(const std::string &a_strPath, off_t a_off, const void *a_pv, size_t a_sizet)
{
    const int iFd = open(a_strPath.c_str(), O_RDWR);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(pwrite(iFd, a_pv, a_sizet, a_off), (ssize_t)a_sizet);
    close(iFd);
}

std::string Message(size_t a_sizet, int a_iSeed)
{
    std::string str(a_sizet, 0);
    for (size_t i = 0; i < a_sizet; i++)
    {
        str[i] = (char)(i * 31 + a_iSeed);
    }
    return str;
}

// A writer and a reader on one block.
struct Pair
{
    TempDir tempdir;
    std::string strPath = tempdir.File("rring.socket");
    COsRingBuffer osringbufferWriter;
    COsRingBuffer osringbufferReader;
    explicit Pair(int32_t a_i32Size)
    {
        EXPECT_EQ(osringbufferWriter.Create(strPath.c_str(), true, a_i32Size), OS_STS_SUCCESS);
        EXPECT_EQ(osringbufferReader.Connect(strPath.c_str(), false), OS_STS_SUCCESS);
    }
    void Put(const std::string &a_str)
    {
        int32_t i32 = 0;
        ASSERT_EQ(osringbufferWriter.Write(a_str.data(), 0, (int32_t)a_str.size(), &i32), OS_STS_SUCCESS);
        ASSERT_EQ(i32, (int32_t)a_str.size());
    }
    std::string Get(int32_t a_i32Buffer = 65536)
    {
        std::string str;
        std::vector<char> vec((size_t)a_i32Buffer);
        int32_t i32Read = 0, i32Remaining = 1;
        while (i32Remaining > 0)
        {
            if (osringbufferReader.Read(vec.data(), 0, a_i32Buffer, &i32Read, &i32Remaining) != OS_STS_SUCCESS)
            {
                return str + "<fail>";
            }
            str.append(vec.data(), (size_t)i32Read);
        }
        return str;
    }
};

TEST(OsRingBuffer, NewRingAndOneMessage)
{
    Pair pair(1000);
    const Header header = ReadHeader(pair.strPath);
    EXPECT_EQ(header.u8Major, 1);
    EXPECT_EQ(header.i32Total, 88 + 1000 + 16);
    EXPECT_EQ(header.i32Free, 1000 + 16);
    EXPECT_EQ(header.i32Write, 88);
    EXPECT_EQ(header.i32Read, 88);
    EXPECT_EQ(header.u8Counter, 0);
    struct stat statFile;
    ASSERT_EQ(stat(pair.strPath.c_str(), &statFile), 0);
    EXPECT_EQ(statFile.st_mode & 0777, 0600u);
    char ach[8];
    int32_t i32Read, i32Remaining;
    EXPECT_EQ(pair.osringbufferReader.Read(ach, 0, sizeof(ach), &i32Read, &i32Remaining), OS_STS_NODATA);
    EXPECT_EQ(pair.osringbufferReader.GetNextMessageSize(), 0);
    // 100 bytes take a record and 104 bytes: the next record is 120 bytes on.
    pair.Put(Message(100, 1));
    EXPECT_EQ(ReadHeader(pair.strPath).i32Write, 88 + 120);
    EXPECT_EQ(ReadHeader(pair.strPath).i32Free, 1016 - 120);
    EXPECT_EQ(pair.osringbufferReader.GetNextMessageSize(), 100);
    EXPECT_EQ(pair.Get(), Message(100, 1));
    EXPECT_EQ(ReadHeader(pair.strPath).i32Read, 88 + 120);
    EXPECT_EQ(ReadHeader(pair.strPath).i32Free, 1016);
}

TEST(OsRingBuffer, ShortReadsAndWrapping)
{
    Pair pair(256);
    // A 25-byte message through a 10-byte buffer: 10, 10, 5 with 15, 5, 0 left.
    pair.Put(Message(25, 2));
    struct
    {
        int32_t i32Read, i32Remaining;
    } astep[] = {{10, 15}, {10, 5}, {5, 0}};
    std::string strGot;
    for (const auto &step : astep)
    {
        char ach[10];
        int32_t i32Read = 0, i32Remaining = 0;
        ASSERT_EQ(pair.osringbufferReader.Read(ach, 0, 10, &i32Read, &i32Remaining), OS_STS_SUCCESS);
        EXPECT_EQ(i32Read, step.i32Read);
        EXPECT_EQ(i32Remaining, step.i32Remaining);
        strGot.append(ach, (size_t)i32Read);
        // Only the last part frees the space.
        EXPECT_EQ(ReadHeader(pair.strPath).i32Free == 272, step.i32Remaining == 0);
    }
    EXPECT_EQ(strGot, Message(25, 2));
    // Messages of every size around the end of the block come back whole.
    for (int i = 0; i < 300; i++)
    {
        const std::string str = Message((size_t)(1 + (i * 37) % 200), i);
        pair.Put(str);
        ASSERT_EQ(pair.Get(i % 3 == 0 ? 7 : 65536), str) << i;
    }
}

TEST(OsRingBuffer, FullRingAndPartialWrites)
{
    Pair pair(64);
    // 80 data bytes in all: a 40-byte message leaves 80 - 56 = 24.
    pair.Put(Message(40, 3));
    int32_t i32 = 0;
    const std::string strBig = Message(100, 4);
    ASSERT_EQ(pair.osringbufferWriter.Write(strBig.data(), 0, 100, &i32), OS_STS_SUCCESS);
    EXPECT_EQ(i32, 8);
    EXPECT_EQ(pair.osringbufferWriter.Write(strBig.data(), 8, 92, &i32), OS_STS_NODATA);
    EXPECT_EQ(pair.Get(), Message(40, 3));
    EXPECT_EQ(pair.Get(), strBig.substr(0, 8));
    ASSERT_EQ(pair.osringbufferWriter.Write(strBig.data(), 8, 92, &i32), OS_STS_SUCCESS);
    EXPECT_EQ(i32, 64);
}

TEST(OsRingBuffer, ExactlyAMultipleOf256UnreadMessages)
{
    // With room to spare, and with the ring exactly full: then the write
    // offset has come round to the read offset as well.
    for (int32_t i32Size : {256 * 24 + 64, 256 * 24 - 16})
    {
        Pair pair(i32Size);
        for (int i = 0; i < 256; i++)
        {
            pair.Put(Message(8, i));
        }
        EXPECT_EQ(ReadHeader(pair.strPath).u8Counter, 0);
        EXPECT_EQ(ReadHeader(pair.strPath).i32Free == 0, i32Size < 256 * 24);
        // The counter has come round, but the offsets and free bytes tell that messages wait.
        for (int i = 0; i < 256; i++)
        {
            ASSERT_EQ(pair.Get(), Message(8, i)) << i;
        }
        char ach[8];
        int32_t i32Read, i32Remaining;
        EXPECT_EQ(pair.osringbufferReader.Read(ach, 0, 8, &i32Read, &i32Remaining), OS_STS_NODATA);
    }
}

TEST(OsRingBuffer, ConnectRefusals)
{
    LogCapture log(kAllLevels);
    Pair pair(128);
    COsRingBuffer osringbufferSecond;
    EXPECT_EQ(osringbufferSecond.Connect(pair.strPath.c_str(), false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("reader process is already in use"));
    EXPECT_EQ(osringbufferSecond.Connect(pair.strPath.c_str(), true), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("writer process is already in use"));
    EXPECT_EQ(pair.osringbufferWriter.Create(pair.strPath.c_str(), true, 8), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("memory already created or connected to"));
    struct
    {
        uint8_t au8[2];
        EOSSTS eossts;
    } aversion[] = {{{2, 1}, OS_STS_FAILURE}, {{0, 1}, OS_STS_FAILURE}, {{1, 2}, OS_STS_SUCCESS}};
    for (const auto &c : aversion)
    {
        TempDir tempdir;
        const std::string strPath = tempdir.File("wring");
        COsRingBuffer osringbufferCreator;
        ASSERT_EQ(osringbufferCreator.Create(strPath.c_str(), false, 64), OS_STS_SUCCESS);
        Poke(strPath, 0, c.au8, 2);
        COsRingBuffer osringbuffer;
        EXPECT_EQ(osringbuffer.Connect(strPath.c_str(), true), c.eossts) << (int)c.au8[0] << "." << (int)c.au8[1];
    }
    EXPECT_TRUE(log.Contains("version number not compatible"));
    // A block others may read is not the user's private channel.
    chmod(pair.strPath.c_str(), 0644);
    COsRingBuffer osringbufferOpen;
    EXPECT_EQ(osringbufferOpen.Connect(pair.strPath.c_str(), false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("unable to map view of file"));
}

TEST(OsRingBuffer, CorruptHeaderIsRefused)
{
    struct Case
    {
        const char *szName;
        off_t off;
        int32_t i32;
    } acase[] = {{"total beyond the file", 2, 1 << 20}, {"free beyond the data", 6, 1 << 20}, {"write offset past the end", 10, 4096},
                 {"read offset unaligned", 14, 93},   {"record longer than the ring", 88, 5000}, {"record longer than what is in use", 88, 120}};
    for (const auto &c : acase)
    {
        LogCapture log(kAllLevels);
        Pair pair(256);
        pair.Put(Message(16, 5));
        Poke(pair.strPath, c.off, &c.i32, 4);
        char ach[64];
        int32_t i32Read = -1, i32Remaining = -1;
        EXPECT_EQ(pair.osringbufferReader.Read(ach, 0, sizeof(ach), &i32Read, &i32Remaining), OS_STS_FAILURE) << c.szName;
        EXPECT_EQ(i32Read, 0);
        EXPECT_TRUE(log.Contains("is not valid...")) << c.szName;
    }
}

TEST(OsRingBuffer, UserArea)
{
    Pair pair(64);
    const uint64_t au64[2] = {4242, 77};
    int32_t i32 = 0;
    ASSERT_EQ(pair.osringbufferWriter.UserAreaWrite(au64, sizeof(au64), &i32), OS_STS_SUCCESS);
    EXPECT_EQ(i32, 16);
    uint8_t au8[100] = {};
    ASSERT_EQ(pair.osringbufferReader.UserAreaRead(au8, sizeof(au8), &i32), OS_STS_SUCCESS);
    EXPECT_EQ(i32, 64);
    EXPECT_EQ(memcmp(au8, au64, sizeof(au64)), 0);
    EXPECT_EQ(pair.osringbufferReader.GetHeaderAndRecordSize(), 104);
    EXPECT_EQ(pair.osringbufferReader.GetUserAreaSize(), 64);
}

TEST(OsRingBuffer, TwoProcesses)
{
    TempDir tempdir;
    const std::string strPath = tempdir.File("rtwo.socket");
    COsRingBuffer osringbufferReader;
    ASSERT_EQ(osringbufferReader.Create(strPath.c_str(), false, 4096), OS_STS_SUCCESS);
    const int iMessages = 2000;
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The writer process: every message whole, retrying while the ring is full or locked.
        COsRingBuffer osringbufferWriter;
        EOSSTS eossts;
        while ((eossts = osringbufferWriter.Connect(strPath.c_str(), true)) == OS_STS_BUSY)
        {
        }
        if (eossts != OS_STS_SUCCESS)
        {
            _exit(2);
        }
        for (int i = 0; i < iMessages; i++)
        {
            const std::string str = Message((size_t)(1 + (i * 53) % 1500), i);
            int32_t i32Done = 0;
            while (i32Done < (int32_t)str.size())
            {
                int32_t i32 = 0;
                eossts = osringbufferWriter.Write(str.data(), i32Done, (int32_t)str.size() - i32Done, &i32);
                if ((eossts != OS_STS_SUCCESS) && (eossts != OS_STS_NODATA) && (eossts != OS_STS_BUSY))
                {
                    _exit(3);
                }
                i32Done += i32;
                if (eossts != OS_STS_SUCCESS)
                {
                    usleep(100);
                }
            }
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Parts of one message follow each other; messages are told apart by the
    // writer's pattern, so the reader gathers bytes and compares the stream.
    std::string strExpected, strGot;
    for (int i = 0; i < iMessages; i++)
    {
        strExpected += Message((size_t)(1 + (i * 53) % 1500), i);
    }
    std::vector<char> vec(700);
    while (strGot.size() < strExpected.size())
    {
        int32_t i32Read = 0, i32Remaining = 0;
        const EOSSTS eossts = osringbufferReader.Read(vec.data(), 0, (int32_t)vec.size(), &i32Read, &i32Remaining);
        if (eossts == OS_STS_SUCCESS)
        {
            strGot.append(vec.data(), (size_t)i32Read);
            continue;
        }
        ASSERT_TRUE((eossts == OS_STS_NODATA) || (eossts == OS_STS_BUSY)) << eossts;
        int iStatus = 0;
        if (waitpid(pid, &iStatus, WNOHANG) == pid)
        {
            ASSERT_TRUE(WIFEXITED(iStatus) && (WEXITSTATUS(iStatus) == 0));
            // The writer is done: whatever it wrote is in the ring now.
            while (osringbufferReader.Read(vec.data(), 0, (int32_t)vec.size(), &i32Read, &i32Remaining) == OS_STS_SUCCESS)
            {
                strGot.append(vec.data(), (size_t)i32Read);
            }
            break;
        }
        usleep(100);
    }
    ReapWithin(pid);
    EXPECT_TRUE(strGot == strExpected) << strGot.size() << " of " << strExpected.size();
}

} // namespace
