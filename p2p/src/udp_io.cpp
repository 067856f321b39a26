#include "udp_io.hpp"

#if defined(__APPLE__)
#define __APPLE_USE_RFC_3542  // in6_pktinfo and IPV6_RECVPKTINFO
#endif

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <netinet/udp.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__linux__) && !defined(QOV_P2P_PLAIN_UDP)
#define QOV_UDP_BATCHED 1
#else
#define QOV_UDP_BATCHED 0
#endif

namespace qov::p2p::detail {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Room for the arrival address of either family.
struct alignas(cmsghdr) ArrivalControl {
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo))
#ifdef IP_PKTINFO
               + CMSG_SPACE(sizeof(in_pktinfo))
#endif
    ];
};

// The local address a datagram came in on, from its IP_PKTINFO or IPV6_PKTINFO.
std::optional<LocalAddr> arrival_address(msghdr& h) {
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof info);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            return LocalAddr{asio::ip::address_v6(bytes), info.ipi6_ifindex};
        }
#ifdef IP_PKTINFO
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof info);
            return LocalAddr{asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)),
                             static_cast<unsigned>(info.ipi_ifindex)};
        }
#endif
    }
    return std::nullopt;
}

#if QOV_UDP_BATCHED && defined(UDP_GRO)
// The size of each datagram of a train that came in as one message (the last may be shorter); 0 when the
// message is a single datagram.
std::size_t train_segment(msghdr& h) {
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}
#endif

udp::endpoint endpoint_of(const sockaddr_storage& addr, socklen_t len) {
    udp::endpoint out;
    std::memcpy(out.data(), &addr, std::min<std::size_t>(len, sizeof addr));
    out.resize(len);
    return out;
}

// Control data naming the source address of a datagram, then room for one more message (the segment size).
struct alignas(cmsghdr) SendControl {
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))];
};

// Writes the source address's control message at the start of `ctrl`; its length, or 0 when the socket's
// family cannot name it.
std::size_t put_source(SendControl& ctrl, msghdr& msg, bool socket_v6, const LocalAddr& from) {
    msg.msg_control = ctrl.bytes;
    msg.msg_controllen = sizeof ctrl.bytes;
    auto* cm = CMSG_FIRSTHDR(&msg);
    if (socket_v6) {
        in6_pktinfo info{};
        const auto bytes =
            (from.ip.is_v6() ? from.ip.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, from.ip.to_v4()))
                .to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
        if (from.ip.is_v6() && from.ip.to_v6().is_link_local()) info.ipi6_ifindex = from.ifindex;
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
#ifdef IP_PKTINFO
    if (from.ip.is_v4()) {
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from.ip.to_v4().to_uint());
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
#endif
    return 0;
}

}  // namespace

void UdpIo::attach(int fd, bool v6, bool wildcard) {
    fd_ = fd;
    v6_ = v6;
    wildcard_ = false;
    if (wildcard) {
        const int on = 1;
#ifdef IP_PKTINFO
        wildcard_ =
            ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on, sizeof on) == 0;
#else
        // Without IP_PKTINFO only an IPv6 socket learns the arrival address; IPv4 replies go where routing says.
        wildcard_ = v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
#endif
    }
#if defined(IP_MTU_DISCOVER) && defined(IP_PMTUDISC_PROBE)
    {
        // Datagrams leave with Don't Fragment set and are never split by this host: a path MTU probe too large
        // for the path is then lost, as discovery needs, rather than delivered in fragments. The kernel's own
        // idea of the path MTU is not applied either; QUIC keeps its own.
        const int probe = IP_PMTUDISC_PROBE;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
#if defined(IPV6_MTU_DISCOVER) && defined(IPV6_PMTUDISC_PROBE)
        const int probe6 = IPV6_PMTUDISC_PROBE;
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
#endif
    }
#elif defined(IPV6_DONTFRAG)
    if (v6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
    }
#endif
#if QOV_UDP_BATCHED && defined(UDP_GRO)
    {
        // A train of equal-sized datagrams from one sender (what a peer's segmentation offload sends) then
        // comes in as one message instead of one each, at a fraction of the kernel's work per datagram.
        const int on = 1;
        gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
#endif
    room_ = gro_ ? train : slot;
    // Not zeroed: the system writes what is read, and a slot's pages are touched only once a message that
    // long has come.
    buffer_.reset(new std::uint8_t[batch * room_]);
}

#if QOV_UDP_BATCHED

std::size_t UdpIo::receive(std::vector<Datagram>& out) {
    out.clear();
    std::array<mmsghdr, batch> msgs;
    std::array<iovec, batch> iovs;
    std::array<sockaddr_storage, batch> addrs;
    // The arrival address and the size of a train's datagrams.
    struct alignas(cmsghdr) Control {
        char bytes[sizeof(ArrivalControl) + CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, batch> ctrls;
    for (std::size_t i = 0; i < batch; ++i) {
        iovs[i] = {buffer_.get() + i * room_, room_};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        if (wildcard_ || gro_) {
            msgs[i].msg_hdr.msg_control = ctrls[i].bytes;
            msgs[i].msg_hdr.msg_controllen = sizeof ctrls[i].bytes;
        }
    }
    const int n = ::recvmmsg(fd_, msgs.data(), batch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        const std::size_t len = msgs[i].msg_len;
        std::size_t each = len;
#if defined(UDP_GRO)
        if (gro_)
            if (const auto size = train_segment(h); size > 0 && size < len) each = size;
#endif
        if (each > slot) continue;  // a datagram too large to be ours, as on a socket without trains
        const auto from = endpoint_of(addrs[i], h.msg_namelen);
        const auto to = wildcard_ ? arrival_address(h) : std::nullopt;
        auto* data = buffer_.get() + i * room_;
        if (len == 0) out.push_back({data, 0, from, to});
        for (std::size_t off = 0; off < len; off += each)
            out.push_back({data + off, std::min(each, len - off), from, to});
    }
    return static_cast<std::size_t>(n);
}

void UdpIo::send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size,
                 const std::optional<LocalAddr>& from) {
    static std::atomic<bool> gso_broken{false};
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The source address first, so that dropping the segmentation leaves it in place.
    SendControl ctrl{};
    std::size_t source_len = 0;
    if (from && wildcard_) {
        source_len = put_source(ctrl, msg, v6_, *from);
        msg.msg_controllen = source_len;
        if (!source_len) msg.msg_control = nullptr;
    }
    // An address gone since the datagram came in on it is refused by the kernel: routing picks then.
    auto send_once = [&]() -> bool {
        for (;;) {
            if (::sendmsg(fd_, &msg, 0) >= 0) return true;
            if (errno == EINTR) continue;
            if (source_len && (errno == EINVAL || errno == EADDRNOTAVAIL)) {
                const std::size_t rest = msg.msg_controllen - source_len;
                std::memmove(ctrl.bytes, ctrl.bytes + source_len, rest);
                msg.msg_controllen = rest;
                if (!rest) msg.msg_control = nullptr;
                source_len = 0;
                continue;
            }
            return false;
        }
    };
    if (gso_size && len > gso_size && !gso_broken.load(std::memory_order_relaxed)) {
        msg.msg_control = ctrl.bytes;
        msg.msg_controllen = source_len + CMSG_SPACE(sizeof(std::uint16_t));
        auto* cm = reinterpret_cast<cmsghdr*>(ctrl.bytes + source_len);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(gso_size);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        if (send_once()) return;
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
            gso_broken.store(true, std::memory_order_relaxed);
        // a full buffer is loss to QUIC; other errors too
        if (!gso_broken.load(std::memory_order_relaxed)) return;
        msg.msg_controllen = source_len;
        if (!source_len) msg.msg_control = nullptr;
    }
    if (gso_size && len > gso_size) {
        for (std::size_t off = 0; off < len; off += gso_size) {
            iov.iov_base = const_cast<std::uint8_t*>(data + off);
            iov.iov_len = std::min(gso_size, len - off);
            send_once();
        }
        return;
    }
    send_once();
}

#else  // one datagram per system call

std::size_t UdpIo::receive(std::vector<Datagram>& out) {
    out.clear();
    std::size_t count = 0;
    while (count < batch) {
        auto* data = buffer_.get() + count * slot;
        sockaddr_storage addr{};
        ssize_t n;
        socklen_t addr_len = sizeof addr;
        bool truncated = false;
        std::optional<LocalAddr> arrived;
        if (wildcard_) {
            iovec iov{data, slot};
            ArrivalControl ctrl;
            msghdr h{};
            h.msg_name = &addr;
            h.msg_namelen = sizeof addr;
            h.msg_iov = &iov;
            h.msg_iovlen = 1;
            h.msg_control = ctrl.bytes;
            h.msg_controllen = sizeof ctrl.bytes;
            n = ::recvmsg(fd_, &h, 0);
            if (n >= 0) {
                addr_len = h.msg_namelen;
                truncated = (h.msg_flags & MSG_TRUNC) != 0;
                arrived = arrival_address(h);
            }
        } else {
            n = ::recvfrom(fd_, data, slot, 0, reinterpret_cast<sockaddr*>(&addr), &addr_len);
            // No datagram of the link comes near a slot's size: one that fills it was cut short.
            truncated = n >= static_cast<ssize_t>(slot);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nothing more waiting, or an error the next wait meets again
        }
        ++count;
        if (truncated) continue;
        out.push_back({data, static_cast<std::size_t>(n), endpoint_of(addr, addr_len), std::move(arrived)});
    }
    return count;
}

void UdpIo::send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size,
                 const std::optional<LocalAddr>& from) {
    SendControl ctrl{};
    msghdr msg{};
    iovec iov{};
    std::size_t source_len = 0;
    if (from && wildcard_) {
        msg.msg_name = const_cast<sockaddr*>(to.data());
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        source_len = put_source(ctrl, msg, v6_, *from);
        msg.msg_controllen = source_len;
        if (!source_len) msg.msg_control = nullptr;
    }
    auto send_one = [&](const std::uint8_t* bytes, std::size_t size) {
        for (;;) {
            ssize_t n;
            if (source_len) {
                iov.iov_base = const_cast<std::uint8_t*>(bytes);
                iov.iov_len = size;
                n = ::sendmsg(fd_, &msg, 0);
            } else {
                n = ::sendto(fd_, bytes, size, 0, to.data(), static_cast<socklen_t>(to.size()));
            }
            if (n >= 0) return;
            if (errno == EINTR) continue;
            // An address gone since the datagram came in on it is refused: routing picks then.
            if (source_len && (errno == EINVAL || errno == EADDRNOTAVAIL)) {
                source_len = 0;
                continue;
            }
            return;  // a full buffer is loss to QUIC; other errors too
        }
    };
    if (gso_size && len > gso_size) {
        for (std::size_t off = 0; off < len; off += gso_size) send_one(data + off, std::min(gso_size, len - off));
        return;
    }
    send_one(data, len);
}

#endif

}  // namespace qov::p2p::detail
