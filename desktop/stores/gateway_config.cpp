/*
 * Keeps the gateway's port, path token and upstream in a small JSON file. It reads the file
 * leniently through a Raw table of nullable fields and writes it through GatewayConfig's own
 * table. load_or_create checks each value read, replaces whatever is missing or invalid, and saves
 * only when something changed; current wraps this in a process-wide mutex so that concurrent
 * repairs do not race. Saving makes a private parent folder and replaces the file with mode 0600.
 * A separate static slot with its own mutex lets a running gateway publish values, and current_url
 * prefers those over the file.
 */
#include "desktop/stores/gateway_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <utility>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/json_fields.hpp"
#include "desktop/stores/folders.hpp"
#include "json_text/utf8.hpp"
#include "platform/file.hpp"

namespace mirq::stores::gateway_config {
namespace {

using mirq::json::Custom;
using mirq::json::Field;
using mirq::json::FieldReader;
using mirq::json::Kind;
using mirq::json::PrettyWriter;
using mirq::json::Table;

// Three short values; a larger file was not written by us and is replaced.
constexpr std::size_t kMaxFileBytes = 1 << 16;

// The file as read, each key optional: a null counts as missing.
struct Raw {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::optional<std::string> upstream;
};

Raw raw_defaults() { return Raw{}; }

// A null resets the port to missing. Otherwise read_integer must fit the value into uint16_t, and
// if it fails the whole object read fails, so read_raw discards every key.
bool read_port(FieldReader& r, Raw& raw) {
  auto k = r.reader().peek();
  if (!k) return false;
  if (*k == Kind::Null) {
    raw.port.reset();
    return r.reader().read_null();
  }
  std::uint16_t port = 0;
  if (!r.read_integer(port)) return false;
  raw.port = port;
  return true;
}

// One reader serves both string keys, chosen by the member pointer M; a null clears the member, as
// it does for the port.
template <std::optional<std::string> Raw::*M>
bool read_optional_string(FieldReader& r, Raw& raw) {
  auto k = r.reader().peek();
  if (!k) return false;
  if (*k == Kind::Null) {
    (raw.*M).reset();
    return r.reader().read_null();
  }
  std::string text;
  if (!r.read_string(text)) return false;
  raw.*M = std::move(text);
  return true;
}

// Raw is only ever read; the writers go through GatewayConfig's table.
void no_pretty(PrettyWriter&, const Raw&) {}
boost::json::value no_value(const Raw&) { return nullptr; }

constexpr Field<Raw> kRawFields[] = {
    {"port", Custom<Raw>{read_port, no_pretty, no_value}},
    {"token", Custom<Raw>{read_optional_string<&Raw::token>, no_pretty, no_value}},
    {"upstream", Custom<Raw>{read_optional_string<&Raw::upstream>, no_pretty, no_value}},
};
constexpr Table<Raw> kRaw{kRawFields, "struct Raw", raw_defaults, false};

GatewayConfig config_defaults() { return GatewayConfig{}; }

constexpr Field<GatewayConfig> kConfigFields[] = {
    {"port", &GatewayConfig::port},
    {"token", &GatewayConfig::token},
    {"upstream", &GatewayConfig::upstream},
};
constexpr Table<GatewayConfig> kConfig{kConfigFields, "struct GatewayConfig", config_defaults,
                                       false};

// A regular file of at most kMaxFileBytes; a FIFO in its place is never waited on.
std::optional<std::string> read_small_file(const std::string& path) {
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path, kMaxFileBytes);
  if (file.status != mirq::platform::FileRead::Status::ok) return std::nullopt;
  return std::move(file.data);
}

// A missing, unreadable or malformed file counts as one with every key missing.
Raw read_raw(const std::string& path) {
  // An empty path, which current() passes when no data folder exists, reads as a file with every
  // key missing.
  if (path.empty()) return {};
  const std::optional<std::string> text = read_small_file(path);
  if (!text || !mirq::utf8::is_valid(*text)) return {};
  FieldReader r(*text);
  Raw raw;
  // finish() rejects trailing text. Any failure throws away the keys already read, so
  // load_or_create rebuilds all three.
  if (r.read_object(raw, kRaw) && r.finish()) return raw;
  return {};
}

std::string fallback_token() {
  // Only when the random source cannot start: still unguessable enough for a loopback path.
  char local = 0;
  std::string seed = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  seed += '|';
  seed += std::to_string(::getpid());
  seed += '|';
  seed += std::to_string(reinterpret_cast<std::uintptr_t>(&local));
  seed += '|';
  std::random_device rd;
  // The seed mixes the time, the process id and a stack address with one random_device draw. It is
  // then hashed with SHA-256 and hex-encoded, giving the 64 hex digits that is_valid_token
  // expects.
  seed += std::to_string(std::hash<std::string>{}(seed) ^ rd());
  return mirq::crypto::hex(mirq::crypto::sha256(seed));
}

// Returns nothing on success, or a message that names the failing path.
std::optional<std::string> save_text(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().string();
  errno = 0;
  if (!dir.empty() && !stores::folders::make_private_dirs(dir)) {
    const int err = errno == 0 ? ENOTDIR : errno;  // something that is not a folder stands there
    return dir + ": " + std::strerror(err);
  }
  std::filesystem::path tmp_path = target;
  // For a target named gateway.json, the temporary file is gateway.json.tmp in the same folder.
  tmp_path.replace_extension(".json.tmp");
  // Flushed before the move: a torn file after a crash would cost the token Claude Code uses.
  // The temporary is made anew, so a file or link someone left under its name is never written
  // through.
  const std::optional<mirq::platform::ReplaceError> error = mirq::platform::replace_file(
      path, text, {.mode = 0600, .temp_name = tmp_path.filename().string()});
  if (!error) return std::nullopt;
  // A rename failure's text is returned unchanged; a failure at an earlier step is prefixed with
  // the temporary file's path.
  if (error->step == mirq::platform::ReplaceError::Step::rename) return error->text();
  return tmp_path.string() + ": " + error->text();
}

bool is_host_char(char c) {
  return mirq::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_userinfo_char(char c) {
  // Host characters are the URI unreserved set; userinfo also allows percent, colon and the
  // sub-delimiters.
  return is_host_char(c) || std::string_view("%:!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An empty port stands for the scheme's own.
bool is_valid_port(std::string_view digits) {
  // At most five digits are accepted, so the value cannot overflow: "65535" passes, while "65536"
  // and "123456" fail. Empty text passes as 0.
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (!mirq::ascii::is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_valid_host_port(std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  // A bracketed IPv6 literal must hold only hex digits, colons and dots inside the brackets, and
  // only an optional :port may follow: "[::1]:8080" passes and "[::1]x" fails.
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hostport.substr(1, close - 1)) {
      if (!mirq::ascii::is_hex_digit(c) && c != ':' && c != '.') return false;
    }
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    return after.empty() || is_valid_port(after.substr(1));
  }
  // Without brackets, the first colon splits the host from the port; a second colon ends up in the
  // port text and fails the digit check.
  const std::size_t colon = hostport.find(':');
  host = hostport.substr(0, colon);
  if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_host_char(c)) return false;
  }
  return is_valid_port(port);
}

}  // namespace

std::string_view default_upstream() { return "https://api.anthropic.com"; }

std::optional<std::string> path() { return stores::folders::gateway_config_path(); }

bool is_valid_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!mirq::ascii::is_hex_digit(c)) return false;
  }
  return true;
}

std::string new_token() {
  // A negative result from sodium_init means the library could not start. Otherwise
  // randombytes_buf fills a digest-sized buffer, which is then hex-encoded.
  if (sodium_init() < 0) return fallback_token();
  mirq::crypto::Digest bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return mirq::crypto::hex(bytes);
}

bool is_valid_upstream(std::string_view text) {
  // Printable ASCII only: white space, controls and backslashes are read differently by
  // different URL parsers, and the proxy must reach the host this check saw.
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = mirq::ascii::lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!is_userinfo_char(c)) return false;
    }
    authority.remove_prefix(at + 1);
  }
  return is_valid_host_port(authority);
}

std::optional<std::uint16_t> find_free_port(std::uint16_t start) {
  for (int n = 0; n < kPortCandidates; ++n) {
    const int candidate = start + n;
    // For a start of 65400, the search stops at 65535 after 136 tries instead of leaving the
    // 16-bit range.
    if (candidate > 65535) break;  // wrapped below start
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created skips that candidate; the search goes on.
    if (fd < 0) continue;
    // The gateway binds with address reuse, so the probe does the same.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both bind and listen must succeed, and the socket is closed in either case before the next
    // candidate.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(fd, 128) == 0;
    ::close(fd);
    if (ok) return static_cast<std::uint16_t>(candidate);
  }
  return std::nullopt;
}

std::string to_text(const GatewayConfig& c) {
  PrettyWriter w;
  mirq::json::write_object_pretty(w, c, kConfig);
  return std::move(w.out);
}

void save(const std::string& path, const GatewayConfig& c) {
  if (const std::optional<std::string> error = save_text(path, to_text(c))) {
    const std::string line = "mirq-gateway: could not save " + path + ": " + *error + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

// Each field is kept or replaced on its own. A file with a good token but port 0 keeps its token,
// gets a fresh port, and is saved once.
GatewayConfig load_or_create(const std::string& path, std::uint16_t first_port) {
  Raw raw = read_raw(path);
  GatewayConfig c;
  bool changed = false;
  if (raw.port && *raw.port != 0) {
    c.port = *raw.port;
  } else {
    // When no candidate can be bound, first_port is used anyway.
    c.port = find_free_port(first_port).value_or(first_port);
    changed = true;
  }
  if (raw.token && is_valid_token(*raw.token)) {
    c.token = std::move(*raw.token);
  } else {
    c.token = new_token();
    changed = true;
  }
  if (raw.upstream && is_valid_upstream(*raw.upstream)) {
    c.upstream = std::move(*raw.upstream);
  } else {
    c.upstream = std::string(default_upstream());
    changed = true;
  }
  if (changed && !path.empty()) save(path, c);
  return c;
}

namespace {
// A function-local static, so the mutex exists before its first use whatever the order of static
// initialisation.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::unique_lock<std::mutex> lock_config() { return std::unique_lock<std::mutex>(config_mutex()); }

GatewayConfig current() {
  const std::unique_lock<std::mutex> lock = lock_config();
  return load_or_create(path().value_or(std::string()));
}

// The slot and its mutex are statics here, so every caller in the process shares one slot. The
// lock is held until the returned LockedSlot is destroyed.
LockedSlot lock_slot() {
  static std::mutex mutex;
  static std::optional<Slot> slot;
  return LockedSlot{std::unique_lock<std::mutex>(mutex), slot};
}

std::string format_url(std::uint16_t port, std::string_view token) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/t/";
  url += token;
  return url;
}

std::string current_url() {
  {
    const LockedSlot s = lock_slot();
    // The published port and token win even if gateway.json has changed on disk since.
    if (s.slot) return format_url(s.slot->port, s.slot->token);
  }
  const GatewayConfig c = current();
  return format_url(c.port, c.token);
}

}  // namespace mirq::stores::gateway_config
