// The operation's script table: per event the programs and their input files
// that the control directory registered, and the small platform routines the
// clean-up needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct fp_ctx;

// Slots: 2k holds the programs of event k, 2k + 1 their inputs; events
// before, after, commit, removal, after_removal, on_error.
inline constexpr int SCRIPT_SLOTS = 12;
inline constexpr int SCRIPT_BEFORE = 0;
inline constexpr int SCRIPT_AFTER = 2;
inline constexpr int SCRIPT_COMMIT = 4;
inline constexpr int SCRIPT_REMOVAL = 6;
inline constexpr int SCRIPT_AFTER_REMOVAL = 8;
inline constexpr int SCRIPT_ON_ERROR = 10;

struct script_node {
    std::string path;
    int32_t sequence = 0;  // the element's position in its keyword's comma list
};

struct script_table {
    std::array<std::vector<script_node>, SCRIPT_SLOTS> slots;
};

// Makes the file writable and deletes it; 0 or -1.
int md_unlink(const char* path);
// Deletes every temporary script file of the operation; the list empties.
void script_delete_temps(fp_ctx* ctx);
// Frees the script table (the context's pointer becomes NULL).
void script_table_free(fp_ctx* ctx);
// Runs the package's on_error scripts of an install or uninstall whose
// scripts are enabled and whose control directory was read completely;
// 0 or -1.
int run_on_error(fp_ctx* ctx);
