// Loading libraries by their Windows names (LoadLibrary, GetProcAddress).
// "GAUGEBAR.DLL" is the shared object "libgaugebar.so": looked for in the
// executable's own folder, then beside the shared object that asks, then by
// the dynamic linker's usual search (installed programs carry the run path
// $ORIGIN/../lib/kve). A name with a folder in it is a path text, mapped
// through the drive mapping. Exports keep their names; an export by ordinal n
// is the symbol kve_ordinal_<n>.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// "GAUGEBAR.DLL" -> "libgaugebar.so", "tcp" -> "libtcp.so"; a name that
// already ends in ".so" is kept.
std::string library_file_name(std::string_view dll_name);

// Loads a library; nullptr with the last error set (126: not found or not
// loadable). The caller is found from the return address, so "beside the
// shared object that asks" means the object that called load_library.
void* load_library(std::string_view name);

// An export by name, or nullptr (last error 127).
void* library_symbol(void* library, std::string_view name);

// An export by ordinal (kve_ordinal_<n>), or nullptr (last error 127).
void* library_ordinal(void* library, unsigned ordinal);

// The loaded library that holds address (the module handle a library's entry
// point is given), or nullptr when it lies in the program itself or nowhere.
// The handle is not counted: it stays valid while that library is loaded.
void* library_of(const void* address);

// Releases a library loaded by load_library; false on failure.
bool free_library(void* library);

}  // namespace plat
