// Tests of the registry store: values of every type, keys and their
// enumeration, store files it refuses, a writer that dies before its new
// store is in place, and writers of several processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"
#include "winreg.h"

namespace
{
// The helpers below pass this root in every call, and StoreFolder::File makes the store's file
// name from it, so the literal "HKEY_CURRENT_USER.lock" and "HKEY_CURRENT_USER.reg" expected
// further down must change with it.
const char *const kRoot = "HKEY_CURRENT_USER";

// A fresh folder for the store, removed at the end.
class StoreFolder
{
public:
    StoreFolder()
    {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array. The
        // pointer it returns leads into the same array, hence the copy into the member before the
        // constructor ends.
        char szTemplate[] = "/tmp/winstandin.XXXXXX";
        const char *szPath = mkdtemp(szTemplate);
        if (szPath)
        {
            m_strPath = szPath;
        }
    }
    ~StoreFolder()
    {
        // An empty path means that no folder could be made, and then there is nothing to remove.
        if (!m_strPath.empty())
        {
            if (RunShell("rm -rf '" + m_strPath + "'") != 0)
            {
                fprintf(stderr, "could not remove %s\n", m_strPath.c_str());
            }
        }
    }
    // The store's folder is one below, so that the store makes it.
    std::string Path() const { return m_strPath + "/registry"; }
    std::string File(const std::string &a_strRoot = kRoot) const { return Path() + "/" + a_strRoot + ".reg"; }

private:
    // The temporary folder itself, one above the store's folder; empty when mkdtemp failed.
    std::string m_strPath;
};

// Reads bytes without any translation. A file that cannot be opened gives an empty string, just as
// an empty file does.
std::string ReadWhole(const std::string &a_strPath)
{
    std::ifstream f(a_strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole content. The stream does not make folders, so a test that calls this before
// any store has written must make the store's folder itself.
void WriteWhole(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream f(a_strPath, std::ios::binary | std::ios::trunc);
    f.write(a_strData.data(), (std::streamsize)a_strData.size());
}

// Entry names in byte order, since readdir promises no order and the tests compare whole lists or
// pick by index. Names starting with a dot are left out, "." and ".." among them; a folder that
// cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string &a_strFolder)
{
    std::vector<std::string> vec;
    DIR *pdir = opendir(a_strFolder.c_str());
    while (pdir)
    {
        struct dirent *pdirent = readdir(pdir);
        if (!pdirent)
        {
            closedir(pdir);
            break;
        }
        if (pdirent->d_name[0] != '.')
        {
            vec.push_back(pdirent->d_name);
        }
    }
    std::sort(vec.begin(), vec.end());
    return vec;
}

// A value's type and bytes, or its status as "status N".
std::string Query(const winreg::Store &a_store, const std::string &a_strKey, const std::string &a_strName, uint32_t *a_pu32Type = nullptr)
{
    uint32_t u32Size = 0;
    // Without a buffer the call only reports the size, which then sizes the string for the second
    // call.
    long l = a_store.QueryValue(kRoot, a_strKey, a_strName, a_pu32Type, nullptr, &u32Size);
    if (l != winreg::OK)
    {
        // Failures come back as text, so one comparison covers both outcomes: "status 2" is a
        // value or key not found, "status 1009" a damaged store. A test must therefore not store
        // such a text as data.
        return "status " + std::to_string(l);
    }
    std::string str(u32Size, '\0');
    l = a_store.QueryValue(kRoot, a_strKey, a_strName, a_pu32Type, str.data(), &u32Size);
    return l == winreg::OK ? str.substr(0, u32Size) : "status " + std::to_string(l);
}

// The size is the string's own length, with no terminating NUL added. "old" is stored as three
// bytes even as TYPE_SZ; a test that wants the NUL stored puts it into the string.
long Set(winreg::Store &a_store, const std::string &a_strKey, const std::string &a_strName, const std::string &a_strData, uint32_t a_u32Type = winreg::TYPE_SZ)
{
    return a_store.SetValue(kRoot, a_strKey, a_strName, a_u32Type, a_strData.data(), (uint32_t)a_strData.size());
}

// Takes the bytes as they lie in memory, so numbers are stored and compared in the machine's own
// byte order.
std::string Bytes(const void *a_pv, size_t a_size)
{
    return std::string(static_cast<const char *>(a_pv), a_size);
}
} // namespace

TEST(WinRegistry, ValuesOfEveryTypeAndNameComeBackFromTheFile)
{
    StoreFolder folder;
    // Holds each byte value once, among them NUL, newline, '%' and '=', which a line-based file
    // cannot hold as they are.
    std::string strAllBytes;
    for (int i = 0; i < 256; i++)
    {
        strAllBytes += (char)i;
    }
    const uint32_t u32Dword = 0x12345678;
    const uint64_t u64Qword = 0x0102030405060708ull;
    struct Case
    {
        const char *szCase;
        std::string strName;
        uint32_t u32Type;
        std::string strData;
    };
    // Strings with a NUL inside are built with an explicit length, because a plain literal would
    // end at the first NUL: "a\0bc\0\0" with 6 keeps both texts and the closing NUL. The type
    // 4000000000 is above 2147483647, so it survives only if types are handled as unsigned 32-bit
    // numbers.
    const Case acase[] = {
        {"Text", "Name", winreg::TYPE_SZ, std::string("value\0", 6)},
        {"Expandable", "Path", winreg::TYPE_EXPAND_SZ, std::string("$HOME/x\0", 8)},
        {"Binary", "AllBytes", winreg::TYPE_BINARY, strAllBytes},
        {"Dword", "Count", winreg::TYPE_DWORD, Bytes(&u32Dword, 4)},
        {"Qword", "Big", winreg::TYPE_QWORD, Bytes(&u64Qword, 8)},
        {"MultiText", "List", winreg::TYPE_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"NoData", "Empty", winreg::TYPE_NONE, ""},
        {"DefaultValue", "", winreg::TYPE_SZ, std::string("default\0", 8)},
        {"NameOfEveryKind", "a b%20=\n\\\xC3\xA9", winreg::TYPE_BINARY, "\n=%"},
        {"UnknownType", "Odd", 4000000000u, "x"},
    };
    {
        // This store lives only in this block. The reads further down use a new Store on the same
        // folder, so what they return must have come from the file.
        winreg::Store store(folder.Path());
        for (const Case &c : acase)
        {
            ASSERT_EQ(winreg::OK, Set(store, "Software\\Vellum", c.strName, c.strData, c.u32Type)) << c.szCase;
        }
    }
    // One line a record: no name or byte breaks a line.
    const std::string strFile = ReadWhole(folder.File());
    // Position 0 puts the header at the very start. The count after it expects 3 + 10 = 13 line
    // ends for the ten cases; a newline from a name or from data written unescaped would raise it.
    EXPECT_EQ(0u, strFile.find("VellumRegistry 1\n"));
    // The magic, the key and its parent, the values.
    EXPECT_EQ((size_t)3 + std::size(acase), (size_t)std::count(strFile.begin(), strFile.end(), '\n'));

    const winreg::Store store(folder.Path());
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        // No case uses type 99, so a type that the query failed to set would show.
        uint32_t u32Type = 99;
        EXPECT_EQ(c.strData, Query(store, "software\\VELLUM", c.strName, &u32Type));
        EXPECT_EQ(c.u32Type, u32Type);
    }
    // A buffer too small gets nothing and learns the size; a size alone is a query.
    char ach[4] = {'k', 'k', 'k', 'k'};
    // The size goes in as the buffer's 4 bytes and comes back as the 256 the value needs. The 'k'
    // filling shows that not even a part of the value was copied.
    uint32_t u32Size = sizeof(ach);
    EXPECT_EQ(winreg::MORE_DATA, store.QueryValue(kRoot, "Software\\Vellum", "AllBytes", nullptr, ach, &u32Size));
    EXPECT_EQ(256u, u32Size);
    EXPECT_EQ("kkkk", std::string(ach, 4));
    // A buffer without a size is refused, as the store could not know how much fits.
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.QueryValue(kRoot, "Software\\Vellum", "Name", nullptr, ach, nullptr));
    EXPECT_EQ("status 2", Query(store, "Software\\Vellum", "Missing"));
    EXPECT_EQ("status 2", Query(store, "Software\\Missing", "Name"));
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.KeyExists("HKEY_NOWHERE", "Software"));
    // The store above is const and cannot be written to, so the refused writes need one of their
    // own.
    winreg::Store storeWrite(folder.Path());
    // Null data is refused here because the size says 3 bytes.
    EXPECT_EQ(winreg::BAD_ARGUMENT, storeWrite.SetValue(kRoot, "Software", "Name", winreg::TYPE_SZ, nullptr, 3));
    EXPECT_EQ(winreg::BAD_ARGUMENT, storeWrite.SetValue("HKEY_NOWHERE", "Software", "Name", winreg::TYPE_SZ, "x", 1));
}

TEST(WinRegistry, KeysValuesAndTheirEnumeration)
{
    StoreFolder folder;
    winreg::Store store(folder.Path());
    // Leading, doubled and trailing separators drop out: this makes the key Software\Vellum\Zeta.
    ASSERT_EQ(winreg::OK, store.CreateKey(kRoot, "\\Software\\\\Vellum\\Zeta\\"));
    ASSERT_EQ(winreg::OK, store.CreateKey(kRoot, "Software\\Vellum\\alpha\\Deep"));
    ASSERT_EQ(winreg::OK, store.CreateKey(kRoot, "Software\\Vellum\\Beta"));
    // Begins with the whole name of its neighbour Beta, so deleting Beta later shows that keys are
    // matched by complete path parts and not by leading characters.
    ASSERT_EQ(winreg::OK, store.CreateKey(kRoot, "Software\\Vellum\\BetaTwo"));
    for (const char *sz : {"Second", "First", "Third"})
    {
        ASSERT_EQ(winreg::OK, Set(store, "Software\\Vellum", sz, sz));
    }
    // A value set again keeps its place and takes its new type.
    ASSERT_EQ(winreg::OK, Set(store, "SOFTWARE\\vellum", "first", "again", winreg::TYPE_EXPAND_SZ));

    // Paths without regard to case or extra separators; parents were made.
    for (const char *sz : {"Software", "software\\vellum", "Software\\Vellum\\ZETA", "Software\\Vellum\\Alpha\\deep\\"})
    {
        EXPECT_EQ(winreg::OK, store.KeyExists(kRoot, sz)) << sz;
    }
    EXPECT_EQ(winreg::NOT_FOUND, store.KeyExists(kRoot, "Software\\Vellum\\Gamma"));
    // A known root that has no file yet is merely empty and answers NOT_FOUND, unlike an unknown
    // root name, which is a BAD_ARGUMENT.
    EXPECT_EQ(winreg::NOT_FOUND, store.KeyExists("HKEY_LOCAL_MACHINE", "Software"));

    // Collects subkey names by asking for index 0, 1, 2 and so on until the store answers
    // something other than OK. That answer must be NO_MORE_ITEMS, so a missing key fails here and
    // does not pass as one without subkeys.
    auto subkeys = [&](const char *a_szKey) {
        std::vector<std::string> vec;
        std::string strName;
        uint32_t u = 0;
        long l;
        while ((l = store.EnumKey(kRoot, a_szKey, u++, &strName)) == winreg::OK)
        {
            vec.push_back(strName);
        }
        EXPECT_EQ(winreg::NO_MORE_ITEMS, l);
        return vec;
    };
    // Sorted without regard to case and not in order of creation, which began with Zeta. Plain
    // byte order would put "alpha" last, as 'a' comes after 'Z'. Only direct children are listed,
    // so Deep is absent.
    EXPECT_EQ((std::vector<std::string>{"alpha", "Beta", "BetaTwo", "Zeta"}), subkeys("Software\\Vellum"));
    EXPECT_EQ((std::vector<std::string>{"Deep"}), subkeys("Software\\Vellum\\Alpha"));
    EXPECT_EQ((std::vector<std::string>{}), subkeys("Software\\Vellum\\Beta"));
    std::string strName;
    EXPECT_EQ(winreg::NOT_FOUND, store.EnumKey(kRoot, "Software\\Nothing", 0, &strName));
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.EnumKey(kRoot, "Software", 0, nullptr));

    std::vector<std::string> vecValues;
    winreg::Value value;
    for (uint32_t u = 0; store.EnumValue(kRoot, "Software\\Vellum", u, &value) == winreg::OK; u++)
    {
        // Each value becomes name=data/type. "First=again/2" below thus shows the spelling of the
        // first write kept, with the data and the type (2, expandable text) of the second.
        vecValues.push_back(value.strName + "=" + std::string(value.vecData.begin(), value.vecData.end()) + "/" + std::to_string(value.u32Type));
    }
    EXPECT_EQ((std::vector<std::string>{"Second=Second/1", "First=again/2", "Third=Third/1"}), vecValues);
    // Three values have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(winreg::NO_MORE_ITEMS, store.EnumValue(kRoot, "Software\\Vellum", 3, &value));
    uint32_t u32SubKeys = 0;
    uint32_t u32Values = 0;
    ASSERT_EQ(winreg::OK, store.QueryInfoKey(kRoot, "Software\\Vellum", &u32SubKeys, &u32Values));
    EXPECT_EQ(4u, u32SubKeys);
    EXPECT_EQ(3u, u32Values);

    // Deletions: a value, then a key with everything below it but not its
    // namesake's neighbours.
    EXPECT_EQ(winreg::OK, store.DeleteValue(kRoot, "Software\\Vellum", "SECOND"));
    EXPECT_EQ(winreg::NOT_FOUND, store.DeleteValue(kRoot, "Software\\Vellum", "Second"));
    EXPECT_EQ(winreg::NOT_FOUND, store.DeleteValue(kRoot, "Software\\Nothing", "Second"));
    EXPECT_EQ(winreg::OK, store.DeleteTree(kRoot, "software\\vellum\\beta"));
    EXPECT_EQ(winreg::OK, store.DeleteTree(kRoot, "Software\\Vellum\\Alpha"));
    EXPECT_EQ((std::vector<std::string>{"BetaTwo", "Zeta"}), subkeys("Software\\Vellum"));
    EXPECT_EQ(winreg::NOT_FOUND, store.KeyExists(kRoot, "Software\\Vellum\\Alpha\\Deep"));
    EXPECT_EQ(winreg::NOT_FOUND, store.DeleteTree(kRoot, "Software\\Vellum\\Alpha"));
    // A path of separators alone names no key, and is refused rather than taken as the whole root.
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.DeleteTree(kRoot, "\\"));
    EXPECT_EQ("again", Query(store, "Software\\Vellum", "First"));
    // Only this root's file was written, and only its owner may read it.
    EXPECT_EQ((std::vector<std::string>{"HKEY_CURRENT_USER.lock", "HKEY_CURRENT_USER.reg"}), Names(folder.Path()));
    struct stat st;
    ASSERT_EQ(0, stat(folder.File().c_str(), &st));
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(WinRegistry, StoreFilesNotWrittenByTheStoreAreRefusedWhole)
{
    struct Case
    {
        const char *szCase;
        std::string strFile;
        const char *szProblem;
    };
    const std::string strGood = "VellumRegistry 1\nK =Software\nV =Name 1 =41\n";
    // Each entry breaks one rule, and the message names the line where reading stopped. %00
    // decodes to a NUL, which a key path may not hold; %4 lacks its second hex digit; two spaces
    // leave the type field empty; 4294967296 is one more than 32 bits can hold; NAME equals Name
    // because case does not count.
    const Case acase[] = {
        {"OtherFormat", "REGEDIT4\n", "line 1: not a registry store"},
        {"UnendedLine", "VellumRegistry 1\nK =Software", "line 2: the last line does not end"},
        {"UnknownRecord", strGood + "X =y\n", "line 4: not a key or value record"},
        {"KeyWithoutEquals", "VellumRegistry 1\nK Software\n", "line 2: bad key path"},
        {"KeyWithANul", "VellumRegistry 1\nK =a%00b\n", "line 2: bad key path"},
        {"BadEscape", "VellumRegistry 1\nK =Soft%4\n", "line 2: bad key path"},
        {"TypeNotANumber", "VellumRegistry 1\nK =S\nV =N x1 =41\n", "line 3: bad value type"},
        {"TypeMissing", "VellumRegistry 1\nK =S\nV =N  =41\n", "line 3: bad value type"},
        {"TypeNegative", "VellumRegistry 1\nK =S\nV =N -1 =41\n", "line 3: bad value type"},
        {"TypeBeyond32Bits", "VellumRegistry 1\nK =S\nV =N 4294967296 =41\n", "line 3: bad value type"},
        {"OddHex", "VellumRegistry 1\nK =S\nV =N 1 =414\n", "line 3: bad value data"},
        {"NotHex", "VellumRegistry 1\nK =S\nV =N 1 =4G\n", "line 3: bad value data"},
        {"TooManyFields", "VellumRegistry 1\nK =S\nV =N 1 =41 =42\n", "line 3: not a key or value record"},
        {"ValueTwice", strGood + "V =NAME 1 =42\n", "line 4: a value named twice in one key"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        StoreFolder folder;
        // The file is put in place before the store has written anything, so the folder has to be
        // made here.
        ASSERT_EQ(0, mkdir(folder.Path().c_str(), 0700));
        WriteWhole(folder.File(), c.strFile);
        winreg::Store store(folder.Path());
        std::string strProblem;
        EXPECT_EQ(winreg::DAMAGED, store.Check(kRoot, &strProblem));
        // The problem text is the file's path, a space and then the line's message.
        EXPECT_EQ(folder.File() + " " + c.szProblem, strProblem);
        EXPECT_EQ(winreg::DAMAGED, store.KeyExists(kRoot, "Software"));
        EXPECT_EQ("status 1009", Query(store, "Software", "Name"));
        // A change never replaces what it could not read.
        EXPECT_EQ(winreg::DAMAGED, Set(store, "Software", "Name", "B"));
        EXPECT_EQ(winreg::DAMAGED, store.DeleteTree(kRoot, "Software"));
        // Compared byte for byte after both refused changes, so the damaged file is still there to
        // be looked at or repaired.
        EXPECT_EQ(c.strFile, ReadWhole(folder.File()));
    }
    // The good store, an empty file and a root without a file are all readable.
    StoreFolder folder;
    ASSERT_EQ(0, mkdir(folder.Path().c_str(), 0700));
    winreg::Store store(folder.Path());
    // Starts out filled to show that a successful check empties the text.
    std::string strProblem = "x";
    EXPECT_EQ(winreg::OK, store.Check(kRoot, &strProblem));
    EXPECT_EQ("", strProblem);
    WriteWhole(folder.File(), "");
    EXPECT_EQ(winreg::OK, store.Check(kRoot, &strProblem));
    WriteWhole(folder.File(), strGood);
    EXPECT_EQ(winreg::OK, store.Check(kRoot, &strProblem));
    EXPECT_EQ("A", Query(store, "software", "name"));
    EXPECT_EQ(winreg::BAD_ARGUMENT, store.Check("HKEY_NOWHERE", &strProblem));
}

namespace
{
// SIGKILL cannot be caught, so no destructor or exit handler of the child gets to tidy the folder.
void KillSelf(const char *, void *)
{
    kill(getpid(), SIGKILL);
}

// Tells the parent through one pipe that the change holds the lock, and
// waits on the other until the parent lets it go on.
void PauseInSave(const char *, void *a_pvPipes)
{
    // Index 0 is the end to write to and index 1 the end to read from; the test that fills the
    // array has to keep this order.
    const int *piPipes = static_cast<const int *>(a_pvPipes);
    char ch = 'p';
    if (write(piPipes[0], &ch, 1) != 1 || read(piPipes[1], &ch, 1) != 1)
    {
        // Status 3 tells a broken pipe apart from a failed change, for which the children return
        // 1.
        _exit(3);
    }
}

// The child's exit status, or 128 + the signal that ended it; -1 when it
// could not be waited for or did not end within the limit.
int Reap(pid_t a_pid)
{
    int iStatus = 0;
    if (!ReapWithin(a_pid, &iStatus))
    {
        return -1;
    }
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, which no child here returns by
    // itself.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// Runs a function in a child process; its exit status, or 128 + the signal
// that ended it.
template <typename F> int InChild(F a_f, pid_t *a_ppid = nullptr)
{
    // Output still buffered would be copied into the child by fork and could then appear twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Leaves without unwinding the stack or running exit handlers. Otherwise the child's copy
        // of StoreFolder would delete the folder the parent still uses, or the child would go on
        // running the rest of the tests.
        _exit(a_f());
    }
    // With a_ppid the call returns at once, and the 0 says nothing about the child; the caller
    // must pass the id to Reap later. Without it the call waits for the end.
    if (a_ppid)
    {
        *a_ppid = pid;
        return 0;
    }
    return Reap(pid);
}

// True once the process waits for a lock, as /proc/locks shows its waiters.
bool WaitsForALock(pid_t a_pid)
{
    std::ifstream f("/proc/locks");
    std::string strLine;
    // The spaces on both sides keep process 12 from matching an entry of process 123.
    const std::string strPid = " " + std::to_string(a_pid) + " ";
    while (std::getline(f, strLine))
    {
        // "->" marks an entry that is waiting, so a process that already holds its lock does not
        // count.
        if (strLine.find("->") != std::string::npos && strLine.find(strPid) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}
} // namespace

TEST(WinRegistry, AWriterKilledBeforeItsRenameLeavesTheOldStoreWhole)
{
    StoreFolder folder;
    winreg::Store store(folder.Path());
    ASSERT_EQ(winreg::OK, Set(store, "Software", "Name", "old"));
    const std::string strOld = ReadWhole(folder.File());

    // The child dies with its new store written in full beside the old one.
    EXPECT_EQ(128 + SIGKILL, InChild([&] {
                  // The hook is set after the fork and so exists only in the child; the parent's
                  // later change runs without it.
                  winreg::SetSaveHook(KillSelf, nullptr);
                  winreg::Store storeChild(folder.Path());
                  Set(storeChild, "Software", "Name", std::string(100000, 'n'));
                  return 0;
              }));
    EXPECT_EQ(strOld, ReadWhole(folder.File()));
    EXPECT_EQ("old", Query(store, "Software", "Name"));
    std::vector<std::string> vecNames = Names(folder.Path());
    // In sorted order these are the lock file, the store and the dead writer's new store, whose
    // name is the store's name with a dot and more after it. That is why index 2 is the leftover.
    ASSERT_EQ(3u, vecNames.size());
    EXPECT_EQ(0u, vecNames[2].find("HKEY_CURRENT_USER.reg."));
    // 'n' is 0x6E, so the data field is " =" followed by 100000 times "6E", or 200002 characters.
    std::string strNewHex = " =";
    for (int i = 0; i < 100000; i++)
    {
        strNewHex += "6E";
    }
    const std::string strLeft = ReadWhole(folder.Path() + "/" + vecNames[2]);
    // The field must end exactly one character before the end of the file, that one being the
    // closing newline. So the new store was complete when the writer died, and only the rename was
    // still to come.
    EXPECT_EQ(strLeft.size() - strNewHex.size() - 1, strLeft.find(strNewHex));

    // The next change goes through and clears what the dead writer left.
    ASSERT_EQ(winreg::OK, Set(store, "Software", "Name", "new"));
    EXPECT_EQ("new", Query(store, "Software", "Name"));
    EXPECT_EQ((std::vector<std::string>{"HKEY_CURRENT_USER.lock", "HKEY_CURRENT_USER.reg"}), Names(folder.Path()));
}

TEST(WinRegistry, WritersOfSeveralProcessesTakeTurns)
{
    StoreFolder folder;
    winreg::Store store(folder.Path());
    // Makes the folder and the store's file before any child starts.
    ASSERT_EQ(winreg::OK, store.CreateKey(kRoot, "Software"));

    // A writer paused while it holds the lock keeps a second process's change
    // waiting until it has renamed its store into place.
    int aiToParent[2];
    int aiToChild[2];
    ASSERT_EQ(0, pipe(aiToParent));
    ASSERT_EQ(0, pipe(aiToChild));
    // The first writer's ends, in the order PauseInSave expects: it writes to the parent and reads
    // from the parent.
    int aiPipes[2] = {aiToParent[1], aiToChild[0]};
    pid_t pidFirst = 0;
    InChild(
        [&] {
            winreg::SetSaveHook(PauseInSave, aiPipes);
            winreg::Store storeChild(folder.Path());
            return Set(storeChild, "Software", "First", "1") == winreg::OK ? 0 : 1;
        },
        &pidFirst);
    char ch = 0;
    // The byte arrives only once the first writer is inside its save with the lock held. Starting
    // the second writer after this makes certain which of the two has to wait.
    ASSERT_EQ(1, ReadWithin(aiToParent[0], &ch, 1));
    pid_t pidSecond = 0;
    InChild(
        [&] {
            winreg::Store storeChild(folder.Path());
            return Set(storeChild, "Software", "Second", "2") == winreg::OK ? 0 : 1;
        },
        &pidSecond);
    // Both children end either way: a second writer that never blocks fails
    // here, and the first is let go all the same.
    EXPECT_TRUE(WaitFor([&] { return WaitsForALock(pidSecond); })) << "the second writer never waited for the lock";
    // Queries do not wait for the writer's lock. They still see the old store, in which neither
    // value exists.
    EXPECT_EQ("status 2", Query(store, "Software", "First"));
    EXPECT_EQ("status 2", Query(store, "Software", "Second"));
    ASSERT_EQ(1, write(aiToChild[1], &ch, 1));
    EXPECT_EQ(0, Reap(pidFirst));
    EXPECT_EQ(0, Reap(pidSecond));
    // Both values are there, so the second writer worked from the store as the first had left it.
    // Had it read the store before it got the lock, its rename would have dropped First.
    EXPECT_EQ("1", Query(store, "Software", "First"));
    EXPECT_EQ("2", Query(store, "Software", "Second"));
    for (int fd : {aiToParent[0], aiToParent[1], aiToChild[0], aiToChild[1]})
    {
        close(fd);
    }

    // Writers at once in four processes lose none of each other's values.
    constexpr int kWriters = 4;
    constexpr int kValues = 20;
    std::vector<pid_t> vecPids(kWriters);
    for (int i = 0; i < kWriters; i++)
    {
        // Each call returns while its child is still running, so the four writers overlap; they
        // are waited for in the loop after this one.
        InChild(
            [&] {
                winreg::Store storeChild(folder.Path());
                for (int k = 0; k < kValues; k++)
                {
                    // The writer's number is part of the name, as in "2-19", so no two writers set
                    // the same value and exactly 4 * 20 = 80 must remain. The key Many does not
                    // exist at first, so its creation is contested as well.
                    if (Set(storeChild, "Software\\Many", std::to_string(i) + "-" + std::to_string(k), std::to_string(k)) != winreg::OK)
                    {
                        return 1;
                    }
                }
                return 0;
            },
            &vecPids[i]);
    }
    for (pid_t pid : vecPids)
    {
        EXPECT_EQ(0, Reap(pid));
    }
    uint32_t u32Values = 0;
    // A count that is not wanted may be passed as null.
    ASSERT_EQ(winreg::OK, store.QueryInfoKey(kRoot, "Software\\Many", nullptr, &u32Values));
    EXPECT_EQ((uint32_t)(kWriters * kValues), u32Values);
    for (int i = 0; i < kWriters; i++)
    {
        // Checks the last value of each writer, such as "0-19" holding "19", so that the data is
        // compared as well as the count.
        EXPECT_EQ(std::to_string(kValues - 1), Query(store, "Software\\Many", std::to_string(i) + "-" + std::to_string(kValues - 1)));
    }
}
