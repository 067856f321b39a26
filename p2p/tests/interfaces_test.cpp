// The addresses a wildcard endpoint lists: on this machine without sending anything, and in a network
// namespace of the test's own, where documentation-range addresses on a veth pair are listed and dialled.

#include <qov/p2p/endpoint.hpp>

#include <qov/testing/harness.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qov::p2p {
namespace {

using namespace qov::testing;

namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::make_address;
using asio::ip::udp;
const std::string alpn = "qov-test/0";

// Set in the environment of the copy of this program that runs inside the namespace: the parent's
// network namespace, which the child must not be in.
constexpr const char* INSIDE = "QOV_TEST_NETNS_OF_PARENT";

std::vector<udp::endpoint> at_port(std::initializer_list<const char*> ips, unsigned short port) {
    std::vector<udp::endpoint> out;
    for (const char* ip : ips) out.emplace_back(make_address(ip), port);
    return out;
}

bool listed_after_loopback(const std::vector<udp::endpoint>& list) {
    auto first_loopback = std::ranges::find_if(list, [](const auto& a) { return a.address().is_loopback(); });
    return std::any_of(first_loopback, list.end(), [](const auto& a) { return !a.address().is_loopback(); });
}

// This machine's real interfaces: only looked at, never sent to.
TEST(WildcardAddresses, ThisMachinesInterfacesWithTheBoundPortAndLoopbackLast) {
    Runtime rt;
    struct Case {
        const char* name;
        std::optional<udp::endpoint> bind;
        bool v4, v6;
    };
    const std::vector<Case> cases{
        {"default (dual-stack [::])", std::nullopt, true, true},
        {"0.0.0.0", udp::endpoint(asio::ip::address_v4::any(), 0), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder = Endpoint::builder();
        if (c.bind) builder.bind_addr(*c.bind);
        auto ep = builder.bind(rt.executor());
        ASSERT_TRUE(ep) << ep.error().message;
        const auto port = ep->local_endpoint().port();
        const auto addr = ep->node_addr();
        EXPECT_EQ(NodeAddr::parse(addr.to_string()), addr);
        ASSERT_FALSE(addr.direct_addresses.empty());
        for (const auto& a : addr.direct_addresses) {
            EXPECT_EQ(a.port(), port) << a;
            EXPECT_TRUE(a.address().is_v4() ? c.v4 : c.v6) << a;
            EXPECT_FALSE(a.address().is_unspecified()) << a;
            EXPECT_FALSE(a.address().is_v6() && a.address().to_v6().is_link_local()) << a;
        }
        EXPECT_FALSE(listed_after_loopback(addr.direct_addresses)) << addr.to_string();
        const auto& list = addr.direct_addresses;
        EXPECT_NE(std::ranges::find(list, udp::endpoint(make_address("127.0.0.1"), port)), list.end())
            << addr.to_string();
    }
}

TEST(WildcardAddresses, AStoredPortThatIsTakenFailsInsteadOfFallingBackToIpv4) {
    Runtime rt;
    auto first = Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(first) << first.error().message;
    if (!first->local_endpoint().address().is_v6()) GTEST_SKIP() << "no IPv6 on this machine: the default bind is IPv4";
    const auto port = first->local_endpoint().port();
    auto second = Endpoint::builder().port(port).bind(rt.executor());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "bind [::]:" + std::to_string(port) + ": Address already in use");
}

// ---- inside a network namespace ----

std::string netns_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// Runs a command line, its output going to standard error; true when it exits 0.
bool sh(const std::string& command) {
    std::fprintf(stderr, "+ %s\n", command.c_str());
    return std::system((command + " 1>&2").c_str()) == 0;
}

// Echoes one stream per connection.
awaitable<void> echo_once(Endpoint ep) {
    while (auto incoming = co_await ep.accept()) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](Incoming in) -> awaitable<void> {
                auto conn = co_await in.complete();
                if (!conn) co_return;
                auto s = co_await conn->accept_bi();
                if (!s) co_return;
                char buf[16384];
                for (;;) {
                    auto [ec, n] = co_await s->recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                    if (n) co_await asio::async_write(s->send, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
                    if (ec) break;
                }
                co_await s->send.finish();
            }(std::move(*incoming)),
            asio::detached);
    }
}

// What came back of `size` bytes sent on a connection to `to`, or what went wrong; with `datagram_size`, the
// largest datagram that connection sends by the end of the echo.
awaitable<std::string> echoed(Endpoint client, NodeAddr to, std::size_t size = 2,
                              std::size_t* datagram_size = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await client.connect(std::move(to), alpn);
    if (!conn) co_return "connect: " + conn.error().message;
    auto s = co_await conn->open_bi();
    if (!s) co_return "open_bi: " + s.error().message;
    std::string sent(size, 'x');
    auto writer = [](SendStream& out, const std::string& data) -> awaitable<void> {
        co_await asio::async_write(out, asio::buffer(data), asio::as_tuple(use_awaitable));
        co_await out.finish();
    };
    auto reader = [](RecvStream& in) -> awaitable<std::string> {
        std::string got;
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            got.append(buf, n);
            if (ec) co_return got;
        }
    };
    const std::string got = co_await (writer(s->send, sent) && reader(s->recv));
    if (datagram_size) *datagram_size = conn->max_datagram_size();
    co_return got == sent ? std::string("echoed") : "echo of " + std::to_string(got.size()) + " bytes";
}

// The list once it has settled on `want` (a veth's carrier comes up a moment after the link is set up),
// or the last one read after a bounded wait.
std::vector<udp::endpoint> listed(const Endpoint& ep, const std::vector<udp::endpoint>& want) {
    std::vector<udp::endpoint> got;
    for (int i = 0; i < 500; ++i) {
        got = ep.node_addr().direct_addresses;
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

std::string shown(const std::vector<udp::endpoint>& list) {
    std::ostringstream out;
    for (const auto& a : list) out << a << ' ';
    return out.str();
}

// A process sitting in a network namespace of its own, for the far end of the veth pair: a peer there is
// as good as one on another machine. Its namespace goes when it is killed.
class FarNamespace {
public:
    FarNamespace() {
        const char* argv[] = {"unshare", "--net", "--", "sleep", "120", nullptr};
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        // Bounded: until the child is in its namespace (or gone).
        const std::string ours = netns_of(::getpid());
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            const std::string theirs = netns_of(pid_);
            if (!theirs.empty() && theirs != ours) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FarNamespace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string pid() const { return std::to_string(pid_); }
    bool sh(const std::string& command) const { return p2p::sh("nsenter -t " + pid() + " -n " + command); }

    // An endpoint on every interface there: its socket is made by a thread that has entered the namespace,
    // and stays in it whichever thread uses it.
    Result<Endpoint> bind(Runtime& rt, std::vector<std::string> alpns = {}) const {
        Result<Endpoint> out = fail(errc::closed, "cannot enter the namespace of " + pid());
        std::thread([&] {
            const int fd = ::open(("/proc/" + pid() + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0)
                out = Endpoint::builder().alpns(std::move(alpns)).bind(rt.executor());
            if (fd >= 0) ::close(fd);
        }).join();
        return out;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// This namespace joined to the far one by a veth pair, qov0 here (192.0.2.1, with `v6` 2001:db8::1 too) and
// qov1 there (.2 and ::2), both up; loopback up.
void join_by_veth(const FarNamespace& far, bool v6) {
    ASSERT_TRUE(far.ready()) << "no namespace for the far end";
    ASSERT_TRUE(sh("ip link set lo up"));
    ASSERT_TRUE(sh("ip link add qov0 type veth peer name qov1"));
    ASSERT_TRUE(sh("ip link set qov1 netns " + far.pid()));
    ASSERT_TRUE(sh("ip addr add 192.0.2.1/24 dev qov0"));
    if (v6) {
        ASSERT_TRUE(sh("ip addr add 2001:db8::1/64 dev qov0 nodad"));
    }
    ASSERT_TRUE(sh("ip link set qov0 up"));
    ASSERT_TRUE(far.sh("ip addr add 192.0.2.2/24 dev qov1"));
    if (v6) {
        ASSERT_TRUE(far.sh("ip addr add 2001:db8::2/64 dev qov1 nodad"));
    }
    ASSERT_TRUE(far.sh("ip link set qov1 up"));
}

// What the copy of this program in the namespace checks; every packet stays in the namespaces it makes.
void inside_the_namespace(const std::string& parent_netns) {
    ASSERT_FALSE(netns_of(::getpid()).empty());
    ASSERT_NE(netns_of(::getpid()), parent_netns) << "not in a network namespace of its own: nothing is changed";
    FarNamespace far;
    join_by_veth(far, true);
    if (::testing::Test::HasFatalFailure()) return;
    // A pair left down: its address must not be listed.
    ASSERT_TRUE(sh("ip link add qov2 type veth peer name qov3"));
    ASSERT_TRUE(sh("ip addr add 192.0.2.200/32 dev qov2"));

    Runtime rt;
    auto server = Endpoint::builder().alpns({alpn}).bind(rt.executor());
    ASSERT_TRUE(server) << server.error().message;
    asio::co_spawn(rt.io(), echo_once(*server), asio::detached);
    const auto port = server->local_endpoint().port();

    // The veth's addresses before loopback, IPv4 before IPv6; no IPv6 link-local (the veth has an fe80::
    // address of its own) and nothing of the pair that is down.
    const auto both = at_port({"192.0.2.1", "2001:db8::1", "127.0.0.1", "::1"}, port);
    const auto list = listed(*server, both);
    ASSERT_EQ(list, both) << shown(list);

    // A peer in this namespace and one at the far end each dial an address that is not loopback, and only
    // that one.
    auto near = Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(near) << near.error().message;
    auto remote = far.bind(rt);
    ASSERT_TRUE(remote) << remote.error().message;
    for (const auto& a : {list[0], list[1]}) {
        EXPECT_EQ(rt.run(echoed(*near, NodeAddr{server->id(), {a}})), "echoed") << a;
        EXPECT_EQ(rt.run(echoed(*remote, NodeAddr{server->id(), {a}})), "echoed") << "from the far end: " << a;
    }

    // The list follows the interfaces: addresses added show at once. They are the link's second ones, which
    // routing would not answer from; dialled from the far end, the answers must still come from them.
    ASSERT_TRUE(sh("ip addr add 192.0.2.7/24 dev qov0"));
    ASSERT_TRUE(sh("ip addr add 2001:db8::7/64 dev qov0 nodad"));
    const auto more = server->node_addr().direct_addresses;
    const auto loopback = std::ranges::find(more, udp::endpoint(make_address("127.0.0.1"), port));
    for (const char* ip : {"192.0.2.7", "2001:db8::7"}) {
        const udp::endpoint added(make_address(ip), port);
        const auto at = std::ranges::find(more, added);
        EXPECT_TRUE(at != more.end() && at < loopback) << ip << " in " << shown(more);
        // A bulk transfer, so that segmentation offload carries the source address too.
        EXPECT_EQ(rt.run(echoed(*remote, NodeAddr{server->id(), {added}}, 1 << 20)), "echoed")
            << "from the far end: " << added;
    }

    // One family per socket that has one family; an IPv4 socket answers from the address dialled too.
    auto v4_only =
        Endpoint::builder().alpns({alpn}).bind_addr(udp::endpoint(asio::ip::address_v4::any(), 0)).bind(rt.executor());
    ASSERT_TRUE(v4_only) << v4_only.error().message;
    asio::co_spawn(rt.io(), echo_once(*v4_only), asio::detached);
    const auto v4_port = v4_only->local_endpoint().port();
    EXPECT_EQ(v4_only->node_addr().direct_addresses, at_port({"192.0.2.1", "192.0.2.7", "127.0.0.1"}, v4_port));
    EXPECT_EQ(rt.run(echoed(*remote, NodeAddr{v4_only->id(), at_port({"192.0.2.7"}, v4_port)})), "echoed");
    {
        std::ofstream("/proc/sys/net/ipv6/bindv6only") << "1\n";  // this namespace's default only
    }
    auto v6_only = Endpoint::builder().bind_addr(udp::endpoint(asio::ip::address_v6::any(), 0)).bind(rt.executor());
    ASSERT_TRUE(v6_only) << v6_only.error().message;
    // (The kernel hands out a link's IPv6 addresses newest first.)
    const auto v6_list = v6_only->node_addr().direct_addresses;
    const auto v6_port = v6_only->local_endpoint().port();
    EXPECT_TRUE(std::ranges::is_permutation(v6_list, at_port({"2001:db8::1", "2001:db8::7", "::1"}, v6_port)) &&
                v6_list.back() == at_port({"::1"}, v6_port).front())
        << shown(v6_list);

    // A link taken down takes its addresses away.
    ASSERT_TRUE(sh("ip link set qov0 down"));
    const auto bare = at_port({"127.0.0.1", "::1"}, port);
    EXPECT_EQ(listed(*server, bare), bare);
}

// Runs the current test again in a copy of this program inside a new network namespace (unshare --net), where
// `inside` does the checks, so this process's own network is never touched; skipped where namespaces cannot
// be made.
void in_a_namespace_of_its_own(void (*inside)(const std::string& parent_netns)) {
    const std::string test = std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const char* parent = std::getenv(INSIDE)) return inside(parent);

    const fs::path out = fs::temp_directory_path() / ("qov-netns-" + std::to_string(::getpid()) + ".out");
    auto run = [&](std::vector<std::string> argv, std::vector<std::string> env) -> std::optional<int> {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return std::nullopt;
        // Bounded: a child that hangs is killed, and the test fails.
        int status = 0;
        for (int i = 0; i < 12000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 128 + SIGKILL;
    };
    auto printed = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto probe = run({"unshare", "--net", "--", "ip", "link", "set", "lo", "up"}, {});
    if (probe != 0) {
        const std::string why = probe ? printed() : "cannot run unshare";
        fs::remove(out);
        GTEST_SKIP() << "cannot make a network namespace here (needs root, unshare and ip): " << why;
    }
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(self.empty()) << ec.message();
    const auto status = run({"unshare", "--net", "--", self, "--gtest_filter=" + test, "--gtest_brief=0"},
                            {std::string(INSIDE) + "=" + netns_of(::getpid())});
    const std::string text = printed();
    fs::remove(out);
    EXPECT_EQ(status, std::optional<int>(0)) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST(WildcardAddresses, InANetworkNamespaceTheVethAddressesComeFirstAndAreDialled) {
    in_a_namespace_of_its_own(inside_the_namespace);
}

// ---- path MTU ----

// A counter of this process's network namespace from /proc/PID/net/snmp, e.g. ("Ip:", "FragCreates").
long snmp_counter(const std::string& pid, const std::string& group, const std::string& name) {
    std::ifstream in("/proc/" + pid + "/net/snmp");
    std::string header, values;
    while (std::getline(in, header) && std::getline(in, values)) {
        std::istringstream names(header), counts(values);
        std::string n, c;
        names >> n;
        counts >> c;
        if (n != group) continue;
        while (names >> n && counts >> c)
            if (n == name) return std::stol(c);
    }
    return -1;
}

void inside_the_mtu_namespace(const std::string& parent_netns) {
    ASSERT_NE(netns_of(::getpid()), parent_netns) << "not in a network namespace of its own: nothing is changed";
    FarNamespace far;
    join_by_veth(far, false);
    if (::testing::Test::HasFatalFailure()) return;

    Runtime rt;
    auto server = Endpoint::builder().alpns({alpn}).bind(rt.executor());
    ASSERT_TRUE(server) << server.error().message;
    asio::co_spawn(rt.io(), echo_once(*server), asio::detached);
    auto remote = far.bind(rt);
    ASSERT_TRUE(remote) << remote.error().message;
    const NodeAddr to{server->id(), at_port({"192.0.2.1"}, server->local_endpoint().port())};
    const std::string self = std::to_string(::getpid());

    // For each MTU of the link, a megabyte each way from the far end on a fresh connection: its datagrams
    // grow to what the link takes, and none is ever split into IP fragments, on either side (a probe too
    // large for the path is lost instead).
    struct Case {
        int mtu;
        std::size_t min_size, max_size;  // of the connection's datagrams once the transfer is done
    };
    for (const auto& c : {Case{1500, 1400, 1500 - 28}, Case{9000, 8900, 9000 - 28}, Case{1280, 1200, 1280 - 28}}) {
        SCOPED_TRACE("MTU " + std::to_string(c.mtu));
        ASSERT_TRUE(sh("ip link set qov0 mtu " + std::to_string(c.mtu)));
        ASSERT_TRUE(far.sh("ip link set qov1 mtu " + std::to_string(c.mtu)));
        const long frags_here = snmp_counter(self, "Ip:", "FragCreates");
        const long frags_there = snmp_counter(far.pid(), "Ip:", "FragCreates");
        ASSERT_GE(frags_here, 0);
        ASSERT_GE(frags_there, 0);
        std::size_t size = 0;
        EXPECT_EQ(rt.run(echoed(*remote, to, 1 << 20, &size)), "echoed");
        EXPECT_GE(size, c.min_size);
        EXPECT_LE(size, c.max_size);
        EXPECT_EQ(snmp_counter(self, "Ip:", "FragCreates"), frags_here);
        EXPECT_EQ(snmp_counter(far.pid(), "Ip:", "FragCreates"), frags_there);
    }
}

// Path MTU discovery on a real link: the datagrams are as large as the link allows and never fragmented.
TEST(PathMtu, DatagramsGrowToTheLinksMtuAndAreNeverFragmented) {
    in_a_namespace_of_its_own(inside_the_mtu_namespace);
}

}  // namespace
}  // namespace qov::p2p
