/*
 * Holds the keyword table and fills and prints its configuration record. The table rows come from
 * KEYW_LIST, so a keyword's field index is its row. keyw_defaults fills a record; keyw_set parses
 * a value text into it by the row's type, through keyw_parse_number for the number types.
 * keyw_value_text turns a field back into text for keyw_get and prt_keywlist, and prt_keywlist
 * cuts the list to as many keywords as the record's version names.
 */
#include "package/format/keyw.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "package/format/word_text.h"

// Expands KEYW_LIST in the same order as the keyw_index enum, so each row's field equals its
// position and keyw_table[i].field == i.
const std::array<keyw_entry, KEYW_COUNT> keyw_table = {{
#define KEYW_ROW(name, type) {#name, KW_##name, type},
    KEYW_LIST(KEYW_ROW)
#undef KEYW_ROW
}};

const char* const keyw_true_words[] = {"y", "Y", "yes", "Yes", "YES", "1", "true", "TRUE", nullptr};
const char* const keyw_false_words[] = {"n", "N", "no", "No", "NO", "0", "false", "FALSE", nullptr};
// The first word of each list is the one keyw_value_text writes ("Reboot", "Restart"), so written
// values read back as the same number.
const char* const keyw_reboot_words[] = {"Reboot", "b", "B", "boot", "Boot", "BOOT", "reboot", "REBOOT", nullptr};
const char* const keyw_restart_words[] = {"Restart", "r", "R", "restart", "RESTART", nullptr};

namespace {

constexpr std::size_t LEGACY_COUNT = 127;  // up to win_commit_option
constexpr std::size_t MINOR1_COUNT = 171;  // up to os2_commit_option
// These asserts tie the version counts to table positions: inserting a keyword before
// win_commit_option or os2_commit_option stops the build instead of shifting the lists.
static_assert(keyw_index(LEGACY_COUNT - 1) == KW_win_commit_option);
static_assert(keyw_index(MINOR1_COUNT - 1) == KW_os2_commit_option);

// Types 1, 3 and 8, whose values live in fp_config::text rather than fp_config::value.
bool is_text_type(int type) { return type == KEYW_TEXT || type == KEYW_PATH || type == KEYW_TRUSTEES; }

// A whole decimal number with an optional sign, within 32 bits.
bool parse_decimal(std::string_view s, int32_t* out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Allows one past INT32_MAX so that "-2147483648" survives the loop; the range check after
        // negation then refuses "2147483648".
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    *out = int32_t(v);
    return true;
}

// Leading '0's, then at most four octal digits.
bool parse_octal(std::string_view s, int32_t* out) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    // The cap counts digits after the leading zeros, so "00755" passes while "10000" fails. A text
    // of only '0's gives 0.
    if (s.size() - i > 4) return false;
    int32_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Entries "first/second/rights" separated by ','; consecutive separators
// count as one, as the parts are taken as tokens.
bool trustees_ok(const char* value) {
    std::string s(value);
    char* save = nullptr;
    // Works on a copy because strtok_r writes into its buffer. With "a/b/RW,c/d/S" the tokens are
    // "a", "b", "RW" (up to ','), then "c", "d", "S". An entry that lacks its rights part fails,
    // and a text of separators alone has no entries and passes.
    for (char* first = strtok_r(s.data(), "/", &save); first; first = strtok_r(nullptr, "/", &save)) {
        char* second = strtok_r(nullptr, "/", &save);
        char* rights = second ? strtok_r(nullptr, ",", &save) : nullptr;
        if (!rights || keyw_rights_ok(rights) < 0) return false;
    }
    return true;
}

}  // namespace

int keyw_lookup(std::string_view name) {
    // Linear scan by exact, case-sensitive name. The result is the row's field, which equals its
    // index.
    for (const auto& e : keyw_table)
        if (name == e.name) return e.field;
    return -1;
}

int keyw_defaults(fp_config* config) {
    for (const auto& e : keyw_table) {
        config->text[std::size_t(e.field)].reset();
        // Only the uid, gid, mode and time types have an "unset" value of -1; every other number
        // starts at 0 and every text starts as none.
        bool unset = e.type == KEYW_UID || e.type == KEYW_GID || e.type == KEYW_MODE || e.type == KEYW_TIME;
        config->value[std::size_t(e.field)] = unset ? -1 : 0;
    }
    config->value[KW_stop_on_error] = 1;
    config->value[KW_create_dirs] = 1;
    config->value[KW_post_notice] = 1;
    config->value[KW_follow_links] = 1;
    config->value[KW_win_optional_dist_timeout] = 120;
    config->version = std::string(KEYW_SIGNATURE) + std::string(KEYW_VERSION);
    return 0;
}

std::string keyw_format_time(int32_t t) {
    time_t tt = t;
    struct tm tm {};
    if (!localtime_r(&tt, &tm)) return {};
    // The double modulo keeps the two digits non-negative for years before 1900, where the year
    // modulo 100 is negative in C++.
    int yy = ((tm.tm_year + 1900) % 100 + 100) % 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, yy);
    return buf;
}

bool keyw_parse_time(std::string_view s, int32_t* out) {
    if (s.size() != 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto two = [&](std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
    struct tm tm {};
    tm.tm_mon = two(0) - 1;
    tm.tm_mday = two(2);
    tm.tm_hour = two(4);
    tm.tm_min = two(6);
    int yy = two(8);
    // Example: "0102030405" gives 2 January, 03:04, in 2005; "…99" would give 1999. tm_isdst -1
    // lets mktime decide daylight saving. mktime also normalizes fields that are out of range, so
    // month 13 rolls into January of the next year.
    tm.tm_year = yy < 70 ? 100 + yy : yy;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // The field has 32 bits, and -1 means "unset".
    if (t == time_t(-1) || t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max())
        return false;
    *out = int32_t(t);
    return true;
}

bool keyw_parse_number(int type, std::string_view text, int32_t* out) {
    std::string word(text);
    switch (type) {
    case KEYW_INTEGER:
    case KEYW_UID:
    case KEYW_GID:
    case KEYW_LONG: return parse_decimal(text, out);
    case KEYW_BOOLEAN:
        // Words are compared exactly against the lists, so "Yes" is accepted and "yEs" is refused.
        if (keyw_word_index(word.c_str(), keyw_true_words) >= 0) *out = 1;
        else if (keyw_word_index(word.c_str(), keyw_false_words) >= 0) *out = 0;
        else return false;
        return true;
    case KEYW_MODE: return parse_octal(text, out);
    case KEYW_TIME: return keyw_parse_time(text, out);
    case KEYW_REBOOT:
        if (keyw_word_index(word.c_str(), keyw_reboot_words) < 0) return false;
        *out = 1;
        return true;
    case KEYW_REBOOT_RESTART:
        // Reboot words are tried first and give 1; restart words give 2.
        if (keyw_word_index(word.c_str(), keyw_reboot_words) >= 0) *out = 1;
        else if (keyw_word_index(word.c_str(), keyw_restart_words) >= 0) *out = 2;
        else return false;
        return true;
    default: return false;
    }
}

int keyw_set(fp_config* config, const char* name, const char* value) {
    if (!name || !value) return -1;
    int i = keyw_lookup(name);
    if (i < 0) return -1;
    // An empty value returns before the type is looked at, so it never clears a field and never
    // fails, even for a trustees keyword.
    if (!*value) return 0;
    int type = keyw_table[std::size_t(i)].type;
    if (type == KEYW_UNUSED_11 || type == KEYW_UNUSED_12) return 0;
    if (is_text_type(type)) {
        if (type == KEYW_TRUSTEES && !trustees_ok(value)) return -1;
        config->text[std::size_t(i)] = value;
        return 0;
    }
    int32_t v = 0;
    // Parses into a local first, so a refused value leaves the field as it was.
    if (!keyw_parse_number(type, value, &v)) return -1;
    config->value[std::size_t(i)] = v;
    return 0;
}

std::optional<std::string> keyw_value_text(const fp_config* config, int index) {
    if (index < 0 || index >= KEYW_COUNT) return std::nullopt;
    int type = keyw_table[std::size_t(index)].type;
    int32_t v = config->value[std::size_t(index)];
    char buf[32];
    switch (type) {
    case KEYW_INTEGER:
    case KEYW_UID:
    case KEYW_GID:
    case KEYW_LONG:
        // An actual value of -1 also prints as an empty text, the same as "unset".
        if (v == -1) return std::string();
        std::snprintf(buf, sizeof buf, "%d", v);
        return std::string(buf);
    case KEYW_TEXT:
    case KEYW_PATH:
    case KEYW_TRUSTEES: {
        const auto& t = config->text[std::size_t(index)];
        return t ? fopt_quote(t->c_str()) : std::string();
    }
    case KEYW_BOOLEAN:
        if (v == -1) return std::string();
        return std::string(v ? "y" : "n");
    case KEYW_MODE:
        if (v == -1) return std::string();
        std::snprintf(buf, sizeof buf, "0%o", unsigned(v));
        return std::string(buf);
    case KEYW_TIME:
        if (v == -1) return std::string();
        return keyw_format_time(v);
    case KEYW_REBOOT:
    case KEYW_REBOOT_RESTART:
        if (v == 1) return std::string("Reboot");
        if (v == 2) return std::string("Restart");
        return std::string();
    default: return std::nullopt;
    }
}

std::optional<std::string> keyw_get(const fp_config* config, const char* name) {
    int i = name ? keyw_lookup(name) : -1;
    if (i < 0) return std::nullopt;
    return keyw_value_text(config, i);
}

void keyw_free(fp_config* config) {
    // Only texts and the version are released; the numbers in value stay as they were.
    for (auto& t : config->text) t.reset();
    config->version.reset();
}

int keyw_word_index(const char* word, const char* const* list) {
    if (!word || !list) return -1;
    for (int i = 0; list[i]; ++i)
        if (std::strcmp(word, list[i]) == 0) return i;
    return -1;
}

int keyw_rights_ok(const char* rights) {
    if (!rights) return -1;
    // An empty rights text has no bad character and passes.
    for (const char* p = rights; *p; ++p)
        if (!std::strchr("RWCEAFMS-", *p)) return -1;
    return 0;
}

int prt_keywlist(const fp_config* config, std::string* text) {
    text->clear();
    std::string word;
    std::size_t count;
    // Without the signature the record is written as version "2" with the first 127 keywords.
    // Otherwise the word after the signature picks the count: minor 1 gives 171, minor 2 gives all
    // 271. Any other minor of major 2 gives all 271 under the header word KEYW_VERSION.
    if (!config->version || config->version->compare(0, KEYW_SIGNATURE.size(), KEYW_SIGNATURE) != 0) {
        word = "2";
        count = LEGACY_COUNT;
    } else {
        word = config->version->substr(KEYW_SIGNATURE.size());
        int major = 0, minor = 0;
        // Returns with *text already cleared at the top, so a refused version leaves an empty
        // text.
        if (!ver_parse(word, &major, &minor) || major != 2) return -1;
        if (minor == 1) {
            count = MINOR1_COUNT;
        } else if (minor == 2) {
            count = KEYW_COUNT;
        } else {
            count = KEYW_COUNT;
            word = std::string(KEYW_VERSION);
        }
    }
    std::string out;
    out.reserve(16384);
    out.append(KEYW_SIGNATURE).append(word).append("\tQvarno Rurozudo (version ").append(word).append(")\n");
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::string> v = keyw_value_text(config, int(i));
        // Every keyword gets a line; an unset or nullopt value gives "name=" with nothing after
        // it.
        out.append(keyw_table[i].name).append("=").append(v ? *v : std::string()).append("\n");
    }
    *text = std::move(out);
    return 0;
}
