// Runs a built program (a configuration tool, a helper) as a child process
// with its own environment changes and standard input, and collects what it
// printed and how it ended. Every wait is bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvetest {

struct ToolResult {
    int status = -1;      // exit status; 128 + N for death by signal N; -1: did not run or end
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
};

// The native path of a program built beside the agent ("cfgpatch" ->
// "<build>/bin/cfgpatch").
std::string program_path(std::string_view name);

// Environment changes for one run: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs program (a name from program_path or a native path) with args, the
// test process's environment changed by env, input as standard input. The
// child is killed when it runs longer than timeout_s.
ToolResult run_program(const std::string& program, const std::vector<std::string>& args,
                       const EnvChanges& env = {}, std::string_view input = {},
                       int timeout_s = 60);

}  // namespace kvetest
