/*
 * Hands the shut-down or restart to the platform; a refusal is logged with the platform's last
 * error.
 */
#include "agent/machine/shutdown.h"

#include "agent/base/log.h"
#include "platform/error.h"
#include "platform/shutdown.h"

namespace {

constexpr int MSG_SHUTDOWN_FAILED = 564;

}  // namespace

int mp_shutdown_system(int reboot) {
    if (plat::system_shutdown(reboot != 0)) return 1;
    log_error(int(plat::last_error()), MSG_SHUTDOWN_FAILED);
    return 0;
}
