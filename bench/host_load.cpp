// A real link-host driven from outside, as phones drive it: link-host runs as a child on loopback with a
// data folder of its own, and the phones call it through their library on kept connections, one client (one
// key, one connection) per phone. Prints a line per case with what the phones saw (calls a second, latency
// percentiles) and what the host spent (its CPU time from /proc/PID/stat, per call or per delivery), and in
// the note the CPU the phones' side spent (this process).
//
//   host_load [--only CASE[,CASE]...] [--seconds S] [--runs N] [--trust keys|token] [--client capi|cxx]
//             [--link-host PATH] [--link-call PATH] [--phones N] [--followers N] [--rate R] [--linkcall-runs N]
//             [--busy]
//
//   ping1         one ping at a time on one connection
//   ping64        64 pings in flight on one connection
//   send64        64 sends in flight on one connection; the host records each in the target's history
//                 (a line appended and flushed to disk)
//   reconnect200  200 phones, each its own key and connection, call a host that has just been restarted,
//                 all at once: the time from the start to each one's answer. Run with device keys (the
//                 phones paired with pairing codes before the restart) and with token trust
//   follow100     100 phones, a connection each, follow one endpoint whose digest tool writes 100 deltas a
//                 second, each stamped with when it was written: delivery latency and host CPU per delivery
//   linkcall      `link-call ping`, from its start to its exit and to its answer on standard output
//
// Defaults: every case once; S = 5 s measured per steady case, after 1 s of warm-up; device keys (serve's
// own default) for every case but the token half of reconnect200; this build's link-host and link-call.
// With --runs N each case runs N times, a fresh host each, and a line with the medians follows. --phones,
// --followers and --rate change reconnect200's 200 phones, follow100's 100 followers and 100 deltas a
// second; --linkcall-runs the 20 runs of link-call. With --busy, while ping1, ping64 and send64 run, an
// operator's tools keep the host busy too: `link-host status` over the control socket and a scrape of the
// metrics page (`serve --metrics`), one after the other without pause; the note says how many were made.
//
// The phones' library: `capi` (the default) is the C interface, libqov_link_client.so, as phone apps bind
// it: a client per phone with its own I/O thread, a blocking call per calling thread (64 threads for 64 calls
// in flight, 200 for 200 phones), a follow's deltas by callback. `cxx` is LinkClient, every phone of a case
// on one io_context run by one thread, a coroutine per call or follow: far less CPU on the phones' side,
// which shares the machine's cores with the host.
//
// The digest tool of follow100 is this program again (`host_load --emit-deltas RATE`, behind a script).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <qov/client/link_client.hpp>
#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

#include <qov_link.h>
#include <qov/testing/temp_folder.hpp>

#include "served_host.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qov::bench::cpu_time;
using qov::bench::RanProgram;
using qov::bench::run_program;
using qov::bench::ServedHost;
using qov::bench::status_kib;
using qov::client::LinkClient;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr const char* ENDPOINT = "star-1";
constexpr auto WARM_UP = std::chrono::seconds(1);
const std::string BODY = "a message of the load test, about as long as a short chat line";

const std::vector<std::string> CASES{"ping1", "ping64", "send64", "reconnect200", "follow100", "linkcall"};

struct Options {
    std::string link_host = QOV_LINK_HOST;
    std::string link_call = QOV_LINK_CALL;
    std::set<std::string> only;
    double seconds = 5;
    int runs = 1;
    bool device_keys = true;
    bool cxx = false;  // LinkClient rather than the C interface
    std::size_t phones = 200;
    std::size_t followers = 100;
    unsigned rate = 100;
    std::size_t linkcall_runs = 20;
    bool busy = false;  // status and metrics asked for without pause during the calls cases

    bool wants(const std::string& name) const { return only.empty() || only.contains(name); }
    nanoseconds measured() const {
        return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
    }
};

// ---- figures ----

struct Figure {
    std::string label;  // empty for the case's headline figure
    double value;
    std::string unit;
};

// One run of one case: its figures, and what was counted, for the reader to judge them by.
struct CaseRun {
    std::string name;
    std::vector<Figure> figures;
    std::string note;
};

std::string number(double value) {
    char text[64];
    const double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text,
                  magnitude >= 100 || value == std::floor(value) ? "%.0f"
                  : magnitude >= 10                              ? "%.1f"
                                                                 : "%.2f",
                  value);
    return text;
}

void print(const std::string& name, const std::vector<Figure>& figures, const std::string& note) {
    std::string line = name + ":";
    const char* separator = " ";
    for (const auto& f : figures) {
        line += separator;
        if (!f.label.empty()) line += f.label + " ";
        line += number(f.value) + " " + f.unit;
        separator = ", ";
    }
    if (!note.empty()) line += " (" + note + ")";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void print(const CaseRun& run) {
    print(run.name, run.figures, run.note);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each figure's median over the runs of one case (the runs have the same figures in the same order).
void print_medians(const std::vector<CaseRun>& runs) {
    if (runs.size() < 2) return;
    std::vector<Figure> medians = runs.front().figures;
    for (std::size_t i = 0; i < medians.size(); ++i) {
        std::vector<double> values;
        for (const auto& run : runs)
            if (i < run.figures.size()) values.push_back(run.figures[i].value);
        medians[i].value = median(values);
    }
    print(runs.front().name + " median of " + std::to_string(runs.size()), medians, "");
}

// Nearest-rank percentile of sorted durations, in microseconds.
double percentile_us(const std::vector<std::int64_t>& sorted_ns, double q) {
    if (sorted_ns.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted_ns.size())));
    return static_cast<double>(sorted_ns[std::clamp<std::size_t>(rank, 1, sorted_ns.size()) - 1]) / 1000.0;
}

// CPU time used so far, in microseconds, by the host and by this process (the phones' clients and their
// threads), whose difference over a window is what each side spent in it.
struct Cpu {
    double host_us = 0;
    double phones_us = 0;

    static Cpu now(pid_t host_pid) {
        const auto host = cpu_time(host_pid);
        if (!host) throw std::runtime_error("link-host is gone");
        const auto phones = cpu_time(::getpid());
        return {static_cast<double>(host->count()), phones ? static_cast<double>(phones->count()) : 0};
    }
    Cpu operator-(const Cpu& before) const { return {host_us - before.host_us, phones_us - before.phones_us}; }
};

// "host CPU 73% of a core, phones 80%" over `seconds`.
std::string cpu_share(const Cpu& used, double seconds) {
    return "host CPU " + number(used.host_us / 1e4 / seconds) + "% of a core, phones " +
           number(used.phones_us / 1e4 / seconds) + "%";
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the host ----

std::vector<std::string> serve_args(bool device_keys) {
    return {"--trust", device_keys ? "keys" : "token"};
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// What the host runs with: its command line and threads (from /proc, as the host itself decides them).
void print_host(const ServedHost& host, const std::vector<std::string>& args, const std::string& bind = {}) {
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("#   host pid %d: serve %s --bind %s; %ld threads; machine load average %.2f\n",
                static_cast<int>(host.pid()), joined(args).c_str(), bind.empty() ? "127.0.0.1:0" : bind.c_str(),
                status_kib(host.pid(), "Threads"), load[0]);
    std::fflush(stdout);
}

// What the host logged beyond info lines (on standard error, in `scratch`/host.err), but for its missing
// digest tool: "; host log: N warnings and errors, the first: ...", or nothing.
std::string host_complaints(const fs::path& scratch) {
    std::ifstream in(scratch / "host.err");
    std::size_t count = 0;
    std::string first;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" warning ") == std::string::npos && line.find(" error ") == std::string::npos) continue;
        // The cases without follows run no digest tool, and the host says so once at start.
        if (line.find("is not installed") != std::string::npos) continue;
        if (count++ == 0) first = line.substr(0, 160);
    }
    if (count == 0) return "";
    return "; host log: " + std::to_string(count) + " warnings and errors, the first: " + first;
}

// ---- phones ----

std::string take(char* text) {
    std::string out = text ? text : "";
    qov_link_string_free(text);
    return out;
}

struct ClientFree {
    void operator()(qov_link_client* client) const { qov_link_client_free(client); }
};
using Client = std::unique_ptr<qov_link_client, ClientFree>;

struct FollowFree {
    void operator()(qov_link_follow* follow) const { qov_link_follow_free(follow); }
};
using Follow = std::unique_ptr<qov_link_follow, FollowFree>;

// A phone as the host knows it: its key (the 64 hex digits of its seed) and the credential it presents.
struct Phone {
    std::string seed;
    std::string credential;
};

qov_link_options phone_options(const Phone& phone) {
    qov_link_options options;
    qov_link_options_init(&options);
    options.key_seed_hex = phone.seed.c_str();
    options.bind_address = "127.0.0.1:0";
    return options;
}

Client make_client(const std::string& record, const Phone& phone) {
    const qov_link_options options = phone_options(phone);
    qov_link_client* client = nullptr;
    char* error = nullptr;
    if (qov_link_client_new(record.c_str(), phone.credential.c_str(), &options, &client, &error) != QOV_LINK_OK)
        throw std::runtime_error("client: " + take(error));
    return Client(client);
}

void check(qov_link_status status, char* answer, char* error, const std::string& what) {
    const std::string answered = take(answer);
    const std::string text = take(error);
    if (status != QOV_LINK_OK)
        throw std::runtime_error(what + ": " + qov_link_status_text(status) + ": " + text + " " + answered);
}

// `count` phones the host knows, each with a fresh key. With device keys each pairs under a name of its
// own with a code from `link-host pairing`, as an operator pairs a phone, and keeps the credential the host
// hands over; with token trust each presents the token.
std::vector<Phone> make_phones(const Options& options, const ServedHost& host, const fs::path& data, bool device_keys,
                               std::size_t count) {
    std::vector<Phone> phones;
    for (std::size_t i = 0; i < count; ++i) {
        char* seed = nullptr;
        if (qov_link_key_generate(&seed) != QOV_LINK_OK) throw std::runtime_error("key generate failed");
        Phone phone{take(seed), host.token()};
        if (device_keys) {
            const RanProgram code = run_program({options.link_host, "pairing", "--data", data.string()});
            if (code.status != 0 || !code.out.starts_with("qov-link:"))
                throw std::runtime_error("link-host pairing: exit " + std::to_string(code.status) + ": " + code.out);
            const std::string uri = code.out.substr(0, code.out.find('\n'));
            const qov_link_options client_options = phone_options(phone);
            qov_link_client* made = nullptr;
            char* error = nullptr;
            if (qov_link_client_new_uri(uri.c_str(), &client_options, &made, &error) != QOV_LINK_OK)
                throw std::runtime_error("client: " + take(error));
            const Client client(made);
            char* answer = nullptr;
            const std::string name = "phone-" + std::to_string(i + 1);
            check(qov_link_pair(client.get(), name.c_str(), &answer, &error), answer, error, "pair " + name);
            char* credential = nullptr;
            if (qov_link_client_credential(client.get(), &credential) != QOV_LINK_OK)
                throw std::runtime_error("no credential");
            phone.credential = take(credential);
        }
        phones.push_back(std::move(phone));
    }
    return phones;
}

// Frees the clients on threads of their own: a free waits for its connection's closing.
void free_all(std::vector<Client>& clients) {
    std::vector<std::thread> freeing;
    for (auto& client : clients) freeing.emplace_back([c = client.release()] { qov_link_client_free(c); });
    for (auto& t : freeing) t.join();
    clients.clear();
}

// ---- phones on LinkClient ----

// Every phone of a case on one io_context, run by one thread of this process. The coroutines run on it hold
// copies of their clients (copies share a client's connection), and what they write to must outlive this.
class CxxPhones {
public:
    CxxPhones() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    CxxPhones(const CxxPhones&) = delete;
    CxxPhones& operator=(const CxxPhones&) = delete;
    ~CxxPhones() {
        close();
        work_.reset();
        // Closed endpoints finish by themselves; whatever lingers is stopped.
        const auto limit = Clock::now() + std::chrono::seconds(3);
        while (!io_.stopped() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        io_.stop();
        thread_.join();
    }

    asio::io_context& io() { return io_; }

    // A client with the phone's key and credential, its endpoint bound to loopback.
    LinkClient client(const std::string& record, const Phone& phone) {
        auto addr = qov::p2p::NodeAddr::parse(record);
        if (!addr) throw std::runtime_error("bad record " + record);
        const auto seed = qov::p2p::PublicKey::parse(phone.seed);
        if (!seed) throw std::runtime_error("bad seed");
        auto key = qov::p2p::SecretKey::from_bytes(seed->bytes());
        if (!key) throw std::runtime_error("bad seed");
        qov::client::LinkClientOptions options{std::chrono::seconds(30), std::move(*key)};
        const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
        auto made = on_thread([&]() -> qov::Result<LinkClient> {
            auto created =
                LinkClient::create(io_.get_executor(), std::move(*addr), phone.credential, options, loopback);
            if (created) clients_.push_back(*created);
            return created;
        });
        if (!made) throw std::runtime_error("client: " + made.error().message);
        return std::move(*made);
    }

    // Closes every client's endpoint, on the phones' thread: whatever is under way on them fails at once, so
    // that the coroutines end.
    void close() {
        if (closed_) return;
        closed_ = true;
        on_thread([&] {
            for (const auto& client : clients_) {
                auto endpoint = client.endpoint();
                endpoint.close();
            }
            clients_.clear();
        });
    }

private:
    template <class F>
    std::invoke_result_t<F> on_thread(F f) {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto done = task.get_future();
        asio::post(io_, [&task] { task(); });
        return done.get();
    }

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<LinkClient> clients_;  // the phones' thread's
    bool closed_ = false;
    std::thread thread_;
};

// One ping, or one send, on LinkClient; the failure's text if it failed.
asio::awaitable<std::optional<std::string>> cxx_call(LinkClient& client, bool sends, std::string payload) {
    if (sends) {
        auto sending = client.send(ENDPOINT, "load-phone", std::move(payload), BODY);
        const auto sent = co_await std::move(sending);
        if (!sent) co_return sent.error().message;
        co_return std::nullopt;
    }
    auto pinging = client.ping();
    const auto pong = co_await std::move(pinging);
    if (!pong) co_return pong.error().message;
    co_return std::nullopt;
}

// ---- steady load on one kept connection ----

// What one caller of a steady case saw: when each of its calls ended and how long it took.
struct Caller {
    struct Ended {
        std::int64_t at_ns;
        std::int64_t took_ns;  // -1: failed
    };
    std::vector<Ended> ended;
    std::string failure;  // the first

    void record(std::int64_t began, const std::optional<std::string>& failed) {
        const std::int64_t at = now_ns();
        ended.push_back({at, failed ? -1 : at - began});
        if (failed && failure.empty()) failure = *failed;
    }
};

std::string payload_of(std::size_t caller, std::size_t n) {
    return "{\"msg-id\":\"load-" + std::to_string(caller) + "-" + std::to_string(n) + "\"}";
}

struct Load {
    std::size_t answered = 0;
    std::size_t failed = 0;
    std::string first_failure;
    std::vector<std::int64_t> latencies_ns;  // sorted
    double seconds = 0;
    Cpu cpu;
};

// Lets the callers, already started, run through the warm-up and the measured window, then stops them and
// waits for them with `join`. Counted are the calls that ended within the window, and the CPU time each side
// used in it.
Load measure(pid_t host_pid, nanoseconds measured, std::atomic<bool>& stop, std::vector<Caller>& callers,
             const std::function<void()>& join) {
    Cpu cpu_before;
    Cpu cpu_after;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::exception_ptr failed;
    try {
        std::this_thread::sleep_for(WARM_UP);
        cpu_before = Cpu::now(host_pid);
        from = now_ns();
        std::this_thread::sleep_for(measured);
        to = now_ns();
        cpu_after = Cpu::now(host_pid);
    } catch (...) {
        failed = std::current_exception();  // the callers still end before it goes on
    }
    stop = true;
    join();
    if (failed) std::rethrow_exception(failed);
    Load load;
    for (const auto& caller : callers) {
        for (const auto& e : caller.ended) {
            if (e.at_ns < from || e.at_ns >= to) continue;
            if (e.took_ns < 0)
                ++load.failed;
            else
                load.latencies_ns.push_back(e.took_ns);
        }
        if (load.first_failure.empty()) load.first_failure = caller.failure;
    }
    std::sort(load.latencies_ns.begin(), load.latencies_ns.end());
    load.answered = load.latencies_ns.size();
    load.seconds = static_cast<double>(to - from) / 1e9;
    load.cpu = cpu_after - cpu_before;
    return load;
}

// The C interface: a thread per call in flight, each blocking on its call of the one client.
Load capi_load(const Options& options, const ServedHost& host, const Phone& phone, std::size_t in_flight, bool sends) {
    const Client client = make_client(host.record(), phone);
    char* answer = nullptr;
    char* error = nullptr;
    check(qov_link_ping(client.get(), &answer, &error), answer, error, "first ping");
    std::atomic<bool> stop{false};
    std::vector<Caller> callers(in_flight);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < in_flight; ++t) {
        threads.emplace_back([&, t] {
            Caller& self = callers[t];
            self.ended.reserve(1 << 16);
            for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                const std::int64_t began = now_ns();
                char* answered = nullptr;
                char* failure = nullptr;
                const qov_link_status status =
                    sends ? qov_link_send(client.get(), ENDPOINT, "load-phone", payload_of(t, n).c_str(), BODY.c_str(),
                                          &answered, &failure)
                          : qov_link_ping(client.get(), &answered, &failure);
                qov_link_string_free(answered);
                const std::string text = take(failure);
                self.record(began,
                            status == QOV_LINK_OK
                                ? std::nullopt
                                : std::optional<std::string>(std::string(qov_link_status_text(status)) + ": " + text));
            }
        });
    }
    return measure(host.pid(), options.measured(), stop, callers, [&] {
        for (auto& t : threads) t.join();
    });
}

asio::awaitable<void> cxx_caller(LinkClient client, bool sends, std::size_t index, const std::atomic<bool>& stop,
                                 Caller& self) {
    self.ended.reserve(1 << 16);
    for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const std::int64_t began = now_ns();
        auto calling = cxx_call(client, sends, payload_of(index, n));
        const std::optional<std::string> failure = co_await std::move(calling);
        self.record(began, failure);
    }
}

// LinkClient: a coroutine per call in flight, all on the phones' one thread.
Load cxx_load(const Options& options, const ServedHost& host, const Phone& phone, std::size_t in_flight, bool sends) {
    std::atomic<bool> stop{false};
    std::vector<Caller> callers(in_flight);
    CxxPhones phones;  // ends before what its coroutines write to
    LinkClient client = phones.client(host.record(), phone);
    const auto pong = asio::co_spawn(phones.io(), cxx_call(client, false, {}), asio::use_future).get();
    if (pong) throw std::runtime_error("first ping: " + *pong);
    std::vector<std::future<void>> running;
    for (std::size_t t = 0; t < in_flight; ++t)
        running.push_back(
            asio::co_spawn(phones.io(), cxx_caller(client, sends, t, stop, callers[t]), asio::use_future));
    return measure(host.pid(), options.measured(), stop, callers, [&] {
        for (auto& r : running) r.get();
    });
}

// A loopback TCP port free a moment ago, for the host's metrics page.
unsigned short free_tcp_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// An operator's tools asking a host for its status and metrics one after the other until stopped.
class BusyOperator {
public:
    BusyOperator(const Options& options, fs::path data, unsigned short metrics_port)
        : thread_([this, link_host = options.link_host, data = std::move(data), metrics_port] {
              while (!stop_.load()) {
                  if (run_program({link_host, "status", "--data", data.string()}).status == 0) ++statuses_;
                  if (scrape(metrics_port)) ++scrapes_;
              }
          }) {}
    ~BusyOperator() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string note() const {
        return "; operator busy: " + std::to_string(statuses_.load()) + " status, " + std::to_string(scrapes_.load()) +
               " metrics scrapes";
    }

private:
    static bool scrape(unsigned short port) {
        try {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            asio::write(socket, asio::buffer(request));
            std::string answer;
            boost::system::error_code ec;
            asio::read(socket, asio::dynamic_buffer(answer), ec);
            return answer.starts_with("HTTP/1.1 200");
        } catch (const std::exception&) {
            return false;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> statuses_{0}, scrapes_{0};
    std::thread thread_;
};

CaseRun calls_case(const Options& options, const std::string& name, std::size_t in_flight, bool sends) {
    const qov::testing::TempFolder scratch("host-load");
    const fs::path data = scratch.path() / "data";
    auto args = serve_args(options.device_keys);
    const unsigned short metrics_port = options.busy ? free_tcp_port() : 0;
    if (options.busy) args.insert(args.end(), {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
    ServedHost host(options.link_host, data, args);
    print_host(host, args);
    const auto phones = make_phones(options, host, data, options.device_keys, 1);
    std::optional<BusyOperator> busy;
    if (options.busy) busy.emplace(options, data, metrics_port);
    const Load load = options.cxx ? cxx_load(options, host, phones.front(), in_flight, sends)
                                  : capi_load(options, host, phones.front(), in_flight, sends);
    if (busy) busy->finish();
    const double per_second = static_cast<double>(load.answered) / load.seconds;
    const double calls = static_cast<double>(std::max<std::size_t>(load.answered, 1));
    std::string note = std::to_string(load.answered) + " answered in " + number(load.seconds) + " s, " +
                       std::to_string(load.failed) + " failed";
    if (!load.first_failure.empty()) note += ": " + load.first_failure;
    note += "; " + cpu_share(load.cpu, load.seconds) + ", " + number(load.cpu.phones_us / calls) + " us/call";
    if (sends) {
        // Every answered send is a line in the history file.
        std::size_t lines = 0;
        for (const auto& entry : fs::directory_iterator(data / "history")) {
            std::ifstream in(entry.path());
            lines += static_cast<std::size_t>(
                std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        }
        note += "; history lines " + std::to_string(lines);
    }
    if (busy) note += busy->note();
    note += host_complaints(scratch.path());
    return {name,
            {{"", per_second, sends ? "sends/s" : "calls/s"},
             {"p50", percentile_us(load.latencies_ns, 0.50), "us"},
             {"p99", percentile_us(load.latencies_ns, 0.99), "us"},
             {"host CPU", load.cpu.host_us / calls, "us/call"}},
            note};
}

// ---- many phones at once at a restarted host ----

// How long each phone took from the start to its answer (-1: it failed, and why), and the CPU time each
// side used meanwhile.
struct Burst {
    std::vector<std::int64_t> took;
    std::vector<std::string> failures;
    Cpu cpu;
};

// The C interface: a client per phone, made beforehand, and a thread per phone blocking on its one call, all
// let go at once.
Burst capi_burst(const ServedHost& host, const std::vector<Phone>& phones) {
    std::vector<Client> clients;
    for (const auto& phone : phones) clients.push_back(make_client(host.record(), phone));
    const std::size_t count = clients.size();
    Burst burst{std::vector<std::int64_t>(count, -1), std::vector<std::string>(count), {}};
    std::mutex mutex;
    std::condition_variable word;
    std::size_t waiting = 0;
    bool go = false;
    std::int64_t start = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                ++waiting;
                word.notify_all();
                word.wait(lock, [&] { return go; });
            }
            char* answer = nullptr;
            char* error = nullptr;
            const qov_link_status status = qov_link_ping(clients[i].get(), &answer, &error);
            const std::int64_t ended = now_ns();
            qov_link_string_free(answer);
            const std::string text = take(error);
            if (status == QOV_LINK_OK)
                burst.took[i] = ended - start;
            else
                burst.failures[i] = std::string(qov_link_status_text(status)) + ": " + text;
        });
    }
    Cpu cpu_before;
    {
        std::unique_lock lock(mutex);
        word.wait(lock, [&] { return waiting == count; });
        cpu_before = Cpu::now(host.pid());
        start = now_ns();
        go = true;
    }
    word.notify_all();
    for (auto& t : threads) t.join();
    burst.cpu = Cpu::now(host.pid()) - cpu_before;
    free_all(clients);
    return burst;
}

asio::awaitable<void> first_answer(LinkClient client, std::int64_t start, std::int64_t& took, std::string& failure) {
    auto pinging = client.ping();
    const auto pong = co_await std::move(pinging);
    const std::int64_t ended = now_ns();
    if (pong)
        took = ended - start;
    else
        failure = pong.error().message;
}

// LinkClient: a client per phone, made beforehand, and a coroutine per phone on the phones' one thread.
Burst cxx_burst(const ServedHost& host, const std::vector<Phone>& phones) {
    const std::size_t count = phones.size();
    Burst burst{std::vector<std::int64_t>(count, -1), std::vector<std::string>(count), {}};
    CxxPhones cxx;  // ends before what its coroutines write to
    std::vector<LinkClient> clients;
    for (const auto& phone : phones) clients.push_back(cxx.client(host.record(), phone));
    const Cpu cpu_before = Cpu::now(host.pid());
    const std::int64_t start = now_ns();
    std::vector<std::future<void>> running;
    for (std::size_t i = 0; i < count; ++i)
        running.push_back(asio::co_spawn(cxx.io(), first_answer(clients[i], start, burst.took[i], burst.failures[i]),
                                         asio::use_future));
    for (auto& r : running) r.get();
    burst.cpu = Cpu::now(host.pid()) - cpu_before;
    return burst;
}

CaseRun reconnect_case(const Options& options, bool device_keys) {
    const qov::testing::TempFolder scratch("host-load");
    const fs::path data = scratch.path() / "data";
    const auto args = serve_args(device_keys);
    std::vector<Phone> phones;
    std::string bound;
    {
        const ServedHost first(options.link_host, data, args);
        phones = make_phones(options, first, data, device_keys, options.phones);
        bound = first.bound_address();
    }
    // The same port, so that the phones' record still holds.
    ServedHost host(options.link_host, data, args, bound);
    print_host(host, args, bound);
    const Burst burst = options.cxx ? cxx_burst(host, phones) : capi_burst(host, phones);

    std::vector<std::int64_t> answered;
    std::string first_failure;
    for (std::size_t i = 0; i < burst.took.size(); ++i) {
        if (burst.took[i] >= 0)
            answered.push_back(burst.took[i]);
        else if (first_failure.empty())
            first_failure = burst.failures[i];
    }
    std::sort(answered.begin(), answered.end());
    std::string note = std::to_string(answered.size()) + " of " + std::to_string(burst.took.size()) + " answered";
    if (!first_failure.empty()) note += "; " + first_failure;
    note += "; over the burst host CPU " + number(burst.cpu.host_us / 1000) + " ms, phones " +
            number(burst.cpu.phones_us / 1000) + " ms" + host_complaints(scratch.path());
    const double ms = 1000;
    return {"reconnect" + std::to_string(options.phones) + (device_keys ? " keys" : " token"),
            {{"first answer p50", percentile_us(answered, 0.50) / ms, "ms"},
             {"p99", percentile_us(answered, 0.99) / ms, "ms"},
             {"max", percentile_us(answered, 1) / ms, "ms"}},
            note};
}

// ---- followers of one endpoint fed by the digest tool ----

// The digest tool's side: a delta every 1/rate s on an absolute schedule, each carrying its sequence number
// and the monotonic clock (shared by every process of the machine) read just before it was written. Runs
// until the host stops reading (it kills the tool when the last follower goes).
int emit_deltas(unsigned rate) {
    const std::int64_t period = 1'000'000'000 / std::max(1u, rate);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::uint64_t seq = 0;; ++seq) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t stamp = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        char line[96];
        const int n = std::snprintf(line, sizeof line, "{\"seq\":%llu,\"written_ns\":%lld}\n",
                                    static_cast<unsigned long long>(seq), static_cast<long long>(stamp));
        if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) return 0;
        next.tv_nsec += period;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

// One follower's receipts: written on its client's thread, read by the main thread once its follow is over.
struct Follower {
    struct Receipt {
        std::uint64_t seq;
        std::int64_t written_ns;
        std::int64_t received_ns;
    };
    std::vector<Receipt> receipts;
    std::atomic<std::size_t> count{0};
    std::atomic<std::int64_t> last_written_ns{0};
    std::atomic<bool> ended{false};
    std::string end;  // why the follow ended, once `ended`

    void receive(const char* delta) {
        const std::int64_t received = now_ns();
        unsigned long long seq = 0;
        long long written = 0;
        if (std::sscanf(delta, "{\"seq\":%llu,\"written_ns\":%lld}", &seq, &written) != 2) return;
        receipts.push_back({seq, written, received});
        last_written_ns.store(written, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_release);
    }
    void finish(std::string why) {
        end = std::move(why);
        ended.store(true, std::memory_order_release);
    }

    static void on_delta(void* user_data, qov_link_status status, const char* delta, const char* error) {
        auto* self = static_cast<Follower*>(user_data);
        if (status == QOV_LINK_OK && delta)
            self->receive(delta);
        else
            self->finish(std::string(qov_link_status_text(status)) + (error ? std::string(": ") + error : ""));
    }
};

// A follower on LinkClient, until the follow ends (the host ends it, or the client's endpoint is closed).
asio::awaitable<void> cxx_follow(LinkClient client, Follower& self) {
    auto opening = client.follow(std::string(ENDPOINT));
    auto stream = co_await std::move(opening);
    if (!stream) {
        self.finish("open: " + stream.error().message);
        co_return;
    }
    for (;;) {
        auto reading = stream->next();
        const auto delta = co_await std::move(reading);
        if (!delta) {
            self.finish(delta.error().message);
            break;
        }
        if (!*delta) {
            self.finish("ended by the host");
            break;
        }
        self.receive((*delta)->c_str());
    }
    stream->close();
}

CaseRun follow_case(const Options& options, const fs::path& self_exe) {
    const qov::testing::TempFolder scratch("host-load");
    const fs::path data = scratch.path() / "data";
    const fs::path tool = scratch.path() / "digest-tool";
    {
        // The host runs `TOOL endpoint digest ENDPOINT --follow --json`; the arguments are not needed here.
        std::ofstream script(tool);
        script << "#!/bin/sh\nexec '" << self_exe.string() << "' --emit-deltas " << options.rate << "\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    auto args = serve_args(options.device_keys);
    args.insert(args.end(), {"--tool", tool.string()});
    ServedHost host(options.link_host, data, args);
    print_host(host, args);
    const auto phones = make_phones(options, host, data, options.device_keys, options.followers);

    std::vector<std::unique_ptr<Follower>> followers;
    const auto run_for = WARM_UP + options.measured() + std::chrono::seconds(15);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        followers.push_back(std::make_unique<Follower>());
        followers.back()->receipts.reserve(
            static_cast<std::size_t>(std::chrono::duration<double>(run_for).count() * options.rate * 2 + 100));
    }
    // The C interface: a client per phone, each follow with a callback on its client's thread.
    std::vector<Client> clients;
    std::vector<Follow> follows;
    // LinkClient: a client per phone, all on the phones' one thread, a coroutine per follow.
    std::vector<std::future<void>> cxx_follows;
    std::optional<CxxPhones> cxx;
    if (options.cxx) {
        cxx.emplace();
        for (std::size_t i = 0; i < phones.size(); ++i) {
            const LinkClient client = cxx->client(host.record(), phones[i]);
            cxx_follows.push_back(asio::co_spawn(cxx->io(), cxx_follow(client, *followers[i]), asio::use_future));
        }
    } else {
        for (std::size_t i = 0; i < phones.size(); ++i) {
            clients.push_back(make_client(host.record(), phones[i]));
            qov_link_follow* follow = nullptr;
            char* error = nullptr;
            if (qov_link_follow_start(clients.back().get(), ENDPOINT, &Follower::on_delta, followers[i].get(), &follow,
                                      &error) != QOV_LINK_OK)
                throw std::runtime_error("follow: " + take(error));
            follows.emplace_back(follow);
        }
    }
    // Every follower has had a delta: all are in, the tool runs.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (const auto& f : followers) {
        while (f->count.load(std::memory_order_acquire) == 0 && !f->ended && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (f->count.load() == 0)
            throw std::runtime_error(std::string("a follower had no delta") + (f->ended ? ": " + f->end : ""));
    }
    std::printf("#   digest tool: %u deltas/s; %zu followers, a phone and a connection each\n", options.rate,
                followers.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(WARM_UP);
    const Cpu cpu_before = Cpu::now(host.pid());
    const std::int64_t from = now_ns();
    std::this_thread::sleep_for(options.measured());
    const std::int64_t to = now_ns();
    const Cpu cpu_after = Cpu::now(host.pid());
    // The deltas written within the window are let reach every follower before the follows close, however
    // far behind they are (up to a limit), so that a slow host shows as latency rather than fewer deltas.
    const auto drain_limit = Clock::now() + std::chrono::seconds(10);
    for (const auto& f : followers)
        while (f->last_written_ns.load(std::memory_order_relaxed) < to && !f->ended && Clock::now() < drain_limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string ended_early;
    for (const auto& f : followers)
        if (f->ended.load(std::memory_order_acquire) && ended_early.empty()) ended_early = f->end;
    if (options.cxx) {
        cxx->close();
        for (auto& f : cxx_follows) f.get();
    } else {
        follows.clear();  // once freed, a follow's callback has had its last call
        free_all(clients);
    }

    // Counted: the deltas written within the window, at every follower.
    std::vector<std::int64_t> latencies;
    std::uint64_t first_seq = UINT64_MAX;
    std::uint64_t last_seq = 0;
    std::size_t delivered_in_window = 0;
    for (const auto& f : followers) {
        for (const auto& r : f->receipts) {
            if (r.received_ns >= from && r.received_ns < to) ++delivered_in_window;
            if (r.written_ns < from || r.written_ns >= to) continue;
            latencies.push_back(r.received_ns - r.written_ns);
            first_seq = std::min(first_seq, r.seq);
            last_seq = std::max(last_seq, r.seq);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double seconds = static_cast<double>(to - from) / 1e9;
    const Cpu used = cpu_after - cpu_before;
    const double deliveries = static_cast<double>(std::max<std::size_t>(delivered_in_window, 1));
    const std::size_t written = latencies.empty() ? 0 : static_cast<std::size_t>(last_seq - first_seq + 1);
    std::string note = std::to_string(written) + " deltas written in " + number(seconds) + " s, " +
                       std::to_string(latencies.size()) + " of " + std::to_string(written * followers.size()) +
                       " deliveries received; " + std::to_string(delivered_in_window) + " received in the window; " +
                       cpu_share(used, seconds) + ", " + number(used.phones_us / deliveries) + " us/delivery";
    if (!ended_early.empty()) note += "; a follow ended early: " + ended_early;
    note += host_complaints(scratch.path());
    return {"follow" + std::to_string(options.followers),
            {{"delivery p50", percentile_us(latencies, 0.50), "us"},
             {"p99", percentile_us(latencies, 0.99), "us"},
             {"host CPU", used.host_us / deliveries, "us/delivery"}},
            note};
}

// ---- link-call, one call per run ----

CaseRun linkcall_case(const Options& options) {
    const qov::testing::TempFolder scratch("host-load");
    const fs::path data = scratch.path() / "data";
    const auto args = serve_args(options.device_keys);
    ServedHost host(options.link_host, data, args);
    print_host(host, args);
    // The phone's key and kept host in the scratch folder, beside each other.
    const std::string key = (scratch.path() / "phone.key").string();
    std::vector<std::string> ping{options.link_call, "--key", key};
    if (options.device_keys) {
        const RanProgram code = run_program({options.link_host, "pairing", "--data", data.string()});
        if (code.status != 0) throw std::runtime_error("link-host pairing: " + code.out);
        const std::string uri = code.out.substr(0, code.out.find('\n'));
        const RanProgram paired = run_program({options.link_call, "--uri", uri, "--key", key, "pair", "cli-phone"});
        if (paired.status != 0) throw std::runtime_error("link-call pair: exit " + std::to_string(paired.status));
    } else {
        ping.insert(ping.end(), {"--addr", host.record(), "--token-file", (data / "token").string()});
    }
    ping.push_back("ping");
    std::vector<std::int64_t> exited;
    std::vector<std::int64_t> printed;
    for (std::size_t i = 0; i < options.linkcall_runs; ++i) {
        const RanProgram ran = run_program(ping);
        if (ran.status != 0 || ran.out != "{\"result\":\"pong\"}\n")
            throw std::runtime_error("link-call ping: exit " + std::to_string(ran.status) + ": " + ran.out);
        exited.push_back(ran.exited.count());
        printed.push_back(ran.first_line.count());
    }
    std::sort(exited.begin(), exited.end());
    std::sort(printed.begin(), printed.end());
    const double ms = 1000;
    return {"linkcall",
            {{"exit p50", percentile_us(exited, 0.50) / ms, "ms"},
             {"answer printed p50", percentile_us(printed, 0.50) / ms, "ms"},
             {"exit min", percentile_us(exited, 0) / ms, "ms"},
             {"exit max", percentile_us(exited, 1) / ms, "ms"}},
            std::to_string(exited.size()) + " runs of link-call ping"};
}

// ---- the command line ----

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(
        stderr,
        "host_load: %s\nusage: host_load [--only CASE[,CASE]...] [--seconds S] [--runs N] "
        "[--trust keys|token] [--client capi|cxx] [--link-host PATH] [--link-call PATH] [--phones N] "
        "[--followers N] "
        "[--rate R] [--linkcall-runs N] [--busy]\ncases: ping1 ping64 send64 reconnect200 follow100 linkcall\n",
        problem.c_str());
    std::exit(64);
}

std::size_t count_of(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long n = std::stoul(text, &used);
        if (used == text.size() && n > 0) return n;
    } catch (const std::exception&) {
    }
    usage(option + ": a number above 0, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--busy") {
            options.busy = true;
            continue;
        }
        if (i + 1 >= argc) usage(name + " needs a value");
        const std::string value = argv[++i];
        if (name == "--only") {
            std::stringstream list(value);
            for (std::string one; std::getline(list, one, ',');) {
                if (std::find(CASES.begin(), CASES.end(), one) == CASES.end()) usage("no case \"" + one + "\"");
                options.only.insert(one);
            }
        } else if (name == "--seconds") {
            char* end = nullptr;
            options.seconds = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !(options.seconds > 0)) usage("--seconds: a number of seconds above 0");
        } else if (name == "--runs") {
            options.runs = static_cast<int>(count_of(name, value));
        } else if (name == "--trust") {
            if (value != "keys" && value != "token") usage("--trust: keys or token");
            options.device_keys = value == "keys";
        } else if (name == "--client") {
            if (value != "capi" && value != "cxx") usage("--client: capi or cxx");
            options.cxx = value == "cxx";
        } else if (name == "--link-host") {
            options.link_host = value;
        } else if (name == "--link-call") {
            options.link_call = value;
        } else if (name == "--phones") {
            options.phones = count_of(name, value);
        } else if (name == "--followers") {
            options.followers = count_of(name, value);
        } else if (name == "--rate") {
            options.rate = static_cast<unsigned>(count_of(name, value));
        } else if (name == "--linkcall-runs") {
            options.linkcall_runs = count_of(name, value);
        } else {
            usage("unknown option " + name);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--emit-deltas") == 0) return emit_deltas(std::stoul(argv[2]));
    const Options options = parse(argc, argv);
    const fs::path self_exe = fs::read_symlink("/proc/self/exe");

    const RanProgram version = run_program({options.link_host, "--version"});
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("# link-host %s (%s); link-call %s\n", options.link_host.c_str(),
                version.out.substr(0, version.out.find('\n')).c_str(), options.link_call.c_str());
    std::printf(
        "# machine: %u cores, load average %.2f %.2f %.2f; trust %s; phones on %s; %g s measured per "
        "steady case\n",
        std::thread::hardware_concurrency(), load[0], load[1], load[2], options.device_keys ? "keys" : "token",
        options.cxx ? "LinkClient (one thread)" : "the C interface", options.seconds);
    std::fflush(stdout);

    auto run_case = [&](const std::function<CaseRun()>& once) {
        std::vector<CaseRun> runs;
        for (int r = 0; r < options.runs; ++r) {
            runs.push_back(once());
            print(runs.back());
        }
        print_medians(runs);
    };
    try {
        if (options.wants("ping1")) run_case([&] { return calls_case(options, "ping1", 1, false); });
        if (options.wants("ping64")) run_case([&] { return calls_case(options, "ping64", 64, false); });
        if (options.wants("send64")) run_case([&] { return calls_case(options, "send64", 64, true); });
        if (options.wants("reconnect200")) {
            run_case([&] { return reconnect_case(options, true); });
            run_case([&] { return reconnect_case(options, false); });
        }
        if (options.wants("follow100")) run_case([&] { return follow_case(options, self_exe); });
        if (options.wants("linkcall")) run_case([&] { return linkcall_case(options); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host_load: %s\n", e.what());
        return 1;
    }
    return 0;
}
