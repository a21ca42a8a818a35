// An emulated USB bus for one program: a umockdev testbed owned by this
// process, which runs with umockdev's preload library (so that the testbed's
// udev events can be built from its sysfs), and the program started on it.
//
//     vellum_usbbus [--add <file>]... -- <program> [arguments]
//
// Each --add puts the device of a umockdev record file on the bus before the
// program starts.
//
// Commands on standard input, one a line, each answered "bus ok" or
// "bus failed" on standard output (which the program shares):
//     add <file>               adds the device of a umockdev record file; "add" is sent
//                              twice, when it is made and once it is complete
//     remove <sysfs path>      sends "remove", takes the device away, sends "change" on its parent
//     stop                     SIGTERM to the program; answers "bus exit <status>"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <umockdev.h>

#include "usbpreload.h"

namespace
{
// Adds the device of a umockdev record file. umockdev sends "add" as soon as
// the device is made, before the record's device node and descriptors are in
// place; with a_blEvent a second "add" follows once they are, as the kernel
// sends its only one for a device complete in sysfs and /dev.
bool AddRecord(UMockdevTestbed *a_ptestbed, const std::string &a_strFile, bool a_blEvent)
{
    std::ifstream ifs(a_strFile);
    std::stringstream ss;
    ss << ifs.rdbuf();
    const std::string str = ss.str();
    GError *perror = nullptr;
    const bool blOk = ifs && umockdev_testbed_add_from_string(a_ptestbed, str.c_str(), &perror);
    if (perror)
    {
        fprintf(stderr, "vellum_usbbus: %s: %s\n", a_strFile.c_str(), perror->message);
        g_error_free(perror);
    }
    const size_t sizet = str.find("P: ");
    if (blOk && a_blEvent && sizet != std::string::npos)
    {
        const std::string strPath = "/sys" + str.substr(sizet + 3, str.find('\n', sizet) - sizet - 3);
        umockdev_testbed_uevent(a_ptestbed, strPath.c_str(), "add");
    }
    return blOk;
}
} // namespace

int main(int argc, char **argv)
{
    if (!VellumUsbPreload("vellum_usbbus", argv))
    {
        return 1;
    }
    std::vector<std::string> vecAdd;
    int iProgram = 1;
    for (; iProgram < argc && strcmp(argv[iProgram], "--"); iProgram++)
    {
        if (!strcmp(argv[iProgram], "--add") && iProgram + 1 < argc)
        {
            vecAdd.push_back(argv[++iProgram]);
        }
    }
    if (++iProgram >= argc)
    {
        fprintf(stderr, "usage: vellum_usbbus [--add <file>]... -- <program> [arguments]\n");
        return 2;
    }
    // The testbed sets UMOCKDEV_DIR, which the program inherits.
    UMockdevTestbed *ptestbed = umockdev_testbed_new();
    for (const std::string &str : vecAdd)
    {
        if (!AddRecord(ptestbed, str, false))
        {
            g_object_unref(ptestbed);
            return 1;
        }
    }
    const pid_t pidBus = getpid();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The program ends with the bus: a runner killed by its test leaves
        // no service behind holding the user's named objects and list files.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != pidBus)
        {
            _exit(127);
        }
        execv(argv[iProgram], argv + iProgram);
        _exit(127);
    }
    std::string strLine;
    int iStatus = -1;
    while (std::getline(std::cin, strLine))
    {
        std::istringstream iss(strLine);
        std::string strCommand, strArg;
        iss >> strCommand >> strArg;
        bool blOk = false;
        if (strCommand == "add")
        {
            blOk = AddRecord(ptestbed, strArg, true);
        }
        else if (strCommand == "remove")
        {
            // The event is built from the device, so it goes first; the kernel's
            // comes once the device has left sysfs, so a change of the parent
            // follows the removal for whoever looked too early.
            umockdev_testbed_uevent(ptestbed, strArg.c_str(), "remove");
            umockdev_testbed_remove_device(ptestbed, strArg.c_str());
            const std::string strParent = strArg.substr(0, strArg.rfind('/'));
            umockdev_testbed_uevent(ptestbed, strParent.c_str(), "change");
            blOk = true;
        }
        else if (strCommand == "stop")
        {
            kill(pid, SIGTERM);
            int i = 0;
            waitpid(pid, &i, 0);
            iStatus = WIFEXITED(i) ? WEXITSTATUS(i) : 128 + WTERMSIG(i);
            printf("bus exit %d\n", iStatus);
            fflush(stdout);
            break;
        }
        printf("bus %s\n", blOk ? "ok" : "failed");
        fflush(stdout);
    }
    if (iStatus < 0)
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    g_object_unref(ptestbed);
    return 0;
}
