#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "host/line_speeds.h"
#include "host/port_impl.h"

namespace {
// The termios constant of each line speed; 0 (B0, hang up) for none.
constexpr speed_t termios_constant(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
  }
  return 0;
}

constexpr bool every_line_speed_has_a_constant() {
  for (int baud : kLineSpeeds)
    if (termios_constant(baud) == 0) return false;
  return true;
}
static_assert(every_line_speed_has_a_constant(),
              "every speed of host/line_speeds.h needs its termios constant here");
}  // namespace

unsigned long termios_speed(int baud) { return is_line_speed(baud) ? termios_constant(baud) : 0; }

SerialPort::~SerialPort() { SerialPort::close(); }

void SerialPort::close() {
  if (fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
  FdPort::close();
}

namespace {
std::string in_use(const std::string& path) {
  return path + " is in use by another program (the line is taken exclusively)";
}
}  // namespace

bool SerialPort::open(int baud) {
  close();
  const unsigned long speed = termios_speed(baud);
  if (speed == 0) {
    error_ = "unsupported baud rate " + std::to_string(baud);
    return false;
  }
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A terminal in exclusive mode refuses every further open with EBUSY.
    error_ = errno == EBUSY ? in_use(path_)
                            : "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // The lock comes before anything that touches the line, so a second host
  // leaves the first one's settings and input alone. A file system without
  // locks does not stop the line from being used.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    error_ = in_use(path_);
    ::close(fd);
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error_ = path_ + " is not a serial line: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    error_ = "cannot take " + path_ + " exclusively: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Raw 8N1, no flow control, reads return what is there.
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, static_cast<speed_t>(speed));
  ::cfsetospeed(&tio, static_cast<speed_t>(speed));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error_ = "cannot set up " + path_ + ": " + std::strerror(errno);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return false;
  }
  ::tcflush(fd, TCIOFLUSH);
  fd_ = fd;
  error_.clear();
  return true;
}

bool SerialPort::set_parity(EnumParity parity) {
  if (fd_ < 0) return false;
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return false;
  // Let what is queued leave with the parity it was written under.
  ::tcdrain(fd_);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case PARITY_NONE: break;
    case PARITY_ODD: tio.c_cflag |= PARENB | PARODD; break;
    case PARITY_EVEN: tio.c_cflag |= PARENB; break;
    case PARITY_MARK: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case PARITY_SPACE: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void SerialPort::discard_input() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  FdPort::discard_input();
}

ssize_t SerialPort::read_some(unsigned char* buf, std::size_t n) {
  if (fd_ < 0) {
    error_ = "port is not open";
    return -1;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error_ = std::string("read failed: ") + std::strerror(errno);
    return -1;
  }
}
