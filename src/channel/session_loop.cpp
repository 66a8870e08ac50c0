#include "channel/session_loop.hpp"

#include <exception>
#include <string>

#include "common/log.hpp"

namespace ambla {

SessionLoop::SessionLoop()
    : thread([this] {
          for (;;) {
              try {
                  io.run();
                  return;
              } catch (const std::exception& e) {
                  // A fault in one session must not end the others.
                  logLine(std::string("websocket : ") + e.what());
              }
          }
      }) {}

SessionLoop::~SessionLoop() {
    stop();
}

void SessionLoop::stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
}

}  // namespace ambla
