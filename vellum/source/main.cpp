// The program people run: an operator starts it with a window; a night job
// starts it with options, and it processes a folder of unprocessed images
// into a destination folder without a window and ends with an exit code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appdata.h"
#include "commandline.h"
#include "twaininterface.h"
#include "vellum.h"

extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellum</uniquename>\n\t<entity>application</entity>\n"
                                              "\t<loglevel>133</loglevel>\n\t<version>\n\t\t<major>2</major>\n\t\t<minor>17</minor>\n"
                                              "\t\t<patch>1</patch>\n\t\t<build>0</build>\n\t\t<year>2021</year>\n\t\t<month>10</month>\n"
                                              "\t\t<day>27</day>\n\t</version>\n</arguments>";

namespace
{
CVellumApp s_vellumapp;
} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread inherits it: the end of
    // the session is read by the window's loop alone, whatever a library
    // loaded later does with the signals' actions. The signals it takes are
    // those whose action is still the default here: one the program was
    // started with ignored (nohup) stays ignored.
    UiBlockEndSessionSignals();
    // Standard error piped to a reader that has gone ("2>&1 | head -1") loses
    // the operator's lines, not the run: its status stays the batch's.
    KeepBrokenPipeFromEndingRun();
    // Standard error is the operator's: the platform's failure lines (source
    // file, line and text) stay in the log, whose line the operator's message
    // already explains. VPL_ASSERT=3 shows them there too, for a developer.
    setenv("VPL_ASSERT", "1", 0);
    // Before the window layer or the platform starts a thread.
    ReserveLibraryEnvironment();
    s_vellumapp.SetArguments(argc, argv);
    const int iCode = s_vellumapp.Run(argc, argv);
    // How the last batch ended when it did not end well, once, before the
    // code it explains: what its box said, or what no box showed (an
    // unattended run, a window closed during its batch).
    const int iStatus = WriteExitReport(iCode);
    // A scanner's thread that never came back still runs in its library.
    CTwainInterface::EndProcessIfThreadLeft(iStatus);
    return iStatus;
}
