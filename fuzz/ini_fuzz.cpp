// An INI file written by someone else: sections, items, comments, line ends
// of either style, and "{section:item}" references expanded on every read,
// including references that refer to themselves or to each other; lines the
// format drops kept as they stood (as the agent keeps those of peers), and a
// change beside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "toollib/ini.h"

namespace {

void write_native(const std::string& path, const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto native = plat::native_path("C:\\fuzz.ini");
    if (!native) return 0;
    write_native(*native, data, size);
    IniFile* f = ini_load("C:\\fuzz.ini", 0, [](std::string_view line) { return line.find('p') != line.npos; });
    if (!f) return 0;
    std::vector<std::string> sections;
    std::string name;
    for (int more = ini_first_section(f, name); more && sections.size() < 64; more = ini_next_section(f, name))
        sections.push_back(name);
    for (const std::string& s : sections) {
        std::vector<std::string> items;
        for (int more = ini_first_item(f, s, name); more && items.size() < 64; more = ini_next_item(f, s, name))
            items.push_back(name);
        for (const std::string& i : items) {
            std::string value;
            int32_t number;
            (void)ini_get_string(f, s, i, value);
            (void)ini_get_int(f, s, i, number);
        }
    }
    (void)ini_expand(f, sections.empty() ? "" : sections[0],
                     std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512)));
    ini_set(f, sections.empty() ? "" : sections[0], "", "x");
    (void)ini_text(f);
    f->flags &= ~INI_DIRTY;  // read only: nothing is written back
    ini_free(f);
    return 0;
}
