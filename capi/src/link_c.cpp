// The C interface over LinkClient. Each client owns an io_context and the thread that runs it; a blocking
// call posts its coroutine there and waits for the outcome, so the caller's thread never runs Asio's
// handlers. Nothing C++ leaves this file: every entry point catches what it may throw.

#define QOV_LINK_BUILDING 1
#include <qov_link.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <qov/client/key_file.hpp>
#include <qov/client/link_client.hpp>
#include <qov/client/pairing_uri.hpp>
#include <qov/proto/codec.hpp>

#ifndef QOV_VERSION
#error "QOV_VERSION must name the project's version"
#endif

namespace asio = boost::asio;
using namespace qov;

namespace {

using Clock = std::chrono::steady_clock;

// How long freeing a client waits for its calls and follows to give up after being cancelled, and then for
// the connection's closing packets; past either it stops the thread regardless, so that a free never hangs.
constexpr std::chrono::milliseconds CANCEL_GRACE{5'000};
constexpr std::chrono::milliseconds CLOSE_GRACE{300};

// A failure on its way out through the C boundary.
struct Failure {
    qov_link_status status;
    std::string text;
};

char* copy_out(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void set_out(char** out, std::string_view text) {
    if (out) *out = copy_out(text);
}

void clear_out(char** out) {
    if (out) *out = nullptr;
}

qov_link_status report(char** error, const Failure& failure) {
    try {
        set_out(error, failure.text);
    } catch (...) {
        clear_out(error);  // the status still says what happened
    }
    return failure.status;
}

// Runs `body` (which returns a status) so that nothing thrown crosses the boundary.
template <class Body>
qov_link_status guarded(char** error, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        clear_out(error);
        return QOV_LINK_NO_MEMORY;
    } catch (const std::exception& e) {
        return report(error, {QOV_LINK_INTERNAL, e.what()});
    } catch (...) {
        return report(error, {QOV_LINK_INTERNAL, "unknown exception"});
    }
}

// The client's errors by what the app can do about them. LinkClient names the step that failed first, so a
// failure while dialling (a handshake that timed out included) is the host being unreachable.
qov_link_status status_of(const Error& error) {
    if (client::is_error_answer(error)) return QOV_LINK_ERROR_ANSWER;
    if (error.message.starts_with("connect:")) {
        if (error.code == std::errc::operation_canceled) return QOV_LINK_CLOSED;
        return QOV_LINK_UNREACHABLE;
    }
    if (error.code == make_error_code(errc::timed_out)) return QOV_LINK_TIMED_OUT;
    if (error.code == make_error_code(errc::invalid_data) || error.code == make_error_code(errc::unexpected_eof) ||
        error.code.category() == proto::category())
        return QOV_LINK_PROTOCOL;
    return QOV_LINK_CLOSED;
}

Failure failure_of(const Error& error) {
    return {status_of(error), error.message};
}

// The options as far as the caller's struct reaches.
struct Options {
    std::chrono::milliseconds timeout{30'000};
    const char* key_file = nullptr;
    const char* bind_address = nullptr;
    const char* key_seed_hex = nullptr;
};

#define QOV_HAS_MEMBER(options, member) \
    ((options)->size >= offsetof(qov_link_options, member) + sizeof((options)->member))

Options read_options(const qov_link_options* given) {
    Options options;
    if (!given) return options;
    if (QOV_HAS_MEMBER(given, timeout_ms)) options.timeout = std::chrono::milliseconds(given->timeout_ms);
    if (QOV_HAS_MEMBER(given, key_file)) options.key_file = given->key_file;
    if (QOV_HAS_MEMBER(given, bind_address)) options.bind_address = given->bind_address;
    if (QOV_HAS_MEMBER(given, key_seed_hex)) options.key_seed_hex = given->key_seed_hex;
    return options;
}

struct FollowState;

// One blocking call: the outcome its coroutine leaves for the waiting caller.
struct Pending {
    asio::cancellation_signal cancel;  // the I/O thread's only
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Result<proto::Response> outcome = std::unexpected(Error(errc::closed, "the client is freed"));

    void finish(Result<proto::Response> result) {
        const std::lock_guard lock(mutex);
        if (done) return;
        outcome = std::move(result);
        done = true;
        cv.notify_all();
    }
};

// What a client's handle, its calls in flight and its follows share. The LinkClient lives and dies on the
// I/O thread; `mutex` guards the members below it.
struct Core {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::thread::id thread_id;
    std::optional<client::LinkClient> client;
    std::string id;           // the phone's public key, fixed at the bind
    std::string host_record;  // the address record the client dials, fixed at creation

    std::mutex mutex;
    std::condition_variable idle;  // the calls in flight and follows open went down
    std::string token;
    bool closed = false;
    bool thread_done = false;
    std::list<std::shared_ptr<Pending>> in_flight;
    std::list<std::weak_ptr<FollowState>> follows;

    bool on_own_thread() const { return std::this_thread::get_id() == thread_id; }
};

}  // namespace

struct qov_link_client {
    std::shared_ptr<Core> core;
};

namespace {

// A follow: its stream, and for a pull follow the results no one has taken yet. The stream and `reading`
// belong to the I/O thread; `mutex` guards the rest.
struct FollowState : std::enable_shared_from_this<FollowState> {
    struct Item {
        qov_link_status status;
        std::string text;  // the delta, or the error's text
        bool has_error_text = false;
    };

    std::shared_ptr<Core> core;
    std::optional<client::FollowStream> stream;
    asio::cancellation_signal cancel;
    bool reading = false;
    bool closing = false;  // I/O thread: close asked for

    qov_link_delta_callback callback = nullptr;
    void* user_data = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Item> ready;
    bool finished = false;  // the last item has been queued or called back
    bool read_posted = false;

    // I/O thread. The last word of the follow: the stream goes, a pull follow queues the item, a callback
    // follow gets its last call.
    void end(Item item) {
        if (stream) {
            stream->close();
            stream.reset();
        }
        if (callback) {
            try {
                callback(user_data, item.status, nullptr, item.has_error_text ? item.text.c_str() : nullptr);
            } catch (...) {
                // As for the deltas: nothing a callback throws goes through Asio.
            }
            const std::lock_guard lock(mutex);
            finished = true;
        } else {
            const std::lock_guard lock(mutex);
            ready.push_back(std::move(item));
            finished = true;
        }
        cv.notify_all();
        const std::lock_guard lock(core->mutex);
        core->idle.notify_all();
    }

    // I/O thread: reads the next delta unless the follow is closing.
    void read() {
        if (reading) return;
        if (closing || !stream) {
            if (!is_finished()) end({QOV_LINK_CLOSED, {}, false});
            return;
        }
        reading = true;
        asio::co_spawn(core->io, next_of(&*stream),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [self = shared_from_this()](std::exception_ptr thrown,
                                                                      Result<std::optional<std::string>> delta) {
                               self->reading = false;
                               if (thrown) delta = std::unexpected(Error(errc::closed, "follow failed"));
                               self->delivered(std::move(delta));
                           }));
    }

    static asio::awaitable<Result<std::optional<std::string>>> next_of(client::FollowStream* stream) {
        co_return co_await stream->next();
    }

    void delivered(Result<std::optional<std::string>> delta) {
        if (closing) return end({QOV_LINK_CLOSED, {}, false});
        if (!delta) return end({status_of(delta.error()), delta.error().message, true});
        if (!*delta) return end({QOV_LINK_CLOSED, {}, false});
        if (callback) {
            try {
                callback(user_data, QOV_LINK_OK, (*delta)->c_str(), nullptr);
            } catch (...) {
                // A C callback does not throw; a C++ one that does is not let through Asio.
            }
            read();
        } else {
            {
                const std::lock_guard lock(mutex);
                ready.push_back({QOV_LINK_OK, std::move(**delta), false});
            }
            cv.notify_all();
        }
    }

    // I/O thread.
    void close_now() {
        closing = true;
        if (reading)
            cancel.emit(asio::cancellation_type::terminal);  // its completion ends the follow
        else if (!is_finished())
            end({QOV_LINK_CLOSED, {}, false});
    }

    bool is_finished() {
        const std::lock_guard lock(mutex);
        return finished;
    }
};

}  // namespace

struct qov_link_follow {
    std::shared_ptr<FollowState> state;
};

namespace {

// Starts the client's thread once everything it runs exists.
void start_thread(Core& core) {
    core.work.emplace(core.io.get_executor());
    core.thread = std::thread([&core] {
        for (;;) {
            try {
                core.io.run();
                break;
            } catch (...) {
                // A handler that threw; the others go on.
            }
        }
        const std::lock_guard lock(core.mutex);
        core.thread_done = true;
        core.idle.notify_all();
    });
    // Read by other threads only after the handle is out, and by the thread itself only in handlers posted
    // after that.
    core.thread_id = core.thread.get_id();
}

qov_link_status make_client(p2p::NodeAddr host_addr, std::string token, const qov_link_options* given,
                            qov_link_client** out, char** error) {
    // Options whose size was never set would be ignored without a word.
    if (given && given->size < sizeof given->size)
        return report(error, {QOV_LINK_INVALID_ARGUMENT, "options.size is not set (qov_link_options_init sets it)"});
    const Options options = read_options(given);
    client::LinkClientOptions client_options{.timeout = options.timeout};
    if (options.key_file && options.key_seed_hex)
        return report(error, {QOV_LINK_INVALID_ARGUMENT, "give key_file or key_seed_hex, not both"});
    if (options.key_seed_hex) {
        // The same 64 hex digits as a key file holds; the text names no digit of the seed.
        const auto seed = p2p::PublicKey::parse(options.key_seed_hex);
        Result<p2p::SecretKey> key = std::unexpected(Error());
        if (seed) key = p2p::SecretKey::from_bytes(seed->bytes());
        if (!seed || !key)
            return report(error, {QOV_LINK_INVALID_ARGUMENT, "key_seed_hex is not 64 hex digits of a key"});
        client_options.key = std::move(*key);
    }
    if (options.key_file) {
        auto key = client::read_key_file(options.key_file);
        if (!key) {
            const bool missing = key.error().code == std::errc::no_such_file_or_directory ||
                                 key.error().code == std::errc::permission_denied;
            return report(error, {missing ? QOV_LINK_IO : QOV_LINK_INVALID_ARGUMENT, key.error().message});
        }
        client_options.key = std::move(*key);
    }
    std::optional<asio::ip::udp::endpoint> bind_addr;
    if (options.bind_address) {
        auto parsed = client::parse_socket_address(options.bind_address);
        if (!parsed) return report(error, {QOV_LINK_INVALID_ARGUMENT, "bind_address: " + parsed.error().message});
        bind_addr = *parsed;
    }
    auto core = std::make_shared<Core>();
    core->token = token;
    core->host_record = host_addr.to_string();
    auto client = client::LinkClient::create(core->io.get_executor(), std::move(host_addr), std::move(token),
                                             client_options, bind_addr);
    if (!client) return report(error, {QOV_LINK_IO, client.error().message});
    core->id = client->endpoint().id().to_string();
    core->client.emplace(std::move(*client));
    auto handle = std::make_unique<qov_link_client>();
    handle->core = core;
    start_thread(*core);
    *out = handle.release();
    clear_out(error);
    return QOV_LINK_OK;
}

// On the I/O thread, before a call starts: a free that began after the call was let in has already cancelled
// what was running, so the call ends here rather than starting unseen by it.
bool freed(Core& core, Pending& pending) {
    const std::lock_guard lock(core.mutex);
    if (!core.closed) return false;
    pending.finish(std::unexpected(Error(errc::closed, "the client is freed")));
    return true;
}

// Runs the coroutine `make()` returns on the I/O thread as the call `pending` (which a free cancels), and
// waits for its outcome; `settle` sees it under the core's lock, as the call leaves the in-flight list.
template <class Make, class Settle>
Result<proto::Response> run_on_thread(const std::shared_ptr<Core>& core, std::shared_ptr<Pending> pending,
                                      const char* failed, Make make, Settle settle) {
    asio::post(core->io, [core, pending, failed, make = std::move(make)]() mutable {
        if (freed(*core, *pending)) return;
        asio::co_spawn(
            core->io, make(),
            asio::bind_cancellation_slot(pending->cancel.slot(),
                                         [pending, failed](std::exception_ptr thrown, Result<proto::Response> r) {
                                             if (thrown) r = std::unexpected(Error(errc::closed, failed));
                                             pending->finish(std::move(r));
                                         }));
    });
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->done; });
    auto outcome = std::move(pending->outcome);
    lock.unlock();
    {
        const std::lock_guard core_lock(core->mutex);
        core->in_flight.remove(pending);
        settle(outcome);
        core->idle.notify_all();
    }
    return outcome;
}

asio::awaitable<Result<proto::Response>> exchange_on(std::shared_ptr<Core> core, proto::Request request) {
    co_return co_await core->client->exchange(std::move(request));
}

// The request's answer, or the call's failure; `build` makes the request with the token in use.
template <class Build>
Result<proto::Response> exchange(const std::shared_ptr<Core>& core, Build&& build) {
    auto pending = std::make_shared<Pending>();
    proto::Request request;
    {
        const std::lock_guard lock(core->mutex);
        if (core->closed) return std::unexpected(Error(errc::closed, "the client is freed"));
        request = build(core->token);
        core->in_flight.push_back(pending);
    }
    return run_on_thread(
        core, std::move(pending), "call failed",
        [core, request = std::move(request)]() mutable { return exchange_on(core, std::move(request)); },
        [](const Result<proto::Response>&) {});
}

// The wire word of each answer kind, to say which came when another was expected.
const char* kind_of(const proto::Response& answer) {
    static constexpr const char* WORDS[] = {"paired",  "pong",        "endpoints", "send-result",  "digest",
                                            "history", "all-history", "drained",   "digest-delta", "error"};
    static_assert(std::size(WORDS) == std::variant_size_v<proto::Response::variant>);
    return WORDS[answer.index()];
}

// One call of the C interface: checks, the exchange, the answer as text. `Expected` is the answer kind
// the call wants; void takes whatever the host answers.
template <class Expected, class Build>
qov_link_status call(qov_link_client* client, char** answer, char** error, Build&& build) {
    clear_out(answer);
    clear_out(error);
    if (!client) return report(error, {QOV_LINK_INVALID_ARGUMENT, "no client"});
    const std::shared_ptr<Core> core = client->core;
    if (core->on_own_thread())
        return report(error, {QOV_LINK_INVALID_ARGUMENT, "a blocking call from the client's own thread"});
    auto outcome = exchange(core, std::forward<Build>(build));
    if (!outcome) return report(error, failure_of(outcome.error()));
    if (auto* paired = std::get_if<proto::result::Paired>(&*outcome); paired && paired->token) {
        // Paired: the credential the host handed over serves the calls from now on.
        const std::lock_guard lock(core->mutex);
        core->token = *paired->token;
    }
    set_out(answer, proto::encode(*outcome));
    if (auto* refused = std::get_if<proto::result::Error>(&*outcome))
        return report(error, {QOV_LINK_ERROR_ANSWER, refused->message});
    if constexpr (!std::is_void_v<Expected>) {
        if (!std::holds_alternative<Expected>(*outcome))
            return report(error, {QOV_LINK_PROTOCOL, std::string("unexpected answer \"") + kind_of(*outcome) + "\""});
    }
    return QOV_LINK_OK;
}

// Every call clears what it hands out before it looks at its arguments, so a caller that reuses its
// variables never finds an earlier call's string there, to free twice.
void begin(char** answer, char** error) {
    clear_out(answer);
    clear_out(error);
}

bool missing(const char* text) {
    return text == nullptr;
}

qov_link_status need(char** error, std::initializer_list<const char*> arguments) {
    for (const char* a : arguments)
        if (missing(a)) return report(error, {QOV_LINK_INVALID_ARGUMENT, "a required argument is NULL"});
    return QOV_LINK_OK;
}

// Ends everything under way on the client and stops its thread. Bounded throughout.
void shut_down(const std::shared_ptr<Core>& core) {
    std::list<std::shared_ptr<FollowState>> follows;
    {
        const std::lock_guard lock(core->mutex);
        core->closed = true;
        for (auto& weak : core->follows)
            if (auto follow = weak.lock()) follows.push_back(std::move(follow));
    }
    auto settled = [&] {
        if (!core->in_flight.empty()) return false;
        for (auto& follow : follows)
            if (!follow->is_finished()) return false;
        return true;
    };
    // Cancelled, calls give up at once; a follow resets its stream, so the host stops following.
    asio::post(core->io, [core, follows] {
        std::list<std::shared_ptr<Pending>> in_flight;
        {
            const std::lock_guard lock(core->mutex);
            in_flight = core->in_flight;
        }
        for (auto& pending : in_flight) pending->cancel.emit(asio::cancellation_type::terminal);
        for (auto& follow : follows) follow->close_now();
    });
    bool quiet;
    {
        std::unique_lock lock(core->mutex);
        quiet = core->idle.wait_for(lock, CANCEL_GRACE, settled);
    }
    if (!quiet) {
        // Whatever did not heed the cancellation sees its connection go.
        asio::post(core->io, [core] {
            auto endpoint = core->client->endpoint();
            endpoint.close();
        });
        std::unique_lock lock(core->mutex);
        core->idle.wait_for(lock, CANCEL_GRACE, settled);
    }
    // Released, the endpoint closes its connections and socket; the thread ends once that is done.
    asio::post(core->io, [core] {
        core->client.reset();
        core->work.reset();
    });
    {
        std::unique_lock lock(core->mutex);
        if (!core->idle.wait_for(lock, CLOSE_GRACE, [&] { return core->thread_done; })) {
            lock.unlock();
            core->io.stop();
        }
    }
    core->thread.join();
    // Calls whose completion never ran (the thread was stopped first) are told the client is gone.
    std::list<std::shared_ptr<Pending>> left;
    {
        const std::lock_guard lock(core->mutex);
        left = core->in_flight;
    }
    for (auto& pending : left) pending->finish(std::unexpected(Error(errc::closed, "the client is freed")));
    for (auto& follow : follows) {
        const std::lock_guard lock(follow->mutex);
        follow->finished = true;
        follow->cv.notify_all();
    }
}

qov_link_status open_follow(qov_link_client* client, const char* endpoint, qov_link_delta_callback callback,
                            void* user_data, qov_link_follow** out, char** error) {
    if (out) *out = nullptr;
    clear_out(error);
    if (!client || !out || !endpoint) return report(error, {QOV_LINK_INVALID_ARGUMENT, "a required argument is NULL"});
    const std::shared_ptr<Core> core = client->core;
    if (core->on_own_thread())
        return report(error, {QOV_LINK_INVALID_ARGUMENT, "a blocking call from the client's own thread"});

    auto state = std::make_shared<FollowState>();
    state->core = core;
    state->callback = callback;
    state->user_data = user_data;
    auto pending = std::make_shared<Pending>();
    proto::rpc::DigestFollow request;
    {
        const std::lock_guard lock(core->mutex);
        if (core->closed) return report(error, {QOV_LINK_CLOSED, "the client is freed"});
        request = proto::rpc::DigestFollow{core->token, endpoint};
        core->in_flight.push_back(pending);
        core->follows.push_back(state);
    }
    // The opening is a call like the others (same time limit, same cancellation at free); its stream goes
    // to the follow's state on the I/O thread, and a first read starts there for a callback follow.
    struct Opened {
        static asio::awaitable<Result<proto::Response>> run(std::shared_ptr<Core> core,
                                                            std::shared_ptr<FollowState> state,
                                                            proto::rpc::DigestFollow request) {
            auto stream = co_await core->client->follow(std::move(request));
            if (!stream) co_return std::unexpected(std::move(stream.error()));
            if (state->closing) {
                // The client's free closed the follow while it opened.
                stream->close();
                co_return std::unexpected(Error(errc::closed, "the client is freed"));
            }
            state->stream.emplace(std::move(*stream));
            if (state->callback) state->read();
            co_return proto::Response{proto::result::Pong{}};
        }
    };
    auto outcome = run_on_thread(
        core, std::move(pending), "follow failed",
        [core, state, request = std::move(request)]() mutable { return Opened::run(core, state, std::move(request)); },
        [&](const Result<proto::Response>& opened) {
            if (!opened)
                core->follows.remove_if([&](const std::weak_ptr<FollowState>& w) { return w.lock() == state; });
        });
    if (!outcome) {
        // A stream that opened as the free cancelled the opening is closed on the I/O thread, if it still
        // runs, without a word to the callback: for the app, this follow never opened.
        {
            const std::lock_guard core_lock(core->mutex);
            if (!core->thread_done)
                asio::post(core->io, [state] {
                    state->callback = nullptr;
                    state->close_now();
                });
        }
        return report(error, failure_of(outcome.error()));
    }
    auto handle = std::make_unique<qov_link_follow>();
    handle->state = std::move(state);
    *out = handle.release();
    return QOV_LINK_OK;
}

}  // namespace

extern "C" {

void qov_link_options_init(qov_link_options* options) {
    if (!options) return;
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->timeout_ms = 30'000;
}

const char* qov_link_version(void) {
    return QOV_VERSION;
}

const char* qov_link_status_text(qov_link_status status) {
    switch (status) {
        case QOV_LINK_OK: return "ok";
        case QOV_LINK_INVALID_ARGUMENT: return "invalid argument";
        case QOV_LINK_UNREACHABLE: return "host unreachable";
        case QOV_LINK_TIMED_OUT: return "timed out";
        case QOV_LINK_ERROR_ANSWER: return "the host answered with an error";
        case QOV_LINK_PROTOCOL: return "unreadable or unexpected answer";
        case QOV_LINK_CLOSED: return "closed";
        case QOV_LINK_NO_MEMORY: return "out of memory";
        case QOV_LINK_IO: return "local I/O failure";
        case QOV_LINK_INTERNAL: return "internal error";
    }
    return "unknown status";
}

void qov_link_string_free(char* text) {
    std::free(text);
}

qov_link_status qov_link_key_generate(char** seed_hex) {
    return guarded(seed_hex, [&] {
        clear_out(seed_hex);
        if (!seed_hex) return QOV_LINK_INVALID_ARGUMENT;
        const auto seed = p2p::SecretKey::generate().to_bytes();
        // The reader of ids reads seeds too; its writer writes them.
        *seed_hex = copy_out(p2p::PublicKey(seed).to_string());
        return QOV_LINK_OK;
    });
}

qov_link_status qov_link_key_file_create(const char* path, char** error) {
    return guarded(error, [&] {
        clear_out(error);
        if (!path) return report(error, {QOV_LINK_INVALID_ARGUMENT, "no path"});
        const auto seed = p2p::SecretKey::generate().to_bytes();
        const std::string text = p2p::PublicKey(seed).to_string() + "\n";
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return report(error, {QOV_LINK_IO, std::string("cannot create ") + path + ": " + std::strerror(errno)});
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        const int code = errno;
        ::close(fd);
        if (!written) {
            ::unlink(path);
            return report(error, {QOV_LINK_IO, std::string("cannot write ") + path + ": " + std::strerror(code)});
        }
        return QOV_LINK_OK;
    });
}

qov_link_status qov_link_client_new_uri(const char* pairing_uri, const qov_link_options* options,
                                        qov_link_client** client, char** error) {
    return guarded(error, [&] {
        if (client) *client = nullptr;
        clear_out(error);
        if (!pairing_uri || !client) return report(error, {QOV_LINK_INVALID_ARGUMENT, "a required argument is NULL"});
        auto uri = client::parse_pairing_uri(pairing_uri);
        if (!uri) return report(error, {QOV_LINK_INVALID_ARGUMENT, uri.error().message});
        return make_client(std::move(uri->host), std::move(uri->code), options, client, error);
    });
}

qov_link_status qov_link_client_new(const char* address_record, const char* token, const qov_link_options* options,
                                    qov_link_client** client, char** error) {
    return guarded(error, [&] {
        if (client) *client = nullptr;
        clear_out(error);
        if (!address_record || !token || !client)
            return report(error, {QOV_LINK_INVALID_ARGUMENT, "a required argument is NULL"});
        auto addr = p2p::NodeAddr::parse(address_record);
        if (!addr) return report(error, {QOV_LINK_INVALID_ARGUMENT, "address record: " + addr.error().message});
        return make_client(std::move(*addr), token, options, client, error);
    });
}

void qov_link_client_free(qov_link_client* client) {
    if (!client) return;
    try {
        const std::unique_ptr<qov_link_client> handle(client);
        if (handle->core->on_own_thread()) {
            // From a callback: the thread cannot wait for itself, so another does the waiting.
            std::thread([core = handle->core] { shut_down(core); }).detach();
            return;
        }
        shut_down(handle->core);
    } catch (...) {
        // Nothing to report to; what could not be shut down stays allocated rather than torn down half-way.
    }
}

qov_link_status qov_link_client_id(const qov_link_client* client, char** id_hex) {
    return guarded(id_hex, [&] {
        clear_out(id_hex);
        if (!client || !id_hex) return QOV_LINK_INVALID_ARGUMENT;
        *id_hex = copy_out(client->core->id);
        return QOV_LINK_OK;
    });
}

qov_link_status qov_link_client_host(const qov_link_client* client, char** record) {
    return guarded(record, [&] {
        clear_out(record);
        if (!client || !record) return QOV_LINK_INVALID_ARGUMENT;
        *record = copy_out(client->core->host_record);
        return QOV_LINK_OK;
    });
}

qov_link_status qov_link_client_credential(const qov_link_client* client, char** credential) {
    return guarded(credential, [&] {
        clear_out(credential);
        if (!client || !credential) return QOV_LINK_INVALID_ARGUMENT;
        std::string token;
        {
            const std::lock_guard lock(client->core->mutex);
            token = client->core->token;
        }
        *credential = copy_out(token);
        return QOV_LINK_OK;
    });
}

qov_link_status qov_link_pair(qov_link_client* client, const char* device, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {device}); bad != QOV_LINK_OK) return bad;
        return call<proto::result::Paired>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::Pair{token, device}};
        });
    });
}

qov_link_status qov_link_ping(qov_link_client* client, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        return call<proto::result::Pong>(
            client, answer, error, [](const std::string& token) { return proto::Request{proto::rpc::Ping{token}}; });
    });
}

qov_link_status qov_link_list_endpoints(qov_link_client* client, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        return call<proto::result::Endpoints>(client, answer, error, [](const std::string& token) {
            return proto::Request{proto::rpc::ListEndpoints{token}};
        });
    });
}

qov_link_status qov_link_send(qov_link_client* client, const char* target, const char* from, const char* json_payload,
                              const char* body, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {target, from, body}); bad != QOV_LINK_OK) return bad;
        return call<proto::result::SendResult>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::Send{token, target, from, json_payload ? json_payload : "{}", body}};
        });
    });
}

qov_link_status qov_link_digest(qov_link_client* client, const char* endpoint, const uint64_t* after, char** answer,
                                char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {endpoint}); bad != QOV_LINK_OK) return bad;
        const std::optional<std::uint64_t> from = after ? std::optional<std::uint64_t>(*after) : std::nullopt;
        return call<proto::result::Digest>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::DigestSnapshot{token, endpoint, from}};
        });
    });
}

qov_link_status qov_link_history(qov_link_client* client, const char* endpoint, uint32_t limit, char** answer,
                                 char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {endpoint}); bad != QOV_LINK_OK) return bad;
        return call<proto::result::History>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::HistoryFetch{token, endpoint, limit}};
        });
    });
}

qov_link_status qov_link_history_all(qov_link_client* client, uint32_t limit, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        return call<proto::result::AllHistory>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::HistoryFetchAll{token, limit}};
        });
    });
}

qov_link_status qov_link_drain(qov_link_client* client, const char* device, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {device}); bad != QOV_LINK_OK) return bad;
        return call<proto::result::Drained>(client, answer, error, [&](const std::string& token) {
            return proto::Request{proto::rpc::SpoolDrain{token, device}};
        });
    });
}

qov_link_status qov_link_exchange(qov_link_client* client, const char* request_json, char** answer, char** error) {
    return guarded(error, [&] {
        begin(answer, error);
        if (auto bad = need(error, {request_json}); bad != QOV_LINK_OK) return bad;
        auto request = proto::decode<proto::Request>(request_json);
        if (!request) return report(error, {QOV_LINK_INVALID_ARGUMENT, "request: " + request.error().message});
        // A follow's request would leave its stream open with no one to read it.
        if (std::holds_alternative<proto::rpc::DigestFollow>(*request))
            return report(error, {QOV_LINK_INVALID_ARGUMENT, "request: a follow is opened with qov_link_follow_open"});
        return call<void>(client, answer, error, [&](const std::string&) { return *request; });
    });
}

qov_link_status qov_link_follow_open(qov_link_client* client, const char* endpoint, qov_link_follow** follow,
                                     char** error) {
    return guarded(error, [&] { return open_follow(client, endpoint, nullptr, nullptr, follow, error); });
}

qov_link_status qov_link_follow_start(qov_link_client* client, const char* endpoint, qov_link_delta_callback callback,
                                      void* user_data, qov_link_follow** follow, char** error) {
    return guarded(error, [&] {
        if (follow) *follow = nullptr;
        clear_out(error);
        if (!callback) return report(error, {QOV_LINK_INVALID_ARGUMENT, "no callback"});
        return open_follow(client, endpoint, callback, user_data, follow, error);
    });
}

qov_link_status qov_link_follow_next(qov_link_follow* follow, int32_t timeout_ms, char** delta, char** error) {
    return guarded(error, [&] {
        clear_out(delta);
        clear_out(error);
        if (!follow || !delta) return report(error, {QOV_LINK_INVALID_ARGUMENT, "a required argument is NULL"});
        FollowState& state = *follow->state;
        if (state.callback) return report(error, {QOV_LINK_INVALID_ARGUMENT, "a callback follow is not pulled"});
        if (state.core->on_own_thread())
            return report(error, {QOV_LINK_INVALID_ARGUMENT, "a blocking call from the client's own thread"});
        std::unique_lock lock(state.mutex);
        auto take = [&] {
            FollowState::Item item = std::move(state.ready.front());
            // The last item stays, so that every later call gets the same end.
            if (state.ready.size() > 1 || !state.finished) {
                state.ready.pop_front();
            } else {
                state.ready.front().has_error_text = false;
                state.ready.front().status = QOV_LINK_CLOSED;
                state.ready.front().text.clear();
            }
            if (item.status == QOV_LINK_OK) {
                *delta = copy_out(item.text);
                return QOV_LINK_OK;
            }
            if (item.has_error_text) return report(error, {item.status, item.text});
            return item.status;
        };
        if (!state.ready.empty()) return take();
        if (state.finished) return QOV_LINK_CLOSED;  // ended by the client's free
        if (!state.read_posted) {
            state.read_posted = true;
            asio::post(state.core->io, [self = state.shared_from_this()] {
                {
                    const std::lock_guard lock(self->mutex);
                    self->read_posted = false;
                }
                self->read();
            });
        }
        auto arrived = [&] { return !state.ready.empty() || state.finished; };
        if (timeout_ms < 0)
            state.cv.wait(lock, arrived);
        else if (!state.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), arrived))
            return report(error, {QOV_LINK_TIMED_OUT, "no delta within " + std::to_string(timeout_ms) + " ms"});
        if (!state.ready.empty()) return take();
        return QOV_LINK_CLOSED;
    });
}

void qov_link_follow_close(qov_link_follow* follow) {
    if (!follow) return;
    try {
        const std::shared_ptr<FollowState> state = follow->state;
        const std::shared_ptr<Core>& core = state->core;
        if (core->on_own_thread()) {
            // Maybe from this follow's own callback: its read goes on to the end once the callback returns;
            // from elsewhere on the thread, the posted close ends it.
            state->closing = true;
            asio::post(core->io, [state] { state->close_now(); });
            return;
        }
        if (state->is_finished()) return;
        {
            const std::lock_guard lock(core->mutex);
            if (core->thread_done) return;  // the free ended it
            asio::post(core->io, [state] { state->close_now(); });
        }
        std::unique_lock lock(state->mutex);
        state->cv.wait_for(lock, CANCEL_GRACE + CLOSE_GRACE, [&] { return state->finished; });
    } catch (...) {
    }
}

void qov_link_follow_free(qov_link_follow* follow) {
    if (!follow) return;
    qov_link_follow_close(follow);
    try {
        const std::shared_ptr<FollowState> state = follow->state;
        delete follow;
        // Off the I/O thread, the follow's last reference may go here, its stream already gone.
        const std::lock_guard lock(state->core->mutex);
        state->core->follows.remove_if([&](const std::weak_ptr<FollowState>& w) {
            auto held = w.lock();
            return !held || held == state;
        });
    } catch (...) {
    }
}

}  // extern "C"
