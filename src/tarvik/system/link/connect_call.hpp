// The connect call that makes a link says the failure of its TCP connection itself.
#pragma once

namespace tarvik::system {

// While it lives, a link made on this thread keeps the failure of its TCP connection, while it is
// made, for the connect call that made it (TaskController::take_connect_lines): the call's own line.
class ConnectCallScope {
 public:
  ConnectCallScope() noexcept;
  ~ConnectCallScope();
  ConnectCallScope(const ConnectCallScope&) = delete;
  ConnectCallScope& operator=(const ConnectCallScope&) = delete;

 private:
  bool previous_;
};

}  // namespace tarvik::system
