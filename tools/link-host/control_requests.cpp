// The requests the running host answers on its control socket: status, enqueue and publish.

#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <qov/proto/codec.hpp>

#include "link_host.hpp"

namespace asio = boost::asio;

namespace qov::tools::link_host {

namespace {

// The text goes through the JSON encoder because the messages quote names, as in "device", and
// those quotes must not end the string early.
std::string control_error(std::string_view text) {
    std::string out = "{\"ok\":false,\"error\":";
    proto::encode_json_string(out, text);
    return out + "}";
}

// A message id for an entry queued without one: 128 random bits, so that ids from different runs and
// hosts never meet.
std::string new_msg_id() {
    static std::mutex mutex;
    static std::random_device device;
    // Function statics are set up once even when several threads arrive together, so the lock is
    // needed only for drawing from the engine, whose state each draw changes.
    static std::seed_seq seed{device(), device(), device(), device()};
    static std::mt19937_64 engine(seed);
    const std::lock_guard lock(mutex);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 2; ++word) {
        auto bits = engine();
        // Takes the lowest four bits first and always 16 digits a word, zeros included, so an id
        // is 32 characters long. A word ending in 0x2f gives "f2" as its first two digits.
        for (int i = 0; i < 16; ++i, bits >>= 4) id += HEX[bits & 0xf];
    }
    return id;
}

// {"command":"enqueue","device":D,"entry":{SpoolEntry}}: the entry goes through the host's own store, so
// it can never race a drain's commit. A missing msg_id is made, a missing (zero) ts_ms is now.
asio::awaitable<std::string> control_enqueue(const boost::json::object& request, const StatusSources& sources) {
    const auto* device = string_member(request, "device");
    if (!device || device->empty()) co_return control_error("enqueue needs \"device\", a non-empty string");
    const auto* entry_value = request.if_contains("entry");
    if (!entry_value || !entry_value->is_object())
        co_return control_error("enqueue needs \"entry\", a spool entry object");
    // The request is const, so the time goes into a copy. Only an absent key is filled in: a ts_ms
    // given as 0 reaches the decoder as it is.
    boost::json::object given = entry_value->get_object();
    if (!given.contains("ts_ms")) given["ts_ms"] = wall_ms(std::chrono::system_clock::now());
    auto entry = proto::decode<proto::SpoolEntry>(boost::json::serialize(given));
    if (!entry) co_return control_error("entry: " + entry.error().message);
    if (!entry->msg_id) entry->msg_id = new_msg_id();
    // The append runs on the blocking executor, so that store work does not hold up the executor
    // serving the connections. The lambda can capture by reference because this coroutine stays
    // suspended, with its locals alive, until the append has finished.
    auto appended = co_await asio::co_spawn(
        sources.blocking,
        [&]() -> asio::awaitable<Result<void>> { co_return sources.spool->append(std::string_view(*device), *entry); },
        asio::use_awaitable);
    if (!appended) co_return control_error("enqueue for " + std::string(*device) + ": " + appended.error().message);
    std::string out = "{\"ok\":true,\"msg_id\":";
    proto::encode_json_string(out, *entry->msg_id);
    co_return out + "}";
}

// {"command":"publish","endpoint":E,"deltas":[text,...]}: to whoever follows E now.
asio::awaitable<std::string> control_publish(const boost::json::object& request, const StatusSources& sources) {
    const auto* endpoint = string_member(request, "endpoint");
    if (!endpoint || endpoint->empty()) co_return control_error("publish needs \"endpoint\", a non-empty string");
    const auto* deltas = request.if_contains("deltas");
    if (!deltas || !deltas->is_array()) co_return control_error("publish needs \"deltas\", an array of strings");
    std::vector<std::string> texts;
    // The texts are gathered in full before anything is published, so ["a",1] is refused without
    // sending "a". An empty array passes and goes to the hub with no texts.
    for (const auto& delta : deltas->get_array()) {
        if (!delta.is_string()) co_return control_error("publish needs \"deltas\", an array of strings");
        texts.emplace_back(delta.get_string());
    }
    auto reached = co_await sources.hub->publish(std::string(*endpoint), std::move(texts));
    if (!reached) co_return control_error(reached.error().message);
    co_return "{\"ok\":true,\"followers\":" + std::to_string(*reached) + "}";
}

}  // namespace

// Null means either that the member is absent or that it is not a string; the callers answer both
// alike. The pointer leads into the request, so it must not outlive that object.
const boost::json::string* string_member(const boost::json::object& request, std::string_view name) {
    const auto* value = request.if_contains(name);
    return value ? value->if_string() : nullptr;
}

// Both arguments are taken by value so that they live in the coroutine's frame across its awaits.
// The helpers get only references to the parsed request and the sources, and are awaited here to
// the end for that reason.
asio::awaitable<std::string> control_request(std::string line, std::shared_ptr<const StatusSources> sources) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) co_return control_error("a request is one JSON object on one line");
    const auto& request = parsed.get_object();
    const auto* command = string_member(request, "command");
    if (!command) co_return control_error("a request needs \"command\": status, enqueue or publish");
    if (*command == "status") {
        const auto status = co_await gather_status(*sources);
        // The status goes in as raw JSON, so status_json must give one complete value without
        // newlines: the client takes the first newline as the end of the answer.
        std::string out = "{\"ok\":true,\"status\":" + tools::status_json(status);
        // Only the JSON value true asks for the text; 1 or "true" is ignored without an error.
        // Both forms come from the same gathered status, so they agree.
        if (const auto* text = request.if_contains("text"); text && text->is_bool() && text->get_bool()) {
            out += ",\"text\":";
            proto::encode_json_string(out, tools::status_text(status));
        }
        co_return out + "}";
    }
    if (*command == "enqueue") co_return co_await control_enqueue(request, *sources);
    if (*command == "publish") co_return co_await control_publish(request, *sources);
    co_return control_error("unknown command \"" + std::string(*command) + "\": status, enqueue or publish");
}

}  // namespace qov::tools::link_host
