// Threads: the main thread runs relay_loop; each message gets one worker thread that runs the
// exchange with the desktop application and hands its outcome over a one-shot channel. A worker
// the loop stopped waiting for runs on alone until its socket time-outs end it; it shares nothing
// with the loop but the channel, whose mutex is held only to move the outcome in or to look for it.
//
// mirq-native-host: the browser's native-messaging frames on standard input and output, each
// message relayed to the desktop application over the relay socket and its answer sent back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mirq::nativehost {

inline constexpr std::size_t kMaxMessage = 16777216;  // largest frame the browser may send
inline constexpr std::size_t kMaxReply = 1048576;     // largest frame the browser accepts
inline constexpr std::size_t kDrainStep = 8192;
inline constexpr std::size_t kReplyLineCap = 67108864;  // reply line with its line feed
inline constexpr std::size_t kMaxDepth = 10000;
inline constexpr std::chrono::milliseconds kDesktopWait{45000};
inline constexpr std::chrono::milliseconds kBusyWindow{1000};
// An abandoned worker ends this long after its socket stops moving, instead of blocking forever
// on a desktop application that hangs.
inline constexpr std::chrono::seconds kSocketTimeout{60};

// One JSON value; only JSON white space around it, valid UTF-8, at most kMaxDepth levels, and
// every number finite (1e400 is refused rather than passed on as null).
std::optional<boost::json::value> parse_strict(std::string_view text);

// The text without Unicode White_Space at either end; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
bool is_white_space(char32_t cp);

// "{system message} (os error {n})"
std::string os_error_text(int err);

// ---- the exchange with the desktop application

enum class PipeStatus { reply, not_running, failed };

struct PipeOutcome {
  PipeStatus status = PipeStatus::not_running;
  std::string text;  // reply: the trimmed line, never empty; failed: why
};

// One request over the relay socket at `socket_path`: connect (busy retries for `busy_window`),
// check that the server runs as this user, write the request and a line feed, read one line back.
PipeOutcome pipe_exchange_at(const std::string& socket_path, std::string_view request,
                             std::chrono::milliseconds busy_window = kBusyWindow);
// The same at the user's relay socket; not running when there is no runtime folder.
PipeOutcome pipe_exchange(std::string_view request);

// ---- frames and replies

enum class FrameWrite { written, io_error, too_large };

// The 4-byte little-endian length and the payload, written in one go.
FrameWrite write_frame(int out, std::string_view payload);

// {"error":text,"id":id,"ok":false}, "id" only when there is one.
boost::json::object error_reply(std::string_view text, const std::optional<boost::json::value>& id);

// The value's text in the host's layout (compact, keys in byte order), or the text of the error
// object that says it is over the limit. An error object that itself exceeds the limit (a
// request id of more than a megabyte) is written without its id.
std::string encode_reply(const boost::json::value& value,
                         const std::optional<boost::json::value>& id);

// The relay request for one browser message, in the host's layout.
std::string relay_request_text(const boost::json::value& message);

// The value the browser gets for one exchange outcome (none: no answer in time).
boost::json::value reply_value(const std::optional<PipeOutcome>& outcome,
                               const std::optional<boost::json::value>& id);

// ---- who started the host

// Why the host must not serve, none when it may: its parent (`parent`, the program file; none
// when unknown) is one of the browsers the registration in `native_host_dir` lists, and `origin`
// (the first argument, which Chromium-family browsers fill with the caller's extension) is one
// of its manifest's allowed origins.
std::optional<std::string> caller_refusal(const std::optional<std::string>& origin,
                                          const std::optional<std::string>& parent,
                                          const std::string& native_host_dir);

// The registration beside the program: {data folder}/native-host for {data folder}/bin/{program};
// none when the program's own file cannot be read.
std::optional<std::string> own_registration_dir();

// ---- the loop

using Exchange = std::function<PipeOutcome(std::string request)>;

struct LoopOptions {
  std::chrono::milliseconds desktop_wait = kDesktopWait;
  Exchange exchange;  // empty: pipe_exchange
};

enum class LoopEnd { clean, input_error, output_error };

// Frames from `in` until its end, one message at a time, each answered on `out`.
LoopEnd relay_loop(int in, int out, const LoopOptions& options = {});

// The program: a caller other than a registered browser gets one line on standard error and
// status 1; otherwise SIGPIPE ignored, standard error on /dev/null, the loop on descriptors 0
// and 1. Returns the exit status (0 at a clean end of input, 1 after an input or output error).
int native_host_main(int argc, char** argv);

}  // namespace mirq::nativehost
