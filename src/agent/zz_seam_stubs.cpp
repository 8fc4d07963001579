// Temporary stand-ins until the log lands; delete on merge.
#include <cstdio>
#include <string>

#include "agent/agent_log.h"

void agent_log_args(int level, int msgno, std::span<const LogArg> args) {
    std::string line = "agent_log " + std::to_string(level) + " " + std::to_string(msgno);
    for (const auto& a : args)
        if (a.kind() == LogArg::Text) line += " " + std::string(a.s());
    std::fprintf(stderr, "%s\n", line.c_str());
}

void log_error(int error, int msgno) { std::fprintf(stderr, "log_error %d %d\n", error, msgno); }

std::string log_message_text(int) { return "~~BAD MESSAGE~~"; }
