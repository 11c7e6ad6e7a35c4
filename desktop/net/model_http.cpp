/*
 * Backs the model HTTP interface with small helpers: a transport whose every call fails as setup
 * with a fixed reason, a header-value check, one shared real steady clock, and the earlier of two
 * optional deadlines.
 */
#include "desktop/net/model_http.hpp"

namespace mirq::net::model_http {

namespace {

class Unavailable final : public Transport {
 public:
  explicit Unavailable(std::string why) : why_(std::move(why)) {}
  Result perform(const Request&) override { return {std::nullopt, {FailureKind::setup, why_}}; }

 private:
  std::string why_;
};

class RealClock final : public SteadyClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<Transport> unavailable_transport(std::string why) {
  return std::make_shared<Unavailable>(std::move(why));
}

std::optional<std::string> header_value_error(std::string_view value) {
  for (unsigned char c : value) {
    // Tab counts as a control byte too; bytes from 0x80 up pass, so UTF-8 text is allowed.
    if (c < 0x20 || c == 0x7F) return "the header value holds a control character";
  }
  return std::nullopt;
}

std::shared_ptr<SteadyClock> real_clock() {
  // Built on the first call; every caller then shares this one clock.
  static const std::shared_ptr<SteadyClock> clock = std::make_shared<RealClock>();
  return clock;
}

std::optional<TimePoint> earlier(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  // A missing deadline means no limit, so the other one wins.
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace mirq::net::model_http
