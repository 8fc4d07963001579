// The machine identifier: 20 symbols and 8 hexadecimal digits of their sum,
// made once per machine, kept in the identifier file and copied into the
// configuration file at every start.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct config_record;
struct cfg_key;

inline constexpr std::size_t MID_LENGTH = 28;       // the identifier
inline constexpr std::size_t MID_FILE_LENGTH = 55;  // identifier, "\n[", 24-character date, "]"

// Establishes the identifier and records it as "MachineID" in the
// configuration file: written at once, or with start_keys added to them, for
// the start to write with its other keys (cfg_set_each_key).
int misc_machine_id(config_record* cfg, std::vector<cfg_key>* start_keys = nullptr);
int mid_generate(std::string& out);
int mid_verify(std::string_view text);
int mid_read_file(const config_record* cfg, std::string& out);
int mid_write_file(const config_record* cfg, std::string_view id);
int32_t mid_seed();
void mid_checksum(std::string& text);

// Where mid_generate and mid_write_file take their inputs from; an empty
// function means the real source (mid_seed, the clock, the machine's
// description). Tests set them to reproduce an identifier exactly.
struct mid_sources {
    std::function<int32_t()> seed;
    std::function<std::time_t()> clock;
    std::function<uint32_t()> hardware_sum;
};
void mid_set_sources(mid_sources sources);
