#include "agent/base/config_peers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/log.h"
#include "platform/ascii.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_hex_digit(char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }
bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// The parts of a number in any form the resolver may read as an address:
// parts of decimal (or octal) digits or 0x and hexadecimal digits, separated
// by dots, as in 010.0.0.1, 0x7f.0.0.1, 2130706433 and 127.1; plain when
// each is a decimal number up to 255 without a leading zero. 0 parts when
// the text is no such number.
std::size_t number_parts(std::string_view value, bool& plain) {
    plain = true;
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = value.find('.', start);
        const std::string_view part =
            value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            if (!std::all_of(part.begin() + 2, part.end(), is_hex_digit)) return 0;
            plain = false;
        } else if (!std::all_of(part.begin(), part.end(), is_digit)) {
            return 0;
        } else if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
                   std::stoi(std::string(part)) > 255) {
            plain = false;
        }
        ++parts;
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Letters, digits, '-' and '_' in labels between dots (one trailing dot
// allowed), as host names are written.
bool host_name_form(std::string_view value) {
    if (value.size() > 253) return false;
    if (value.ends_with('.')) value.remove_suffix(1);
    if (value.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = value.find('.', start);
        const std::string_view label =
            value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char ch) { return is_letter(ch) || is_digit(ch) || ch == '-' || ch == '_'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A name with blanks and punctuation dropped and letters in lower case: how
// a near miss of a read name is recognised.
std::string bare_name(std::string_view name) {
    std::string bare;
    for (char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == ' ' || ch == '\t' || std::ispunct(u)) continue;
        bare += plat::ascii_lower(ch);
    }
    return bare;
}

// A key that names an allowed peer once blanks, punctuation and letter case
// are set aside: "AllowedPeer00" as read, and its near misses
// ("AllowedPeer00 " before a spaced '=', "AllowedPeer0", "Allowed Peer01",
// "AllowedPeer100", "AllowedPeer_01", "Allowed-Peer01", "AllowedPeer.01").
bool names_allowed_peer(std::string_view key) {
    const std::string bare = bare_name(key);
    constexpr std::string_view stem = "allowedpeer";
    if (!bare.starts_with(stem)) return false;
    const std::string_view number = std::string_view(bare).substr(stem.size());
    return std::all_of(number.begin(), number.end(), is_digit);
}

// One of the keys the reader reads: AllowedPeer and two digits, nothing
// else, in any letter case.
bool read_allowed_peer_key(std::string_view key) {
    return key.size() == 13 && plat::ascii_iequal(key.substr(0, 11), "AllowedPeer") && is_digit(key[11]) &&
           is_digit(key[12]);
}

// How the warnings name a line: its number and its text, cut when long.
std::string line_named(int number, std::string text) {
    constexpr std::size_t kShown = 100;
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return "line " + std::to_string(number) + " \"" + text + "\"";
}

// Collects what the warnings name, each once, in file order.
class unread_list {
public:
    explicit unread_list(std::vector<std::string>& out) : out_(out) { out_.clear(); }
    void add(std::string what) {
        if (std::find(out_.begin(), out_.end(), what) == out_.end()) out_.push_back(std::move(what));
    }
    void add_line(const IniItem& item) {
        if (item.type != INI_COMMENT && ini_line_speaks_of_peers(ini_item_line(item)))
            add(line_named(item.line, ini_item_line(item)));
    }

private:
    std::vector<std::string>& out_;
};

}  // namespace

peer_entry_form allowed_peer_form(std::string_view value) {
    bool plain = false;
    if (const std::size_t parts = number_parts(value, plain))
        return parts == 4 && plain ? peer_entry_form::dotted_address : peer_entry_form::other_number;
    return host_name_form(value) ? peer_entry_form::host_name : peer_entry_form::neither;
}

bool any_allowed_peer(const config_record& cfg) {
    return std::any_of(cfg.AllowedPeer.begin(), cfg.AllowedPeer.end(), [](const std::string& e) { return !e.empty(); });
}

void note_unread_allowed_peers(const IniFile* file, config_record* cfg) {
    unread_list unread(cfg->AllowedPeerUnread);
    if (!file) return;
    const std::string& section = cfg->section;
    const std::string how = "allowed peers are AllowedPeer00 to AllowedPeer99 of [" + section +
                            "], with no blank before the '='.";
    for (const IniItem& item : file->top_items) {
        if (item.type == INI_STRING && names_allowed_peer(item.name)) {
            log_warning("Warning: the key \"" + item.name + "\" before any section is not read: " + how);
            unread.add("the key \"" + item.name + "\" before any section");
        } else {
            unread.add_line(item);
        }
    }
    const std::string own = bare_name(section);
    std::array<bool, 100> read{};  // the entries met: a later item of the same key is not read
    for (const IniSection& s : file->sections) {
        // A header with text after its ']' stands as it was written.
        const std::string header = ini_header_line(s);
        if (ini_line_speaks_of_peers(header)) unread.add(line_named(s.line, header));
        if (plat::ascii_iequal(s.name, section)) {
            for (const IniItem& item : s.items) {
                const bool key = item.type == INI_STRING && names_allowed_peer(item.name);
                if (key && !read_allowed_peer_key(item.name)) {
                    log_warning("Warning: the key \"" + item.name + "\" of [" + section +
                                "] is not read: allowed peers are AllowedPeer00 to AllowedPeer99, with no blank "
                                "before the '='.");
                    unread.add("the key \"" + item.name + "\" of [" + section + "]");
                } else if (!(key && !item.value.empty())) {  // an entry with a value is read
                    unread.add_line(item);
                } else if (const std::size_t slot = std::size_t(std::stoi(item.name.substr(11)));
                           !std::exchange(read[slot], true) && cfg->AllowedPeer[slot].empty()) {
                    // Written, but its references (an unset variable, an
                    // empty key, itself) leave nothing: meant, not read.
                    log_warning("Warning: " + item.name + " \"" + item.value +
                                "\" expands to nothing (a reference to an unset variable, to an empty key or to "
                                "itself): it names no peer.");
                    unread.add(line_named(item.line, ini_item_line(item)) + " (expands to nothing)");
                }
            }
            continue;
        }
        // A section whose name misses the agent's by blanks, case or
        // punctuation ("[TCPIP AGENT]", "[tcpip-agent]") is named once, where
        // it holds allowed-peer keys.
        const bool near_miss = bare_name(s.name) == own;
        bool named = false;
        for (const IniItem& item : s.items) {
            if (near_miss && item.type == INI_STRING && names_allowed_peer(item.name)) {
                if (!named) log_warning("Warning: the section [" + s.name + "] is not read: " + how);
                named = true;
                unread.add("the section [" + s.name + "]");
            } else {
                unread.add_line(item);
            }
        }
    }
}

void warn_allowed_peers(const config_record& cfg) {
    for (std::size_t i = 0; i < cfg.AllowedPeer.size(); ++i) {
        const std::string& value = cfg.AllowedPeer[i];
        if (value.empty()) continue;
        char key[16];
        std::snprintf(key, sizeof key, "AllowedPeer%02zu", i);
        switch (allowed_peer_form(value)) {
        case peer_entry_form::dotted_address:
        case peer_entry_form::host_name: break;
        case peer_entry_form::other_number:
            log_warning(std::string("Warning: ") + key + " \"" + value +
                        "\" is compared as written and matches no peer: write an address as four plain decimal "
                        "numbers.");
            break;
        case peer_entry_form::neither:
            log_warning(std::string("Warning: ") + key + " \"" + value +
                        "\" is neither a dotted address nor a host name (a blank, ';', '#' or another character a "
                        "host name cannot hold): it matches no peer.");
            break;
        }
    }
    if (any_allowed_peer(cfg)) return;
    const std::vector<std::string>& unread = cfg.AllowedPeerUnread;
    if (unread.empty()) {
        log_warning("Warning: no AllowedPeer entry is set; every peer is allowed.");
        return;
    }
    std::string named;
    for (std::size_t i = 0; i < unread.size(); ++i)
        named += (i == 0 ? "" : i + 1 == unread.size() ? " and " : ", ") + unread[i];
    log_warning("Warning: no peer is admitted: no AllowedPeer entry is read, and allowed peers are written "
                "where they are not read (" + named + "). Write each as AllowedPeer00=<address> (up to "
                "AllowedPeer99) in the section [" + cfg.section + "], with no blank before the '='.");
}
