#pragma once
// A hold on a connection's keep-alive.

#include <memory>

namespace qov::p2p {

namespace detail {
class KeepAliveHold;
}

// While at least one KeepAlive of a connection lives, the connection sends a PING whenever it has been
// quiet for a third of its idle timeout (the shorter of the two sides' limits), so neither side times it
// out while the application has nothing to say, whatever the peer's own QUIC stack does. Releasing the
// last one ends the PINGs. A KeepAlive does not keep the connection open, and outliving it is harmless.
class KeepAlive {
public:
    KeepAlive() = default;  // holds nothing
    explicit KeepAlive(std::shared_ptr<detail::KeepAliveHold> hold);
    KeepAlive(KeepAlive&&) noexcept = default;
    KeepAlive& operator=(KeepAlive&&) noexcept = default;
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive() = default;

    explicit operator bool() const noexcept { return hold_ != nullptr; }

private:
    std::shared_ptr<detail::KeepAliveHold> hold_;
};

}  // namespace qov::p2p
