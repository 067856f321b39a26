/*
 * Words a send's outcome for people or logs to read, the stream operator printing the same text.
 */
#include <qov/host/send_outcome.hpp>

#include <ostream>

namespace qov::host {

std::string SendOutcome::as_word() const {
    switch (kind) {
        case Kind::Sent: return "sent";
        case Kind::SentWan: return "sent-wan";
        case Kind::Queued: return "queued";
        case Kind::QueuedIdleOnly: return "queued-idle-only";
        case Kind::Deferred: return "deferred";
        case Kind::Accepted: return "accepted";
        case Kind::NoPerch: return "no-perch";
        // The one word with a detail: a message of "timeout" gives "error: timeout".
        case Kind::Failed: return "error: " + message;
    }
    // Reached when kind holds a value that no case names.
    return "error: unknown outcome";
}

std::ostream& operator<<(std::ostream& os, const SendOutcome& outcome) {
    return os << outcome.as_word();
}

}  // namespace qov::host
