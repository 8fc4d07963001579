#include "platform/posix/name_set.h"

#include <cstring>

#include "platform/ascii.h"

namespace plat::detail {

uint64_t NameSet::folded_hash(std::string_view name) {
    // FNV-1a over the folded bytes.
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name) {
        h ^= static_cast<unsigned char>(ascii_lower(c));
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {

constexpr uint64_t kOffsetBits = 0xffffffffull;

uint64_t slot_of(uint64_t hash, std::size_t offset) { return (hash & ~kOffsetBits) | uint64_t(offset + 1); }

}  // namespace

std::string_view NameSet::at(uint64_t slot) const {
    const char* p = text_.data() + ((slot & kOffsetBits) - 1);
    return std::string_view(p, std::strlen(p));
}

std::size_t NameSet::probe(std::string_view name, uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::size_t(hash) & mask;
    while (slots_[i] != 0 && (((slots_[i] ^ hash) & ~kOffsetBits) != 0 || !ascii_iequal(at(slots_[i]), name)))
        i = (i + 1) & mask;
    return i;
}

std::optional<std::string_view> NameSet::find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t i = probe(name, folded_hash(name));
    if (slots_[i] == 0) return std::nullopt;
    return at(slots_[i]);
}

void NameSet::grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    // Every name differs from the others: the first empty slot is its place.
    for (uint64_t s : old) {
        if (s == 0) continue;
        std::size_t i = std::size_t(folded_hash(at(s))) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void NameSet::add(std::string_view name) {
    // At most half full: a look-up for a new name, the usual one, stops
    // after a slot or two.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = folded_hash(name);
    const std::size_t i = probe(name, hash);
    if (slots_[i] != 0 && at(slots_[i]) <= name) return;
    if (slots_[i] == 0) ++count_;
    // Offsets fit: a set holds far less than 4 GiB of names.
    slots_[i] = slot_of(hash, text_.size());
    text_.append(name);
    text_.push_back('\0');
}

}  // namespace plat::detail
