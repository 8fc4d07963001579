// An INI file written by someone else: sections, items, comments, line ends
// of any style, and "{section:item}" references expanded on every read,
// including references that refer to themselves or to each other; lines that
// speak of peers kept as they stood, whatever their form, and changes beside
// them (also of the key of a line whose value holds a glued entry), after
// which every such line must still be in the text written back. That text,
// loaded and changed the same way again, is written back unchanged: a file
// does not grow with each load and set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

void write_native(const std::string& path, const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// The changes: an item of the empty name, and the given one of the section.
void change(IniFile* f, const std::string& section, const std::string& item) {
    ini_set(f, section, "", "x");
    if (!item.empty()) ini_set(f, section, item, "x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto native = plat::native_path("C:\\fuzz.ini");
    if (!native) return 0;
    write_native(*native, data, size);
    IniFile* f = ini_load("C:\\fuzz.ini", 0, ini_line_speaks_of_peers);
    if (!f) return 0;
    std::vector<std::string> sections;
    std::string name;
    for (int more = ini_first_section(f, name); more && sections.size() < 64; more = ini_next_section(f, name))
        sections.push_back(name);
    // The first item of the first section is set, unless its name alone
    // speaks of peers: an entry's own key is set as any other.
    std::string set_item;
    for (const std::string& s : sections) {
        std::vector<std::string> items;
        for (int more = ini_first_item(f, s, name); more && items.size() < 64; more = ini_next_item(f, s, name))
            items.push_back(name);
        if (&s == &sections.front() && !items.empty() && !ini_line_speaks_of_peers(items.front() + "="))
            set_item = items.front();
        for (const std::string& i : items) {
            std::string value;
            int32_t number;
            (void)ini_get_string(f, s, i, value);
            (void)ini_get_int(f, s, i, number);
        }
    }
    (void)ini_expand(f, sections.empty() ? "" : sections[0],
                     std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512)));
    const std::string set_section = sections.empty() ? "" : sections[0];
    change(f, set_section, set_item);
    const std::string written = ini_text(f);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        std::string_view line = ini_take_line(rest);
        const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; };
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        if (ini_line_speaks_of_peers(line) && written.find(line) == std::string::npos) std::abort();
    }
    f->flags &= ~INI_DIRTY;  // read only: nothing is written back
    ini_free(f);

    IniFile* again = ini_parse("C:\\fuzz.ini", written, ini_line_speaks_of_peers);
    if (!again) return 0;
    change(again, set_section, set_item);
    if (ini_text(again) != written) std::abort();
    again->flags &= ~INI_DIRTY;
    ini_free(again);
    return 0;
}
