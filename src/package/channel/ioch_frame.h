// The byte reader of the framing: inline for the word reader, which takes
// its text one byte at a time; the rest of the framing is declared in ioch.h.
#pragma once

#include "package/channel/ioch.h"

// Reads the next block and returns its first byte; the slow half of ioch_getc.
int ioch_getc_refill(ioch* ch);
// The next byte as 0..255; -1 only at the end of the data or on an error
// (ioch_error tells which).
inline int ioch_getc(ioch* ch) {
    if (ch->block_left > 0) {
        --ch->block_left;
        return *ch->block_cursor++;
    }
    return ioch_getc_refill(ch);
}
// Gives back the byte ioch_getc just returned (one byte at most).
inline void ioch_ungetc(ioch* ch) {
    --ch->block_cursor;
    ++ch->block_left;
}
