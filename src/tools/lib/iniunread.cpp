/*
 * Tells whether an INI file begins with a UTF-16 mark, and if so prints the tool's refusal; the
 * path is first completed as ini_load completes it.
 */
#include "iniunread.h"

#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/text_lines.h"
#include "toollib/ini.h"

bool tool_say_utf16(std::string_view tool, std::string_view path) {
    const std::string file = ini_path_of(path);
    const auto head = plat::file_read_all(file, 2);
    if (!head || !plat::utf16_text(*head)) return false;
    const std::string name(tool);
    std::fprintf(stderr, "%s: %s is UTF-16 text, which %s does not read: nothing was changed\n", name.c_str(),
                 file.c_str(), name.c_str());
    return true;
}
