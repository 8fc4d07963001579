#include "agent/services/meter.h"

#include <mutex>
#include <string>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "platform/dynlib.h"

namespace {

using CreateProgressBar_fn = void* (*)(const char*);
using SetProgressNumBlocks_fn = void (*)(int);
using SetProgressBarLevel_fn = long (*)(int);
using SetProgressBarText_fn = void (*)(const char*);
using DestroyProgressBar_fn = long (*)();

constexpr char kDefaultLibrary[] = "GAUGEBAR.DLL";
constexpr char kCompleteText[] = "Transfer Complete,  Closing Connections...";

// The loaded library, its five entries and the window. Used by the tick
// thread only; the name may be set by a test from another thread.
struct ToolsLibrary {
    void* module = nullptr;
    CreateProgressBar_fn create = nullptr;
    SetProgressNumBlocks_fn num_blocks = nullptr;
    SetProgressBarLevel_fn level = nullptr;
    SetProgressBarText_fn text = nullptr;
    DestroyProgressBar_fn destroy = nullptr;
    void* window = nullptr;
};

ToolsLibrary g_tools;
std::mutex g_name_mutex;
std::string g_library_name = kDefaultLibrary;

bool debug_trace() {
    config_record* cfg = config_get();
    return cfg && cfg->DebugMode == 2;
}

template <class F>
bool lookup(F& out, const char* name) {
    out = reinterpret_cast<F>(plat::library_symbol(g_tools.module, name));
    return out != nullptr;
}

}  // namespace

void TOOLS_set_library(std::string_view name) {
    std::lock_guard lock(g_name_mutex);
    g_library_name = name.empty() ? std::string(kDefaultLibrary) : std::string(name);
}

int TOOLS_load() {
    std::string name;
    {
        std::lock_guard lock(g_name_mutex);
        name = g_library_name;
    }
    g_tools.module = plat::load_library(name);
    if (g_tools.module && lookup(g_tools.create, "CreateProgressBar") &&
        lookup(g_tools.num_blocks, "SetProgressNumBlocks") && lookup(g_tools.level, "SetProgressBarLevel") &&
        lookup(g_tools.text, "SetProgressBarText") && lookup(g_tools.destroy, "DestroyProgressBar"))
        return 0;
    if (g_tools.module) plat::free_library(g_tools.module);
    g_tools = ToolsLibrary{};
    return -1;
}

int TOOLS_unload() {
    if (g_tools.module) plat::free_library(g_tools.module);
    g_tools = ToolsLibrary{};
    return 0;
}

int TOOLS_meter_start(const char* title) {
    if (TOOLS_load() != 0) {
        log_note("Unable to load the agent tools DLL");
        return -1;
    }
    if (debug_trace()) log_note("Calling TOOLS library: TOOLS_meter_start");
    g_tools.window = g_tools.create(title);
    if (!g_tools.window) {
        log_note("Unable to create meter dialog");
        return -1;
    }
    return 0;
}

int TOOLS_meter_update(int percent) {
    bool complete = percent == -1;
    int shown = complete ? 100 : percent;
    if (debug_trace()) {
        log_note("Calling TOOLS library: TOOLS_meter_update");
        log_note("Percent Complete: " + std::to_string(shown));
    }
    std::string text = complete ? std::string(kCompleteText) : "Percent Complete: " + std::to_string(percent) + "%";
    // A full bar is sent as 102: at 100 the last block stays dark.
    int level = shown == 100 ? 102 : shown;
    if (g_tools.window) {
        g_tools.text(text.c_str());
        g_tools.level(level);
    }
    return 0;
}

int TOOLS_meter_close() {
    if (debug_trace()) log_note("Calling TOOLS library: TOOLS_meter_close");
    if (g_tools.window) g_tools.destroy();
    g_tools.window = nullptr;
    TOOLS_unload();
    return 0;
}
