/*
 * Builds the stderr lines a tool prints, after its name, for a file it could not load or write.
 * tool_say_unloaded chooses the cause from the load's error: lock waits and UTF-16 texts get their
 * own refusals, missing files are explained from their path, and other failures by the error's
 * text and number.
 */
#include "filesay.h"

#include <chrono>
#include <cstdio>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/path.h"
#include "platform/text_lines.h"

namespace {

void say(std::string_view tool, const std::string& line) {
    std::fprintf(stderr, "%.*s: %s\n", int(tool.size()), tool.data(), line.c_str());
}

// Why a load found no file, from what stands on the way to its name.
std::string why_missing(std::string_view file) {
    const plat::ParsedPath parsed = plat::parse_path(file);
    // An unmapped drive letter explains the miss before the path is resolved at all.
    if (parsed.drive && !plat::drive_root(parsed.drive))
        return std::string("its drive ") + parsed.drive + ": is not mapped (KVE_DRIVE_" + parsed.drive + " is not set)";
    auto found = plat::resolve_path(file);
    if (found && !found->parent_found) return "a folder on its way does not exist";
    return "it does not exist";
}

}  // namespace

std::string tool_error_text(uint32_t error) {
    std::string text = plat::error_text(error);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    const std::string number = "error " + std::to_string(error);
    return text.empty() ? number : text + " (" + number + ")";
}

std::string tool_lock_refusal(std::string_view file) {
    return "another program holds the lock of " + std::string(file) + ": waited " +
           std::to_string(std::chrono::seconds(plat::TOOL_LOCK_WAIT).count()) + " seconds for it, nothing was changed";
}

std::string tool_utf16_refusal(std::string_view tool, std::string_view file) {
    return std::string(file) + " is UTF-16 text, which " + std::string(tool) + " does not read: nothing was changed";
}

bool tool_say_utf16(std::string_view tool, std::string_view path) {
    const auto head = plat::file_read_all(path, 2);
    // Only two bytes are read; an unreadable file prints nothing and answers false.
    if (!head || !plat::utf16_text(*head)) return false;
    say(tool, tool_utf16_refusal(tool, path));
    return true;
}

void tool_say_unloaded(std::string_view tool, std::string_view file, uint32_t error) {
    if (error == plat::ERR_LOCK_VIOLATION) return say(tool, tool_lock_refusal(file));
    // Invalid data is called UTF-16 only when the file's first bytes bear it out; otherwise the
    // generic line follows.
    if (error == plat::ERR_INVALID_DATA && tool_say_utf16(tool, file)) return;
    std::string why;
    // A folder at the name is checked before falling back to the error's own text.
    if (error == plat::ERR_FILE_NOT_FOUND || error == plat::ERR_PATH_NOT_FOUND) why = why_missing(file);
    else if (plat::is_directory(file)) why = "a folder stands at its name";
    else why = tool_error_text(error);
    say(tool, "cannot load " + std::string(file) + ": " + why + "; nothing was changed");
}

void tool_say_unwritten(std::string_view tool, std::string_view file, uint32_t error) {
    say(tool, "cannot write " + std::string(file) + ": " + tool_error_text(error) + "; it was not changed");
}
