// The application object: decides in a fixed order whether this process may
// run at all (the system's generation, the command line, another interactive
// instance), runs the main dialog modally, and hands the recorded exit code
// back as the process's.
#pragma once

#include <cstdint>

#include "ui_app.h"

class COsSync;

class CVellumApp : public CWinApp
{
public:
    CVellumApp();
    ~CVellumApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    // The program's arguments, from which the command-line text is made.
    void SetArguments(int a_iArgc, const char *const *a_aszArgv);

private:
    // True when this is the only interactive instance; the named object stays
    // held for the rest of the process.
    bool ClaimSingleInstance();

    int m_iArgc = 0;
    const char *const *m_aszArgv = nullptr;
    COsSync *m_possyncInstance = nullptr;
};

// The name of the single-instance object: the product title.
const char *GetSingleInstanceName();
