// The strict typed reader: Boost.JSON's SAX parser (no DOM) decoding straight into the value, with
// error texts that name the problem and where reading stopped.
#include <qov/proto/codec.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "read_tables.hpp"

namespace qov::proto {
namespace {

using detail::FieldInfo;
using detail::kind_set;
using detail::KindSet;
using detail::record_table;
using detail::RecordTable;
using detail::Ty;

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
    if (n >= 8 && n <= 16)
        return load(x, std::uint64_t{}) == load(y, std::uint64_t{}) &&
               load(x + n - 8, std::uint64_t{}) == load(y + n - 8, std::uint64_t{});
    if (n >= 4 && n < 8)
        return load(x, std::uint32_t{}) == load(y, std::uint32_t{}) &&
               load(x + n - 4, std::uint32_t{}) == load(y + n - 4, std::uint32_t{});
    return a == b;
}
enum class Stop : std::uint8_t { none, error, need_tag, found_tag };

constexpr std::size_t max_depth = 128;
constexpr std::size_t max_records = 6;  // message > list > record > list > record

class Handler {
public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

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
            if (kind_ >= 0 && mode_ == Mode::decode)
                return push(kinds_->emplace[kind_](target_), kinds_->tables[kind_], nullptr, ec);
            return push(nullptr, nullptr, nullptr, ec);
        }
        Frame& f = top();
        if (f.list) return push(f.list->push(f.object), f.list->elem, nullptr, ec);
        if (!pending_) return ++skip_, true;
        return wrong_type(ec);
    }

    bool on_object_end(std::size_t, boost::json::error_code& ec) {
        if (skip_) return --skip_, true;
        Frame& f = top();
        if (depth_ == 1 && kinds_ && !tag_seen_) return fail(ec, "missing member \"" + std::string(kinds_->tag) + '"');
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

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }

    bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        if (v < 0) return wrong_type(ec);
        return unsigned_value(static_cast<std::uint64_t>(v), ec);
    }
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code& ec) {
        if (!expecting_value()) return scalar_elsewhere(ec);
        return unsigned_value(v, ec);
    }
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
        pending_ = nullptr;
        return true;
    }

    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    struct Frame {
        void* object;
        const RecordTable* table;  // record frames (null: a message whose kind is not known yet)
        const FieldInfo* list;     // list frames: the list member
        std::uint32_t seen;        // bit i: member i has been read
        std::uint32_t next;        // the member expected next
    };

    // Stands for the tag member while its word is read.
    static constexpr FieldInfo tag_field{"", Ty::tag, nullptr, nullptr, nullptr};

    Frame& top() { return frames_[depth_ - 1]; }

    bool push(void* object, const RecordTable* table, const FieldInfo* list, boost::json::error_code& ec) {
        if (depth_ == max_records) return fail(ec, "records nested too deeply");
        frames_[depth_++] = Frame{object, table, list, 0, 0};
        return true;
    }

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
        if (depth_ == 1 && kinds_) {
            if (same(key, kinds_->tag)) {
                if (tag_seen_) return given_twice(ec, key);
                pending_ = &tag_field;
                return true;
            }
            if (mode_ == Mode::find_tag) return true;
            if (!f.table) return halt(ec, Stop::need_tag);
        }
        const FieldInfo* fields = f.table->fields;
        const std::uint32_t count = f.table->count;
        // Writers put members in table order, so the one after the last match is tried first.
        std::uint32_t i = f.next < count ? f.next : 0;
        for (std::uint32_t tried = 0; tried < count; ++tried, i = i + 1 == count ? 0 : i + 1) {
            if (!same(fields[i].name, key)) continue;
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
        const bool first = n == s.size();
        std::string_view whole(s.data(), s.size());
        if (!last) {
            first ? part_.assign(whole) : part_.append(whole);
            return true;
        }
        if (!first) {
            part_.append(whole);
            whole = part_;
        }
        switch (ty) {
            case Ty::text: static_cast<std::string*>(pending_->ref(top().object))->assign(whole); break;
            case Ty::opt_text:
                static_cast<std::optional<std::string>*>(pending_->ref(top().object))->emplace(whole);
                break;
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
        if (mode_ == Mode::find_tag) {
            kind_ = kind;
            return halt(ec, Stop::found_tag);
        }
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
                if (v > std::numeric_limits<std::uint32_t>::max()) return wrong_type(ec);
                *static_cast<std::uint32_t*>(pending_->ref(top().object)) = static_cast<std::uint32_t>(v);
                break;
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
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && used != text.size()) {
        message = "unexpected text after the JSON value";
        at = used;
        return Stop::error;
    }
    if (!ec) return Stop::none;
    const Handler& h = p.handler();
    kind = h.kind();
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
        stop = parse(text, a, nullptr, kind, message, at);
        if (stop == Stop::found_tag) {
            a = Attempt{Mode::decode, a.kinds, nullptr, kind};
            stop = parse(text, a, &*result, kind, message, at);
        }
    }
    if (stop != Stop::none)
        result = fail(errc::bad_message, message + position(text, at ? *at : failure_offset<T>(text, a)));
    return result;
}

}  // namespace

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

}  // namespace qov::proto
