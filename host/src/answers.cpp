// The answers to the calls a phone makes one at a time (every kind but the follow and the drain, which the
// server serves on their streams), each after the check of the phone's credential.
#include <qov/host/link.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <qov/common/clock.hpp>
#include <qov/host/errors.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include "answers.hpp"
#include "link_log.hpp"
#include "logger.hpp"

namespace qov::host {
namespace {

namespace rpc = proto::rpc;
namespace result = proto::result;

// The version Pair tells phones: the project's, from CMake.
constexpr std::string_view HOST_VERSION = QOV_VERSION;

// The token the phone must present: the token file's, once there is one, so that a rotation applies from
// the next call.
std::string current_token(const LinkState& state) {
    if (state.trust_store)
        if (auto token = state.trust_store->token()) return std::move(*token);
    return state.token;
}

// The same, or none when it is empty: an empty token lets nobody in with device keys.
std::optional<std::string> current_token_if_any(const LinkState& state) {
    std::string token = current_token(state);
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace

namespace detail {

std::string phone_text(std::string_view operation, const Error& error, const std::filesystem::path& folder) {
    const auto& category = error.code.category();
    if (category == std::generic_category() || category == std::system_category())
        return std::string(operation) + ": " + error.code.message();
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) prefix += '/';
    std::string text;
    std::string_view rest = error.message;
    for (std::size_t at; (at = rest.find(prefix)) != std::string_view::npos;) {
        text += rest.substr(0, at);
        rest.remove_prefix(at + prefix.size());
    }
    text += rest;
    return text;
}

std::optional<Refusal> refusal(const LinkState& state, const proto::Request& request,
                               const std::optional<p2p::PublicKey>& peer) {
    auto refused = [](std::string reason) {
        return std::optional<Refusal>(Refusal{std::string(TrustStore::UNAUTHORIZED), std::move(reason)});
    };
    if (state.trust == TrustMode::token) {
        if (authorized(current_token(state), request.token())) return std::nullopt;
        // Only a Pair is worth the look: a pairing code given to a host that pairs by token.
        if (state.trust_store && std::holds_alternative<rpc::Pair>(request))
            return refused(state.trust_store->why_not_token(request.token()));
        return refused("wrong token");
    }
    if (!state.trust_store || !peer) return refused("no key to check");
    // Pair's own credential (a pairing code, the token or the device's credential) is checked by pair().
    if (std::holds_alternative<rpc::Pair>(request)) return std::nullopt;
    const std::optional<std::string> token = current_token_if_any(state);
    auto admitted = state.trust_store->admit(*peer, request.token(), token, state.token_pairing);
    if (!admitted.admitted) return refused(std::move(admitted.reason));
    if (auto* drain = std::get_if<rpc::SpoolDrain>(&request); drain && !state.trust_store->owns(drain->device, *peer))
        return refused("drain of another device's spool by device " + admitted.device.value_or("?"));
    state.trust_store->seen(*peer);
    return std::nullopt;
}

std::optional<QuickCheck> quick_check(const LinkState& state, const proto::Request& request,
                                      const std::optional<p2p::PublicKey>& peer) {
    if (std::holds_alternative<rpc::Pair>(request)) return std::nullopt;
    auto refused = [](std::string reason) {
        return std::optional<QuickCheck>(
            QuickCheck{Refusal{std::string(TrustStore::UNAUTHORIZED), std::move(reason)}, std::nullopt});
    };
    if (state.trust == TrustMode::token) {
        // The token alone; the phone's key is not looked at.
        if (!state.trust_store) {
            if (authorized(state.token, request.token())) return QuickCheck{};
            return refused("wrong token");
        }
        auto view = state.trust_store->view();
        if (!view) return std::nullopt;
        if (authorized(view->token() ? *view->token() : state.token, request.token())) return QuickCheck{};
        return refused("wrong token");
    }
    if (!state.trust_store || !peer) return refused("no key to check");
    auto view = state.trust_store->view();
    if (!view) return std::nullopt;
    const std::string& token = view->token() ? *view->token() : state.token;
    const std::optional<std::string_view> lasting =
        token.empty() ? std::nullopt : std::optional<std::string_view>(token);
    auto admitted = view->admit(*peer, request.token(), lasting, state.token_pairing);
    view.reset();
    if (!admitted.admitted) return refused(std::move(admitted.reason));
    // A devices file edited by hand may bind a key to two names: the pool's look at every binding decides.
    if (auto* drain = std::get_if<rpc::SpoolDrain>(&request); drain && admitted.device != drain->device)
        return std::nullopt;
    state.trust_store->seen(*peer);
    return QuickCheck{std::nullopt, std::move(admitted.device)};
}

}  // namespace detail

namespace {

using detail::append_escaped;
using detail::error_answer;
using detail::log;
using detail::log_failure;
using detail::phone_text;

// The Pair answer, or the error whose text the phone is told: the trust store's refusal as it stands
// (host::errc::device_taken, or host::errc::unauthorized with the reason for the log), or what failed,
// without the host's paths.
Result<result::Paired> pair(const LinkState& state, const rpc::Pair& request,
                            const std::optional<p2p::PublicKey>& peer) {
    // The credential a phone is handed: its device's own, made when the pairing bound its key.
    std::optional<std::string> credential;
    bool changed = true;
    if (state.trust == TrustMode::device_keys) {
        auto bound = state.trust_store->pair(request.device, *peer, request.token, current_token_if_any(state),
                                             state.token_pairing);
        if (!bound) {
            if (bound.error().code.category() == host::category()) return std::unexpected(std::move(bound.error()));
            log_failure(state, "pair device failed for ", request.device, bound.error());
            return fail(bound.error().code, phone_text("pair device", bound.error(), state.trust_store->folder()));
        }
        credential = std::move(bound->credential);
        changed = bound->changed;
    } else if (request.device.size() > TrustStore::MAX_NAME_BYTES) {
        return fail(qov::errc::invalid_data,
                    "device name longer than " + std::to_string(TrustStore::MAX_NAME_BYTES) + " bytes");
    }
    if (auto registered = state.spool->register_device(request.device); !registered) {
        log_failure(state, "register device failed for ", request.device, registered.error());
        return fail(registered.error().code,
                    phone_text("register device", registered.error(), state.spool->directory()));
    }
    // With device keys, a device pairing again with nothing changed is not news (phones may pair at every
    // start, as often as they like), so only bindings and new credentials reach the log.
    if (changed) {
        std::string line = "paired device ";
        append_escaped(line, request.device);
        if (peer && state.trust == TrustMode::device_keys) line += " (key " + peer->to_string() + ")";
        log(state, LogLevel::info, line);
    }
    return result::Paired{state.endpoint, std::string(HOST_VERSION), std::move(credential)};
}

proto::Response send(const LinkState& state, const rpc::Send& request) {
    const SendOutcome outcome = (*state.send)(request.target, request.from, request.json_payload, request.body);
    const bool success = outcome.is_success();
    if (success) {
        proto::HistoryEntry entry{
            .msg_id = stores::msg_id_of(request.json_payload),
            .ts_ms = now_ms(),
            .dir = proto::Direction::Out,
            .from = request.from,
            .body = request.body,
            .json = request.json_payload,
        };
        // The phone has been served by the back-end either way; a lost history line is only reported.
        if (auto inserted = state.history->insert(request.target, entry); !inserted)
            log_failure(state, "history append failed for ", request.target, inserted.error());
    }
    return result::SendResult{outcome.as_word(), success};
}

template <class T>
proto::Response forward_text(std::expected<std::string, std::string> text) {
    if (!text) return error_answer(std::move(text.error()));
    return T{std::move(*text)};
}

proto::Response answer(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer) {
    return std::visit(
        [&state, &peer](const auto& call) -> proto::Response {
            using Call = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<Call, rpc::Pair>) {
                auto paired = pair(state, call, peer);
                if (!paired) return error_answer(std::move(paired.error().message));
                return std::move(*paired);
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
                if (!entries) {
                    log_failure(state, "history fetch failed for ", call.endpoint, entries.error());
                    return error_answer(phone_text("read history", entries.error(), state.history->directory()));
                }
                return result::History{std::move(*entries)};
            } else if constexpr (std::is_same_v<Call, rpc::HistoryFetchAll>) {
                auto endpoints = state.history->fetch_all(call.limit);
                if (!endpoints) {
                    log_failure(state, "history fetch failed for all endpoints", "", endpoints.error());
                    return error_answer(phone_text("read history", endpoints.error(), state.history->directory()));
                }
                return result::AllHistory{std::move(*endpoints)};
            } else {
                static_assert(std::is_same_v<Call, rpc::DigestFollow> || std::is_same_v<Call, rpc::SpoolDrain>);
                return error_answer("stream rpc: handled at transport layer");
            }
        },
        request);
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
    return handle(state, request, std::nullopt);
}

detail::Checked detail::checked_answer(const LinkState& state, const proto::Request& request,
                                       const std::optional<p2p::PublicKey>& peer) {
    if (auto refused = refusal(state, request, peer))
        return {false, true, error_answer(std::move(refused->phone)), std::nullopt, std::move(refused->reason)};
    if (auto* call = std::get_if<rpc::Pair>(&request)) {
        auto paired = pair(state, *call, peer);
        if (paired) return {true, false, std::move(*paired), std::nullopt, {}};
        // A used, expired or unknown pairing code is told UNAUTHORIZED and nothing else; the log says which.
        if (paired.error().code == host::errc::unauthorized)
            return {false, true, error_answer(std::string(TrustStore::UNAUTHORIZED)), std::nullopt,
                    std::move(paired.error().message)};
        // A name the operator must free first is the phone's to know, and the operator's.
        std::string reason = paired.error().code == host::errc::device_taken ? paired.error().message : std::string();
        return {false, false, error_answer(std::move(paired.error().message)), std::nullopt, std::move(reason)};
    }
    return {true, false, answer(state, request, peer), std::nullopt, {}};
}

bool detail::answers_at_once(const LinkState& state, const proto::Request& request) {
    return std::holds_alternative<rpc::Ping>(request) ||
           (state.quick_backends && (std::holds_alternative<rpc::ListEndpoints>(request) ||
                                     std::holds_alternative<rpc::DigestSnapshot>(request)));
}

proto::Response detail::admitted_answer(const LinkState& state, const proto::Request& request,
                                        const std::optional<p2p::PublicKey>& peer) {
    return answer(state, request, peer);
}

proto::Response handle(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer) {
    return detail::checked_answer(state, request, peer).response;
}

}  // namespace qov::host
