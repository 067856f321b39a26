#pragma once
// How the send back-end handled a message, the word the phone is told and whether it counts as sent.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace qov::host {

struct SendOutcome {
    // In reporting order; every kind before NoPerch is a success.
    enum class Kind : std::uint8_t { Sent, SentWan, Queued, QueuedIdleOnly, Deferred, Accepted, NoPerch, Failed };

    Kind kind = Kind::Sent;
    std::string message;  // the back-end's description of the failure; used by Failed only

    static SendOutcome sent() { return {Kind::Sent, {}}; }
    static SendOutcome sent_wan() { return {Kind::SentWan, {}}; }
    static SendOutcome queued() { return {Kind::Queued, {}}; }
    static SendOutcome queued_idle_only() { return {Kind::QueuedIdleOnly, {}}; }
    static SendOutcome deferred() { return {Kind::Deferred, {}}; }
    static SendOutcome accepted() { return {Kind::Accepted, {}}; }
    static SendOutcome no_perch() { return {Kind::NoPerch, {}}; }
    static SendOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }

    // "sent", "sent-wan", ..., "no-perch", or "error: " followed by the message unchanged.
    std::string as_word() const;
    bool is_success() const noexcept { return kind < Kind::NoPerch; }

    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

// Debug form: the word.
std::ostream& operator<<(std::ostream&, const SendOutcome&);

}  // namespace qov::host
