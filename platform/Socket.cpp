// The parts of the socket layer that both systems share.
#include "platform/Socket.h"

namespace praxload {
namespace platform {
namespace net {

std::string ConnectFailureText(ConnectFailure kind, std::chrono::milliseconds timeout, const std::string& callError) {
  switch (kind) {
    case ConnectFailure::kTimedOut:
      return "no answer from the server within " +
             (timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " s"
                                          : std::to_string(timeout.count()) + " ms");
    case ConnectFailure::kRefused:
      return "the server refused the connection (" + callError + ")";
    case ConnectFailure::kUnreachable:
      return "the server cannot be reached (" + callError + ")";
    default:
      return "cannot connect (" + callError + ")";
  }
}

}  // namespace net
}  // namespace platform
}  // namespace praxload
