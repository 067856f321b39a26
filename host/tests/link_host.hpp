#pragma once
// A host link server on loopback for tests that bring phones of their own: real stores under a folder,
// the loopback scenario's fake back-ends, and the server running on a test runtime until closed.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <qov/testing/harness.hpp>
#include <qov/testing/scenario.hpp>

namespace qov::testing {

using namespace qov::host;

class LinkHost {
public:
    LinkHost(qov::testing::Runtime& rt, const std::filesystem::path& root, LinkLimits limits = {},
             p2p::ConnectionLimits caps = {}) {
        auto history_store = stores::HistoryStore::open(root);
        if (!history_store) throw std::runtime_error("open history: " + history_store.error().message);
        auto spool_store = stores::SpoolStore::open(root);
        if (!spool_store) throw std::runtime_error("open spool: " + spool_store.error().message);
        history = *history_store;
        spool = *spool_store;
        follow = FollowHub::create(rt.executor(), "qov-not-invoked-in-tests");
        auto bound =
            rt.run(bind(LinkConfig{loopback::TOKEN, p2p::SecretKey::generate(), caps, qov::testing::loopback_any}));
        if (!bound) throw std::runtime_error("bind server: " + bound.error().message);
        endpoint = *bound;
        addr = endpoint.node_addr();
        LinkState state = loopback::make_state(history, spool, follow);
        state.limits = limits;
        boost::asio::co_spawn(rt.executor(), serve(endpoint, std::move(state)), boost::asio::detached);
    }
    ~LinkHost() { endpoint.close(); }
    LinkHost(const LinkHost&) = delete;
    LinkHost& operator=(const LinkHost&) = delete;

    std::shared_ptr<stores::HistoryStore> history;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<FollowHub> follow;
    p2p::Endpoint endpoint;
    p2p::NodeAddr addr;  // the host's own address: its id and its loopback ports
};

}  // namespace qov::testing
