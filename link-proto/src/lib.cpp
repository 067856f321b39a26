// JSON form of the link messages: a hand-written compact writer, a strict typed reader on top of
// Boost.JSON's SAX parser (no DOM), and the debug forms used in test failure reports.
#include <qov/proto/codec.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>
#include <tuple>
#include <type_traits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace qov::proto {
namespace {

// ---------------------------------------------------------------------------------------------
// Member lists: one description per message kind and record drives writing, reading and printing.

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*ptr;
};

// Deduces the class and member types from the pointer, so that the lists below need not spell
// them.
template <class C, class M>
constexpr Field<C, M> fld(std::string_view name, M C::*ptr) {
    return {name, ptr};
}

// Left undefined, so that using a type without a member list below stops the build instead of
// passing for an empty record.
template <class S>
struct Desc;

// `name` is used by the debug form, `word` is the value of the tag member. `fields` is a tuple of
// Field objects of differing types: the writer and the printer walk it directly, the reader gets
// run-time tables made from it. Members are written in the order listed. The alias S is what lets
// QOV_F name the struct.
#define QOV_DESC(TYPE, NAME, WORD, ...)                         \
    template <>                                                 \
    struct Desc<TYPE> {                                         \
        using S = TYPE;                                         \
        static constexpr std::string_view name = NAME;          \
        static constexpr std::string_view word = WORD;          \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
// The C++ name becomes the JSON key, so renaming a member changes the wire form: text written
// under the old name then lacks a required member, or loses an optional one.
#define QOV_F(member) fld(#member, &S::member)

QOV_DESC(rpc::Pair, "Pair", "pair", QOV_F(token), QOV_F(device));
QOV_DESC(rpc::Ping, "Ping", "ping", QOV_F(token));
QOV_DESC(rpc::ListEndpoints, "ListEndpoints", "list-endpoints", QOV_F(token));
QOV_DESC(rpc::Send, "Send", "send", QOV_F(token), QOV_F(target), QOV_F(from), QOV_F(json_payload), QOV_F(body));
QOV_DESC(rpc::DigestSnapshot, "DigestSnapshot", "digest-snapshot", QOV_F(token), QOV_F(endpoint), QOV_F(after));
QOV_DESC(rpc::DigestFollow, "DigestFollow", "digest-follow", QOV_F(token), QOV_F(endpoint));
QOV_DESC(rpc::HistoryFetch, "HistoryFetch", "history-fetch", QOV_F(token), QOV_F(endpoint), QOV_F(limit));
QOV_DESC(rpc::HistoryFetchAll, "HistoryFetchAll", "history-fetch-all", QOV_F(token), QOV_F(limit));
QOV_DESC(rpc::SpoolDrain, "SpoolDrain", "spool-drain", QOV_F(token), QOV_F(device));

QOV_DESC(result::Paired, "Paired", "paired", QOV_F(endpoint), QOV_F(host_version), QOV_F(token));
// The empty last argument leaves std::tuple{}, so the whole message is {"result":"pong"}.
QOV_DESC(result::Pong, "Pong", "pong", );
QOV_DESC(result::Endpoints, "Endpoints", "endpoints", QOV_F(json));
QOV_DESC(result::SendResult, "SendResult", "send-result", QOV_F(outcome), QOV_F(success));
QOV_DESC(result::Digest, "Digest", "digest", QOV_F(json));
QOV_DESC(result::History, "History", "history", QOV_F(entries));
QOV_DESC(result::AllHistory, "AllHistory", "all-history", QOV_F(endpoints));
QOV_DESC(result::Drained, "Drained", "drained", QOV_F(entries));
QOV_DESC(result::DigestDelta, "DigestDelta", "digest-delta", QOV_F(delta));
QOV_DESC(result::Error, "Error", "error", QOV_F(message));

// Records have no tag member, so their word is empty and is not written.
QOV_DESC(SpoolEntry, "SpoolEntry", "", QOV_F(msg_id), QOV_F(ts_ms), QOV_F(from), QOV_F(kind), QOV_F(body), QOV_F(json));
QOV_DESC(HistoryEntry, "HistoryEntry", "", QOV_F(msg_id), QOV_F(ts_ms), QOV_F(dir), QOV_F(from), QOV_F(body),
         QOV_F(json));
QOV_DESC(EndpointHistory, "EndpointHistory", "", QOV_F(endpoint), QOV_F(entries));

#undef QOV_F
#undef QOV_DESC

// The key that holds a message's kind, shared by the writer and the reader.
template <class V>
struct Tag;
template <>
struct Tag<Request> {
    static constexpr std::string_view name = "rpc";
};
template <>
struct Tag<Response> {
    static constexpr std::string_view name = "result";
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Writing

// Bytes that cannot be copied as they are: controls, '"', '\\' (1) and the start of a multi-byte
// UTF-8 sequence or a stray byte >= 0x80 (2), which is checked before it is copied.
constexpr std::array<std::uint8_t, 256> make_escape_table() {
    // 0 stands for bytes copied as they are. That includes 0x7F, which JSON does not require to be
    // escaped.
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
    // Checks byte i against a range and against the end of the text, so a sequence cut short
    // counts as malformed. After some first bytes the second has narrower bounds, which rules out
    // overlong forms, surrogates and values above U+10FFFF.
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    // C0 and C1 could only start overlong two-byte forms, and 80 to BF are continuation bytes with
    // no start; both end at the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // ED A0 to ED BF would spell the surrogates U+D800 to U+DFFF.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // F4 90 would begin U+110000, one past the last code point.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Marks (high bit of each byte) the bytes of an 8-byte word that need more than a copy: controls,
// '"', '\\' and bytes >= 0x80. The lowest marked byte is always exact, which is all callers use.
inline std::uint64_t special_bytes(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Taking 1 from a zero byte borrows and sets its high bit; ~x drops bytes whose high bit was
    // set before. The borrow can also mark the byte above a true hit: in the text "# the # becomes
    // 1 after the xor and is marked because of the quote below it. Bytes below the first hit are
    // not affected.
    auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The same subtraction with 0x20 marks bytes below it: 0x1F - 0x20 wraps to 0xFF and is
    // marked, 0x20 - 0x20 is 0 and is not.
    const std::uint64_t control = (v - ones * 0x20) & ~v & highs;
    // The xor turns the character sought into a zero byte; or-ing in v itself marks the bytes >=
    // 0x80.
    return (control | zero_bytes(v ^ (ones * '"')) | zero_bytes(v ^ (ones * '\\')) | v) & highs;
}

// Appends to a string through a raw cursor in its spare capacity: small appends are then a
// bounds check and a copy rather than a library call each. The string gets its final size when the
// writer goes away.
class Writer {
public:
    // Takes the string's whole capacity as working room, at least 64 bytes past the existing text,
    // which is kept. Until the destructor runs the string's size also covers bytes not yet
    // written, so nothing else may read or change the string, and text being written must not
    // point into it.
    explicit Writer(std::string& out) : out_(out) {
        const std::size_t used = out.size();
        resize_keeping(std::max(out.capacity(), used + 64));
        cur_ = begin_ + used;
    }
    // Cuts the string back to what was written. Its length is right only after this, so the writer
    // must be gone before the string is used.
    ~Writer() { out_.resize(static_cast<std::size_t>(cur_ - begin_)); }
    // A copy would hold cursors into the same string and trim it a second time.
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
        // At the head of the loop at least (end - p) + 1 + 8 bytes are free at cur_: the remaining
        // text copied as it is, the closing quote and the slack for a whole-word store. Branches
        // that write as many bytes as they read keep this true; a replacement, which can write
        // more, reserves again first.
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
                // The mark is the top bit of its byte: with the first special byte at index 2 the
                // lowest set bit is 23, and 23 / 8 = 2 clean bytes. Those are already stored, and
                // what was stored after them gets overwritten. Counting from the low end matches
                // the order of the text on a little-endian machine.
                const int clean = std::countr_zero(special) / 8;
                p += clean;
                cur_ += clean;
            }
            // After a word with a special byte, p stands exactly on that byte. Kind 0 is therefore
            // met only within the last 7 bytes, which are copied one at a time.
            const std::uint8_t kind = escape_table[*p];
            if (kind == 0) {
                *cur_++ = static_cast<char>(*p++);
                continue;
            }
            if (kind == 2) {
                // A failed check falls through and replaces this one byte only, so the next byte
                // is judged afresh: F0 41 becomes U+FFFD followed by A.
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
        // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
        // room.
        reserve(20);
        cur_ = std::to_chars(cur_, cur_ + 20, v).ptr;
    }

    template <class S>
    void record(const S& s) {
        raw('{');
        // Nothing stands before the first member, so no comma is owed yet.
        members(s, false);
        raw('}');
    }

    // Puts the tag ahead of the members, which lets the reader finish in one pass. Tag, words and
    // member names are copied without escaping, so they must stay free of quotes, backslashes and
    // controls.
    template <class V>
    void message(const V& v) {
        std::visit(
            [&]<class S>(const S& s) {
                raw("{\"");
                raw(Tag<V>::name);
                raw("\":\"");
                raw(Desc<S>::word);
                raw('"');
                // The tag is already there, so even the first member needs a comma:
                // {"rpc":"ping","token":"t"}.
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
        // Only controls below 0x20 without a short form get here, so the first two digits are 00:
        // the byte 0x1F ends in 1f.
        static constexpr char hex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        std::memcpy(cur_, u, sizeof u);
        cur_ += sizeof u;
    }

    // Ensures that n bytes can be written at cur_. This may move the string's buffer, so a pointer
    // into it taken earlier must not be used afterwards.
    [[gnu::always_inline]] void reserve(std::size_t n) {
        if (static_cast<std::size_t>(cap_ - cur_) < n) [[unlikely]]
            grow(n);
    }

    // At least doubles the room, so that many small appends cost few reallocations, or takes used
    // + n when one append needs more. With a size of 64, 60 bytes used and 100 asked for, max(128,
    // 160) gives 160. The cursor is kept as an offset because the buffer may move.
    [[gnu::noinline]] void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(cur_ - begin_);
        resize_keeping(std::max(2 * out_.size(), used + n));
        cur_ = begin_ + used;
    }

    // Resizes without filling: every byte past the cursor is written before the writer is done.
    void resize_keeping(std::size_t size) {
        // The text written so far survives, because it lies within the string's old size, which
        // spans the whole working room.
        out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
        begin_ = out_.data();
        cap_ = begin_ + size;
    }

    // The flag comes in by value and is handed on by reference: the fold runs through the members
    // in list order, and the first one written sets it for those after it.
    template <class S>
    void members(const S& s, bool comma) {
        std::apply([&](const auto&... f) { (member(f.name, s.*(f.ptr), comma), ...); }, Desc<S>::fields);
    }

    template <class T>
    void member(std::string_view name, const T& v, bool& comma) {
        // An unset optional writes nothing and leaves the flag alone, so a SpoolEntry without
        // msg_id starts with {"ts_ms": and no stray comma.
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
            // The optional is set here, since member() has already left out the unset ones.
            value(*v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
            // bool is tested ahead of the integers because it is an integral type too and would
            // otherwise come out as 0 or 1.
            raw(v ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<T, Direction>) {
            raw(v == Direction::In ? std::string_view("\"in\"") : std::string_view("\"out\""));
        } else if constexpr (std::is_integral_v<T>) {
            number(v);
        } else if constexpr (is_vector<T>::value) {
            // Elements go to record(), so only vectors of types with a member list can be written.
            // An empty vector gives [].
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
    // Start of the buffer, next byte to write and end of the room, with begin_ <= cur_ <= cap_. A
    // resize of out_ may move the buffer, so they are set anew with it.
    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* cap_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Reading: run-time member tables built from the descriptions.

enum class Ty : std::uint8_t { text, opt_text, u64, opt_u64, u32, boolean, dir, list, tag };

struct RecordTable;

struct FieldInfo {
    std::string_view name;
    Ty ty;
    // Given the struct, returns the address of this member, which the handler casts back to the
    // type that `ty` stands for. The two have to agree; field_info takes both from the same member
    // pointer.
    void* (*ref)(void* object);
    const RecordTable* elem;      // lists: the element's table
    void* (*push)(void* vector);  // lists: appends a default element, returns it
};

struct RecordTable {
    const FieldInfo* fields;
    // Must not exceed 32, the number of bits in `required` and in Frame::seen.
    std::uint32_t count;
    std::uint32_t required;  // bit i: member i must be present
};

// Matches the exact C++ type, and the handler casts back to that same type. A new member type
// needs an entry here, in the handler's value events and in the writer; leaving it out here stops
// the build.
template <class T>
constexpr Ty ty_of() {
    if constexpr (std::is_same_v<T, std::string>)
        return Ty::text;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return Ty::opt_text;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return Ty::u64;
    else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>)
        return Ty::opt_u64;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return Ty::u32;
    else if constexpr (std::is_same_v<T, bool>)
        return Ty::boolean;
    else if constexpr (std::is_same_v<T, Direction>)
        return Ty::dir;
    else if constexpr (is_vector<T>::value)
        return Ty::list;
    else
        static_assert(sizeof(T) == 0, "no JSON form for this member type");
}

// Optional members may be absent; so may a count (`limit`), which then reads as 0.
constexpr bool required(Ty ty) {
    // Lists must be present as well: an empty one is written as [] and not left out.
    return ty != Ty::opt_text && ty != Ty::opt_u64 && ty != Ty::u32;
}

template <class S>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Desc<S>::fields)>>;

// Declared early because the table of a record with a list points to its element's table, which is
// defined further down.
template <class S>
constexpr const RecordTable* table_of();

template <class S, std::size_t I>
constexpr FieldInfo field_info() {
    // Being constexpr, f is usable in the lambda without a capture, which keeps the lambda
    // convertible to a plain function pointer.
    constexpr auto f = std::get<I>(Desc<S>::fields);
    using M = std::remove_cvref_t<decltype(std::declval<S&>().*(f.ptr))>;
    FieldInfo info{f.name, ty_of<M>(), [](void* o) -> void* { return &(static_cast<S*>(o)->*(f.ptr)); }, nullptr,
                   nullptr};
    if constexpr (is_vector<M>::value) {
        info.elem = table_of<typename M::value_type>();
        // The returned pointer stays good while the element is filled, because the handler appends
        // the next element only after this one has closed.
        info.push = [](void* v) -> void* { return &static_cast<M*>(v)->emplace_back(); };
    }
    return info;
}

template <class S, std::size_t... I>
constexpr std::array<FieldInfo, sizeof...(I)> make_fields(std::index_sequence<I...>) {
    return {field_info<S, I>()...};
}

template <class S>
constexpr auto field_infos = make_fields<S>(std::make_index_sequence<field_count<S>>{});

// HistoryFetch lists token, endpoint and limit; limit may be absent, so its mask is binary 011.
template <class S>
constexpr std::uint32_t required_mask() {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < field_count<S>; ++i)
        if (required(field_infos<S>[i].ty)) mask |= 1u << i;
    return mask;
}

template <class S>
constexpr RecordTable record_table{field_infos<S>.data(), static_cast<std::uint32_t>(field_count<S>),
                                   required_mask<S>()};

template <class S>
constexpr const RecordTable* table_of() {
    return &record_table<S>;
}

// The kinds of a tagged union: words, member tables and how to make each alternative.
struct KindSet {
    std::string_view tag;
    // The three arrays share one index, the position of the alternative in the variant, so a
    // single kind number picks the word, the table and the alternative.
    const std::string_view* words;
    const RecordTable* const* tables;
    void* (*const* emplace)(void* variant);
    std::size_t count;
    std::string_view expected;  // "pair, ping, ..." for error texts
};

// Keeps the arrays in static storage, so that the KindSet pointing into them stays valid for the
// whole run. They are generated from the variant's own list, so a new alternative with a Desc
// joins them by itself.
template <class V, std::size_t... I>
struct KindSetOf {
    using Alts = typename V::variant;
    static constexpr std::array<std::string_view, sizeof...(I)> words{
        Desc<std::variant_alternative_t<I, Alts>>::word...};
    static constexpr std::array<const RecordTable*, sizeof...(I)> tables{
        &record_table<std::variant_alternative_t<I, Alts>>...};
    static constexpr std::array<void* (*)(void*), sizeof...(I)> emplace{
        [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); }...};
    // Counts two separator characters per word, less the pair after the last: for pair and ping
    // alone (4 + 2) + (4 + 2) - 2 = 10, the length of "pair, ping". The loop below must fill
    // exactly this many.
    static constexpr std::size_t expected_len = ((words[I].size() + 2) + ...) - 2;
    static constexpr std::array<char, expected_len> expected_text = [] {
        std::array<char, expected_len> out{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i) {
                out[at++] = ',';
                out[at++] = ' ';
            }
            for (char c : words[i]) out[at++] = c;
        }
        return out;
    }();
    static constexpr KindSet set{Tag<V>::name,   words.data(), tables.data(),
                                 emplace.data(), sizeof...(I), std::string_view(expected_text.data(), expected_len)};
};

template <class V, std::size_t... I>
constexpr const KindSet& kind_set_impl(std::index_sequence<I...>) {
    return KindSetOf<V, I...>::set;
}

template <class V>
constexpr const KindSet& kind_set() {
    return kind_set_impl<V>(std::make_index_sequence<std::variant_size_v<typename V::variant>>{});
}

// ---------------------------------------------------------------------------------------------
// The SAX handler. It decodes straight into the target value; the one case it cannot handle in a
// single pass is a message whose tag is not its first member (the members' types depend on the
// kind), which it reports as `need_tag` so that the driver can find the tag first.

enum class Mode : std::uint8_t { decode, find_tag };

// Member names and words are short (at most 17 bytes): two overlapping loads from each end compare
// them without a call to memcmp and without reading outside either text.
inline bool same(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    auto load = [](const char* p, auto width) {
        decltype(width) v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const char* x = a.data();
    const char* y = b.data();
    // Below 16 bytes the two loads overlap: for length 13 they cover bytes 0 to 7 and 5 to 12, so
    // no byte is missed and none outside is read.
    if (n >= 8 && n <= 16)
        return load(x, std::uint64_t{}) == load(y, std::uint64_t{}) &&
               load(x + n - 8, std::uint64_t{}) == load(y + n - 8, std::uint64_t{});
    if (n >= 4 && n < 8)
        return load(x, std::uint32_t{}) == load(y, std::uint32_t{}) &&
               load(x + n - 4, std::uint32_t{}) == load(y + n - 4, std::uint32_t{});
    // Takes lengths up to 3 and above 16, among them history-fetch-all with its 17.
    return a == b;
}
// `none` means the handler did not stop the parser, which may still have met a syntax error
// itself. `need_tag` and `found_tag` are not failures: they end a pass early so that decode_value
// can start the next.
enum class Stop : std::uint8_t { none, error, need_tag, found_tag };

constexpr std::size_t max_depth = 128;
// The path shown takes 5 frames, which leaves one spare. Values of skipped members get no frame
// and do not count.
constexpr std::size_t max_records = 6;  // message > list > record > list > record

// Keeps a stack of open records and lists, and in pending_ the member whose value is due. A known
// key sets pending_; the event for its value stores the value and clears it. An unknown key leaves
// it null, so a scalar is dropped and an object or array is passed over, with skip_ counting
// brackets until it closes. An event that returns false has set the error code, which stops the
// parser. One Handler serves one pass.
class Handler {
public:
    // basic_parser asks for these four limits; the largest size_t leaves sizes unbounded here.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    // `kinds` is set for messages and `record` for plain records, never both. `kind` is -1 unless
    // an earlier pass has found it.
    Handler(Mode mode, const KindSet* kinds, const RecordTable* record, void* target, int kind)
        : mode_(mode), kinds_(kinds), record_(record), target_(target), kind_(kind) {}

    Stop stop() const { return stop_; }
    const std::string& message() const { return message_; }
    int kind() const { return kind_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (skip_) return ++skip_, true;
        if (depth_ == 0) {
            if (!kinds_) return push(target_, record_, nullptr, ec);
            // With the kind known from an earlier pass the alternative is made at once, so members
            // may stand ahead of the tag.
            if (kind_ >= 0 && mode_ == Mode::decode)
                return push(kinds_->emplace[kind_](target_), kinds_->tables[kind_], nullptr, ec);
            // The kind is still open, so the frame starts without object and table. In decode mode
            // tag_word fills them in.
            return push(nullptr, nullptr, nullptr, ec);
        }
        Frame& f = top();
        // An object inside a list is a new element, appended first and then filled in place.
        if (f.list) return push(f.list->push(f.object), f.list->elem, nullptr, ec);
        // No member is waiting, so this object is the value of an unknown one and is passed over
        // up to its closing brace.
        if (!pending_) return ++skip_, true;
        // A known member is due, and no member type takes an object directly.
        return wrong_type(ec);
    }

    bool on_object_end(std::size_t, boost::json::error_code& ec) {
        if (skip_) return --skip_, true;
        Frame& f = top();
        // Must come before the checks below, since f.table can still be null while the tag has not
        // been seen. In find_tag mode, getting here means that the message has no tag.
        if (depth_ == 1 && kinds_ && !tag_seen_) return fail(ec, "missing member \"" + std::string(kinds_->tag) + '"');
        // Bits that are required but were not seen. The lowest one is reported, so the text names
        // the first missing member in table order.
        if (const std::uint32_t missing = f.table->required & ~f.seen) {
            const auto i = static_cast<std::size_t>(std::countr_zero(missing));
            return fail(ec, "missing member \"" + std::string(f.table->fields[i].name) + '"');
        }
        --depth_;
        return true;
    }

    bool on_array_begin(boost::json::error_code& ec) {
        if (skip_) return ++skip_, true;
        if (depth_ == 0) return fail(ec, "expected a JSON object");
        Frame& f = top();
        if (f.list) return not_object(ec, f.list);
        if (!pending_) return ++skip_, true;
        if (pending_->ty != Ty::list) return wrong_type(ec);
        const FieldInfo* list = pending_;
        // Cleared now because the array is this member's value: after the closing bracket the next
        // key starts afresh. The new frame keeps the description for its elements.
        pending_ = nullptr;
        return push(list->ref(f.object), nullptr, list, ec);
    }

    bool on_array_end(std::size_t, boost::json::error_code&) {
        if (skip_) return --skip_, true;
        --depth_;
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (!skip_) key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
        if (skip_) return true;
        std::string_view key(s.data(), s.size());
        // n is the length of the whole key, so it differs from this piece's only when earlier
        // pieces wait in key_. A key that arrives whole is looked up where it lies, without a
        // copy.
        if (n != s.size()) {
            key_.append(s.data(), s.size());
            key = key_;
        }
        const bool ok = on_member(key, ec);
        key_.clear();
        return ok;
    }

    bool on_string_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
        return string_piece(s, n, false, ec);
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
        return string_piece(s, n, true, ec);
    }

    // The pieces can be ignored because the parser delivers the finished number through one of the
    // three calls below.
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }

    // Boost.JSON reports integers that fit a signed 64-bit value here and larger ones through
    // on_uint64, so an unsigned member has to accept both.
    bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        if (v < 0) return wrong_type(ec);
        return unsigned_value(static_cast<std::uint64_t>(v), ec);
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        return unsigned_value(v, ec);
    }
    // Numbers with a fraction or an exponent arrive as doubles, as do integers beyond 64 bits, so
    // 1.0 and 1e3 are refused even where a count is wanted.
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        return wrong_type(ec);
    }

    bool on_bool(bool b, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        if (pending_->ty != Ty::boolean) return wrong_type(ec);
        *static_cast<bool*>(pending_->ref(top().object)) = b;
        pending_ = nullptr;
        return true;
    }

    bool on_null(boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        // An optional member given as null reads as absent.
        if (pending_->ty != Ty::opt_text && pending_->ty != Ty::opt_u64) return wrong_type(ec);
        // The member already counts as seen, so giving it again after a null is still an error.
        pending_ = nullptr;
        return true;
    }

    // The parser needs these two to compile; parse_options leaves comments disallowed, so they are
    // not called.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    struct Frame {
        // The struct being filled, or the vector for a list frame. Null for a message whose kind
        // is not known yet.
        void* object;
        const RecordTable* table;  // record frames (null: a message whose kind is not known yet)
        const FieldInfo* list;     // list frames: the list member
        std::uint32_t seen;        // bit i: member i has been read
        std::uint32_t next;        // the member expected next
    };

    // Stands for the tag member while its word is read.
    static constexpr FieldInfo tag_field{"", Ty::tag, nullptr, nullptr, nullptr};

    // Needs depth_ > 0. The reference names a slot in frames_, so after a push it still means the
    // outer frame.
    Frame& top() { return frames_[depth_ - 1]; }

    bool push(void* object, const RecordTable* table, const FieldInfo* list, boost::json::error_code& ec) {
        // Checked before the slot is written, so frames_ cannot be overrun.
        if (depth_ == max_records) return fail(ec, "records nested too deeply");
        frames_[depth_++] = Frame{object, table, list, 0, 0};
        return true;
    }

    // The parser stops on any set error code, and this one is not shown to callers: parse() asks
    // stop() to tell a halt by the handler from a syntax error.
    [[gnu::cold, gnu::noinline]] bool halt(boost::json::error_code& ec, Stop why) {
        stop_ = why;
        ec = boost::json::error::exception;
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool fail(boost::json::error_code& ec, std::string text) {
        message_ = std::move(text);
        return halt(ec, Stop::error);
    }

    // A scalar event is a member's value only inside a record with a member pending; values of
    // skipped members (pending_ null) are dropped.
    bool expecting_value() const { return !skip_ && pending_ && depth_ && !frames_[depth_ - 1].list; }

    // Handles a scalar that no member is waiting for: dropped inside skipped content, an error at
    // the top level or directly in a list.
    bool scalar_elsewhere(boost::json::error_code& ec) {
        if (skip_) return true;
        if (depth_ == 0) return fail(ec, "expected a JSON object");
        const Frame& f = frames_[depth_ - 1];
        if (f.list) return not_object(ec, f.list);
        return true;  // value of a skipped member
    }

    [[gnu::cold, gnu::noinline]] bool not_object(boost::json::error_code& ec, const FieldInfo* list) {
        return fail(ec, "member \"" + std::string(list->name) + "\" must hold only objects");
    }

    [[gnu::cold, gnu::noinline]] bool given_twice(boost::json::error_code& ec, std::string_view key) {
        return fail(ec, "member \"" + std::string(key) + "\" given twice");
    }

    [[gnu::cold, gnu::noinline]] bool unknown_word(boost::json::error_code& ec, std::string_view word) {
        return fail(ec, "unknown \"" + std::string(kinds_->tag) + "\" word \"" + std::string(word) +
                            "\"; expected one of: " + std::string(kinds_->expected));
    }

    // Needs pending_ to be set, since it supplies both the member's name and the type wanted.
    [[gnu::cold, gnu::noinline]] bool wrong_type(boost::json::error_code& ec) {
        if (pending_->ty == Ty::tag) return fail(ec, "member \"" + std::string(kinds_->tag) + "\" must be a string");
        std::string_view want;
        switch (pending_->ty) {
            case Ty::text:
            case Ty::opt_text: want = "a string"; break;
            case Ty::u64:
            case Ty::opt_u64: want = "an unsigned 64-bit integer"; break;
            case Ty::u32: want = "an unsigned 32-bit integer"; break;
            case Ty::boolean: want = "true or false"; break;
            case Ty::dir: want = "\"in\" or \"out\""; break;
            case Ty::list: want = "an array of objects"; break;
            case Ty::tag: break;
        }
        return fail(ec, "member \"" + std::string(pending_->name) + "\" must be " + std::string(want));
    }

    bool on_member(std::string_view key, boost::json::error_code& ec) {
        Frame& f = top();
        // Only the outermost object of a message has a tag; deeper down a key of that name is
        // looked up like the rest.
        if (depth_ == 1 && kinds_) {
            if (same(key, kinds_->tag)) {
                if (tag_seen_) return given_twice(ec, key);
                pending_ = &tag_field;
                return true;
            }
            // pending_ stays null, so the values of members other than the tag are skipped in this
            // pass.
            if (mode_ == Mode::find_tag) return true;
            // A key ahead of the tag ends the pass even if it is unknown, because without the kind
            // there is no table to look it up in.
            if (!f.table) return halt(ec, Stop::need_tag);
        }
        const FieldInfo* fields = f.table->fields;
        const std::uint32_t count = f.table->count;
        // Writers put members in table order, so the one after the last match is tried first.
        std::uint32_t i = f.next < count ? f.next : 0;
        // Tries each member once, wrapping round at the end. After `token` of Send, next is 1 and
        // `target` matches at once; keys in another order still match, only after more
        // comparisons.
        for (std::uint32_t tried = 0; tried < count; ++tried, i = i + 1 == count ? 0 : i + 1) {
            if (!same(fields[i].name, key)) continue;
            // Refusing repeats also keeps a list from being filled twice, as elements are appended
            // to what is there.
            if (f.seen & (1u << i)) return given_twice(ec, key);
            f.seen |= 1u << i;
            f.next = i + 1;
            pending_ = &fields[i];
            return true;
        }
        return true;  // not a member of this kind: its value is skipped
    }

    // Strings usually arrive whole; one with escapes may come in pieces, which are gathered in part_
    // so that the member's own string is allocated once.
    bool string_piece(boost::json::string_view s, std::size_t n, bool last, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        const Ty ty = pending_->ty;
        if (ty != Ty::text && ty != Ty::opt_text && ty != Ty::tag && ty != Ty::dir) return wrong_type(ec);
        // n counts the string's bytes so far, this piece included, so equality means that no piece
        // came before.
        const bool first = n == s.size();
        std::string_view whole(s.data(), s.size());
        if (!last) {
            // assign also drops what an earlier string left in part_.
            first ? part_.assign(whole) : part_.append(whole);
            return true;
        }
        // This is the last of several pieces, so the value is the gathered text and not just this
        // end of it.
        if (!first) {
            part_.append(whole);
            whole = part_;
        }
        switch (ty) {
            case Ty::text: static_cast<std::string*>(pending_->ref(top().object))->assign(whole); break;
            case Ty::opt_text:
                static_cast<std::optional<std::string>*>(pending_->ref(top().object))->emplace(whole);
                break;
            // Returns directly because tag_word clears pending_ itself and may end the pass.
            case Ty::tag: return tag_word(whole, ec);
            default: {
                auto& dst = *static_cast<Direction*>(pending_->ref(top().object));
                if (same(whole, "in"))
                    dst = Direction::In;
                else if (same(whole, "out"))
                    dst = Direction::Out;
                else
                    return wrong_type(ec);
            }
        }
        pending_ = nullptr;
        return true;
    }

    bool tag_word(std::string_view word, boost::json::error_code& ec) {
        pending_ = nullptr;
        int kind = -1;
        for (std::size_t i = 0; i < kinds_->count && kind < 0; ++i)
            if (same(kinds_->words[i], word)) kind = static_cast<int>(i);
        if (kind < 0) return unknown_word(ec, word);
        tag_seen_ = true;
        // The kind is all this pass is for, so the rest of the text is left to the next one, which
        // reads from the start.
        if (mode_ == Mode::find_tag) {
            kind_ = kind;
            return halt(ec, Stop::found_tag);
        }
        // When the kind was known beforehand the object exists and may already hold members read
        // ahead of the tag; making it again would lose them.
        Frame& f = top();
        if (!f.table) {  // the tag came first: the kind's members follow
            kind_ = kind;
            f.object = kinds_->emplace[kind](target_);
            f.table = kinds_->tables[kind];
        }
        return true;
    }

    bool unsigned_value(std::uint64_t v, boost::json::error_code& ec) {
        switch (pending_->ty) {
            case Ty::u64: *static_cast<std::uint64_t*>(pending_->ref(top().object)) = v; break;
            case Ty::opt_u64: *static_cast<std::optional<std::uint64_t>*>(pending_->ref(top().object)) = v; break;
            case Ty::u32:
                // 4294967295 is accepted; 4294967296 is refused instead of being cut down to 0.
                if (v > std::numeric_limits<std::uint32_t>::max()) return wrong_type(ec);
                *static_cast<std::uint32_t*>(pending_->ref(top().object)) = static_cast<std::uint32_t>(v);
                break;
            // A number where a text, a boolean, a direction, a list or the tag's word is due.
            default: return wrong_type(ec);
        }
        pending_ = nullptr;
        return true;
    }

    Mode mode_;
    Stop stop_ = Stop::none;
    bool tag_seen_ = false;
    const KindSet* kinds_;       // messages: the kinds; records: null
    const RecordTable* record_;  // records: the record's table
    // The value to fill. It is not touched in find_tag mode, where it may be null.
    void* target_;
    int kind_;                            // message kind once known (-1 before)
    std::size_t skip_ = 0;                // depth inside the value of a skipped member
    const FieldInfo* pending_ = nullptr;  // the member whose value comes next
    std::size_t depth_ = 0;
    std::array<Frame, max_records> frames_{};
    std::string key_;   // a key delivered in pieces
    std::string part_;  // a string value delivered in pieces
    std::string message_;
};

// ---------------------------------------------------------------------------------------------
// Driving the parser

using Parser = boost::json::basic_parser<Handler>;

boost::json::parse_options parse_options() {
    boost::json::parse_options o;
    o.max_depth = max_depth;  // bounds the parser's recursion for skipped values
    return o;
}

// The setup of one pass without its target, so that failure_offset can repeat the pass on a
// scratch value.
struct Attempt {
    Mode mode;
    const KindSet* kinds;
    const RecordTable* record;
    int kind;
};

// Parses the whole text; on failure `message` names the problem, and `at` is where reading stopped
// when that is known without searching.
Stop parse(std::string_view text, const Attempt& a, void* target, int& kind, std::string& message,
           std::optional<std::size_t>& at) {
    Parser p(parse_options(), a.mode, a.kinds, a.record, target, a.kind);
    boost::json::error_code ec;
    // `false` says that no more text follows, so a value cut short, or an empty text, is an error
    // here.
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete value, so `used` is where the extra text begins.
    if (!ec && used != text.size()) {
        message = "unexpected text after the JSON value";
        at = used;
        return Stop::error;
    }
    if (!ec) return Stop::none;
    const Handler& h = p.handler();
    // Set before the stop is looked at, because decode_value takes the kind from here when the tag
    // has been found.
    kind = h.kind();
    // The handler had no objection, so the text broke a rule of the parser itself, such as JSON
    // syntax or max_depth.
    if (h.stop() == Stop::none) {
        message = "invalid JSON: " + ec.message();
        return Stop::error;
    }
    message = h.message();
    return h.stop();
}

// The parser does not report where it stopped, so a failed text is fed again in pieces: first in
// chunks to find the chunk where the failure shows, then that chunk byte by byte. Only failures pay.
template <class T>
std::size_t failure_offset(std::string_view text, const Attempt& a) {
    constexpr std::size_t chunk = 1024;
    // `true` says that more text may follow, so reaching the end of a piece is no failure.
    auto feed = [&](Parser& p, std::size_t from, std::size_t len) {
        boost::json::error_code ec;
        p.write_some(true, text.data() + from, len, ec);
        return !ec;
    };
    std::size_t bad = 0;
    {
        T scratch{};
        Parser p(parse_options(), a.mode, a.kinds, a.record, &scratch, a.kind);
        while (bad < text.size() && feed(p, bad, std::min(chunk, text.size() - bad))) bad += chunk;
        if (bad >= text.size()) return text.size();  // it fails only at the end of the text
    }
    // A parser that has failed cannot go on, so a new one takes the good chunks again in one piece
    // and then single bytes. With a failure at offset 2500, `bad` is 2048 and bytes 2048 to 2499
    // pass before 2500 is returned.
    T scratch{};
    Parser p(parse_options(), a.mode, a.kinds, a.record, &scratch, a.kind);
    if (bad > 0 && !feed(p, 0, bad)) return bad;
    const std::size_t end = std::min(text.size(), bad + chunk);
    for (std::size_t i = bad; i < end; ++i)
        if (!feed(p, i, 1)) return i;
    return end;
}

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// One pass is enough when the tag comes first. For {"token":"t","rpc":"ping"} the first pass stops
// at `token` with need_tag, the second skips its value and finds kind 1, and the third makes a
// Ping at the opening brace and fills it. Plain records have no tag and take a single pass.
template <class T>
Result<T> decode_value(std::string_view text) {
    Attempt a{Mode::decode, nullptr, nullptr, -1};
    if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Response>)
        a.kinds = &kind_set<T>();
    else
        a.record = &record_table<T>;

    // Decoded in place, so that the value is not moved into the result afterwards.
    Result<T> result(std::in_place);
    int kind = -1;
    std::string message;
    std::optional<std::size_t> at;
    Stop stop = parse(text, a, &*result, kind, message, at);
    if (stop == Stop::need_tag) {
        a.mode = Mode::find_tag;
        // No target is needed, as this pass stores nothing.
        stop = parse(text, a, nullptr, kind, message, at);
        if (stop == Stop::found_tag) {
            // With the kind set, the last pass has a table from the start and cannot ask for the
            // tag again. It reads the whole text, so errors after the tag, such as a second tag,
            // still show.
            a = Attempt{Mode::decode, a.kinds, nullptr, kind};
            stop = parse(text, a, &*result, kind, message, at);
        }
    }
    if (stop != Stop::none)
        result = fail(errc::invalid_data, message + position(text, at ? *at : failure_offset<T>(text, a)));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Debug forms

class Printer {
public:
    explicit Printer(std::ostream& os) : os_(os) {}

    // Gives Ping { token: "t" } for a kind with members and just the name, as in Pong, for one
    // without.
    template <class S>
    void record(const S& s) {
        os_ << Desc<S>::name;
        if constexpr (field_count<S> > 0) {
            os_ << " { ";
            bool first = true;
            std::apply(
                [&](const auto&... f) {
                    ((os_ << (first ? "" : ", ") << f.name << ": ", value(s.*(f.ptr)), first = false), ...);
                },
                Desc<S>::fields);
            os_ << " }";
        }
    }

    // The tag and its word are not printed; the record's name tells the kind.
    template <class V>
    void message(const V& v) {
        std::visit([&](const auto& s) { record(s); }, static_cast<const typename V::variant&>(v));
    }

    template <class T>
    void value(const T& v) {
        if constexpr (is_optional<T>::value) {
            // Unlike the JSON form, which leaves the member out, an unset optional is shown, so
            // two values that differ only there print differently.
            if (!v) {
                os_ << "None";
            } else {
                os_ << "Some(";
                value(*v);
                os_ << ')';
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            os_ << '"';
            for (char c : v) {
                // Only quotes and backslashes are escaped. Other bytes, newlines included, go out
                // as they are.
                if (c == '"' || c == '\\') os_ << '\\';
                os_ << c;
            }
            os_ << '"';
        } else if constexpr (std::is_same_v<T, bool>) {
            os_ << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Direction>) {
            os_ << (v == Direction::In ? "In" : "Out");
        } else if constexpr (std::is_integral_v<T>) {
            os_ << v;
        } else {
            // What remains are lists, whose elements need a member list of their own.
            os_ << '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) os_ << ", ";
                first = false;
                record(e);
            }
            os_ << ']';
        }
    }

private:
    std::ostream& os_;
};

}  // namespace

// `text` must not point into `out`, whose buffer may move as it grows. The writer ends with the
// function, which gives `out` its final length.
void encode_json_string(std::string& out, std::string_view text) {
    Writer w(out);
    w.text(text);
}

// The temporary Writer is destroyed at the end of the statement, so `out` has its final length on
// return. Text already in `out` is kept in front.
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

// These specialisations are how callers reach decode_value, which stays private to this source; a
// new decodable type needs one here and one declared in the header.
template <>
Result<Request> decode<Request>(std::string_view text) {
    return decode_value<Request>(text);
}
template <>
Result<Response> decode<Response>(std::string_view text) {
    return decode_value<Response>(text);
}
template <>
Result<SpoolEntry> decode<SpoolEntry>(std::string_view text) {
    return decode_value<SpoolEntry>(text);
}
template <>
Result<HistoryEntry> decode<HistoryEntry>(std::string_view text) {
    return decode_value<HistoryEntry>(text);
}
template <>
Result<EndpointHistory> decode<EndpointHistory>(std::string_view text) {
    return decode_value<EndpointHistory>(text);
}

// Compiles only while each alternative has a std::string member named token, so a new kind of
// request needs one too. The reference points into this request and dies with it, or when another
// alternative is set.
const std::string& Request::token() const noexcept {
    return std::visit([](const auto& kind) -> const std::string& { return kind.token; },
                      static_cast<const variant&>(*this));
}

// The comma operator runs the printer and then yields the stream, so that calls can be chained.
std::ostream& operator<<(std::ostream& os, const Request& v) {
    return Printer(os).message(v), os;
}
std::ostream& operator<<(std::ostream& os, const Response& v) {
    return Printer(os).message(v), os;
}
std::ostream& operator<<(std::ostream& os, Direction v) {
    return Printer(os).value(v), os;
}
std::ostream& operator<<(std::ostream& os, const SpoolEntry& v) {
    return Printer(os).record(v), os;
}
std::ostream& operator<<(std::ostream& os, const HistoryEntry& v) {
    return Printer(os).record(v), os;
}
std::ostream& operator<<(std::ostream& os, const EndpointHistory& v) {
    return Printer(os).record(v), os;
}

}  // namespace qov::proto
