// A probe preloaded into smd-host (LD_PRELOAD) by bench/site_bench.sh: it
// watches the host's reads and writes on its sockets (its lines to the
// simulated units) without touching the host's code, and keeps in a shared
// file, for the bench to read at any moment:
//  - per socket, the bytes read and written (the line's characters, so its
//    time on the wire at its speed);
//  - the turnaround: from the return of a read that brought bytes to the
//    next write on the same socket (last answer byte in, next command out),
//    as a histogram of 1 us steps, and of the first commands of rounds alone.
// The probe costs a clock reading and a few additions per call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench/line_probe.h"

namespace {

ProbeShared* g_shared = nullptr;
bool g_tried = false;
// Per descriptor: 1 a socket, -1 not one, 0 not looked at yet.
signed char g_kind[kProbeMaxFd];
long long g_last_read_ns[kProbeMaxFd];

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
ReadFn real_read() {
  static ReadFn f = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  return f;
}
WriteFn real_write() {
  static WriteFn f = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  return f;
}

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

ProbeShared* shared() {
  if (g_tried) return g_shared;
  g_tried = true;
  const char* path = std::getenv("NORV_LINE_PROBE");
  if (!path) return nullptr;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(ProbeShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) g_shared = static_cast<ProbeShared*>(p);
  return g_shared;
}

bool is_socket(int fd) {
  if (fd < 0 || fd >= kProbeMaxFd) return false;
  if (g_kind[fd] == 0) {
    struct stat st;
    g_kind[fd] = (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ? 1 : -1;
  }
  return g_kind[fd] > 0;
}

void after_read(int fd, ssize_t r) {
  ProbeShared* s = shared();
  if (!s || r <= 0 || !is_socket(fd)) return;
  __atomic_add_fetch(&s->fd[fd].bytes_in, static_cast<std::uint64_t>(r), __ATOMIC_RELAXED);
  g_last_read_ns[fd] = now_ns();
}

void after_write(int fd, const void* buf, ssize_t w) {
  ProbeShared* s = shared();
  if (!s || w <= 0 || !is_socket(fd)) return;
  __atomic_add_fetch(&s->fd[fd].bytes_out, static_cast<std::uint64_t>(w), __ATOMIC_RELAXED);
  if (g_last_read_ns[fd] > 0) {
    const long long us = (now_ns() - g_last_read_ns[fd]) / 1000;
    const int bin = us < 0 ? 0 : us >= kProbeBins - 1 ? kProbeBins - 1 : static_cast<int>(us);
    __atomic_add_fetch(&s->turnaround_us[bin], 1, __ATOMIC_RELAXED);
    const char* c = static_cast<const char*>(buf);
    if (w >= 9 && c[0] == '~' && std::memcmp(c + 5, "4041", 4) == 0)
      __atomic_add_fetch(&s->round_start_us[bin], 1, __ATOMIC_RELAXED);
    g_last_read_ns[fd] = 0;
  }
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  const ssize_t r = real_read()(fd, buf, n);
  after_read(fd, r);
  return r;
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t) {
  const ssize_t r = real_read()(fd, buf, n);
  after_read(fd, r);
  return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
  const ssize_t w = real_write()(fd, buf, n);
  after_write(fd, buf, w);
  return w;
}

// A descriptor closed may come back as another kind of file.
int close(int fd) {
  using CloseFn = int (*)(int);
  static CloseFn f = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  if (fd >= 0 && fd < kProbeMaxFd) {
    g_kind[fd] = 0;
    g_last_read_ns[fd] = 0;
  }
  return f(fd);
}

}  // extern "C"
