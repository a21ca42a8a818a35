// The command line: options that describe one unattended batch of a folder of
// unprocessed images, or the uninstall clean-up. CheckCommandLine fills the
// command-line batch record and sets the process-wide mode flags; the rest of
// the application only reads them.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class CBatchSettings;

// The window state forced in unattended mode.
#define FORCEDSHOW_HIDDEN 0
#define FORCEDSHOW_MINIMIZED 2

// Set once by CheckCommandLine, before any other thread exists.
extern bool g_bUnattended;
extern bool g_bUninstall;
extern int32_t g_lUninstallMode;
extern int32_t g_lForcedShow;

// The batch the options describe.
CBatchSettings *GetCommandLineSettings();

// Parses the command line without the program name; false refuses it (the run
// then ends with exit code 3). The text is also what "Exit code" lines name.
bool CheckCommandLine(const OSWCHAR *a_wszText);

// The command-line text as the arguments that follow the program name: joined
// with blanks, an argument holding a blank (or an empty one) in double quotes.
// False, with the reason logged and on standard error, when an argument cannot
// be carried so that the tokens read back are the arguments given (a double
// quote that would end or begin a token, text that is not UTF-8, too long).
bool BuildCommandLine(int a_iArgc, const char *const *a_aszArgv, OSWCHAR *a_wszText, uint64_t a_u64Size);

// The text CheckCommandLine was given (empty before).
const OSWCHAR *GetCommandLineText();

// The process status of an exit code: the code itself up to 255, else 100 plus
// its hundreds (731 gives 107).
int ExitStatusFromCode(int32_t a_i32Code);

// The end of the run on standard error: how the last batch ended when it did
// not end well (the run's report, a line each), then the full code beside
// the process status when the code is not 0. Answers the process status.
int WriteExitReport(int32_t a_i32Code);

// A write to a pipe whose reader has gone (standard error piped into "head",
// a closed terminal's pipe) fails with EPIPE instead of ending the program:
// a lost line for the operator is not the batch's failure, and the run ends
// with its own status. Called first in main. The action it sets is a handler
// that does nothing, which a program the run starts gets back as the default
// (an ignored signal would be passed on). A program started with SIGPIPE
// ignored or handled is left as it was.
void KeepBrokenPipeFromEndingRun();

// Resets the flags and the record to their state before parsing.
void ResetCommandLine();
