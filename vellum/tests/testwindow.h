// The main window's part in the shell's tests: the shared queue window with a
// guard against a hang, keeping the names of the files saved in order (every
// file the folder holds); and the driver settings of the test batches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "queuewindow.h"

class TestWindow : public QueueWindow
{
public:
    // A guard against a hang only: far beyond any batch's run.
    TestWindow() { m_msLimit = std::chrono::minutes(5); }

    // The image-ready callback, given the window itself as its context.
    static bool Callback(CQueueSlot *a_pqueueslot, const OSWCHAR *a_wszName, void *a_pv)
    {
        return QueueWindow::Callback(a_pqueueslot, a_wszName, static_cast<QueueWindow *>((TestWindow *)a_pv));
    }

    // Pumps until the queue reports the batch's end (or the window refused a
    // slot); answers the status of the last slot.
    uint32_t Pump(CImageQueue &a_imagequeue)
    {
        const uint32_t u32Status = QueueWindow::Pump(a_imagequeue, [&](CQueueSlot *a_pqueueslot, uint32_t a_u32Status) {
            // A failed page whose file was named is in the folder too.
            if (a_u32Status == 0 || a_pqueueslot->m_blNamed)
            {
                m_vecFiles.push_back(a_pqueueslot->m_szOutputFile);
            }
            if (a_u32Status == 0 && m_fnSaved)
            {
                m_fnSaved(a_pqueueslot);
            }
        });
        if (u32Status == HUNG)
        {
            ADD_FAILURE() << "the batch never ended";
        }
        return u32Status;
    }

    std::vector<std::string> m_vecFiles;
    // Called for each saved slot before it is released.
    std::function<void(CQueueSlot *)> m_fnSaved;
};

// The driver settings of a colour batch at 300 dpi, front only or both sides.
inline std::string DriverSettings(bool a_blDuplex)
{
    std::string str = "<profile><database>";
    str += std::string("<d i='windowenabled'><fc00>true</fc00><fb00>false</fb00><rc00>") + (a_blDuplex ? "true" : "false") +
           "</rc00><rb00>false</rb00></d>";
    str += "<d i='imageresolutionx'><fc00>300_dpi</fc00><rc00>300_dpi</rc00></d>";
    str += "<d i='windowtag'><enum><v>frontcolor_00</v><v>rearcolor_00</v></enum></d>";
    str += std::string("<d i='duplex'><m>") + (a_blDuplex ? "true" : "false") + "</m></d>";
    str += "</database></profile>";
    return str;
}
