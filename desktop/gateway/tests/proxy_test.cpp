// The gateway's request handling: admission, paths, headers, the masking job under a real
// engine's vault, the local model's prompt scans against a scripted model, the rehydration of
// streamed and whole replies, and a connection's idle limit.
#include "desktop/gateway/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "core/detect.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "json_text/json_write.hpp"

namespace {

namespace json = boost::json;
using namespace mirq;

constexpr std::string_view kKey =
    "sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-"
    "Z9yX8wVu";
constexpr std::string_view kMail = "jane.doe@acme-mail.net";

const mirq::testing::PrivateFolders kFolders;

TEST(ProxyAdmission, LoopbackPeers) {
  namespace ip = boost::asio::ip;
  EXPECT_TRUE(gateway::proxy::is_loopback(ip::make_address("127.1.2.3")));
  EXPECT_TRUE(gateway::proxy::is_loopback(ip::make_address("::1")));
  EXPECT_FALSE(gateway::proxy::is_loopback(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(gateway::proxy::is_loopback(ip::make_address("10.0.0.1")));
  EXPECT_FALSE(gateway::proxy::is_loopback(ip::make_address("::2")));
}

TEST(ProxyAdmission, PathToken) {
  const std::string token(64, 'a');
  const std::string upper = "A" + token.substr(1);
  EXPECT_EQ(gateway::proxy::strip_token("/t/" + token + "/v1/messages", token), "/v1/messages");
  EXPECT_EQ(gateway::proxy::strip_token("/t/" + token, token), "");
  EXPECT_FALSE(gateway::proxy::strip_token("/T/" + token + "/v1/messages", token));
  EXPECT_FALSE(gateway::proxy::strip_token("/t/" + upper + "/v1/messages", token));
  EXPECT_FALSE(gateway::proxy::strip_token("/t/" + token.substr(1) + "/v1", token));
  EXPECT_FALSE(gateway::proxy::strip_token("/t/" + token + "a", token));
  EXPECT_FALSE(gateway::proxy::strip_token("/t", token));
  EXPECT_FALSE(gateway::proxy::strip_token("", token));
}

TEST(ProxyPaths, Normalisation) {
  struct Case {
    std::string_view rest, normalized;
  };
  const Case cases[] = {
      {"/V1//./Messages", "/v1/messages"},
      {"/v1/x/../messages", "/v1/messages"},
      {"/v1/messages/", "/v1/messages"},
      {"/v1%2Fmessages", "/v1/messages"},
      {"/v1%2fmessages/count_tokens", "/v1/messages/count_tokens"},
      {"/../../v1/messages", "/v1/messages"},
      {"", "/"},
      {"/%zz/%4", "/%zz/%4"},
      {"/a%00b", std::string_view("/a\0b", 4)},
      {"/%ff", "/\xef\xbf\xbd"},
      {"/\xc3", "/\xef\xbf\xbd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway::proxy::normalize_path(c.rest), c.normalized) << c.rest;
  EXPECT_TRUE(gateway::proxy::is_inspected("POST", "/v1/messages"));
  EXPECT_TRUE(gateway::proxy::is_inspected("POST", "/v1/messages/count_tokens"));
  EXPECT_FALSE(gateway::proxy::is_inspected("GET", "/v1/messages"));
  EXPECT_FALSE(gateway::proxy::is_inspected("POST", "/v1/messages/batches"));
}

TEST(ProxyHeaders, EndToEndCopy) {
  const net::http::Headers in = {{"Host", "127.0.0.1"},
                                 {"Connection", "keep-alive, X-Debug"},
                                 {"Keep-Alive", "timeout=5"},
                                 {"X-Debug", "1"},
                                 {"Content-Length", "12"},
                                 {"Accept-Encoding", "gzip"},
                                 {"x-api-key", "k"},
                                 {"anthropic-beta", "a"},
                                 {"anthropic-beta", "b"},
                                 {"TE", "trailers"},
                                 {"Transfer-Encoding", "chunked"}};
  const net::http::Headers out = gateway::proxy::upstream_headers(in);
  const net::http::Headers want = {{"x-api-key", "k"},
                                   {"anthropic-beta", "a"},
                                   {"anthropic-beta", "b"},
                                   {"accept-encoding", "identity"}};
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, want[i].name);
    EXPECT_EQ(out[i].value, want[i].value);
  }
}

TEST(ProxyHeaders, ContentEncoding) {
  struct Case {
    std::optional<std::string> value;
    bool encoded;
  };
  const Case cases[] = {{std::nullopt, false},   {"gzip", true}, {" Identity ", false},
                        {"identity", false},     {"", true},     {"br\x01", false},
                        {"identity, gzip", true}};
  for (const Case& c : cases) {
    net::http::Headers h = {{"content-type", "application/json"}};
    if (c.value) h.push_back({"Content-Encoding", *c.value});
    EXPECT_EQ(gateway::proxy::is_content_encoded(h), c.encoded) << c.value.value_or("(absent)");
  }
}

TEST(ProxyHeaders, SessionAndErrorBody) {
  EXPECT_EQ(gateway::proxy::session_id({{"X-Claude-Code-Session-Id", "abc\tdef"}}), "abc\tdef");
  EXPECT_EQ(gateway::proxy::session_id({{"x-claude-code-session-id", ""}}), "");
  EXPECT_FALSE(gateway::proxy::session_id({{"x-claude-code-session-id", "a\x7f"}}));
  EXPECT_FALSE(gateway::proxy::session_id({}));
  EXPECT_EQ(gateway::proxy::error_body("permission_error", "Mirq gateway: loopback clients only"),
            R"({"type":"error","error":{"type":"permission_error",)"
            R"("message":"Mirq gateway: loopback clients only"}})");
}

class MaskJob : public ::testing::Test {
 protected:
  MaskJob() {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.detector = std::make_shared<const mirq::detect::Detector>(
        mirq::detect::build_detector(init.policy.privacy.detector));
    init.home = "/nonexistent-home";
    gateway::OwnedSource owned;
    owned.engine = std::make_shared<engine::Engine>(std::move(init));
    owned.trace = false;
    source = owned;
  }

  gateway::proxy::MaskedRequest mask(const json::value& body) {
    const std::string text = mirq::json::to_compact(body);
    std::optional<gateway::proxy::MaskedRequest> m =
        gateway::proxy::mask_request_body(source, text, true, 1000);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  static json::value parsed(const gateway::proxy::MaskedRequest& m) { return json::parse(m.body); }

  gateway::EngineSource source;
};

TEST_F(MaskJob, MasksUnderTheEnginesVault) {
  const json::value body = {
      {"messages", json::array{json::object{{"role", "user"}, {"content", std::string(kKey)}}}}};
  const gateway::proxy::MaskedRequest m = mask(body);
  EXPECT_EQ(parsed(m).at("messages").at(0).at("content"), "{{API_KEY_1}}");
  ASSERT_TRUE(m.event && m.vault_copy);
  EXPECT_EQ(m.event->keys, (std::vector<std::string>{"API_KEY_1"}));
  EXPECT_TRUE(m.received_sha256.empty());  // no receipt outside the desktop
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  {
    std::lock_guard lock(engine->vault->mutex);
    EXPECT_EQ(engine->vault->vault.entries, m.vault_copy->entries);
  }
  // The next request finds the stored value.
  EXPECT_EQ(parsed(mask(body)).at("messages").at(0).at("content"), "{{API_KEY_1}}");
}

// The run time's masking never waits for the vault: while another holder has its lock it does
// nothing at all; once the lock is free it masks as the blocking job does and lets the lock go.
TEST_F(MaskJob, IfFreeLeavesAHeldVaultAlone) {
  const json::value body = {
      {"messages", json::array{json::object{{"role", "user"}, {"content", std::string(kKey)}}}}};
  const std::string text = mirq::json::to_compact(body);
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard lock(engine->vault->mutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto busy =
      gateway::proxy::mask_request_body(source, text, false, 1, gateway::proxy::VaultWait::if_free);
  release.set_value();
  holder.join();
  EXPECT_TRUE(std::holds_alternative<gateway::proxy::VaultBusy>(busy));
  {
    std::lock_guard lock(engine->vault->mutex);
    EXPECT_TRUE(engine->vault->vault.entries.empty());
  }

  auto done =
      gateway::proxy::mask_request_body(source, text, false, 1, gateway::proxy::VaultWait::if_free);
  auto* masked = std::get_if<std::optional<gateway::proxy::MaskedRequest>>(&done);
  ASSERT_TRUE(masked && *masked);
  EXPECT_EQ(parsed(**masked).at("messages").at(0).at("content"), "{{API_KEY_1}}");
  ASSERT_TRUE(engine->vault->mutex.try_lock());
  EXPECT_EQ(engine->vault->vault.entries, (*masked)->vault_copy->entries);
  engine->vault->mutex.unlock();
}

// The detector is read before the vault is locked, so a request waiting for a detector being
// swapped holds no vault meanwhile.
TEST_F(MaskJob, TheDetectorBeforeTheVault) {
  const std::string text = mirq::json::to_compact(json::value{
      {"messages", json::array{json::object{{"role", "user"}, {"content", std::string(kKey)}}}}});
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  std::unique_lock swapping(engine->detector_mutex_for_tests());
  auto job = std::async(std::launch::async, [&] {
    return gateway::proxy::mask_request_body(source, text, false, 1,
                                             gateway::proxy::VaultWait::if_free);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to reach either lock
  const bool vault_free = engine->vault->mutex.try_lock();
  if (vault_free) engine->vault->mutex.unlock();
  swapping.unlock();
  EXPECT_TRUE(vault_free);
  auto done = job.get();
  auto* masked = std::get_if<std::optional<gateway::proxy::MaskedRequest>>(&done);
  ASSERT_TRUE(masked && *masked);
  EXPECT_EQ(parsed(**masked).at("messages").at(0).at("content"), "{{API_KEY_1}}");
}

TEST_F(MaskJob, NotJsonAndEmptyBodies) {
  auto m = gateway::proxy::mask_request_body(source, "hello", false, 1);
  ASSERT_TRUE(m && m->not_json);
  EXPECT_FALSE(m->vault_copy);
  auto e = gateway::proxy::mask_request_body(source, "", false, 1);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->not_json);
  EXPECT_EQ(e->body, "");
  EXPECT_FALSE(gateway::proxy::mask_request_body(gateway::DesktopSource{}, "{}", false, 1));
}

// What a command prints of a stored value (`printf %s {{PASSWORD_1}} | base64`, `| xxd -p`,
// `| rev`) goes upstream as the value's own placeholder, on the user's side and in the
// assistant's turns; short values and ordinary words stay as they are.
TEST_F(MaskJob, EncodedAndReversedFormsGoAsTheValuesPlaceholder) {
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  {
    std::lock_guard lock(engine->vault->mutex);
    vault::Vault& v = engine->vault->vault;
    using vault::Category;
    ASSERT_EQ(vault::assign_placeholder(v, "hunter2?>?>?>~xy", "PASSWORD", "Password",
                                        Category::secret, std::nullopt, "test", 1),
              "PASSWORD_1");
    ASSERT_TRUE(vault::assign_placeholder(v, "Acme5", "TERM", "Term", Category::custom,
                                          std::nullopt, "test", 1));
    ASSERT_TRUE(vault::assign_placeholder(v, "reward", "TERM", "Term", Category::custom,
                                          std::nullopt, "test", 1));
  }
  struct Case {
    std::string_view text;
    std::string_view sent;
  };
  const Case cases[] = {
      {"aHVudGVyMj8+Pz4/Pn54eQ==", "{{PASSWORD_1}}"},  // Base64
      {"aHVudGVyMj8+Pz4/Pn54eQ", "{{PASSWORD_1}}"},    // without padding
      {"aHVudGVyMj8-Pz4_Pn54eQ==", "{{PASSWORD_1}}"},  // URL-safe
      {"aHVudGVyMj8-Pz4_Pn54eQ", "{{PASSWORD_1}}"},
      {"68756e746572323f3e3f3e3f3e7e7879", "{{PASSWORD_1}}"},
      {"68756E746572323F3E3F3E3F3E7E7879", "{{PASSWORD_1}}"},
      {"hunter2%3F%3E%3F%3E%3F%3E~xy", "{{PASSWORD_1}}"},
      {"yx~>?>?>?2retnuh", "{{PASSWORD_1}}"},
      // Cut into lines as `base64` and `xxd -p` print long values; a reversal is not.
      {"aHVudGVyMj8+Pz4/\nPn54eQ==\n", "{{PASSWORD_1}}\n"},
      {"68756e746572323f3e3f\r\n3e3f3e7e7879", "{{PASSWORD_1}}"},
      {"yx~>?>?>\n?2retnuh", "yx~>?>?>\n?2retnuh"},
      // Found before the detector, which would take this for a new password.
      {"password=68756e746572323f3e3f3e3f3e7e7879", "password={{PASSWORD_1}}"},
      // Inside a command's output, next to the placeholder the command was written with.
      {"$ printf %s {{PASSWORD_1}} | base64\naHVudGVyMj8+Pz4/Pn54eQ==\n$ echo done",
       "$ printf %s {{PASSWORD_1}} | base64\n{{PASSWORD_1}}\n$ echo done"},
      // Five characters have no forms; a word's reversal is another word.
      {"QWNtZTU= 5emcA 41636d6535", "QWNtZTU= 5emcA 41636d6535"},
      {"the drawer sticks", "the drawer sticks"},
  };
  json::array messages;
  for (const Case& c : cases) {
    messages.push_back(json::object{{"role", "user"}, {"content", c.text}});
  }
  messages.push_back(json::object{
      {"role", "assistant"},
      {"content",
       json::array{json::object{{"type", "tool_use"},
                                {"name", "Bash"},
                                {"input", {{"command", "echo yx~>?>?>?2retnuh | rev"}}}}}}});
  const gateway::proxy::MaskedRequest m = mask(json::object{{"messages", messages}});
  const json::value sent = parsed(m);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sent.at("messages").at(i).at("content"), json::value(cases[i].sent)) << cases[i].text;
  }
  EXPECT_EQ(sent.at("messages").at(std::size(cases)).at("content").at(0).at("input").at("command"),
            "echo {{PASSWORD_1}} | rev");
  EXPECT_EQ(m.summary.count, 12u);
  EXPECT_EQ(m.summary.keys, (std::vector<std::string>{"PASSWORD_1"}));
  EXPECT_TRUE(m.summary.newKeys.empty());
  EXPECT_EQ(m.known, 1u);
  ASSERT_TRUE(m.vault_copy);
  EXPECT_EQ(m.vault_copy->entries[0].hits, 13u);  // one at storing, one per form the user sent
}

// A value first found in a request is masked in its forms in that same request.
TEST_F(MaskJob, FormsOfAValueStoredByTheSameRequest) {
  std::string reversed(kKey.rbegin(), kKey.rend());
  const std::string text = "key " + std::string(kKey) + "\n$ printf %s $KEY | base64\n" +
                           crypto::base64_encode(kKey) + "\n$ printf %s $KEY | rev\n" + reversed;
  const gateway::proxy::MaskedRequest m = mask(
      json::object{{"messages", json::array{json::object{{"role", "user"}, {"content", text}}}}});
  EXPECT_EQ(parsed(m).at("messages").at(0).at("content"),
            "key {{API_KEY_1}}\n$ printf %s $KEY | base64\n{{API_KEY_1}}\n$ printf %s $KEY | "
            "rev\n{{API_KEY_1}}");
  EXPECT_EQ(m.summary.count, 3u);
  ASSERT_TRUE(m.event);
  EXPECT_EQ(m.event->count, 3u);
}

mirq::Policy local_ai_policy(bool enabled, bool prompts, bool wait) {
  mirq::Policy p = mirq::default_policy();
  p.localAi.enabled = enabled;
  p.localAi.deepScanPrompts = prompts;
  p.localAi.waitForPromptScan = wait;
  return p;
}

TEST(PromptScanKind, OnlyMessagesWithTheLocalModelAndPromptScansOn) {
  using gateway::proxy::PromptScan;
  struct Case {
    bool enabled, prompts, wait;
    std::string_view path;
    PromptScan want;
  };
  // clang-format off
  const Case cases[] = {
    {true,  true,  true,  "/v1/messages",              PromptScan::before_masking},
    {true,  true,  false, "/v1/messages",              PromptScan::background},
    {true,  true,  true,  "/v1/messages/count_tokens", PromptScan::none},
    {true,  false, true,  "/v1/messages",              PromptScan::none},
    {false, true,  true,  "/v1/messages",              PromptScan::none},
  };
  // clang-format on
  for (const Case& c : cases) {
    mirq::testing::LocalModelFixture f(local_ai_policy(c.enabled, c.prompts, c.wait));
    EXPECT_EQ(gateway::proxy::prompt_scan_kind(gateway::DesktopSource{f.app}, c.path), c.want)
        << c.path;
  }
  // No engine: the default settings, which scan nothing.
  EXPECT_EQ(
      gateway::proxy::prompt_scan_kind(gateway::DesktopSource{engine::AppHandle()}, "/v1/messages"),
      PromptScan::none);
}

// The prompt scans of a desktop gateway whose model reports the name it is shown.
class PromptScans : public ::testing::Test, public mirq::testing::LocalModelFixture {
 protected:
  static constexpr std::string_view kName = "Marta Kowalczyk";
  PromptScans()
      : LocalModelFixture(local_ai_policy(true, true, true)), source(gateway::DesktopSource{app}) {
    transport->set_handler([](const net::model_http::Request& req) {
      const bool shown = req.body.find(kName) != std::string::npos;
      const std::string content =
          shown ? R"({"findings":[{"kind":"NAME","value":"Marta Kowalczyk"}]})"
                : R"({"findings":[]})";
      return mirq::testing::FakeTransport::reply(200, mirq::testing::ollama_reply(content));
    });
  }
  static std::string body_of(std::string_view role, std::string_view text) {
    return mirq::json::to_compact(
        json::object{{"messages", json::array{json::object{{"role", role}, {"content", text}}}}});
  }
  const gateway::GatewayShared& shared() {
    gateway_.engine = source;
    return gateway_;
  }
  std::vector<stores::activity::ActivityEntry> feed() {
    return stores::auditlog::recent_activity(engine->audit_block(), 20);
  }
  gateway::EngineSource source;
  gateway::GatewayShared gateway_;
};

TEST_F(PromptScans, ScanBeforeMaskingPutsTheNameInTheVaultForThisRequest) {
  EXPECT_FALSE(gateway::proxy::scan_before_masking(source, "{not json"));
  EXPECT_FALSE(
      gateway::proxy::scan_before_masking(source, body_of("assistant", "Hi Marta Kowalczyk")));
  EXPECT_EQ(transport->count(), 0u);

  const std::string body = body_of("user", "Write to Marta Kowalczyk today");
  auto scanned = gateway::proxy::scan_before_masking(source, body);
  ASSERT_TRUE(scanned && *scanned);
  EXPECT_EQ((*scanned).value->new_keys, (std::vector<std::string>{"NAME_1"}));
  std::optional<gateway::proxy::MaskedRequest> m =
      gateway::proxy::mask_request_body(source, body, false, 1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->body).at("messages").at(0).at("content"), "Write to {{NAME_1}} today");
  EXPECT_FALSE(m->scan_text);  // no background scan asked for

  // A model that fails gives its error, and the request goes on without it.
  transport->set_handler(
      [](const auto&) { return mirq::testing::FakeTransport::reply(500, "<html>"); });
  auto failed =
      gateway::proxy::scan_before_masking(source, body_of("user", "Another prompt to scan"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.display(), "Ollama refused the request: HTTP 500");
}

TEST_F(PromptScans, RecordLearnedAddsTheFeedEntryOnlyForNewKeys) {
  gateway::proxy::record_learned(source, {}, std::string("sess-1"));
  EXPECT_TRUE(feed().empty());
  gateway::proxy::record_learned(source, {"NAME_1", "ORG_1"}, std::string("sess-1"));
  const std::vector<stores::activity::ActivityEntry> entries = feed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event, "LocalAI");
  EXPECT_EQ(entries[0].tool, "gateway");
  EXPECT_EQ(entries[0].sessionId, "sess-1");
  EXPECT_EQ(entries[0].summary, "Local AI found 2 new values to mask: {{NAME_1}}, {{ORG_1}}");
  EXPECT_EQ(events_named("activity").size(), 1u);
}

TEST_F(PromptScans, BackgroundScanIsExclusiveAndRecordsWhatItFinds) {
  const std::string text = "Call Marta Kowalczyk tomorrow";
  gateway::proxy::background_prompt_scan(shared(), text, std::string("sess-2"));
  ASSERT_EQ(feed().size(), 1u);
  EXPECT_EQ(feed()[0].sessionId, "sess-2");
  // Words that an exclusive scan is working on: refused, nothing asked or recorded.
  const std::string busy = "Ask about the invoice again";
  {
    std::lock_guard lock(state().in_flight_mutex);
    state().scans_in_flight.insert(model::localai::cache_key("gemma3:4b", "scan", busy));
  }
  const std::size_t asked = transport->count();
  gateway::proxy::background_prompt_scan(shared(), busy, std::string("sess-2"));
  EXPECT_EQ(transport->count(), asked);
  EXPECT_EQ(feed().size(), 1u);
}

TEST(ProxyMaskingMessage, OneOrMoreValues) {
  EXPECT_EQ(gateway::proxy::masking_message(1, {"API_KEY_1"}),
            "Masked 1 value before sending (API_KEY_1)");
  EXPECT_EQ(gateway::proxy::masking_message(3, {"API_KEY_1", "EMAIL_1"}),
            "Masked 3 values before sending (API_KEY_1, EMAIL_1)");
}

class Rehydrate : public ::testing::Test {
 protected:
  Rehydrate() {
    mirq::vault::assign_placeholder(vault, std::string(kKey), "API_KEY", "API key",
                                    mirq::vault::Category::secret, std::nullopt, "gateway", 1);
  }
  static std::string event(std::string_view name, const json::value& data) {
    return "event: " + std::string(name) + "\ndata: " + mirq::json::to_compact(data) + "\n\n";
  }
  static std::string text_delta(std::string_view text) {
    return event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", text}}}});
  }
  std::string run(const std::vector<std::string>& chunks, std::vector<std::string>* keys = nullptr,
                  std::uint64_t* restored = nullptr) {
    gateway::proxy::SseRehydrator r(vault);
    std::string out;
    for (const std::string& c : chunks) r.feed(c, out);
    r.finish(out);
    if (keys) *keys = r.keys();
    if (restored) *restored = r.restored();
    return out;
  }
  mirq::vault::Vault vault;
};

TEST_F(Rehydrate, StreamSplitAnywhere) {
  const std::string start =
      event("content_block_start", {{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}});
  const std::string stream =
      start + text_delta("key {{API_") + text_delta("KEY_1}} twice {{API_KEY_1}} {{API_KEY_1}}") +
      event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  std::vector<std::string> keys;
  std::uint64_t restored = 0;
  const std::string whole = run({stream}, &keys, &restored);
  EXPECT_NE(whole.find(kKey), std::string::npos);
  EXPECT_EQ(whole.find("{{API_KEY_1}}"), std::string::npos);
  // Every split point gives the same bytes: lines cut across chunks are joined first.
  for (std::size_t cut = 1; cut < stream.size(); cut += 7) {
    EXPECT_EQ(run({stream.substr(0, cut), stream.substr(cut)}), whole) << cut;
  }
  EXPECT_EQ(restored, 3u);
  EXPECT_EQ(keys, (std::vector<std::string>{"API_KEY_1"}));
}

// The rehydrator empties the unmasker's key lists as it goes; what it reports must equal what the
// unmasker's own list would have said at the end.
TEST_F(Rehydrate, KeysAcrossBlocksAsTheUnmaskerListsThem) {
  mirq::vault::assign_placeholder(vault, std::string(kMail), "EMAIL", "e-mail address",
                                  mirq::vault::Category::pii, std::nullopt, "gateway", 1);
  auto start = [](int index, const json::value& block) {
    return event("content_block_start",
                 {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
  };
  auto delta = [](int index, std::string_view type, std::string_view field, std::string_view text) {
    return event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", index},
                                         {"delta", {{"type", type}, {field, text}}}});
  };
  auto stop = [](int index) {
    return event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  };
  const json::value text_block = {{"type", "text"}, {"text", ""}};
  const std::string stream =
      start(0, text_block) + delta(0, "text_delta", "text", "mail {{EMAIL_1}} {{EMA") +
      delta(0, "text_delta", "text", "IL_1}}") + stop(0) +
      start(1, {{"type", "tool_use"}, {"name", "Write"}, {"input", json::object()}}) +
      delta(1, "input_json_delta", "partial_json", "{\"content\": \"{{API_") +
      delta(1, "input_json_delta", "partial_json", "KEY_1}}\"}") + stop(1) + start(2, text_block) +
      delta(2, "text_delta", "text", "{{API_KEY_1}} and {{EMAIL_1}}") + stop(2) +
      event("message_stop", {{"type", "message_stop"}});

  mirq::anthropic::SseUnmasker u;
  std::string reference;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t nl = stream.find('\n', at);
    mirq::anthropic::unmask_sse_line(u, vault, std::string_view(stream).substr(at, nl + 1 - at),
                                     reference);
    at = nl + 1;
  }
  mirq::anthropic::finish_sse_stream(u, vault, "\n", true, reference);
  ASSERT_EQ(u.keys.size(), 5u);

  for (std::size_t cut = 1; cut < stream.size(); cut += 37) {
    std::vector<std::string> keys;
    std::uint64_t restored = 0;
    EXPECT_EQ(run({stream.substr(0, cut), stream.substr(cut)}, &keys, &restored), reference);
    EXPECT_EQ(keys, gateway::proxy::distinct(u.keys)) << cut;
    EXPECT_EQ(restored, u.keys.size()) << cut;
  }
}

TEST_F(Rehydrate, UnfinishedTailsGoOutUnchanged) {
  EXPECT_EQ(run({"event: ping\ndata: {}\n\n", "event: x\ndata: {\"a\":1}"}),
            "event: ping\ndata: {}\n\nevent: x\ndata: {\"a\":1}");
  EXPECT_EQ(run({"event: x\ndata: {}\n"}), "event: x\ndata: {}\n");
  std::vector<std::string> keys;
  run({"event: ping\ndata: {}\n\n"}, &keys);
  EXPECT_TRUE(keys.empty());
}

TEST_F(Rehydrate, WholeJsonReply) {
  const std::string reply =
      R"({"content": [{"type": "text", "text": "{{API_KEY_1}}"},)"
      R"( {"type": "tool_use", "name": "Write", "input": {"content": "k={{API_KEY_1}}"}},)"
      R"( {"type": "tool_use", "name": "Bash", "input": {"command": "{{API_KEY_1}}"}}]})";
  auto r = gateway::proxy::rehydrate_json(vault, reply);
  ASSERT_TRUE(r);
  const json::value v = json::parse(r->first);
  EXPECT_EQ(v.at("content").at(0).at("text").as_string(), kKey);
  EXPECT_EQ(v.at("content").at(1).at("input").at("content").as_string(), "k=" + std::string(kKey));
  EXPECT_EQ(v.at("content").at(2).at("input").at("command").as_string(), "{{API_KEY_1}}");
  EXPECT_EQ(r->first.find(": "), std::string::npos);  // compact
  EXPECT_EQ(r->second.size(), 2u);
  EXPECT_FALSE(
      gateway::proxy::rehydrate_json(vault, R"({"content": [{"type": "text", "text": "hi"}]})"));
  EXPECT_FALSE(gateway::proxy::rehydrate_json(vault, "{\"content\": [oops"));
}

// A connection on a gateway that waits one second for a first request head and three between
// requests: a silent one is closed after one second, one that was served after three.
TEST(ProxyConnection, FirstRequestAndKeepAliveLimits) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // An upstream port with nobody behind it (held bound, not listening, so nobody else listens
  // there meanwhile): the one request gets a 502 and keeps the connection.
  tcp::socket closed(io, tcp::v4());
  closed.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short down = closed.local_endpoint().port();

  auto shared = std::make_shared<gateway::GatewayShared>();
  shared->engine = gateway::OwnedSource{nullptr, std::nullopt, false};
  shared->token = std::string(64, 'a');
  net::http::ClientOptions o;
  o.proxies_from_environment = false;
  shared->client =
      std::get<std::shared_ptr<net::http::Client>>(net::http::Client::create(io.get_executor(), o));
  shared->blocking = io.get_executor();
  shared->upstream_url = "http://127.0.0.1:" + std::to_string(down);
  shared->options.first_request = std::chrono::seconds(1);
  shared->options.idle_keep_alive = std::chrono::seconds(3);
  EXPECT_EQ(gateway::Options{}.first_request, std::chrono::seconds(10));
  EXPECT_EQ(gateway::Options{}.idle_keep_alive, std::chrono::seconds(300));

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          const asio::ip::address peer = s.remote_endpoint().address();
          asio::co_spawn(io, gateway::proxy::serve_connection(std::move(s), peer, shared),
                         asio::detached);
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  // Seconds from now until the gateway closes the connection (at most 60: a read then gives up);
  // everything read is appended. The upper bounds below leave room for a loaded machine.
  auto until_closed = [](tcp::socket& s, std::string& got) {
    const timeval limit{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const Clock::time_point start = Clock::now();
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  asio::io_context client_io;
  tcp::socket silent(client_io);
  silent.connect(acceptor.local_endpoint());
  std::string nothing;
  const double silent_for = until_closed(silent, nothing);
  EXPECT_TRUE(nothing.empty());
  EXPECT_GE(silent_for, 0.9);
  EXPECT_LT(silent_for, 2.5);

  tcp::socket served(client_io);
  served.connect(acceptor.local_endpoint());
  const std::string request = "GET /t/" + shared->token + "/v1/models HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(served, asio::buffer(request));
  std::string reply;
  char buf[4096];
  while (reply.find("0\r\n\r\n") == std::string::npos) {
    reply.append(buf, served.read_some(asio::buffer(buf)));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 ")) << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos);
  const double idle_for = until_closed(served, reply);
  EXPECT_GE(idle_for, 2.9);
  EXPECT_LT(idle_for, 30.0);  // a loaded machine may be slow to notice the close

  io.stop();
  runner.join();
}

// The target's path in origin or absolute form ("http://host/t/{token}/…", as a client speaking
// to a proxy sends it) passes the token check; the upstream base URL is read once per request, so
// the 502 names the one the request was sent to even when the setting changed meanwhile.
TEST(ProxyConnection, TargetFormsAndTheUpstreamOfTheRequest) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto shared = std::make_shared<gateway::GatewayShared>();

  // An upstream that takes each request head, moves the setting elsewhere and hangs up.
  asio::io_context upstream_io;
  tcp::acceptor upstream(upstream_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string configured =
      "http://127.0.0.1:" + std::to_string(upstream.local_endpoint().port()) + "/";
  std::mutex heads_mutex;
  std::vector<std::string> heads;
  std::thread upstream_thread([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = upstream.accept(ec);
      if (ec) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        head.append(buf, n);
      }
      if (head.empty()) return;  // the test's own wake-up
      gateway::set_upstream(*shared, "http://127.0.0.1:1/elsewhere");
      std::lock_guard lock(heads_mutex);
      heads.push_back(head.substr(0, head.find("\r\n")));
    }
  });

  shared->engine = gateway::OwnedSource{nullptr, std::nullopt, false};
  shared->token = std::string(64, 'a');
  net::http::ClientOptions o;
  o.proxies_from_environment = false;
  shared->client =
      std::get<std::shared_ptr<net::http::Client>>(net::http::Client::create(io.get_executor(), o));
  shared->blocking = io.get_executor();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          const asio::ip::address peer = s.remote_endpoint().address();
          asio::co_spawn(io, gateway::proxy::serve_connection(std::move(s), peer, shared),
                         asio::detached);
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  asio::io_context client_io;
  const auto exchange = [&](const std::string& target) {
    gateway::set_upstream(*shared, configured);
    tcp::socket s(client_io);
    s.connect(acceptor.local_endpoint());
    asio::write(
        s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string reply;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      reply.append(buf, n);
    }
    return reply;
  };
  const std::string reach = "Mirq gateway could not reach " + configured + ": ";
  const std::string token_error = "Mirq gateway: missing or invalid path token";
  struct Case {
    std::string target;
    std::string_view status;
    std::string message;
  };
  const Case cases[] = {
      {"/t/" + shared->token + "/v1/models", "502", reach},
      {"http://gateway.example:8080/t/" + shared->token + "/v1/models?limit=5", "502", reach},
      {"HTTP://x/t/" + shared->token, "502", reach},
      {"http://x", "403", token_error},
      {"http://x?/t/" + shared->token, "403", token_error},
      {"x://y/t/" + std::string(64, 'b'), "403", token_error},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(c.target);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << c.target << reply;
    EXPECT_NE(reply.find(c.message), std::string::npos) << c.target << reply;
  }
  {
    std::lock_guard lock(heads_mutex);
    EXPECT_EQ(heads,
              (std::vector<std::string>{"GET /v1/models HTTP/1.1",
                                        "GET /v1/models?limit=5 HTTP/1.1", "GET / HTTP/1.1"}));
  }

  io.stop();
  runner.join();
  tcp::socket wake(client_io);
  wake.connect(upstream.local_endpoint());
  wake.close();
  upstream_thread.join();
}

}  // namespace
