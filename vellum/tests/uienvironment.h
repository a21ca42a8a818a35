// The window tests' environment: the offscreen application, the main window
// that starts the platform with the application's own section (as the program
// does) and the program's templates; stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include "ui_app.h"
#include "vellumdlg.h"
#include "vellumres.h"

class UiMainWindowEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(UiStartApplication(true));
        m_pdlg = new CVellumDlg(nullptr);
        RegisterVellumTemplates();
    }
    void TearDown() override
    {
        delete m_pdlg;
        m_pdlg = nullptr;
        UiStopApplication();
    }

private:
    CVellumDlg *m_pdlg = nullptr;
};
