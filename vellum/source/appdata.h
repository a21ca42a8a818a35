// The application's exit-code recorder and the folders of its data: engine
// libraries and ICC profiles ("files"), configuration packages and temporary
// images. Paths are UTF-8, built from the configuration store at the moment
// of the call.
#pragma once

#include <cstdint>

// The product's title, in the log and in message-box captions.
const char *GetProductTitle();

// Records the run's failure code: the first non-zero code wins unless forced;
// a forced 0 clears it for a new batch.
void SetExitCode(int32_t a_i32Code, bool a_blForce);
int32_t GetExitCode();

// The folder "files" beside the configured Application path.
void GetFilesFolder(char *a_szPath, uint64_t a_u64Size);
// A file in the "files" folder, optionally in a CDATA section; false only when
// the file must exist and does not (the buffer is filled in any case).
bool GetFilesPath(char *a_szPath, uint64_t a_u64Size, const char *a_szFile, bool a_blMustExist, bool a_blCdata);
// The configured RootModelDirectoryLegacy with "_files" and the part "packages".
void GetPackagesFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCdata);
// The folder "tmp" in the log folder, emptied first when asked; true when ready.
bool PrepareTempFolder(char *a_szPath, uint64_t a_u64Size, bool a_blEmpty);
