// The shared object's load and unload notifications, delivered to DllMain as
// the process attach and detach. Built into libnetlayer.so only, so that a
// program linking the static library is not given them.
#include "netlayer.h"
#include "platform/dynlib.h"

namespace {

__attribute__((constructor)) void Attach() {
    DllMain(plat::library_of(reinterpret_cast<const void*>(&DllMain)), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void Detach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

}  // namespace
