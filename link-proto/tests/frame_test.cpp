#include <qov/proto/frame.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qov::Result;
using qov::proto::MAX_FRAME_LEN;
using qov::proto::read_frame;
using qov::proto::Request;
using qov::proto::Response;
using qov::proto::write_frame;
namespace result = qov::proto::result;
namespace rpc = qov::proto::rpc;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A connected pair of stream sockets: frames go from `out` to `in`.
class FrameTest : public ::testing::Test {
protected:
    FrameTest() : out(io), in(io) { asio::local::connect_pair(out, in); }

    // Runs one task to completion; a task that does not finish in time fails the test instead of hanging.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) value = std::move(v);
        });
        io.run_for(std::chrono::seconds(20));
        io.restart();
        if (error) std::rethrow_exception(error);
        if (!value) throw std::runtime_error("task did not finish in time");
        return std::move(*value);
    }

    void send_raw(const std::string& bytes) { asio::write(out, asio::buffer(bytes)); }

    std::string receive_raw(std::size_t n) {
        std::string bytes(n, '\0');
        asio::read(in, asio::buffer(bytes));
        return bytes;
    }

    Result<Request> read_request() { return run(read_frame<Request>(in)); }

    // An error response whose compact text is exactly `size` bytes long.
    static Response error_of_size(std::size_t size) {
        const std::size_t overhead = qov::proto::encode(Response{result::Error{""}}).size();
        return Response{result::Error{std::string(size - overhead, 'x')}};
    }

    asio::io_context io;
    Socket out;
    Socket in;
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST_F(FrameTest, PongTravelsAsLengthPrefixAndCompactText) {
    ASSERT_TRUE(run(write_frame(out, Response{result::Pong{}})));
    EXPECT_EQ(receive_raw(21), bytes({0, 0, 0, 0x11}) + R"({"result":"pong"})");
}

TEST_F(FrameTest, FramesBackToBackReadInOrder) {
    const std::vector<Request> sent{rpc::Ping{"t"}, rpc::Send{"t", "star-1", "mobile-gw", "{\"a\":1}", "hi"},
                                    rpc::HistoryFetch{"t", "e", 7}};
    // Buffers reused across frames of different sizes, as a caller sending many frames does.
    std::string scratch, buffer;
    for (const auto& r : sent) ASSERT_TRUE(run(write_frame(out, r, scratch)));
    for (const auto& r : sent) {
        auto got = run(read_frame<Request>(in, buffer));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, r);
    }
}

TEST_F(FrameTest, LargestBodyRoundTripsAndOneMoreByteIsRefusedBeforeWriting) {
    const Response largest = error_of_size(MAX_FRAME_LEN);
    auto [written, read] = run([&]() -> asio::awaitable<std::tuple<Result<void>, Result<Response>>> {
        co_return co_await (write_frame(out, largest) && read_frame<Response>(in));
    }());
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, largest);

    auto refused = run(write_frame(out, error_of_size(MAX_FRAME_LEN + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qov::Error(qov::proto::errc::frame_too_large, "frame too large"));
    // Nothing of the refused frame reached the stream: the next frame is the first one read.
    ASSERT_TRUE(run(write_frame(out, Response{result::Pong{}})));
    auto next = run(read_frame<Response>(in));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, Response{result::Pong{}});
}

TEST_F(FrameTest, StreamEndingInsideOrBeforeAFrameIsEarlyEof) {
    const std::string frame = bytes({0, 0, 0, 26}) + R"({"rpc":"ping","token":"t"})";
    // Every cut of the prefix (0 to 3 bytes) and cuts inside the body.
    for (std::size_t cut : {0u, 1u, 2u, 3u, 4u, 5u, 29u}) {
        SCOPED_TRACE(cut);
        Socket writer(io), reader(io);
        asio::local::connect_pair(writer, reader);
        asio::write(writer, asio::buffer(frame.data(), cut));
        writer.close();
        auto got = run(read_frame<Request>(reader));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), qov::Error(qov::errc::unexpected_eof, "early eof"));
    }
}

TEST_F(FrameTest, ABodyThatStopsShortHoldsOnlyWhatArrivedNotWhatWasAnnounced) {
    // A peer may announce the largest frame and send part of it; the reader must not set aside a
    // megabyte for each such stream, nor much more than what did arrive.
    for (const std::size_t sent : {std::size_t{13}, std::size_t{100'000}}) {
        Socket writer(io), reader(io);
        asio::local::connect_pair(writer, reader);
        asio::write(writer,
                    asio::buffer(bytes({0x00, 0x10, 0x00, 0x00}) + R"({"rpc":"ping")" + std::string(sent - 13, ' ')));
        writer.close();
        std::string buffer;
        auto got = run(read_frame<Request>(reader, buffer));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), qov::Error(qov::errc::unexpected_eof, "early eof"));
        EXPECT_LE(buffer.capacity(), std::max<std::size_t>(4 * 1024, 2 * sent)) << sent << " bytes sent";
    }
}

TEST_F(FrameTest, OversizedPrefixIsRefusedWithoutReadingTheBody) {
    send_raw(bytes({0x00, 0x10, 0x00, 0x01}) + "rest");
    auto got = read_request();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), qov::Error(qov::proto::errc::frame_too_large, "frame too large"));
    EXPECT_EQ(receive_raw(4), "rest");
}

TEST_F(FrameTest, PrefixIsBigEndian) {
    // 00 00 01 00 announces 256 bytes, not 65,536: a padded ping followed by a second frame.
    std::string body = R"({"rpc":"ping","token":"t"})";
    body.resize(256, ' ');
    send_raw(bytes({0, 0, 1, 0}) + body);
    ASSERT_TRUE(run(write_frame(out, Request{rpc::Ping{"second"}})));
    auto first = read_request();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, Request{rpc::Ping{"t"}});
    auto second = read_request();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->token(), "second");
}

TEST_F(FrameTest, BodiesThatAreNotOneRequestAreInvalidData) {
    struct Case {
        std::string body;
        std::string text;  // part of the error text
    };
    const std::vector<Case> cases{
        {"", "line 1, column 1"},
        {R"({"rpc":"ping","token":"t"}{"rpc":"ping","token":"t"})", "after the JSON value"},
        {R"({"result":"pong"})", "missing member \"rpc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto n = c.body.size();
        send_raw(bytes({0, 0, 0, static_cast<int>(n)}) + c.body);
        auto got = read_request();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, qov::proto::errc::bad_message);
        EXPECT_NE(got.error().message.find(c.text), std::string::npos) << got.error().message;
    }
    // Each bad frame was consumed whole: a good frame after them still reads.
    ASSERT_TRUE(run(write_frame(out, Request{rpc::Ping{"t"}})));
    EXPECT_TRUE(read_request());
}

TEST_F(FrameTest, StreamErrorsArePassedOnUnchanged) {
    in.close();
    auto got = read_request();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), qov::Error::from(boost::system::error_code(asio::error::bad_descriptor)));

    out.close();
    auto written = run(write_frame(out, Response{result::Pong{}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), qov::Error::from(boost::system::error_code(asio::error::bad_descriptor)));
}

}  // namespace
