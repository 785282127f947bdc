#pragma once
// The site file: one JSON document naming a site, its lines and the devices
// on each line. Loading it only reads files (the site file, device
// configuration files, scenario files); it opens no line and starts nothing,
// so a file can be checked before it is run.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

namespace site {

enum class LineKind {
  Serial,  // a serial device path (/dev/ttyUSB0)
  Tcp,     // tcp:HOST:PORT, a serial device server
  Sim      // sim:, simulated units in this process
};

enum class Parity { None, Even, Odd };

// "none", "even", "odd".
const char* parity_name(Parity p);

struct DeviceConfig {
  std::string name;        // unique in the site: the device's identity everywhere
  std::string plugin;      // empty: the norv_538 plug-in of this build
  std::string type;        // empty: the plug-in's only device type
  int address = 0;         // 0..255, what the transport uses for this device
  std::uint32_t data_id = 1;
  Json::Value config{Json::objectValue};  // the device configuration (inline or from config_file)
  std::string config_file;  // where config came from (resolved), empty when inline or none
  std::string scenario;     // sim lines: built-in scenario name or resolved file; empty: "default"

  // Where the device's keys stand, so what goes wrong with them later (a
  // plug-in that does not load, a setting the device refuses) is told as
  // "FILE:LINE: KEY: why". Empty or 0 when not known (a single-device run).
  std::string origin;       // the site file
  std::string key;          // "lines[0].devices[1]"
  int plugin_line = 0;      // 0: the key is not given
  int type_line = 0;
  std::string settings_origin;  // the file holding the configuration: origin or config_file
  std::string settings_key;     // its key path there: KEY + ".config", "" in its own file
  std::map<std::string, int> setting_lines;  // "appSetting" keys -> their line there
};

struct LineConfig {
  std::string name;         // unique in the site
  std::string port;         // as written: "/dev/ttyUSB0", "tcp:10.0.0.5:4001", "sim:"
  LineKind kind = LineKind::Sim;
  std::string tcp_host;     // Tcp: HOST without brackets ("::1" for "tcp:[::1]:4001")
  int tcp_port = 0;         // Tcp: 1..65535
  int baud = 9600;
  Parity parity = Parity::None;
  int reopen_interval = 2;  // seconds between attempts to reopen a lost line
  std::vector<DeviceConfig> devices;
};

// The "http" section: the site host's HTTP server (JSON API, live stream,
// remote controls). Absent: no server.
struct HttpConfig {
  bool enabled = false;          // the section is there
  std::string listen = "127.0.0.1";  // an IPv4 or IPv6 address to listen on
  int port = 8538;               // 0: any free port (the one taken is printed)
  int max_history_rows = 5000;   // the most rows one history answer holds
  int max_streams = 8;           // live streams served at once
  bool controls = false;         // remote controls over HTTP
  std::string token_file;        // the file holding the controls' token (resolved)
  std::string token;             // its content, never printed
  int control_timeout = 15;      // seconds a control may take before the asker gives up
};
bool operator==(const HttpConfig& a, const HttpConfig& b);
inline bool operator!=(const HttpConfig& a, const HttpConfig& b) { return !(a == b); }
// The site's MQTT client (the "mqtt" section): where the broker is, how
// the client shows itself to it and how much it keeps while the broker is
// away. The password is never kept here, only the file it is read from.
struct MqttConfig {
  bool enabled = false;          // the section is there
  std::string host = "127.0.0.1";
  int port = 1883;               // 8883 when the section has "tls" and no "port"
  std::string client_id;         // empty: "norv-<site>"
  std::string topic_prefix;      // empty: "norv/<site>"
  std::string username;          // empty: no authentication
  std::string password_file;     // resolved path; empty: none
  bool tls = false;              // "tls" given
  std::string ca_file;           // resolved paths
  std::string cert_file;         // empty: no client certificate
  std::string key_file;
  int qos = 1;                   // state, alarm lists, availability (alarm changes: at least 1)
  int keepalive = 30;            // seconds
  int queue_size = 1000;         // messages kept while the broker is away
  int reconnect_min = 1;         // seconds before the first new attempt
  int reconnect_max = 60;        // the back-off doubles up to this
};

struct SiteConfig {
  std::string name;
  std::string history;      // SQLite file, empty: none
  std::string cache_dir;    // folder of cached records, empty: none
  std::string events;       // JSON-lines events file, empty: none
  int max_age = 15;         // seconds without a good round before a device is stale
  int retry_interval = 1;   // seconds
  int cache_max_age = 3600; // seconds
  int history_keep_days = 0;  // 0: keep all
  std::vector<LineConfig> lines;
  HttpConfig http;
  MqttConfig mqtt;
};

// The topic prefix and client id the MQTT client uses: the configured ones,
// or "norv/<site>" and "norv-<site>".
std::string mqtt_topic_prefix(const SiteConfig& s);
std::string mqtt_client_id(const SiteConfig& s);

// Loads and checks a site file. Relative paths in it (config_file, plugin,
// scenario files, history, cache_dir, events) are taken from the site file's
// folder. On failure returns false with one line in err:
// "FILE:LINE: KEY.PATH: what is wrong" (without LINE where there is none).
bool load_site_file(const std::string& path, SiteConfig& out, std::string& err);

// The same for a text; origin names it in messages, base_dir is the folder
// relative paths are taken from (empty: the working folder).
bool parse_site_json(const std::string& text, const std::string& origin,
                     const std::string& base_dir, SiteConfig& out, std::string& err);

// A site of one device, from the options of a single-device run. Goes
// through the same checks as a site file; errors name the option's key in
// the site file (lines[0].port, lines[0].devices[0].address, ...).
struct SingleDevice {
  std::string port = "sim:";  // "sim" is taken as "sim:"
  int baud = 0;               // 0: the default (9600)
  Parity parity = Parity::None;
  int address = -1;           // -1: the configuration's appSetting.address, else 1
  std::uint32_t data_id = 1;
  std::string plugin;
  std::string type;
  Json::Value config{Json::objectValue};
  std::string scenario;
};
// Names used for the one line and device of such a site.
constexpr const char* kSingleSiteName = "smd-host";
constexpr const char* kSingleLineName = "line";
constexpr const char* kSingleDeviceName = "device";
bool single_device_site(const SingleDevice& d, SiteConfig& out, std::string& err);

// The configuration a device is initialised with: its config with
// appSetting.address set to the device's address (as the text the device
// reads).
Json::Value device_settings(const DeviceConfig& d);

}  // namespace site
