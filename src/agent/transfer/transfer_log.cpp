/*
 * Writes a file transfer's log lines through agent_log, passing message numbers and their texts. A
 * start line carries an operation text, the two names and one word per flag group set. The
 * statistics lines give the counters, then the elapsed whole seconds.
 */
#include "agent/transfer/transfer_log.h"

#include <climits>
#include <cmath>
#include <string>

#include "agent/base/log.h"

namespace {

std::string text_of(int msgno) { return log_message_text(msgno); }

// Gives an empty string when no bit of mask is set, so each flag keeps its place in the message
// arguments.
std::string flag_word(int flags, int mask, int msgno) { return (flags & mask) ? text_of(msgno) : std::string(); }

// Non-finite values give 0 and out-of-range ones clamp, so 3e9 gives INT_MAX; otherwise it
// truncates toward zero, so 2.9 gives 2.
int seconds_int(double s) {
    if (!std::isfinite(s)) return 0;
    if (s >= 2147483647.0) return INT_MAX;
    if (s <= -2147483648.0) return INT_MIN;
    return int(s);
}

void log_start(int msgno, int op, int first, int second, int flags) {
    agent_log(LOG_EVENT, msgno, text_of(op), text_of(first), text_of(second), flag_word(flags, 0x1, 782),
              flag_word(flags, 0x2, 783), flag_word(flags, 0x10, 784), flag_word(flags, 0x1E0, 785),
              flag_word(flags, 0x20, 786), flag_word(flags, 0x40, 787), flag_word(flags, 0x80, 788));
}

}  // namespace

void log_send_start(int msg_x, int msg_y, int flags) { log_start(789, 1280, msg_x, msg_y, flags); }

// A receive passes the names in the other order, msg_y first, as log_recv_stats also does.
void log_recv_start(int msg_x, int msg_y, int flags) { log_start(893, 1281, msg_y, msg_x, flags); }

void log_send_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags) {
    agent_log(LOG_NOTE, 790, text_of(1280), text_of(msg_x), text_of(msg_y));
    // The counter lines are left out when any bit of 0x1F0 is set.
    if (!(flags & 0x1F0)) {
        agent_log(LOG_NOTE, 791, tc.file_bytes_read);
        agent_log(LOG_NOTE, 793, tc.bytes_sent, tc.data_bytes_sent, tc.messages_sent);
        agent_log(LOG_NOTE, 794, tc.bytes_received, tc.data_bytes_received, tc.messages_received);
    }
    agent_log(LOG_EVENT, 795, seconds_int(seconds));
}

void log_recv_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags) {
    agent_log(LOG_NOTE, 775, text_of(1281), text_of(msg_y), text_of(msg_x));
    if (!(flags & 0x1F0)) {
        agent_log(LOG_NOTE, 793, tc.bytes_sent, tc.data_bytes_sent, tc.messages_sent);
        agent_log(LOG_NOTE, 794, tc.bytes_received, tc.data_bytes_received, tc.messages_received);
        agent_log(LOG_NOTE, 792, tc.file_bytes_written);
    }
    agent_log(LOG_EVENT, 795, seconds_int(seconds));
}
