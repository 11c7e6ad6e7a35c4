// gateway.json, whatever the file holds: the configuration read is complete and valid (a port, a
// token of 64 hex digits, an http or https upstream); a file that needed nothing filled in is
// left as it was, one that did is saved so that the next start reads the same configuration and
// saves nothing; and the written form reads back equal.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "fuzz/fuzz.hpp"

namespace config = mirq::stores::gateway_config;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void check_valid(const config::GatewayConfig& c) {
  MIRQ_FUZZ_CHECK(c.port != 0);
  MIRQ_FUZZ_CHECK(config::is_valid_token(c.token));
  MIRQ_FUZZ_CHECK(config::is_valid_upstream(c.upstream));
  const std::string scheme = mirq::ascii::lower(c.upstream.substr(0, c.upstream.find(':')));
  MIRQ_FUZZ_CHECK(scheme == "http" || scheme == "https");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = mirq::fuzz::as_text(data, size);
  const std::filesystem::path dir = mirq::fuzz::fresh_folder("data");
  const std::string path = (dir / "gateway.json").string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

  const config::GatewayConfig first = config::load_or_create(path);
  check_valid(first);
  const std::string saved = read_file(path);
  if (saved != bytes) MIRQ_FUZZ_CHECK(saved == config::to_text(first));

  const config::GatewayConfig second = config::load_or_create(path);
  MIRQ_FUZZ_CHECK(second == first);
  MIRQ_FUZZ_CHECK(read_file(path) == saved);

  const std::string written = config::to_text(first);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
  MIRQ_FUZZ_CHECK(config::load_or_create(path) == first);
  MIRQ_FUZZ_CHECK(read_file(path) == written);
  return 0;
}
