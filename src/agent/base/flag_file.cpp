/*
 * Joins the TEMP directory and a flag file's name.
 */
#include "agent/base/flag_file.h"

#include "toollib/toollib.h"

std::string fts_flag_path(const std::string& name) {
    auto temp = tool_temp_dir();
    if (!temp) return {};
    std::string p = *temp;
    // An empty TEMP path yields "/" + name.
    if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += "/";
    return p + name;
}
