// The client of the progress-bar library: loads "GAUGEBAR.DLL" by name while a
// window is shown, and drives the window through the library's exports.
// Without the library (or with an export missing) the meter works the same,
// without a window.
#pragma once

#include <string>
#include <string_view>

int TOOLS_load();
int TOOLS_unload();
int TOOLS_meter_start(const char* title);
// percent -1 is the completion text.
int TOOLS_meter_update(int percent);
int TOOLS_meter_close();

// The library's name ("GAUGEBAR.DLL"); tests point it at another library by
// path. Affects the next TOOLS_load.
void TOOLS_set_library(std::string_view name);
