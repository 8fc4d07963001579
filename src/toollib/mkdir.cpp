#include "platform/error.h"
#include "platform/file.h"
#include "toollib/toollib.h"

int tool_mkdir_p(std::string_view path, unsigned mode) {
    if (plat::make_dir(path, mode) == 0) return 0;
    if (plat::last_error() != plat::ERR_ALREADY_EXISTS) {
        tool_mkdir_parents(path, mode);
        if (plat::make_dir(path, mode) == 0) return 0;
    }
    // A name that exists already (as a directory or a file) counts as made.
    return plat::last_error() == plat::ERR_ALREADY_EXISTS ? 0 : -1;
}

int tool_mkdir_parents(std::string_view path, unsigned mode) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '\\' || path[i] == '/') plat::make_dir(path.substr(0, i), mode);
    }
    return 0;
}
