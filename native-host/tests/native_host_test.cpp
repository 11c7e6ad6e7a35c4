/*
 * Tests run relay_loop over two real pipes, with one thread writing the input frames and another
 * collecting the output, while LoopOptions::exchange is a lambda returning a chosen PipeOutcome,
 * so no desktop application or relay socket is involved. frame and header build the 4-byte length
 * prefix in the machine's byte order, and frames_of splits what the loop wrote back into payloads.
 * Other tests call encode_reply, write_frame, trim_white_space and os_error_text directly.
 * caller_refusal is checked against temporary registration folders that Registration creates and
 * removes.
 */
#include "native-host/native_host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json_text/json_write.hpp"
#include "platform/fd.hpp"

namespace mirq::nativehost {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using platform::Fd;

// On a little-endian machine frame("7") gives 01 00 00 00 followed by '7', the same five bytes
// write_frame is checked to produce below.
std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  out.append(payload);
  return out;
}

// A length prefix with no body, so a test can announce one size and then send fewer bytes, or
// stream the body separately through run_loop's tail_bytes.
std::string header(std::uint32_t n) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out;
}

// Splits the output into frame payloads; a partial frame at the end fails the test.
std::vector<std::string> frames_of(std::string_view out) {
  std::vector<std::string> frames;
  while (!out.empty()) {
    // EXPECT records the failure and the break stops the scan, so a short tail fails the test
    // without reading past the buffer.
    EXPECT_GE(out.size(), 4u);
    if (out.size() < 4) break;
    std::uint32_t n = 0;
    std::memcpy(&n, out.data(), 4);
    EXPECT_GE(out.size(), 4u + n);
    if (out.size() < 4u + n) break;
    frames.emplace_back(out.substr(4, n));
    out.remove_prefix(4 + n);
  }
  return frames;
}

// What one run_loop call saw: how relay_loop ended, and every complete frame it wrote, in order.
struct LoopRun {
  LoopEnd end = LoopEnd::clean;
  std::vector<std::string> frames;
};

// Runs the loop over pipes: `input` is written by a thread of its own (followed by `tail_bytes`
// zero bytes, for the large cases), then the input is closed.
LoopRun run_loop(const std::string& input, LoopOptions options, std::uint64_t tail_bytes = 0) {
  // Every pipe end is owned by an Fd and closes when run_loop returns. The write end of the input
  // pipe is released into the writer thread, which closes it itself, so the loop sees end of input
  // only after everything has been written.
  int in_pipe[2];
  int out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]), out_read(out_pipe[0]), out_write(out_pipe[1]);
  std::thread writer([&, fd = in_write.release()] {
    platform::write_all(fd, input, platform::kNoDeadline);
    // One shared megabyte of zeros is written as often as needed. For 0xFFFFFFFF tail bytes that
    // is 4095 full steps and a last step of 1048575 bytes.
    static const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = tail_bytes; left > 0;) {
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      // A failed write means the loop already closed its read end (see the reset below), so the
      // writer stops rather than retrying.
      if (platform::write_all(fd, std::string_view(zeros).substr(0, step), platform::kNoDeadline)
              .status != platform::IoStatus::ok) {
        break;
      }
      left -= step;
    }
    ::close(fd);
  });
  std::string output;
  // The output is drained while the loop runs. Without this, a loop writing more than the pipe
  // holds would block and the test would hang.
  std::thread reader([&] {
    output = platform::read_all(out_read.get(), platform::kNoLimit, platform::kNoDeadline).data;
  });
  LoopRun run;
  run.end = relay_loop(in_read.get(), out_write.get(), options);
  // Closing the loop's write end is what lets read_all in the reader reach end of input. It must
  // happen before reader.join, or the join never returns.
  out_write.reset();
  in_read.reset();  // a loop that stopped early leaves the writer to meet a closed pipe
  writer.join();
  reader.join();
  run.frames = frames_of(output);
  return run;
}

// Options whose exchange ignores the request and always returns the same status and line. The line
// is the desktop's raw text for reply, and the reason for failed.
LoopOptions answering(std::string line, PipeStatus status = PipeStatus::reply) {
  LoopOptions o;
  o.exchange = [line, status](std::string) { return PipeOutcome{status, line}; };
  return o;
}

TEST(NativeHostLoop, RepliesPerOutcome) {
  struct Case {
    std::string message;
    PipeStatus status;
    std::string line;
    std::string expected;
  };
  // The message's id overrides an id inside the desktop's reply object (9 becomes 3), and a reply
  // that is not an object passes through unchanged. A line that is not a single JSON value becomes
  // an error carrying the message's id, and so does one without "reply".
  const std::vector<Case> cases = {
      {R"({"op":"hello","id":3})", PipeStatus::reply, R"({"reply":{"ok":true,"id":9}})",
       R"({"id":3,"ok":true})"},
      {R"({"id":3})", PipeStatus::reply, R"({"reply":7})", "7"},
      {R"({"id":3})", PipeStatus::reply, R"({"reply":null})", "null"},
      {R"({"id":3})", PipeStatus::reply, R"({"reply":[1]})", "[1]"},
      {R"({"id":"a"})", PipeStatus::reply, R"({"ok":true})",
       R"({"error":"Mirq sent an unexpected reply","id":"a","ok":false})"},
      {R"({"id":3})", PipeStatus::reply, "not json",
       R"({"error":"Mirq sent an unreadable reply","id":3,"ok":false})"},
      {R"({"id":3})", PipeStatus::reply, R"({"reply":1} x)",
       R"({"error":"Mirq sent an unreadable reply","id":3,"ok":false})"},
      {R"({"id":7})", PipeStatus::not_running, "",
       R"({"error":"Mirq desktop app is not running","id":7,"ok":false})"},
      {R"({"id":{"b":1,"a":2}})", PipeStatus::failed, "empty reply",
       R"({"error":"Mirq desktop app sent a bad reply: empty reply","id":{"a":2,"b":1},"ok":false})"},
      // No id: null, a message that is no object.
      {R"({"id":null})", PipeStatus::not_running, "",
       R"({"error":"Mirq desktop app is not running","ok":false})"},
      {"[1,2]", PipeStatus::reply, R"({"reply":{"ok":true,"id":9}})", R"({"id":9,"ok":true})"},
      // Keys of the desktop's answer come out in byte order.
      {R"({"id":1})", PipeStatus::reply, R"({"reply":{"z":1,"a":{"y":2,"b":3}}})",
       R"({"a":{"b":3,"y":2},"id":1,"z":1})"},
  };
  // Each case gets fresh pipes and a fresh loop, so no case sees frames left over from another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.line);
    const LoopRun run = run_loop(frame(c.message), answering(c.line, c.status));
    EXPECT_EQ(run.end, LoopEnd::clean);
    // ASSERT, not EXPECT, so frames[0] is never read from an empty vector.
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0], c.expected);
  }
}

TEST(NativeHostLoop, RelayRequestCarriesTheMessage) {
  std::vector<std::string> seen;
  LoopOptions o;
  o.exchange = [&](std::string request) {
    seen.push_back(request);
    return PipeOutcome{PipeStatus::reply, R"({"reply":{}})"};
  };
  const LoopRun run =
      run_loop(frame(R"( {"op":"mask","text":"\u00e9","id":1.5} )") + frame("[1,2]"), o);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            R"({"hook_event_name":"MirqExtension","message":{"id":1.5,"op":"mask","text":"é"},)"
            R"("mirq_wants_reply":true})");
  EXPECT_EQ(seen[1],
            R"({"hook_event_name":"MirqExtension","message":[1,2],"mirq_wants_reply":true})");
  ASSERT_EQ(run.frames.size(), 2u);
  // The desktop's empty reply object gains the message's id 1.5. The array message has no id, so
  // its reply stays {}.
  EXPECT_EQ(run.frames[0], R"({"id":1.5})");
  EXPECT_EQ(run.frames[1], "{}");
}

TEST(NativeHostLoop, BadBodiesAreAnsweredWithoutId) {
  const std::string not_json =
      R"({"error":"message from the browser is not valid JSON","ok":false})";
  int calls = 0;
  LoopOptions o;
  o.exchange = [&](std::string) {
    ++calls;
    return PipeOutcome{PipeStatus::not_running, {}};
  };
  // Bodies tested: empty or only white space, unfinished, with trailing text, two values, invalid
  // UTF-8, numbers beyond double range, a byte order mark, a trailing vertical tab (not JSON white
  // space), and 10001 levels of nesting, one more than kMaxDepth.
  const std::vector<std::string> bodies = {"",
                                           " ",
                                           "{",
                                           R"({"id":1} x)",
                                           R"({"id":1}{})",
                                           "\xff",
                                           R"({"id":"\xc3"})",
                                           "1e400",
                                           R"({"id":1,"n":-1e400})",
                                           "\xef\xbb\xbf{}",
                                           "{\"id\":1}\v",
                                           std::string(10001, '[') + std::string(10001, ']')};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20));
    const LoopRun run = run_loop(frame(body), o);
    EXPECT_EQ(run.end, LoopEnd::clean);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0], not_json);
  }
  // No refused body reaches the exchange.
  EXPECT_EQ(calls, 0);
  // Deep but within the limit, and JSON white space around: relayed.
  const LoopRun deep =
      run_loop(frame("\t\r\n " + std::string(10000, '[') + std::string(10000, ']') + "\n"), o);
  // The deep array is relayed. The exchange answers not_running, and since the message is not an
  // object the error carries no id.
  ASSERT_EQ(deep.frames.size(), 1u);
  EXPECT_EQ(deep.frames[0], R"({"error":"Mirq desktop app is not running","ok":false})");
  EXPECT_EQ(calls, 1);
}

TEST(NativeHostLoop, InputEnds) {
  const LoopOptions o = answering(R"({"reply":1})");
  struct Case {
    std::string input;
    LoopEnd end;
    std::size_t frames;
  };
  // A clean end needs the input to stop exactly between frames. A partial header, a body shorter
  // than its header (10 announced, 2 sent), or a drain cut short all end with input_error, after
  // whole frames before them are answered. The cut drain produces no frame.
  const std::vector<Case> cases = {
      {"", LoopEnd::clean, 0},
      {frame("{}"), LoopEnd::clean, 1},
      {frame("{}") + std::string("\x02\x00", 2), LoopEnd::input_error, 1},  // two header bytes
      {std::string("\x01", 1), LoopEnd::input_error, 0},
      {header(10) + "{}", LoopEnd::input_error, 0},                // cut inside the body
      {header(kMaxMessage + 1) + "abc", LoopEnd::input_error, 0},  // cut inside the drain
  };
  for (const Case& c : cases) {
    const LoopRun run = run_loop(c.input, o);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.frames.size(), c.frames);
  }
}

TEST(NativeHostLoop, OversizeMessagesAreDrainedAndTheLoopGoesOn) {
  std::string relayed;
  LoopOptions o;
  o.exchange = [&](std::string request) {
    relayed = std::move(request);
    return PipeOutcome{PipeStatus::reply, R"({"reply":{"ok":true}})"};
  };
  // 16 MiB exactly is read; its body is a JSON text padded with spaces.
  std::string body = R"({"id":1})";
  // Padding fills the body to exactly kMaxMessage bytes; trailing spaces are JSON white space, so
  // the body still parses.
  body.resize(kMaxMessage, ' ');
  LoopRun run = run_loop(frame(body), o);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0], R"({"id":1,"ok":true})");

  // One byte more is drained, answered, and the next frame is read.
  run = run_loop(header(kMaxMessage + 1), o, kMaxMessage + 1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0],
            R"({"error":"message of 16777217 bytes exceeds the 16777216 byte limit","ok":false})");
  EXPECT_EQ(run.end, LoopEnd::clean);

  // Cleared because the first run relayed its message, so an empty string afterwards shows the
  // drained one was not relayed.
  relayed.clear();
  // 4294967295 is the largest length a header can hold; that whole body is drained too, and the
  // loop still ends cleanly.
  run = run_loop(header(0xFFFFFFFFu), o, 0xFFFFFFFFull);
  EXPECT_EQ(run.end, LoopEnd::clean);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(
      run.frames[0],
      R"({"error":"message of 4294967295 bytes exceeds the 16777216 byte limit","ok":false})");
  EXPECT_TRUE(relayed.empty());
}

TEST(NativeHostLoop, SlowDesktopIsAbandonedAndTheNextMessageIsReadAtOnce) {
  // The first exchange ends only once the second has begun: the loop must have moved on.
  struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool second_began = false;
    bool first_done = false;
  };
  // The lambda holds its own reference to the latch, so the latch stays alive for the abandoned
  // worker even if it finishes after run_loop has returned.
  auto latch = std::make_shared<Latch>();
  LoopOptions o;
  // A 30 ms wait for the desktop; the first exchange blocks until the second begins, so it always
  // overruns this.
  o.desktop_wait = 30ms;
  // Told apart by their message, not by the order of the calls: on a busy machine the first
  // exchange's thread may start only after the loop has given up on it and begun the second.
  o.exchange = [latch](const std::string& request) {
    std::unique_lock lock(latch->m);
    if (request.find(R"("message":{"id":1})") != std::string::npos) {
      // If the loop waited for the first exchange instead of moving on, the second would never
      // begin; this wait then ends after 60 s and the frame checks fail instead of the test
      // hanging.
      latch->cv.wait_for(lock, 60s, [&] { return latch->second_began; });
      latch->first_done = true;
      latch->cv.notify_all();
      return PipeOutcome{PipeStatus::reply, R"({"reply":{"late":true}})"};
    }
    latch->second_began = true;
    latch->cv.notify_all();
    return PipeOutcome{PipeStatus::reply, R"({"reply":{"ok":true}})"};
  };
  const LoopRun run = run_loop(frame(R"({"id":1})") + frame(R"({"id":2})"), o);
  ASSERT_EQ(run.frames.size(), 2u);
  // The first message gets the time-out error with its id; its late reply never reaches the
  // browser.
  EXPECT_EQ(run.frames[0],
            R"({"error":"Mirq desktop app did not answer in time","id":1,"ok":false})");
  EXPECT_EQ(run.frames[1], R"({"id":2,"ok":true})");
  // Nothing else waits for the abandoned worker. Waiting for first_done here shows its exchange
  // really ran to the end.
  std::unique_lock lock(latch->m);
  EXPECT_TRUE(latch->cv.wait_for(lock, 60s, [&] { return latch->first_done; }));
}

TEST(NativeHostReply, EncodeAtTheLimit) {
  // A JSON text of exactly kMaxReply bytes: a string of kMaxReply - 2 letters in quotes.
  const json::value exact = json::string(kMaxReply - 2, 'a');
  // kMaxReply - 2 letters plus two quotes encode to exactly 1048576 bytes, which is allowed; one
  // more letter gives 1048577 and the error object instead.
  EXPECT_EQ(encode_reply(exact, json::value(1)).size(), kMaxReply);
  const json::value over = json::string(kMaxReply - 1, 'a');
  EXPECT_EQ(encode_reply(over, json::value(1)),
            R"({"error":"reply of 1048577 bytes exceeds the 1 MB native messaging limit","id":1,)"
            R"("ok":false})");
  // An id too large for the error object: the error goes without it.
  const json::value big_id = json::string(2 * kMaxReply, 'i');
  // With a 2 MiB id, even the error object is over the limit, so it is written without the id.
  EXPECT_EQ(encode_reply(over, big_id),
            R"({"error":"reply of 1048577 bytes exceeds the 1 MB native messaging limit",)"
            R"("ok":false})");
}

TEST(NativeHostReply, HugeIdWithTheDesktopStopped) {
  // The not_running error with this id would be 48 bytes before the id, 2097154 for the id with
  // its quotes, and 12 after: 2097214 bytes. Since that is over kMaxReply, the id is dropped.
  const std::string message = R"({"op":"x","id":")" + std::string(2 * kMaxReply, 'i') + R"("})";
  const LoopRun run = run_loop(frame(message), answering("", PipeStatus::not_running));
  EXPECT_EQ(run.end, LoopEnd::clean);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0],
            R"({"error":"reply of 2097214 bytes exceeds the 1 MB native messaging limit",)"
            R"("ok":false})");
}

TEST(NativeHostFrames, WriteFrameRefusesOversizeAndReportsErrors) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  // A single 5-byte read below shows that the refused oversize payload wrote nothing to the pipe.
  EXPECT_EQ(write_frame(w.get(), std::string(kMaxReply + 1, 'x')), FrameWrite::too_large);
  EXPECT_EQ(write_frame(w.get(), "7"), FrameWrite::written);
  char buf[8] = {};
  ASSERT_EQ(::read(r.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("\x01\x00\x00\x00"
                                             "7",
                                             5));
  // With the read end closed, the next write fails with EPIPE. SIGPIPE is ignored first so this
  // arrives as io_error instead of killing the test process.
  r.reset();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_frame(w.get(), "7"), FrameWrite::io_error);
}

TEST(NativeHostText, TrimAndErrors) {
  // U+3000 and U+0085 are Unicode White_Space and are trimmed along with ASCII space, tab, CR and
  // LF.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t{\"reply\":1}\r\n\xC2\x85"), "{\"reply\":1}");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is no white space
  // U+2028 is white space, so text made only of white space trims to an empty view.
  EXPECT_EQ(trim_white_space(" \xE2\x80\xA8 "), "");
  // The system message, then the number in parentheses; EPIPE is 32 on Linux.
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
}

// A registration folder of the desktop's layout: the manifest and the browsers beside it.
struct Registration {
  std::filesystem::path dir;
  Registration() {
    // mkdtemp replaces the XXXXXX in place and creates the folder; the destructor removes it
    // together with every file put in it.
    char tmpl[] = "/tmp/mirq-caller-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Registration() { std::filesystem::remove_all(dir); }
  void put(const char* name, std::string_view text) const { std::ofstream(dir / name) << text; }
};

TEST(NativeHostCaller, ServesOnlyARegisteredBrowserWithAnAllowedOrigin) {
  Registration reg;
  const std::string browser = (reg.dir / "browser").string();
  // An empty file is enough: the registration only resolves listed paths with realpath, which
  // needs the file to exist.
  std::ofstream(browser) << "";
  // browsers.json lists the link, and realpath resolves it to the browser file, which is the path
  // passed as parent.
  std::filesystem::create_symlink(browser, reg.dir / "browser-link");
  // The entry 7 is not a string and is skipped, so the origin "7" is refused below.
  reg.put("app.mirq.host.json",
          R"({"name":"app.mirq.host","allowed_origins":["chrome-extension://good/",7]})");
  // Listed through a link, beside a program that is not on this machine and one not a string.
  reg.put("browsers.json", R"({"browsers":[{"name":"A","programs":["/nonexistent/a",1,")" +
                               (reg.dir / "browser-link").string() + R"("]}]})");
  const std::string dir = reg.dir.string();
  const std::string good = "chrome-extension://good/";
  const std::string not_a_browser = ", not by a browser the Mirq bridge is registered for";
  struct Case {
    std::optional<std::string> origin, parent;
    std::optional<std::string> refusal;
  };
  // The origin must equal an allowed origin exactly, so a missing trailing slash is refused. A
  // line feed in it is shown as '?'. The listed but absent /nonexistent/a is dropped by realpath
  // and cannot count as a parent.
  const Case cases[] = {
      {good, browser, std::nullopt},
      {good, "/usr/bin/python3", "refused: started by /usr/bin/python3" + not_a_browser},
      {good, std::nullopt, "refused: started by an unknown process" + not_a_browser},
      {good, "/nonexistent/a", "refused: started by /nonexistent/a" + not_a_browser},
      {"chrome-extension://made-up/", browser,
       "refused: chrome-extension://made-up/ is not an extension the Mirq bridge is registered "
       "for"},
      {"chrome-extension://good", browser,
       "refused: chrome-extension://good is not an extension the Mirq bridge is registered for"},
      {"7", browser, "refused: 7 is not an extension the Mirq bridge is registered for"},
      {"a\nb", browser, "refused: a?b is not an extension the Mirq bridge is registered for"},
      {std::nullopt, browser, "refused: no extension origin was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)") + " from " + c.parent.value_or("(none)"));
    EXPECT_EQ(caller_refusal(c.origin, c.parent, dir), c.refusal);
  }
}

TEST(NativeHostCaller, AMissingOrBrokenRegistrationAllowsNothing) {
  enum class Refused { parent, origin };
  struct Case {
    const char* manifest;  // null: no file
    const char* browsers;  // null: no file; "P" stands for the parent's path
    Refused refused;
  };
  const char* const good_manifest = R"({"allowed_origins":["o"]})";
  const char* const good_browsers = R"({"browsers":[{"programs":["P"]}]})";
  // A browsers.json that is missing, has trailing text, has a non-array browsers, a non-array
  // programs, or a relative program lists no browser, so the parent is refused. A manifest that is
  // missing, not an object, or has a non-array allowed_origins lists no origin.
  const Case cases[] = {
      {good_manifest, nullptr, Refused::parent},
      {good_manifest, R"({"browsers":[{"programs":["P"]}]} x)", Refused::parent},
      {good_manifest, R"({"browsers":{"programs":["P"]}})", Refused::parent},
      {good_manifest, R"({"browsers":[{"programs":"P"}]})", Refused::parent},
      {good_manifest, R"({"browsers":[{"programs":["relative/P"]}]})", Refused::parent},
      {nullptr, good_browsers, Refused::origin},
      {R"({"allowed_origins":"o"})", good_browsers, Refused::origin},
      {R"(["o"])", good_browsers, Refused::origin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manifest ? c.manifest : "-") + " / " +
                 (c.browsers ? c.browsers : "-"));
    Registration reg;
    const std::string parent = (reg.dir / "browser").string();
    std::ofstream(parent) << "";
    if (c.manifest) reg.put("app.mirq.host.json", c.manifest);
    if (c.browsers) {
      std::string text = c.browsers;
      // Only program values hold a capital P, so the first P is the one replaced by the absolute
      // parent path. "relative/P" becomes a path that does not start with a slash.
      text.replace(text.find('P'), 1, parent);
      reg.put("browsers.json", text);
    }
    const std::string want =
        c.refused == Refused::parent
            ? "refused: started by " + parent +
                  ", not by a browser the Mirq bridge is registered for"
            : "refused: o is not an extension the Mirq bridge is registered for";
    EXPECT_EQ(caller_refusal("o", parent, reg.dir.string()), want);
  }
}

}  // namespace
}  // namespace mirq::nativehost
