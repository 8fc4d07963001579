// The requesting side of the agent protocol: one routine per request that
// builds it, sends it on a connection, waits for the answer and turns it into
// a result. A send or receive failure is logged and gives -1; the stream
// position is then lost and the caller ends the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/log_levels.h"
#include "agent/base/strvec.h"
#include "agent/conn/connection.h"
#include "agent/wire/sysinfo.h"

// Connects to the agent at host:port, introducing this side as client_name,
// and follows one redirect answer. nullptr when no connection came about; why
// the agent was not reached is logged at unreachable_level (connect.h).
connection_record* cli_connect(const std::string& host, int port, const std::string& client_name,
                               connect_limit limit = {}, int unreachable_level = LOG_WARNING);

// Run a program on the peer: program may be null (the empty text is sent);
// the first word of args stands for the program and is not passed to it.
// The program's result, or -1 (refused, not started, or no answer).
int cli_execute(connection_record* c, const char* program, std::string_view args);
int cli_execute_async(connection_record* c, const char* program, std::string_view args);
// Waits for the answer at most `seconds` (0 or fewer: without a bound, as
// the peer then sets no limit on the program either).
int cli_execute_timed(connection_record* c, const char* program, std::string_view args, int seconds);

// One request per name of the null-ended list. errors (optional, one slot
// per name) gets 0 for a name the peer removed, else the peer's error. The
// number of names removed; the count so far when the connection fails.
int cli_remove(connection_record* c, const char* const* names, int32_t* errors);
// Writes each first text with the second into the peer's log; errors is
// required. The number of texts the peer took.
int cli_log_message(connection_record* c, std::string_view second, const char* const* firsts, int32_t* errors);

// A file's status as the peer reports it.
struct cli_file_status {
    uint32_t mode = 0;  // 16 bits
    uint32_t size = 0;
    uint32_t atime = 0, mtime = 0, ctime = 0;
};
// 0, or -1 with the last error set to the peer's error. The status is filled
// from the answer either way.
int cli_stat(connection_record* c, std::string_view path, cli_file_status& out);
// Replaces the owner bits of mask by new_bits (owner read 0400, write 0200,
// execute 0100). 0, or -1 with the peer's error as the last error.
int cli_chmod(connection_record* c, std::string_view path, int32_t new_bits, int32_t mask);
int cli_mkdir(connection_record* c, std::string_view path);
// value: the answer's size (-1 until an answer came).
int cli_ping(connection_record* c, std::string_view text, int32_t& value);
// A name in the peer's TEMP directory that does not exist yet ("" on failure).
int cli_temp_name(connection_record* c, std::string& name, int32_t value);
// The entries of a directory: "name=<DIR>" or "name=size", split at blanks.
int cli_dir_list(connection_record* c, std::string_view directory, strvec& out);
// The peer's machine identifier, or its placeholder text ("" on failure).
int cli_get_machine_id(connection_record* c, std::string& out);
int cli_set_client_object_id(connection_record* c, std::string_view id);
// A request that carries nothing but its code (9, 13, 21, 33).
int cli_simple_request(connection_record* c, int32_t code);
// The peer's machine description, decoded by its host type's rule.
int sock_get_system_info(connection_record* c, platform_info& out);
