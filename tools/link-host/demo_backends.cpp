// The demonstration back-ends link-host serves with: list, send and digest answered from the history store.

#include <set>

#include <qov/proto/codec.hpp>

#include "link_host.hpp"

namespace qov::tools::link_host {

std::string json_string(std::string_view text) {
    std::string out;
    proto::encode_json_string(out, text);
    return out;
}

host::LinkState demo_state(std::string name, std::string token, std::shared_ptr<stores::HistoryStore> history,
                           std::shared_ptr<stores::SpoolStore> spool, std::shared_ptr<host::FollowHub> follow,
                           std::vector<std::string> extra_endpoints) {
    host::LinkState state;
    state.endpoint = std::move(name);
    state.token = std::move(token);
    state.list_endpoints = std::make_shared<const host::ListEndpointsFn>(
        [history, extra = std::move(extra_endpoints)]() -> std::expected<std::string, std::string> {
            auto stems = history->endpoint_stems();
            if (!stems) return std::unexpected(stems.error().message);
            // The set drops names that are both in the history and among the extras, and sorts the
            // rest: stems b and a with the extra b give {"endpoints":["a","b"]}. With no names at
            // all the array is empty.
            std::set<std::string> names(stems->begin(), stems->end());
            names.insert(extra.begin(), extra.end());
            std::string json = "{\"endpoints\":[";
            const char* separator = "";
            for (const auto& name : names) {
                json += separator;
                json += json_string(name);
                separator = ",";
            }
            json += "]}";
            return json;
        });
    // Ignores its arguments and reports every message as queued; nothing is stored or passed on.
    state.send = std::make_shared<const host::SendFn>([](std::string_view, std::string_view, std::string_view,
                                                         std::string_view) { return host::SendOutcome::queued(); });
    state.digest = std::make_shared<const host::DigestFn>(
        [history](std::string_view endpoint,
                  std::optional<std::uint64_t> after) -> std::expected<std::string, std::string> {
            // The fetch does not depend on after, which is only echoed: three entries fetched with
            // after 7 give "entries":3,"after":7, and without a position after is null.
            auto entries = history->fetch(endpoint, 0);
            if (!entries) return std::unexpected(entries.error().message);
            return "{\"endpoint\":" + json_string(endpoint) + ",\"entries\":" + std::to_string(entries->size()) +
                   ",\"after\":" + (after ? std::to_string(*after) : std::string("null")) + "}";
        });
    // Moved only now, because the list and digest lambdas above each copy this pointer; moving it
    // earlier would leave them with a null store. Their copies keep the store alive as long as
    // either function exists.
    state.history = std::move(history);
    state.spool = std::move(spool);
    state.follow = std::move(follow);
    return state;
}

}  // namespace qov::tools::link_host
