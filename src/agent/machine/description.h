// This machine's description (the system-information answer's content), and
// a description of any host's form in the log.
#pragma once

#include "agent/wire/sysinfo.h"

// Fills coprocessor, base memory, floppy drives, serial ports, OS version and
// memory; the caller fills host type, version and host name. Returns 0.
int mp_platform_info(platform_info& info);

// Logs a platform_info of any host type at level 1, read from its stored
// form, so that the byte and text fields of another host's form come out as
// that host sent them.
void log_sysinfo(const platform_info& info);
