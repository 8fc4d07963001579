// Packages on the move: the two sides of a package file transfer (flag 0x10),
// in which the package travels on a stream of its own whose handle the
// announcement carries. The file transfer below reaches them through the
// package road that packages_install_engine_hooks hands it; the request codes
// of the package-stream requests are in agent/wire/message.h.
#pragma once

#include <cstdint>
#include <string>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

// Sending side (cmd_send_file with flag 0x10): builds the package from the
// definition text in source (nullptr: standard input) and writes it to a new
// stream whose handle travels in the announcement req, then waits for the
// receiver's answer. 0, or -1 when the build or the receiver failed; a
// failure before the announcement answers the request being served, and a
// stream whose build failed is closed without its end mark, so the receiver
// never takes the part it got for a whole package.
int fpstream_send(connection_record* c, request_record& req, const char* source, uint32_t flags);

// Receiving side (cmd_recv_file with flag 0x10): opens the stream named by
// handle and installs the package from it, running its scripts and commit.
// 0 only when the install's status is 0, else -1.
int fpstream_recv_install(const char* handle);

// A package operation's log text in the agent's log, between the lines that
// open and close it: each of its lines a message of its own.
void fpstream_log_text(const std::string& text);
