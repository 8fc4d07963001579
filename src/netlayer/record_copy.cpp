// Self-contained copies of look-up records: each block holds the record and
// the texts, lists and addresses its pointers point at. Nothing is written
// past the block's published size: a name is cut, an alias or address that
// does not fit whole is left out.
#include <cstring>
#include <string_view>

#include "binding.h"
#include "globals.h"

namespace netlayer {

namespace {

template <size_t N>
char* CopyName(char (&field)[N], const char* text) {
    std::string_view s = text ? std::string_view(text, strnlen(text, N - 1)) : std::string_view("");
    memcpy(field, s.data(), s.size());
    field[s.size()] = '\0';
    return field;
}

// Up to ZKN_COPY_ALIASES aliases, packed into texts; the list ends with NULL.
template <size_t N>
char** CopyAliases(char* (&list)[ZKN_COPY_ALIASES + 1], char (&texts)[N], char* const* src) {
    size_t used = 0, count = 0;
    for (size_t i = 0; src && src[i] && count < ZKN_COPY_ALIASES; ++i) {
        size_t n = strnlen(src[i], N) + 1;
        if (used + n > N) continue;
        memcpy(texts + used, src[i], n - 1);
        texts[used + n - 1] = '\0';
        list[count++] = texts + used;
        used += n;
    }
    list[count] = nullptr;
    return list;
}

bool HostLayout(int family) { return family == 2 || family == 6 || family == 17; }

}  // namespace

}  // namespace netlayer

using namespace netlayer;

extern "C" void CopyHostent(void* block, const zkn_hostent* src) {
    if (!block || !src) return;
    ThreadRegistration* r = CurrentRegistration();
    if (!r) return;
    if (!HostLayout(r->record->netData.family)) {
        // The node record of a DECnet network: its name, then the two address bytes.
        auto* copy = static_cast<zkn_nodeent_copy*>(block);
        auto* node = reinterpret_cast<const zkn_nodeent*>(src);
        memset(copy, 0, sizeof *copy);
        char name[ZKN_COPY_NAME];
        CopyName(name, node->n_name);
        size_t n = strlen(name) + 1;
        memcpy(copy->nameAndAddress, name, n);
        if (node->n_addr) memcpy(copy->nameAndAddress + n, node->n_addr, 2);
        copy->node.n_name = copy->nameAndAddress;
        copy->node.n_addrtype = node->n_addrtype;
        copy->node.n_length = 2;
        copy->node.n_addr = copy->nameAndAddress + n;
        return;
    }
    auto* copy = static_cast<zkn_hostent_copy*>(block);
    memset(copy, 0, sizeof *copy);
    copy->host.h_name = CopyName(copy->name, src->h_name);
    copy->host.h_aliases = CopyAliases(copy->aliases, copy->aliasTexts, src->h_aliases);
    copy->host.h_addrtype = src->h_addrtype;
    copy->host.h_length = src->h_length;
    copy->host.h_addr_list = copy->addresses;
    // A longer address fits no slot: none is copied.
    size_t count = 0;
    if (src->h_length >= 0 && src->h_length <= ZKN_COPY_ADDRESS_BYTES)
        for (size_t i = 0; src->h_addr_list && src->h_addr_list[i] && count < ZKN_COPY_ADDRESSES; ++i) {
            memcpy(copy->addressBytes[count], src->h_addr_list[i], size_t(src->h_length));
            copy->addresses[count] = copy->addressBytes[count];
            ++count;
        }
    copy->addresses[count] = nullptr;
}

extern "C" void CopyProtoent(void* block, const zkn_protoent* src) {
    if (!block || !src) return;
    auto* copy = static_cast<zkn_protoent_copy*>(block);
    memset(copy, 0, sizeof *copy);
    copy->proto.p_name = CopyName(copy->name, src->p_name);
    copy->proto.p_aliases = CopyAliases(copy->aliases, copy->aliasTexts, src->p_aliases);
    copy->proto.p_proto = src->p_proto;
}

extern "C" void CopyServent(void* block, const zkn_servent* src) {
    if (!block || !src) return;
    auto* copy = static_cast<zkn_servent_copy*>(block);
    memset(copy, 0, sizeof *copy);
    copy->serv.s_name = CopyName(copy->name, src->s_name);
    copy->serv.s_aliases = CopyAliases(copy->aliases, copy->aliasTexts, src->s_aliases);
    copy->serv.s_port = src->s_port;
    copy->serv.s_proto = CopyName(copy->proto, src->s_proto);
}
