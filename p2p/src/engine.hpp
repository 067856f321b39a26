#pragma once
// The QUIC engine behind the public handles: the endpoint (socket, connection-id routing, accept
// queue), the connection (ngtcp2 state, touched only with its state lock held: see ConnectionImpl::run)
// and per-stream state.
//
// Ownership: the endpoint's routing table owns live connections; a connection owns its streams
// and holds its endpoint. User-facing objects hold "handles" whose destruction tells the engine
// that nobody will use the object again (so it can close it), never the engine objects' memory.

#include <qov/p2p/endpoint.hpp>

#include "tls.hpp"
#include "udp_io.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/devector.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qov::p2p::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::size_t cid_len = 18;
inline constexpr std::size_t max_datagram = 1500;

// A connection id as a routing key: held inline, so routing a datagram allocates nothing (an id is longer
// than a string's inline storage). Ids longer than QUIC allows never get here: decoding refuses them.
struct CidKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
    std::uint8_t len = 0;
    friend bool operator==(const CidKey& a, const CidKey& b) noexcept {
        return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
    }
};
struct CidKeyHash {
    std::size_t operator()(const CidKey& k) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull ^ k.len;
        for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.data[i]) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    }
};

ngtcp2_tstamp now_ts() noexcept;
int verify_peer_certificate(gnutls_session_t s);

// Runs a completion handler on its own executor (never inline on the strand that completes it).
template <class Handler, class Fallback, class... Args>
void complete_later(Handler&& h, const Fallback& fallback, Args&&... args) {
    asio::post(fallback, asio::append(std::move(h), std::forward<Args>(args)...));
}

// Where a connection's or an endpoint's jobs go: onto its executor and its strand, through the concrete
// executor type when the endpoint runs on an io_context. Posted through the type-erased executor, every job
// cost an allocation or more: the properties a post asks for are looked up by erased queries, which build
// erased executors.
class Executors {
public:
    explicit Executors(const asio::any_io_executor& ex) : any_(ex) {
        if (const auto* io = ex.target<asio::io_context::executor_type>()) {
            io_ = *io;
            io_strand_.emplace(*io);
        } else {
            any_strand_.emplace(ex);
        }
    }
    template <class F>
    void post(F&& f) const {
        if (io_)
            asio::post(*io_, std::forward<F>(f));
        else
            asio::post(any_, std::forward<F>(f));
    }
    template <class F>
    void post_serial(F&& f) const {
        if (io_strand_)
            asio::post(*io_strand_, std::forward<F>(f));
        else
            asio::post(*any_strand_, std::forward<F>(f));
    }
    // `handler` bound to the strand.
    template <class Handler, class Starter>
    void on_serial(Handler&& handler, Starter&& start) const {
        if (io_strand_)
            start(asio::bind_executor(*io_strand_, std::forward<Handler>(handler)));
        else
            start(asio::bind_executor(*any_strand_, std::forward<Handler>(handler)));
    }
    // The strand, type-erased (for timers, whose handlers run on it).
    asio::any_io_executor serial() const {
        return io_strand_ ? asio::any_io_executor(*io_strand_) : asio::any_io_executor(*any_strand_);
    }

private:
    asio::any_io_executor any_;
    std::optional<asio::io_context::executor_type> io_;
    std::optional<asio::strand<asio::io_context::executor_type>> io_strand_;
    std::optional<asio::strand<asio::any_io_executor>> any_strand_;
};

// An Error from one of Asio's own error values (so Asio algorithms see the usual codes).
inline Error asio_error(boost::asio::error::basic_errors e, std::string text) {
    return Error(std::error_code(boost::system::error_code(e)), std::move(text));
}

// A handler waiting for one value from the engine. `direct`: as IoWaiter's.
template <class T>
struct Waiter {
    asio::any_completion_handler<void(T)> h;
    bool direct = false;
};

template <class T, class Fallback, class... Args>
void complete_later(Waiter<T>&& w, const Fallback& fallback, Args&&... args) {
    complete_later(std::move(w.h), fallback, std::forward<Args>(args)...);
}

// A read's or write's handler. `direct`: its executor is the connection's own, so the job running completions
// (a job on that executor) may call it there and then; others go through their executor.
struct IoWaiter {
    IoHandler h;
    bool direct = false;
};

// The buffers of one read or write. Nearly every operation passes one or two, and they are held inline:
// a vector here was a heap allocation per operation.
template <class Buffer>
using BufferList = boost::container::small_vector<Buffer, 2>;

struct EndpointConfig {
    SecretKey key;
    std::vector<std::string> alpns;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds handshake_timeout;
    ConnectionLimits limits;
    bool resumption = true;
};

// The kinds of connection an endpoint refuses (see ConnectionLimits).
enum class Refusal { per_address, total, per_peer };

// Refusals come in floods when they come at all: each kind gets a line on standard error at most once per
// interval, with the count since its last line.
class RefusalLog {
public:
    void note(Refusal kind, std::size_t limit);

private:
    struct Kind {
        std::optional<std::chrono::steady_clock::time_point> last_line;
        std::size_t unreported = 0;
    };
    std::mutex mu_;
    std::array<Kind, 3> kinds_{};
};

class ConnectionImpl;

// Datagrams of one receive batch for one connection, back to back in `data`.
struct ConnectionImplBatch {
    std::vector<std::uint8_t> data;
    struct Packet {
        std::size_t len;
        udp::endpoint from;
        std::optional<LocalAddr> to;  // on a wildcard socket
    };
    std::vector<Packet> packets;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
public:
    static Result<std::shared_ptr<EndpointImpl>> create(asio::any_io_executor ex, EndpointConfig cfg,
                                                        std::optional<udp::endpoint> bind_addr, std::uint16_t port);
    ~EndpointImpl();
    EndpointImpl(const EndpointImpl&) = delete;
    EndpointImpl& operator=(const EndpointImpl&) = delete;

    const asio::any_io_executor& executor() const { return ex_; }
    const EndpointConfig& config() const { return cfg_; }
    gnutls_certificate_credentials_t credentials() const { return creds_.get(); }
    PublicKey id() const { return cfg_.key.public_key(); }
    NodeAddr node_addr() const;
    udp::endpoint local_endpoint() const { return local_; }
    const ngtcp2_addr& local_addr() const { return local_addr_; }
    // The address as this socket sends to it (v4 on a dual-stack socket becomes v4-mapped), or
    // nothing when the socket cannot reach that family.
    std::optional<udp::endpoint> sendable(const udp::endpoint& to) const;

    void start();
    // A batch its connection has handled comes back here to be filled again.
    void recycle(ConnectionImplBatch&& b);
    // Stateless reset tokens derive from the connection id and a per-endpoint secret, so a packet
    // for a connection this endpoint no longer knows can still be answered with a reset.
    void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
    // `from`: the local address to send from (on a wildcard socket), else routing picks one.
    void send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size = 0,
              const std::optional<LocalAddr>& from = std::nullopt);

    // Routing table, called from connection strands.
    void associate(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionImpl>& conn);
    void dissociate(const ngtcp2_cid& cid);
    void remove(ConnectionImpl* conn, const std::vector<CidKey>& cids, const std::vector<std::string>& tokens);
    void add_reset_token(const std::string& token, const std::shared_ptr<ConnectionImpl>& conn);
    void handshake_over();  // a counted server connection finished its handshake or went away
    // Counts a connection against the per-peer cap; false (and the refusal logged) past it.
    bool admit_peer(const std::string& peer);
    // A server connection admitted here has closed: it no longer counts against the caps.
    void release_admission(const std::string& address, const std::optional<std::string>& peer);
    void remove_reset_token(const std::string& token, ConnectionImpl* conn);
    void add_client(const std::shared_ptr<ConnectionImpl>& conn, const std::vector<CidKey>& cids);

    void accept(Waiter<std::optional<std::shared_ptr<ConnectionImpl>>> w);
    void cancel_accept();
    void close();
    void release_handle();  // the last user handle is gone
    void shutdown();        // the runtime is being destroyed: drop every pending handler

    // Session tickets. A server seals them with keys GnuTLS derives from this one, a new one every three
    // ticket lifetimes (tickets sealed with the one before still open); nothing when resumption is off.
    const gnutls_datum_t* ticket_key() const { return ticket_key_.data ? &ticket_key_ : nullptr; }
    // A client keeps the latest ticket of each host it dialled, under the id it dialled, so a ticket is
    // only ever offered to the host that issued it. The data holds the session's resumption secret.
    std::vector<std::uint8_t> ticket_for(const PublicKey& host);
    void keep_ticket(const PublicKey& host, const std::uint8_t* data, std::size_t len);
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
    void receive_loop();
    // The connection the datagram is for, or nothing when it was answered or dropped here.
    std::shared_ptr<ConnectionImpl> route(std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void maybe_stop_locked();
    void send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t len, const udp::endpoint& to);
    void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
    void send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, Refusal kind);

    asio::any_io_executor ex_;
    Executors jobs_;  // its strand: socket operations of the receive loop
    udp::socket socket_;
    UdpIo io_;  // the socket's datagrams; the receive loop reads, any strand sends
    udp::endpoint local_;
    ngtcp2_sockaddr_union local_sa_{};
    ngtcp2_addr local_addr_{};
    bool dual_stack_ = false;            // an IPv6 socket that also sends and receives IPv4
    std::optional<LocalAddr> rx_local_;  // the receive loop's only: that of the datagram being routed
    EndpointConfig cfg_;
    CredentialsPtr creds_;
    // The receive loop's only, kept for their room: one read's datagrams, the connection each was routed to
    // (or none), and those connections in the order they first came up.
    std::vector<UdpIo::Datagram> received_;
    std::vector<ConnectionImpl*> routed_;
    std::vector<std::shared_ptr<ConnectionImpl>> receivers_;
    void hand_out_received();
    // Batches their connections have handled, given back for their room: each held two vectors that were
    // allocated afresh for every datagram received.
    std::mutex spare_mu_;
    std::vector<ConnectionImplBatch> spare_batches_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::array<std::uint8_t, 32> retry_secret_{};
    gnutls_datum_t ticket_key_{};
    struct Ticket {
        PublicKey host;
        std::vector<std::uint8_t> data;
    };
    std::mutex tickets_mu_;
    std::list<Ticket> tickets_;  // most recently used first
    std::chrono::steady_clock::time_point reset_window_{};
    unsigned resets_in_window_ = 0;  // touched by the receive loop only

    std::mutex mu_;
    std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidKeyHash> by_cid_;
    // Stateless reset tokens of the ids our connections send to (weak: routing alone owns them).
    struct TokenOwner {
        std::weak_ptr<ConnectionImpl> conn;
        const ConnectionImpl* raw;  // compared only, never followed
    };
    std::unordered_map<std::string, TokenOwner> by_reset_token_;
    std::size_t live_ = 0;         // connections not yet removed
    std::size_t handshaking_ = 0;  // server connections still in their handshake
    // Server connections not yet closed, in all, by source address and by peer key (see ConnectionLimits).
    std::size_t admitted_ = 0;
    std::unordered_map<std::string, std::size_t> by_address_, by_peer_;
    RefusalLog refusals_;
    std::deque<std::shared_ptr<ConnectionImpl>> incoming_;
    std::optional<Waiter<std::optional<std::shared_ptr<ConnectionImpl>>>> accept_waiter_;
    bool closed_ = false;
    bool released_ = false;
    bool receiving_stopped_ = false;
};

// Byte runs queued at one end and taken from the other. Not std::deque: libstdc++'s allocates its map and
// a first block when constructed, two allocations for each queue of every stream even if it stays empty.
using ChunkQueue = boost::container::devector<std::vector<std::uint8_t>>;

// Everything about one stream, owned by its connection and touched only with the connection's state held.
struct StreamState {
    std::int64_t id = -1;

    // Sending: bytes from acked_ up to written_ are kept (ngtcp2 may retransmit them).
    ChunkQueue chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t written = 0, sent = 0, acked = 0;
    bool fin_requested = false, fin_sent = false, fin_with_data = false, fin_ack_seen = false;
    bool send_done = false;  // reset, stopped by the peer, or closed
    std::optional<Error> send_error;
    bool in_sendq = false, blocked = false;
    bool in_blocked_list = false;  // on its connection's blocked_ (which may hold it a while after it was given credit)
    struct PendingWrite {
        BufferList<asio::const_buffer> buffers;
        IoWaiter handler;
        std::uint64_t serial;
    };
    std::optional<PendingWrite> pending_write;
    std::vector<Waiter<Result<void>>> ack_waiters;
    struct StopWaiter {
        Waiter<Result<void>> w;
        std::uint64_t serial;
    };
    std::vector<StopWaiter> stop_waiters;  // completed with the ack waiters' result, but before finish too

    // Receiving: in-order bytes not yet read by the application.
    ChunkQueue rbuf;
    std::size_t rbuf_head = 0, buffered = 0;
    bool fin_received = false, recv_done = false;
    std::optional<Error> recv_error;
    struct PendingRead {
        BufferList<asio::mutable_buffer> buffers;
        IoWaiter handler;
        std::uint64_t serial;
    };
    std::optional<PendingRead> pending_read;

    bool send_released = false, recv_released = false;
    bool closed = false;
    std::uint64_t op_serial = 0;

    bool all_acked() const { return fin_sent && acked == written && (fin_with_data || fin_ack_seen); }
};

class ConnectionHandle;

// How many connections' states the current thread holds (see ConnectionImpl::run): one that holds any
// queues instead of running an operation at once, so it never waits on itself or on another connection.
inline thread_local unsigned held_states = 0;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server, udp::endpoint remote);
    ~ConnectionImpl();
    ConnectionImpl(const ConnectionImpl&) = delete;
    ConnectionImpl& operator=(const ConnectionImpl&) = delete;

    // Setup (before the connection is shared with other threads).
    Result<void> init_client(EndpointImpl& ep, const PublicKey& expected, std::string_view alpn);
    // retry_odcid: the client's first id, when it came back with a valid Retry token.
    Result<void> init_server(EndpointImpl& ep, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid);
    // A server connection counts against the endpoint's handshakes in progress until it completes
    // its handshake or is removed.
    void count_as_handshaking();
    // A server connection the endpoint counts against its caps under this source address until it closes.
    void count_as_admitted(std::string address) { admitted_address_ = std::move(address); }

    // A connection's state is touched only with state_mu_ held: by jobs on its strand, and by operations the
    // application starts. Those run at once on the calling thread when nothing holds the state and nothing
    // is queued before them, so a request is written, finished and its answer awaited in one go; otherwise
    // they queue behind what is queued, which keeps them in order. `f` is called as f(ConnectionImpl&).
    template <class F>
    static void post(std::shared_ptr<ConnectionImpl> self, F&& f) {
        self->queued_.fetch_add(1, std::memory_order_relaxed);
        auto& jobs = self->jobs_;
        jobs.post_serial([self = std::move(self), f = std::forward<F>(f)]() mutable {
            Hold hold(*self);
            self->queued_.fetch_sub(1, std::memory_order_relaxed);
            f(*self);
        });
    }
    template <class F>
    static void run(const std::shared_ptr<ConnectionImpl>& self, F&& f) {
        if (!self->run_if_free(f)) post(self, std::forward<F>(f));
    }
    // run() from the connection's own code, which holds no reference to it to lend.
    template <class F>
    void run_here(F&& f) {
        if (!run_if_free(f)) post(shared_from_this(), std::forward<F>(f));
    }
    // As run(), for an operation that borrows what its caller holds when it runs at once: `job()` makes the
    // job that owns what it needs, and is called only when the operation has to be queued. Every reference
    // taken is an atomic operation, and a read or write would otherwise pay them on every call.
    template <class Now, class MakeJob>
    static void run_or_queue(const std::shared_ptr<ConnectionImpl>& self, Now&& now, MakeJob&& job) {
        if (!self->run_if_free(now)) post(self, job());
    }
    // Runs `f` at once when run() would, and then the completions it handed out, on this thread without a
    // job of their own, followed by the flush they lead to: a wake-up's datagrams, the handlers waiting on
    // them and what those write back, in one pass. False, and nothing done, when the state is not free.
    template <class F>
    static bool try_pass(const std::shared_ptr<ConnectionImpl>& self, F&& f) {
        auto lock = self->lock_if_free();
        if (!lock.owns_lock()) return false;
        const bool owner = self->claim_done();
        try {
            Hold hold(std::move(lock));
            f(*self);
        } catch (...) {
            // The completions it handed out still run, in a job of their own.
            if (owner) self->jobs_.post([self] { self->run_done(); });
            throw;
        }
        if (owner) self->run_done();
        return true;
    }
    // f(*this) at once, with the state held, when the state is free (see run); false, and f not called, else.
    template <class F>
    bool run_if_free(F& f) {
        auto lock = lock_if_free();
        if (!lock.owns_lock()) return false;
        Hold hold(std::move(lock));
        f(*this);
        return true;
    }
    // The state, locked, when an operation may run at once on this thread (see above); else nothing.
    std::unique_lock<std::mutex> lock_if_free() {
        if (held_states != 0) return {};
        std::unique_lock lock(state_mu_, std::try_to_lock);
        if (lock.owns_lock() && queued_.load(std::memory_order_relaxed) != 0) lock.unlock();
        return lock;
    }
    // The state, held for as long as it lives.
    class Hold {
    public:
        explicit Hold(ConnectionImpl& c) : lock_(c.state_mu_) { ++held_states; }
        explicit Hold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) { ++held_states; }
        ~Hold() { --held_states; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::unique_lock<std::mutex> lock_;
    };

    const asio::any_io_executor& executor() const { return ex_; }
    const std::vector<CidKey>& cids() const { return cids_; }

    // On the strand.
    void start();  // client: first flight
    void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    using Batch = ConnectionImplBatch;
    void on_batch(const Batch& batch);
    // The datagrams of `all` routed to this connection (routed[i] == this), read in place: the receive
    // loop's buffer, valid for the call.
    void on_datagrams(std::span<const UdpIo::Datagram> all, std::span<ConnectionImpl* const> routed);
    void wait_handshake(Waiter<Result<void>> w);
    // `reason` goes to the peer in the CONNECTION_CLOSE frame.
    void close(std::uint64_t app_code, Error why, std::string_view reason = {});
    void release_handle();
    void open_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial);
    void accept_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial);
    void cancel_stream_waiters(std::uint64_t serial);
    void shutdown();  // drop every pending handler without running it

    void stream_write(const std::shared_ptr<StreamState>& s, BufferList<asio::const_buffer> bufs, IoWaiter h,
                      std::uint64_t serial);
    void stream_read(const std::shared_ptr<StreamState>& s, BufferList<asio::mutable_buffer> bufs, IoWaiter h,
                     std::uint64_t serial);
    void stream_cancel(const std::shared_ptr<StreamState>& s, std::uint64_t serial);
    void stream_finish(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w);
    void stream_acknowledged(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w);
    void stream_stopped(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w, std::uint64_t serial);
    void hold_keep_alive();
    void release_keep_alive();
    void stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    void stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    void stream_release_send(const std::shared_ptr<StreamState>& s);
    void stream_release_recv(const std::shared_ptr<StreamState>& s);

    // Readable from any thread once the handshake completed.
    PublicKey remote_id() const;
    bool resumed() const;
    std::string alpn() const;
    Result<void> closed_reason() const;
    // Fixed when the connection is made (no path migration), so readable from any thread without a lock.
    const udp::endpoint& remote_address() const noexcept { return remote_; }
    std::atomic<std::uint64_t> next_serial{1};

    // ngtcp2 callbacks, forwarded from the C trampolines.
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_extend_max_local_streams_bidi();
    int on_extend_max_stream_data(std::int64_t id);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);
    int on_dcid_status(int type, const std::uint8_t* token);
    int on_stateless_reset();
    int on_verify_peer();
    int on_client_hello();
    void on_session_ticket();

private:
    friend struct Callbacks;
    using StreamResult = Result<std::shared_ptr<StreamState>>;
    // Completions are handed out in batches: the engine queues them here and one job on the I/O executor (or
    // the pass that fed the connection, see try_pass) runs them all, each on its handler's own executor
    // (called in place when that is the executor running the job).
    // A job per completion was a trip through the scheduler, and a reactor poll, for every read, write and
    // stream opened.
    struct IoDone {
        IoWaiter h;
        boost::system::error_code ec;
        std::size_t n;
    };
    struct VoidDone {
        Waiter<Result<void>> h;
        Result<void> r;
    };
    struct StreamDone {
        Waiter<StreamResult> h;
        StreamResult r;
    };
    using Done = std::variant<IoDone, VoidDone, StreamDone>;
    void complete(IoWaiter h, boost::system::error_code ec, std::size_t n) { queue_done(IoDone{std::move(h), ec, n}); }
    void complete(Waiter<Result<void>> h, Result<void> r) { queue_done(VoidDone{std::move(h), std::move(r)}); }
    void complete(Waiter<StreamResult> h, StreamResult r) { queue_done(StreamDone{std::move(h), std::move(r)}); }
    void queue_done(Done d);
    bool claim_done();  // true: no job runs completions now, and the caller runs them (run_done) before long
    void run_done();
    Result<void> init_tls(EndpointImpl& ep);
    void send_raw(const std::uint8_t* data, std::size_t len, std::size_t gso = 0);
    enum class Flush { now, lazy };
    void schedule_flush(Flush kind = Flush::now);
    void scheduled_flush();
    void flush();
    void arm_timer();
    void on_timer();
    void fail_conn(Error why);  // no packet sent: the connection is gone
    void handle_liberr(int rv);
    void enter_closed(Error why, bool linger);
    void finish_removal();
    void maybe_close_released();
    ngtcp2_duration release_quiet() const;
    void fail_stream(StreamState& s, const Error& e);
    void deliver_read(StreamState& s);
    void complete_read(StreamState& s, std::size_t n);  // the pending read took n bytes
    void accept_write(StreamState& s);
    void check_acked(StreamState& s);
    void check_peer_stops();
    void after_datagrams(std::size_t count);  // after a read's datagrams for this connection
    bool peer_stopped_reading(StreamState& s);
    void apply_keep_alive();
    void enqueue_send(StreamState& s);
    void maybe_drop_stream(std::int64_t id);
    std::shared_ptr<StreamState> make_stream(std::int64_t id);
    bool handshake_done() const { return state_ != State::handshaking; }
    void uncount_handshaking();
    void release_admission();
    void drop_tls_later();
    void drop_tls();
    bool handshake_counted_ = false;
    std::optional<std::string> admitted_address_;
    std::optional<std::string> admitted_peer_;

    enum class State { handshaking, established, closed };

    // Weak: the endpoint owns its connections through the routing table, and a connection must
    // not keep its endpoint alive when the runtime is torn down.
    std::weak_ptr<EndpointImpl> ep_;
    asio::any_io_executor ex_;
    ngtcp2_sockaddr_union local_sa_{};
    std::chrono::milliseconds idle_timeout_{}, handshake_timeout_{};
    Executors jobs_;
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_ = UINT64_MAX;
    bool server_;
    const udp::endpoint remote_;
    std::optional<LocalAddr> reply_from_;  // the local address the peer's latest datagram came in on
    ngtcp2_sockaddr_union remote_sa_{};
    ngtcp2_path path_{};

    struct ConnDeleter {
        void operator()(ngtcp2_conn* c) const noexcept { ngtcp2_conn_del(c); }
    };
    std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
    SessionPtr tls_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::string client_alpn_;
    PublicKey expected_;
    std::optional<Error> verify_error_;
    bool got_stateless_reset_ = false;
    bool awaits_ticket_ = false;  // a client with resumption on that has not kept a ticket of this host yet
    bool confirmed_ = false;

    mutable std::mutex info_mu_;  // guards the fields other threads read
    PublicKey remote_id_;
    bool resumed_ = false;
    std::string alpn_;
    std::optional<Error> closed_error_;

    State state_ = State::handshaking;
    std::vector<Waiter<Result<void>>> handshake_waiters_;
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    // Not deques: these are empty on most connections most of the time, and an empty libstdc++ deque
    // still holds a 512-byte block and its map (four of them were 2 KiB of every idle connection). The stream
    // queues are double-ended vectors, which hold nothing until used and then reuse their room instead of
    // allocating a list node per stream queued.
    boost::container::devector<std::shared_ptr<StreamState>> accept_queue_;
    struct StreamWaiter {
        Waiter<Result<std::shared_ptr<StreamState>>> w;
        std::uint64_t serial;
    };
    std::list<StreamWaiter> accept_waiters_, open_waiters_;
    boost::container::devector<std::shared_ptr<StreamState>> sendq_;
    // Streams that ran out of the peer's credit with data waiting: the only ones a flush looks at again
    // (a scan of every stream per flush cost as much as the flush itself with many streams open).
    std::vector<std::shared_ptr<StreamState>> blocked_;
    // Streams whose sending half someone waits on with stopped(): looked at after every batch received.
    std::vector<std::shared_ptr<StreamState>> stop_watched_;
    std::size_t keep_alive_holds_ = 0;
    std::size_t unreturned_streams_ = 0;   // peer streams closed since the last stream credit
    std::size_t stream_credit_batch_ = 1;  // closed peer streams per MAX_STREAMS
    bool flush_scheduled_ = false;
    bool flush_urgent_ = false;                          // a scheduled flush must write even with no stream data queued
    ngtcp2_tstamp skipped_flush_deadline_ = UINT64_MAX;  // a flush put off until then at the latest
    bool released_ = false;
    ngtcp2_tstamp release_deadline_ = 0;
    bool removed_ = false;
    std::vector<CidKey> cids_;               // every connection id routed to us
    std::vector<std::string> reset_tokens_;  // the peer's tokens for the ids we send to
    std::vector<std::uint8_t> close_pkt_;

    std::mutex state_mu_;
    std::atomic<std::size_t> queued_{0};  // jobs posted to the strand and not yet started

    // Shared by the engine, which queues completions, and the job that runs them (which may run on another
    // thread at the same time).
    std::mutex done_mu_;
    std::vector<Done> done_;
    bool done_posted_ = false;        // a job to run done_ is on its way
    bool flush_after_done_ = false;   // a flush waits for that job: what its handlers write leaves with it
    std::vector<Done> running_done_;  // that job's only
};

// The user's reference to a connection; its destruction closes the connection.
class ConnectionHandle {
public:
    explicit ConnectionHandle(std::shared_ptr<ConnectionImpl> c) : conn(std::move(c)) {}
    ~ConnectionHandle();
    std::shared_ptr<ConnectionImpl> conn;
};

// One KeepAlive's hold; its end is told to the connection's strand. Weak: a hold keeps nothing alive.
class KeepAliveHold {
public:
    explicit KeepAliveHold(const std::shared_ptr<ConnectionImpl>& c);
    ~KeepAliveHold();
    KeepAliveHold(const KeepAliveHold&) = delete;
    KeepAliveHold& operator=(const KeepAliveHold&) = delete;
    std::weak_ptr<ConnectionImpl> conn;
};

class EndpointHandle {
public:
    explicit EndpointHandle(std::shared_ptr<EndpointImpl> e) : ep(std::move(e)) {}
    ~EndpointHandle();
    std::shared_ptr<EndpointImpl> ep;
};

// One half of a stream as the user holds it.
class StreamHalf {
public:
    StreamHalf(std::shared_ptr<ConnectionHandle> c, std::shared_ptr<StreamState> s, bool send)
        : conn(std::move(c)), stream(std::move(s)), is_send(send) {}
    ~StreamHalf();
    std::shared_ptr<ConnectionHandle> conn;
    std::shared_ptr<StreamState> stream;
    bool is_send;
};

ngtcp2_cid random_cid();
CidKey cid_key(const ngtcp2_cid& cid);
CidKey cid_key(const std::uint8_t* data, std::size_t len);
// What the caps count a source address as: its IP, an IPv4 address the same whether it came as such or
// v4-mapped on a dual-stack socket.
std::string address_key(const udp::endpoint& from);
// The reason phrase of a refusal, as the refused peer reads it.
std::string_view refusal_reason(Refusal kind);

}  // namespace qov::p2p::detail
