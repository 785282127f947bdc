#pragma once
// What cpp-httplib reads a request from and writes its answer to: the
// request as the intake read it whole (the library never waits on the
// client for a byte of it), and the connection's socket for the answer,
// each write given limits.write_time to make progress and ended at once
// when the server is stopping.
#include <atomic>
#include <chrono>
#include <string>

#include <httplib.h>

namespace north::http {

class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, std::chrono::milliseconds write_time,
                const std::atomic<bool>& abort);

  bool is_readable() const override { return at_ < in_.size(); }
  bool is_writable() const override;
  // The request's bytes; 0 at its end.
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // A write failed or found no room within the write time: the answer is
  // cut and the connection must close.
  bool broken() const { return broken_; }

 private:
  // Waits until the socket takes bytes: false after write_time without
  // room, on an error or when aborted.
  bool wait_writable() const;

  int fd_;
  std::string in_;
  std::size_t at_ = 0;
  std::chrono::milliseconds write_time_;
  const std::atomic<bool>& abort_;
  mutable bool broken_ = false;
};

}  // namespace north::http
