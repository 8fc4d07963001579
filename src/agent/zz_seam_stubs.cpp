// Temporary stand-ins until the agent state lands; delete on merge.
#include "agent/agent_state.h"

namespace {
agent_state* g_state = nullptr;
}

agent_state* agent_state_create() {
    if (!g_state) g_state = new agent_state;
    return g_state;
}

agent_state* agent_state_get() { return g_state; }
