// Temporary stand-ins until the state, log and configuration land; delete on merge.
#include <fstream>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/config.h"
#include "platform/error.h"
#include "platform/path.h"

namespace {
agent_state* g_state = nullptr;
}

agent_state* agent_state_create() {
    if (!g_state) g_state = new agent_state;
    return g_state;
}
agent_state* agent_state_get() { return g_state; }
void agent_state_destroy() {
    delete g_state;
    g_state = nullptr;
}

void agent_log_args(int, int, std::span<const LogArg>) {}
void log_error(int error, int) { plat::set_last_error(uint32_t(error)); }
std::string log_message_text(int) { return "~~BAD MESSAGE~~"; }

// A bare "key=value" line in its section; enough for the callers' tests.
int cfg_get_key(const std::string& path, const std::string& section, const std::string& key, std::string& out) {
    out.clear();
    auto native = plat::native_path(path);
    if (!native) return -1;
    std::ifstream in(*native);
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') current = line.substr(1, line.find(']') - 1);
        else if (current == section && line.rfind(key + "=", 0) == 0) {
            out = line.substr(key.size() + 1);
            return 0;
        }
    }
    return -1;
}

bool cfg_set_key(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value) {
    auto native = plat::native_path(path);
    if (!native) return false;
    std::ifstream in(*native);
    if (!in) return false;
    std::ostringstream out;
    std::string line, current;
    bool done = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            if (current == section && !done) out << key << "=" << value << "\n", done = true;
            current = line.substr(1, line.find(']') - 1);
        } else if (current == section && line.rfind(key + "=", 0) == 0) {
            if (!done) out << key << "=" << value << "\n";
            done = true;
            continue;
        }
        out << line << "\n";
    }
    if (!done) {
        if (current != section) out << "[" << section << "]\n";
        out << key << "=" << value << "\n";
    }
    in.close();
    std::ofstream(*native, std::ios::trunc) << out.str();
    return true;
}
