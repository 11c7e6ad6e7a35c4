/*
 * Tests for the local-model layer, from pure helpers up to whole jobs. Chunking, finding
 * acceptance, answer parsing, cache keys, the bounded cache and the permit gate are tested
 * directly. The Ollama client, scans and jobs run against a fixture that supplies an engine, a
 * fake transport and a fake clock. A scan goes through the gate and the result cache, and its
 * accepted findings land in the vault. A deep scan splits a document into chunks and asks the
 * model about each chunk until a time budget or a deadline runs out. Explanation jobs emit
 * "ai-explain" events and write to activity entries.
 */
#include "desktop/model/localai.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "json_text/json_write.hpp"
#include "core/placeholder.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"
#include "core/vault.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/local_model_fixture.hpp"

namespace mirq::model::localai {
namespace {

namespace json = boost::json;
using net::model_http::FailureKind;
using testing::FakeTransport;
using testing::LocalModelFixture;
using testing::ollama_reply;
using namespace std::chrono_literals;

// One set of folders is shared by every test in the file; the unusable-explanation test reads the
// log file from it.
const testing::PrivateFolders kFolders;

// Turns chunk_document's views into per-chunk lengths in Unicode scalars rather than bytes, so the
// cases below can state chunk sizes as character counts.
std::vector<std::size_t> chunk_chars(const std::string& text) {
  std::vector<std::size_t> out;
  for (std::string_view c : chunk_document(text)) out.push_back(mirq::utf8::scalar_count(c));
  return out;
}

// The cases show the cut rule: take 3500 characters, unless a line feed falls in the second half
// of that window. In that case the chunk ends just after the line feed. A feed at character 3000
// gives chunks of 3000 and 2000, while a feed at 1000 (first half) is ignored and gives 3500 and
// 1500. Empty text gives no chunk.
TEST(ChunkDocument, CutsAtThe3500thCharacterOrALineFeedInTheSecondHalf) {
  // Builds `size` copies of 'a' with the nth character (counted from 1) replaced by a line feed.
  auto with_lf_at = [](std::size_t size, std::size_t nth) {
    std::string s(size, 'a');
    s[nth - 1] = '\n';
    return s;
  };
  struct Case {
    std::string text;
    std::vector<std::size_t> chunks;
  };
  // clang-format off
  const Case cases[] = {
    {std::string(10000, 'a'),  {3500, 3500, 3000}},
    {with_lf_at(5000, 1000),   {3500, 1500}},  // the line feed lies in the first half
    {with_lf_at(5000, 3000),   {3000, 2000}},
    {std::string(3500, 'a'),   {3500}},
    {std::string(3501, 'a'),   {3500, 1}},
    {"",                       {}},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(chunk_chars(c.text), c.chunks) << c.text.size();

  // Characters, not bytes: a chunk of two-byte letters still ends on a character.
  std::string wide;
  // 3600 two-byte characters make 7200 bytes. The first chunk holds 3500 characters, which is 7000
  // bytes. The second chunk holds the last 100 characters and must still be valid UTF-8, which
  // shows that no character was split.
  for (int i = 0; i < 3600; ++i) wide += "\xC3\xA9";
  const auto chunks = chunk_document(wide);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 7000u);
  EXPECT_TRUE(mirq::utf8::is_valid(chunks[1]));
}

// Each case carries the number of the rule it exercises. The accepted values must come back
// trimmed and in input order, so this test checks ordering and trimming as well as which findings
// are accepted.
TEST(AcceptFindings, TheNineRulesInOrder) {
  const std::string chunk =
      "Call Alice Johnson at 12 Baker Street; host db-prod-07.corp; "
      "ticket acme-42-xyz; owner {{NAME_1}} and bob lowercase";
  struct Case {
    const char* kind;
    std::string value;
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
    {"name",   "Alice Johnson",        true},   // 1: kind upper-cased
    {" NAME ", "Alice Johnson ",       false},  // 9: same value again (trimmed)
    {"EMAIL",  "12 Baker Street",      false},  // 1: not one of the six kinds
    {"HOST",   "db-pr",                false},  // 2: five characters
    {"HOST",   "db-pro",               true},   // 2: six
    {"ID",     std::string(121, 'x'),  false},  // 2: too long
    {"ADDRESS","12 Baker\nStreet",     false},  // 3: line feed
    {"ID",     "{{NAME_1}}",           false},  // 4: braces
    {"SECRET", ";;;;;;",               false},  // 5: no letter or digit
    {"NAME",   "bob lowercase",        false},  // 6: no upper-case letter
    {"ID",     "bob lowercase",        true},   // 6 applies to NAME and ORG only
    {"ORG",    "Globex Corp",          false},  // 7: not in the text
    {"ID",     "NAME_1",               false},  // 8: only inside a placeholder
    {"ID",     "acme-42-xyz",          true},
  };
  // clang-format on
  std::vector<RawFinding> raw;
  // Expected values are the trimmed values of the accepted cases, in the same order as the raw
  // list.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    raw.push_back({c.kind, c.value});
    if (c.accepted) expected.push_back(std::string(mirq::unicode::trim_white_space(c.value)));
  }
  std::vector<std::string> got;
  for (const AiFinding& f : accept_findings(raw, chunk)) got.push_back(f.value);
  EXPECT_EQ(got, expected);
  // Shows the normalised kind and the human label attached to an accepted finding, here the NAME
  // kind with its label.
  EXPECT_EQ(accept_findings(raw, chunk)[0], (AiFinding{"NAME", "Alice Johnson", "Person name"}));
}

// All 40 values are distinct, appear in the chunk and are ten characters long, so every rule
// passes them and only the cap of 32 limits the result.
TEST(AcceptFindings, StopsAtThirtyTwo) {
  std::string chunk;
  std::vector<RawFinding> raw;
  for (int i = 0; i < 40; ++i) {
    // The values run from ident-1000 to ident-1039. Each is appended to the chunk with a trailing
    // space so that rule 7 (must occur in the text) holds for all of them.
    std::string v = "ident-" + std::to_string(1000 + i);
    chunk += v + " ";
    raw.push_back({"ID", v});
  }
  EXPECT_EQ(accept_findings(raw, chunk).size(), 32u);
}

// A usable answer is exactly one JSON object holding one "findings" array whose items each have a
// string kind and value. Extra fields at either level are tolerated. Leading prose, code fences, a
// duplicate key, a missing key or value, a lone surrogate escape and a top-level array are all
// rejected as unusable.
TEST(ParseScanAnswer, OnlyOneFindingsObjectIsUsable) {
  EXPECT_TRUE(parse_scan_answer(R"({"findings":[]})"));
  EXPECT_TRUE(parse_scan_answer(R"({"note":1,"findings":[{"kind":"ID","value":"x","n":2}]})"));
  const char* unusable[] = {
      R"(Sure! {"findings":[]})",
      "```json\n{\"findings\":[]}\n```",
      R"({"findings":[],"findings":[]})",
      R"({"other":[]})",
      R"({"findings":[{"kind":"ID"}]})",
      R"({"findings":[{"kind":"ID","value":"\ud800"}]})",
      R"([])",
  };
  for (const char* text : unusable) {
    auto r = parse_scan_answer(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error.kind, ScanError::Kind::unusable);
    EXPECT_TRUE(r.error.text.starts_with("not a findings object: ")) << r.error.text;
  }
  EXPECT_EQ(parse_scan_answer(R"({"findings":[],"findings":[]})").error.display(),
            "the local model's answer was unusable (not a findings object: duplicate field "
            "`findings` at line 1 column 25)");
}

// With the limit the test implies (256 entries), k0 to k255 fill the cache. Re-putting k0 changes
// its value but not its place, so k256 evicts k0 and k257 then evicts k1. The size stays 256
// throughout.
TEST(BoundedCache, EvictsTheOldestFirstKeyAndAReplacedKeyKeepsItsPlace) {
  engine::localai_state::BoundedCache<int> cache(engine::localai_state::kCacheLimit);
  for (int i = 0; i < 256; ++i) cache.put("k" + std::to_string(i), i);
  cache.put("k0", 100);  // replaced: still the oldest
  cache.put("k256", 256);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_EQ(cache.get("k1"), 1);
  cache.put("k257", 257);
  EXPECT_FALSE(cache.get("k1"));
  EXPECT_EQ(cache.get("k257"), 257);
}

// The key is the SHA-256 of the trimmed model, a NUL, the kind, a NUL and the text. For example,
// ("m", "scan", "t") hashes the 8 bytes "m\0scan\0t". The NUL separators keep different triples
// from joining into the same bytes.
TEST(CacheKey, ModelKindAndTextSeparated) {
  EXPECT_EQ(cache_key(" gemma3:4b ", "scan", "x"), cache_key("gemma3:4b", "scan", "x"));
  EXPECT_NE(cache_key("gemma3:4b", "scan", "x"), cache_key("gemma3:4b", "explain", "x"));
  EXPECT_EQ(cache_key("m", "scan", "t"), mirq::audit::sha256_hex(std::string("m\0scan\0t", 8)));
  // Texts that end inside, at and past the hash's 64-byte blocks, with bytes of every value.
  for (std::size_t n : {0, 1, 49, 50, 57, 113, 6000}) {
    std::string text;
    // Multiplying by 37, an odd number, walks through all 256 byte values every 256 steps. The
    // 6000-byte text therefore contains every possible byte, including NUL.
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(i * 37 % 256);
    EXPECT_EQ(cache_key("gemma3:4b", "explain", text),
              mirq::audit::sha256_hex(std::string("gemma3:4b\0explain\0", 18) + text))
        << n;
  }
}

// The gate has two permits, and both are taken before any waiter arrives. Each spin loop waits
// until the gate counts the new waiter, which fixes the queue order: the deadline waiter first,
// then w1, then w2.
TEST(Gate, GrantsInOrderOfWaitingAndAWaiterPastItsDeadlineLeaves) {
  auto clock = std::make_shared<testing::FakeClock>();
  engine::localai_state::Gate gate(clock, 2);
  engine::localai_state::Gate::Permit a = gate.acquire(std::nullopt);
  engine::localai_state::Gate::Permit b = gate.acquire(std::nullopt);
  ASSERT_TRUE(a && b);

  // This waiter has a deadline ten fake seconds away; the others wait without one.
  auto late =
      std::async(std::launch::async, [&] { return bool(gate.acquire(clock->now() + 10s)); });
  while (gate.waiting() < 1) std::this_thread::yield();
  std::promise<void> first_got;
  std::vector<int> order;
  std::mutex order_mutex;
  auto waiter = [&](int n) {
    engine::localai_state::Gate::Permit p = gate.acquire(std::nullopt);
    std::lock_guard lock(order_mutex);
    order.push_back(n);
  };
  std::thread w1(waiter, 1);
  while (gate.waiting() < 2) std::this_thread::yield();
  std::thread w2(waiter, 2);
  while (gate.waiting() < 3) std::this_thread::yield();

  clock->advance(11s);  // the first waiter's deadline passes: it leaves, the others stay
  // An empty permit is the gate's answer to a passed deadline, so the async task returns false.
  EXPECT_FALSE(late.get());
  EXPECT_EQ(gate.waiting(), 2u);
  // Releasing one permit must wake w1, which queued before w2. Joining w1 before releasing b means
  // its own permit goes back when its lambda returns.
  a.release();
  w1.join();
  b.release();
  w2.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Every permit, including those held inside the waiter lambdas, is returned when it is destroyed
  // or released.
  EXPECT_EQ(gate.in_use(), 0u);
}

// The config comes from the engine's policy. ask() sends one user message with a prediction limit
// of 512 through ollama_chat_body.
class OllamaClient : public ::testing::Test, public LocalModelFixture {
 protected:
  mirq::LocalAiConfig config() { return engine->policy()->localAi; }
  Outcome<std::string> ask() {
    json::array messages{json::object{{"role", "user"}, {"content", "hi"}}};
    return ollama_chat_body(state(), config(), messages, 512);
  }
};

TEST_F(OllamaClient, BodyUrlAndHeaders) {
  transport->set_handler([](const auto&) { return FakeTransport::reply(200, ollama_reply("ok")); });
  json::object body{{"model", "old"}, {"messages", json::array()}};
  auto r = ollama_chat(state(), body, "http://localhost:11434/", "  gemma3:4b ", 5s);
  ASSERT_TRUE(r);
  const auto req = transport->requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(req.body, R"({"model":"gemma3:4b","messages":[],"stream":false})");
  EXPECT_FALSE(req.use_proxy);
  EXPECT_EQ(req.connect_timeout, 2s);

  ASSERT_TRUE(ask());
  // When the body has no model key, ollama_chat_body's format, keep_alive and options fields come
  // first, and model and stream are appended after them.
  EXPECT_EQ(transport->requests().at(1).body,
            R"({"messages":[{"role":"user","content":"hi"}],"format":"json","keep_alive":"15m",)"
            R"("options":{"temperature":0,"num_predict":512},"model":"gemma3:4b","stream":false})");
}

TEST_F(OllamaClient, TimeoutIsClampedTo500MsAndTwoMinutes) {
  transport->set_handler([](const auto&) { return FakeTransport::reply(200, ollama_reply("ok")); });
  // The configured timeout becomes the total timeout clamped to the range 500 ms to 120000 ms.
  // Both 0 and 100 give 500, and 10,000,000 gives two minutes.
  for (auto [ms, want] : {std::pair{0ull, 500ll}, {100ull, 500ll}, {10'000'000ull, 120000ll}}) {
    mirq::LocalAiConfig c = config();
    c.timeoutMs = ms;
    ASSERT_TRUE(ollama_chat_body(state(), c, json::array(), 200));
    EXPECT_EQ(transport->requests().back().total_timeout->count(), want);
  }
}

// Each transport result maps to one ScanError. HTTP failures and transport faults are unreachable,
// and a JSON error field is preferred over the bare status. A 200 whose body is not JSON, or whose
// content is not a string, is unusable. A timeout has its own kind. The gate count shows the
// permit is returned on every failure path.
TEST_F(OllamaClient, BadAnswersGiveTheirScanErrorAndGiveThePermitBack) {
  using R = net::model_http::Result;
  struct Case {
    R result;
    ScanError want;
  };
  // An HTML body is not JSON, so a 500 reports only its status and a 200 reports "not JSON".
  const std::string big_html = "<html><body>Internal error</body></html>";
  // clang-format off
  const Case cases[] = {
    {FakeTransport::reply(500, big_html),
        ScanError::unreachable("Ollama refused the request: HTTP 500")},
    {FakeTransport::reply(404, R"({"error":"model 'x' not found"})"),
        ScanError::unreachable("Ollama refused the request: model 'x' not found")},
    {FakeTransport::reply(200, big_html), ScanError::unusable("not JSON")},
    {FakeTransport::reply(200, R"({"message":{"role":"assistant"}})"),
        ScanError::unusable("no message content")},
    {FakeTransport::reply(200, R"({"message":{"content":7}})"),
        ScanError::unusable("no message content")},
    {FakeTransport::fail(FailureKind::connect, "Connection refused"),
        ScanError::unreachable("Ollama is not reachable at http://127.0.0.1:11434 (Connection refused)")},
    {FakeTransport::fail(FailureKind::read, "connection closed mid-body"),
        ScanError::unreachable("Ollama's answer broke off (connection closed mid-body)")},
    {FakeTransport::fail(FailureKind::read, "reply longer than 67108864 bytes"),
        ScanError::unreachable("Ollama's answer broke off (reply longer than 67108864 bytes)")},
    {FakeTransport::fail(FailureKind::timeout, "timed out"), ScanError::timeout()},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Capturing the case by reference is sound here because ask() runs synchronously within the
    // loop iteration.
    transport->set_handler([&](const auto&) { return c.result; });
    auto r = ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, c.want) << c.want.display();
    EXPECT_EQ(state().gate.in_use(), 0u);
  }
  EXPECT_EQ(ScanError::unusable("no message content").display(),
            "the local model's answer was unusable (no message content)");
}

// Only loopback endpoints are allowed. Any other endpoint is a configuration error raised before a
// request is built. probe_status reports the same text, with endpointOk false and no hint, and the
// transport still sees nothing.
TEST_F(OllamaClient, AnEndpointOffThisMachineSendsNothing) {
  mirq::LocalAiConfig c = config();
  c.endpoint = "http://192.168.1.20:11434";
  auto r = ollama_chat_body(state(), c, json::array(), 200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error.kind, ScanError::Kind::configuration);
  EXPECT_EQ(r.error.text,
            "Local AI endpoint must be http://127.0.0.1, http://localhost or http://[::1] (got "
            "\"http://192.168.1.20:11434\").");
  EXPECT_EQ(transport->count(), 0u);

  LocalAiStatus st = probe_status(state(), c);
  EXPECT_FALSE(st.endpointOk);
  EXPECT_FALSE(st.reachable);
  EXPECT_EQ(st.error, r.error.text);
  EXPECT_FALSE(st.hint);
  EXPECT_EQ(transport->count(), 0u);

  c = config();
  // An invalid model name is reported by probe_status even though the endpoint passes its check.
  c.model = "bad model!";
  st = probe_status(state(), c);
  EXPECT_TRUE(st.endpointOk);
  EXPECT_EQ(st.error, "\"bad model!\" is not a valid Ollama model name (e.g. gemma3:4b).");
}

// The probe reads the tags list. Entries without a name are skipped. The trimmed bare name
// "gemma3" counts as present when a ":latest" tag of it exists.
TEST_F(OllamaClient, ProbeStatus) {
  auto probe = [&](std::string model, net::model_http::Result r) {
    transport->set_handler([r](const auto&) { return r; });
    mirq::LocalAiConfig c = config();
    c.model = std::move(model);
    return probe_status(state(), c);
  };
  const auto tags = FakeTransport::reply(
      200, R"({"models":[{"name":"gemma3:latest"},{"size":1},{"name":"llama3:8b"}]})");
  LocalAiStatus st = probe(" gemma3 ", tags);
  EXPECT_TRUE(st.reachable && st.modelPresent);
  EXPECT_EQ(st.model, "gemma3");
  EXPECT_EQ(st.models, (std::vector<std::string>{"gemma3:latest", "llama3:8b"}));
  EXPECT_FALSE(st.error);
  EXPECT_EQ(transport->requests().back().url, "http://127.0.0.1:11434/api/tags");
  // The probe uses the tags URL with a fixed 3 s total timeout, independent of the configured chat
  // timeout.
  EXPECT_EQ(*transport->requests().back().total_timeout, 3s);

  st = probe("gemma3:4b", tags);
  EXPECT_FALSE(st.modelPresent);
  EXPECT_EQ(st.error, "The model gemma3:4b is not installed.");
  EXPECT_EQ(st.hint, "ollama pull gemma3:4b");

  // An empty object still means Ollama answered, so reachable is true and the model list is empty.
  st = probe("gemma3:4b", FakeTransport::reply(200, "{}"));
  EXPECT_TRUE(st.reachable);
  EXPECT_TRUE(st.models.empty());
  EXPECT_EQ(st.error, "The model gemma3:4b is not installed.");

  st = probe("gemma3:4b", FakeTransport::fail(FailureKind::timeout, "timed out"));
  EXPECT_EQ(st.error, "Ollama at http://127.0.0.1:11434 did not answer.");
  EXPECT_EQ(st.hint, "Is Ollama running? Start it, then press Refresh.");

  // Any non-success HTTP status from the probe counts as unreachable and gets the install hint. A
  // timeout instead gets the "is it running" hint.
  st = probe("gemma3:4b", FakeTransport::reply(500, "oops"));
  EXPECT_FALSE(st.reachable);
  EXPECT_EQ(st.error, "Ollama is not reachable at http://127.0.0.1:11434 (HTTP 500).");
  EXPECT_EQ(st.hint, "Install Ollama from ollama.com and start it, then press Refresh.");
  // The serialised status includes "enabled" from the config, which is false in this fixture.
  EXPECT_EQ(json::serialize(status_to_json(st)),
            R"({"enabled":false,"endpoint":"http://127.0.0.1:11434","model":"gemma3:4b",)"
            R"("endpointOk":true,"reachable":false,"modelPresent":false,"models":[],)"
            R"("error":"Ollama is not reachable at http://127.0.0.1:11434 (HTTP 500).",)"
            R"("hint":"Install Ollama from ollama.com and start it, then press Refresh."})");
}

// Pins the fixed prompts' byte sizes, so any edit to their wording shows up here.
TEST(FixedTexts, PromptLengths) {
  EXPECT_EQ(SCANNER_PROMPT.size(), 488u);
  EXPECT_TRUE(SCANNER_PROMPT.starts_with("Privacy scanner."));
  EXPECT_EQ(EXPLAINER_PROMPT.size(), 628u);
}

// ---- scans with an engine ----

class Scan : public ::testing::Test, public LocalModelFixture {
 protected:
  // Each model request may take 20 s. The deep-scan tests below rely on this figure.
  Scan() : LocalModelFixture(testing::policy_with_timeout(20000)) {}
  // Answers each scan with findings for the values of `names` that the request shows.
  void answer_with(std::vector<std::string> names, std::chrono::nanoseconds delay = {}) {
    // Returns a NAME finding for each listed name that appears in the request body. Once a value
    // has been masked it no longer appears, so it is no longer found. The delay advances the fake
    // clock before the reply.
    transport->set_handler([this, names, delay](const net::model_http::Request& req) {
      json::array findings;
      for (const std::string& n : names) {
        if (req.body.find(n) != std::string::npos) {
          findings.push_back(json::object{{"kind", "NAME"}, {"value", n}});
        }
      }
      const std::string content = mirq::json::to_compact(json::object{{"findings", findings}});
      return FakeTransport::after(*clock, delay, req,
                                  FakeTransport::reply(200, ollama_reply(content)));
    });
  }
  // Reads the sources of all vault entries under the vault's own mutex. Values learned from the
  // model are recorded with the source "local-ai".
  std::vector<std::string> vault_sources() {
    std::lock_guard lock(engine->vault->mutex);
    std::vector<std::string> out;
    for (const auto& e : engine->vault->vault.entries) out.push_back(e.source);
    return out;
  }
};

// First scan: one request, and the name becomes NAME_1 in the vault. Second scan: the name is
// masked first, so the text differs, the cache misses and a second request finds nothing. Third
// scan: the masked text repeats and is answered from the cache.
TEST_F(Scan, LearnsWhatTheModelFindsAndAnswersRepeatsFromTheCache) {
  answer_with({"Alice Johnson"});
  const std::string text = "Please email the contract to Alice Johnson by Friday.";
  auto r = scan_and_learn(*engine, text, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->keys, (std::vector<std::string>{"NAME_1"}));
  EXPECT_EQ(r.value->labels, (std::vector<std::string>{"Person name"}));
  EXPECT_EQ(r.value->new_keys, r.value->keys);
  EXPECT_EQ(r.value->count, 1u);
  EXPECT_EQ(vault_sources(), (std::vector<std::string>{"local-ai"}));

  // The same text again: the model is not asked, the value is masked before the scan, and the
  // report finds nothing new.
  auto again = scan_and_learn(*engine, text, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(transport->count(), 2u);  // the masked text differs now, so one more request
  auto third = scan_and_learn(*engine, text, false);
  ASSERT_TRUE(third);
  // The third scan hits the cache, so the request count is unchanged.
  EXPECT_EQ(transport->count(), 2u);
}

// Text that is too short after trimming skips the model completely: no request, no findings and
// zero time.
TEST_F(Scan, AShortTextAsksNothing) {
  answer_with({});
  auto r = scan_and_learn(*engine, "  hi  ", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->count, 0u);
  EXPECT_EQ(r.value->ms, 0u);
  EXPECT_EQ(transport->count(), 0u);
}

// The hostile answer contains four kinds of findings. A 10240-character name breaks the length
// limit. A value with an embedded NUL does not occur in the text. A thousand copies of one ORG
// value collapse into one key by the duplicate rule. Only the first name and that ORG reach the
// vault, and the permit still comes back.
TEST_F(Scan, OnlyAcceptedFindingsReachTheVaultFromHostileAnswers) {
  std::string text = "Meeting notes: Carol Danvers met Bruce Banner at Stark Industries.";
  json::array findings;
  findings.push_back(json::object{{"kind", "NAME"}, {"value", "Carol Danvers"}});
  findings.push_back(json::object{{"kind", "NAME"}, {"value", std::string(10240, 'A')}});
  findings.push_back(json::object{{"kind", "NAME"}, {"value", std::string("Bruce\0Banner", 12)}});
  for (int i = 0; i < 1000; ++i) {
    findings.push_back(json::object{{"kind", "ORG"}, {"value", "Stark Industries"}});
  }
  const std::string content = mirq::json::to_compact(json::object{{"findings", findings}});
  transport->set_handler(
      [&](const auto&) { return FakeTransport::reply(200, ollama_reply(content)); });
  auto r = scan_and_learn(*engine, text, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->keys, (std::vector<std::string>{"NAME_1", "ORG_1"}));
  EXPECT_EQ(state().gate.in_use(), 0u);
}

// An exclusive scan records its text as in flight. The handler blocks the first scan inside the
// transport, so the identical second scan finds the key and fails as busy. Releasing the first
// scan lets it succeed and clears the set.
TEST_F(Scan, AnExclusiveScanOfATextInFlightIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  transport->set_handler([&](const auto&) {
    entered = true;
    released.wait();
    return FakeTransport::reply(200, ollama_reply(R"({"findings":[]})"));
  });
  const std::string text = "A prompt long enough to be scanned";
  auto first = std::async(std::launch::async, [&] { return scan_and_learn(*engine, text, true); });
  while (!entered) std::this_thread::yield();
  auto second = scan_and_learn(*engine, text, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error.display(), "already scanning this text");
  release.set_value();
  EXPECT_TRUE(first.get());
  std::lock_guard lock(state().in_flight_mutex);
  EXPECT_TRUE(state().scans_in_flight.empty());
}

// The key is removed on the failure path too, here an unusable HTML answer.
TEST_F(Scan, AFailedExclusiveScanLeavesNoKeyInFlight) {
  transport->set_handler([](const auto&) { return FakeTransport::reply(200, "<html>"); });
  EXPECT_FALSE(scan_and_learn(*engine, "A prompt long enough to be scanned", true));
  std::lock_guard lock(state().in_flight_mutex);
  EXPECT_TRUE(state().scans_in_flight.empty());
}

// Three scans of different texts, so neither the cache nor the exclusivity check can merge them.
// The handler holds each request until go is set. Once two requests are held and one scan waits at
// the gate, only two requests exist. The transport's peak concurrency confirms the gate's limit of
// two.
TEST_F(Scan, ThreeScansAtOnceNeverPutMoreThanTwoInFlight) {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool go = false;
  transport->set_handler([&](const auto&) {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return FakeTransport::reply(200, ollama_reply(R"({"findings":[]})"));
  });
  std::vector<std::future<Outcome<LearnReport>>> scans;
  for (int i = 0; i < 3; ++i) {
    scans.push_back(std::async(std::launch::async, [&, i] {
      return scan_and_learn(*engine, "prompt number " + std::to_string(i) + " to scan", false);
    }));
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting == 2; });
  }
  while (state().gate.waiting() < 1) std::this_thread::yield();
  EXPECT_EQ(transport->count(), 2u);  // the third waits for a permit
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  for (auto& s : scans) EXPECT_TRUE(s.get());
  EXPECT_EQ(transport->max_in_flight(), 2);
}

// Each piece is 3499 letters plus a line feed, so the feed is the 3500th character. chunk_document
// therefore returns exactly four 3500-character chunks.
std::string four_chunks() {
  std::string doc;
  for (int i = 0; i < 4; ++i) doc += std::string(3499, 'a' + i) + "\n";
  return doc;
}

// With a budget of 60 s, each request's total timeout is the smaller of the 20 s request limit and
// the time left. The fourth request gets 3 s, times out at 60 s and is not counted as covered.
TEST_F(Scan, DeepScanStopsAtItsBudgetOnTheFakeClock) {
  answer_with({}, 19s);  // 0, 19, 38 s; the fourth starts at 57 s with 3 s left and is cut off
  const auto start = clock->now();
  DeepScanReport r = deep_scan(*engine, four_chunks());
  EXPECT_EQ(r.note,
            "AI deep scan covered 3 of 4 parts of this document (time limit); the rest has "
            "deterministic masking only.");
  EXPECT_EQ(clock->now() - start, 60s);
  EXPECT_EQ(r.report.ms, 60000u);
  EXPECT_EQ(transport->count(), 4u);
  EXPECT_EQ(*transport->requests().back().total_timeout, 3s);
}

// Chunks start at 0 s and 15 s and finish by 30 s. The third starts with 10 s left and is cut off
// at 40 s, so two of four are covered.
TEST_F(Scan, DeepScanWithADeadlineAnswersByIt) {
  // 20 s a request, 15 s a chunk, four chunks, 40 s left: two chunks, the third is cut off.
  answer_with({}, 15s);
  const auto start = clock->now();
  DeepScanReport r = deep_scan(*engine, four_chunks(), start + 40s);
  EXPECT_EQ(r.note,
            "AI deep scan covered 2 of 4 parts of this document (time limit); the rest has "
            "deterministic masking only.");
  EXPECT_EQ(clock->now() - start, 40s);
}

TEST_F(Scan, DeepScanKeepsWhatEarlierChunksFoundWhenTheModelFails) {
  // The text before the feed exceeds 3500 characters, so the first chunk is the first 3500
  // characters, name included, and the second chunk is the remainder.
  std::string doc = "Ping Alice Johnson today." + std::string(3500, ' ') + "\nsecond part text";
  int n = 0;
  transport->set_handler([&](const auto&) {
    if (n++ == 0) {
      return FakeTransport::reply(
          200, ollama_reply(R"({"findings":[{"kind":"NAME","value":"Alice Johnson"}]})"));
    }
    return FakeTransport::reply(500, "<html>busy</html>");
  });
  DeepScanReport r = deep_scan(*engine, doc);
  EXPECT_EQ(r.note,
            "AI deep scan stopped: Ollama refused the request: HTTP 500. Deterministic masking "
            "still applied.");
  // The model fails on the second chunk. The deep scan stops with the refusal text but keeps the
  // key learned from the first chunk.
  EXPECT_EQ(r.report.keys, (std::vector<std::string>{"NAME_1"}));
}

TEST_F(Scan, ScanMessages) {
  // A 6001-character text is cut to 5999 characters plus the three-byte marker, placed between the
  // TEXT markers. The first message is the system prompt.
  json::array m = scan_messages(std::string(6001, 'x'));
  const std::string user(m[1].as_object().at("content").as_string());
  EXPECT_EQ(user, "Scan the text between the markers.\n<<<TEXT\n" + std::string(5999, 'x') +
                      "\xE2\x80\xA6\nTEXT>>>");
  EXPECT_EQ(m[0].as_object().at("role"), "system");
}

// ---- explanations ----

TEST(AcceptExplanation, CleansChecksAndCuts) {
  // Wraps text as the {"explanation": ...} object the explainer must return.
  auto wrap = [](std::string s) {
    return mirq::json::to_compact(json::object{{"explanation", s}});
  };
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  };
  // 500 characters are cut to 319 plus the marker, 320 in all. The cases also show that reassuring
  // words are rejected in any case, fewer than 8 characters is too short, control and white-space
  // runs collapse to single spaces, and white space around the JSON is ignored.
  const std::string long_text(500, 'w');
  // clang-format off
  const Case cases[] = {
    {wrap("It deletes your project folder."),     "It deletes your project folder."},
    {wrap("This Is Safe to run."),                std::nullopt},
    {wrap("Don't worry, it's SAFE."),             std::nullopt},
    {wrap("Benign."),                             std::nullopt},
    {wrap("12345678"),                            "12345678"},
    {wrap("1234567"),                             std::nullopt},
    {wrap("Line one.\nLine\t\ttwo."),             "Line one. Line two."},
    {wrap("  Bell\x07 and\xC2\x85next  "),        "Bell and next"},
    {wrap(long_text),                             std::string(319, 'w') + "\xE2\x80\xA6"},
    {"not json",                                  std::nullopt},
    {R"({"text":"It deletes files."})",           std::nullopt},
    {"  " + wrap("Removes the folder.") + "\n",   "Removes the folder."},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(accept_explanation(c.answer), c.want) << c.answer;
}

// The default of seven reasons is one more than facts_text keeps.
engine::localai_job::ExplainJob sample_job(int reasons = 7) {
  engine::localai_job::ExplainJob job;
  job.tool = "Bash";
  job.action = "rm -rf ~/project";
  job.decision = "ask";
  job.tier = "high";
  job.headline = "Deletes a folder recursively";
  for (int i = 1; i <= reasons; ++i) job.reasons.push_back("reason " + std::to_string(i));
  job.request_id = "r-1";
  job.activity_id = "a-1";
  return job;
}

// A 150-character tool name becomes 99 characters plus the marker. The field lines follow a fixed
// order, and only the first six reasons are kept.
TEST(FactsText, TemplateCutsAndSixReasons) {
  engine::localai_job::ExplainJob job = sample_job();
  job.tool = std::string(150, 't');
  const std::string facts = facts_text(job);
  EXPECT_EQ(facts, "Tool: " + std::string(99, 't') +
                       "\xE2\x80\xA6\nAction: rm -rf ~/project\nMirq's decision: ask\nRisk tier: "
                       "high\nMirq's headline: Deletes a folder recursively\nReason: reason 1\n"
                       "Reason: reason 2\nReason: reason 3\nReason: reason 4\nReason: reason 5\n"
                       "Reason: reason 6");
}

class Jobs : public ::testing::Test, public LocalModelFixture {};

// Both runs emit an ai-explain event, but the second is served from the cache, so only one request
// is made. The text is also stored on the matching activity entry.
TEST_F(Jobs, AnExplanationReachesTheEntryAndThePagesAndIsCached) {
  stores::activity::ActivityEntry entry;
  entry.id = "a-1";
  entry.event = "PreToolUse";
  stores::auditlog::push_activity(audit, {}, entry);
  transport->set_handler([](const auto&) {
    return FakeTransport::reply(
        200, ollama_reply(R"({"explanation":"It deletes the folder project in your home."})"));
  });
  run_local_ai_job(app, sample_job());
  run_local_ai_job(app, sample_job());
  EXPECT_EQ(transport->count(), 1u);
  auto events = events_named("ai-explain");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::serialize(events[0].payload),
            R"({"requestId":"r-1","activityId":"a-1",)"
            R"("text":"It deletes the folder project in your home.","model":"gemma3:4b"})");
  auto recent = stores::auditlog::recent_activity(audit, 1);
  EXPECT_EQ(recent.at(0).aiExplanation, "It deletes the folder project in your home.");

  // An entry that left the feed: the event still goes out.
  engine::localai_job::ExplainJob gone = sample_job(1);
  gone.activity_id = "a-404";
  // The activity id matches no stored entry, yet the event is still emitted.
  run_local_ai_job(app, gone);
  EXPECT_EQ(events_named("ai-explain").size(), 3u);
}

TEST_F(Jobs, AnUnusableExplanationIsLoggedAndSendsNothing) {
  transport->set_handler([](const auto&) {
    return FakeTransport::reply(200, ollama_reply(R"({"explanation":"It Is Safe to run."})"));
  });
  // An answer that fails accept_explanation emits no event and only writes a log line.
  run_local_ai_job(app, sample_job());
  EXPECT_TRUE(events_named("ai-explain").empty());
  const std::string log = testing::read_file(kFolders.dir.str("data/mirq.log"));
  EXPECT_NE(log.find("local AI: no explanation (unusable answer)"), std::string::npos);
}

TEST_F(Jobs, AScanJobRecordsWhatItAdded) {
  transport->set_handler([](const auto&) {
    return FakeTransport::reply(
        200, ollama_reply(R"({"findings":[{"kind":"NAME","value":"Alice Johnson"}]})"));
  });
  // A scan job takes the text and a session id. The activity entry it writes names the new
  // placeholder keys and carries that session id.
  run_local_ai_job(app, engine::localai_job::ScanJob{"Send it to Alice Johnson please", "s-1"});
  auto recent = stores::auditlog::recent_activity(audit, 1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].summary, "Local AI found 1 new value to mask: {{NAME_1}}");
  EXPECT_EQ(recent[0].tool, "hook");
  EXPECT_EQ(recent[0].sessionId, "s-1");
}

}  // namespace
}  // namespace mirq::model::localai
