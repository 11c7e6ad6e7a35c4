// Speed of masking a Messages API request and of unmasking a streamed reply.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/anthropic.hpp"
#include "json_text/json_write.hpp"
#include "core/mask.hpp"

namespace {

using namespace mirq;

constexpr std::size_t kMiB = 1024 * 1024;

// A small deterministic generator, so every run masks the same request.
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

const std::vector<std::string> kWords = {
    "the",     "service", "returns", "an",       "error",   "when",    "config",  "is",
    "missing", "we",      "should",  "retry",    "request", "handler", "cache",   "update",
    "value",   "build",   "test",    "failing",  "because", "of",      "timeout", "in",
    "orders",  "module",  "check",   "database", "schema",  "migrate", "user",    "session",
    "token",   "parse",   "output",  "file",     "path",    "line",    "branch",  "commit"};

std::string prose(Rng& rng, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng.below(kWords.size())];
    s += rng.below(12) == 0 ? ". " : " ";
  }
  return s;
}

std::string code(Rng& rng, std::size_t bytes) {
  std::string s;
  int line = 1;
  while (s.size() < bytes) {
    s += "    " + std::to_string(line++) + "\t";
    switch (rng.below(5)) {
      case 0:
        s += "  const auto " + kWords[rng.below(kWords.size())] + "_id = lookup(" +
             std::to_string(rng.below(100000)) + ");\n";
        break;
      case 1:
        s += "  if (!" + kWords[rng.below(kWords.size())] + ".ok()) return Status::error(\"" +
             prose(rng, 30) + "\");\n";
        break;
      case 2: s += "  // " + prose(rng, 60) + "\n"; break;
      case 3:
        s += "  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].price;\n";
        break;
      default:
        s += "}\n\nvoid " + kWords[rng.below(kWords.size())] + "_" +
             kWords[rng.below(kWords.size())] + "(Context& ctx) {\n";
        break;
    }
  }
  return s;
}

// A stored value of the big vault; a few of them also occur in the request.
std::string stored_value(std::size_t i) {
  return "svc-" + std::to_string(i * 7919 % 100003) + "-deploy-key-" + std::to_string(i);
}

// A long coding conversation: prompts, assistant text, tool calls and their results.
std::string make_request(std::size_t bytes) {
  Rng rng;
  boost::json::object request;
  request["model"] = "claude-sonnet-4-5-20250929";
  request["max_tokens"] = 32000;
  boost::json::array system;
  system.push_back(boost::json::object{{"type", "text"}, {"text", prose(rng, 12000)}});
  request["system"] = std::move(system);
  boost::json::array messages;
  std::size_t size = 12000;
  int turn = 0;
  const std::vector<std::string> secrets = {
      "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK",
      "postgres://admin:Tr0ub4dor-x9@db.internal.acme-corp.net:5432/orders",
      "alice.wong@acme-corp.net",
      "sk_live_51HxQ2pLm8Nq4Rs6Tu8Vw0Xy2Za4Bc6De8Fg0Hj",
  };
  while (size < bytes) {
    std::string prompt = prose(rng, 400);
    if (turn % 40 == 7) prompt += " use " + secrets[(turn / 40) % secrets.size()] + " for it";
    if (turn % 50 == 3) prompt += " the deploy key " + stored_value(turn) + " works";
    messages.push_back(boost::json::object{
        {"role", "user"},
        {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", prompt}}}}});
    const std::string id = "toolu_01" + std::to_string(100000 + turn);
    boost::json::object input;
    if (turn % 3 == 0) {
      input["command"] = "grep -rn " + kWords[rng.below(kWords.size())] + " src/";
      input["description"] = prose(rng, 40);
    } else if (turn % 3 == 1) {
      input["file_path"] = "/home/dev/shop/src/" + kWords[rng.below(kWords.size())] + ".cpp";
    } else {
      input["file_path"] = "/home/dev/shop/src/orders.cpp";
      input["old_string"] = code(rng, 300);
      input["new_string"] = code(rng, 320);
    }
    const char* tool = turn % 3 == 0 ? "Bash" : turn % 3 == 1 ? "Read" : "Edit";
    messages.push_back(boost::json::object{
        {"role", "assistant"},
        {"content", boost::json::array{
                        boost::json::object{{"type", "text"}, {"text", prose(rng, 200)}},
                        boost::json::object{
                            {"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}}});
    std::string result = code(rng, 3000);
    if (turn % 60 == 11) result += "\nGITHUB_TOKEN=" + secrets[0] + "\n";
    messages.push_back(boost::json::object{
        {"role", "user"},
        {"content", boost::json::array{boost::json::object{
                        {"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}}}});
    for (std::size_t i = messages.size() - 3; i < messages.size(); ++i) {
      size += json::to_compact(messages[i]).size() + 1;
    }
    ++turn;
  }
  request["messages"] = std::move(messages);
  request["stream"] = true;
  return json::to_compact(request);
}

// What a gateway masks: system and message text, tool inputs and tool results.
void mask_request(const detect::Detector& d, vault::Vault& v, boost::json::value& request,
                  anthropic::RequestTally& tally) {
  const mask::MaskContext context{"bench", 1};
  for (boost::json::value& block : request.at("system").as_array()) {
    anthropic::mask_string_field(d, v, block, "text", context, tally.summary);
  }
  for (boost::json::value& message : request.at("messages").as_array()) {
    for (boost::json::value& block : message.at("content").as_array()) {
      const auto type = anthropic::block_type(block);
      if (type == "text") {
        anthropic::mask_string_field(d, v, block, "text", context, tally.summary);
      } else if (type == "tool_use") {
        mask::walk_json_strings(block.as_object()["input"], [&](boost::json::string& s) {
          anthropic::mask_string_value(d, v, s, context, tally.summary);
        });
      } else if (type == "tool_result") {
        anthropic::mask_string_field(d, v, block, "content", context, tally.summary);
      } else if (type == "image" || type == "document") {
        anthropic::mask_document_block(d, v, block, context, tally);
      }
    }
  }
}

vault::Vault make_vault(std::size_t n) {
  vault::Vault v;
  for (std::size_t i = 0; i < n; ++i) {
    vault::assign_placeholder(v, stored_value(i), "SECRET", "Deploy key", vault::Category::secret,
                              std::nullopt, "bench", 1);
  }
  vault_matches_in_text(v, "warm");  // build the matcher once, as a running engine has it
  return v;
}

// Masks the parsed request; the vault starts from the same state in every iteration.
void BM_MaskRequest(benchmark::State& state) {
  const detect::Detector d = detect::build_detector(default_detector_config());
  const std::string body = make_request(kMiB);
  const boost::json::value parsed = boost::json::parse(body);
  const vault::Vault base = make_vault(static_cast<std::size_t>(state.range(0)));
  std::size_t masked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    boost::json::value request = parsed;
    vault::Vault v = base;
    anthropic::RequestTally tally;
    state.ResumeTiming();
    mask_request(d, v, request, tally);
    masked = tally.summary.count;
    benchmark::DoNotOptimize(request);
  }
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["placeholders"] = static_cast<double>(masked);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_MaskRequest)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same with reading the body and writing it again, as the gateway does around the masking.
void BM_MaskRequestBody(benchmark::State& state) {
  const detect::Detector d = detect::build_detector(default_detector_config());
  const std::string body = make_request(kMiB);
  const vault::Vault base = make_vault(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    vault::Vault v = base;
    anthropic::RequestTally tally;
    state.ResumeTiming();
    boost::json::value request = boost::json::parse(body);
    mask_request(d, v, request, tally);
    benchmark::DoNotOptimize(json::to_compact(request));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_MaskRequestBody)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// A 1 MiB streamed reply: a text block in deltas of 100 bytes of text, a placeholder in every
// tenth, and a Write call whose input arrives in fragments.
std::string make_reply_stream(std::size_t bytes) {
  Rng rng;
  std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  int n = 0;
  while (sse.size() < bytes - 64 * 1024) {
    std::string text = prose(rng, 100).substr(0, 100);
    if (++n % 10 == 0) text.replace(40, 15, "{{SECRET_" + std::to_string(n % 900 + 1) + "}}");
    std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
    json::write_string(data, text);
    sse += "event: content_block_delta\ndata: " + data + "}}\n\n";
  }
  sse +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_01\",\"name\":\"Write\","
      "\"input\":{}}}\n\n";
  const std::string input =
      json::to_compact(boost::json::object{{"file_path", "/home/dev/shop/src/orders.cpp"},
                                           {"content", code(rng, 40000) + "{{SECRET_7}}\n"}});
  for (std::size_t i = 0; i < input.size(); i += 100) {
    std::string data =
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)";
    json::write_string(data, input.substr(i, 100));
    sse += "event: content_block_delta\ndata: " + data + "}}\n\n";
  }
  sse +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"tool_use\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return sse;
}

void BM_StreamUnmask(benchmark::State& state) {
  const std::string sse = make_reply_stream(kMiB);
  const vault::Vault v = make_vault(1000);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0, nl; (nl = sse.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(std::string_view(sse).substr(pos, nl + 1 - pos));
  }
  std::string out;
  out.reserve(2 * sse.size());
  for (auto _ : state) {
    anthropic::SseUnmasker u;
    out.clear();
    for (std::string_view line : lines) anthropic::unmask_sse_line(u, v, line, out);
    anthropic::finish_sse_stream(u, v, "\n", true, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(sse.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sse.size()));
}
BENCHMARK(BM_StreamUnmask)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
