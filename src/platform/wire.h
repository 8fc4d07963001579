// The one codec through which every byte that travels or is stored passes: a
// Reader and a Writer over a span, with big-endian words of 16, 32 and 64
// bits, fixed-width texts and raw bytes. Neither ever reaches past its span:
// a call that wants more than is left fails, takes or writes nothing, and
// leaves the codec failed, so that a decoder checks ok() once at its end.
//
// A word may also travel in the sender's order, the order of the machine
// that writes it: older peers leave some fields unconverted, and the
// protocols that carry such fields name them where they decode them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace plat::wire {

enum class order { big, sender };

// A text field of fixed width as it travels: ended by a NUL inside its width
// (or by the width itself), the bytes after the NUL carried as they came.
template <std::size_t N>
struct fixed_text {
    static_assert(N > 0);
    std::array<char, N> bytes{};

    // Up to the first NUL, never past the width.
    std::string_view view() const {
        const auto end = std::find(bytes.begin(), bytes.end(), '\0');
        return std::string_view(bytes.data(), std::size_t(end - bytes.begin()));
    }
    // Cut to N-1 characters, the rest of the field zeroed.
    void assign(std::string_view text) {
        bytes.fill('\0');
        std::copy_n(text.begin(), std::min(text.size(), N - 1), bytes.begin());
    }
    // Ends the text at the field's last byte, whatever a sender put there.
    void end_at_last() { bytes[N - 1] = '\0'; }
    bool operator==(const fixed_text&) const = default;
};

namespace detail {
template <class U>
U load(const uint8_t* p, order o) {
    U v = 0;
    if (o == order::sender) {
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    for (std::size_t i = 0; i < sizeof(U); ++i) v = U(v << 8 | p[i]);
    return v;
}
template <class U>
void store(uint8_t* p, U v, order o) {
    if (o == order::sender) {
        std::memcpy(p, &v, sizeof v);
        return;
    }
    for (std::size_t i = sizeof(U); i-- > 0;) {
        p[i] = uint8_t(v);
        v = U(v >> 8);
    }
}
}  // namespace detail

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    uint8_t u8() { return word<uint8_t>(order::big); }
    uint16_t u16(order o = order::big) { return word<uint16_t>(o); }
    uint32_t u32(order o = order::big) { return word<uint32_t>(o); }
    uint64_t u64(order o = order::big) { return word<uint64_t>(o); }
    int32_t i32(order o = order::big) { return int32_t(u32(o)); }

    // The next n bytes as they are; empty when fewer are left.
    std::span<const uint8_t> bytes(std::size_t n) {
        const uint8_t* p = take(n);
        return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
    }
    template <std::size_t N>
    void bytes(std::array<uint8_t, N>& out) {
        if (const uint8_t* p = take(N)) std::memcpy(out.data(), p, N);
    }
    template <std::size_t N>
    void text(fixed_text<N>& out) {
        if (const uint8_t* p = take(N)) std::memcpy(out.bytes.data(), p, N);
    }
    // A text field of width n: up to its NUL, never past its width.
    std::string_view text(std::size_t n) {
        const uint8_t* p = take(n);
        if (!p) return {};
        const char* c = reinterpret_cast<const char*>(p);
        return std::string_view(c, std::size_t(std::find(c, c + n, '\0') - c));
    }
    void skip(std::size_t n) { take(n); }

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return in_.size() - pos_; }
    std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

private:
    const uint8_t* take(std::size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }
    template <class U>
    U word(order o) {
        const uint8_t* p = take(sizeof(U));
        return p ? detail::load<U>(p, o) : U(0);
    }

    std::span<const uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class Writer {
public:
    explicit Writer(std::span<uint8_t> out) : out_(out) {}

    void u8(uint8_t v) { word<uint8_t>(v, order::big); }
    void u16(uint16_t v, order o = order::big) { word<uint16_t>(v, o); }
    void u32(uint32_t v, order o = order::big) { word<uint32_t>(v, o); }
    void u64(uint64_t v, order o = order::big) { word<uint64_t>(v, o); }
    void i32(int32_t v, order o = order::big) { u32(uint32_t(v), o); }

    void bytes(std::span<const uint8_t> b) {
        if (uint8_t* p = take(b.size()); p && !b.empty()) std::memcpy(p, b.data(), b.size());
    }
    void bytes(std::string_view b) { bytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())); }
    template <std::size_t N>
    void text(const fixed_text<N>& t) {
        bytes(std::string_view(t.bytes.data(), N));
    }
    // A text field of width n: cut to n-1 characters, the rest zeroed.
    void text(std::string_view t, std::size_t n) {
        uint8_t* p = take(n);
        if (!p) return;
        const std::size_t k = std::min(t.size(), n ? n - 1 : 0);
        if (k) std::memcpy(p, t.data(), k);
        std::memset(p + k, 0, n - k);
    }
    void zeros(std::size_t n) {
        if (uint8_t* p = take(n); p && n) std::memset(p, 0, n);
    }

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return out_.size() - pos_; }
    std::span<uint8_t> written() const { return out_.first(pos_); }

private:
    uint8_t* take(std::size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return nullptr;
        }
        uint8_t* p = out_.data() + pos_;
        pos_ += n;
        return p;
    }
    template <class U>
    void word(U v, order o) {
        if (uint8_t* p = take(sizeof(U))) detail::store<U>(p, v, o);
    }

    std::span<uint8_t> out_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace plat::wire
