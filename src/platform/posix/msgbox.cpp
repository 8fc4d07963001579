/*
 * Writes the caption and text as one line to standard error and answers without asking anyone:
 * KVE_MSGBOX_ANSWER may pick OK, or Cancel when the box offers it.
 */
#include "platform/msgbox.h"

#include <strings.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace plat {

int message_box(std::string_view text, std::string_view caption, unsigned type) {
    std::string line(caption);
    line += ": ";
    line += text;
    line += '\n';
    // One write, so that lines of boxes from several threads never mix.
    for (size_t done = 0; done < line.size();) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // Only an MB_OKCANCEL button set offers Cancel, and then it is the default answer.
    bool cancel_offered = (type & 0xF) == MB_OKCANCEL;
    auto answer = env_get("KVE_MSGBOX_ANSWER");
    if (answer && strcasecmp(answer->c_str(), "OK") == 0) return IDOK;
    if (answer && cancel_offered && strcasecmp(answer->c_str(), "Cancel") == 0) return IDCANCEL;
    return cancel_offered ? IDCANCEL : IDOK;
}

}  // namespace plat
