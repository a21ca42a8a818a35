// The power cut: a small batch runs with a recorder of its file-system calls
// preloaded, and the record is replayed under what a crash may leave on the
// disk at any moment of it. A file's bytes count as on the disk only from its
// last fsync or fdatasync (bytes written after it are lost); a name may reach
// the disk at any moment after it is made, renamed or removed, and is certain
// only once its folder is synced. Every moment of the record is looked at:
//   1. a final name holds its whole file or is absent, never part of it;
//   2. after the program ends with 0, every final name and its bytes are certain;
//   3. the batch run again into the folder as a crash left it ends with 0,
//      every page whole, nothing there replaced, no hidden file taken for a page,
//      and the hidden files the crash left (written by no run now) removed;
//   4. the log holds whole lines and keeps its name once it has synced lines;
//   5. the source folder of an unprocessed batch is never changed;
//   6. of the list of an unprocessed batch, a crash may leave any part of the
//      one line written but still unsynced, or zeros in its place (its size
//      reached the disk, its bytes did not): processing such a folder takes
//      every whole line and names the image it leaves out.
// The same checks find the faults they are for: the program with its file
// sync or its folder sync left out (VELLUM_FAULT of a build with tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <turbojpeg.h>

#include "apptestutil.h"
#include "testutil.h"

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

using namespace apptest;

namespace
{
const int s_iPages = 4;

std::string Dirname(const std::string &a_str)
{
    const size_t pos = a_str.rfind('/');
    return pos == std::string::npos ? "." : (pos == 0 ? "/" : a_str.substr(0, pos));
}

std::string Basename(const std::string &a_str)
{
    const size_t pos = a_str.rfind('/');
    return pos == std::string::npos ? a_str : a_str.substr(pos + 1);
}

bool Under(const std::string &a_strPath, const std::string &a_strFolder)
{
    return a_strPath.size() > a_strFolder.size() && a_strPath.compare(0, a_strFolder.size(), a_strFolder) == 0 && a_strPath[a_strFolder.size()] == '/';
}

std::vector<std::string> Split(const std::string &a_str, char a_ch)
{
    std::vector<std::string> vec;
    std::string strField;
    std::istringstream iss(a_str);
    while (std::getline(iss, strField, a_ch))
    {
        vec.push_back(strField);
    }
    if (!a_str.empty() && a_str.back() == a_ch)
    {
        vec.push_back("");
    }
    return vec;
}

// ---------------------------------------------------------------------------
// The replay.

struct Op
{
    std::string strKind;
    std::vector<std::string> vecField;
};

struct Inode
{
    bool blDir = false;
    bool blKnown = true; // made during the record: its bytes are all seen
    std::string strCur;
    std::string strDur;
};

// One binding of a name: the inode it names from op index iAt on (-1: none).
struct Binding
{
    size_t sizetAt;
    int iInode;
};

class Replay
{
public:
    // The record of a run and the folder it watched.
    Replay(const std::string &a_strRecord, const std::string &a_strRoot) : m_strRoot(a_strRoot)
    {
        const std::string strData = ReadWholeFile(a_strRecord + ".data");
        std::ifstream ifs(a_strRecord);
        std::string strLine;
        while (std::getline(ifs, strLine))
        {
            std::vector<std::string> vec = Split(strLine, '\t');
            if (vec.empty())
            {
                continue;
            }
            Op op;
            op.strKind = vec[0];
            op.vecField.assign(vec.begin() + 1, vec.end());
            m_vecop.push_back(op);
        }
        m_strData = strData;
    }

    size_t Size() const { return m_vecop.size(); }
    const Op &At(size_t a_sizet) const { return m_vecop[a_sizet]; }

    // Walks the record: a_fnMoment is called before op 0, after every op, with
    // the number of ops applied.
    void Run(const std::function<void(size_t)> &a_fnMoment)
    {
        m_vecinode.clear();
        m_mapInode.clear();
        m_mapNames.clear();
        m_mapFolderSync.clear();
        m_vecProblems.clear();
        a_fnMoment(0);
        for (size_t sizet = 0; sizet < m_vecop.size(); sizet++)
        {
            Apply(sizet, m_vecop[sizet]);
            a_fnMoment(sizet + 1);
        }
    }

    // Every name the record touched, and the one it holds after the ops applied.
    const std::map<std::string, std::vector<Binding>> &Names() const { return m_mapNames; }
    int Current(const std::string &a_strName) const
    {
        auto it = m_mapNames.find(a_strName);
        return it == m_mapNames.end() || it->second.empty() ? -1 : it->second.back().iInode;
    }
    const Inode &InodeAt(int a_i) const { return m_vecinode[(size_t)a_i]; }

    // The inodes the name may hold on the disk after a crash now: the one it
    // held when its folder was last synced, and every one since.
    std::set<int> Possible(const std::string &a_strName, size_t a_sizetApplied) const
    {
        std::set<int> set;
        auto it = m_mapNames.find(a_strName);
        if (it == m_mapNames.end())
        {
            return set;
        }
        const size_t sizetSynced = FolderSynced(Dirname(a_strName));
        int iAtSync = -1;
        for (const Binding &binding : it->second)
        {
            if (binding.sizetAt > a_sizetApplied)
            {
                break;
            }
            if (binding.sizetAt <= sizetSynced)
            {
                iAtSync = binding.iInode;
            }
            else
            {
                set.insert(binding.iInode);
            }
        }
        set.insert(iAtSync);
        return set;
    }
    // Whether the name is certain: the same binding since its folder's last
    // sync, and the folder's own name certain up to the watched folder.
    // With a_blInFolder, certain in its folder (which a crash may take away
    // as a whole).
    bool Certain(const std::string &a_strName, size_t a_sizetApplied, bool a_blInFolder = false) const
    {
        const std::set<int> set = Possible(a_strName, a_sizetApplied);
        if (set.size() != 1 || *set.begin() < 0)
        {
            return false;
        }
        const std::string strFolder = Dirname(a_strName);
        return a_blInFolder || !m_mapNames.count(strFolder) || Certain(strFolder, a_sizetApplied);
    }

    const std::vector<std::string> &Problems() const { return m_vecProblems; }

private:
    size_t FolderSynced(const std::string &a_strFolder) const
    {
        auto it = m_mapFolderSync.find(a_strFolder);
        return it == m_mapFolderSync.end() ? 0 : it->second;
    }
    int InodeOf(const std::string &a_strIno)
    {
        auto it = m_mapInode.find(a_strIno);
        if (it != m_mapInode.end())
        {
            return it->second;
        }
        // A file that was there before the record: nothing of it is known.
        m_vecinode.push_back(Inode());
        m_vecinode.back().blKnown = false;
        return m_mapInode[a_strIno] = (int)m_vecinode.size() - 1;
    }
    void Bind(const std::string &a_strName, int a_iInode, size_t a_sizetApplied)
    {
        m_mapNames[a_strName].push_back({a_sizetApplied, a_iInode});
    }
    void Apply(size_t a_sizet, const Op &a_op)
    {
        const std::vector<std::string> &f = a_op.vecField;
        const size_t sizetAfter = a_sizet + 1;
        if (a_op.strKind == "new" && f.size() >= 3)
        {
            m_vecinode.push_back(Inode());
            m_vecinode.back().blDir = f[2] == "d";
            const int i = (int)m_vecinode.size() - 1;
            m_mapInode[f[1]] = i;
            if (!f[0].empty())
            {
                Bind(f[0], i, sizetAfter);
            }
        }
        else if (a_op.strKind == "write" && f.size() >= 4)
        {
            Inode &inode = m_vecinode[(size_t)InodeOf(f[0])];
            const size_t sizetOffset = std::stoull(f[1]);
            const size_t sizetCount = std::stoull(f[2]);
            const size_t sizetData = std::stoull(f[3]);
            if (!inode.blKnown)
            {
                m_vecProblems.push_back("a file from before the run was written: op " + std::to_string(a_sizet));
                return;
            }
            if (inode.strCur.size() < sizetOffset + sizetCount)
            {
                inode.strCur.resize(sizetOffset + sizetCount, '\0');
            }
            inode.strCur.replace(sizetOffset, sizetCount, m_strData, sizetData, sizetCount);
        }
        else if (a_op.strKind == "size" && f.size() >= 2)
        {
            Inode &inode = m_vecinode[(size_t)InodeOf(f[0])];
            if (!inode.blKnown)
            {
                m_vecProblems.push_back("a file from before the run was cut: op " + std::to_string(a_sizet));
                return;
            }
            inode.strCur.resize(std::stoull(f[1]), '\0');
        }
        else if (a_op.strKind == "sync" && f.size() >= 2)
        {
            if (f[1] == "d" && f.size() >= 3)
            {
                m_mapFolderSync[f[2]] = sizetAfter;
            }
            else
            {
                Inode &inode = m_vecinode[(size_t)InodeOf(f[0])];
                inode.strDur = inode.strCur;
            }
        }
        else if (a_op.strKind == "syncall")
        {
            for (Inode &inode : m_vecinode)
            {
                inode.strDur = inode.strCur;
            }
            for (const auto &pair : m_mapNames)
            {
                m_mapFolderSync[Dirname(pair.first)] = sizetAfter;
            }
        }
        else if (a_op.strKind == "rename" && f.size() >= 3)
        {
            const int i = f[0].empty() ? InodeOf(f[2]) : Current(f[0]);
            if (!f[0].empty())
            {
                Bind(f[0], -1, sizetAfter);
            }
            if (!f[1].empty())
            {
                Bind(f[1], i < 0 ? InodeOf(f[2]) : i, sizetAfter);
            }
        }
        else if (a_op.strKind == "link" && f.size() >= 2)
        {
            Bind(f[0], InodeOf(f[1]), sizetAfter);
        }
        else if (a_op.strKind == "unlink" && !f.empty())
        {
            Bind(f[0], -1, sizetAfter);
        }
        else if (a_op.strKind == "mmapw" && !f.empty())
        {
            m_vecinode[(size_t)InodeOf(f[0])].blKnown = false;
        }
    }

    std::string m_strRoot;
    std::vector<Op> m_vecop;
    std::string m_strData;
    std::vector<Inode> m_vecinode;
    std::map<std::string, int> m_mapInode;
    std::map<std::string, std::vector<Binding>> m_mapNames;
    std::map<std::string, size_t> m_mapFolderSync;
    std::vector<std::string> m_vecProblems;
};

// ---------------------------------------------------------------------------
// The world of a recorded run.

struct Outcome
{
    int iStatus = -1;
    std::string strStderr;
};

class PowerCutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szReal[PATH_MAX];
        ASSERT_NE(realpath(m_tempdir.Path().c_str(), szReal), nullptr);
        m_strTop = szReal;
        m_strRoot = m_strTop + "/w";
        for (const char *sz : {"w", "w/logs", "home", "data", "config", "state", "cache", "run", "appdata/vpl_vexor/vellum/vellum",
                               "appdata/vpl_vexor/vellum_files/packages", "pages", "crash"})
        {
            RunShell("mkdir -p '" + m_strTop + "/" + sz + "'");
        }
        chmod((m_strTop + "/run").c_str(), 0700);
        std::ofstream(m_strTop + "/appdata/vpl_vexor/vellum/vellum/const.ini") << "[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowCompressed=1\n";
        std::ofstream(m_strTop + "/appdata/vpl_vexor/vellum_files/packages/SN1.sn.vxp") << "package";
    }

    // The unprocessed batch the runs take as their source, made once by the
    // queue of this process (outside the record).
    std::string Source()
    {
        const std::string strSource = m_strRoot + "/src";
        if (access((strSource + "/_files.txt").c_str(), F_OK) != 0)
        {
            QueueWorld queueworld;
            queueworld.Batch(strSource, s_iPages, "", false);
        }
        return strSource;
    }

    std::vector<std::string> Environment(const std::vector<std::string> &a_vecExtra) const
    {
        std::vector<std::string> vec = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + m_strTop + "/home",
                                        "XDG_DATA_HOME=" + m_strTop + "/data",
                                        "XDG_CONFIG_HOME=" + m_strTop + "/config",
                                        "XDG_STATE_HOME=" + m_strTop + "/state",
                                        "XDG_CACHE_HOME=" + m_strTop + "/cache",
                                        "XDG_RUNTIME_DIR=" + m_strTop + "/run",
                                        "VPL_APPDATADIR=" + m_strTop + "/appdata",
                                        "VPL_LOGDIR=" + m_strRoot + "/logs",
                                        "QT_QPA_PLATFORM=offscreen"};
        for (const char *sz : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        {
            if (getenv(sz))
            {
                vec.push_back(std::string(sz) + "=" + getenv(sz));
            }
        }
        vec.insert(vec.end(), a_vecExtra.begin(), a_vecExtra.end());
        return vec;
    }

    Outcome Run(const std::string &a_strProgram, const std::vector<std::string> &a_vecArgs, const std::vector<std::string> &a_vecEnv)
    {
        const std::string strStderr = m_strTop + "/stderr" + std::to_string(m_iRuns++);
        std::vector<std::string> vecArgs = {a_strProgram};
        vecArgs.insert(vecArgs.end(), a_vecArgs.begin(), a_vecArgs.end());
        if (!RunMayStart(CommandLine(vecArgs)))
        {
            return Outcome{};
        }
        const std::vector<std::string> vecEnv = Environment(a_vecEnv);
        std::vector<char *> vecArgv;
        for (const std::string &str : vecArgs)
        {
            vecArgv.push_back((char *)str.c_str());
        }
        vecArgv.push_back(nullptr);
        std::vector<char *> vecEnvp;
        for (const std::string &str : vecEnv)
        {
            vecEnvp.push_back((char *)str.c_str());
        }
        vecEnvp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0)
        {
            const int iFd = open(strStderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int iNull = open("/dev/null", O_RDWR);
            dup2(iFd, 2);
            dup2(iNull, 0);
            dup2(iNull, 1);
            execve(vecArgv[0], vecArgv.data(), vecEnvp.data());
            _exit(127);
        }
        Outcome outcome;
        int iStatus = 0;
        if (pid > 0 && !ReapWithin(pid, &iStatus, kRunLimitS))
        {
            RunHung(CommandLine(vecArgs));
        }
        outcome.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        outcome.strStderr = ReadWholeFile(strStderr);
        return outcome;
    }

    // A run under the recorder; the record's path.
    std::string Recorded(const std::string &a_strProgram, const std::vector<std::string> &a_vecArgs, const std::string &a_strFault, Outcome *a_poutcome)
    {
        const std::string strRecord = m_strTop + "/record" + std::to_string(m_iRuns);
        const std::string strRuntime = SanitizerRuntime();
        std::vector<std::string> vecEnv = {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                           "CRASHRECORD_ROOT=" + m_strRoot, "CRASHRECORD_FILE=" + strRecord};
        if (!a_strFault.empty())
        {
            vecEnv.push_back("VELLUM_FAULT=" + a_strFault);
        }
        *a_poutcome = Run(a_strProgram, a_vecArgs, vecEnv);
        return strRecord;
    }

    TempDir m_tempdir;
    std::string m_strTop;
    std::string m_strRoot;
    int m_iRuns = 0;
};

bool Hidden(const std::string &a_strName)
{
    return Basename(a_strName)[0] == '.';
}

// What the replay found at every moment of a run into a_strDest.
struct Findings
{
    std::vector<std::string> vecPartial;   // 1
    std::vector<std::string> vecUncertain; // 2
    std::vector<std::string> vecLog;       // 4
    std::vector<std::string> vecSource;    // 5
    std::vector<std::string> vecRecord;    // the record and the disk disagree
    std::vector<std::string> vecList;      // a list line naming a file that may be absent
    // Moments (ops applied) and the folder a crash then leaves: name -> bytes.
    std::vector<std::pair<size_t, std::map<std::string, std::string>>> vecStates;
};

std::string Head(const std::vector<std::string> &a_vec)
{
    std::string str;
    for (size_t i = 0; i < a_vec.size() && i < 5; i++)
    {
        str += "\n  " + a_vec[i];
    }
    return str;
}

// The list of an unprocessed batch grows line by line: what the disk may hold
// of it is a run of whole lines of the final list.
bool IsList(const std::string &a_strName)
{
    return Basename(a_strName) == "_files.txt";
}

Findings Check(Replay &a_replay, const std::string &a_strRoot, const std::string &a_strDest, bool a_blExitedZero, size_t a_sizetStates)
{
    Findings findings;
    const std::string strSource = a_strRoot + "/src";
    const std::string strLogs = a_strRoot + "/logs";
    for (size_t sizet = 0; sizet < a_replay.Size(); sizet++)
    {
        const Op &op = a_replay.At(sizet);
        for (const std::string &str : op.vecField)
        {
            if (Under(str, strSource) || str == strSource)
            {
                findings.vecSource.push_back(op.strKind + " " + str);
            }
        }
    }
    // The final bytes of every name at the end, from the disk.
    std::map<std::string, std::string> mapFinal;
    std::set<size_t> setStateMoments;
    a_replay.Run([&](size_t a_sizet) {
        if (a_sizet != a_replay.Size())
        {
            return;
        }
        for (const auto &pair : a_replay.Names())
        {
            const int i = a_replay.Current(pair.first);
            if (i < 0 || a_replay.InodeAt(i).blDir || !a_replay.InodeAt(i).blKnown)
            {
                continue;
            }
            const std::string strDisk = ReadWholeFile(pair.first);
            mapFinal[pair.first] = strDisk;
            if (strDisk != a_replay.InodeAt(i).strCur && (Under(pair.first, a_strDest) || Basename(pair.first) == "vellum.log"))
            {
                findings.vecRecord.push_back(pair.first + " (" + std::to_string(strDisk.size()) + " bytes on disk, " +
                                             std::to_string(a_replay.InodeAt(i).strCur.size()) + " recorded)");
            }
        }
        // The moments whose crash states a new run goes into: after each
        // change of a name in the destination, spread over the record.
        std::vector<size_t> vecMoments;
        for (const auto &pair : a_replay.Names())
        {
            if (Under(pair.first, a_strDest))
            {
                for (const Binding &binding : pair.second)
                {
                    vecMoments.push_back(binding.sizetAt);
                }
            }
        }
        std::sort(vecMoments.begin(), vecMoments.end());
        vecMoments.erase(std::unique(vecMoments.begin(), vecMoments.end()), vecMoments.end());
        for (size_t k = 0; k < a_sizetStates && !vecMoments.empty(); k++)
        {
            setStateMoments.insert(vecMoments[k * (vecMoments.size() - 1) / (a_sizetStates > 1 ? a_sizetStates - 1 : 1)]);
        }
    });
    for (const auto &pair : a_replay.Problems())
    {
        findings.vecSource.push_back(pair);
    }
    a_replay.Run([&](size_t a_sizet) {
        for (const auto &pair : a_replay.Names())
        {
            const std::string &strName = pair.first;
            const bool blDest = Under(strName, a_strDest);
            const bool blLog = Under(strName, strLogs) && Basename(strName) == "vellum.log";
            if ((!blDest && !blLog) || Hidden(strName))
            {
                continue;
            }
            auto itFinal = mapFinal.find(strName);
            // A name gone at the end is a helper of the writer (a lock, a
            // part); a crash may leave it beside the files, which is all.
            if (blDest && itFinal == mapFinal.end())
            {
                continue;
            }
            for (int i : a_replay.Possible(strName, a_sizet))
            {
                if (i < 0 || a_replay.InodeAt(i).blDir)
                {
                    continue;
                }
                const std::string &strDur = a_replay.InodeAt(i).strDur;
                if (blLog)
                {
                    if (!strDur.empty() && strDur.back() != '\n')
                    {
                        findings.vecLog.push_back("a partial line in " + strName + " after op " + std::to_string(a_sizet));
                    }
                }
                else if (IsList(strName))
                {
                    if (itFinal == mapFinal.end() || itFinal->second.compare(0, strDur.size(), strDur) != 0 ||
                        (!strDur.empty() && strDur.back() != '\n'))
                    {
                        findings.vecPartial.push_back(strName + " not whole lines of the list after op " + std::to_string(a_sizet));
                    }
                    // What a crash may add to the synced lines is the line
                    // being written, or a part of it: never more than one.
                    const std::string &strCur = a_replay.InodeAt(i).strCur;
                    if (strCur.compare(0, strDur.size(), strDur) != 0 ||
                        std::count(strCur.begin() + (long)strDur.size(), strCur.end(), '\n') > 1)
                    {
                        findings.vecPartial.push_back(strName + " has more than one line that is not synced after op " + std::to_string(a_sizet));
                    }
                    // Every name it lists, and its report, are certain.
                    for (const std::string &strLine : Split(strDur, '\n'))
                    {
                        if (strLine.size() < 2)
                        {
                            continue;
                        }
                        const std::string strFile = Dirname(strName) + "/" + strLine.substr(0, strLine.size() - 1);
                        for (const std::string &strListed : {strFile, strFile + ".xml"})
                        {
                            if (!a_replay.Certain(strListed, a_sizet, true))
                            {
                                findings.vecList.push_back(strListed + " listed but may be absent after op " + std::to_string(a_sizet));
                            }
                        }
                    }
                }
                else if (itFinal == mapFinal.end() || strDur != itFinal->second)
                {
                    findings.vecPartial.push_back(strName + " may hold " + std::to_string(strDur.size()) + " of " +
                                                  std::to_string(itFinal == mapFinal.end() ? 0 : itFinal->second.size()) + " bytes after op " +
                                                  std::to_string(a_sizet));
                }
            }
            // The log's synced lines keep their name.
            if (blLog)
            {
                const int iNow = a_replay.Current(strName);
                if (iNow >= 0 && !a_replay.InodeAt(iNow).strDur.empty() && !a_replay.Certain(strName, a_sizet))
                {
                    findings.vecLog.push_back(strName + " holds synced lines but may be lost after op " + std::to_string(a_sizet));
                }
            }
        }
        if (a_sizet == a_replay.Size() && a_blExitedZero)
        {
            for (const auto &pair : a_replay.Names())
            {
                const int i = a_replay.Current(pair.first);
                if (!Under(pair.first, a_strDest) || Hidden(pair.first) || i < 0)
                {
                    continue;
                }
                if (!a_replay.Certain(pair.first, a_sizet) ||
                    (!a_replay.InodeAt(i).blDir && a_replay.InodeAt(i).strDur != a_replay.InodeAt(i).strCur))
                {
                    findings.vecUncertain.push_back(pair.first);
                }
            }
        }
        if (setStateMoments.count(a_sizet))
        {
            // Every change of a name reached the disk, no unsynced byte did.
            std::map<std::string, std::string> mapState;
            for (const auto &pair : a_replay.Names())
            {
                const int i = a_replay.Current(pair.first);
                if (Under(pair.first, a_strDest) && i >= 0 && !a_replay.InodeAt(i).blDir)
                {
                    mapState[pair.first.substr(a_strDest.size() + 1)] = a_replay.InodeAt(i).strDur;
                }
            }
            findings.vecStates.push_back({a_sizet, mapState});
        }
    });
    return findings;
}

// The page part of a final name: "_000000001A.tif" of "img..._000000001A.tif".
std::string PagePart(const std::string &a_strName)
{
    const size_t pos = a_strName.rfind('_');
    return pos == std::string::npos ? a_strName : a_strName.substr(pos);
}

// The save stage finishes a page at once when no next page waits, and keeps
// it in hand while the next is written when one does; a test build can have
// it keep every page so ("holdsave").
class PowerCutSaveTest : public PowerCutTest, public ::testing::WithParamInterface<const char *>
{
};

// Whether a page was written while another waited for its name.
bool PagesOverlapped(const Replay &a_replay, const std::string &a_strDest)
{
    int iHidden = 0;
    for (size_t sizet = 0; sizet < a_replay.Size(); sizet++)
    {
        const Op &op = a_replay.At(sizet);
        if (op.strKind == "new" && !op.vecField.empty() && Under(op.vecField[0], a_strDest) && Hidden(op.vecField[0]) && ++iHidden > 1)
        {
            return true;
        }
        if (op.strKind == "rename" && !op.vecField.empty() && Under(op.vecField[0], a_strDest))
        {
            iHidden--;
        }
    }
    return false;
}

TEST_P(PowerCutSaveTest, ProcessedBatchSurvivesACutAtEveryMoment)
{
    const std::string strSource = Source();
    const std::string strDest = m_strRoot + "/dest";
    const std::string strSourceBefore = ReadWholeFile(strSource + "/_files.txt");
    Outcome outcome;
    const std::string strRecord =
        Recorded(VELLUM_PROGRAM, {"-sf", strSource, "-df", strDest, "-oa", "-fp", "img", "-fs", "1", "-wh"}, GetParam(), &outcome);
    ASSERT_EQ(outcome.iStatus, 0) << outcome.strStderr;
    Replay replay(strRecord, m_strRoot);
    ASSERT_GT(replay.Size(), 0u);
    if (std::string(GetParam()) == "holdsave")
    {
        EXPECT_TRUE(PagesOverlapped(replay, strDest));
    }
    const Findings findings = Check(replay, m_strRoot, strDest, true, 5);
    EXPECT_TRUE(findings.vecRecord.empty()) << "the record misses changes:" << Head(findings.vecRecord);
    EXPECT_TRUE(findings.vecPartial.empty()) << Head(findings.vecPartial);
    EXPECT_TRUE(findings.vecUncertain.empty()) << Head(findings.vecUncertain);
    EXPECT_TRUE(findings.vecLog.empty()) << Head(findings.vecLog);
    EXPECT_TRUE(findings.vecSource.empty()) << Head(findings.vecSource);
    EXPECT_EQ(ReadWholeFile(strSource + "/_files.txt"), strSourceBefore);

    // The pages of the run, by their page part, for the runs into crash states.
    std::map<std::string, std::string> mapPages;
    for (const std::string &strName : ListFolder(strDest))
    {
        if (!Hidden(strName))
        {
            mapPages[PagePart(strName)] = ReadWholeFile(strDest + "/" + strName);
        }
    }
    ASSERT_EQ(mapPages.size(), (size_t)s_iPages);
    ASSERT_FALSE(findings.vecStates.empty());
    int iState = 0;
    for (const auto &state : findings.vecStates)
    {
        SCOPED_TRACE("crash after op " + std::to_string(state.first));
        const std::string strCrash = m_strTop + "/crash/dest" + std::to_string(iState++);
        RunShell("mkdir -p '" + strCrash + "'");
        for (const auto &pair : state.second)
        {
            std::ofstream(strCrash + "/" + pair.first, std::ios::binary) << pair.second;
        }
        const Outcome outcomeAgain = Run(VELLUM_PROGRAM, {"-sf", strSource, "-df", strCrash, "-oa", "-fp", "img", "-fs", "1", "-wh"}, {});
        EXPECT_EQ(outcomeAgain.iStatus, 0) << outcomeAgain.strStderr;
        // Whatever the crash left is still there as it was, but for its
        // hidden files, which no run writes any more: the new run removed them.
        for (const auto &pair : state.second)
        {
            if (Hidden(pair.first))
            {
                EXPECT_NE(access((strCrash + "/" + pair.first).c_str(), F_OK), 0) << pair.first << " left";
                continue;
            }
            EXPECT_EQ(ReadWholeFile(strCrash + "/" + pair.first), pair.second) << pair.first << " replaced";
        }
        // The new pages: every page once more, whole; no hidden file became one.
        int iNew = 0;
        for (const std::string &strName : ListFolder(strCrash))
        {
            if (state.second.count(strName))
            {
                continue;
            }
            EXPECT_FALSE(Hidden(strName)) << strName << " left by the new run";
            auto it = mapPages.find(PagePart(strName));
            ASSERT_NE(it, mapPages.end()) << strName;
            EXPECT_TRUE(ReadWholeFile(strCrash + "/" + strName) == it->second) << strName << " is not its page";
            iNew++;
        }
        EXPECT_EQ(iNew, s_iPages);
    }
}

// A small JPEG page of 300 dpi, as a scanner gives one.
std::string JpegPage(int a_iSeed)
{
    const int iWidth = 240;
    const int iHeight = 320;
    std::vector<unsigned char> vec((size_t)iWidth * iHeight * 3);
    for (size_t i = 0; i < vec.size(); i++)
    {
        vec[i] = (unsigned char)((i * 7 + (size_t)a_iSeed * 31 + i / 977) & 0xff);
    }
    tjhandle h = tjInitCompress();
    unsigned char *pu8 = nullptr;
    unsigned long ulSize = 0;
    std::string str;
    if (h && tjCompress2(h, vec.data(), iWidth, 0, iHeight, TJPF_RGB, &pu8, &ulSize, TJSAMP_444, 90, 0) == 0 && ulSize > 20)
    {
        str.assign((const char *)pu8, ulSize);
        // JFIF density: 300 by 300 dots per inch.
        if (str.compare(6, 4, "JFIF") == 0)
        {
            str[13] = 1;
            str[14] = (char)(300 >> 8);
            str[15] = (char)(300 & 0xff);
            str[16] = (char)(300 >> 8);
            str[17] = (char)(300 & 0xff);
        }
    }
    tjFree(pu8);
    if (h)
    {
        tjDestroy(h);
    }
    return str;
}

INSTANTIATE_TEST_SUITE_P(Save, PowerCutSaveTest, ::testing::Values("", "holdsave"), [](const ::testing::TestParamInfo<const char *> &a_info) {
    return a_info.param[0] ? std::string(a_info.param) : std::string("asready");
});

// A moment at which the list of an unprocessed batch holds a line written
// but not synced: what the folder holds on the disk then (name -> synced
// bytes) and that line.
struct ListMoment
{
    std::map<std::string, std::string> mapState;
    std::string strLine;
};

std::vector<ListMoment> ListMoments(Replay &a_replay, const std::string &a_strDest)
{
    std::vector<ListMoment> vec;
    const std::string strList = a_strDest + "/_files.txt";
    a_replay.Run([&](size_t) {
        const int iList = a_replay.Current(strList);
        if (iList < 0 || a_replay.InodeAt(iList).strCur.size() <= a_replay.InodeAt(iList).strDur.size())
        {
            return;
        }
        const Inode &inodeList = a_replay.InodeAt(iList);
        const std::string strLine = inodeList.strCur.substr(inodeList.strDur.size());
        if (!vec.empty() && vec.back().mapState[Basename(strList)] == inodeList.strDur && vec.back().strLine == strLine)
        {
            return;
        }
        ListMoment listmoment;
        listmoment.strLine = strLine;
        for (const auto &pair : a_replay.Names())
        {
            const int i = a_replay.Current(pair.first);
            if (Under(pair.first, a_strDest) && i >= 0 && !a_replay.InodeAt(i).blDir)
            {
                listmoment.mapState[pair.first.substr(a_strDest.size() + 1)] = a_replay.InodeAt(i).strDur;
            }
        }
        vec.push_back(listmoment);
    });
    return vec;
}

TEST_F(PowerCutTest, UnprocessedBatchSurvivesACutAtEveryMoment)
{
    // JPEG pages fed through the sample maker into a new unprocessed batch
    // under the record.
    for (int i = 0; i < s_iPages; i++)
    {
        std::ofstream(m_strTop + "/pages/p" + std::to_string(i) + ".jpg", std::ios::binary) << JpegPage(i);
    }
    const std::string strDest = m_strRoot + "/udest";
    Outcome outcome;
    const std::string strRecord = Recorded(VELLUM_MAKESAMPLES, {m_strTop + "/pages", strDest, m_strTop + "/work"}, "", &outcome);
    ASSERT_EQ(outcome.iStatus, 0) << outcome.strStderr;
    Replay replay(strRecord, m_strRoot);
    const Findings findings = Check(replay, m_strRoot, strDest, true, 0);
    EXPECT_TRUE(findings.vecRecord.empty()) << "the record misses changes:" << Head(findings.vecRecord);
    EXPECT_TRUE(findings.vecPartial.empty()) << Head(findings.vecPartial);
    EXPECT_TRUE(findings.vecUncertain.empty()) << Head(findings.vecUncertain);
    EXPECT_TRUE(findings.vecList.empty()) << Head(findings.vecList);
    EXPECT_TRUE(findings.vecSource.empty()) << Head(findings.vecSource);
    // The images, their reports, the list and the settings; nothing hidden.
    EXPECT_EQ(ListFolder(strDest).size(), (size_t)(2 * s_iPages + 2));

    // Such a folder processed: a crash while the second line was written
    // left part of it, while the third was written none of it, while the
    // last was written zeros in its place.
    const std::vector<ListMoment> veclistmoment = ListMoments(replay, strDest);
    ASSERT_EQ(veclistmoment.size(), (size_t)s_iPages);
    std::ofstream(m_strTop + "/appdata/vpl_vexor/vellum_files/packages/SIM0001.sn.vxp") << "package";
    const struct
    {
        size_t sizetLine;
        const char *szTail;
    } acase[] = {{1, "part"}, {2, "none"}, {(size_t)s_iPages - 1, "zeros"}};
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(std::string("a crash while line ") + std::to_string(c.sizetLine + 1) + " was written, its tail: " + c.szTail);
        const ListMoment &listmoment = veclistmoment[c.sizetLine];
        const std::string strCrash = m_strTop + "/crash/usrc" + std::to_string(iCase);
        const std::string strOut = m_strTop + "/crash/uout" + std::to_string(iCase++);
        RunShell("mkdir -p '" + strCrash + "'");
        std::map<std::string, std::string> mapState = listmoment.mapState;
        const std::string strTail = c.szTail == std::string("part")    ? listmoment.strLine.substr(0, listmoment.strLine.size() / 2)
                                    : c.szTail == std::string("zeros") ? std::string(listmoment.strLine.size(), '\0')
                                                                      : std::string();
        mapState["_files.txt"] += strTail;
        for (const auto &pair : mapState)
        {
            std::ofstream(strCrash + "/" + pair.first, std::ios::binary) << pair.second;
        }
        const std::string &strSynced = listmoment.mapState.at("_files.txt");
        const size_t sizetWhole = (size_t)std::count(strSynced.begin(), strSynced.end(), '\n');
        ASSERT_EQ(sizetWhole, c.sizetLine);
        const std::string strImage = listmoment.strLine.substr(0, listmoment.strLine.find('\r'));
        ASSERT_TRUE(mapState.count(strImage) && mapState.count(strImage + ".xml")) << strImage;
        const Outcome outcomeProcessed = Run(VELLUM_PROGRAM, {"-sf", strCrash, "-df", strOut, "-oa", "-fp", "img", "-fs", "1", "-wh"}, {});
        // Every whole line's page, the image of the cut or lost line named,
        // and a batch that does not end as whole.
        EXPECT_EQ(outcomeProcessed.iStatus, 105) << outcomeProcessed.strStderr;
        EXPECT_NE(outcomeProcessed.strStderr.find("vellum: exit code 530 "), std::string::npos) << outcomeProcessed.strStderr;
        EXPECT_NE(outcomeProcessed.strStderr.find("vellum: left out of the batch: " + strCrash + "/" + strImage + " ("), std::string::npos)
            << outcomeProcessed.strStderr;
        size_t sizetPages = 0;
        for (const std::string &strName : ListFolder(strOut))
        {
            EXPECT_FALSE(Hidden(strName)) << strName;
            EXPECT_FALSE(ReadWholeFile(strOut + "/" + strName).empty()) << strName;
            sizetPages++;
        }
        EXPECT_EQ(sizetPages, sizetWhole);
        for (const auto &pair : mapState)
        {
            EXPECT_EQ(ReadWholeFile(strCrash + "/" + pair.first), pair.second) << pair.first << " changed";
        }
    }
}

// The checks see the faults they are for: a page renamed before its bytes
// are synced, a batch that ends before its folder is.
struct PlantedFault
{
    const char *szFault;
    bool blPartial;
    bool blUncertain;
};

class PowerCutFaultTest : public PowerCutTest, public ::testing::WithParamInterface<PlantedFault>
{
};

TEST_P(PowerCutFaultTest, IsFound)
{
    const PlantedFault &fault = GetParam();
    const std::string strSource = Source();
    const std::string strDest = m_strRoot + "/dest";
    Outcome outcome;
    const std::string strRecord =
        Recorded(VELLUM_PROGRAM, {"-sf", strSource, "-df", strDest, "-oa", "-fp", "img", "-fs", "1", "-wh"}, fault.szFault, &outcome);
    ASSERT_EQ(outcome.iStatus, 0) << outcome.strStderr;
    Replay replay(strRecord, m_strRoot);
    const Findings findings = Check(replay, m_strRoot, strDest, true, 0);
    EXPECT_TRUE(findings.vecRecord.empty()) << Head(findings.vecRecord);
    EXPECT_EQ(!findings.vecPartial.empty(), fault.blPartial) << Head(findings.vecPartial);
    EXPECT_EQ(!findings.vecUncertain.empty(), fault.blUncertain) << Head(findings.vecUncertain);
}

INSTANTIATE_TEST_SUITE_P(Planted, PowerCutFaultTest,
                         ::testing::Values(PlantedFault{"nofilesync", true, true}, PlantedFault{"nofoldersync", false, true}),
                         [](const ::testing::TestParamInfo<PlantedFault> &a_info) { return std::string(a_info.param.szFault); });
} // namespace
