// Whether the computer belongs to the maker's own network.
#pragma once

// Mode 0 the usual test, 1 the strict one. Nothing here is the maker's
// network: the answer is always no.
bool OsSocketIsInternalNetwork(int a_iMode);
