// Runs the built mirq-gateway against an Asio stub of the Messages API and prints each figure
// beside the stub reached directly: per-request latency, streamed throughput, event gaps of many
// streams while a large request is masked, the cost of a new connection and of its owner lookup,
// memory per open stream, and the time, CPU time and peak memory of masking large requests.
#include <fcntl.h>
#include <signal.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

// ---- the stub upstream: its reply is chosen by the request's "model" ----

void stub_session(tcp::socket sock) {
  try {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      http::read(sock, buf, parser);
      const std::string& body = parser.get().body();
      auto model = [&](const char* m) { return body.find(m) != std::string::npos; };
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

double median_latency(unsigned short port, bool via_gateway, int n) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  s.set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  std::vector<double> times;
  const auto req = make_request(port, via_gateway, request_body("bench-json", false, 10 * 1024));
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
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

double rss_per_stream_kib(const GatewayProcess& g) {
  const long before = status_kib(g.pid, "VmRSS:");
  asio::io_context io;  // outlives the sockets
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < 400; ++i) {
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
  return static_cast<double>(after - before) / 400.0;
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
  beast::flat_buffer buf;
  const auto req = make_request(port, via_gateway, request_body("bench-json", false, 64u << 20));
  const long peak_before = gateway > 0 ? status_kib(gateway, "VmHWM:") : 0;
  const double cpu_before = gateway > 0 ? cpu_ms(gateway) : 0;
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  LargeRequests r;
  r.median_ms = times[times.size() / 2];
  if (gateway > 0) {
    r.cpu_ms = (cpu_ms(gateway) - cpu_before) / n;
    r.peak_mib = static_cast<double>(status_kib(gateway, "VmHWM:") - peak_before) / 1024.0;
  }
  return r;
}

}  // namespace

// With an argument ("latency", "connections", "throughput", "streams", "memory" or "requests") only
// that figure is measured, for profiling one of them.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const char* figure) { return only.empty() || only == figure; };
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Stub stub;
  stub.run();
  const std::string data =
      std::filesystem::temp_directory_path() / ("mirq-gateway-bench-" + std::to_string(getpid()));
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
    std::printf("400 open streams: RSS growth %.1f KiB per stream (target <= 64 KiB)\n",
                rss_per_stream_kib(fresh));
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
