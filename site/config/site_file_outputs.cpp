// The site file's "http" and "mqtt" sections: where the site's outputs
// listen and connect, their limits, and the files holding their secrets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/json_read.h"
#include "site/config/site_file.h"
#include "site/config/site_file_parts.h"

namespace site {
namespace site_file_parts {

namespace {

using norv::check_keys;
using norv::expect_object;
using norv::in_quotes;
using norv::index_path;
using norv::json_fail;
using norv::json_type_name;
using norv::key_path;
using norv::member;
using norv::read_bool;
using norv::read_int;
using norv::read_int_or;
using norv::read_text;
using norv::required;

// The controls' token: the first line of a file that only its owner can
// read. The token itself never goes into a message.
std::string read_token_file(const std::string& file, const std::string& path,
                            const Json::Value* where) {
  constexpr std::size_t kMinToken = 16, kMaxToken = 1024;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps the
  // descriptor out of programs started later. What kind of file it is gets checked only once it is
  // open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) json_fail(path, "cannot open " + file + ": " + std::strerror(errno), where);
  struct stat st{};
  std::string text;
  std::string problem;
  // The checks look at the open descriptor, not at the path again, so type and mode belong to the
  // very file that is read below. From here to the close a failure is only noted in problem:
  // json_fail does not come back, and calling it earlier would leave fd open.
  if (::fstat(fd, &st) != 0) {
    problem = "cannot look at " + file + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = file + " is not a regular file";
  } else if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    problem = file + " may be read or written by group or others (chmod 600 " + file + ")";
  } else {
    // Two bytes more than the longest token leave room for a CR LF line end. The loop stops once
    // text holds more than 1025 bytes, so even a huge file puts at most 1025 + 1026 = 2051 bytes
    // into memory.
    char buf[kMaxToken + 2];
    ssize_t n;
    while (text.size() <= kMaxToken + 1 &&
           (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        // A signal interrupted the read before it got data; text is unchanged, so the same read is
        // simply tried again.
        if (errno == EINTR) continue;
        problem = "cannot read " + file + ": " + std::strerror(errno);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!problem.empty()) json_fail(path, problem, where);
  // One line; its line end (and blanks around the token) are not part of it.
  const auto nl = text.find('\n');
  // After the first line end only blanks and further line ends are accepted. A file that starts
  // with an empty line and has the token on the second is therefore refused, not searched.
  if (nl != std::string::npos) {
    for (std::size_t i = nl; i < text.size(); ++i)
      if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
        json_fail(path, file + ": the token must be the file's only line", where);
    text.erase(nl);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  // The length is taken after trimming, so line end and outer blanks do not count: 16 characters
  // pass, 15 do not. An empty file ends up here too, with length 0.
  if (text.size() < kMinToken || text.size() > kMaxToken)
    json_fail(path, file + ": the token must have " + std::to_string(kMinToken) + " to " +
                   std::to_string(kMaxToken) + " characters",
         where);
  // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or unsigned
  // (above 0x7e). A blank inside the token, 0x20, fails as well.
  for (char c : text)
    if (c < 0x21 || c > 0x7e)
      json_fail(path, file + ": the token may hold only visible ASCII characters (no blanks)", where);
  return text;
}

}  // namespace

// Fills h key by key; the values already in h serve as fallbacks for number keys that are not
// given. A failure part way leaves h partly changed.
void parse_http(const Json::Value& v, const std::string& path, const std::string& base_dir,
                HttpConfig& h) {
  expect_object(v, path);
  check_keys(v, path, {"listen", "port", "max_history_rows", "max_streams", "controls"});
  h.enabled = true;
  if (const Json::Value* l = member(v, "listen")) {
    const std::string a = read_text(*l, key_path(path, "listen"), true);
    // Sized for the larger IPv6 form, so it holds either result. The binary address is thrown
    // away: inet_pton serves only as a syntax check and the text is what is kept. It resolves no
    // names, so "localhost" is refused.
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
      json_fail(key_path(path, "listen"),
           in_quotes(a) + ": not an IP address (expected one such as 127.0.0.1, 0.0.0.0 or ::1)", l);
    h.listen = a;
  }
  // 0 is in range here because it asks for any free port; the broker port in parse_mqtt starts at
  // 1.
  h.port = read_int_or(v, path, "port", 0, 65535, h.port);
  h.max_history_rows = read_int_or(v, path, "max_history_rows", 1, 1000000, h.max_history_rows);
  h.max_streams = read_int_or(v, path, "max_streams", 1, 256, h.max_streams);
  if (const Json::Value* c = member(v, "controls")) {
    const std::string cpath = key_path(path, "controls");
    expect_object(*c, cpath);
    check_keys(*c, cpath, {"enabled", "token_file", "timeout"});
    if (const Json::Value* e = member(*c, "enabled")) h.controls = read_bool(*e, key_path(cpath, "enabled"));
    h.control_timeout = read_int_or(*c, cpath, "timeout", 1, 3600, h.control_timeout);
    const Json::Value* tf = member(*c, "token_file");
    // Needs h.controls to be settled first. Without "enabled" it keeps its earlier value, so a
    // "controls" section alone does not switch the controls on.
    if (h.controls && !tf)
      json_fail(key_path(cpath, "token_file"), "is required when controls are enabled", c);
    if (tf) {
      h.token_file = resolve(base_dir, read_text(*tf, key_path(cpath, "token_file"), true));
      // The file is opened only when controls are on. With them off the path is still resolved and
      // stored, but the file need not exist and h.token is left as it was.
      if (h.controls) h.token = read_token_file(h.token_file, key_path(cpath, "token_file"), tf);
    }
  }
}

namespace {


// MQTT topic levels and client ids: printable ASCII without blanks. A
// prefix has no wildcards and no empty level.
void check_topic_prefix(const Json::Value& v, const std::string& path, const std::string& s) {
  for (char c : s) {
    if (c <= ' ' || c > '~')
      json_fail(path, in_quotes(s) + ": a topic prefix may hold only printable characters without blanks", &v);
    if (c == '+' || c == '#')
      json_fail(path, in_quotes(s) + ": a topic prefix may not hold the wildcards + and #", &v);
  }
  // Each slash separates two levels, so "a/", "/a" and "a//b" would all contain an empty level;
  // "a/b" passes.
  if (s.front() == '/' || s.back() == '/' || s.find("//") != std::string::npos)
    json_fail(path, in_quotes(s) + ": a topic prefix neither starts nor ends with / and has no empty level", &v);
  if (s.size() > 200) json_fail(path, "a topic prefix may have at most 200 characters", &v);
}

// A file holding a secret (the broker password, the client's private key):
// it must be a regular file that neither the group nor others may read.
void check_secret_file(const Json::Value& v, const std::string& path, const std::string& file) {
  struct stat st{};
  // stat follows symbolic links, so type and mode are those of the target. The file's content is
  // not read here; the caller keeps just the path.
  if (::stat(file.c_str(), &st) != 0)
    json_fail(path, file + ": " + std::strerror(errno), &v);
  if (!S_ISREG(st.st_mode)) json_fail(path, file + ": not a regular file", &v);
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if (st.st_mode & 077) {
    char mode[8];
    // The mask 07777 limits the number to four octal digits, which with the closing zero fit the
    // buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    json_fail(path, file + ": group or others may read it (mode " + mode + "); chmod 600 it", &v);
  }
}

// Tells whether the path leads to a regular file. Permission bits are not examined, so a
// certificate with mode 0644 passes here while check_secret_file would refuse it.
void check_readable_file(const Json::Value& v, const std::string& path, const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) json_fail(path, file + ": " + std::strerror(errno), &v);
  if (!S_ISREG(st.st_mode)) json_fail(path, file + ": not a regular file", &v);
}

void parse_mqtt_tls(const Json::Value& v, const std::string& path, const std::string& base_dir,
                    MqttConfig& m) {
  expect_object(v, path);
  check_keys(v, path, {"ca_file", "cert_file", "key_file"});
  // parse_mqtt picks the default port by this flag, so the section must be parsed before the port
  // is read.
  m.tls = true;
  m.ca_file = resolve(base_dir, read_text(required(v, path, "ca_file"), key_path(path, "ca_file"), true));
  check_readable_file(*member(v, "ca_file"), key_path(path, "ca_file"), m.ca_file);
  m.cert_file = read_path_or(v, path, "cert_file", base_dir);
  m.key_file = read_path_or(v, path, "key_file", base_dir);
  // Exactly one of the two is given. The message names the missing key, and since that key has no
  // place in the file, the position passed is that of the whole "tls" section.
  if (m.cert_file.empty() != m.key_file.empty())
    json_fail(key_path(path, m.cert_file.empty() ? "cert_file" : "key_file"),
         "a client certificate needs both \"cert_file\" and \"key_file\"", &v);
  // Past the pair check, a non-empty cert_file means that both keys are present, which is what
  // makes dereferencing both member results valid.
  if (!m.cert_file.empty()) {
    check_readable_file(*member(v, "cert_file"), key_path(path, "cert_file"), m.cert_file);
    check_secret_file(*member(v, "key_file"), key_path(path, "key_file"), m.key_file);
  }
}

}  // namespace

// The "mqtt" section: present means on.
void parse_mqtt(const Json::Value& v, const std::string& path, const std::string& base_dir,
                MqttConfig& m) {
  expect_object(v, path);
  // Comes before check_keys, where "password" is not in the list, so that the user is told where
  // the password belongs instead of merely that the key is not accepted.
  if (const Json::Value* pw = member(v, "password"))
    json_fail(key_path(path, "password"),
         "the password is not written in the site file: put it in a file only the host's user "
         "may read and name that in \"password_file\"",
         pw);
  check_keys(v, path, {"host", "port", "client_id", "topic_prefix", "username", "password_file",
                       "tls", "qos", "keepalive", "queue_size", "reconnect_min", "reconnect_max"});
  m.enabled = true;
  if (const Json::Value* h = member(v, "host")) {
    m.host = read_text(*h, key_path(path, "host"), true);
    for (char c : m.host)
      if (c <= ' ' || c > '~') json_fail(key_path(path, "host"), in_quotes(m.host) + ": not a host name or address", h);
  }
  if (const Json::Value* t = member(v, "tls")) parse_mqtt_tls(*t, key_path(path, "tls"), base_dir, m);
  // An explicit port wins in either case; without one, the default is 8883 with "tls" and 1883
  // otherwise.
  m.port = read_int_or(v, path, "port", 1, 65535, m.tls ? 8883 : 1883);
  if (const Json::Value* c = member(v, "client_id")) {
    m.client_id = read_text(*c, key_path(path, "client_id"), true);
    for (char ch : m.client_id)
      if (ch <= ' ' || ch > '~')
        json_fail(key_path(path, "client_id"), in_quotes(m.client_id) + ": a client id may hold only printable characters without blanks", c);
    if (m.client_id.size() > 128) json_fail(key_path(path, "client_id"), "a client id may have at most 128 characters", c);
  }
  if (const Json::Value* t = member(v, "topic_prefix")) {
    m.topic_prefix = read_text(*t, key_path(path, "topic_prefix"), true);
    check_topic_prefix(*t, key_path(path, "topic_prefix"), m.topic_prefix);
  }
  if (const Json::Value* u = member(v, "username")) m.username = read_text(*u, key_path(path, "username"), true);
  if (const Json::Value* p = member(v, "password_file")) {
    // Relies on "username" having been read just above; the order of the keys in the JSON text
    // does not matter.
    if (m.username.empty())
      json_fail(key_path(path, "password_file"), "a password needs a \"username\"", p);
    m.password_file = resolve(base_dir, read_text(*p, key_path(path, "password_file"), true));
    check_secret_file(*p, key_path(path, "password_file"), m.password_file);
  }
  m.qos = read_int_or(v, path, "qos", 0, 2, m.qos);
  m.keepalive = read_int_or(v, path, "keepalive", 5, 65535, m.keepalive);
  m.queue_size = read_int_or(v, path, "queue_size", 10, 1000000, m.queue_size);
  m.reconnect_min = read_int_or(v, path, "reconnect_min", 1, 3600, m.reconnect_min);
  m.reconnect_max = read_int_or(v, path, "reconnect_max", 1, 3600, m.reconnect_max);
  // Compares the final values, defaults included: "reconnect_min" of 100 with no "reconnect_max"
  // fails against the default 60, and the message then names a key the file does not contain.
  // Equal values pass and give a constant delay.
  if (m.reconnect_max < m.reconnect_min)
    json_fail(key_path(path, "reconnect_max"),
         "must not be less than \"reconnect_min\" (" + std::to_string(m.reconnect_min) + ")",
         member(v, "reconnect_max"));
}

}  // namespace site_file_parts

// The token's content is compared along with its path, so a new token in the same file makes two
// configurations differ. A field added to HttpConfig must be added here too, or operator!= will
// miss changes to it.
bool operator==(const HttpConfig& a, const HttpConfig& b) {
  return a.enabled == b.enabled && a.listen == b.listen && a.port == b.port &&
         a.max_history_rows == b.max_history_rows && a.max_streams == b.max_streams &&
         a.controls == b.controls && a.token_file == b.token_file && a.token == b.token &&
         a.control_timeout == b.control_timeout;
}

// The fallback is built at each call and not stored, so an empty topic_prefix keeps meaning "not
// configured". A site named "plant" gets "norv/plant".
std::string mqtt_topic_prefix(const SiteConfig& s) {
  return s.mqtt.topic_prefix.empty() ? "norv/" + s.name : s.mqtt.topic_prefix;
}

// Same fallback scheme with a hyphen in place of the slash: "plant" gives "norv-plant".
std::string mqtt_client_id(const SiteConfig& s) {
  return s.mqtt.client_id.empty() ? "norv-" + s.name : s.mqtt.client_id;
}

}  // namespace site
