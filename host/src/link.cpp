#include <qov/host/link.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <qov/host/history.hpp>
#include <qov/host/spool.hpp>

namespace qov::host {
namespace {

namespace rpc = proto::rpc;
namespace result = proto::result;

constexpr std::string_view HOST_VERSION = "1.1.0";

proto::Response error_answer(std::string message) { return result::Error{std::move(message)}; }

// Names reach this log from the wire; control characters are written escaped so that a name cannot end
// the line early and pass off text of its own as a further log line.
void append_escaped(std::string& out, std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
}

// One write per line, under a lock, so that lines from concurrent requests never mix within a line.
void log_line(std::string line) {
    line += '\n';
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

proto::Response pair(const LinkState& state, const rpc::Pair& request) {
    if (auto registered = state.spool->register_device(request.device); !registered)
        return error_answer("register device: " + registered.error().message);
    std::string line = "paired device ";
    append_escaped(line, request.device);
    log_line(std::move(line));
    return result::Paired{state.endpoint, std::string(HOST_VERSION)};
}

proto::Response send(const LinkState& state, const rpc::Send& request) {
    const SendOutcome outcome = (*state.send)(request.target, request.from, request.json_payload, request.body);
    const bool success = outcome.is_success();
    if (success) {
        proto::HistoryEntry entry{
            .msg_id = msg_id_of(request.json_payload),
            .ts_ms = now_ms(),
            .dir = proto::Direction::Out,
            .from = request.from,
            .body = request.body,
            .json = request.json_payload,
        };
        // The phone has been served by the back-end either way; a lost history line is only reported.
        if (auto inserted = state.history->insert(request.target, entry); !inserted) {
            std::string line = "history append failed for ";
            append_escaped(line, request.target);
            line += ": ";
            line += inserted.error().message;
            log_line(std::move(line));
        }
    }
    return result::SendResult{outcome.as_word(), success};
}

template <class T>
proto::Response forward_text(std::expected<std::string, std::string> text) {
    if (!text) return error_answer(std::move(text.error()));
    return T{std::move(*text)};
}

}  // namespace

bool authorized(std::string_view expected, std::string_view presented) noexcept {
    if (expected.size() != presented.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
        // Hides the accumulator from the optimiser, so it cannot stop at the first difference it sees.
        asm volatile("" : "+r"(difference));
    }
    return difference == 0;
}

proto::Response handle(const LinkState& state, const proto::Request& request) {
    if (!authorized(state.token, request.token())) return error_answer("unauthorized");
    return std::visit(
        [&state](const auto& call) -> proto::Response {
            using Call = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<Call, rpc::Pair>) {
                return pair(state, call);
            } else if constexpr (std::is_same_v<Call, rpc::Ping>) {
                return result::Pong{};
            } else if constexpr (std::is_same_v<Call, rpc::ListEndpoints>) {
                return forward_text<result::Endpoints>((*state.list_endpoints)());
            } else if constexpr (std::is_same_v<Call, rpc::Send>) {
                return send(state, call);
            } else if constexpr (std::is_same_v<Call, rpc::DigestSnapshot>) {
                return forward_text<result::Digest>((*state.digest)(call.endpoint, call.after));
            } else if constexpr (std::is_same_v<Call, rpc::HistoryFetch>) {
                auto entries = state.history->fetch(call.endpoint, call.limit);
                if (!entries) return error_answer(std::move(entries.error().message));
                return result::History{std::move(*entries)};
            } else if constexpr (std::is_same_v<Call, rpc::HistoryFetchAll>) {
                auto endpoints = state.history->fetch_all(call.limit);
                if (!endpoints) return error_answer(std::move(endpoints.error().message));
                return result::AllHistory{std::move(*endpoints)};
            } else {
                static_assert(std::is_same_v<Call, rpc::DigestFollow> || std::is_same_v<Call, rpc::SpoolDrain>);
                return error_answer("stream rpc: handled at transport layer");
            }
        },
        request);
}

}  // namespace qov::host
