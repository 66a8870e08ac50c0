// A WebSocket session's TCP socket, as the next layer of Beast's stream: every write on it goes
// out whole and in order, one at a time, whether it is a frame laid out beforehand and shared
// by every browser (sendFrame) or one of Beast's own (the handshake's answer, pings, pongs, the
// close), so that the two never interleave on the wire. A shared frame is sent at once when
// nothing is being written (a non-blocking send) and waits behind the write in flight only when
// the socket would block. Used on the WebSocket sessions' strand only; owned by the session.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "channel/wire_message.hpp"

namespace ambla {

using SessionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Told when a write starts waiting on the socket and when the last one has ended: the session's
// write deadline watches that time only (a frame the socket takes at once never waits).
class WriteWatch {
public:
    virtual ~WriteWatch() = default;
    virtual void writeBegan() = 0;
    virtual void writesIdle() = 0;
};

// The handler of one of Beast's writes, whatever its type, called once. (Asio's own
// any_completion_handler of Boost 1.81 recurses without end when it asks for the allocator of
// a Beast operation's handler.)
class WriteDone {
public:
    WriteDone() = default;
    template <typename Handler>
    explicit WriteDone(Handler handler) : held(std::make_unique<Held<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return held != nullptr; }
    void operator()(boost::system::error_code error, std::size_t written) {
        auto once = std::move(held);
        once->call(error, written);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(boost::system::error_code error, std::size_t written) = 0;
    };
    template <typename Handler>
    struct Held final : Base {
        explicit Held(Handler handler) : handler(std::move(handler)) {}
        void call(boost::system::error_code error, std::size_t written) override {
            std::move(handler)(error, written);
        }
        Handler handler;
    };
    std::unique_ptr<Base> held;
};

class FrameSocket {
public:
    using executor_type = SessionStrand;
    using next_layer_type = boost::asio::ip::tcp::socket;

    // `capacity`: how many shared frames may wait behind the write in flight.
    FrameSocket(boost::asio::ip::tcp::socket socket, SessionStrand strand, std::size_t capacity, WriteWatch& watch);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    executor_type get_executor() const noexcept { return strand; }
    next_layer_type& next_layer();

    // From the handshake's end to the close frame, shared frames may go out; before, none.
    void openForFrames();
    // A shared frame: false when it is not sent (not open for frames, the close frame gone, or
    // the queue full: dropped for this browser only).
    bool sendFrame(EncodedMessage message);
    // Closes the socket, drops the queue and ends Beast's waiting writes (operation_aborted);
    // the watch is told nothing more. Idempotent.
    void close();

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_layer().async_read_some(buffers, std::forward<Token>(token));
    }

    // Beast's writes take their turn behind the frames already queued, and each is written
    // whole, so that a frame of Beast's is never split by a shared one.
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& given) {
                std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(given),
                                                            boost::asio::buffer_sequence_end(given));
                writeForBeast(std::move(copy), WriteDone(std::move(handler)));
            },
            token, buffers);
    }

private:
    void writeForBeast(std::vector<boost::asio::const_buffer> buffers, WriteDone done);

    struct State;
    std::shared_ptr<State> state;  // shared with the writes in flight, which may outlive this
    SessionStrand strand;
};

// The close handshake's end on the socket, as Beast does it for a TCP socket.
void teardown(boost::beast::role_type role, FrameSocket& socket, boost::system::error_code& error);

template <typename Handler>
void async_teardown(boost::beast::role_type role, FrameSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ambla
