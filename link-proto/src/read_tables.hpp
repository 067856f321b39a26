/*
 * Turns typed member lists into constant tables that untemplated code can walk through void
 * pointers. record_table takes its entries from field_infos, which field_info builds one member at
 * a time, going back to table_of for the element type of a list. kind_set gathers the tables of a
 * message's alternatives with their words and constructors. The types are erased, so a pointer
 * handed to ref, push or emplace must point to exactly the type its table was built from; nothing
 * checks this at run time.
 */
#pragma once
// The reader's run-time member tables, built at compile time from the member lists: what the SAX
// handler (reader.cpp) looks a key up in and writes a value through, without a template per kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "members.hpp"

namespace qov::proto::detail {

// ty_of never yields tag; the reader uses it for its own placeholder while the tag word is read.
enum class Ty : std::uint8_t { text, opt_text, u64, opt_u64, u32, boolean, dir, list, tag };

struct RecordTable;

struct FieldInfo {
    std::string_view name;
    Ty ty;
    void* (*ref)(void* object);
    const RecordTable* elem;      // lists: the element's table
    void* (*push)(void* vector);  // lists: appends a default element, returns it
};

struct RecordTable {
    const FieldInfo* fields;
    std::uint32_t count;
    // One bit per member limits a record to 32 members; the reader compares this with its own mask
    // of members seen.
    std::uint32_t required;  // bit i: member i must be present
};

// Matches exact types only. The assertion depends on T, so it fires only when an unsupported
// member type reaches the last branch.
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
    // Lists count as required, so an empty one must arrive as [] and not be left out.
    return ty != Ty::opt_text && ty != Ty::opt_u64 && ty != Ty::u32;
}

// Declared ahead because field_info needs the table of a list's element type, while that table is
// itself built by field_info.
template <class S>
constexpr const RecordTable* table_of();

template <class S, std::size_t I>
constexpr FieldInfo field_info() {
    // Being constexpr lets the lambda below use f.ptr without a capture, which it needs to convert
    // to a plain function pointer.
    constexpr auto f = std::get<I>(Desc<S>::fields);
    using M = std::remove_cvref_t<decltype(std::declval<S&>().*(f.ptr))>;
    FieldInfo info{f.name, ty_of<M>(), [](void* o) -> void* { return &(static_cast<S*>(o)->*(f.ptr)); }, nullptr,
                   nullptr};
    if constexpr (is_vector<M>::value) {
        info.elem = table_of<typename M::value_type>();
        // Growing the vector may move earlier elements, so a returned pointer holds only until the
        // next push to the same list.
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

// Members of types text, opt_text and u64 give bits 0 and 2, a mask of 5.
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
    const std::string_view* words;
    const RecordTable* const* tables;
    void* (*const* emplace)(void* variant);
    std::size_t count;
    std::string_view expected;  // "pair, ping, ..." for error texts
};

template <class V, std::size_t... I>
struct KindSetOf {
    using Alts = typename V::variant;
    // Words, tables and emplace share the variant's own index order, so one kind number selects
    // from all three.
    static constexpr std::array<std::string_view, sizeof...(I)> words{
        Desc<std::variant_alternative_t<I, Alts>>::word...};
    static constexpr std::array<const RecordTable*, sizeof...(I)> tables{
        &record_table<std::variant_alternative_t<I, Alts>>...};
    // Replaces whatever alternative the variant held, so pointers into the old one are dead
    // afterwards.
    static constexpr std::array<void* (*)(void*), sizeof...(I)> emplace{
        [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); }...};
    // Each word counts two extra for ", " and the last separator is taken off: pair and ping give
    // 6 + 6 - 2 = 10.
    static constexpr std::size_t expected_len = ((words[I].size() + 2) + ...) - 2;
    // Static storage keeps the joined text alive for the view in set; it has no terminating zero,
    // so the view carries its length.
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
}  // namespace qov::proto::detail
