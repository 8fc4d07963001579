// What the socket layer's tests share: a temporary C: drive holding zkn.ini
// and copies of the fixture modules, and the driver program that runs the
// layer in a fresh process.
#pragma once

#include <string>
#include <string_view>

#include "netlayer.h"
#include "test_env.h"
#include "tool_runner.h"

// An export of the library loaded into the test process: NL(_socket)(...).
#define NL(name) (*nltest::Export<decltype(name)>(#name))

namespace nltest {

class NetDrive {
public:
    NetDrive() = default;
    // Writes C:\WINNT\zkn.ini.
    void Ini(std::string_view text);
    std::string IniText() const;
    // Copies the fixture module lib<fixture>.so to C:\ZKN\<name> and returns
    // that path text, as zkn.ini names it.
    std::string Module(std::string_view fixture, std::string_view name);
    // The native path of a path text on the drive ("C:\ZKN\X" -> root/ZKN/X).
    std::string Native(std::string_view path_text) const;
    // The trace file C:\NETLAYER.TXT ("" when missing).
    std::string Trace() const;
    // Runs the driver on the script (commands one per line).
    kvetest::ToolResult Run(std::string_view script, const kvetest::EnvChanges& env = {}) const;
    const kvetest::TempDrive& drive() const { return c_; }

private:
    kvetest::TempDrive c_{'C'};
};

// A [<key>-transport] section for a DLL network with that module, and more
// lines after it.
std::string Network(std::string_view key, std::string_view module, std::string_view more = "");

// The path of the built libnetlayer.so.
std::string LibraryPath();

// libnetlayer.so loaded into the test process (once), and one of its exports.
void* Library();
void* ExportAddress(const char* name);
template <class F>
F* Export(const char* name) {
    return reinterpret_cast<F*>(ExportAddress(name));
}

// The log file a fixture module appends its calls to (ZKNFIX_LOG), whole or
// only the lines that begin with prefix.
std::string CallsLog(const NetDrive& drive);
std::string CallsLog(const NetDrive& drive, std::string_view prefix);

}  // namespace nltest
