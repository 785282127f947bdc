// Files norv-record reads: the fuzzer's bytes written to a temporary file and
// opened as a history database (--db with --list, --last and --row) or as a
// record image file, through the record tool itself. Every outcome is a
// printout (status 0) or a one-line reason (status 1); the file is never
// changed by reading it.
//
// Input: [mode] [file bytes...]; mode % 4: --list, --last, --row N (N from
// bits 4-7, 1 to 16), an image file; bit 2: --json; bit 3: --all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "site/console/record_tool.h"

namespace {

// One temporary file per process, removed (with any side files) at exit.
char g_path[64];

void remove_temp() {
  const std::string p = g_path;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) ::unlink((p + side).c_str());
}

std::string temp_path() {
  if (g_path[0] == 0) {
    std::strcpy(g_path, "/tmp/norv_history_fuzz_XXXXXX");
    const int fd = ::mkstemp(g_path);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit(remove_temp);
  }
  return g_path;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = temp_path();
  for (const char* side : {"-wal", "-shm", "-journal"}) ::unlink((path + side).c_str());
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }

  site::RecordToolOptions o;
  const uint8_t mode = data[0];
  switch (mode % 4) {
    case 0:
      o.db = path, o.list = true;
      break;
    case 1:
      o.db = path, o.last = true;
      break;
    case 2:
      o.db = path, o.row = 1 + (mode >> 4);
      break;
    default:
      o.file = path;
      break;
  }
  o.json = mode & 0x04;
  o.all = mode & 0x08;
  std::string out, err;
  const int status = site::run_record_tool(o, out, err);
  if (status == 0 ? out.empty() : (status != 1 || err.empty() || err.find('\n') != std::string::npos))
    std::abort();
  if (read_all(path) != bytes) std::abort();
  return 0;
}
