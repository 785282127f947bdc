#pragma once
// Concrete ports; made through make_port / make_memory_pair.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/port.h"

// A port over a file descriptor; the concrete ports differ in how they open.
class FdPort : public Port {
 public:
  ~FdPort() override;
  void close() override;
  bool is_open() const override { return fd_ >= 0; }
  bool write_all(const unsigned char* data, std::size_t n) override;
  ssize_t read_some(unsigned char* buf, std::size_t n) override;
  int fd() const override { return fd_; }
  // Reads what is waiting and drops it; no read at all when a read came
  // back short (it took all there was) less than a millisecond ago.
  void discard_input() override;

 protected:
  int fd_ = -1;
  // When a read last found the descriptor empty; the clock's epoch (long
  // ago) after a read that filled its buffer and when the descriptor
  // changes.
  std::chrono::steady_clock::time_point drained_at_{};
};

// A serial device: raw 8N1 (parity per send), speed from open(). The line is
// taken exclusively while open: an advisory lock on the device (flock, which
// another host of this kind sees whoever it runs as) and the terminal's
// exclusive mode (TIOCEXCL, which refuses further opens by other programs
// not running as root). A second opener is refused with a message naming
// the line, before it can change the line's settings or flush its input.
class SerialPort : public FdPort {
 public:
  explicit SerialPort(std::string path) : path_(std::move(path)) {}
  ~SerialPort() override;
  bool open(int baud) override;
  // Leaves exclusive mode before closing: a pseudo-terminal whose other side
  // keeps it open would otherwise stay exclusive after this port is gone.
  void close() override;
  bool set_parity(EnumParity parity) override;
  bool paced_by_line() const override { return true; }
  void discard_input() override;
  // A terminal in raw mode (VMIN 0, VTIME 0) reads 0 bytes when nothing is
  // waiting, even without O_NONBLOCK: that is no end of file. A line whose
  // other side is gone reads EIO, which stays a failure.
  ssize_t read_some(unsigned char* buf, std::size_t n) override;
  std::string describe() const override { return path_; }

 private:
  std::string path_;
};

// A TCP client to a serial device server. open() waits for the connection
// (at most 5 s an address); begin_open()/finish_open() connect without
// waiting, trying the server's addresses in turn.
class TcpPort : public FdPort {
 public:
  TcpPort(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  bool open(int baud) override;
  int begin_open(int baud) override;
  int finish_open() override;
  void close() override;
  bool is_open() const override { return fd_ >= 0 && !connecting_; }
  std::string describe() const override { return "tcp:" + host_ + ":" + port_; }
  // The socket's receive low-water mark (SO_RCVLOWAT), set only when it
  // changes.
  bool set_read_threshold(std::size_t n) override;
  // A host name (not a numeric address) is looked up on a thread of its
  // own, so begin_open() never waits for a name server; fd() is then a
  // descriptor that becomes readable when the answer is in.
  int fd() const override;
  bool open_waits_for_input() const override { return waiting_lookup_; }
  struct Lookup;

 private:
  // Takes the addresses of a finished look-up and starts connecting.
  int connect_looked_up();
  // Connects to the addresses from next_ on: 1 open, 0 under way, -1 none left.
  int connect_from_next();

  std::string host_;
  std::string port_;
  bool connecting_ = false;
  std::vector<std::vector<unsigned char>> addresses_;  // sockaddr bytes
  std::vector<int> families_;
  std::size_t next_ = 0;
  std::string last_error_;
  int read_threshold_ = 1;  // the socket's SO_RCVLOWAT
  // The last look-up begun (shared with its thread, which may outlive an
  // attempt given up: the next attempt waits for the same look-up), and
  // whether this attempt waits for it.
  std::shared_ptr<Lookup> lookup_;
  bool waiting_lookup_ = false;
};

// One end of an in-memory pair. Once closed it cannot be opened again.
class MemoryPort : public FdPort {
 public:
  explicit MemoryPort(int fd, std::string name) : name_(std::move(name)) { fd_ = fd; }
  bool open(int baud) override;
  std::string describe() const override { return name_; }

 private:
  std::string name_;
};

// The termios constant of a speed of host/line_speeds.h, or 0 for any other.
unsigned long termios_speed(int baud);
