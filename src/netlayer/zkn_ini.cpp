/*
 * Reads the networks listed in the ini file. GetNetData looks a key up in [zkn-transports], then
 * checks and copies the fields of its "<key>-transport" section into a NetData, cutting each field
 * to fit. KeyList reads the key names once into a cached block under the library lock, and both
 * enumerations walk that block, calling GetNetData for each name. EnumTransports passes the usable
 * networks to a callback, while EnumZKNNets fills a fixed array.
 */
#include "zkn_ini.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>

#include "globals.h"
#include "platform/profile.h"

namespace netlayer {

namespace {

// Copies a text into a fixed field, cut to leave room for its zero.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::string Read(const std::string& section, const char* key, const char* def, size_t size) {
    return plat::get_private_profile_string(section, key, def, size, kZknIni);
}

// A description in quotes ends at the next quote.
std::string_view Description(std::string_view value) {
    // A value without a leading quote is the whole description; with one, the text after the
    // closing quote is dropped, and a value with no closing quote keeps all that follows the
    // opening one.
    if (value.empty() || value.front() != '"') return value;
    value.remove_prefix(1);
    return value.substr(0, value.find('"'));
}

// The name is compared, ignoring case, with entries 800 to 818. The result is the entry's distance
// from 800, so a match with 805 gives 5, and a name that matches none gives 2.
int FamilyNumber(const std::string& name) {
    for (unsigned id = 800; id <= 818; ++id)
        if (HasZknString(id) && strcasecmp(ZknString(id).c_str(), name.c_str()) == 0) return int(id - 800);
    return 2;
}

char* g_keyList = nullptr;

}  // namespace

int GetNetData(const char* netkey, NetData* out) {
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(40, 0, nullptr);
    *out = NetData{};
    out->type = ERR_NO_NETMODULE;
    std::string key = netkey ? netkey : "";
    // A longer key would fit neither the key field nor a section name: it is
    // refused, never cut to another network's key.
    std::string value;
    // An empty or overlong key skips the read, so value stays empty and the result below is
    // ERR_NO_NETKEY.
    if (!key.empty() && key.size() <= ZKN_NETKEY_MAX) value = Read("zkn-transports", key.c_str(), "", 40);
    if (calls) {
        ZKNTrace(41, 0, key.c_str());
        ZKNTrace(42, 0, value.c_str());
    }
    int result;
    std::string section = key + "-transport";
    if (value.empty()) {
        result = ERR_NO_NETKEY;
    } else if (strcasecmp(Read(section, "dllmodule", "", 14).c_str(), "NETLAYER.DLL") != 0) {
        result = ERR_BAD_DLLMODULE;
    } else {
        CopyField(out->netKey, key);
        CopyField(out->description, Description(value));
        CopyField(out->netmodule, Read(section, "netmodule", "", 80));
        if (!out->netmodule[0]) {
            result = ERR_NO_NETMODULE;
        } else {
            CopyField(out->private_, Read(section, "private", "", 80));
            std::string kind = Read(section, "netinterface", "", 80);
            result = strcasecmp(kind.c_str(), "DLL") == 0   ? ZKN_TYPE_DLL
                     : strcasecmp(kind.c_str(), "TSR") == 0 ? ZKN_TYPE_TSR
                                                            : ERR_BAD_NETINTERFACE;
            // Every failure before this point leaves type at ERR_NO_NETMODULE; only here does it
            // follow the interface check.
            out->type = result;
            CopyField(out->mappingDLL, Read(section, "mappingDLL", "", 80));
            out->family = FamilyNumber(Read(section, "family", "AF_INET", 81));
        }
    }
    if (calls) {
        ZKNTrace(43, 0, out->netKey);
        ZKNTrace(44, 0, out->description);
        ZKNTrace(45, 0, out->netmodule);
        ZKNTrace(46, 0, out->private_);
        ZKNTrace(47, out->type, nullptr);
        ZKNTraceExit(49, result, 0);
    }
    return result;
}

// Built once and kept for the process. A failed allocation is not stored, so a later call tries
// again.
const char* KeyList() {
    std::lock_guard guard(Lock());
    if (g_keyList) return g_keyList;
    g_keyList = new (std::nothrow) char[kKeyListSize]();
    if (!g_keyList) {
        if (Tracing(TRACE_ERRORS)) ZKNTraceExit(7, -1, -1);
        return nullptr;
    }
    // A name that does not fit whole is left out: a cut name would be another key.
    size_t used = 0;
    for (const auto& name : plat::get_private_profile_keys("zkn-transports", kZknIni)) {
        // The block is zeroed and at most 540 bytes are filled, so a 0 always follows the last
        // name and ends the list. With 530 bytes used, a 10-character name needs 541 and is
        // skipped, but a later name of up to 9 characters still fits.
        if (name.empty() || used + name.size() + 1 > size_t(kKeyListSize) - 1) continue;
        memcpy(g_keyList + used, name.c_str(), name.size() + 1);
        used += name.size() + 1;
    }
    return g_keyList;
}

}  // namespace netlayer

using namespace netlayer;

extern "C" int EnumTransports(ZKNEnumProc callback, int family) {
    if (!callback) return -1;
    InitLibraryGlobals();
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(15, 0, LibraryVersion());
        ZKNTrace(16, kKeyListSize, nullptr);
    }
    const char* keys = KeyList();
    if (!keys) return -1;
    int result = -1;
    // Stops at the list's empty name or when the callback returns 0. The result is -1 when no
    // usable network matched family (0 matches any); otherwise it is the callback's last return.
    for (const char* key = keys; *key && result != 0; key += strlen(key) + 1) {
        NetData data;
        if (GetNetData(key, &data) > 0 && (family == 0 || data.family == family))
            result = callback(&data, data.description, data.family, data.mappingDLL[0] ? 1 : 0);
    }
    return result;
}

extern "C" int EnumZKNNets(NetEntry* buffer) {
    if (!buffer) return -1;
    InitLibraryGlobals();
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(15, 0, LibraryVersion());
    // All ZKN_MAX_NETS entries are cleared, so the caller's array must hold that many; a key that
    // is not usable takes no slot.
    memset(buffer, 0, sizeof(NetEntry) * ZKN_MAX_NETS);
    if (calls) ZKNTrace(16, kKeyListSize, nullptr);
    const char* keys = KeyList();
    if (!keys) return -1;
    int count = 0;
    for (const char* key = keys; *key && count < ZKN_MAX_NETS; key += strlen(key) + 1) {
        NetData data;
        if (GetNetData(key, &data) <= 0) continue;
        CopyField(buffer[count].netKey, key);
        CopyField(buffer[count].description, data.description);
        if (calls) {
            ZKNTrace(17, 0, buffer[count].netKey);
            ZKNTrace(18, 0, buffer[count].description);
        }
        ++count;
    }
    if (calls) ZKNTraceExit(19, count, 0);
    return count;
}
