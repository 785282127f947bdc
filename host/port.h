#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host/smd_api.h"
#include "host/smd_types.h"

// A byte line to a monitoring unit: a serial port, a TCP connection to a
// serial device server, or one end of an in-memory pair. Reads never block.
class SMD_API Port {
 public:
  virtual ~Port();

  // Opens the line; baud is used by serial ports only. On failure returns
  // false and sets error().
  virtual bool open(int baud) = 0;
  // Starts opening without waiting for the other side: 1 open, 0 under way
  // (fd() is valid: wait until it is writable, then call finish_open()), -1
  // failed (error() says why). The default opens at once with open().
  virtual int begin_open(int baud);
  // Goes on with an open under way: 1 open, 0 still under way (wait for
  // fd() again), -1 failed.
  virtual int finish_open();
  // While an open is under way: true when fd() is to be watched for input
  // (a name being looked up elsewhere), false for writability (a
  // connection being made).
  virtual bool open_waits_for_input() const;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Writes all bytes (waiting for the line as needed); false on failure.
  virtual bool write_all(const unsigned char* data, std::size_t n) = 0;
  // Reads what is there: > 0 bytes read, 0 nothing waiting, -1 the line
  // failed or the peer closed it (error() says which).
  virtual ssize_t read_some(unsigned char* buf, std::size_t n) = 0;
  // Descriptor to wait on for input, -1 while closed.
  virtual int fd() const = 0;
  // Parity for the following writes; only serial ports act on it.
  virtual bool set_parity(EnumParity parity);
  // Drops input that has arrived and not been read.
  virtual void discard_input();
  // A hint that nothing can be done with fewer than n bytes: where the kind
  // of port supports it (a TCP connection), its descriptor is reported
  // readable only once n bytes are waiting, so the waiter is not woken for
  // every few characters of a long answer. read_some() still returns what
  // is there. 1 (the default) reports every byte. False from a port that
  // cannot wait for a count (it reports every byte whatever n is).
  virtual bool set_read_threshold(std::size_t n);
  // Whether bytes come no faster than the line's speed (a serial line):
  // then a waiter that knows how many are due may leave the descriptor
  // alone until they can have come, instead of waking for every few.
  virtual bool paced_by_line() const;
  // What this port is, for messages ("/dev/ttyUSB0", "tcp:127.0.0.1:4001").
  virtual std::string describe() const = 0;

  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// A port from its text form: "tcp:HOST:PORT" is a TCP client, anything else a
// serial device path. Returns nullptr and sets err for a malformed spec.
SMD_API std::unique_ptr<Port> make_port(const std::string& spec, std::string& err);

// Two connected in-memory ends (a socket pair): what one writes, the other
// reads. Both start open.
SMD_API std::pair<std::unique_ptr<Port>, std::unique_ptr<Port>> make_memory_pair();
