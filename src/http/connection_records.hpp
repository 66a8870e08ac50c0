// Asio's own records for connections, laid out once at start for as many connections as the
// server can hold at once, so that a burst of browsers reuses them instead of making new ones.
//
// Why: Asio keeps these records for the life of the io_context (a free list, never given back
// to the allocator). Made during a burst, each lands among that burst's session memory; once
// the sessions are freed, each record still holds its 4-kB page resident, and with 1000
// browsers that was 4 MB that the allocator's trim could not give back. Made at start, they sit
// together in a few pages, away from any session's memory.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace ambla::http {

// Before the server's threads run: `connections` is the most sockets open at once (the
// admission caps: connections admitted plus the newcomers' places, and the listener's).
void reserveConnectionRecords(boost::asio::io_context& io, std::size_t connections);

}  // namespace ambla::http
