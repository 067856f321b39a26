// The compact JSON writer: messages and records as the link sends and stores them.
#include <qov/proto/codec.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "members.hpp"

namespace qov::proto {
namespace {

using detail::Desc;
using detail::is_optional;
using detail::is_vector;
using detail::Tag;

// Bytes that cannot be copied as they are: controls, '"', '\\' (1) and the start of a multi-byte
// UTF-8 sequence or a stray byte >= 0x80 (2), which is checked before it is copied.
constexpr std::array<std::uint8_t, 256> make_escape_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr auto escape_table = make_escape_table();

// Length of the well-formed UTF-8 sequence starting at p (Unicode table 3-7), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned c = p[0];
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Marks (high bit of each byte) the bytes of an 8-byte word that need more than a copy: controls,
// '"', '\\' and bytes >= 0x80. The lowest marked byte is always exact, which is all callers use.
inline std::uint64_t special_bytes(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (v - ones * 0x20) & ~v & highs;
    return (control | zero_bytes(v ^ (ones * '"')) | zero_bytes(v ^ (ones * '\\')) | v) & highs;
}

// Appends to a string through a raw cursor in its spare capacity: small appends are then a
// bounds check and a copy rather than a library call each. The string gets its final size when the
// writer goes away.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {
        const std::size_t used = out.size();
        resize_keeping(std::max(out.capacity(), used + 64));
        cur_ = begin_ + used;
    }
    ~Writer() { out_.resize(static_cast<std::size_t>(cur_ - begin_)); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void raw(std::string_view s) {
        reserve(s.size());
        std::memcpy(cur_, s.data(), s.size());
        cur_ += s.size();
    }
    void raw(char c) {
        reserve(1);
        *cur_++ = c;
    }

    // A JSON string. Text that is not well-formed UTF-8 (which no reader would accept) has each bad
    // byte replaced by U+FFFD, so that what is written can always be read back.
    void text(std::string_view s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* const end = p + s.size();
        // Words of 8 bytes are stored whole before the cursor moves past their clean prefix, hence
        // the slack of 8 beyond the text and its quotes.
        reserve(s.size() + 2 + 8);
        *cur_++ = '"';
        while (p < end) {
            if (end - p >= 8) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                std::memcpy(cur_, &v, 8);
                const std::uint64_t special = special_bytes(v);
                if (!special) {
                    p += 8;
                    cur_ += 8;
                    continue;
                }
                const int clean = std::countr_zero(special) / 8;
                p += clean;
                cur_ += clean;
            }
            const std::uint8_t kind = escape_table[*p];
            if (kind == 0) {
                *cur_++ = static_cast<char>(*p++);
                continue;
            }
            if (kind == 2) {
                if (const std::size_t n = utf8_sequence(p, end)) {
                    std::memcpy(cur_, p, n);
                    cur_ += n;
                    p += n;
                    continue;
                }
            }
            // Room for the longest replacement (6 bytes), the rest of the text, its quote and the slack.
            reserve(6 + static_cast<std::size_t>(end - p) + 1 + 8);
            if (kind == 2) {
                std::memcpy(cur_, "\xEF\xBF\xBD", 3);
                cur_ += 3;
            } else {
                escape(*p);
            }
            ++p;
        }
        *cur_++ = '"';
    }

    void number(std::uint64_t v) {
        reserve(20);
        cur_ = std::to_chars(cur_, cur_ + 20, v).ptr;
    }

    template <class S>
    void record(const S& s) {
        raw('{');
        members(s, false);
        raw('}');
    }

    template <class V>
    void message(const V& v) {
        std::visit(
            [&]<class S>(const S& s) {
                raw("{\"");
                raw(Tag<V>::name);
                raw("\":\"");
                raw(Desc<S>::word);
                raw('"');
                members(s, true);
                raw('}');
            },
            static_cast<const typename V::variant&>(v));
    }

private:
    // Needs 6 bytes of room.
    void escape(unsigned char c) {
        char short_form = 0;
        switch (c) {
            case '"': short_form = '"'; break;
            case '\\': short_form = '\\'; break;
            case '\b': short_form = 'b'; break;
            case '\f': short_form = 'f'; break;
            case '\n': short_form = 'n'; break;
            case '\r': short_form = 'r'; break;
            case '\t': short_form = 't'; break;
            default: break;
        }
        if (short_form) {
            *cur_++ = '\\';
            *cur_++ = short_form;
            return;
        }
        static constexpr char hex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        std::memcpy(cur_, u, sizeof u);
        cur_ += sizeof u;
    }

    [[gnu::always_inline]] void reserve(std::size_t n) {
        if (static_cast<std::size_t>(cap_ - cur_) < n) [[unlikely]]
            grow(n);
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(cur_ - begin_);
        resize_keeping(std::max(2 * out_.size(), used + n));
        cur_ = begin_ + used;
    }

    // Resizes without filling: every byte past the cursor is written before the writer is done.
    void resize_keeping(std::size_t size) {
        out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
        begin_ = out_.data();
        cap_ = begin_ + size;
    }

    template <class S>
    void members(const S& s, bool comma) {
        std::apply([&](const auto&... f) { (member(f.name, s.*(f.ptr), comma), ...); }, Desc<S>::fields);
    }

    template <class T>
    void member(std::string_view name, const T& v, bool& comma) {
        if constexpr (is_optional<T>::value) {
            if (!v) return;
        }
        if (comma) raw(',');
        comma = true;
        raw('"');
        raw(name);
        raw("\":");
        value(v);
    }

    template <class T>
    void value(const T& v) {
        if constexpr (is_optional<T>::value) {
            value(*v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
            raw(v ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<T, Direction>) {
            raw(v == Direction::In ? std::string_view("\"in\"") : std::string_view("\"out\""));
        } else if constexpr (std::is_integral_v<T>) {
            number(v);
        } else if constexpr (is_vector<T>::value) {
            raw('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) raw(',');
                first = false;
                record(e);
            }
            raw(']');
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this member type");
        }
    }

    std::string& out_;
    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* cap_ = nullptr;
};

}  // namespace

void encode_json_string(std::string& out, std::string_view text) {
    Writer w(out);
    w.text(text);
}

void encode_to(std::string& out, const Request& v) {
    Writer(out).message(v);
}
void encode_to(std::string& out, const Response& v) {
    Writer(out).message(v);
}
void encode_to(std::string& out, const SpoolEntry& v) {
    Writer(out).record(v);
}
void encode_to(std::string& out, const HistoryEntry& v) {
    Writer(out).record(v);
}
void encode_to(std::string& out, const EndpointHistory& v) {
    Writer(out).record(v);
}

}  // namespace qov::proto
