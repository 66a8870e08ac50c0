#include "http/connection_records.hpp"

#include <boost/asio/strand.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>
#endif

namespace ambla::http {
namespace {

namespace asio = boost::asio;

// Every connection's strand takes one of a fixed set of 193 mutexes, each made the first time
// a strand falls on it. Strands made one after another cover the whole set within a few
// hundred (the set is picked by a counter that each strand moves on), so 1024 leave none to be
// made during a burst.
void makeStrandMutexes(asio::io_context& io) {
    for (int i = 0; i < 1024; ++i) (void)asio::make_strand(io);
}

#if defined(BOOST_ASIO_HAS_EPOLL)
// The epoll reactor's record for each descriptor registered with it (about 170 bytes): taken
// from its free list, made when the list is empty, put back when the descriptor goes. Holding
// `count` registered at once and letting them go leaves `count` on the list.
//
// One descriptor stands for all of them: /dev/null cannot be watched by epoll, which Asio
// accepts (the record is made, nothing is watched), and `release` lets each go without
// closing the descriptor or touching epoll.
void reserveReactorRecords(asio::io_context& io, std::size_t count) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;  // nothing reserved: a burst only costs what it did before
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> held;
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io);
        boost::system::error_code ec;
        descriptor->assign(null, ec);
        if (ec) break;
        held.push_back(std::move(descriptor));
    }
    for (auto& descriptor : held) (void)descriptor->release();
    ::close(null);
}
#endif

}  // namespace

void reserveConnectionRecords(asio::io_context& io, std::size_t connections) {
    makeStrandMutexes(io);
#if defined(BOOST_ASIO_HAS_EPOLL)
    reserveReactorRecords(io, connections);
#else
    // Windows' completion ports keep no record per socket.
    (void)connections;
#endif
}

}  // namespace ambla::http
