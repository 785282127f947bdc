/*
 * Wraps each end of a socket pair in a port that owns its descriptor; open() only checks that it
 * is still held.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/port_impl.h"

bool MemoryPort::open(int) {
  if (fd_ < 0) {
    error_ = name_ + " was closed";
    return false;
  }
  return true;
}

std::pair<std::unique_ptr<Port>, std::unique_ptr<Port>> make_memory_pair() {
  int sv[2] = {-1, -1};
  // Non-blocking ends let read_some return 0 when nothing is waiting.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
    return {nullptr, nullptr};
  return {std::make_unique<MemoryPort>(sv[0], "memory:a"),
          std::make_unique<MemoryPort>(sv[1], "memory:b")};
}
