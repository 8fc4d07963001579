#include "agent/requests/execute.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/strvec.h"
#include "agent/machine/program_run.h"
#include "agent/requests/answer.h"
#include "platform/error.h"

namespace {

constexpr int MSG_RUN_REFUSED = 563;

// Waiting mode of request 23: 1 start only; -n wait at most n seconds;
// 0 wait without a bound.
int execute_mode(std::string_view mode) {
    if (mode == "ASYNC") return 1;
    if (mode.substr(0, 5) != "TIMED") return 0;
    auto eq = mode.find('=');
    if (eq == std::string_view::npos) return 0;
    std::string_view digits = mode.substr(eq + 1);
    long long v = 0;
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char ch : digits) {
        if (ch < '0' || ch > '9') break;
        v = std::min<long long>(v * 10 + (ch - '0'), INT_MAX / 2);
    }
    // A limit of 0 or below is no limit; it never turns into a start-only run.
    if (negative || v == 0) return 0;
    return -int(v);
}

}  // namespace

int32_t srv_execute(connection_record* c, const request_record& r) {
    int mode = execute_mode(r.path2());
    strvec args;
    if (strvec_split(r.name(), args, " ") < 0) {
        // The peer still gets its answer: a refusal, with the error of the split.
        log_error(int(plat::last_error()), MSG_RUN_REFUSED);
        sock_reply(c, 0, 0);
        return 0;
    }
    // Entry 0 is never passed to the program: the peer puts its name there.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    if (argv.empty()) argv.push_back(nullptr);
    argv.push_back(nullptr);
    std::string program(r.path());
    int result = mode < 0 ? mp_run_program_timed(program.c_str(), nullptr, argv.data(), -mode + SRV_TIMED_GRACE_SECONDS)
                          : mp_run_program(program.c_str(), nullptr, argv.data(), mode);
    plat::set_last_error(uint32_t(result));
    sock_reply(c, result >= 0 ? 1 : 0, 0);
    return 0;
}
