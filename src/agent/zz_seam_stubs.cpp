// Temporary stand-ins until the log lands; delete on merge.
#include "agent/agent_log.h"

#include "platform/error.h"

void agent_log_args(int, int, std::span<const LogArg>) {}
void log_error(int error, int) { plat::set_last_error(static_cast<uint32_t>(error)); }
std::string log_message_text(int) { return "~~BAD MESSAGE~~"; }
