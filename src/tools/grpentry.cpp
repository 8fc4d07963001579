// grpentry: creates or removes a Program Manager group or item for a package
// script. It waits until a user is logged on, then sends one command text to
// Program Manager over DDE. It never writes the error-code file and always
// ends with status 0: trouble shows only in "grpentry.err" beside the program.
//
//   grpentry -g group [-c command] [-i icon] [-t title] [-m message] [-r] [-a]
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "grpentry_window.h"
#include "platform/env.h"
#include "platform/message.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

using namespace plat;

namespace {

constexpr std::size_t kBlockSize = 1024;  // the DDE command block, its NUL included

struct GrpOptions {
    std::optional<std::string> group, command, icon, title, message;
    bool remove = false;
};

void grp_usage() {
    std::fputs("usage: grpentry -g group-name ", stderr);
    std::fputs("-c command-line [-i icon-file] [-t icon-title]\n", stderr);
}

// false (after the usage text) on a usage error.
bool grp_parse_args(int argc, char** argv, GrpOptions& opt) {
    int c;
    // The blank takes an argument and is ignored, so "- x" passes.
    while ((c = toolopt::getopt(argc, argv, "g:c:i:t:m:r :a")) != -1) {
        switch (c) {
        case 'g': opt.group = toolopt::optarg; break;
        case 'c': opt.command = toolopt::optarg; break;
        case 'i': opt.icon = toolopt::optarg; break;
        case 't': opt.title = toolopt::optarg; break;
        case 'm': opt.message = toolopt::optarg; break;
        case 'r': opt.remove = true; break;
        case 'a': grp.wait_logon = true; break;
        case ' ': break;
        default: grp_usage(); return false;
        }
    }
    // A removal that names only an icon names no item.
    bool icon_only_removal = opt.remove && opt.icon && !opt.title && !opt.command;
    if (!opt.group || (!opt.command && !opt.remove) || icon_only_removal) {
        grp_usage();
        return false;
    }
    return true;
}

// A field that could leave its place in the command text (and so change what
// Program Manager is asked to do) or add lines to a desktop entry is refused.
bool grp_field_ok(const std::optional<std::string>& field, bool is_name) {
    if (!field) return true;
    std::string_view bad = is_name ? "[]\"\r\n," : "[]\"\r\n";
    return field->find_first_of(bad) == std::string::npos && field->find(")]") == std::string::npos;
}

uint32_t grp_tick_setting() {
    auto v = env_get("KVE_GRPENTRY_TICK_MS");
    if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos)
        return GRP_DEFAULT_TICK_MS;
    uint32_t ms = uint32_t(std::stoul(*v));
    return ms ? ms : GRP_DEFAULT_TICK_MS;
}

}  // namespace

int main(int argc, char** argv) {
    GrpOptions opt;
    if (!grp_parse_args(argc, argv, opt)) return 0;
    grp.message = opt.message.value_or("");
    grp.error_dir = grp_module_dir();
    grp.tick_ms = grp_tick_setting();

    HGLOBAL block = global_alloc(GMEM_MOVEABLE | GMEM_DDESHARE, kBlockSize);
    if (!block) return 0;
    auto* text = static_cast<char*>(global_lock(block));
    if (!text) {
        global_free(block);
        return 0;
    }
    std::string command = tool_progman_command(opt.group, opt.icon, opt.title, opt.command, opt.remove);
    bool refused = command.size() >= kBlockSize || !grp_field_ok(opt.group, true) ||
                   !grp_field_ok(opt.title, true) || !grp_field_ok(opt.command, false) ||
                   !grp_field_ok(opt.icon, false);
    if (!refused) std::memcpy(text, command.c_str(), command.size() + 1);
    global_unlock(block);
    grp.dde_block = block;

    HINSTANCE instance = process_instance();
    if (!grp_register_class(instance)) return 0;
    if (!grp_create_window(instance, SW_SHOWMINNOACTIVE)) return 0;
    if (refused) {
        // After the window, which removed the error file of an earlier run.
        grp_write_error_file();
        return 0;
    }
    MSG msg;
    while (get_message(msg)) dispatch_message(msg);
    return 0;
}
