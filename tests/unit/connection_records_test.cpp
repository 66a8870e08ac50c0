// Asio's records for connections, made once at start: a burst then makes none of them, so none
// lands among the burst's session memory (where each would keep a page resident).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "http/connection_records.hpp"

namespace {

// Allocations made through operator new on this thread while counting is on.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

template <class F>
std::size_t allocationsOf(F&& work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kConnections = 64;

// How many allocations opening `kConnections` sockets at once takes, the reactor already
// started (one socket opened and closed before).
std::size_t allocationsToOpenSockets(asio::io_context& io) {
    { tcp::socket first(io); first.open(tcp::v4()); }
    std::vector<tcp::socket> open;
    open.reserve(kConnections);
    for (std::size_t i = 0; i < kConnections; ++i) open.emplace_back(io);
    return allocationsOf([&] {
        for (auto& socket : open) socket.open(tcp::v4());
    });
}

TEST(ConnectionRecords, SocketsUpToTheReservedNumberMakeNoRecord) {
    asio::io_context unreserved;
    // The first socket's record, given back, serves again.
    EXPECT_EQ(allocationsToOpenSockets(unreserved), kConnections - 1) << "each further socket makes its record";

    asio::io_context reserved;
    ambla::http::reserveConnectionRecords(reserved, kConnections);
    EXPECT_EQ(allocationsToOpenSockets(reserved), 0u);
}

TEST(ConnectionRecords, StrandsMadeDuringABurstCostOnlyThemselves) {
    asio::io_context io;
    ambla::http::reserveConnectionRecords(io, 0);
    using Strand = decltype(asio::make_strand(io));
    std::size_t one = allocationsOf([&] { Strand alone = asio::make_strand(io); });
    std::vector<Strand> burst;
    burst.reserve(2000);
    std::size_t many = allocationsOf([&] {
        for (int i = 0; i < 2000; ++i) burst.push_back(asio::make_strand(io));
    });
    EXPECT_EQ(many, 2000 * one) << "no strand makes a shared mutex of its own";
}

}  // namespace
