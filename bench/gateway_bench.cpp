// Runs the built mirq-gateway against an Asio stub of the Messages API and prints each figure
// beside the stub reached directly. First the reference rows: nginx as a plain reverse proxy (one
// worker, keep-alive upstream, no buffering) in front of the same stub, requests to it and to the
// gateway interleaved one by one, each row with Mirq, nginx and their ratio: the latency added to
// requests of 1 KiB, 100 KiB with 50 values and 1 MiB (beside the masking call the gateway makes,
// timed here on the same bodies), a 1 MiB streamed reply with 487 placeholders, and 50 such
// streams at once with the gateway's memory before, at its peak and 10 s after. Then per-request
// latency, streamed throughput, event gaps of many streams while a large request is masked, the
// cost of a new connection and of its owner lookup,
// memory per open stream, the time, CPU time and peak memory of masking large requests, and the
// masking call on a vault of 200 values over a request that holds some of them encoded.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/crypto.hpp"
#include "core/detect.hpp"
#include "core/forms.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/gateway/gateway.hpp"
#include "desktop/gateway/proxy.hpp"
#include "platform/socket_owner.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'b');

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string sse_event(const std::string& text) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         text + "\"}}\n\n";
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// 64 MiB shaped like mask_bench's reply: per MiB a text block in deltas of 100 bytes of prose
// with a placeholder in every tenth, then a Write call whose input (code holding one placeholder)
// arrives in fragments of 100 bytes. Built once; handed out in pieces of about 1 MiB.
const std::vector<std::string>& mixed_stream() {
  static const std::vector<std::string> pieces = [] {
    static const char* const words[] = {"the",   "order", "service", "returns", "a",
                                        "list",  "of",    "items",   "when",    "customer",
                                        "asks",  "for",   "status",  "and",     "then",
                                        "waits", "until", "ready",   "with",    "data"};
    std::uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
    std::vector<std::string> out;
    for (std::uint64_t unit = 0; unit < 64; ++unit) {
      const std::string text_index = std::to_string(2 * unit + 1);
      const std::string tool_index = std::to_string(2 * unit + 2);
      std::string sse =
          "event: content_block_start\ndata: {\"type\":\"content_block_start\","
          "\"index\":" +
          text_index + ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
      for (int n = 1; sse.size() < (1u << 20) - 64 * 1024; ++n) {
        std::string text;
        while (text.size() < 100) text += std::string(words[next() % 20]) + " ";
        text.resize(100);
        if (n % 10 == 0) text.replace(40, 15, "{{API_KEY_1}}");
        sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" +
               text_index + ",\"delta\":{\"type\":\"text_delta\",\"text\":" + json_string(text) +
               "}}\n\n";
      }
      sse += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" +
             text_index + "}\n\n";
      sse += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" +
             tool_index +
             ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_01\",\"name\":\"Write\","
             "\"input\":{}}}\n\n";
      std::string code;
      for (int line = 0; code.size() < 40000; ++line) {
        code += "int step_" + std::to_string(line) + "(int x) { return x * " +
                std::to_string(next() % 97) + "; }\n";
      }
      code += "const char* key = \"{{API_KEY_1}}\";\n";
      const std::string input =
          "{\"file_path\":\"/home/dev/shop/src/orders.cpp\",\"content\":" + json_string(code) + "}";
      for (std::size_t i = 0; i < input.size(); i += 100) {
        sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" +
               tool_index + ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":" +
               json_string(input.substr(i, 100)) + "}}\n\n";
      }
      sse += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" +
             tool_index + "}\n\n";
      out.push_back(std::move(sse));
    }
    return out;
  }();
  return pieces;
}

// The key the requests carry; the vault's first value, so "{{API_KEY_1}}" in a reply is its
// placeholder.
const std::string kKey =
    "sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-"
    "Z9yX8wVu";
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kPlaceholders = 487;
constexpr std::size_t kStreamPiece = 16 * 1024;  // what the stub writes at a time

// A whole Messages API reply with one placeholder.
const std::string& small_reply() {
  static const std::string reply =
      "{\"id\":\"msg_01XFDUDYJgAACzvnptvVoYEL\",\"type\":\"message\",\"role\":\"assistant\","
      "\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"text\",\"text\":"
      "\"Done: the client now reads {{API_KEY_1}} from the environment.\"}],\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":312,\"output_tokens\":18}}";
  return reply;
}

// About 1 MiB of a streamed reply: text deltas of 100 bytes, 487 of them, spread evenly, holding
// "{{API_KEY_1}}".
const std::string& reply_487() {
  static const std::string sse = [] {
    static const char* const words[] = {"the",  "order", "service", "returns", "a",
                                        "list", "of",    "items",   "when",    "customer"};
    std::uint32_t rng = 777;
    auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
    auto delta = [](const std::string& text) {
      return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
             "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
             text + "\"}}\n\n";
    };
    std::string out =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
        "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude\"}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    const std::size_t events = kMiB / delta(std::string(100, 'x')).size();
    for (std::size_t i = 0; i < events; ++i) {
      std::string text;
      while (text.size() < 100) text += std::string(words[next() % 10]) + " ";
      text.resize(100);
      if ((i * kPlaceholders) / events != ((i + 1) * kPlaceholders) / events) {
        text.replace(40, 13, "{{API_KEY_1}}");
      }
      out += delta(text);
    }
    out +=
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
  }();
  return sse;
}

// ---- the stub upstream: its reply is chosen by the request's "model" ----

void stub_session(tcp::socket sock) {
  try {
    sock.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    buf.reserve(1 << 20);  // large bodies are read 64 KiB at a time, not 512 bytes
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      http::read(sock, buf, parser);
      const std::string& body = parser.get().body();
      auto model = [&](const char* m) { return body.find(m) != std::string::npos; };
      if (model("bench-small")) {
        http::response<http::string_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "application/json");
        res.body() = small_reply();
        res.prepare_payload();
        http::write(sock, res);
        continue;
      }
      if (model("bench-sse487")) {
        http::response<http::empty_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "text/event-stream");
        res.chunked(true);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(sock, sr);
        const std::string& sse = reply_487();
        for (std::size_t at = 0; at < sse.size(); at += kStreamPiece) {
          const std::string_view piece = std::string_view(sse).substr(at, kStreamPiece);
          asio::write(sock, http::make_chunk(asio::buffer(piece.data(), piece.size())));
        }
        asio::write(sock, http::make_chunk_last());
        continue;
      }
      if (model("bench-json")) {
        http::response<http::string_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "application/json");
        res.body() = "{\"content\":[{\"type\":\"text\",\"text\":\"ok {{API_KEY_1}}\"}],\"pad\":\"" +
                     std::string(10 * 1024, 'p') + "\"}";
        res.prepare_payload();
        http::write(sock, res);
        continue;
      }
      http::response<http::empty_body> res(http::status::ok, 11);
      res.set(http::field::content_type, "text/event-stream");
      res.chunked(true);
      http::response_serializer<http::empty_body> sr(res);
      http::write_header(sock, sr);
      auto chunk = [&](const std::string& data) {
        asio::write(sock, http::make_chunk(asio::buffer(data)));
      };
      chunk(
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
          "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n");
      if (model("bench-mixed")) {
        for (const std::string& piece : mixed_stream()) chunk(piece);
      } else if (model("bench-big")) {
        std::string block;
        while (block.size() < (1 << 20))
          block += sse_event(std::string(200, 'a') + " {{API_KEY_1}}");
        for (std::size_t sent = 0; sent < (64u << 20); sent += block.size()) chunk(block);
      } else if (model("bench-tick")) {
        for (int i = 0; i < 1000; ++i) {
          chunk(sse_event("tick " + std::to_string(i)));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else if (model("bench-hold")) {
        chunk(sse_event("hello"));
        std::this_thread::sleep_for(std::chrono::seconds(30));
      }
      chunk("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
      asio::write(sock, http::make_chunk_last());
    }
  } catch (const std::exception&) {
  }
}

struct Stub {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  void run() {
    thread = std::thread([this] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec) return;
        std::thread(stub_session, std::move(s)).detach();
      }
    });
  }
};

// ---- the gateway process ----

struct GatewayProcess {
  pid_t pid = -1;
  unsigned short port = 0;
};

GatewayProcess start_gateway(const std::string& data_dir, unsigned short upstream_port) {
  std::filesystem::create_directories(data_dir);
  {
    std::ofstream f(data_dir + "/gateway.json");
    f << "{\"port\":null,\"token\":\"" << kToken
      << "\",\"upstream\":\"http://127.0.0.1:" << upstream_port << "\"}";
  }
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  GatewayProcess g;
  g.pid = fork();
  if (g.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the benchmark, however it ends
    dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("MIRQ_DATA_DIR", data_dir.c_str(), 1);
    // MIRQ_GATEWAY measures another build of the program, for a before-and-after figure.
    const char* program = std::getenv("MIRQ_GATEWAY");
    execl(program != nullptr && *program != '\0' ? program : MIRQ_GATEWAY_BIN, "mirq-gateway",
          nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const auto colon = line.find(':', 7);
  g.port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
  return g;
}

// User and system time the process has used, in milliseconds: on a loaded machine the rate a
// client sees says more about the other programs than about this one.
double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')': utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/{pid}/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == field) {
      long kib = 0;
      f >> kib;
      return kib;
    }
    std::getline(f, key);
  }
  return 0;
}

// ---- clients ----

std::string target_for(unsigned short port, bool via_gateway) {
  (void)port;
  return via_gateway ? "/t/" + kToken + "/v1/messages" : "/v1/messages";
}

std::string request_body(const std::string& model, bool stream, std::size_t text_size) {
  return "{\"model\":\"" + model + "\",\"stream\":" + (stream ? "true" : "false") +
         ",\"messages\":[{\"role\":\"user\",\"content\":\"key sk-ant-api03-Q7xT2mVb9KpL4wZr8Nc"
         "Y1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-Z9yX8wVu " +
         std::string(text_size, 'w') + "\"}]}";
}

http::request<http::string_body> make_request(unsigned short port, bool via_gateway,
                                              std::string body) {
  http::request<http::string_body> req(http::verb::post, target_for(port, via_gateway), 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// The times (ms) of `n` requests sent one after another on `s`, each read back whole, sorted.
std::vector<double> sorted_exchange_times(tcp::socket& s,
                                          const http::request<http::string_body>& req, int n) {
  beast::flat_buffer buf;
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double median_latency(unsigned short port, bool via_gateway, int n) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  const auto req = make_request(port, via_gateway, request_body("bench-json", false, 10 * 1024));
  const std::vector<double> times = sorted_exchange_times(s, req, n);
  return times[times.size() / 2];
}

// The same with a new connection for every request: what a client pays for the accept and the
// gateway's check of who connected.
double median_fresh_connection_latency(unsigned short port, bool via_gateway, int n) {
  asio::io_context io;
  std::vector<double> times;
  const auto req = make_request(port, via_gateway, request_body("bench-json", false, 10 * 1024));
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The owner lookup of a connection's peer socket alone, as the gateway makes it for each
// connection it accepts: median and 99th percentile in microseconds.
std::pair<double, double> peer_lookup_us(int n) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    const mirq::platform::SocketOwner owner =
        mirq::platform::peer_socket_owner(accepted.native_handle());
    times.push_back(ms_since(t) * 1000.0);
    if (owner.status != mirq::platform::SocketOwner::Status::ok) std::abort();
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// Reads a streamed reply; returns bytes, and the largest gap between two reads after the first.
struct StreamStats {
  std::size_t bytes = 0;
  double max_gap_ms = 0;
  bool complete = false;
};

StreamStats read_stream(unsigned short port, bool via_gateway, const std::string& model,
                        std::size_t text_size = 16) {
  StreamStats st;
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    http::write(s, make_request(port, via_gateway, request_body(model, true, text_size)));
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(s, buf, parser);
    std::vector<char> chunk(1 << 16);
    auto last = Clock::now();
    bool first = true;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      boost::system::error_code ec;
      http::read_some(s, buf, parser, ec);
      if (ec && ec != http::error::need_buffer) return st;
      st.bytes += chunk.size() - parser.get().body().size;
      if (!first) st.max_gap_ms = std::max(st.max_gap_ms, ms_since(last));
      first = false;
      last = Clock::now();
    }
    st.complete = true;
  } catch (const std::exception&) {
  }
  return st;
}

struct Throughput {
  double mb_s = 0;
  double bytes = 0;
};

Throughput throughput(unsigned short port, bool via_gateway, const std::string& model) {
  const auto t = Clock::now();
  const StreamStats st = read_stream(port, via_gateway, model);
  return {st.bytes / 1e6 / (ms_since(t) / 1000.0), static_cast<double>(st.bytes)};
}

struct ManyStreams {
  double worst_gap_ms = 0;
  int complete = 0;
};

ManyStreams many_streams(unsigned short port, bool via_gateway, bool with_big_request) {
  std::vector<std::thread> threads;
  std::mutex m;
  ManyStreams r;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&] {
      const StreamStats st = read_stream(port, via_gateway, "bench-tick");
      std::lock_guard lock(m);
      r.worst_gap_ms = std::max(r.worst_gap_ms, st.max_gap_ms);
      r.complete += st.complete ? 1 : 0;
    });
  }
  if (with_big_request) {
    threads.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::address_v4::loopback(), port});
      http::write(s, make_request(port, via_gateway, request_body("bench-json", false, 64u << 20)));
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      boost::system::error_code ec;
      http::read(s, buf, res, ec);
    });
  }
  for (auto& t : threads) t.join();
  return r;
}

// Open streams for the memory figure: below the gateway's cap of 256 connections, past which a new
// connection while all others are busy is closed at once.
constexpr int kOpenStreams = 200;

double rss_per_stream_kib(const GatewayProcess& g) {
  const long before = status_kib(g.pid, "VmRSS:");
  asio::io_context io;  // outlives the sockets
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < kOpenStreams; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::address_v4::loopback(), g.port});
    http::write(*s, make_request(g.port, true, request_body("bench-hold", true, 16)));
    socks.push_back(std::move(s));
  }
  // Wait until each stream delivered its head and first event.
  for (auto& s : socks) {
    char buf[4096];
    s->read_some(asio::buffer(buf));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = status_kib(g.pid, "VmRSS:");
  return static_cast<double>(after - before) / kOpenStreams;
}

struct LargeRequests {
  double median_ms = 0;
  double cpu_ms = 0;    // the gateway's, per request
  double peak_mib = 0;  // the gateway's peak resident memory, above its level before
};

// n requests of 64 MiB in a row on one connection, each answered before the next goes.
LargeRequests large_requests(unsigned short port, bool via_gateway, pid_t gateway, int n) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  const auto req = make_request(port, via_gateway, request_body("bench-json", false, 64u << 20));
  const long peak_before = gateway > 0 ? status_kib(gateway, "VmHWM:") : 0;
  const double cpu_before = gateway > 0 ? cpu_ms(gateway) : 0;
  const std::vector<double> times = sorted_exchange_times(s, req, n);
  LargeRequests r;
  r.median_ms = times[times.size() / 2];
  if (gateway > 0) {
    r.cpu_ms = (cpu_ms(gateway) - cpu_before) / n;
    r.peak_mib = static_cast<double>(status_kib(gateway, "VmHWM:") - peak_before) / 1024.0;
  }
  return r;
}

// ---- the reference rows: nginx beside the gateway ----

// "/proc/loadavg"'s three averages: on a shared machine the figures depend on them.
std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_load(const char* when) {
  std::printf("load (1, 5, 15 min) %s: %s\n", when, load_text().c_str());
}

// A port the kernel picked as free just now.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool accepts(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

struct Nginx {
  pid_t pid = -1;     // the master, started with "daemon off"
  pid_t worker = -1;  // its one worker, which serves
  unsigned short port = 0;
  std::string dir;
};

std::string nginx_config(const std::string& dir, unsigned short port, unsigned short upstream) {
  const std::string p = std::to_string(port);
  const std::string u = std::to_string(upstream);
  return "daemon off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  keepalive_requests 1000000;\n"
         "  client_body_temp_path " +
         dir +
         "/body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/scgi;\n"
         "  upstream stub { server 127.0.0.1:" +
         u +
         "; keepalive 64; keepalive_requests 1000000; }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         p +
         ";\n"
         "    client_max_body_size 0;\n"
         "    location / {\n"
         "      proxy_pass http://stub;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_buffering off;\n"
         "      proxy_request_buffering off;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

pid_t child_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  f >> child;
  return child;
}

// Debian's nginx (MIRQ_NGINX names another) in front of the stub on a free port of 127.0.0.1,
// with its configuration and files in `dir`; none when it does not start.
std::optional<Nginx> start_nginx(const std::string& dir, unsigned short upstream) {
  const char* given = std::getenv("MIRQ_NGINX");
  const std::string program = given != nullptr && *given != '\0' ? given : "/usr/sbin/nginx";
  if (::access(program.c_str(), X_OK) != 0) {
    std::printf("nginx: %s is missing (bash scripts/install-deps.sh installs nginx-light)\n",
                program.c_str());
    return std::nullopt;
  }
  std::filesystem::create_directories(dir);
  // The port may be taken between the probe and nginx's bind: then another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Nginx n;
    n.dir = dir;
    n.port = free_port();
    {
      std::ofstream f(dir + "/nginx.conf");
      f << nginx_config(dir, n.port, upstream);
    }
    n.pid = fork();
    if (n.pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // nginx ends its worker on the way out
      const int log = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl(program.c_str(), "nginx", "-p", (dir + "/").c_str(), "-c",
            (dir + "/nginx.conf").c_str(), "-e", (dir + "/error.log").c_str(), nullptr);
      _exit(127);
    }
    const auto started = Clock::now();
    bool exited = false;
    while (ms_since(started) < 5000) {
      if (waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
        exited = true;
        break;
      }
      n.worker = child_of(n.pid);
      if (n.worker > 0 && accepts(n.port)) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      kill(n.pid, SIGKILL);
      waitpid(n.pid, nullptr, 0);
    }
  }
  std::printf("nginx: did not start (see %s/error.log)\n", dir.c_str());
  return std::nullopt;
}

void stop_nginx(const Nginx& n) {
  kill(n.pid, SIGTERM);
  waitpid(n.pid, nullptr, 0);
}

// Deterministic text, so every run sends the same bodies.
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string prose(Rng& rng, std::size_t bytes) {
  static const char* const words[] = {
      "the",     "service", "returns", "an",       "error",   "when",    "config",  "is",
      "missing", "we",      "should",  "retry",    "request", "handler", "cache",   "update",
      "value",   "build",   "test",    "failing",  "because", "of",      "timeout", "in",
      "orders",  "module",  "check",   "database", "schema",  "migrate", "user",    "session"};
  std::string s;
  while (s.size() < bytes) {
    s += words[rng.below(std::size(words))];
    s += rng.below(12) == 0 ? ". " : " ";
  }
  return s;
}

std::string code(Rng& rng, std::size_t bytes) {
  std::string s;
  for (int line = 1; s.size() < bytes; ++line) {
    s += "    " + std::to_string(line) + "\t";
    switch (rng.below(4)) {
      case 0: s += "  const auto id = lookup(" + std::to_string(rng.below(100000)) + ");\n"; break;
      case 1: s += "  if (!order.ok()) return Status::error(\"" + prose(rng, 30) + "\");\n"; break;
      case 2: s += "  // " + prose(rng, 60) + "\n"; break;
      default: s += "  for (auto& item : items) total += item.price;\n"; break;
    }
  }
  return s;
}

// A GitHub token of its own for each number.
std::string github_token(std::size_t i) {
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Rng rng{0x1234567u + i * 7919u};
  std::string t = "ghp_";
  for (int k = 0; k < 36; ++k) t += alnum[rng.below(62)];
  return t;
}

// A coding conversation of about `bytes`, for the model `model`: the key in the first prompt,
// then turns of prompts and code; `values` GitHub tokens spread over the user's turns.
std::string conversation(const std::string& model, std::size_t bytes, std::size_t values) {
  Rng rng;
  std::vector<std::string> turns;
  std::size_t size = 200;
  const std::size_t turn_size = std::min<std::size_t>(bytes / 8 + 64, 8 * kKiB);
  while (size < bytes) {
    std::string text = turns.size() % 2 == 0 ? prose(rng, turn_size / 4) : code(rng, turn_size);
    size += text.size() + 60;
    turns.push_back(std::move(text));
  }
  // In the user's turns: the assistant's are masked for stored values only.
  const std::size_t user_turns = (turns.size() + 1) / 2;
  for (std::size_t i = 0; i < values; ++i) {
    std::string& t = turns[2 * (i * user_turns / values)];
    t += " token " + github_token(i) + " for it";
  }
  std::string body =
      "{\"model\":\"" + model + "\",\"max_tokens\":32000,\"stream\":false,\"messages\":[";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) body += ",";
    const std::string text = i == 0 ? "use the key " + kKey + " to call it. " + turns[i] : turns[i];
    body += std::string("{\"role\":\"") + (i % 2 == 0 ? "user" : "assistant") +
            "\",\"content\":[{\"type\":\"text\",\"text\":" + json_string(text) + "}]}";
  }
  return body + "]}";
}

// One keep-alive connection to the stub, nginx or the gateway.
class Conn {
 public:
  explicit Conn(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
    buffer_.reserve(256 * kKiB);
  }
  // One request and its whole reply, in milliseconds; the reply's body into `body` if given.
  double round_trip(const http::request<http::string_body>& req, std::string* body = nullptr) {
    const auto t = Clock::now();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    const double ms = ms_since(t);
    if (parser.get().result_int() != 200) {
      std::printf("unexpected status %u\n", parser.get().result_int());
      std::exit(1);
    }
    if (body != nullptr) *body = std::move(parser.get().body());
    return ms;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The masking call the gateway makes, on an engine like mirq-gateway's own.
struct CoreMasking {
  mirq::gateway::EngineSource source;
  CoreMasking() {
    mirq::engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.detector = std::make_shared<const mirq::detect::Detector>(
        mirq::detect::build_detector(init.policy.privacy.detector));
    init.home = "/nonexistent";
    mirq::gateway::OwnedSource owned;
    owned.engine = std::make_shared<mirq::engine::Engine>(std::move(init));
    owned.trace = false;
    source = std::move(owned);
  }
  // Milliseconds; the values masked into `values` if given.
  double time(const std::string& body, std::size_t* values = nullptr) {
    const auto t = Clock::now();
    std::optional<mirq::gateway::proxy::MaskedRequest> m =
        mirq::gateway::proxy::mask_request_body(source, body, false, 1);
    const double ms = ms_since(t);
    if (values != nullptr && m) *values = m->summary.count;
    return ms;
  }
  // The vault copy a masked request takes along for its reply.
  mirq::vault::Vault vault_for(const std::string& body) {
    std::optional<mirq::gateway::proxy::MaskedRequest> m =
        mirq::gateway::proxy::mask_request_body(source, body, false, 1);
    return m && m->vault_copy ? *m->vault_copy : mirq::vault::Vault();
  }
};

// Milliseconds the gateway's rewriting of a streamed reply takes, fed in the stub's pieces.
double core_rehydration(const mirq::vault::Vault& vault, const std::string& sse) {
  const auto t = Clock::now();
  mirq::gateway::proxy::SseRehydrator rehydrator(vault);
  std::string out;
  for (std::size_t at = 0; at < sse.size(); at += kStreamPiece) {
    out.clear();
    rehydrator.feed(std::string_view(sse).substr(at, kStreamPiece), out);
  }
  out.clear();
  rehydrator.finish(out);
  return ms_since(t);
}

struct Targets {
  unsigned short stub = 0;
  unsigned short nginx = 0;
  unsigned short gateway = 0;
};

http::request<http::string_body> request_to(const std::string& path, const std::string& body) {
  http::request<http::string_body> req(http::verb::post, path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set("anthropic-version", "2023-06-01");
  req.body() = body;
  req.prepare_payload();
  return req;
}

const std::string kGatewayPath = "/t/" + kToken + "/v1/messages";

// Added latency of one body: each round sends it straight to the stub, through nginx and through
// the gateway (in turns that rotate), then times the masking call; the added figure is the median
// of each round's difference to the stub.
void latency_row(const char* what, const Targets& t, CoreMasking& core, const std::string& body,
                 int rounds, const char* goal_kind) {
  Conn direct(t.stub);
  Conn nginx(t.nginx);
  Conn gateway(t.gateway);
  const auto plain = request_to("/v1/messages", body);
  const auto masked = request_to(kGatewayPath, body);
  std::size_t values = 0;
  (void)core.time(body, &values);  // the vault learns the values, as the gateway's did before
  std::vector<double> d, n, g, c, n_added, g_added;
  for (int i = 0; i < rounds; ++i) {
    double td = 0, tn = 0, tg = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: td = direct.round_trip(plain); break;
        case 1: tn = nginx.round_trip(plain); break;
        default: tg = gateway.round_trip(masked); break;
      }
    }
    d.push_back(td);
    n.push_back(tn);
    g.push_back(tg);
    n_added.push_back(tn - td);
    g_added.push_back(tg - td);
    c.push_back(core.time(body));
  }
  const double mirq = median(g_added);
  const double ref = median(n_added);
  const double core_ms = median(c);
  std::printf(
      "%s (%zu bytes, %zu placeholders, %d rounds): added latency, median: Mirq %.3f ms, nginx "
      "%.3f ms, ratio %.1fx (direct %.3f ms; gateway %.3f ms, nginx %.3f ms in all)\n",
      what, body.size(), values, rounds, mirq, ref, mirq / ref, median(d), median(g), median(n));
  std::printf(
      "  core masking (mask_request_body) %.3f ms, the gateway's overhead beyond it %.3f ms; ",
      core_ms, mirq - core_ms);
  if (std::string_view(goal_kind) == "nginx") {
    std::printf("goal <= 2x nginx: %s\n", mirq <= 2 * ref ? "held" : "missed");
  } else {
    const double limit = std::string_view(goal_kind) == "core+0.5" ? 0.5 : 1.0;
    std::printf("goal <= core + %.1f ms: %s\n", limit, mirq - core_ms <= limit ? "held" : "missed");
  }
}

// The 1 MiB streamed reply with 487 placeholders, whole, one after another.
void stream_row(const Targets& t, pid_t gateway_pid, CoreMasking& core, int rounds) {
  Conn direct(t.stub);
  Conn nginx(t.nginx);
  Conn gateway(t.gateway);
  const std::string body = request_body("bench-sse487", true, 16);
  const auto plain = request_to("/v1/messages", body);
  const auto masked = request_to(kGatewayPath, body);
  std::string reply;
  (void)gateway.round_trip(masked, &reply);
  if (count_of(reply, "{{API_KEY_1}}") != 0 ||
      count_of(reply, kKey) != static_cast<std::size_t>(kPlaceholders)) {
    std::printf("the gateway's reply did not put every placeholder back\n");
    std::exit(1);
  }
  const mirq::vault::Vault vault = core.vault_for(body);
  std::vector<double> d, n, g, c;
  double cpu = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: d.push_back(direct.round_trip(plain)); break;
        case 1: n.push_back(nginx.round_trip(plain)); break;
        default: {
          const double before = cpu_ms(gateway_pid);
          g.push_back(gateway.round_trip(masked));
          cpu += cpu_ms(gateway_pid) - before;
          break;
        }
      }
    }
    c.push_back(core_rehydration(vault, reply_487()));
  }
  std::printf(
      "1 MiB streamed reply, %d placeholders put back (%zu bytes up, %d rounds): whole reply, "
      "median: Mirq %.2f ms, nginx %.2f ms, ratio %.2fx (direct %.2f ms); goal <= 1.5x nginx: %s\n",
      kPlaceholders, reply_487().size(), rounds, median(g), median(n), median(g) / median(n),
      median(d), median(g) <= 1.5 * median(n) ? "held" : "missed");
  std::printf(
      "  core rehydration (SseRehydrator in %zu KiB pieces) %.2f ms; the gateway's CPU time %.2f "
      "ms "
      "per reply\n",
      kStreamPiece / kKiB, median(c), cpu / rounds);
}

struct Round {
  double mb_s = 0;
  std::vector<double> per_stream_ms;
  int complete = 0;
};

// `streams` clients at once, each with a connection of its own reading the whole 1 MiB reply.
Round concurrent_round(unsigned short port, const http::request<http::string_body>& req,
                       int streams) {
  Round r;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto t = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      try {
        Conn c(port);
        const double ms = c.round_trip(req);
        std::lock_guard lock(m);
        r.per_stream_ms.push_back(ms);
        ++r.complete;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& th : threads) th.join();
  r.mb_s = static_cast<double>(reply_487().size()) * r.complete / 1e6 / (ms_since(t) / 1000.0);
  return r;
}

// Samples a process's resident memory until stopped, keeping the highest.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), status_kib(pid_, "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void concurrent_row(const Targets& t, pid_t gateway_pid, pid_t nginx_pid, long gateway_start_kib,
                    int rounds) {
  constexpr int kStreams = 50;
  const std::string body = request_body("bench-sse487", true, 16);
  const auto plain = request_to("/v1/messages", body);
  const auto masked = request_to(kGatewayPath, body);
  const long g_before = status_kib(gateway_pid, "VmRSS:");
  const long n_before = status_kib(nginx_pid, "VmRSS:");
  std::vector<double> g_rate, n_rate, g_times, n_times;
  int g_complete = 0, n_complete = 0;
  double g_cpu = 0;
  long g_peak = 0, n_peak = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        PeakSampler sampler(nginx_pid);
        Round r = concurrent_round(t.nginx, plain, kStreams);
        n_peak = std::max(n_peak, sampler.stop());
        n_rate.push_back(r.mb_s);
        n_times.insert(n_times.end(), r.per_stream_ms.begin(), r.per_stream_ms.end());
        n_complete += r.complete;
      } else {
        PeakSampler sampler(gateway_pid);
        const double cpu_before = cpu_ms(gateway_pid);
        Round r = concurrent_round(t.gateway, masked, kStreams);
        g_cpu += cpu_ms(gateway_pid) - cpu_before;
        g_peak = std::max(g_peak, sampler.stop());
        g_rate.push_back(r.mb_s);
        g_times.insert(g_times.end(), r.per_stream_ms.begin(), r.per_stream_ms.end());
        g_complete += r.complete;
      }
    }
  }
  const double g_mb = median(g_rate);
  const double n_mb = median(n_rate);
  std::printf(
      "%d concurrent 1 MiB streams, %d rounds each (%d/%d and %d/%d complete): throughput, median "
      "round: Mirq %.0f MB/s, nginx %.0f MB/s, ratio %.2fx; goal >= nginx: %s\n",
      kStreams, rounds, g_complete, kStreams * rounds, n_complete, kStreams * rounds, g_mb, n_mb,
      g_mb / n_mb, g_mb >= n_mb ? "held" : "missed");
  std::printf(
      "  p99 per stream: Mirq %.1f ms, nginx %.1f ms, ratio %.2fx; the gateway's CPU time %.0f ms "
      "per round\n",
      percentile(g_times, 0.99), percentile(n_times, 0.99),
      percentile(g_times, 0.99) / percentile(n_times, 0.99), g_cpu / rounds);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long g_after = status_kib(gateway_pid, "VmRSS:");
  const long n_after = status_kib(nginx_pid, "VmRSS:");
  // Idle is the level just before the load; the level of the fresh process after its first few
  // requests is shown beside it.
  std::printf(
      "  RSS (MiB) before (idle), at peak, 10 s after: Mirq %.1f, %.1f, %.1f (at the start %.1f); "
      "nginx worker %.1f, %.1f, %.1f; goal: 10 s after within 5 MiB of idle: %s (%+.1f MiB; %+.1f "
      "MiB from the start)\n",
      g_before / 1024.0, g_peak / 1024.0, g_after / 1024.0, gateway_start_kib / 1024.0,
      n_before / 1024.0, n_peak / 1024.0, n_after / 1024.0,
      g_after - g_before <= 5 * 1024 ? "held" : "missed", (g_after - g_before) / 1024.0,
      (g_after - gateway_start_kib) / 1024.0);
}

// The rows measured against nginx, on a gateway process of their own.
void reference_rows(const Stub& stub, const std::string& data, const std::string& only, int times) {
  auto wanted = [&](const char* row) { return only == "reference" || only.empty() || only == row; };
  std::optional<Nginx> nginx = start_nginx(data + "-nginx", stub.port());
  if (!nginx) return;
  GatewayProcess g = start_gateway(data, stub.port());
  {
    Conn warm(g.port);
    for (int i = 0; i < 5; ++i)
      (void)warm.round_trip(request_to(kGatewayPath, request_body("bench-small", false, 16)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = status_kib(g.pid, "VmRSS:");
  Targets t{stub.port(), nginx->port, g.port};
  CoreMasking core;
  std::printf(
      "reference: nginx 1 worker on 127.0.0.1:%u, mirq-gateway on 127.0.0.1:%u (pid %d), the stub "
      "on %u\n",
      t.nginx, t.gateway, static_cast<int>(g.pid), t.stub);
  print_load("at the start");
  if (wanted("ref-latency") || wanted("ref-1k")) {
    // 1 KiB in all: the key and a little prose.
    const std::string small = request_body("bench-small", false, 0);
    latency_row(
        "1 KiB request", t, core,
        request_body("bench-small", false, 1024 - std::min<std::size_t>(1024, small.size())),
        2000 * times, "nginx");
  }
  if (wanted("ref-latency") || wanted("ref-100k")) {
    latency_row("100 KiB request with 50 values", t, core,
                conversation("bench-small", 100 * kKiB, 50), 300 * times, "core+0.5");
  }
  if (wanted("ref-latency") || wanted("ref-1m")) {
    latency_row("1 MiB request", t, core, conversation("bench-small", kMiB, 0), 60 * times,
                "core+1");
  }
  print_load("after the latency rows");
  if (wanted("ref-stream")) {
    stream_row(t, g.pid, core, 100 * times);
    print_load("after the streamed reply");
  }
  if (wanted("ref-streams")) {
    concurrent_row(t, g.pid, nginx->worker, idle_kib, 5 * times);
    print_load("after the concurrent streams");
  }
  kill(g.pid, SIGKILL);
  waitpid(g.pid, nullptr, 0);
  stop_nginx(*nginx);
  std::filesystem::remove_all(nginx->dir);
}

// A vault of realistic size (150 tokens, 25 addresses, 25 terms) and a 4 MiB conversation in
// which 50 of the tokens stand as they are and 20 as the Base64 or the reversal a command
// printed: the masking call's median on a vault that stays as it is, and on one that has just
// learnt a value (its lookups are built anew).
void forms_row() {
  CoreMasking core;
  const std::shared_ptr<mirq::engine::Engine> engine = mirq::gateway::engine_of(core.source);
  {
    std::lock_guard lock(engine->vault->mutex);
    mirq::vault::Vault& v = engine->vault->vault;
    for (std::size_t i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      if (i < 150) {
        (void)mirq::vault::assign_placeholder(v, github_token(i), "GITHUB_TOKEN", "GitHub token",
                                              mirq::vault::Category::secret, std::nullopt, "bench",
                                              1);
      } else if (i < 175) {
        (void)mirq::vault::assign_placeholder(v, "user" + n + "@corp-mail.example", "EMAIL",
                                              "Email", mirq::vault::Category::pii, std::nullopt,
                                              "bench", 1);
      } else {
        (void)mirq::vault::assign_placeholder(v, "Project Falcon " + n, "TERM", "Term",
                                              mirq::vault::Category::custom, std::nullopt, "bench",
                                              1);
      }
    }
  }
  std::string body = conversation("bench-small", 4 * kMiB, 50);
  std::string outputs;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string token = github_token(100 + i);
    outputs +=
        i % 2 == 0 ? mirq::crypto::base64_encode(token) : std::string(token.rbegin(), token.rend());
    outputs += "\\n";
  }
  body.insert(body.size() - 2,
              ",{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
              "\"tool_use_id\":\"t1\",\"content\":\"" +
                  outputs + "\"}]}");
  std::size_t values = 0;
  (void)core.time(body, &values);
  std::vector<double> steady;
  for (int i = 0; i < 15; ++i) steady.push_back(core.time(body));
  std::vector<double> learnt;
  for (int i = 0; i < 15; ++i) {
    {
      std::lock_guard lock(engine->vault->mutex);
      (void)mirq::vault::assign_placeholder(
          engine->vault->vault, github_token(1000 + i), "GITHUB_TOKEN", "GitHub token",
          mirq::vault::Category::secret, std::nullopt, "bench", 1);
    }
    learnt.push_back(core.time(body));
  }
  std::printf(
      "4 MiB request, vault of 200 values, 50 stored values and 20 encoded or reversed ones in "
      "it: %zu masked; median %.2f ms, %.2f ms right after the vault learnt a value\n",
      values, median(steady), median(learnt));
  std::vector<double> build;
  std::size_t patterns = 0;
  for (int i = 0; i < 15; ++i) {
    std::lock_guard lock(engine->vault->mutex);
    const auto t = Clock::now();
    const mirq::forms::FormMatcher m = mirq::forms::build_form_matcher(engine->vault->vault);
    build.push_back(ms_since(t));
    patterns = m.patterns.size();
  }
  std::printf("the forms of the vault's %zu values: %zu patterns, built in %.2f ms (median)\n",
              engine->vault->vault.entries.size(), patterns, median(build));
}

}  // namespace

// With an argument only that part is measured, for profiling one of them: "reference" (the rows
// against nginx) or some of its rows ("ref-latency" or one of "ref-1k", "ref-100k" and "ref-1m",
// "ref-stream", "ref-streams"), or one of "latency", "connections", "throughput", "streams",
// "memory", "requests" and "forms". A second argument multiplies the reference rows' rounds, for a
// profiler to attach meanwhile.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* figure) { return only.empty() || only == figure; };
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Stub stub;
  stub.run();
  const std::string data =
      std::filesystem::temp_directory_path() / ("mirq-gateway-bench-" + std::to_string(getpid()));
  if (only.empty() || only.starts_with("ref")) {
    reference_rows(stub, data, only, argc > 2 ? std::max(1, std::atoi(argv[2])) : 1);
  }
  if (only.starts_with("ref")) {
    std::filesystem::remove_all(data);
    std::_Exit(0);
  }
  if (wanted("forms")) forms_row();
  if (only == "forms") std::_Exit(0);
  GatewayProcess g = start_gateway(data, stub.port());
  // The vault learns the key on the first request; later ones rehydrate.
  (void)median_latency(g.port, true, 5);

  if (wanted("latency")) {
    const double direct = median_latency(stub.port(), false, 2000);
    const double via = median_latency(g.port, true, 2000);
    std::printf(
        "2000 sequential 10 KiB requests, one connection: median %.3f ms via gateway, "
        "%.3f ms direct, added %.3f ms (target <= 1 ms)\n",
        via, direct, via - direct);
  }

  if (wanted("connections")) {
    const auto [median, p99] = peer_lookup_us(20000);
    std::printf("peer socket owner lookup (socket diagnostics): median %.1f us, p99 %.1f us\n",
                median, p99);
    const double direct = median_fresh_connection_latency(stub.port(), false, 2000);
    const double via = median_fresh_connection_latency(g.port, true, 2000);
    std::printf(
        "2000 sequential 10 KiB requests, a new connection each: median %.3f ms via gateway, "
        "%.3f ms direct, added %.3f ms\n",
        via, direct, via - direct);
  }

  if (wanted("throughput")) {
    (void)mixed_stream();  // built before anything is timed
    const struct {
      const char* model;
      const char* what;
    } replies[] = {
        {"bench-mixed",
         "like mask_bench's (a placeholder in every tenth text delta, Write inputs)"},
        {"bench-big", "a placeholder in every text delta"},
    };
    for (const auto& r : replies) {
      const Throughput direct = throughput(stub.port(), false, r.model);
      const double cpu_before = cpu_ms(g.pid);
      const Throughput via = throughput(g.port, true, r.model);
      const double cpu = cpu_ms(g.pid) - cpu_before;
      std::printf(
          "64 MiB streamed reply %s: %.0f MB/s via gateway (rehydrated), %.0f MB/s direct "
          "(target >= 200 MB/s); the gateway's CPU time %.0f ms, %.0f MB per CPU second\n",
          r.what, via.mb_s, direct.mb_s, cpu, via.bytes / 1e6 / (cpu / 1000.0));
    }
  }

  if (wanted("streams")) {
    const ManyStreams d = many_streams(stub.port(), false, true);
    const ManyStreams v = many_streams(g.port, true, true);
    std::printf(
        "100 streams x 1000 events at 10 ms, 64 MiB request meanwhile (masked via the gateway): "
        "worst gap %.1f ms via gateway (%d/100 complete), %.1f ms direct (%d/100) (target <= 50 "
        "ms, all complete)\n",
        v.worst_gap_ms, v.complete, d.worst_gap_ms, d.complete);
  }

  kill(g.pid, SIGKILL);
  waitpid(g.pid, nullptr, 0);

  if (wanted("memory")) {
    // A fresh process, so memory the earlier runs gave back does not hide the growth.
    GatewayProcess fresh = start_gateway(data, stub.port());
    (void)median_latency(fresh.port, true, 5);
    std::printf("%d open streams: RSS growth %.1f KiB per stream (target <= 64 KiB)\n",
                kOpenStreams, rss_per_stream_kib(fresh));
    kill(fresh.pid, SIGKILL);
    waitpid(fresh.pid, nullptr, 0);
  }

  if (wanted("requests")) {
    // A fresh process again: its peak memory so far is that of a few small requests.
    GatewayProcess fresh = start_gateway(data, stub.port());
    (void)median_latency(fresh.port, true, 5);
    const LargeRequests direct = large_requests(stub.port(), false, -1, 5);
    const LargeRequests via = large_requests(fresh.port, true, fresh.pid, 5);
    std::printf(
        "5 requests of 64 MiB in a row, one connection (masked via the gateway): median %.0f ms "
        "via gateway, %.0f ms direct; the gateway's CPU time %.0f ms per request, peak RSS "
        "growth %.0f MiB\n",
        via.median_ms, direct.median_ms, via.cpu_ms, via.peak_mib);
    kill(fresh.pid, SIGKILL);
    waitpid(fresh.pid, nullptr, 0);
  }
  std::filesystem::remove_all(data);
  std::_Exit(0);
}
