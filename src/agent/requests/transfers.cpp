/*
 * Hands both file transfer requests to the transfer layer, passing each request's flags through
 * unchanged.
 */
#include "agent/requests/transfers.h"

#include <string>

#include "agent/transfer/file_transfer.h"

int32_t fts_recv_file(connection_record* c, const request_record& r) { return cmd_recv_file(c, r, r.flags()); }

int32_t fts_send_file(connection_record* c, const request_record& r) {
    // Both paths from the request are passed on as owned strings.
    return cmd_send_file(c, std::string(r.path()), std::string(r.path2()), r.flags());
}
