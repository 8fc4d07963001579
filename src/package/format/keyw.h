// Package keywords: the fixed table of the 271 keywords a package carries as
// name=value pairs (definition text, the control entry "cntl", the agent's
// override text), the configuration record that holds their values, and the
// keyword list text.
//
// A keyword's field index is its position in the table; KW_<name> names it:
//   ctx->config.value[KW_stop_on_error], ctx->config.text[KW_default_dest].
// Types 1, 3 and 8 keep texts (std::nullopt when unset), every other type a
// number (-1 for "unset" where the type has one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Value types.
inline constexpr int KEYW_INTEGER = 0;
inline constexpr int KEYW_TEXT = 1;
inline constexpr int KEYW_BOOLEAN = 2;
inline constexpr int KEYW_PATH = 3;
inline constexpr int KEYW_UID = 4;
inline constexpr int KEYW_GID = 5;
inline constexpr int KEYW_MODE = 6;        // octal
inline constexpr int KEYW_TIME = 7;        // MMDDhhmmYY, local time
inline constexpr int KEYW_TRUSTEES = 8;    // first/second/rights,...
inline constexpr int KEYW_REBOOT = 9;      // a reboot word
inline constexpr int KEYW_REBOOT_RESTART = 10;
inline constexpr int KEYW_UNUSED_11 = 11;  // codes no keyword has
inline constexpr int KEYW_UNUSED_12 = 12;
inline constexpr int KEYW_LONG = 13;

// The table, in field order: X(name, type).
#define KEYW_LIST(X) \
    X(postproc, 1) /* 0 */ \
    X(preproc, 1) /* 1 */ \
    X(do_checksum, 2) /* 2 */ \
    X(do_compress, 2) /* 3 */ \
    X(modifiers, 13) /* 4 */ \
    X(default_dest, 3) /* 5 */ \
    X(default_mtime, 7) /* 6 */ \
    X(rm_empty_dirs, 2) /* 7 */ \
    X(stop_on_error, 2) /* 8 */ \
    X(descend_dirs, 2) /* 9 */ \
    X(keep_paths, 2) /* 10 */ \
    X(rm_extraneous, 2) /* 11 */ \
    X(follow_links, 2) /* 12 */ \
    X(create_dirs, 2) /* 13 */ \
    X(skip_older_src, 2) /* 14 */ \
    X(no_overwrite, 2) /* 15 */ \
    X(backup_fmt, 1) /* 16 */ \
    X(list_path, 3) /* 17 */ \
    X(nested_first, 2) /* 18 */ \
    X(src_relpath, 3) /* 19 */ \
    X(file_cksums, 2) /* 20 */ \
    X(unix_platform_prefix, 1) /* 21 */ \
    X(nw_platform_prefix, 1) /* 22 */ \
    X(dos_platform_prefix, 1) /* 23 */ \
    X(win_platform_prefix, 1) /* 24 */ \
    X(post_notice, 2) /* 25 */ \
    X(mail_id, 1) /* 26 */ \
    X(log_host, 1) /* 27 */ \
    X(log_file, 3) /* 28 */ \
    X(append_log, 2) /* 29 */ \
    X(unix_default_file_uid, 4) /* 30 */ \
    X(unix_default_dir_uid, 4) /* 31 */ \
    X(unix_default_file_gid, 5) /* 32 */ \
    X(unix_default_dir_gid, 5) /* 33 */ \
    X(default_file_mode, 6) /* 34 */ \
    X(default_dir_mode, 6) /* 35 */ \
    X(src_before_prog_path, 3) /* 36 */ \
    X(src_before_input_path, 3) /* 37 */ \
    X(src_before_skip_non_zero, 2) /* 38 */ \
    X(src_before_as_uid, 4) /* 39 */ \
    X(src_after_prog_path, 3) /* 40 */ \
    X(src_after_input_path, 3) /* 41 */ \
    X(src_after_as_uid, 4) /* 42 */ \
    X(unix_before_prog_path, 3) /* 43 */ \
    X(unix_before_prog_from_src, 2) /* 44 */ \
    X(unix_before_input_path, 3) /* 45 */ \
    X(unix_before_input_from_src, 2) /* 46 */ \
    X(unix_before_skip_non_zero, 2) /* 47 */ \
    X(unix_before_as_uid, 4) /* 48 */ \
    X(unix_after_prog_path, 3) /* 49 */ \
    X(unix_after_prog_from_src, 2) /* 50 */ \
    X(unix_after_input_path, 3) /* 51 */ \
    X(unix_after_input_from_src, 2) /* 52 */ \
    X(unix_after_as_uid, 4) /* 53 */ \
    X(unix_removal_prog_path, 3) /* 54 */ \
    X(unix_removal_prog_from_src, 2) /* 55 */ \
    X(unix_removal_input_path, 3) /* 56 */ \
    X(unix_removal_input_from_src, 2) /* 57 */ \
    X(unix_removal_as_uid, 4) /* 58 */ \
    X(unix_commit_prog_path, 3) /* 59 */ \
    X(unix_commit_prog_from_src, 2) /* 60 */ \
    X(unix_commit_input_path, 3) /* 61 */ \
    X(unix_commit_input_from_src, 2) /* 62 */ \
    X(unix_commit_as_uid, 4) /* 63 */ \
    X(nw_trustee_rights, 8) /* 64 */ \
    X(nw_login_replace, 2) /* 65 */ \
    X(nw_login_get_from_src, 2) /* 66 */ \
    X(nw_login_prog_path, 1) /* 67 */ \
    X(nw_before_prog_path, 1) /* 68 */ \
    X(nw_before_prog_from_src, 2) /* 69 */ \
    X(nw_before_input_path, 1) /* 70 */ \
    X(nw_before_input_from_src, 2) /* 71 */ \
    X(nw_before_skip_non_zero, 2) /* 72 */ \
    X(nw_after_prog_path, 1) /* 73 */ \
    X(nw_after_prog_from_src, 2) /* 74 */ \
    X(nw_after_input_path, 1) /* 75 */ \
    X(nw_after_input_from_src, 2) /* 76 */ \
    X(nw_removal_prog_path, 1) /* 77 */ \
    X(nw_removal_prog_from_src, 2) /* 78 */ \
    X(nw_removal_input_path, 1) /* 79 */ \
    X(nw_removal_input_from_src, 2) /* 80 */ \
    X(nw_commit_prog_path, 1) /* 81 */ \
    X(nw_commit_prog_from_src, 2) /* 82 */ \
    X(nw_commit_input_path, 1) /* 83 */ \
    X(nw_commit_input_from_src, 2) /* 84 */ \
    X(dos_before_prog_path, 3) /* 85 */ \
    X(dos_before_prog_from_src, 2) /* 86 */ \
    X(dos_before_input_path, 3) /* 87 */ \
    X(dos_before_input_from_src, 2) /* 88 */ \
    X(dos_before_skip_non_zero, 2) /* 89 */ \
    X(dos_after_prog_path, 3) /* 90 */ \
    X(dos_after_prog_from_src, 2) /* 91 */ \
    X(dos_after_input_path, 3) /* 92 */ \
    X(dos_after_input_from_src, 2) /* 93 */ \
    X(dos_after_option, 9) /* 94 */ \
    X(dos_removal_prog_path, 3) /* 95 */ \
    X(dos_removal_prog_from_src, 2) /* 96 */ \
    X(dos_removal_input_path, 3) /* 97 */ \
    X(dos_removal_input_from_src, 2) /* 98 */ \
    X(dos_removal_option, 9) /* 99 */ \
    X(dos_commit_prog_path, 3) /* 100 */ \
    X(dos_commit_prog_from_src, 2) /* 101 */ \
    X(dos_commit_input_path, 3) /* 102 */ \
    X(dos_commit_input_from_src, 2) /* 103 */ \
    X(dos_commit_option, 9) /* 104 */ \
    X(win_optional_dist, 2) /* 105 */ \
    X(win_optional_dist_timeout, 0) /* 106 */ \
    X(win_before_prog_path, 3) /* 107 */ \
    X(win_before_prog_from_src, 2) /* 108 */ \
    X(win_before_input_path, 3) /* 109 */ \
    X(win_before_input_from_src, 2) /* 110 */ \
    X(win_before_skip_non_zero, 2) /* 111 */ \
    X(win_after_prog_path, 3) /* 112 */ \
    X(win_after_prog_from_src, 2) /* 113 */ \
    X(win_after_input_path, 3) /* 114 */ \
    X(win_after_input_from_src, 2) /* 115 */ \
    X(win_after_option, 10) /* 116 */ \
    X(win_removal_prog_path, 3) /* 117 */ \
    X(win_removal_prog_from_src, 2) /* 118 */ \
    X(win_removal_input_path, 3) /* 119 */ \
    X(win_removal_input_from_src, 2) /* 120 */ \
    X(win_removal_option, 10) /* 121 */ \
    X(win_commit_prog_path, 3) /* 122 */ \
    X(win_commit_prog_from_src, 2) /* 123 */ \
    X(win_commit_input_path, 3) /* 124 */ \
    X(win_commit_input_from_src, 2) /* 125 */ \
    X(win_commit_option, 10) /* 126 */ \
    X(install_progs, 2) /* 127 */ \
    X(nt_platform_prefix, 1) /* 128 */ \
    X(os2_platform_prefix, 1) /* 129 */ \
    X(prog_env, 1) /* 130 */ \
    X(nt_before_prog_path, 3) /* 131 */ \
    X(nt_before_prog_from_src, 2) /* 132 */ \
    X(nt_before_input_path, 3) /* 133 */ \
    X(nt_before_input_from_src, 2) /* 134 */ \
    X(nt_before_skip_non_zero, 2) /* 135 */ \
    X(nt_after_prog_path, 3) /* 136 */ \
    X(nt_after_prog_from_src, 2) /* 137 */ \
    X(nt_after_input_path, 3) /* 138 */ \
    X(nt_after_input_from_src, 2) /* 139 */ \
    X(nt_after_option, 10) /* 140 */ \
    X(nt_removal_prog_path, 3) /* 141 */ \
    X(nt_removal_prog_from_src, 2) /* 142 */ \
    X(nt_removal_input_path, 3) /* 143 */ \
    X(nt_removal_input_from_src, 2) /* 144 */ \
    X(nt_removal_option, 10) /* 145 */ \
    X(nt_commit_prog_path, 3) /* 146 */ \
    X(nt_commit_prog_from_src, 2) /* 147 */ \
    X(nt_commit_input_path, 3) /* 148 */ \
    X(nt_commit_input_from_src, 2) /* 149 */ \
    X(nt_commit_option, 10) /* 150 */ \
    X(os2_before_prog_path, 3) /* 151 */ \
    X(os2_before_prog_from_src, 2) /* 152 */ \
    X(os2_before_input_path, 3) /* 153 */ \
    X(os2_before_input_from_src, 2) /* 154 */ \
    X(os2_before_skip_non_zero, 2) /* 155 */ \
    X(os2_after_prog_path, 3) /* 156 */ \
    X(os2_after_prog_from_src, 2) /* 157 */ \
    X(os2_after_input_path, 3) /* 158 */ \
    X(os2_after_input_from_src, 2) /* 159 */ \
    X(os2_after_option, 9) /* 160 */ \
    X(os2_removal_prog_path, 3) /* 161 */ \
    X(os2_removal_prog_from_src, 2) /* 162 */ \
    X(os2_removal_input_path, 3) /* 163 */ \
    X(os2_removal_input_from_src, 2) /* 164 */ \
    X(os2_removal_option, 9) /* 165 */ \
    X(os2_commit_prog_path, 3) /* 166 */ \
    X(os2_commit_prog_from_src, 2) /* 167 */ \
    X(os2_commit_input_path, 3) /* 168 */ \
    X(os2_commit_input_from_src, 2) /* 169 */ \
    X(os2_commit_option, 9) /* 170 */ \
    X(unix_after_removal_prog_path, 3) /* 171 */ \
    X(unix_after_removal_prog_from_src, 2) /* 172 */ \
    X(unix_after_removal_input_path, 3) /* 173 */ \
    X(unix_after_removal_input_from_src, 2) /* 174 */ \
    X(unix_after_removal_as_uid, 4) /* 175 */ \
    X(unix_on_error_prog_path, 3) /* 176 */ \
    X(unix_on_error_prog_from_src, 2) /* 177 */ \
    X(unix_on_error_input_path, 3) /* 178 */ \
    X(unix_on_error_input_from_src, 2) /* 179 */ \
    X(unix_on_error_as_uid, 4) /* 180 */ \
    X(nw_context, 1) /* 181 */ \
    X(nw_tree, 1) /* 182 */ \
    X(nw_bindery, 2) /* 183 */ \
    X(nw_force_disconnect, 2) /* 184 */ \
    X(nw_broadcast_mode, 2) /* 185 */ \
    X(nw_broadcast_message, 1) /* 186 */ \
    X(nw_after_removal_prog_path, 1) /* 187 */ \
    X(nw_after_removal_prog_from_src, 2) /* 188 */ \
    X(nw_after_removal_input_path, 1) /* 189 */ \
    X(nw_after_removal_input_from_src, 2) /* 190 */ \
    X(nw_on_error_prog_path, 1) /* 191 */ \
    X(nw_on_error_prog_from_src, 2) /* 192 */ \
    X(nw_on_error_input_path, 1) /* 193 */ \
    X(nw_on_error_input_from_src, 2) /* 194 */ \
    X(dos_after_removal_prog_path, 3) /* 195 */ \
    X(dos_after_removal_prog_from_src, 2) /* 196 */ \
    X(dos_after_removal_input_path, 3) /* 197 */ \
    X(dos_after_removal_input_from_src, 2) /* 198 */ \
    X(dos_after_removal_option, 9) /* 199 */ \
    X(dos_on_error_prog_path, 3) /* 200 */ \
    X(dos_on_error_prog_from_src, 2) /* 201 */ \
    X(dos_on_error_input_path, 3) /* 202 */ \
    X(dos_on_error_input_from_src, 2) /* 203 */ \
    X(dos_on_error_option, 9) /* 204 */ \
    X(win_after_removal_prog_path, 3) /* 205 */ \
    X(win_after_removal_prog_from_src, 2) /* 206 */ \
    X(win_after_removal_input_path, 3) /* 207 */ \
    X(win_after_removal_input_from_src, 2) /* 208 */ \
    X(win_after_removal_option, 10) /* 209 */ \
    X(win_on_error_prog_path, 3) /* 210 */ \
    X(win_on_error_prog_from_src, 2) /* 211 */ \
    X(win_on_error_input_path, 3) /* 212 */ \
    X(win_on_error_input_from_src, 2) /* 213 */ \
    X(win_on_error_option, 10) /* 214 */ \
    X(nt_after_removal_prog_path, 3) /* 215 */ \
    X(nt_after_removal_prog_from_src, 2) /* 216 */ \
    X(nt_after_removal_input_path, 3) /* 217 */ \
    X(nt_after_removal_input_from_src, 2) /* 218 */ \
    X(nt_after_removal_option, 10) /* 219 */ \
    X(nt_on_error_prog_path, 3) /* 220 */ \
    X(nt_on_error_prog_from_src, 2) /* 221 */ \
    X(nt_on_error_input_path, 3) /* 222 */ \
    X(nt_on_error_input_from_src, 2) /* 223 */ \
    X(nt_on_error_option, 10) /* 224 */ \
    X(os2_after_removal_prog_path, 3) /* 225 */ \
    X(os2_after_removal_prog_from_src, 2) /* 226 */ \
    X(os2_after_removal_input_path, 3) /* 227 */ \
    X(os2_after_removal_input_from_src, 2) /* 228 */ \
    X(os2_after_removal_option, 9) /* 229 */ \
    X(os2_on_error_prog_path, 3) /* 230 */ \
    X(os2_on_error_prog_from_src, 2) /* 231 */ \
    X(os2_on_error_input_path, 3) /* 232 */ \
    X(os2_on_error_input_from_src, 2) /* 233 */ \
    X(os2_on_error_option, 9) /* 234 */ \
    X(win95_platform_prefix, 1) /* 235 */ \
    X(win95_optional_dist, 2) /* 236 */ \
    X(win95_optional_dist_timeout, 0) /* 237 */ \
    X(win95_before_prog_path, 3) /* 238 */ \
    X(win95_before_prog_from_src, 2) /* 239 */ \
    X(win95_before_input_path, 3) /* 240 */ \
    X(win95_before_input_from_src, 2) /* 241 */ \
    X(win95_before_skip_non_zero, 2) /* 242 */ \
    X(win95_after_prog_path, 3) /* 243 */ \
    X(win95_after_prog_from_src, 2) /* 244 */ \
    X(win95_after_input_path, 3) /* 245 */ \
    X(win95_after_input_from_src, 2) /* 246 */ \
    X(win95_after_option, 10) /* 247 */ \
    X(win95_removal_prog_path, 3) /* 248 */ \
    X(win95_removal_prog_from_src, 2) /* 249 */ \
    X(win95_removal_input_path, 3) /* 250 */ \
    X(win95_removal_input_from_src, 2) /* 251 */ \
    X(win95_removal_option, 10) /* 252 */ \
    X(win95_commit_prog_path, 3) /* 253 */ \
    X(win95_commit_prog_from_src, 2) /* 254 */ \
    X(win95_commit_input_path, 3) /* 255 */ \
    X(win95_commit_input_from_src, 2) /* 256 */ \
    X(win95_commit_option, 10) /* 257 */ \
    X(win95_after_removal_prog_path, 3) /* 258 */ \
    X(win95_after_removal_prog_from_src, 2) /* 259 */ \
    X(win95_after_removal_input_path, 3) /* 260 */ \
    X(win95_after_removal_input_from_src, 2) /* 261 */ \
    X(win95_after_removal_option, 10) /* 262 */ \
    X(win95_on_error_prog_path, 3) /* 263 */ \
    X(win95_on_error_prog_from_src, 2) /* 264 */ \
    X(win95_on_error_input_path, 3) /* 265 */ \
    X(win95_on_error_input_from_src, 2) /* 266 */ \
    X(win95_on_error_option, 10) /* 267 */ \
    X(log_file_uid, 4) /* 268 */ \
    X(log_file_gid, 5) /* 269 */ \
    X(log_file_mode, 6) /* 270 */ \


enum keyw_index : int {
#define KEYW_ENUM(name, type) KW_##name,
    KEYW_LIST(KEYW_ENUM)
#undef KEYW_ENUM
    KEYW_COUNT
};
static_assert(KEYW_COUNT == 271);

struct keyw_entry {
    const char* name;
    int field;  // index into fp_config::value / fp_config::text
    int type;
};
extern const std::array<keyw_entry, KEYW_COUNT> keyw_table;

inline constexpr std::string_view KEYW_SIGNATURE = "#*QXK-";
inline constexpr std::string_view KEYW_VERSION = "v2.02";

struct fp_config {
    // The signature "#*QXK-" and a version word, or none.
    std::optional<std::string> version;
    std::array<int32_t, KEYW_COUNT> value{};
    std::array<std::optional<std::string>, KEYW_COUNT> text{};
};

// Word lists, NULL-ended.
extern const char* const keyw_true_words[];
extern const char* const keyw_false_words[];
extern const char* const keyw_reboot_words[];
extern const char* const keyw_restart_words[];

// Every field 0 or none, types 4 to 7 -1; stop_on_error, create_dirs,
// post_notice and follow_links 1; win_optional_dist_timeout 120; the version
// "#*QXK-v2.02". Returns 0.
int keyw_defaults(fp_config* config);
// -1 for an unknown name, a NULL value or a value the type refuses (the field
// keeps its value); an empty value returns 0 and changes nothing.
int keyw_set(fp_config* config, const char* name, const char* value);
// Parses a value of a type: the number (types other than 1, 3 and 8) or
// nothing; false when the type refuses it. Shared with the option letters.
bool keyw_parse_number(int type, std::string_view text, int32_t* out);
// The value as the keyword list writes it; nullopt for types 11 and 12.
std::optional<std::string> keyw_value_text(const fp_config* config, int index);
// The value text of a keyword by name; nullopt for a name not in the table.
std::optional<std::string> keyw_get(const fp_config* config, const char* name);
// Releases every text and the version (all become none).
void keyw_free(fp_config* config);
// Position of a word in a NULL-ended list, or -1.
int keyw_word_index(const char* word, const char* const* list);
// 0 when every character is one of "RWCEAFMS-", else -1.
int keyw_rights_ok(const char* rights);
// The table index of a name, or -1.
int keyw_lookup(std::string_view name);
// The keyword list text: "#*QXK-<version>\tQvarno Rurozudo (version <version>)"
// and then "name=value" per keyword in table order: 271 keywords for version
// v2.02, 171 for minor version 1, 127 (and the version "2") without a
// version text. -1 (text empty) for a major version other than 2.
int prt_keywlist(const fp_config* config, std::string* text);

// The time texts of type 7: MMDDhhmmYY in local time. A year before 1970 or
// from 2000 on is written as its last two digits; reading takes YY below 70
// as 20YY.
std::string keyw_format_time(int32_t t);
bool keyw_parse_time(std::string_view text, int32_t* out);
