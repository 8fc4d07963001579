// Program Manager's command reader on any text, and the Exec value of every
// command it accepts: never a crash, and an accepted text only ever names
// usable groups and items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "platform/progman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto commands = plat::progman_parse(text);
    if (!commands) return 0;
    for (const auto& c : *commands) {
        if (c.args.empty()) std::abort();
        if (c.kind == plat::ProgmanCommand::Kind::AddItem) {
            const std::string& title = c.args[1];
            if (title.empty() || title == "." || title == ".." || title.find('/') != std::string::npos) std::abort();
            auto exec = plat::desktop_exec_value(plat::split_command_line(c.args[0]));
            if (exec && exec->find_first_of("\r\n") != std::string::npos) std::abort();
        }
    }
    return 0;
}
