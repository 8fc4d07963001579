#include "argfile.h"

#include "platform/file.h"

int open_argument_file(std::string_view arg) {
    if (is_file_argument(arg)) arg.remove_prefix(1);
    return plat::file_open(arg, plat::OPEN_READ);
}
