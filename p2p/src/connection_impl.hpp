#pragma once
// One QUIC connection: ngtcp2 state touched only with its state lock held (see ConnectionImpl::run), its
// streams, its timer and its close.

#include <qov/p2p/endpoint.hpp>

#include "cid_key.hpp"
#include "connection_impl_batch.hpp"
#include "executors.hpp"
#include "stream_state.hpp"
#include "tls.hpp"
#include "udp_io.hpp"
#include "waiters.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/devector.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qov::p2p::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class EndpointImpl;

// The longest we hold an acknowledgement back (our max_ack_delay transport parameter): ngtcp2 sends one
// within the smaller of this and an eighth of the RTT.
inline constexpr ngtcp2_duration max_ack_delay = 2 * NGTCP2_MILLISECONDS;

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
    // As post, for a job that orders nothing: operations started meanwhile may run before it. A flush is
    // one (an operation that runs first has its data flushed by it or by a later flush); counted among the
    // queued jobs it would make every write that could run at once wait behind it.
    template <class F>
    static void post_unordered(std::shared_ptr<ConnectionImpl> self, F&& f) {
        auto& jobs = self->jobs_;
        jobs.post_serial([self = std::move(self), f = std::forward<F>(f)]() mutable {
            Hold hold(*self);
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
    // Connection::acknowledge_and_close's two steps: what is due leaves now, and `wait` is set to the time
    // until an acknowledgement ngtcp2 may still hold back is due (zero when none can be); then, once that
    // time has passed, what is due leaves and the connection closes.
    void acknowledge_pending(Waiter<Result<void>> w, std::chrono::nanoseconds& wait);
    void close_acknowledged(std::uint64_t app_code, Waiter<Result<void>> w);
    void release_handle();
    void open_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial);
    void accept_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial);
    void cancel_stream_waiters(std::uint64_t serial);
    void shutdown();  // drop every pending handler without running it

    void stream_write(const std::shared_ptr<StreamState>& s, BufferList<asio::const_buffer> bufs, IoWaiter h,
                      std::uint64_t serial);
    // SendStream::try_write with the state held.
    bool stream_try_write(StreamState& s, std::span<const asio::const_buffer> bufs);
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
    void stream_release_recv(const std::shared_ptr<StreamState>& s, bool stop = true);
    bool delivered_before_stop(StreamState& s);

    // Readable from any thread once the handshake completed.
    PublicKey remote_id() const;
    bool resumed() const;
    std::string alpn() const;
    Result<void> closed_reason() const;
    // Fixed when the connection is made (no path migration), so readable from any thread without a lock.
    const udp::endpoint& remote_address() const noexcept { return remote_; }
    std::size_t max_datagram_size() const noexcept { return path_max_.load(std::memory_order_relaxed); }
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
    int on_dcid_status(ngtcp2_connection_id_status_type type, const std::uint8_t* token);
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
    // A job per completion would be a trip through the scheduler, and a reactor poll, for every read, write and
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
    // The steps of a flush, in the order it takes them.
    // Packets one flush has written, back to back in the thread's scratch buffer: they leave as the segments of
    // one send (GSO) while they are of one size.
    struct TxBatch {
        std::uint8_t* buf;
        std::uint8_t* pos;        // where the next packet goes
        std::size_t room;         // of the scratch buffer
        std::size_t max_payload;  // of one packet
        std::size_t path_max;     // of one packet on this path
        std::size_t max_pkts;     // in one flush
        std::size_t pkts = 0;     // in the batch
        std::size_t gso = 0;      // the segment size of the batch
    };
    void recheck_blocked();
    void drop_closed_from_sendq();
    // The unsent bytes of `s`, from the chunk that holds offset `sent`, into vec[0..vcnt); the FIN flag when
    // they are the last.
    static std::uint32_t gather_unsent(StreamState& s, std::array<ngtcp2_vec, 16>& vec, std::size_t& vcnt);
    // ngtcp2 took `ndatalen` bytes of the stream (none when negative): it leaves the queue once all is sent.
    void record_sent(StreamState* s, ngtcp2_ssize ndatalen, std::uint32_t flags);
    // The stream at the queue's front is out of the peer's credit: it waits on blocked_.
    void park_blocked(StreamState& s);
    // ngtcp2 refuses the stream at the queue's front: its sending half is shut.
    void settle_shut_stream(StreamState& s);
    void send_batch(const TxBatch& tx);
    // Adds the packet of `n` bytes just written at tx.pos; true when the batch is full and has left.
    bool add_packet(TxBatch& tx, std::size_t n);
    void arm_timer();
    void on_timer(bool near);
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
    std::shared_ptr<StreamState> make_stream(std::int64_t id);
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
    asio::steady_timer timer_, far_timer_;  // see arm_timer
    ngtcp2_tstamp armed_ = UINT64_MAX, far_armed_ = UINT64_MAX;
    bool server_;
    const udp::endpoint remote_;
    std::atomic<std::size_t> path_max_{0};  // what flush() last read of ngtcp2, for max_datagram_size()
    std::optional<LocalAddr> reply_from_;   // the local address the peer's latest datagram came in on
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
    bool keeps_tickets_ = false;  // a client with resumption on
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
    // still holds a 512-byte block and its map (four of them would be 2 KiB of every idle connection). The stream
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
    // (a scan of every stream per flush costs as much as the flush itself with many streams open).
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

// GnuTLS's check of the peer's certificate, forwarded to the connection the session belongs to.
int verify_peer_certificate(gnutls_session_t s);

}  // namespace qov::p2p::detail
