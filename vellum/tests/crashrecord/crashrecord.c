// A recorder of the file-system calls a program makes under one folder, for
// the power-cut tests: loaded with LD_PRELOAD, it passes every call on and
// writes one line per change (and the bytes written) to a record that the
// tests replay under the states a crash can leave.
//
//   CRASHRECORD_ROOT  the folder watched (absolute, as the program names it)
//   CRASHRECORD_FILE  the record; the bytes written go to CRASHRECORD_FILE.data
//   CRASHRECORD_FAILWRITE  "<n>:<errno>" (optional): the n-th write to a
//                     watched file (write, pwrite, writev, pwritev or
//                     copy_file_range, counted from 1 in each process) fails
//                     with that errno and writes nothing, as a failing disk
//                     would answer it
//   CRASHRECORD_FAILSYNC  "<text>:<errno>" (optional): every fsync and
//                     fdatasync of a watched file or folder whose own name
//                     (the last part of its path) holds <text> fails with
//                     that errno (after the real one)
//   CRASHRECORD_FAILRENAME  "<text>:<errno>" (optional): every rename to a
//                     watched name whose last part holds <text> fails with
//                     that errno and renames nothing
//   CRASHRECORD_FAILTRUNCATE  "<errno>" or "<text>:<errno>" (optional):
//                     every ftruncate and truncate of a watched file (whose
//                     own name holds <text>, when given) fails with that
//                     errno and changes nothing, as a disk that cannot give
//                     a file its new length answers it
//   CRASHRECORD_FAILALLOCATE  "<text>:<errno>" (optional): every fallocate
//                     of a watched file whose own name holds <text> fails
//                     with that errno and reserves nothing
//
// Lines, fields separated by tabs:
//   new  <path> <inode> <f|d>        a name made with a new file or folder
//   write <inode> <offset> <count> <data offset>
//   size <inode> <size>              ftruncate, truncate, fallocate
//   sync <inode> <f|d> [<path>]      fsync or fdatasync (a folder's path)
//   range <inode>                    sync_file_range (no promise of its own)
//   syncall                          sync or syncfs
//   rename <old> <new> <inode> <flags>
//   link <path> <inode>
//   unlink <path>
//   mmapw <inode>                    a shared writable mapping (bytes unseen)
//   close <inode>
//   failed <inode> <offset> <count> <n>  the write made to fail
//   failedsync <inode> <path>        a sync made to fail
//   failedrename <old> <new>         a rename made to fail
//   failedallocate <inode>           an fallocate made to fail
//   failedsize <inode> <size>        a change of length made to fail
// A change whose call failed is not written. The calls are serialised while
// one of them touches the watched folder, so the record's order is the order
// in which the kernel saw them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// Descriptors numbered from this value up have no slot in s_afd: opened() returns without marking
// them and watched_fd() answers 0, so their calls pass through unrecorded.
#define MAXFD 65536

// What the recorder knows of one open descriptor. opened() fills it, duplicated() copies it to a
// second descriptor and forget() clears the watched mark. The inode is kept because the lines for
// writes, sizes and syncs name a file by inode, which stays the same when the file is renamed
// while it is open.
struct fdinfo
{
    int watched;
    // do_sync() uses this to add the path to a folder's line, and do_mmap() to leave folders out.
    int dir;
    unsigned long long ino;
};

// Indexed by descriptor number. It starts zeroed, so a descriptor this process did not get through
// one of the wrapped calls counts as unwatched.
static struct fdinfo s_afd[MAXFD];
// Recursive, so that a thread already holding it can enter another wrapper without blocking on
// itself. It guards the order of lines in the record, s_ullData and s_lWrites.
static pthread_mutex_t s_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static char s_szRoot[PATH_MAX];
// Length of s_szRoot without trailing slashes. It is 0 until setup() has accepted a root, and
// under_root() then matches nothing.
static size_t s_sizeRoot;
// Both descriptors stay at -1 unless setup() opens them, and active() needs both. While either is
// missing, no name is watched and the calls simply go on to the system.
static int s_iRecord = -1;
static int s_iData = -1;
// The offset in the data file that the next recorded bytes get. putdata() hands it out and moves
// it on.
static unsigned long long s_ullData;
static int s_iReady;
// Number of the write to fail, counted from 1; 0 turns this off, and s_lWrites is then not counted
// at all.
static long s_lFailAt;
static int s_iFailErrno;
static long s_lWrites;
static char s_szFailSync[PATH_MAX];
static int s_iFailSyncErrno;
static char s_szFailRename[PATH_MAX];
static int s_iFailRenameErrno;
// Non-zero switches the failure on. With s_szFailTruncate empty it applies to every watched file,
// otherwise to the files whose own name holds that text.
static int s_iFailTruncateErrno;
static char s_szFailTruncate[PATH_MAX];
static int s_iFailAllocateErrno;
static char s_szFailAllocate[PATH_MAX];

// The real calls, through raw system calls where a lookup could recurse.
static ssize_t raw_write(int fd, const void *pv, size_t n)
{
    // Going straight to the kernel keeps the recorder's own output away from the write() wrapper
    // defined below, which would otherwise be entered for each line.
    return syscall(SYS_write, fd, pv, n);
}

// For each name this makes a pointer real_<name> and a function load_<name> that fills it on first
// use. RTLD_NEXT finds the definition that follows this library in the search order, that is, the
// one the wrapper hides. The unused attribute is there because some wrappers, such as the open
// family, use raw system calls and never load their pointer.
#define REAL(ret, name, args)                                                                                                                        \
    static ret(*real_##name) args;                                                                                                                   \
    __attribute__((unused)) static void load_##name(void)                                                                                                                  \
    {                                                                                                                                                \
        if (!real_##name)                                                                                                                            \
        {                                                                                                                                            \
            real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name);                                                                                      \
        }                                                                                                                                            \
    }

// The pointers are null until loaded, so a wrapper that uses real_<name> has to call load_<name>
// first, also when it merely passes the pointer on to a shared do_ function.
REAL(int, open, (const char *, int, ...))
REAL(int, open64, (const char *, int, ...))
REAL(int, openat, (int, const char *, int, ...))
REAL(int, openat64, (int, const char *, int, ...))
REAL(int, __open_2, (const char *, int))
REAL(int, __open64_2, (const char *, int))
REAL(int, __openat_2, (int, const char *, int))
REAL(int, __openat64_2, (int, const char *, int))
REAL(int, creat, (const char *, mode_t))
REAL(int, creat64, (const char *, mode_t))
REAL(ssize_t, write, (int, const void *, size_t))
REAL(ssize_t, pwrite, (int, const void *, size_t, off_t))
REAL(ssize_t, pwrite64, (int, const void *, size_t, off_t))
REAL(ssize_t, writev, (int, const struct iovec *, int))
REAL(ssize_t, pwritev, (int, const struct iovec *, int, off_t))
REAL(ssize_t, pwritev64, (int, const struct iovec *, int, off_t))
REAL(int, ftruncate, (int, off_t))
REAL(int, ftruncate64, (int, off_t))
REAL(int, truncate, (const char *, off_t))
REAL(int, truncate64, (const char *, off_t))
REAL(int, fallocate, (int, int, off_t, off_t))
REAL(int, fallocate64, (int, int, off_t, off_t))
REAL(int, posix_fallocate, (int, off_t, off_t))
REAL(int, posix_fallocate64, (int, off_t, off_t))
REAL(int, fsync, (int))
REAL(int, fdatasync, (int))
REAL(int, sync_file_range, (int, off_t, off_t, unsigned int))
REAL(void, sync, (void))
REAL(int, syncfs, (int))
REAL(int, rename, (const char *, const char *))
REAL(int, renameat, (int, const char *, int, const char *))
REAL(int, renameat2, (int, const char *, int, const char *, unsigned int))
REAL(int, link, (const char *, const char *))
REAL(int, linkat, (int, const char *, int, const char *, int))
REAL(int, unlink, (const char *))
REAL(int, unlinkat, (int, const char *, int))
REAL(int, rmdir, (const char *))
REAL(int, mkdir, (const char *, mode_t))
REAL(int, mkdirat, (int, const char *, mode_t))
REAL(int, close, (int))
REAL(int, dup, (int))
REAL(int, dup2, (int, int))
REAL(int, dup3, (int, int, int))
REAL(int, fcntl, (int, int, ...))
REAL(int, fcntl64, (int, int, ...))
REAL(ssize_t, copy_file_range, (int, off64_t *, int, off64_t *, size_t, unsigned int))
REAL(void *, mmap, (void *, size_t, int, int, int, off_t))
REAL(void *, mmap64, (void *, size_t, int, int, int, off_t))

static void setup(void)
{
    // Reached from the constructor and again from each active(), because another library's
    // constructor may open files before this one has run. The first caller does the work.
    if (s_iReady)
    {
        return;
    }
    // Set before the work begins, so that a wrapped call made during setup returns here at once
    // and finds the recorder inactive rather than starting setup again.
    s_iReady = 1;
    const char *szRoot = getenv("CRASHRECORD_ROOT");
    const char *szFile = getenv("CRASHRECORD_FILE");
    // Leaving here keeps both descriptors at -1, which makes the library a plain pass-through. The
    // 8 spare bytes leave room for ".data" and the terminating zero in szData below.
    if (!szRoot || !szFile || !szRoot[0] || strlen(szRoot) >= sizeof(s_szRoot) || strlen(szFile) + 8 >= PATH_MAX)
    {
        return;
    }
    const char *szFail = getenv("CRASHRECORD_FAILWRITE");
    // Both numbers are needed. "3:5" makes the third write fail with errno 5; a bare "3" converts
    // one field, so the count that sscanf already stored is put back to 0 and no write fails.
    if (szFail && sscanf(szFail, "%ld:%d", &s_lFailAt, &s_iFailErrno) != 2)
    {
        s_lFailAt = 0;
    }
    // "<text>:<errno>": the text is all before the last colon.
    const char *aszEnv[3] = {"CRASHRECORD_FAILSYNC", "CRASHRECORD_FAILRENAME", "CRASHRECORD_FAILALLOCATE"};
    // The three variables share one form, so entry i of each array belongs together: the
    // variable's name, the buffer for its text and the errno it sets.
    char *apszSuffix[3] = {s_szFailSync, s_szFailRename, s_szFailAllocate};
    int *apiErrno[3] = {&s_iFailSyncErrno, &s_iFailRenameErrno, &s_iFailAllocateErrno};
    for (int i = 0; i < 3; i++)
    {
        const char *sz = getenv(aszEnv[i]);
        const char *szColon = sz ? strrchr(sz, ':') : NULL;
        // "a:b:28" gives the text "a:b" and errno 28. An empty text (":28"), a missing colon or an
        // errno that is not above 0 leaves the failure switched off. The length test keeps one
        // byte for the terminating zero.
        if (szColon && szColon > sz && (size_t)(szColon - sz) < PATH_MAX && atoi(szColon + 1) > 0)
        {
            memcpy(apszSuffix[i], sz, (size_t)(szColon - sz));
            apszSuffix[i][szColon - sz] = 0;
            *apiErrno[i] = atoi(szColon + 1);
        }
    }
    const char *szFailTruncate = getenv("CRASHRECORD_FAILTRUNCATE");
    const char *szTruncateColon = szFailTruncate ? strrchr(szFailTruncate, ':') : NULL;
    // Truncation also accepts an errno alone. "part:28" sets text and errno here; "28" has no
    // colon and takes the branch below, which leaves the text empty and so covers every watched
    // file. ":28" fits neither branch and sets nothing.
    if (szTruncateColon && szTruncateColon > szFailTruncate && (size_t)(szTruncateColon - szFailTruncate) < PATH_MAX && atoi(szTruncateColon + 1) > 0)
    {
        memcpy(s_szFailTruncate, szFailTruncate, (size_t)(szTruncateColon - szFailTruncate));
        s_szFailTruncate[szTruncateColon - szFailTruncate] = 0;
        s_iFailTruncateErrno = atoi(szTruncateColon + 1);
    }
    else if (szFailTruncate && !szTruncateColon && atoi(szFailTruncate) > 0)
    {
        s_iFailTruncateErrno = atoi(szFailTruncate);
    }
    strcpy(s_szRoot, szRoot);
    s_sizeRoot = strlen(s_szRoot);
    // under_root() looks at the character right after the root, so "/tmp/x//" has to become
    // "/tmp/x" or no name below it would match.
    while (s_sizeRoot > 1 && s_szRoot[s_sizeRoot - 1] == '/')
    {
        s_szRoot[--s_sizeRoot] = 0;
    }
    char szData[PATH_MAX];
    snprintf(szData, sizeof(szData), "%s.data", szFile);
    // Appended by every process that carries the recorder (the program and
    // the ones it starts): one record, lines written whole under the lock.
    s_iRecord = (int)syscall(SYS_openat, AT_FDCWD, szFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Like the record, it is opened with a raw call, so it gets no entry in s_afd, and with
    // O_CLOEXEC, so a program started later does not inherit it but opens its own in its own
    // setup().
    s_iData = (int)syscall(SYS_openat, AT_FDCWD, szData, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st;
    // The data file may already hold bytes from an earlier process. If it is 4096 bytes long, the
    // first write recorded here gets data offset 4096.
    if (s_iData >= 0 && fstat(s_iData, &st) == 0)
    {
        s_ullData = (unsigned long long)st.st_size;
    }
}

// A child made while another thread records must not inherit a held lock.
static void before_fork(void)
{
    // Waits until a thread that is recording has finished its line, then holds the lock across the
    // fork.
    pthread_mutex_lock(&s_mutex);
}

// Runs in the parent and in the child, since each comes out of the fork with its own copy of the
// lock that before_fork() took.
static void after_fork(void)
{
    pthread_mutex_unlock(&s_mutex);
}

__attribute__((constructor)) static void crashrecord_init(void)
{
    setup();
    pthread_atfork(before_fork, after_fork, after_fork);
}

// Whether there is a record to write to. It runs setup() itself, so callers need not care whether
// the constructor has run yet.
static int active(void)
{
    setup();
    return s_iRecord >= 0 && s_iData >= 0;
}

// Formats one line and adds its newline. The callers hold the lock. The buffer has room for the
// longest kind of line, a rename with two full paths.
static void put(const char *a_szFormat, ...)
{
    char sz[3 * PATH_MAX];
    va_list va;
    va_start(va, a_szFormat);
    int n = vsnprintf(sz, sizeof(sz) - 1, a_szFormat, va);
    va_end(va);
    if (n < 0)
    {
        return;
    }
    // vsnprintf returns the length the text would have had, which can exceed the buffer. The cut
    // leaves a byte for the newline: with a PATH_MAX of 4096 the buffer has 12288 bytes, n is at
    // most 12286 and the newline goes to index 12286. No terminating zero is needed, as the length
    // is passed on.
    if ((size_t)n > sizeof(sz) - 2)
    {
        n = (int)sizeof(sz) - 2;
    }
    sz[n++] = '\n';
    // A single call for the whole line, on a descriptor opened with O_APPEND, so lines of several
    // processes follow each other instead of mixing.
    raw_write(s_iRecord, sz, (size_t)n);
}

// Appends bytes to the data file and returns the offset at which they begin: with s_ullData at
// 100, 50 bytes return 100 and leave it at 150. The lock must be held, because the offset and the
// append belong together.
static unsigned long long putdata(const void *a_pv, size_t a_size)
{
    const unsigned long long ull = s_ullData;
    const char *pch = (const char *)a_pv;
    size_t sizeDone = 0;
    while (sizeDone < a_size)
    {
        const ssize_t n = raw_write(s_iData, pch + sizeDone, a_size - sizeDone);
        if (n <= 0)
        {
            break;
        }
        sizeDone += (size_t)n;
    }
    // Advances by what was really written, so after a write that broke off the offset still
    // matches the end of the bytes this process added.
    s_ullData += sizeDone;
    return ull;
}

// The absolute, lexically clean form of a name given relative to a folder
// descriptor (AT_FDCWD: the current folder).
static int absolute(int a_iDir, const char *a_szName, char *a_szOut)
{
    char szBase[PATH_MAX];
    // A null name is no watched name. The caller then passes it on, and the kernel gives its own
    // answer.
    if (!a_szName)
    {
        return 0;
    }
    // An absolute name ignores the folder descriptor, as openat does. The joined text then begins
    // with two slashes, which does no harm because strtok_r skips empty parts.
    if (a_szName[0] == '/')
    {
        szBase[0] = 0;
    }
    else if (a_iDir == AT_FDCWD)
    {
        if (!getcwd(szBase, sizeof(szBase)))
        {
            return 0;
        }
    }
    else
    {
        char szLink[64];
        snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_iDir);
        // readlink does not terminate its result; the byte held back here takes the zero written
        // below.
        const ssize_t n = readlink(szLink, szBase, sizeof(szBase) - 1);
        if (n <= 0)
        {
            return 0;
        }
        szBase[n] = 0;
    }
    char szJoined[2 * PATH_MAX];
    // The cleaning works on the text alone and does not resolve symbolic links, which is why the
    // root has to be given as the program names it. "/tmp/a" joined with "../b/./c" leaves the
    // parts tmp, b and c, and the result is "/tmp/b/c".
    snprintf(szJoined, sizeof(szJoined), "%s/%s", szBase, a_szName);
    // Parts: "." dropped, ".." takes the last part away.
    char *apsz[PATH_MAX / 2];
    int iParts = 0;
    char *pszSave = NULL;
    for (char *psz = strtok_r(szJoined, "/", &pszSave); psz; psz = strtok_r(NULL, "/", &pszSave))
    {
        if (strcmp(psz, ".") == 0)
        {
            continue;
        }
        if (strcmp(psz, "..") == 0)
        {
            // At the top ".." has nothing to remove and stays at "/", as it does in the file
            // system.
            if (iParts > 0)
            {
                iParts--;
            }
            continue;
        }
        if (iParts < (int)(sizeof(apsz) / sizeof(apsz[0])))
        {
            apsz[iParts++] = psz;
        }
    }
    size_t size = 0;
    a_szOut[0] = 0;
    for (int i = 0; i < iParts; i++)
    {
        const size_t sizePart = strlen(apsz[i]);
        // The 2 covers the slash before the part and the terminating zero. A path that would not
        // fit in PATH_MAX, the size a_szOut must have, counts as unwatched.
        if (size + sizePart + 2 >= PATH_MAX)
        {
            return 0;
        }
        a_szOut[size++] = '/';
        memcpy(a_szOut + size, apsz[i], sizePart);
        size += sizePart;
        a_szOut[size] = 0;
    }
    // No part was left, as for "/" or "/tmp/..", so the name is the root folder of the file
    // system.
    if (size == 0)
    {
        strcpy(a_szOut, "/");
    }
    return 1;
}

// Whether the last part of a name (a file's or a folder's own name) holds a_szText.
static int name_holds(const char *a_szPath, const char *a_szText)
{
    const char *pszName = strrchr(a_szPath, '/');
    // An empty text matches no name, so callers for which an empty text means every file have to
    // test for that themselves, as do_ftruncate() and do_truncate() do.
    return a_szText[0] && strstr(pszName ? pszName + 1 : a_szPath, a_szText) != NULL;
}

// The character after the root must end the path or be a slash: with the root "/tmp/a", the names
// "/tmp/a" and "/tmp/a/b" match and "/tmp/ab" does not.
static int under_root(const char *a_szPath)
{
    return s_sizeRoot > 0 && strncmp(a_szPath, s_szRoot, s_sizeRoot) == 0 && (a_szPath[s_sizeRoot] == 0 || a_szPath[s_sizeRoot] == '/');
}

// A watched name: its absolute form in a_szOut.
static int watched_name(int a_iDir, const char *a_szName, char *a_szOut)
{
    // The order matters: active() runs setup(), which provides the root that under_root() compares
    // with. The contents of a_szOut count only when the answer is 1.
    return active() && absolute(a_iDir, a_szName, a_szOut) && under_root(a_szOut);
}

// Read without the lock, so that calls on other files do not wait for the recorder. The range test
// also covers -1, as given for an anonymous mapping.
static int watched_fd(int a_fd)
{
    return a_fd >= 0 && a_fd < MAXFD && s_afd[a_fd].watched;
}

// Takes the result of a failed open as well: a negative number is ignored.
static void forget(int a_fd)
{
    if (a_fd >= 0 && a_fd < MAXFD)
    {
        s_afd[a_fd].watched = 0;
    }
}

// Taken around the real call and its line together. Locking the line alone would let two threads
// record their changes in another order than the kernel made them.
static void lock(void)
{
    pthread_mutex_lock(&s_mutex);
}

static void unlock(void)
{
    pthread_mutex_unlock(&s_mutex);
}

// After an open of a name: the descriptor is watched, a new name recorded,
// a truncation of an existing file recorded.
static void opened(int a_fd, const char *a_szPath, int a_iFlags, int a_blExisted)
{
    if (a_fd < 0 || a_fd >= MAXFD)
    {
        return;
    }
    struct stat st;
    // Without the inode no later line could name the file, so the descriptor is left unwatched,
    // and a mark from an earlier use of the same number is cleared too.
    if (fstat(a_fd, &st) != 0)
    {
        forget(a_fd);
        return;
    }
    s_afd[a_fd].watched = 1;
    s_afd[a_fd].dir = S_ISDIR(st.st_mode);
    s_afd[a_fd].ino = (unsigned long long)st.st_ino;
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask has to be compared; testing for
    // any common bit would also catch an open of a folder. Such a file has no name yet, hence the
    // empty path. If linkat later names it, the link line carries the same inode.
    if ((a_iFlags & O_TMPFILE) == O_TMPFILE)
    {
        put("new\t\t%llu\tf", s_afd[a_fd].ino);
        return;
    }
    // A file that was just made is empty anyway, so O_TRUNC adds a size line just for one that
    // existed. The flag also has to come with write access on a regular file.
    if (!a_blExisted)
    {
        put("new\t%s\t%llu\t%s", a_szPath, s_afd[a_fd].ino, s_afd[a_fd].dir ? "d" : "f");
    }
    else if ((a_iFlags & O_TRUNC) && S_ISREG(st.st_mode) && (a_iFlags & O_ACCMODE) != O_RDONLY)
    {
        put("size\t%llu\t0", s_afd[a_fd].ino);
    }
}

// Shared by the whole open family. It goes through the raw openat call for all of them, so no
// real_ pointer is needed here and a_pfn is unused.
static int do_open(int a_iDir, const char *a_szName, int a_iFlags, mode_t a_mode, int a_blAt, int (*a_pfn)(void))
{
    (void)a_pfn;
    char szPath[PATH_MAX];
    if (!watched_name(a_iDir, a_szName, szPath))
    {
        const int fd = (int)syscall(SYS_openat, a_blAt ? a_iDir : AT_FDCWD, a_szName, a_iFlags, a_mode);
        // The kernel reuses numbers. If a watched descriptor was closed without passing through
        // close() below, its mark would otherwise stick to this unrelated file.
        forget(fd);
        return fd;
    }
    lock();
    struct stat st;
    // Has to be asked before the open, since afterwards a name made by O_CREAT looks the same as
    // one that was already there. lstat also counts a symbolic link as an existing name.
    const int blExisted = lstat(szPath, &st) == 0;
    const int fd = (int)syscall(SYS_openat, a_blAt ? a_iDir : AT_FDCWD, a_szName, a_iFlags, a_mode);
    // Kept because the fstat and the record's own writes that follow can change errno, while the
    // caller must see the value of its own call. The other wrappers do the same.
    const int iErrno = errno;
    if (fd >= 0)
    {
        opened(fd, szPath, a_iFlags, blExisted);
    }
    unlock();
    errno = iErrno;
    return fd;
}

// Callers pass a mode just when the flags can create a file. Reading the argument in other cases
// would pick up whatever happens to be there, so 0 is used.
static mode_t mode_arg(int a_iFlags, va_list a_va)
{
    return (a_iFlags & O_CREAT) || (a_iFlags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(a_va, int) : 0;
}

int open(const char *a_szName, int a_iFlags, ...)
{
    va_list va;
    va_start(va, a_iFlags);
    const mode_t mode = mode_arg(a_iFlags, va);
    va_end(va);
    return do_open(AT_FDCWD, a_szName, a_iFlags, mode, 0, NULL);
}

int open64(const char *a_szName, int a_iFlags, ...)
{
    va_list va;
    va_start(va, a_iFlags);
    const mode_t mode = mode_arg(a_iFlags, va);
    va_end(va);
    return do_open(AT_FDCWD, a_szName, a_iFlags, mode, 0, NULL);
}

int openat(int a_iDir, const char *a_szName, int a_iFlags, ...)
{
    va_list va;
    va_start(va, a_iFlags);
    const mode_t mode = mode_arg(a_iFlags, va);
    va_end(va);
    return do_open(a_iDir, a_szName, a_iFlags, mode, 1, NULL);
}

int openat64(int a_iDir, const char *a_szName, int a_iFlags, ...)
{
    va_list va;
    va_start(va, a_iFlags);
    const mode_t mode = mode_arg(a_iFlags, va);
    va_end(va);
    return do_open(a_iDir, a_szName, a_iFlags, mode, 1, NULL);
}

// The form glibc's fortified headers call when open is used without a mode. It is wrapped like the
// others, since a file opened this way would otherwise go unwatched.
int __open_2(const char *a_szName, int a_iFlags)
{
    return do_open(AT_FDCWD, a_szName, a_iFlags, 0, 0, NULL);
}

int __open64_2(const char *a_szName, int a_iFlags)
{
    return do_open(AT_FDCWD, a_szName, a_iFlags, 0, 0, NULL);
}

int __openat_2(int a_iDir, const char *a_szName, int a_iFlags)
{
    return do_open(a_iDir, a_szName, a_iFlags, 0, 1, NULL);
}

int __openat64_2(int a_iDir, const char *a_szName, int a_iFlags)
{
    return do_open(a_iDir, a_szName, a_iFlags, 0, 1, NULL);
}

// creat is defined as open with exactly these flags, so it shares the new and size lines of
// do_open().
int creat(const char *a_szName, mode_t a_mode)
{
    return do_open(AT_FDCWD, a_szName, O_CREAT | O_WRONLY | O_TRUNC, a_mode, 0, NULL);
}

int creat64(const char *a_szName, mode_t a_mode)
{
    return do_open(AT_FDCWD, a_szName, O_CREAT | O_WRONLY | O_TRUNC, a_mode, 0, NULL);
}

// The offset a write without one lands at.
static off_t current_offset(int a_fd)
{
    // With O_APPEND the kernel writes at the end of the file whatever the position is: for a file
    // of 100 bytes with its position at 0 the answer is 100. It must be asked before the write,
    // which moves both. The raw call goes past the fcntl() wrapper.
    const int iFlags = (int)syscall(SYS_fcntl, a_fd, F_GETFL, 0);
    if (iFlags >= 0 && (iFlags & O_APPEND))
    {
        struct stat st;
        return fstat(a_fd, &st) == 0 ? st.st_size : -1;
    }
    return lseek(a_fd, 0, SEEK_CUR);
}

// Under the lock, before a write to a watched file: whether it is the one to fail.
static int fail_now(int a_fd, off_t a_off, size_t a_n)
{
    // With s_lFailAt at 2, the first write goes through, the second is the one to fail, and the
    // third goes through again because the count has moved past. Writes to all watched files of
    // the process share this one count.
    if (s_lFailAt <= 0 || ++s_lWrites != s_lFailAt)
    {
        return 0;
    }
    put("failed\t%llu\t%lld\t%lld\t%ld", s_afd[a_fd].ino, (long long)a_off, (long long)a_n, s_lWrites);
    return 1;
}

// The length asked for, which the failed line gives as its count since nothing is written then.
static size_t iov_length(const struct iovec *a_piov, int a_iCount)
{
    size_t size = 0;
    for (int i = 0; i < a_iCount; i++)
    {
        size += a_piov[i].iov_len;
    }
    return size;
}

static void wrote(int a_fd, off_t a_off, const void *a_pv, ssize_t a_n)
{
    if (a_n > 0)
    {
        // The bytes go to the data file before the line that points to them, so a line that can be
        // read refers to bytes already handed over. A write that failed or took 0 bytes leaves no
        // line.
        const unsigned long long ull = putdata(a_pv, (size_t)a_n);
        put("write\t%llu\t%lld\t%lld\t%llu", s_afd[a_fd].ino, (long long)a_off, (long long)a_n, ull);
    }
}

ssize_t write(int a_fd, const void *a_pv, size_t a_n)
{
    load_write();
    if (!watched_fd(a_fd))
    {
        return real_write(a_fd, a_pv, a_n);
    }
    lock();
    // Taken before the real write, which moves the position on.
    const off_t off = current_offset(a_fd);
    if (fail_now(a_fd, off, a_n))
    {
        unlock();
        // Set after the unlock, as the last step before returning, so nothing in between can
        // replace the errno the test asked for.
        errno = s_iFailErrno;
        return -1;
    }
    const ssize_t n = real_write(a_fd, a_pv, a_n);
    const int iErrno = errno;
    // n is what the kernel accepted, which may be less than a_n; the record holds just those
    // bytes.
    wrote(a_fd, off, a_pv, n);
    unlock();
    errno = iErrno;
    return n;
}

// Body shared by pwrite and pwrite64. The offset comes from the caller, so the descriptor's
// position is not consulted.
static ssize_t do_pwrite(ssize_t (*a_pfn)(int, const void *, size_t, off_t), int a_fd, const void *a_pv, size_t a_n, off_t a_off)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd, a_pv, a_n, a_off);
    }
    lock();
    if (fail_now(a_fd, a_off, a_n))
    {
        unlock();
        errno = s_iFailErrno;
        return -1;
    }
    const ssize_t n = a_pfn(a_fd, a_pv, a_n, a_off);
    const int iErrno = errno;
    wrote(a_fd, a_off, a_pv, n);
    unlock();
    errno = iErrno;
    return n;
}

ssize_t pwrite(int a_fd, const void *a_pv, size_t a_n, off_t a_off)
{
    load_pwrite();
    return do_pwrite(real_pwrite, a_fd, a_pv, a_n, a_off);
}

ssize_t pwrite64(int a_fd, const void *a_pv, size_t a_n, off_t a_off)
{
    load_pwrite64();
    return do_pwrite(real_pwrite64, a_fd, a_pv, a_n, a_off);
}

static void wrotev(int a_fd, off_t a_off, const struct iovec *a_piov, int a_iCount, ssize_t a_n)
{
    // Splits the n bytes the kernel took over the buffers in order, one line for each. With
    // buffers of 10 and 20 bytes, offset 0 and a result of 15, it records 10 bytes at 0 and 5
    // bytes at 10. A failed call has n at -1 and the loop does not start.
    for (int i = 0; i < a_iCount && a_n > 0; i++)
    {
        const ssize_t n = (ssize_t)a_piov[i].iov_len < a_n ? (ssize_t)a_piov[i].iov_len : a_n;
        wrote(a_fd, a_off, a_piov[i].iov_base, n);
        a_off += n;
        a_n -= n;
    }
}

ssize_t writev(int a_fd, const struct iovec *a_piov, int a_iCount)
{
    load_writev();
    if (!watched_fd(a_fd))
    {
        return real_writev(a_fd, a_piov, a_iCount);
    }
    lock();
    const off_t off = current_offset(a_fd);
    // One writev counts as one write for the failure count, however many buffers it has.
    if (fail_now(a_fd, off, iov_length(a_piov, a_iCount)))
    {
        unlock();
        errno = s_iFailErrno;
        return -1;
    }
    const ssize_t n = real_writev(a_fd, a_piov, a_iCount);
    const int iErrno = errno;
    wrotev(a_fd, off, a_piov, a_iCount, n);
    unlock();
    errno = iErrno;
    return n;
}

// Body shared by pwritev and pwritev64; like do_pwrite() it relies on the offset given by the
// caller.
static ssize_t do_pwritev(ssize_t (*a_pfn)(int, const struct iovec *, int, off_t), int a_fd, const struct iovec *a_piov, int a_iCount, off_t a_off)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd, a_piov, a_iCount, a_off);
    }
    lock();
    if (fail_now(a_fd, a_off, iov_length(a_piov, a_iCount)))
    {
        unlock();
        errno = s_iFailErrno;
        return -1;
    }
    const ssize_t n = a_pfn(a_fd, a_piov, a_iCount, a_off);
    const int iErrno = errno;
    wrotev(a_fd, a_off, a_piov, a_iCount, n);
    unlock();
    errno = iErrno;
    return n;
}

ssize_t pwritev(int a_fd, const struct iovec *a_piov, int a_iCount, off_t a_off)
{
    load_pwritev();
    return do_pwritev(real_pwritev, a_fd, a_piov, a_iCount, a_off);
}

ssize_t pwritev64(int a_fd, const struct iovec *a_piov, int a_iCount, off_t a_off)
{
    load_pwritev64();
    return do_pwritev(real_pwritev64, a_fd, a_piov, a_iCount, a_off);
}

static int do_ftruncate(int (*a_pfn)(int, off_t), int a_fd, off_t a_size)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd, a_size);
    }
    lock();
    char szLink[64];
    char szPath[PATH_MAX];
    // The name serves to match the failure text. It is read at the time of the call, so a file
    // renamed since it was opened is matched by its present name. If readlink fails, the name is
    // empty.
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_fd);
    const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    szPath[n > 0 ? n : 0] = 0;
    // Decided before the real call, so the file keeps its length when the failure applies.
    if (s_iFailTruncateErrno && (!s_szFailTruncate[0] || name_holds(szPath, s_szFailTruncate)))
    {
        put("failedsize\t%llu\t%lld", s_afd[a_fd].ino, (long long)a_size);
        unlock();
        errno = s_iFailTruncateErrno;
        return -1;
    }
    const int i = a_pfn(a_fd, a_size);
    const int iErrno = errno;
    if (i == 0)
    {
        put("size\t%llu\t%lld", s_afd[a_fd].ino, (long long)a_size);
    }
    unlock();
    errno = iErrno;
    return i;
}

int ftruncate(int a_fd, off_t a_size)
{
    load_ftruncate();
    return do_ftruncate(real_ftruncate, a_fd, a_size);
}

int ftruncate64(int a_fd, off_t a_size)
{
    load_ftruncate64();
    return do_ftruncate(real_ftruncate64, a_fd, a_size);
}

// The counterpart of do_ftruncate() for a name. With no descriptor at hand, the inode is looked up
// by stat, which follows a symbolic link to its target as truncate itself does.
static int do_truncate(int (*a_pfn)(const char *, off_t), const char *a_szName, off_t a_size)
{
    char szPath[PATH_MAX];
    if (!watched_name(AT_FDCWD, a_szName, szPath))
    {
        return a_pfn(a_szName, a_size);
    }
    lock();
    struct stat st;
    if (s_iFailTruncateErrno && (!s_szFailTruncate[0] || name_holds(szPath, s_szFailTruncate)))
    {
        // Inode 0 stands for a name that has no file.
        put("failedsize\t%llu\t%lld", stat(szPath, &st) == 0 ? (unsigned long long)st.st_ino : 0ull, (long long)a_size);
        unlock();
        errno = s_iFailTruncateErrno;
        return -1;
    }
    const int i = a_pfn(a_szName, a_size);
    const int iErrno = errno;
    if (i == 0 && stat(szPath, &st) == 0)
    {
        put("size\t%llu\t%lld", (unsigned long long)st.st_ino, (long long)a_size);
    }
    unlock();
    errno = iErrno;
    return i;
}

int truncate(const char *a_szName, off_t a_size)
{
    load_truncate();
    return do_truncate(real_truncate, a_szName, a_size);
}

int truncate64(const char *a_szName, off_t a_size)
{
    load_truncate64();
    return do_truncate(real_truncate64, a_szName, a_size);
}

// A file grown by an allocation: its new size.
static void allocated(int a_fd)
{
    // The size is read back and not worked out from offset and length, because fallocate has modes
    // that leave it alone: a file of 100 bytes allocated with FALLOC_FL_KEEP_SIZE is recorded with
    // size 100.
    struct stat st;
    if (fstat(a_fd, &st) == 0)
    {
        put("size\t%llu\t%lld", s_afd[a_fd].ino, (long long)st.st_size);
    }
}

static int do_fallocate(int (*a_pfn)(int, int, off_t, off_t), int a_fd, int a_iMode, off_t a_off, off_t a_len)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd, a_iMode, a_off, a_len);
    }
    lock();
    // The name is looked up just when a failure is set. setup() never sets this errno with an
    // empty text, so no test for an empty text is needed here.
    if (s_iFailAllocateErrno)
    {
        char szLink[64];
        char szPath[PATH_MAX];
        snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_fd);
        const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
        szPath[n > 0 ? n : 0] = 0;
        if (name_holds(szPath, s_szFailAllocate))
        {
            put("failedallocate\t%llu", s_afd[a_fd].ino);
            unlock();
            errno = s_iFailAllocateErrno;
            return -1;
        }
    }
    const int i = a_pfn(a_fd, a_iMode, a_off, a_len);
    const int iErrno = errno;
    if (i == 0)
    {
        allocated(a_fd);
    }
    unlock();
    errno = iErrno;
    return i;
}

int fallocate(int a_fd, int a_iMode, off_t a_off, off_t a_len)
{
    load_fallocate();
    return do_fallocate(real_fallocate, a_fd, a_iMode, a_off, a_len);
}

int fallocate64(int a_fd, int a_iMode, off_t a_off, off_t a_len)
{
    load_fallocate64();
    return do_fallocate(real_fallocate64, a_fd, a_iMode, a_off, a_len);
}

// posix_fallocate returns the error number and does not report through errno, so there is nothing
// to keep and restore. CRASHRECORD_FAILALLOCATE is not applied to this call.
static int do_posix_fallocate(int (*a_pfn)(int, off_t, off_t), int a_fd, off_t a_off, off_t a_len)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd, a_off, a_len);
    }
    lock();
    const int i = a_pfn(a_fd, a_off, a_len);
    if (i == 0)
    {
        allocated(a_fd);
    }
    unlock();
    return i;
}

int posix_fallocate(int a_fd, off_t a_off, off_t a_len)
{
    load_posix_fallocate();
    return do_posix_fallocate(real_posix_fallocate, a_fd, a_off, a_len);
}

int posix_fallocate64(int a_fd, off_t a_off, off_t a_len)
{
    load_posix_fallocate64();
    return do_posix_fallocate(real_posix_fallocate64, a_fd, a_off, a_len);
}

static int do_sync(int (*a_pfn)(int), int a_fd)
{
    if (!watched_fd(a_fd))
    {
        return a_pfn(a_fd);
    }
    lock();
    // The real sync runs even when a failure is to be reported. If it fails by itself, its own
    // errno is kept, since the test below asks for success first.
    int i = a_pfn(a_fd);
    int iErrno = errno;
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_fd);
    const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    szPath[n > 0 ? n : 0] = 0;
    if (i == 0 && s_iFailSyncErrno && name_holds(szPath, s_szFailSync))
    {
        // As a disk that lost the bytes: nothing is promised, nothing recorded.
        put("failedsync\t%llu\t%s", s_afd[a_fd].ino, szPath);
        i = -1;
        iErrno = s_iFailSyncErrno;
    }
    if (i == 0 && s_afd[a_fd].dir)
    {
        // A folder is known by its name: the names it holds are recorded so.
        put("sync\t%llu\td\t%s", s_afd[a_fd].ino, szPath);
    }
    else if (i == 0)
    {
        put("sync\t%llu\tf", s_afd[a_fd].ino);
    }
    unlock();
    errno = iErrno;
    return i;
}

int fsync(int a_fd)
{
    load_fsync();
    return do_sync(real_fsync, a_fd);
}

int fdatasync(int a_fd)
{
    load_fdatasync();
    return do_sync(real_fdatasync, a_fd);
}

int sync_file_range(int a_fd, off_t a_off, off_t a_n, unsigned int a_uFlags)
{
    load_sync_file_range();
    if (!watched_fd(a_fd))
    {
        return real_sync_file_range(a_fd, a_off, a_n, a_uFlags);
    }
    lock();
    const int i = real_sync_file_range(a_fd, a_off, a_n, a_uFlags);
    const int iErrno = errno;
    if (i == 0)
    {
        put("range\t%llu", s_afd[a_fd].ino);
    }
    unlock();
    errno = iErrno;
    return i;
}

void sync(void)
{
    load_sync();
    // The lock is held over the whole sync, so a recorded change made by another thread of this
    // process falls clearly before or after the syncall line.
    lock();
    real_sync();
    if (active())
    {
        put("syncall");
    }
    unlock();
}

int syncfs(int a_fd)
{
    load_syncfs();
    lock();
    const int i = real_syncfs(a_fd);
    const int iErrno = errno;
    if (i == 0 && active())
    {
        put("syncall");
    }
    unlock();
    errno = iErrno;
    return i;
}

// Shared by the three renames. A rename counts as watched when either name is under the root, so
// moves into and out of the folder are recorded, with the name outside left empty. a_iKind selects
// the call for a rename that is not watched: 0 is rename, 1 is renameat, anything else renameat2.
static int do_rename(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew, unsigned int a_uFlags, int a_iKind)
{
    char szOld[PATH_MAX];
    char szNew[PATH_MAX];
    const int blOld = watched_name(a_iOld, a_szOld, szOld);
    const int blNew = watched_name(a_iNew, a_szNew, szNew);
    if (!blOld && !blNew)
    {
        switch (a_iKind)
        {
        case 0:
            load_rename();
            return real_rename(a_szOld, a_szNew);
        case 1:
            load_renameat();
            return real_renameat(a_iOld, a_szOld, a_iNew, a_szNew);
        default:
            return (int)syscall(SYS_renameat2, a_iOld, a_szOld, a_iNew, a_szNew, a_uFlags);
        }
    }
    lock();
    struct stat st;
    // Read before the rename, while the old name still leads to the file.
    const unsigned long long ull = lstat(szOld, &st) == 0 ? (unsigned long long)st.st_ino : 0;
    // Tested on the new name alone and before the call, so nothing is renamed when it applies.
    if (blNew && s_iFailRenameErrno && name_holds(szNew, s_szFailRename))
    {
        put("failedrename\t%s\t%s", blOld ? szOld : "", szNew);
        unlock();
        errno = s_iFailRenameErrno;
        return -1;
    }
    // renameat2 with flags 0 acts as rename and renameat do, so one call serves all three kinds,
    // and the flags go into the line.
    const int i = (int)syscall(SYS_renameat2, a_iOld, a_szOld, a_iNew, a_szNew, a_uFlags);
    const int iErrno = errno;
    if (i == 0)
    {
        put("rename\t%s\t%s\t%llu\t%u", blOld ? szOld : "", blNew ? szNew : "", ull, a_uFlags);
    }
    unlock();
    errno = iErrno;
    return i;
}

int rename(const char *a_szOld, const char *a_szNew)
{
    return do_rename(AT_FDCWD, a_szOld, AT_FDCWD, a_szNew, 0, 0);
}

int renameat(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew)
{
    return do_rename(a_iOld, a_szOld, a_iNew, a_szNew, 0, 1);
}

int renameat2(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew, unsigned int a_uFlags)
{
    return do_rename(a_iOld, a_szOld, a_iNew, a_szNew, a_uFlags, 2);
}

// The new name alone decides whether the call is recorded, since a link adds a name and leaves the
// old one as it was.
static int do_link(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew, int a_iFlags, int a_blAt)
{
    char szNew[PATH_MAX];
    if (!watched_name(a_iNew, a_szNew, szNew))
    {
        if (a_blAt)
        {
            load_linkat();
            return real_linkat(a_iOld, a_szOld, a_iNew, a_szNew, a_iFlags);
        }
        load_link();
        return real_link(a_szOld, a_szNew);
    }
    lock();
    const int i = (int)syscall(SYS_linkat, a_blAt ? a_iOld : AT_FDCWD, a_szOld, a_blAt ? a_iNew : AT_FDCWD, a_szNew, a_blAt ? a_iFlags : 0);
    const int iErrno = errno;
    struct stat st;
    // The inode is read from the name just made. For a file opened with O_TMPFILE it is the one in
    // the new line that had an empty path, which ties the two together.
    if (i == 0 && lstat(szNew, &st) == 0)
    {
        put("link\t%s\t%llu", szNew, (unsigned long long)st.st_ino);
    }
    unlock();
    errno = iErrno;
    return i;
}

int link(const char *a_szOld, const char *a_szNew)
{
    return do_link(AT_FDCWD, a_szOld, AT_FDCWD, a_szNew, 0, 0);
}

int linkat(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew, int a_iFlags)
{
    return do_link(a_iOld, a_szOld, a_iNew, a_szNew, a_iFlags, 1);
}

// Serves unlink, unlinkat and rmdir. rmdir arrives with AT_REMOVEDIR, and the removal of a file
// and of a folder both give an unlink line with the path.
static int do_unlink(int a_iDir, const char *a_szName, int a_iFlags)
{
    char szPath[PATH_MAX];
    if (!watched_name(a_iDir, a_szName, szPath))
    {
        return (int)syscall(SYS_unlinkat, a_iDir, a_szName, a_iFlags);
    }
    lock();
    const int i = (int)syscall(SYS_unlinkat, a_iDir, a_szName, a_iFlags);
    const int iErrno = errno;
    if (i == 0)
    {
        put("unlink\t%s", szPath);
    }
    unlock();
    errno = iErrno;
    return i;
}

int unlink(const char *a_szName)
{
    return do_unlink(AT_FDCWD, a_szName, 0);
}

int unlinkat(int a_iDir, const char *a_szName, int a_iFlags)
{
    return do_unlink(a_iDir, a_szName, a_iFlags);
}

int rmdir(const char *a_szName)
{
    return do_unlink(AT_FDCWD, a_szName, AT_REMOVEDIR);
}

static int do_mkdir(int a_iDir, const char *a_szName, mode_t a_mode)
{
    char szPath[PATH_MAX];
    if (!watched_name(a_iDir, a_szName, szPath))
    {
        return (int)syscall(SYS_mkdirat, a_iDir, a_szName, a_mode);
    }
    lock();
    const int i = (int)syscall(SYS_mkdirat, a_iDir, a_szName, a_mode);
    const int iErrno = errno;
    struct stat st;
    // mkdir returns no descriptor, so the inode comes from looking up the name. An mkdir that
    // fails, for instance because the folder exists, leaves no line.
    if (i == 0 && lstat(szPath, &st) == 0)
    {
        put("new\t%s\t%llu\td", szPath, (unsigned long long)st.st_ino);
    }
    unlock();
    errno = iErrno;
    return i;
}

int mkdir(const char *a_szName, mode_t a_mode)
{
    return do_mkdir(AT_FDCWD, a_szName, a_mode);
}

int mkdirat(int a_iDir, const char *a_szName, mode_t a_mode)
{
    return do_mkdir(a_iDir, a_szName, a_mode);
}

int close(int a_fd)
{
    load_close();
    if (!watched_fd(a_fd))
    {
        return real_close(a_fd);
    }
    lock();
    // The inode is copied and the mark cleared before the real close. Once the kernel has released
    // the number, another thread may get it from an open, and clearing it afterwards would remove
    // the mark of that new file.
    const unsigned long long ull = s_afd[a_fd].ino;
    forget(a_fd);
    const int i = real_close(a_fd);
    const int iErrno = errno;
    // Written whatever real_close returned, because Linux gives the descriptor up even when close
    // reports an error such as EIO.
    put("close\t%llu", ull);
    unlock();
    errno = iErrno;
    return i;
}

// A copy of a descriptor is watched as its original is.
static int duplicated(int a_fdOld, int a_fdNew)
{
    // A failed call gives -1 and changes nothing. When the original is unwatched, the new number
    // is cleared, as dup2 may have put it in place of a watched descriptor.
    if (a_fdNew >= 0 && a_fdNew < MAXFD)
    {
        if (watched_fd(a_fdOld))
        {
            s_afd[a_fdNew] = s_afd[a_fdOld];
        }
        else
        {
            forget(a_fdNew);
        }
    }
    return a_fdNew;
}

int dup(int a_fd)
{
    load_dup();
    lock();
    const int fd = duplicated(a_fd, real_dup(a_fd));
    unlock();
    return fd;
}

int dup2(int a_fd, int a_fdNew)
{
    load_dup2();
    // The lock covers the call and the table entry, so another thread's recorded call does not
    // come between the new descriptor and its mark.
    lock();
    const int fd = duplicated(a_fd, real_dup2(a_fd, a_fdNew));
    unlock();
    return fd;
}

int dup3(int a_fd, int a_fdNew, int a_iFlags)
{
    load_dup3();
    lock();
    const int fd = duplicated(a_fd, real_dup3(a_fd, a_fdNew, a_iFlags));
    unlock();
    return fd;
}

static int do_fcntl(int a_fd, int a_iCmd, void *a_pvArg)
{
    // Of the fcntl commands, these two make a new descriptor and so need an entry in the table.
    // The others go straight on without the lock.
    if (a_iCmd == F_DUPFD || a_iCmd == F_DUPFD_CLOEXEC)
    {
        lock();
        const int fd = (int)syscall(SYS_fcntl, a_fd, a_iCmd, a_pvArg);
        const int iErrno = errno;
        duplicated(a_fd, fd);
        unlock();
        errno = iErrno;
        return fd;
    }
    return (int)syscall(SYS_fcntl, a_fd, a_iCmd, a_pvArg);
}

int fcntl(int a_fd, int a_iCmd, ...)
{
    va_list va;
    va_start(va, a_iCmd);
    // Depending on the command the third argument is a number or a pointer. It is taken as one
    // pointer-sized value and handed to the kernel, which interprets it by the command.
    void *pv = va_arg(va, void *);
    va_end(va);
    return do_fcntl(a_fd, a_iCmd, pv);
}

int fcntl64(int a_fd, int a_iCmd, ...)
{
    va_list va;
    va_start(va, a_iCmd);
    void *pv = va_arg(va, void *);
    va_end(va);
    return do_fcntl(a_fd, a_iCmd, pv);
}

// The output file alone decides whether the call is watched; copying from a watched file to
// another place changes nothing in the folder. It counts as one write for the failure count.
ssize_t copy_file_range(int a_fdIn, off64_t *a_poffIn, int a_fdOut, off64_t *a_poffOut, size_t a_n, unsigned int a_uFlags)
{
    load_copy_file_range();
    if (!watched_fd(a_fdOut))
    {
        return real_copy_file_range(a_fdIn, a_poffIn, a_fdOut, a_poffOut, a_n, a_uFlags);
    }
    lock();
    // Read before the call, which moves *a_poffOut or the descriptor's position on by the number
    // of bytes copied.
    const off_t off = a_poffOut ? *a_poffOut : current_offset(a_fdOut);
    if (fail_now(a_fdOut, off, a_n))
    {
        unlock();
        errno = s_iFailErrno;
        return -1;
    }
    const ssize_t n = real_copy_file_range(a_fdIn, a_poffIn, a_fdOut, a_poffOut, a_n, a_uFlags);
    const int iErrno = errno;
    if (n > 0)
    {
        // The bytes copied, read back from where they landed.
        char *pch = (char *)malloc((size_t)n);
        // The bytes never pass through the program's memory, so they have to be fetched. pread
        // leaves the position alone. It fails on a descriptor opened for writing only; then, or
        // when memory is short, the mmapw line says that the file changed with bytes the record
        // does not hold.
        if (pch && pread(a_fdOut, pch, (size_t)n, off) == n)
        {
            wrote(a_fdOut, off, pch, n);
        }
        else
        {
            put("mmapw\t%llu", s_afd[a_fdOut].ino);
        }
        free(pch);
    }
    unlock();
    errno = iErrno;
    return n;
}

static void *do_mmap(void *(*a_pfn)(void *, size_t, int, int, int, off_t), void *a_pv, size_t a_n, int a_iProt, int a_iFlags, int a_fd, off_t a_off)
{
    void *pv = a_pfn(a_pv, a_n, a_iProt, a_iFlags, a_fd, a_off);
    // A private mapping never changes the file, and one without PROT_WRITE does not write to it,
    // so neither is recorded. Writes through a shared mapping make no call that could be seen,
    // which is why the mapping itself is the thing noted.
    if (pv != MAP_FAILED && (a_iProt & PROT_WRITE) && (a_iFlags & MAP_SHARED) && watched_fd(a_fd) && !s_afd[a_fd].dir)
    {
        lock();
        put("mmapw\t%llu", s_afd[a_fd].ino);
        unlock();
    }
    return pv;
}

void *mmap(void *a_pv, size_t a_n, int a_iProt, int a_iFlags, int a_fd, off_t a_off)
{
    load_mmap();
    return do_mmap(real_mmap, a_pv, a_n, a_iProt, a_iFlags, a_fd, a_off);
}

void *mmap64(void *a_pv, size_t a_n, int a_iProt, int a_iFlags, int a_fd, off_t a_off)
{
    load_mmap64();
    return do_mmap(real_mmap64, a_pv, a_n, a_iProt, a_iFlags, a_fd, a_off);
}
