// Runs a configuration tool on a temporary C: drive (TEMP unset, so the
// error-code file lands in C:\TEMP) and collects what it reported.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "test_env.h"
#include "tool_runner.h"

namespace kvetest {

struct ToolRun {
    ToolResult result;
    std::string code_file;  // the error-code file's content, "" when none was written
};

inline ToolRun run_tool(const TempDrive& c, const std::string& name, const std::vector<std::string>& args,
                        std::string_view input = {}, const EnvChanges& env = {}) {
    const std::string code = c.native("TEMP/error.qva");
    std::remove(code.c_str());
    ToolRun run;
    run.result = run_program(name, args, env, input);
    run.code_file = read_file(code);
    return run;
}

// "ErrorCode <n>\n", the error-code file of code n.
inline std::string code_line(int n) { return "ErrorCode " + std::to_string(n) + "\n"; }

}  // namespace kvetest
