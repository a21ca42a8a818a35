// The hook through which a web API module answers the HTTP pair of the
// simulated scanner's USB face: every transfer written on the HTTP-out pipe
// (a_blZeroPacket: the writer asked for a terminating zero-length packet)
// goes to the hook, and each transfer it appends to a_pvecReply comes back on
// the HTTP-in pipe as one transfer, an empty one as a zero-length packet.
#pragma once

#include <string>
#include <vector>

typedef void (*VsimUsbHttpHook)(const std::string &a_strTransfer, bool a_blZeroPacket, std::vector<std::string> *a_pvecReply);

// Installs the hook; null sends every transfer back as it came.
void VsimUsbSetHttpHook(VsimUsbHttpHook a_pfnHook);
