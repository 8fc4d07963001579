// The progress meter's counters, in config_record: bytes expected (set from a
// package's block header; 0 = nothing is metered) and bytes received (every
// socket receive adds to it), and whether the transfer being metered is
// complete. Safe from any thread.
#pragma once

#include <cstdint>

void misc_add_received(int32_t bytes);
void misc_set_expected(int32_t size, int compressed);
void misc_transfer_done();
void misc_reset_received();
void misc_reset_expected();
// Set by misc_transfer_done, cleared by a new expected size and by the meter
// once it has shown the end.
bool misc_transfer_complete();
void misc_clear_transfer_complete();
