// A session's socket (channel/frame_socket) against a real Beast client over loopback: shared
// frames and Beast's own writes keep one order on the wire, a browser that does not read holds
// at most the queue's bound, and nothing follows the close frame. Also the frames' layout.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "channel/frame_socket.hpp"
#include "channel/wire_message.hpp"

namespace ambla {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(WireMessage, FramesTheTextWithItsLengthInEachOfTheThreeForms) {
    struct Case {
        std::size_t size;
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        const std::string text(c.size, 'x');
        const WireMessage message(text);
        EXPECT_EQ(message.text(), text) << c.size;
        EXPECT_EQ(message.frame().substr(0, c.header.size()), c.header) << c.size;
        EXPECT_EQ(message.frame().size(), c.header.size() + c.size) << c.size;
    }
}

struct CountingWatch final : WriteWatch {
    void writeBegan() override { ++began; }
    void writesIdle() override { ++idle; }
    int began = 0;
    int idle = 0;
};

// A loopback pair with small buffers on both sides, so that a large frame fills them and the
// server's socket would block; the server side runs on a strand of an io_context of its own.
struct LoopbackPair {
    LoopbackPair() {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.next_layer().open(tcp::v4());
        client.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
        client.next_layer().connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        server.emplace(std::move(accepted), strand, kCapacity, watch);
    }

    // The server's side accepts the client's handshake; its answer is Beast's own write.
    beast::error_code handshake() {
        std::promise<beast::error_code> accepted;
        asio::post(strand, [&] { server->async_accept([&](beast::error_code e) { accepted.set_value(e); }); });
        client.handshake("127.0.0.1", "/ws");
        return accepted.get_future().get();
    }

    // Runs `step` on the strand and waits for it.
    template <typename Step>
    auto onStrand(Step step) {
        std::packaged_task<decltype(step())()> task(std::move(step));
        auto result = task.get_future();
        asio::post(strand, [&task] { task(); });
        return result.get();
    }

    static constexpr std::size_t kCapacity = 4;
    asio::io_context io;
    SessionStrand strand = asio::make_strand(io);
    CountingWatch watch;  // on the strand
    websocket::stream<tcp::socket> client{io};  // used by the test's thread only, synchronously
    std::optional<websocket::stream<FrameSocket>> server;
};

std::string textOf(int index) {
    return std::string(200'000, static_cast<char>('a' + index));
}

TEST(FrameSocket, KeepsOneOrderWithBeastsWritesHoldsItsBoundAndSendsNothingAfterTheClose) {
    LoopbackPair pair;
    auto work = asio::make_work_guard(pair.io);
    std::thread runner([&] { pair.io.run(); });

    // The handshake's answer is Beast's: it goes through the same path.
    ASSERT_FALSE(pair.handshake());

    // A frame the socket takes at once starts no write for the deadline's watch.
    const int beganBefore = pair.onStrand([&] { return pair.watch.began; });
    ASSERT_TRUE(pair.onStrand([&] {
        pair.server->next_layer().openForFrames();
        return pair.server->next_layer().sendFrame(makeMessage("petit"));
    }));
    EXPECT_EQ(pair.onStrand([&] { return pair.watch.began; }), beganBefore);

    // The client reads nothing yet: the first large frame waits on the socket, four wait
    // behind it, the rest are dropped; a ping then takes its turn behind them.
    std::promise<beast::error_code> pinged;
    const int taken = pair.onStrand([&] {
        int count = 0;
        for (int i = 0; i < 12; ++i) count += pair.server->next_layer().sendFrame(makeMessage(textOf(i)));
        pair.server->async_ping({}, [&](beast::error_code e) {
            // Once the ping is written, a last message follows it.
            pair.server->next_layer().sendFrame(makeMessage("après"));
            pinged.set_value(e);
        });
        return count;
    });
    EXPECT_EQ(taken, 1 + static_cast<int>(LoopbackPair::kCapacity));

    std::vector<std::string> seen;
    pair.client.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) seen.push_back("ping");
    });
    beast::flat_buffer buffer;
    for (int i = 0; i < 2 + taken; ++i) {
        buffer.clear();
        pair.client.read(buffer);
        const std::string text = beast::buffers_to_string(buffer.data());
        seen.push_back(text.size() > 16 ? text.substr(0, 1) + std::to_string(text.size()) : text);
    }
    EXPECT_FALSE(pinged.get_future().get());
    const std::vector<std::string> expected{"petit", "a200000", "b200000", "c200000", "d200000", "e200000", "ping", "après"};
    EXPECT_EQ(seen, expected);
    EXPECT_GT(pair.onStrand([&] { return pair.watch.idle; }), 0) << "the watch never heard the writes end";

    // The close frame ends the frames: one offered while it waits for the client's answer is
    // not sent.
    std::promise<beast::error_code> closed;
    const bool afterClose = pair.onStrand([&] {
        pair.server->async_close(websocket::close_code::normal, [&](beast::error_code e) { closed.set_value(e); });
        return pair.server->next_layer().sendFrame(makeMessage("trop tard"));
    });
    EXPECT_FALSE(afterClose);
    buffer.clear();
    beast::error_code readError;
    pair.client.read(buffer, readError);
    EXPECT_EQ(readError, websocket::error::closed) << "read " << beast::buffers_to_string(buffer.data());
    EXPECT_FALSE(closed.get_future().get());

    pair.onStrand([&] { pair.server->next_layer().close(); });
    work.reset();
    runner.join();
}

// A socket that fails ends its waiting Beast write rather than keeping it (and with it the
// session that awaits it) forever.
TEST(FrameSocket, EndsBeastsWaitingWritesWhenClosed) {
    LoopbackPair pair;
    auto work = asio::make_work_guard(pair.io);
    std::thread runner([&] { pair.io.run(); });
    ASSERT_FALSE(pair.handshake());

    std::promise<beast::error_code> pinged;
    pair.onStrand([&] {
        pair.server->next_layer().openForFrames();
        pair.server->next_layer().sendFrame(makeMessage(textOf(0)));  // waits: the client reads nothing
        pair.server->async_ping({}, [&](beast::error_code e) { pinged.set_value(e); });
        pair.server->next_layer().close();
        return 0;
    });
    EXPECT_TRUE(pinged.get_future().get()) << "the ping was said written";
    // Stopped rather than run dry: under Wine the loop was seen never to run dry after the close
    // cut off the large frame's send (Windows ends such a send as aborted); that write holds no
    // session, only the socket's own state, which goes with the io_context.
    pair.io.stop();
    runner.join();
}

}  // namespace
}  // namespace ambla
