#include "handles.hpp"

#include "api_support.hpp"
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "stream_state.hpp"

namespace qov::p2p::detail {

ConnectionHandle::~ConnectionHandle() {
    if (conn) on_strand(conn, [](ConnectionImpl& c) { c.release_handle(); });
}

EndpointHandle::~EndpointHandle() {
    if (ep) ep->release_handle();
}

KeepAliveHold::KeepAliveHold(const std::shared_ptr<ConnectionImpl>& c) : conn(c) {
    on_strand(c, [](ConnectionImpl& c) { c.hold_keep_alive(); });
}

KeepAliveHold::~KeepAliveHold() {
    if (auto c = conn.lock()) on_strand(std::move(c), [](ConnectionImpl& c) { c.release_keep_alive(); });
}

StreamHalf::~StreamHalf() {
    if (!conn || !stream) return;
    // At once when the state is free: a call's stream ends with both halves released, on both ends.
    on_connection(conn->conn, [s = std::move(stream), send = is_send, stop = stop_on_release](ConnectionImpl& c) {
        send ? c.stream_release_send(s) : c.stream_release_recv(s, stop);
    });
}

}  // namespace qov::p2p::detail
