// mirq-native-host's frame loop on any bytes from the browser, with a desktop application that
// answers well, badly or not at all: every whole frame gets exactly one reply frame, in order, each
// a JSON value within the browser's 1 MiB limit that carries the message's id; the loop ends
// cleanly exactly when the input ends at a frame's end, and with an input error otherwise.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz/fuzz.hpp"
#include "native-host/native_host.hpp"

namespace json = boost::json;
namespace nativehost = mirq::nativehost;

namespace {

// The desktop application's side: which answer a request gets follows from its length.
nativehost::PipeOutcome desktop(const std::string& request) {
  switch (request.size() % 5) {
    case 0: {
      json::object reply{{"ok", true}};
      const json::value parsed = json::parse(request);
      if (const json::value* m = parsed.as_object().if_contains("message")) reply["echo"] = *m;
      return {nativehost::PipeStatus::reply, json::serialize(json::object{{"reply", reply}})};
    }
    case 1: return {nativehost::PipeStatus::reply, "not json {"};
    case 2: return {nativehost::PipeStatus::not_running, ""};
    case 3: return {nativehost::PipeStatus::failed, "connection reset"};
    default:
      return {nativehost::PipeStatus::reply,
              json::serialize(json::object{{"reply", std::string(nativehost::kMaxReply, 'x')}})};
  }
}

std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = mirq::fuzz::as_text(data, size);

  // The frames a correct reader sees (the id of each, when it has one), and how the input ends.
  std::vector<std::optional<json::value>> ids;
  bool clean = true;
  for (std::size_t at = 0; at < input.size();) {
    std::uint32_t length = 0;
    if (input.size() - at < 4) {
      clean = false;
      break;
    }
    std::memcpy(&length, input.data() + at, 4);
    at += 4;
    if (input.size() - at < length) {  // cut short: no answer, the loop ends
      clean = false;
      break;
    }
    std::optional<json::value> id;
    if (length <= nativehost::kMaxMessage) {
      const auto message = nativehost::parse_strict(input.substr(at, length));
      if (message && message->is_object()) {
        const json::value* v = message->get_object().if_contains("id");
        if (v != nullptr && !v->is_null()) id = *v;
      }
    }
    ids.push_back(std::move(id));
    at += length;
  }

  const int in = ::memfd_create("in", 0);
  const int out = ::memfd_create("out", 0);
  MIRQ_FUZZ_CHECK(in >= 0 && out >= 0);
  MIRQ_FUZZ_CHECK(::write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  ::lseek(in, 0, SEEK_SET);
  nativehost::LoopOptions options;
  options.exchange = [](std::string request) { return desktop(request); };
  const nativehost::LoopEnd end = nativehost::relay_loop(in, out, options);
  const std::string written = contents(out);
  ::close(in);
  ::close(out);

  MIRQ_FUZZ_CHECK(end == (clean ? nativehost::LoopEnd::clean : nativehost::LoopEnd::input_error));
  std::size_t frames = 0;
  for (std::size_t at = 0; at < written.size(); ++frames) {
    MIRQ_FUZZ_CHECK(written.size() - at >= 4);
    std::uint32_t length = 0;
    std::memcpy(&length, written.data() + at, 4);
    at += 4;
    MIRQ_FUZZ_CHECK(length <= nativehost::kMaxReply && written.size() - at >= length);
    const std::optional<json::value> reply = nativehost::parse_strict(written.substr(at, length));
    MIRQ_FUZZ_CHECK(reply.has_value());
    MIRQ_FUZZ_CHECK(frames < ids.size());
    if (ids[frames] && reply->is_object()) {
      const json::value* id = reply->get_object().if_contains("id");
      MIRQ_FUZZ_CHECK(id != nullptr && *id == *ids[frames]);
    }
    at += length;
  }
  MIRQ_FUZZ_CHECK(frames == ids.size());
  return 0;
}
