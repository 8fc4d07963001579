// The framing and the block layer fail a channel the same way: the reason is
// kept on the channel for ioch_error, and the call answers -1.
#pragma once

#include "package/channel/ioch.h"

inline int ioch_fail(ioch* ch, int error) {
    ch->error = error;
    return -1;
}
