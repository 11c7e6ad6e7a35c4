#include "native-host/native_host.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json/parser.hpp>

#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/browser_registration.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::nativehost {

namespace json = boost::json;

// Chrome writes the length in the machine's own byte order, which on the machines we build for is
// little-endian, the order the browser extension's side documents. Reading it with memcpy is then
// both.
static_assert(
    std::endian::native == std::endian::little,
    "native messaging lengths are read in the machine's byte order, taken as little-endian");

namespace {

constexpr std::string_view kNotJson = "message from the browser is not valid JSON";
constexpr std::string_view kNotRunning = "Mirq desktop app is not running";
constexpr std::string_view kNoAnswer = "Mirq desktop app did not answer in time";
constexpr std::string_view kBadReply = "Mirq desktop app sent a bad reply: ";
constexpr std::string_view kUnreadable = "Mirq sent an unreadable reply";
constexpr std::string_view kUnexpected = "Mirq sent an unexpected reply";

// The White_Space property: ranges of code points, first and last.
// clang-format off
constexpr std::array<std::pair<char32_t, char32_t>, 10> kWhiteSpace = {{
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0},
    {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
    {0x205F, 0x205F}, {0x3000, 0x3000},
}};
// clang-format on

bool all_numbers_finite(const json::value& root) {
  std::vector<const json::value*> stack{&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (v->is_double()) {
      if (!std::isfinite(v->get_double())) return false;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) stack.push_back(&m.value());
    }
  }
  return true;
}

// Reads and drops exactly `n` bytes through a fixed buffer.
bool drain(int fd, std::uint64_t n) {
  char buf[kDrainStep];
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (platform::read_exact(fd, buf, step).status != platform::IoStatus::ok) return false;
    n -= step;
  }
  return true;
}

void set_socket_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kSocketTimeout.count());
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One outcome from a worker to the loop, which waits with a deadline.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<PipeOutcome> outcome;
};

void worker(Exchange exchange, std::string request, std::shared_ptr<Channel> channel) {
  std::optional<PipeOutcome> outcome;
  try {
    outcome = exchange(std::move(request));
  } catch (...) {
    // An exception leaving a thread would end the whole process; as good as no answer.
    outcome = PipeOutcome{PipeStatus::failed, "internal error"};
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->outcome = std::move(outcome);
  }
  channel->ready.notify_all();
}

// The exchange on a worker thread, waited for until `wait` has passed; none when it did not end
// in time (or no thread could be started, which the browser cannot tell from a slow desktop).
std::optional<PipeOutcome> exchange_with_deadline(const Exchange& exchange, std::string request,
                                                  std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto channel = std::make_shared<Channel>();
  try {
    std::thread(worker, exchange, std::move(request), channel).detach();
  } catch (...) {
    return PipeOutcome{PipeStatus::failed, "cannot start the relay thread"};
  }
  std::unique_lock lock(channel->mutex);
  channel->ready.wait_until(lock, deadline, [&] { return channel->outcome.has_value(); });
  return std::move(channel->outcome);
}

// A value of the caller's as it goes into the one refusal line: controls shown as "?".
std::string one_line(std::string_view text) {
  std::string out = mirq::utf8::lossy(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

std::optional<std::string> caller_refusal(const std::optional<std::string>& origin,
                                          const std::optional<std::string>& parent,
                                          const std::string& native_host_dir) {
  const std::vector<std::string> browsers = platform::registered_browser_programs(native_host_dir);
  if (!parent || std::find(browsers.begin(), browsers.end(), *parent) == browsers.end()) {
    return "refused: started by " + (parent ? one_line(*parent) : "an unknown process") +
           ", not by a browser the Mirq bridge is registered for";
  }
  if (!origin) return "refused: no extension origin was given";
  const std::vector<std::string> origins = platform::registered_origins(native_host_dir);
  if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
    return "refused: " + one_line(*origin) +
           " is not an extension the Mirq bridge is registered for";
  }
  return std::nullopt;
}

std::optional<std::string> own_registration_dir() {
  const std::optional<std::string> exe = platform::current_exe_path();
  if (!exe) return std::nullopt;
  const std::filesystem::path data = std::filesystem::path(*exe).parent_path().parent_path();
  return (data / platform::kNativeHostFolder).string();
}

std::optional<json::value> parse_strict(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  try {
    // A large text gets a scratch buffer of its own size, so that a long escaped string is
    // gathered there rather than in a stack that grows by copying.
    unsigned char small[4096];
    std::unique_ptr<unsigned char[]> large;
    std::size_t scratch = sizeof small;
    if (text.size() > 65536) {
      scratch = text.size() + sizeof small;
      large.reset(new unsigned char[scratch]);
    }
    json::parser parser({}, options, large ? large.get() : small, scratch);
    parser.write(text.data(), text.size(), ec);  // text after the value is an error too
    if (ec) return std::nullopt;
    json::value value = parser.release();
    if (!all_numbers_finite(value)) return std::nullopt;
    return value;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool is_white_space(char32_t cp) {
  for (const auto& [first, last] : kWhiteSpace) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(utf8::decode(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t prev = end;
    if (!is_white_space(utf8::decode_before(text, prev))) break;
    end = prev;
  }
  return text.substr(start, end - start);
}

std::string os_error_text(int err) {
  char buf[256];
  const char* message = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

PipeOutcome pipe_exchange_at(const std::string& socket_path, std::string_view request,
                             std::chrono::milliseconds busy_window) {
  platform::ConnectResult conn = platform::connect_relay(socket_path, busy_window);
  if (conn.status != platform::ConnectStatus::connected) return {PipeStatus::not_running, {}};
  const int fd = conn.fd.get();
  // Only a server of our own user may see what the browser sends.
  if (!platform::peer_is_same_user(fd)) return {PipeStatus::not_running, {}};
  set_socket_timeouts(fd);

  platform::IoResult sent = platform::send_fully(fd, request);
  if (sent.status == platform::IoStatus::ok) sent = platform::send_fully(fd, "\n");
  if (sent.status != platform::IoStatus::ok) return {PipeStatus::failed, os_error_text(sent.error)};

  std::string line;
  char buf[65536];
  for (;;) {
    const std::size_t room = std::min(sizeof buf, kReplyLineCap - line.size());
    if (room == 0) break;  // a line that long is cut here
    const platform::ReadCount r = platform::read_once(fd, buf, room);
    if (r.status == platform::IoStatus::error) return {PipeStatus::failed, os_error_text(r.error)};
    if (r.status == platform::IoStatus::eof) break;
    const std::string_view chunk(buf, r.count);
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  conn.fd.reset();
  if (!utf8::is_valid(line)) return {PipeStatus::failed, "stream did not contain valid UTF-8"};
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return {PipeStatus::failed, "empty reply"};
  return {PipeStatus::reply, std::string(trimmed)};
}

PipeOutcome pipe_exchange(std::string_view request) {
  const std::optional<std::string> path = platform::relay_socket_path(false);
  if (!path) return {PipeStatus::not_running, {}};
  return pipe_exchange_at(*path, request);
}

FrameWrite write_frame(int out, std::string_view payload) {
  if (payload.size() > kMaxReply) return FrameWrite::too_large;
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(payload);
  return platform::write_fully(out, frame).status == platform::IoStatus::ok ? FrameWrite::written
                                                                            : FrameWrite::io_error;
}

json::object error_reply(std::string_view text, const std::optional<json::value>& id) {
  json::object obj;
  obj["ok"] = false;
  obj["error"] = text;
  if (id) obj["id"] = *id;
  return obj;
}

std::string encode_reply(const json::value& value, const std::optional<json::value>& id) {
  std::string text = mirq::json::to_canonical(value);
  if (text.size() <= kMaxReply) return text;
  const std::string message =
      "reply of " + std::to_string(text.size()) + " bytes exceeds the 1 MB native messaging limit";
  text = mirq::json::to_canonical(error_reply(message, id));
  // An id of more than a megabyte would make the error itself too large to send.
  if (text.size() > kMaxReply) text = mirq::json::to_canonical(error_reply(message, std::nullopt));
  return text;
}

std::string relay_request_text(const json::value& message) {
  // Keys in byte order, as every text of this program; the message is not copied into an object.
  std::string text = R"({"hook_event_name":"MirqExtension","message":)";
  mirq::json::write_canonical(text, message);
  text += R"(,"mirq_wants_reply":true})";
  return text;
}

json::value reply_value(const std::optional<PipeOutcome>& outcome,
                        const std::optional<json::value>& id) {
  if (!outcome) return error_reply(kNoAnswer, id);
  switch (outcome->status) {
    case PipeStatus::not_running: return error_reply(kNotRunning, id);
    case PipeStatus::failed: return error_reply(std::string(kBadReply) + outcome->text, id);
    case PipeStatus::reply: break;
  }
  std::optional<json::value> parsed = parse_strict(trim_white_space(outcome->text));
  if (!parsed) return error_reply(kUnreadable, id);
  json::value* reply = parsed->is_object() ? parsed->get_object().if_contains("reply") : nullptr;
  if (reply == nullptr) return error_reply(kUnexpected, id);
  json::value answer = std::move(*reply);
  if (answer.is_object() && id) answer.get_object()["id"] = *id;
  return answer;
}

LoopEnd relay_loop(int in, int out, const LoopOptions& options) {
  const Exchange exchange = options.exchange
                                ? options.exchange
                                : Exchange([](std::string r) { return pipe_exchange(r); });
  auto send = [&](const json::value& value, const std::optional<json::value>& id) {
    return write_frame(out, encode_reply(value, id)) == FrameWrite::written;
  };
  for (;;) {
    char header[4];
    const platform::ReadCount h = platform::read_exact(in, header, sizeof header);
    if (h.status == platform::IoStatus::eof && h.count == 0) return LoopEnd::clean;
    if (h.status != platform::IoStatus::ok) return LoopEnd::input_error;
    std::uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);

    if (length > kMaxMessage) {
      if (!drain(in, length)) return LoopEnd::input_error;
      const std::string message = "message of " + std::to_string(length) + " bytes exceeds the " +
                                  std::to_string(kMaxMessage) + " byte limit";
      if (!send(error_reply(message, std::nullopt), std::nullopt)) return LoopEnd::output_error;
      continue;
    }

    std::string body;
    try {
      body.resize(length);
    } catch (const std::bad_alloc&) {
      return LoopEnd::input_error;
    }
    if (platform::read_exact(in, body.data(), length).status != platform::IoStatus::ok) {
      return LoopEnd::input_error;
    }

    std::optional<json::value> message = parse_strict(body);
    body = std::string();
    if (!message) {
      if (!send(error_reply(kNotJson, std::nullopt), std::nullopt)) return LoopEnd::output_error;
      continue;
    }
    std::optional<json::value> id;
    if (message->is_object()) {
      const json::value* v = message->get_object().if_contains("id");
      if (v != nullptr && !v->is_null()) id = *v;
    }
    std::string request = relay_request_text(*message);
    message.reset();
    const std::optional<PipeOutcome> outcome =
        exchange_with_deadline(exchange, std::move(request), options.desktop_wait);
    if (!send(reply_value(outcome, id), id)) return LoopEnd::output_error;
  }
}

int native_host_main(int argc, char** argv) {
  // A browser that closed our output is an error value on write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // The registration is found beside the program and never through the environment, so that
  // nothing a caller sets can widen what it allows.
  const std::optional<std::string> origin =
      argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt;
  const std::optional<std::string> dir = own_registration_dir();
  const std::optional<std::string> refusal =
      caller_refusal(origin, platform::parent_program(getpid()), dir.value_or(""));
  if (refusal) {
    const std::string line = "mirq-native-host: " + *refusal + "\n";
    (void)platform::write_fully(STDERR_FILENO, line);
    return 1;
  }
  // Nothing may reach standard error; the browser would show it in its own log.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDERR_FILENO);
    if (devnull != STDERR_FILENO) ::close(devnull);
  }
  return relay_loop(STDIN_FILENO, STDOUT_FILENO) == LoopEnd::clean ? 0 : 1;
}

}  // namespace mirq::nativehost
