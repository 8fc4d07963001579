/*
 * Resets the calling thread's error values, then the log, cooperative-thread and tool-library
 * state it holds.
 */
#include "agent/base/fresh_thread.h"

#include <cerrno>

#include "agent/base/log.h"
#include "agent/base/thr.h"
#include "platform/error.h"
#include "toollib/toollib.h"

void fresh_thread_state() {
    plat::set_last_error(0);
    errno = 0;
    log_literals_reset();
    thr_reset();
    tool_filter_reset();
}
