#pragma once
// What the server takes from the answers (answers.cpp): whether a call may go ahead, the answer to a call
// that is not served on its stream, and the texts of error answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <qov/common/error.hpp>
#include <qov/host/link.hpp>
#include <qov/p2p/key.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::host::detail {

inline proto::Response error_answer(std::string message) {
    return proto::result::Error{std::move(message)};
}

// What a phone is told of a store's failure. The host's paths stay on the host (its log line has them):
// a platform error becomes the failing operation and the platform's own text ("register device: Operation
// not permitted"); the store's own texts, which name their operation, lose the store's folder, so at most
// a file name remains.
std::string phone_text(std::string_view operation, const Error& error, const std::filesystem::path& folder);

// A refused call: what the phone is told, and why, for the host's log.
struct Refusal {
    std::string phone;
    std::string reason;
};

// Why the call may not go ahead, or nothing when it may. Pair's own credential (a pairing code, the token
// or the device's credential) is checked by pair(), which needs it to bind the key.
std::optional<Refusal> refusal(const LinkState& state, const proto::Request& request,
                               const std::optional<p2p::PublicKey>& peer);

// The same check decided from memory, for a network thread: whether the call is refused, and the name the
// phone's key is paired as (device keys). None when deciding would read a trust file or wait for a writer
// of them (see TrustStore::view), or for a Pair: the caller then asks refusal() on the blocking pool.
struct QuickCheck {
    std::optional<Refusal> refused;
    std::optional<std::string> device;
};
std::optional<QuickCheck> quick_check(const LinkState& state, const proto::Request& request,
                                      const std::optional<p2p::PublicKey>& peer);

// An answer, and whether the phone's credential let the call in (for Pair: whether it paired).
struct Checked {
    bool admitted = false;
    bool unauthorized = false;  // refused for its token, pairing code or key
    proto::Response response;
    std::optional<std::string> device;  // the name the phone's key is paired as, when it was asked for
    std::string reason{};               // why it was refused: unauthorized, or a Pair of a name that is not free
};

// The answer to a call the server does not serve on its stream, after the check of the phone's credential.
Checked checked_answer(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer);

// Whether the call needs no disk and can be answered at once on the calling (network) thread: a Ping, and a
// listing or a digest snapshot where the back-ends answer from memory (LinkState::quick_backends).
bool answers_at_once(const LinkState& state, const proto::Request& request);

// The answer to a call that was let in (by quick_check), without a second check: on the calling thread
// for a call that answers_at_once, else on the blocking pool. Throws what a back-end throws.
proto::Response admitted_answer(const LinkState& state, const proto::Request& request,
                                const std::optional<p2p::PublicKey>& peer);

}  // namespace qov::host::detail
