// The application's exit-code recorder and the folders of its data: engine
// libraries and ICC profiles ("files"), configuration packages and temporary
// images. Paths are UTF-8, built from the configuration store at the moment
// of the call.
#pragma once

#include <cstdint>
#include <string>

#include "os_cosstring.h"

// The product's title, in the log and in message-box captions.
const char *GetProductTitle();
// The title, or the title with one trailing blank (the window title of an
// unattended run, which the single-instance search never matches).
const char *GetProductTitle(bool a_blWithBlank);
// The product part of the registry key: "FOLIO".
const char *GetProductShortName();
// The command line's text, named by the exit code's log line (null: the
// product's title again).
void SetExitCodeCommandLine(const char *a_szCommandLine);

// Records the run's failure code: the first non-zero code wins unless forced;
// a forced 0 clears it for a new batch.
void SetExitCode(int32_t a_i32Code, bool a_blForce);
int32_t GetExitCode();
// What the person who started the run reads on standard error beside the exit
// code, in the program's words: how the last batch ended (its message, the
// destination folder, the cause, the last file saved and where to go on), as
// its box said it or in its place. Empty when there is nothing to tell; a new
// batch clears it.
void SetExitReport(const char *a_szText);
std::string GetExitReport();
// A fault the person who started the run must hear of at once (a refused
// command line, an image a batch leaves out): logged as an error and written
// to standard error, which is what an unattended run's operator reads.
void TellOperator(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));

// The folder "files" beside the configured Application path.
void GetFilesFolder(char *a_szPath, uint64_t a_u64Size);
// A file in the "files" folder, optionally in a CDATA section; false only when
// the file must exist and does not (the buffer is filled in any case).
bool GetFilesPath(char *a_szPath, uint64_t a_u64Size, const char *a_szFile, bool a_blMustExist, bool a_blCdata);
// The configured RootModelDirectoryLegacy with "_files" appended.
void GetInstallFilesFolder(char *a_szPath, uint64_t a_u64Size);
// The install files folder with the part "packages".
void GetPackagesFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCdata);
// The configuration package of a scanner: the packages folder, the serial
// number and ".sn.vxp". A serial number that is not a plain name (empty, with
// a slash, "." or "..") would lead elsewhere: false and an empty buffer.
bool GetPackagePath(char *a_szPath, uint64_t a_u64Size, const OSWCHAR *a_wszSerialNumber);
bool GetPackagePath(char *a_szPath, uint64_t a_u64Size, const char *a_szSerialNumber);
// The install files folder with the part "profiles" and, when given, a
// sub-folder; false and an empty buffer for a sub-folder that is not a plain
// name.
bool GetProfilesFolder(char *a_szPath, uint64_t a_u64Size, const char *a_szSubFolder);
// The configured RootPathUser with the part "folio_images": the batch dialog's
// default destination, so it holds the operator's scans.
void GetTempImagesFolder(char *a_szPath, uint64_t a_u64Size);
// Reserves the environment variables that the program hands to the libraries
// it loads (the TWAIN manager's log, the engine's log, the scanner driver's
// profiles) and the one a data source sets when its scan begins (libsane's
// configuration folder), so that setting them later, while other threads
// read the environment, changes them in place. Called before any thread
// starts, by the program and by every test program of it.
void ReserveLibraryEnvironment();
// The folder "tmp" in the log folder, emptied first when asked; true when ready.
bool PrepareTempFolder(char *a_szPath, uint64_t a_u64Size, bool a_blEmpty);
