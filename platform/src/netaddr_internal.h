// Helpers shared by the address files of the platform (not exported).
#pragma once

#include <cstdint>

// A port given as text: null is 0; otherwise 1..5 decimal digits up to
// 65535. 0 or -EINVAL.
int qox_netaddr_port_text(const char* text, uint16_t* port);
