// The operation's script table: per event the programs and their input files
// that the control directory (or the source walk, for its src_before script)
// registered, and the runs of those scripts through the agent's program
// runner (package/context/hooks.h). The temporary script files the
// control-directory reader writes are its own to delete (script_delete_temps,
// package/install/cntl.h).
//
// Slots: 2 x event for the programs, 2 x event + 1 for their inputs, with the
// events before 0, after 1, removal 2, commit 3, after_removal 4, on_error 5.
// Within a slot the nodes keep their order of registration, which is the
// rising order of their positions in the keyword's comma list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>


struct fp_ctx;

inline constexpr int SCRIPT_SLOTS = 12;
inline constexpr int SCRIPT_BEFORE = 0;
inline constexpr int SCRIPT_AFTER = 2;
inline constexpr int SCRIPT_REMOVAL = 4;
inline constexpr int SCRIPT_COMMIT = 6;
inline constexpr int SCRIPT_AFTER_REMOVAL = 8;
inline constexpr int SCRIPT_ON_ERROR = 10;

struct script_node {
    std::string path;
    int32_t sequence = 0;  // the element's position in its keyword's comma list
    // A file the engine wrote itself (a shipped script or input): as an
    // argument it reaches the program as the native path, since the program
    // cannot resolve the engine's drive texts. A path from the package's
    // keywords is handed on as written.
    bool own = false;
};

struct script_table {
    std::array<std::vector<script_node>, SCRIPT_SLOTS> slots;
};

// Appends a node to a slot (the context's table is made when it has none);
// own: a file the engine wrote (see script_node).
void script_table_add(fp_ctx* ctx, int slot, std::string path, int32_t sequence, bool own = false);
// The input registered in input_slot with that sequence, or NULL.
const std::string* script_find_input(const fp_ctx* ctx, int input_slot, int32_t sequence);
// Runs every program of program_slot in order, each with the input of the
// same sequence (an input of the engine's own as its native path). With stop set the first failure ends the slot and is the
// result; otherwise failures are passed over. 0 without a table.
int script_run_slot(fp_ctx* ctx, int program_slot, int input_slot, const char* const* argv, int async, bool stop);
// One run: argv[1] is the event word (argv[0] is not read), the input path
// follows as the last argument. Nothing runs with FP_OPF_NO_ACTION. async > 0
// starts the program without waiting. 0 when the result was 0, else -1.
int md_run_script(fp_ctx* ctx, const char* program, const char* input, const char* const* argv, int async);

// The event runs; 0, or -1 when a script failed (run_before only fails when
// the keyword nt_before_skip_non_zero is set).
int run_before(fp_ctx* ctx);
int run_after(fp_ctx* ctx);
int run_commit(fp_ctx* ctx);
int run_removal(fp_ctx* ctx);
int run_after_removal(fp_ctx* ctx);
// The package's on_error scripts of an install or uninstall whose scripts are
// enabled and whose control directory was read completely; 0 or -1.
int run_on_error(fp_ctx* ctx);

// Frees the script table (the context's pointer becomes NULL).
void script_table_free(fp_ctx* ctx);

// The text of one word such that the program runner's command-line split
// (Windows C run-time rules) gives the word back unchanged; first: the
// program word, whose backslashes are always literal. nullopt for a program
// word that cannot be written (one holding '"').
std::optional<std::string> script_quote_word(const std::string& word, bool first);
