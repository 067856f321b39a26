#pragma once
// The endpoint's datagrams in and out of its socket. On Linux a receive takes up to a batch of messages
// with one recvmmsg (a message being a datagram, or with UDP_GRO a train of equal-sized datagrams from one
// sender) and a send of several equal-sized packets goes out as one sendmsg with UDP_SEGMENT (GSO).
// Elsewhere, or on Linux built with QOV_P2P_PLAIN_UDP, every datagram is a system call of its own:
// recvfrom and sendto, or recvmsg and sendmsg on a wildcard socket, where each datagram says which local
// address it came in on and the reply must leave from that one.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qov::p2p::detail {

// The address a datagram came in on, as a socket bound to a wildcard learns it: replies go out from it.
// Left to routing, a reply could leave from another of the machine's addresses (the interface's first, an
// IPv6 temporary one), which the peer, having dialled this one, would not take for the same connection.
struct LocalAddr {
    boost::asio::ip::address ip;  // v4-mapped on a dual-stack socket for IPv4 traffic
    unsigned ifindex = 0;         // the interface it came in on; used for an IPv6 link-local address only
};

class UdpIo {
public:
    static constexpr std::size_t batch = 32;  // messages one receive() reads at most
    // Room for one datagram, the largest a 9000-byte jumbo frame carries; a larger one is dropped. QUIC peers
    // are told not to send more.
    static constexpr std::size_t slot = 9000 - 28;

    struct Datagram {
        std::uint8_t* data;  // in the UdpIo's own buffer, valid until the next receive()
        std::size_t len;
        boost::asio::ip::udp::endpoint from;
        std::optional<LocalAddr> to;  // on a wildcard socket, when the system said
    };

    // For a bound, non-blocking socket of the given family. On a wildcard socket each datagram is asked to
    // carry the address it came in on; wildcard() says whether the system agreed.
    void attach(int fd, bool v6, bool wildcard);
    bool wildcard() const noexcept { return wildcard_; }

    // Reads what waits on the socket, at most `batch` messages, and puts their datagrams into `out` (emptied
    // first), without blocking. Returns how many messages the socket handed over, dropped ones included:
    // fewer than `batch` means nothing more was waiting.
    std::size_t receive(std::vector<Datagram>& out);

    // Sends `len` bytes to `to`; with gso_size, they are packets of that size back to back (the last may be
    // shorter), each its own datagram on the wire. `from`: the local address to send from on a wildcard
    // socket, else routing picks one. A failure is loss, which QUIC recovers from.
    void send(const boost::asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size,
              const std::optional<LocalAddr>& from);

private:
    static constexpr std::size_t train = 65536;  // room for a train of datagrams received as one message

    int fd_ = -1;
    bool v6_ = false;
    bool wildcard_ = false;
    bool gro_ = false;         // trains of datagrams come in as one message, split by receive()
    std::size_t room_ = slot;  // room for one message
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace qov::p2p::detail
