/*
 * Builds compile-time tables that pair each listed struct member's name with a pointer to it, so
 * generic code can walk a struct without naming its members. The macros specialize Desc once per
 * type, fld makes the entries, and a tuple keeps them in the order written. Tag, the two container
 * traits and field_count answer the remaining type questions, all with no runtime state.
 */
#pragma once
// The member lists of the messages and records: one description per message kind and record drives
// writing (writer.cpp), reading (reader.cpp) and printing (printers.cpp), so that the three cannot
// disagree on a member's name or order.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <qov/proto/records.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::proto::detail {

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*ptr;
};

// Deduces C and M from the member pointer, so an entry needs only the name and the pointer.
template <class C, class M>
constexpr Field<C, M> fld(std::string_view name, M C::*ptr) {
    return {name, ptr};
}

// Left undefined on purpose of lookup: using Desc on a type with no specialization below fails to
// compile.
template <class S>
struct Desc;

// The alias S must precede fields, because QOV_F expands inside this struct and names its members
// through S.
#define QOV_DESC(TYPE, NAME, WORD, ...)                         \
    template <>                                                 \
    struct Desc<TYPE> {                                         \
        using S = TYPE;                                         \
        static constexpr std::string_view name = NAME;          \
        static constexpr std::string_view word = WORD;          \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
// The spelling of the member becomes its name: in Send, QOV_F(from) gives fld("from", &S::from).
// Renaming a struct member therefore changes the string too.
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
// The trailing comma passes an empty member list, so fields becomes an empty tuple.
QOV_DESC(result::Pong, "Pong", "pong", );
QOV_DESC(result::Endpoints, "Endpoints", "endpoints", QOV_F(json));
QOV_DESC(result::SendResult, "SendResult", "send-result", QOV_F(outcome), QOV_F(success));
QOV_DESC(result::Digest, "Digest", "digest", QOV_F(json));
QOV_DESC(result::History, "History", "history", QOV_F(entries));
QOV_DESC(result::AllHistory, "AllHistory", "all-history", QOV_F(endpoints));
QOV_DESC(result::Drained, "Drained", "drained", QOV_F(entries));
QOV_DESC(result::DigestDelta, "DigestDelta", "digest-delta", QOV_F(delta));
QOV_DESC(result::Error, "Error", "error", QOV_F(message));

// Records use the same template as messages. The two entry lists are not interchangeable: kind
// follows from here, while dir precedes it in HistoryEntry.
QOV_DESC(SpoolEntry, "SpoolEntry", "", QOV_F(msg_id), QOV_F(ts_ms), QOV_F(from), QOV_F(kind), QOV_F(body), QOV_F(json));
QOV_DESC(HistoryEntry, "HistoryEntry", "", QOV_F(msg_id), QOV_F(ts_ms), QOV_F(dir), QOV_F(from), QOV_F(body),
         QOV_F(json));
QOV_DESC(EndpointHistory, "EndpointHistory", "", QOV_F(endpoint), QOV_F(entries));

#undef QOV_F
#undef QOV_DESC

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

// Matches the exact type only; a const or reference-qualified optional falls to the false case.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// constexpr makes fields const, hence the remove_const_t. Send yields 5 and Pong 0.
template <class S>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Desc<S>::fields)>>;

}  // namespace qov::proto::detail
