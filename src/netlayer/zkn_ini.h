// The networks of "zkn.ini": one network's data (GetNetData) and the key
// list that both enumerations walk.
#pragma once

#include "netlayer.h"

namespace netlayer {

// The size of the key-list block: names ended by a zero, the list by an
// empty name, so the names with their zeros fill at most 540 bytes.
inline constexpr int kKeyListSize = 541;

// Fills out for one net key: 1 (DLL module) or 2 (TSR module) for a usable
// network, else ERR_NO_NETKEY, ERR_BAD_DLLMODULE, ERR_BAD_NETINTERFACE or
// ERR_NO_NETMODULE.
int GetNetData(const char* netkey, NetData* out);

// The key names of [zkn-transports] as read at the first call of the
// process; nullptr when no memory could be had.
const char* KeyList();

}  // namespace netlayer
