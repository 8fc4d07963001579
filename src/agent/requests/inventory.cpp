#include "agent/requests/inventory.h"

#include <string>

#include "agent/base/config.h"
#include "agent/base/failure_level.h"
#include "agent/base/state.h"
#include "agent/machine/description.h"
#include "agent/machine/machine_id.h"
#include "agent/requests/answer.h"
#include "agent/wire/sysinfo.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

constexpr int OP_SYSINFO = 1311, OP_MACHINE_ID = 1345, OP_OBJECT_ID = 1346;

}  // namespace

int32_t srv_system_info(connection_record* c, const request_record&) {
    log_file_op(OP_SYSINFO, MSG_EMPTY, MSG_EMPTY);
    platform_info info;
    mp_platform_info(info);
    if (auto host = plat::net::host_name()) info.set_host_name(*host);
    agent_state* st = agent_state_get();
    info.host_type = st ? st->host_type : 4;
    info.version_major = 4;
    info.version_minor = 9;
    log_sysinfo(info);

    int sent = sock_send_msg(c, sysinfo_encode(info));
    log_op_done(OP_SYSINFO, MSG_EMPTY);
    return sent < 0 ? -1 : 0;
}

int32_t srv_get_machine_id(connection_record* c, const request_record& r) {
    request_record a = r;
    std::string id;
    config_record* cfg = config_get();
    std::string text;
    if (!cfg || mid_read_file(cfg, id) != 0) text = "<unknown>";
    else if (mid_verify(id) != 0) text = "<corrupt machine ID>";
    else text = id.substr(0, MID_LENGTH);
    a.set_name(text);
    a.set_ok(1);
    a.set_error(0);
    int result = echo(c, a);
    // Only the answer can fail: the peer's connection.
    if (result != 0) log_op_failed(OP_MACHINE_ID, result, lit0(a.name()), net_failure_level(int(c->wire.last_error)));
    else log_op_done(OP_MACHINE_ID, lit0(a.name()));
    return result;
}

int32_t srv_set_client_object_id(connection_record* c, const request_record& r) {
    request_record a = r;
    const std::string id(a.path());
    int result = 0;
    a.set_ok(1);
    config_record* cfg = config_get();
    // Refused before anything is written, so that ok 0 always means nothing
    // changed: longer than the configuration record keeps, or (refused by
    // the write itself) what the file would not read back as sent (a line
    // end, white space at the end, a reference to another key). Both keys
    // go in one replacement of the file: both change or neither. A refusal
    // is the server's doing, and so is a lock another program holds: a
    // warning that says why comes first (the write gives its own), and the
    // request's failure is a warning too. A write that failed on this
    // machine stays an error.
    int level = LOG_WARNING;
    if (!cfg) {
        result = -1;
        level = LOG_ERROR;
    } else if (id.size() > SRV_OBJECT_ID_MAX) {
        log_warning("Did not write NTClientObjectID, ClientObjectID into " + cfg->cfg_path + ": the identifier is " +
                    std::to_string(id.size()) + " bytes long, longer than the " + std::to_string(SRV_OBJECT_ID_MAX) +
                    " the agent keeps");
        result = -1;
    } else if (!cfg_set_client_object_id(cfg, id)) {
        const uint32_t e = plat::last_error();
        if (e != plat::ERR_LOCK_VIOLATION && e != plat::ERR_INVALID_PARAMETER) level = LOG_ERROR;
        result = -1;
    }
    if (result != 0) a.set_ok(0);
    a.set_error(result);
    if (echo(c, a) != 0) {
        if (result == 0) level = net_failure_level(int(c->wire.last_error));
        result = -1;
    }
    if (result != 0) log_op_failed(OP_OBJECT_ID, result, lit0(id), level);
    else log_op_done(OP_OBJECT_ID, lit0(id));
    return result;
}
