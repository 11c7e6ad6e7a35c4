/*
 * Reads and writes the installer's record through field tables. The gateway key and the nested
 * previous key use custom handlers, so a null reads as an empty optional and an empty optional is
 * written back as null. Reading checks size, regular-file type and UTF-8 before parsing, and any
 * failure yields no state at all. Writing walks the same tables, so keys come out in table order.
 */
#include "desktop/stores/install_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/json_fields.hpp"
#include "json_text/utf8.hpp"
#include "platform/file.hpp"

namespace mirq::stores::install_state {
namespace {

using mirq::json::Custom;
using mirq::json::Field;
using mirq::json::FieldReader;
using mirq::json::Kind;
using mirq::json::PrettyWriter;
using mirq::json::Table;

// The file holds a few pointers and rules; anything this large was not written by the installer.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// A null clears previous. Any other kind that is not a string fails read_string, and with it the
// whole file.
bool read_previous(FieldReader& r, GatewayState& g) {
  auto k = r.reader().peek();
  if (!k) return false;
  if (*k == Kind::Null) {
    g.previous.reset();
    return r.reader().read_null();
  }
  std::string text;
  if (!r.read_string(text)) return false;
  g.previous = std::move(text);
  return true;
}

// An empty previous is written as a literal null, so reading the file again gives the same empty
// optional.
void pretty_previous(PrettyWriter& w, const GatewayState& g) {
  if (g.previous) {
    mirq::json::pretty_string(w, *g.previous);
  } else {
    w.out += "null";
  }
}

// The value form mirrors pretty_previous: an empty previous becomes JSON null.
boost::json::value previous_value(const GatewayState& g) {
  if (!g.previous) return nullptr;
  return boost::json::value(*g.previous);
}

GatewayState gateway_defaults() { return GatewayState{}; }
InstallState install_defaults() { return InstallState{}; }

constexpr Field<GatewayState> kGatewayFields[] = {
    {"url", &GatewayState::url},
    {"previous", Custom<GatewayState>{read_previous, pretty_previous, previous_value}},
    {"addedEnv", &GatewayState::addedEnv},
};
constexpr Table<GatewayState> kGateway{kGatewayFields, "struct GatewayState", gateway_defaults,
                                       true};

bool read_gateway(FieldReader& r, InstallState& s) {
  auto k = r.reader().peek();
  if (!k) return false;
  if (*k == Kind::Null) {
    s.gateway.reset();
    return r.reader().read_null();
  }
  GatewayState g;
  if (!r.read_object(g, kGateway)) return false;
  s.gateway = std::move(g);
  return true;
}

void pretty_gateway(PrettyWriter& w, const InstallState& s) {
  if (s.gateway) {
    mirq::json::write_object_pretty(w, *s.gateway, kGateway);
  } else {
    w.out += "null";
  }
}

// An empty gateway gives JSON null; otherwise the object is built from the gateway table.
boost::json::value gateway_value(const InstallState& s) {
  if (!s.gateway) return nullptr;
  return mirq::json::object_value(*s.gateway, kGateway);
}

constexpr Field<InstallState> kInstallFields[] = {
    {"version", &InstallState::version},
    {"created", &InstallState::created},
    {"gateway", Custom<InstallState>{read_gateway, pretty_gateway, gateway_value}},
    {"denyEnabled", &InstallState::denyEnabled},
    {"denyRules", &InstallState::denyRules},
};
constexpr Table<InstallState> kInstall{kInstallFields, "struct InstallState", install_defaults,
                                       true};

// A regular file of at most kMaxFileBytes; a FIFO or a device in its place is never read.
std::optional<std::string> read_small_file(const std::string& path) {
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path, kMaxFileBytes);
  if (file.status != mirq::platform::FileRead::Status::ok) return std::nullopt;
  return std::move(file.data);
}

}  // namespace

// Keys that are absent keep InstallState's defaults, so the text {} gives version 0, empty lists,
// no gateway and denyEnabled false.
std::optional<InstallState> install_state_from_text(std::string_view text) {
  if (!mirq::utf8::is_valid(text)) return std::nullopt;
  FieldReader r(text);
  InstallState s;
  if (r.read_object(s, kInstall) && r.finish()) return s;
  return std::nullopt;
}

// A file problem and a parse problem both come back as nullopt, and the caller cannot tell them
// apart.
std::optional<InstallState> read_install_state(const std::string& path) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  return install_state_from_text(*text);
}

std::string install_state_to_pretty(const InstallState& s) {
  PrettyWriter w;
  mirq::json::write_object_pretty(w, s, kInstall);
  return std::move(w.out);
}

}  // namespace mirq::stores::install_state
