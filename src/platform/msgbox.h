// Message boxes that never leave anyone waiting: the box writes its title and
// text as one line to standard error and answers at once, with the button
// KVE_MSGBOX_ANSWER names ("OK" or "Cancel", any case) when that button is
// offered, else with its default (Cancel where offered).
#pragma once

#include <string_view>

namespace plat {

// The buttons offered and the answers, with Win32's numbers.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Shows "caption: text" on standard error and returns IDOK or IDCANCEL.
int message_box(std::string_view text, std::string_view caption, unsigned type);

}  // namespace plat
