// The DDE messages between windows of the process. A conversation starts with
// WM_DDE_INITIATE (sent; lparam: application atom low, topic atom high), is
// answered by WM_DDE_ACK from the server's window, carries commands in
// WM_DDE_EXECUTE (posted; lparam: a global memory handle holding the command
// text) each acknowledged by WM_DDE_ACK (lparam: status low, the handle
// high), and ends with WM_DDE_TERMINATE from each side.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace plat {

inline constexpr uint32_t WM_DDE_INITIATE = 0x03E0;
inline constexpr uint32_t WM_DDE_TERMINATE = 0x03E1;
inline constexpr uint32_t WM_DDE_ACK = 0x03E4;
inline constexpr uint32_t WM_DDE_EXECUTE = 0x03E8;

// Status bit of an acknowledgement: the command was carried out.
inline constexpr uint32_t DDE_FACK = 0x8000;

// The two halves of a DDE lparam.
constexpr LPARAM pack_dde_lparam(uint32_t low, uint32_t high) {
    return LPARAM((uint64_t(high) << 32) | low);
}
constexpr uint32_t dde_low(LPARAM lparam) { return uint32_t(uint64_t(lparam)); }
constexpr uint32_t dde_high(LPARAM lparam) { return uint32_t(uint64_t(lparam) >> 32); }

}  // namespace plat
