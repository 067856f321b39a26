// The whole call set over a real link: a host link server and a phone-side client in one process,
// talking QUIC over loopback, the phone dialling the host's own address.

#include <qov/testing/scenario.hpp>

#include <gtest/gtest.h>

namespace loopback = qov::testing::loopback;

TEST(LinkLoopback, full_rpc_set_over_real_link) {
    loopback::run_full_rpc_set(loopback::direct);
}
