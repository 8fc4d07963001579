/*
 * Loads shared libraries by Windows-style or native names and finds their symbols, setting the
 * last error on each failure. load_library searches for a bare name through load_from,
 * library_symbol looks names up in a dlopen handle, and free_library drops the handle.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/error.h"
#include "platform/path.h"

namespace plat {

namespace {

constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

std::string folder_of(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string executable_folder() {
    std::string buf(4096, '\0');
    // readlink writes no terminator, so n is the path length; 0 or an error leaves the folder
    // empty and the executable's folder is then skipped.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(size_t(n));
    return folder_of(buf);
}

void* open_file(const std::string& path) {
    if (path.empty() || access(path.c_str(), F_OK) != 0) return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* load_from(std::string_view name, const void* caller) {
    // A name containing '/', '\\' or ':' is a path: it is converted to a native path and opened
    // only there, with no search.
    bool has_folder = name.find_first_of("/\\:") != std::string_view::npos;
    if (has_folder) {
        auto native = native_target(name);
        return native ? open_file(*native) : nullptr;
    }
    std::string file = library_file_name(name);
    std::string exe_dir = executable_folder();
    // Search order: the executable's folder, then the folder of the module holding the caller,
    // then dlopen's default search for the bare file name.
    if (void* h = exe_dir.empty() ? nullptr : open_file(exe_dir + "/" + file)) return h;
    Dl_info info{};
    if (caller && dladdr(caller, &info) && info.dli_fname) {
        std::string dir = folder_of(info.dli_fname);
        // The caller's folder is skipped when it is the executable's, which was already tried.
        if (!dir.empty() && dir != exe_dir)
            if (void* h = open_file(dir + "/" + file)) return h;
    }
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::string library_file_name(std::string_view dll_name) {
    std::string base(dll_name);
    // Examples: "libz.so" is kept as is, "Foo.DLL" becomes "libfoo.so", and "bar" becomes
    // "libbar.so".
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, ".so") == 0) return base;
    if (base.size() >= 4) {
        std::string ext = base.substr(base.size() - 4);
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".dll") base.resize(base.size() - 4);
    }
    for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "lib" + base + ".so";
}

// noinline keeps the return address that of load_library's own caller, whose module folder
// load_from then searches.
__attribute__((noinline)) void* load_library(std::string_view name) {
    void* h = load_from(name, __builtin_return_address(0));
    if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
    return h;
}

void* library_symbol(void* library, std::string_view name) {
    void* p = library ? dlsym(library, std::string(name).c_str()) : nullptr;
    if (!p) set_last_error(ERROR_PROC_NOT_FOUND);
    return p;
}

void* library_ordinal(void* library, unsigned ordinal) {
    // An ordinal is looked up as an exported name: ordinal 7 becomes "kve_ordinal_7".
    return library_symbol(library, "kve_ordinal_" + std::to_string(ordinal));
}

void* library_of(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return nullptr;
    // RTLD_NOLOAD returns a handle only for a library that is already loaded; it loads nothing.
    void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // dlopen counted one more use of a library that is loaded anyway.
    if (h) dlclose(h);
    return h;
}

bool free_library(void* library) { return library && dlclose(library) == 0; }

}  // namespace plat
