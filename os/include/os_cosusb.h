// Device access: the console print that other modules share.
#pragma once

// printf to the process's standard output; no log line.
int OsPrintf(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));
