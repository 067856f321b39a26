#pragma once
// The user's references to engine objects. A handle's destruction tells the engine that nobody will use
// the object again (so it can close it); it never owns the engine object's memory on its own.

#include <memory>

namespace qov::p2p::detail {

class ConnectionImpl;
class EndpointImpl;
struct StreamState;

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
    bool stop_on_release = true;  // a receiving half released before the FIN sends STOP_SENDING
};

}  // namespace qov::p2p::detail
