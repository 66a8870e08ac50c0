#include "channel/frame_socket.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace ambla {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Beast keeps one write of its own at a time; room for two covers a ping waiting behind a pong.
constexpr std::size_t kBeastWritesRoom = 2;

// A write waiting its turn: a shared frame, or Beast's bytes with the handler to tell.
struct Pending {
    EncodedMessage frame;
    std::vector<asio::const_buffer> beastBytes;
    WriteDone beastDone;
};

// Oldest first, at most `limit`; the storage grows only as far as a burst needs, so that a
// browser that keeps up (most of them) holds none.
class PendingRing {
public:
    explicit PendingRing(std::size_t limit) : limit(limit) {}
    bool empty() const { return count == 0; }
    void push(Pending pending) {
        if (count == slots.size()) grow();
        slots[(first + count) % slots.size()] = std::move(pending);
        ++count;
    }
    Pending pop() {
        Pending pending = std::move(slots[first]);
        first = (first + 1) % slots.size();
        --count;
        return pending;
    }
    void clear() {
        std::vector<Pending>().swap(slots);
        first = count = 0;
    }

private:
    void grow() {
        std::vector<Pending> larger(std::min(limit, std::max<std::size_t>(4, slots.size() * 2)));
        for (std::size_t i = 0; i < count; ++i) larger[i] = std::move(slots[(first + i) % slots.size()]);
        slots = std::move(larger);
        first = 0;
    }

    const std::size_t limit;
    std::vector<Pending> slots;
    std::size_t first = 0;
    std::size_t count = 0;
};

// Whether Beast's bytes begin a Close frame (opcode 0x8 in the first byte's low bits). Asked only
// once frames flow, when the handshake's HTTP answer is long gone.
bool beginsCloseFrame(const std::vector<asio::const_buffer>& buffers) {
    for (const auto& buffer : buffers) {
        if (buffer.size() == 0) continue;
        return (*static_cast<const std::uint8_t*>(buffer.data()) & 0x0F) == 0x8;
    }
    return false;
}

// Beast's handler is told on the sessions' strand (its own executor: Beast's operations are
// started by the session's coroutines there), never from inside the call that started it.
void tell(WriteDone done, const SessionStrand& strand, error_code error, std::size_t written) {
    asio::post(strand, [done = std::move(done), error, written]() mutable { done(error, written); });
}

}  // namespace

struct FrameSocket::State : std::enable_shared_from_this<State> {
    enum class Phase { handshake, frames, closing, closed };

    State(tcp::socket given, SessionStrand strand, std::size_t capacity, WriteWatch& watch)
        : socket(std::move(given)),
          strand(std::move(strand)),
          capacity(capacity),
          watch(&watch),
          queue(capacity + kBeastWritesRoom) {
        // Shared frames are sent without waiting: the socket takes them or says it would block.
        error_code ignored;
        socket.non_blocking(true, ignored);
    }

    bool sendFrame(EncodedMessage message) {
        if (phase != Phase::frames) return false;
        if (busy) {
            if (framesQueued == capacity) return false;
            queue.push(Pending{std::move(message), {}, {}});
            ++framesQueued;
            return true;
        }
        std::size_t sent = 0;
        if (!sendNow(*message, sent)) return false;
        if (sent < message->frame().size()) startFrame(std::move(message), sent);
        return true;
    }

    void writeForBeast(std::vector<asio::const_buffer> bytes, WriteDone done) {
        if (phase == Phase::closed) {
            tell(std::move(done), strand, asio::error::operation_aborted, 0);
            return;
        }
        // After the close frame, no data frame may follow it on the wire.
        if (phase == Phase::frames && beginsCloseFrame(bytes)) phase = Phase::closing;
        Pending pending{nullptr, std::move(bytes), std::move(done)};
        if (!busy) {
            startBeast(std::move(pending));
            return;
        }
        if (beastQueued == kBeastWritesRoom) {
            tell(std::move(pending.beastDone), strand, asio::error::no_buffer_space, 0);
            return;
        }
        queue.push(std::move(pending));
        ++beastQueued;
    }

    void close() {
        if (phase == Phase::closed) return;
        phase = Phase::closed;
        watch = nullptr;
        error_code ignored;
        socket.close(ignored);  // the write in flight, if any, ends with operation_aborted
        while (!queue.empty()) {
            Pending pending = queue.pop();
            if (pending.beastDone) tell(std::move(pending.beastDone), strand, asio::error::operation_aborted, 0);
        }
        queue.clear();
        framesQueued = beastQueued = 0;
    }

    // One non-blocking send: false when the socket failed (and is then closed).
    bool sendNow(const WireMessage& message, std::size_t& sent, std::size_t from = 0) {
        error_code error;
        const auto frame = message.frame();
        sent = from + socket.write_some(asio::buffer(frame.data() + from, frame.size() - from), error);
        if (error == asio::error::would_block || error == asio::error::try_again) return true;
        if (error) {
            close();
            return false;
        }
        return true;
    }

    // The rest of a frame the socket could not take at once, written in the background.
    void startFrame(EncodedMessage message, std::size_t sent) {
        busy = true;
        if (watch) watch->writeBegan();
        inFlight = std::move(message);
        const auto frame = inFlight->frame();
        asio::async_write(socket, asio::buffer(frame.data() + sent, frame.size() - sent),
                          asio::bind_executor(strand, [self = shared_from_this()](error_code error, std::size_t) {
                              self->inFlight.reset();
                              self->afterWrite(error);
                          }));
    }

    void startBeast(Pending pending) {
        busy = true;
        if (watch) watch->writeBegan();
        beastBytes = std::move(pending.beastBytes);
        beastDone = std::move(pending.beastDone);
        asio::async_write(socket, beastBytes,
                          asio::bind_executor(strand, [self = shared_from_this()](error_code error, std::size_t n) {
                              auto done = std::move(self->beastDone);
                              self->beastBytes.clear();
                              self->afterWrite(error);
                              tell(std::move(done), self->strand, error, n);
                          }));
    }

    // The write in flight has ended: the next ones go, as many as the socket takes at once.
    void afterWrite(error_code error) {
        busy = false;
        if (error) {
            close();  // the session hears of it through its reader
            return;
        }
        while (phase != Phase::closed) {
            if (queue.empty()) {
                if (watch) watch->writesIdle();
                return;
            }
            Pending next = queue.pop();
            if (!next.frame) {
                --beastQueued;
                startBeast(std::move(next));
                return;
            }
            --framesQueued;
            std::size_t sent = 0;
            if (!sendNow(*next.frame, sent)) return;
            if (sent < next.frame->frame().size()) {
                startFrame(std::move(next.frame), sent);
                return;
            }
        }
    }

    tcp::socket socket;
    const SessionStrand strand;
    const std::size_t capacity;
    WriteWatch* watch;  // nothing once closed
    Phase phase = Phase::handshake;
    bool busy = false;  // a write in flight; whenever something waits in the queue, there is one
    PendingRing queue;
    std::size_t framesQueued = 0;
    std::size_t beastQueued = 0;
    EncodedMessage inFlight;  // the shared frame being written, kept alive until it is
    std::vector<asio::const_buffer> beastBytes;
    WriteDone beastDone;
};

FrameSocket::FrameSocket(tcp::socket socket, SessionStrand strand, std::size_t capacity, WriteWatch& watch)
    : state(std::make_shared<State>(std::move(socket), strand, capacity, watch)), strand(strand) {}

FrameSocket::~FrameSocket() {
    state->close();
}

FrameSocket::next_layer_type& FrameSocket::next_layer() {
    return state->socket;
}

void FrameSocket::openForFrames() {
    if (state->phase == State::Phase::handshake) state->phase = State::Phase::frames;
}

bool FrameSocket::sendFrame(EncodedMessage message) {
    return state->sendFrame(std::move(message));
}

void FrameSocket::close() {
    state->close();
}

void FrameSocket::writeForBeast(std::vector<asio::const_buffer> buffers, WriteDone done) {
    state->writeForBeast(std::move(buffers), std::move(done));
}

void teardown(boost::beast::role_type role, FrameSocket& socket, error_code& error) {
    boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

}  // namespace ambla
