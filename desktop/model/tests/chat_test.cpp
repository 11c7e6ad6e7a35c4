#include "desktop/model/chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "json_text/json_write.hpp"
#include "core/mask.hpp"
#include "json_text/utf8.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/stores/credstore.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "desktop/testing/memory_store.hpp"

namespace mirq::model::chat {
namespace {

namespace json = boost::json;
using net::model_http::FailureKind;
using testing::FakeTransport;
using testing::ollama_reply;
using namespace std::chrono_literals;

const testing::PrivateFolders kFolders;

constexpr std::string_view kGithub = "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";

TEST(Providers, ParseAndModels) {
  EXPECT_EQ(parse_provider(" OpenAI "), ChatProvider::openai);
  EXPECT_EQ(parse_provider("OLLAMA"), ChatProvider::ollama);
  EXPECT_EQ(parse_provider("anthropic"), ChatProvider::anthropic);
  EXPECT_FALSE(parse_provider("claude"));
  EXPECT_FALSE(parse_provider("Claude"));
  EXPECT_EQ(parse_provider_arg("Claude").error, "unknown chat provider Claude");

  stores::settings::Settings s;
  s.openaiModel = "   ";
  s.ollamaModel = " llama3:8b ";
  EXPECT_EQ(model_for(s, ChatProvider::openai), "gpt-5-mini");
  EXPECT_EQ(model_for(s, ChatProvider::ollama), "llama3:8b");
  EXPECT_EQ(model_for(s, ChatProvider::anthropic), "claude-opus-5");
}

TEST(OpenAiModels, FilterAndPick) {
  for (const char* keep :
       {"gpt-4o", "gpt-5-mini", "chatgpt-4o-latest", "o3", "o4-mini", " GPT-5 "}) {
    EXPECT_TRUE(openai::is_chat_model(keep)) << keep;
  }
  for (const char* drop : {"gpt-4o-realtime-preview", "gpt-image-1", "gpt-4o-mini-tts",
                           "text-embedding-3-small", "dall-e-3", "o1-pro", "omni-moderation-latest",
                           "", "o", "gpt-4o-search-preview", "codex-mini"}) {
    EXPECT_FALSE(openai::is_chat_model(drop)) << drop;
  }
  json::array data =
      json::parse(R"([{"id":"gpt-4o"},{"id":"dall-e-3"},{"name":"x"},7,{"id":5},{"id":"o3"}])")
          .as_array();
  EXPECT_EQ(openai::chat_model_ids(data), (std::vector<std::string>{"gpt-4o", "o3"}));

  const std::vector<std::string> ids{"gpt-4.1", "gpt-4o", "gpt-5-mini", "o3"};
  EXPECT_EQ(openai::pick_model(ids, "o3"), "o3");
  EXPECT_EQ(openai::pick_model(ids, "gpt-9"), "gpt-5-mini");
  EXPECT_EQ(openai::pick_model({"gpt-4.1", "gpt-4o", "o3"}, "gpt-9"), "gpt-4.1");
  EXPECT_EQ(openai::pick_model({"o1", "o3"}, "gpt-9"), "o1");
}

TEST(OpenAiErrors, StatusAndTransportSentences) {
  struct Case {
    unsigned status;
    std::string body;
    std::string want;
  };
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // 300 bytes, 150 characters
  const std::string long_body = std::string(199, 'x') + "\xE2\x82\xAC" + "tail";
  // clang-format off
  const Case cases[] = {
    {401, "{}", "OpenAI rejected the API key (401). Check or replace it in Settings \u2192 Chat."},
    {429, R"({"error":{"code":"insufficient_quota","message":"You exceeded your quota."}})",
        "OpenAI says this key has no credit left (429): You exceeded your quota."},
    {429, R"({"error":{"type":"insufficient_quota","message":"No credit."}})",
        "OpenAI says this key has no credit left (429): No credit."},
    {429, R"({"error":{}})",
        "OpenAI's rate limit was reached (429). Wait a moment and try again. {\"error\":{}}"},
    {429, "", "OpenAI's rate limit was reached (429). Wait a moment and try again."},
    {500, R"({"error":"upstream broke"})",
        "OpenAI API 500 Internal Server Error: {\"error\":\"upstream broke\"}"},
    {503, long_body, "OpenAI API 503 Service Unavailable: " + std::string(199, 'x') + "\xE2\x82\xAC"},
    {529, accents, "OpenAI API 529: " + accents},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(openai::status_error(c.status, c.body), c.want);
  EXPECT_EQ(openai::transport_error({FailureKind::timeout, "Timeout was reached"}, 15),
            "OpenAI did not answer within 15 seconds. Try again in a moment.");
  EXPECT_EQ(openai::transport_error({FailureKind::connect, "Could not resolve host"}, 120),
            "Can't reach OpenAI. Check your internet connection. (Could not resolve host)");
}

json::value J(std::string_view text) { return json::parse(text); }

TEST(ParseReply, EachProvidersAnswers) {
  struct Case {
    ChatProvider p;
    std::string reply;
    std::string want;  // the joined answer text, or the error
  };
  // clang-format off
  const Case cases[] = {
    {ChatProvider::anthropic,
        R"({"content":[{"type":"text","text":"Hello"},{"type":"server_tool_use","id":"s"},)"
        R"({"type":"web_search_tool_result"},{"type":"text","text":" world "}]})",
        "Hello\n world"},
    {ChatProvider::anthropic, R"({"stop_reason":"refusal","stop_details":{"explanation":"No."}})", "No."},
    {ChatProvider::anthropic, R"({"stop_reason":"refusal"})", "Claude declined this one."},
    {ChatProvider::anthropic, R"({"content":"text"})", "Unexpected API response."},
    {ChatProvider::anthropic, R"([1])", "Unexpected API response."},
    {ChatProvider::openai, R"({"choices":[]})", "Unexpected answer from OpenAI."},
    {ChatProvider::openai, R"({"choices":[{"message":{"content":"  Hi  "}}]})", "Hi"},
    {ChatProvider::openai, R"({"choices":[{"message":{"content":"","refusal":" Nope "}}]})", "Nope"},
    {ChatProvider::openai, R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
        "OpenAI ran out of tokens before writing an answer. Try a shorter question or another model."},
    {ChatProvider::openai, R"({"choices":[{"message":{"content":null},"finish_reason":"content_filter"}]})",
        "OpenAI's content filter withheld this answer."},
    {ChatProvider::openai, R"({"choices":[{"message":{"content":"   "}}]})", "No response text."},
    {ChatProvider::ollama, R"({"message":{"content":"<think>hmm</think>\n\nHello"}})", "Hello"},
    {ChatProvider::ollama, R"({"message":{"content":" <think>hmm</think> Hi"}})", "<think>hmm</think> Hi"},
    {ChatProvider::ollama, R"({"message":{"content":"<think>never closed"}})", "<think>never closed"},
    {ChatProvider::ollama, R"({"message":{"content":"<think></think>  "}})", "Ollama sent an empty answer."},
    {ChatProvider::ollama, R"({"done":true})", "Ollama sent an empty answer."},
  };
  // clang-format on
  for (const Case& c : cases) {
    Result<json::array> r = parse_reply(c.p, J(c.reply));
    EXPECT_EQ(r ? answer_text(*r.value) : r.error, c.want) << c.reply;
  }
  // Anthropic keeps every block as received.
  EXPECT_EQ(parse_reply(ChatProvider::anthropic, J(cases[0].reply)).value->size(), 4u);
}

TEST(FixedTexts, SystemPromptSentences) {
  EXPECT_EQ(mirq::utf8::scalar_count(PERSONA), 258u);
  EXPECT_EQ(PERSONA.size(), 260u);
  EXPECT_EQ(WEB_SENTENCE.size(), 27u);
  EXPECT_EQ(NO_WEB_SENTENCE.size(), 94u);
  EXPECT_EQ(mirq::utf8::scalar_count(STYLE), 189u);
  EXPECT_EQ(STYLE.size(), 191u);
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  EXPECT_EQ(status_line(529), "529");
}

TEST(MessagesJson, FlattensBlocks) {
  std::vector<json::value> conv{
      J(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},)"
        R"({"type":"text","text":"b"},{"type":"text","text":7},{"type":"text","text":"c"}]})"),
      J(R"({"role":5,"content":"plain"})"), J(R"("not a turn")")};
  EXPECT_EQ(mirq::json::to_compact(messages_json(conv)),
            R"([{"role":"user","content":"a\n\nb\n\nc"},{"role":"user","content":"plain"},)"
            R"({"role":"user","content":""}])");
}

// ---- with an engine ----

class ChatFixture : public ::testing::Test, public testing::LocalModelFixture {
 protected:
  ChatFixture() : chat(make_env()) {}

  ChatEnv make_env() {
    ChatEnv env;
    env.transport = cloud;
    env.store = &store;
    env.anthropic_url = "http://127.0.0.1:9/anthropic";
    env.openai_url = "http://127.0.0.1:9/openai/v1";
    env.files.inbox_dir = [this]() -> std::optional<std::string> {
      if (no_inbox) return std::nullopt;
      std::filesystem::create_directories(inbox());
      return inbox();
    };
    env.files.read = [this](const std::string& path) {
      ++reads;
      DroppedRead r;
      std::ifstream in(path);
      if (!in) {
        r.error = "Can't open " + path;
        return r;
      }
      std::string text((std::istreambuf_iterator<char>(in)), {});
      DroppedDocument doc;
      doc.name = std::filesystem::path(path).filename().string();
      doc.kind = path.ends_with(".pdf") ? DocKind::pdf : DocKind::text;
      if (doc.kind == DocKind::pdf && text.empty()) {
        doc.warnings.push_back("No text layer found (scanned PDF?)");
      }
      doc.text = std::move(text);
      r.document = std::move(doc);
      return r;
    };
    return env;
  }

  std::string inbox() { return dir.str("inbox"); }
  std::string put_file(const std::string& name, const std::string& text,
                       std::optional<std::string> in = {}) {
    const std::string folder = in.value_or(inbox());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  void set_key(ChatProvider p, std::string key) {
    store.set(stores::credstore::service_name(), credential_name(p), key);
  }

  Result<ChatAnswer> ask(ChatProvider p, std::string_view q,
                         std::optional<ChatContext> ctx = std::nullopt) {
    return send(*engine, chat, p, std::string(provider_default_model(p)), q, ctx);
  }

  std::vector<std::string> roles() {
    std::vector<std::string> out;
    for (const auto& t : chat.history_snapshot()) out.emplace_back(t.at("role").as_string());
    return out;
  }

  std::shared_ptr<FakeTransport> cloud = std::make_shared<FakeTransport>();
  testing::MemoryStore store;
  bool no_inbox = false;
  int reads = 0;
  Chat chat;
};

TEST_F(ChatFixture, OllamaSendsPlaceholdersAndRestoresTheAnswer) {
  transport->set_handler([](const net::model_http::Request& req) {
    json::value body = json::parse(req.body);
    const std::string last(body.at("messages").as_array().back().at("content").as_string());
    const std::size_t at = last.find("{{");
    return FakeTransport::reply(200,
                                ollama_reply("I see " + last.substr(at == last.npos ? 0 : at)));
  });
  const std::string q = "Is this token valid: " + std::string(kGithub);
  Result<ChatAnswer> a = ask(ChatProvider::ollama, q);
  ASSERT_TRUE(a) << a.error;
  const std::string sent_body = transport->requests().at(0).body;
  EXPECT_EQ(sent_body.find(kGithub), std::string::npos);
  EXPECT_NE(sent_body.find("{{TOKEN_1}}"), std::string::npos) << sent_body;
  EXPECT_NE(sent_body.find(mirq::mask::PRIVACY_NOTE_TEXT.substr(0, 40)), std::string::npos);
  EXPECT_EQ(a.value->text, "I see " + std::string(kGithub));
  ASSERT_EQ(a.value->masked.size(), 1u);
  EXPECT_EQ(a.value->masked[0].key, "TOKEN_1");
  EXPECT_EQ(a.value->summary.count, 1u);
  EXPECT_EQ(a.value->sent, "Is this token valid: {{TOKEN_1}}");

  json::value body = json::parse(sent_body);
  EXPECT_EQ(body.at("keep_alive"), "15m");
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("messages").as_array().size(), 2u);

  ASSERT_TRUE(ask(ChatProvider::ollama, "And now?"));
  EXPECT_EQ(json::parse(transport->requests().at(1).body).at("messages").as_array().size(), 4u);
  chat.reset();
  ASSERT_TRUE(ask(ChatProvider::ollama, "Fresh start {{TOKEN_1}}"));
  EXPECT_EQ(json::parse(transport->requests().at(2).body).at("messages").as_array().size(), 2u);
  EXPECT_EQ(state().gate.in_use(), 0u);
}

TEST_F(ChatFixture, AChangeOfProviderEmptiesTheHistory) {
  transport->set_handler([](const auto&) { return FakeTransport::reply(200, ollama_reply("ok")); });
  cloud->set_handler([](const auto&) {
    return FakeTransport::reply(200, R"({"choices":[{"message":{"content":"fine"}}]})");
  });
  set_key(ChatProvider::openai, "sk-test");
  ASSERT_TRUE(ask(ChatProvider::ollama, "one"));
  ASSERT_TRUE(ask(ChatProvider::openai, "two"));
  EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(chat.provider(), ChatProvider::openai);
}

TEST_F(ChatFixture, AMissingKeyFailsBeforeAnythingChanges) {
  transport->set_handler([](const auto&) { return FakeTransport::reply(200, ollama_reply("ok")); });
  ASSERT_TRUE(ask(ChatProvider::ollama, "one"));
  Result<ChatAnswer> a = ask(ChatProvider::anthropic, "two");
  EXPECT_EQ(a.error, "Claude API key missing. Add it in Settings \u2192 Chat.");
  EXPECT_EQ(roles().size(), 2u);
  EXPECT_EQ(chat.provider(), ChatProvider::ollama);
}

TEST_F(ChatFixture, AnthropicRequestAndItsFailures) {
  set_key(ChatProvider::anthropic, "sk-ant-test");
  cloud->set_handler([](const auto&) {
    return FakeTransport::reply(200, R"({"content":[{"type":"text","text":"Hi there"}]})");
  });
  ASSERT_TRUE(ask(ChatProvider::anthropic, "hello"));
  const auto req = cloud->requests().at(0);
  EXPECT_EQ(req.url, "http://127.0.0.1:9/anthropic/v1/messages");
  EXPECT_EQ(req.headers, (std::vector<net::model_http::Header>{
                             {"x-api-key", "sk-ant-test"},
                             {"anthropic-version", "2023-06-01"},
                             {"anthropic-beta", "server-side-fallback-2026-07-01"},
                             {"content-type", "application/json"}}));
  EXPECT_EQ(*req.total_timeout, 90s);
  EXPECT_EQ(req.connect_timeout, 10s);
  json::value body = json::parse(req.body);
  std::vector<std::string> keys;
  for (const auto& kv : body.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "tools", "fallbacks",
                                            "messages"}));
  EXPECT_EQ(mirq::json::to_compact(body.at("tools")),
            R"([{"type":"web_search_20260209","name":"web_search","max_uses":5}])");
  EXPECT_EQ(std::string(body.at("system").as_string()),
            std::string(PERSONA) + " " + std::string(WEB_SENTENCE) + " " + std::string(STYLE));

  struct Case {
    net::model_http::Result result;
    std::string want;
  };
  const std::string html = "<html>" + std::string(300, 'e') + "</html>";
  const Case cases[] = {
      {FakeTransport::reply(500, html),
       "Claude API 500 Internal Server Error: " + html.substr(0, 200)},
      {FakeTransport::reply(529, R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "Claude API 529: Overloaded"},
      {FakeTransport::reply(200, "not json"), ""},
      {FakeTransport::reply(400, R"({"error":{"message":7}})"),
       "Claude API 400 Bad Request: {\"error\":{\"message\":7}}"},
      {FakeTransport::fail(FailureKind::connect, "Connection refused"),
       "Network error: Connection refused"},
      {FakeTransport::fail(FailureKind::timeout, "Timeout was reached"),
       "Network error: Timeout was reached"},
      {FakeTransport::reply(200, R"({"stop_reason":"refusal"})"), "Claude declined this one."},
  };
  for (const Case& c : cases) {
    cloud->set_handler([&](const auto&) { return c.result; });
    Result<ChatAnswer> a = ask(ChatProvider::anthropic, "again");
    ASSERT_FALSE(a);
    if (c.want.empty()) {
      EXPECT_TRUE(a.error.starts_with("Bad API response: ")) << a.error;
    } else {
      EXPECT_EQ(a.error, c.want);
    }
    EXPECT_EQ(roles().size(), 2u);  // no half turn stays
  }
}

TEST_F(ChatFixture, OpenAiFailuresLeaveTheHistoryAsItWas) {
  set_key(ChatProvider::openai, "sk-test");
  const std::pair<net::model_http::Result, std::string> cases[] = {
      {FakeTransport::reply(200, "<html>"), "OpenAI sent an answer Mirq could not read."},
      {FakeTransport::reply(200, R"({"choices":[]})"), "Unexpected answer from OpenAI."},
      {FakeTransport::fail(FailureKind::timeout, "Timeout was reached"),
       "OpenAI did not answer within 120 seconds. Try again in a moment."},
      {FakeTransport::fail(FailureKind::setup, "out of handles"),
       "Couldn't start the HTTP client (out of handles)"},
  };
  for (const auto& [result, want] : cases) {
    cloud->set_handler([&](const auto&) { return result; });
    EXPECT_EQ(ask(ChatProvider::openai, "q").error, want);
    EXPECT_TRUE(chat.is_first_turn());
  }
  // Resending the same question sends the same request.
  const auto reqs = cloud->requests();
  EXPECT_EQ(reqs.front().body, reqs.back().body);
  EXPECT_EQ(reqs.front().headers.at(0),
            (net::model_http::Header{"Authorization", "Bearer sk-test"}));
  EXPECT_EQ(reqs.front().url, "http://127.0.0.1:9/openai/v1/chat/completions");
}

TEST_F(ChatFixture, AKeyWithAControlByteFailsBeforeSending) {
  set_key(ChatProvider::anthropic, "sk-ant\r\nX-Evil: 1");
  EXPECT_EQ(ask(ChatProvider::anthropic, "q").error,
            "Network error: the header value holds a control character");
  EXPECT_EQ(cloud->count(), 0u);
  EXPECT_TRUE(chat.is_first_turn());
}

TEST_F(ChatFixture, OllamaFailureSentences) {
  const std::pair<net::model_http::Result, std::string> cases[] = {
      {FakeTransport::fail(FailureKind::timeout, "t"),
       "Ollama did not answer within 180 seconds. A smaller model answers faster."},
      {FakeTransport::reply(404, R"({"error":"model 'gemma3:4b' not found"})"),
       "The model gemma3:4b is not installed in Ollama. Run: ollama pull gemma3:4b"},
      {FakeTransport::fail(FailureKind::connect, "Connection refused"),
       "Ollama is not reachable at http://127.0.0.1:11434 (Connection refused). Is Ollama "
       "running? Start it and try again."},
      {FakeTransport::reply(200, "<html>"), "the local model's answer was unusable (not JSON)"},
      {FakeTransport::reply(200, ollama_reply("  ")), "Ollama sent an empty answer."},
  };
  for (const auto& [result, want] : cases) {
    transport->set_handler([&](const auto&) { return result; });
    EXPECT_EQ(ask(ChatProvider::ollama, "q").error, want);
    EXPECT_TRUE(chat.is_first_turn());
  }
  EXPECT_EQ(*transport->requests().at(0).total_timeout, 180s);
}

// Two sends in flight: A is slow and fails, B answers meanwhile. A removes only its own
// question, and B's question and answer stay together.
TEST_F(ChatFixture, AFailingSendRemovesItsOwnTurnOnly) {
  std::promise<void> b_done;
  std::shared_future<void> b_finished = b_done.get_future().share();
  std::atomic<bool> a_sent{false};
  transport->set_handler([&](const net::model_http::Request& req) {
    if (req.body.find("question A") != std::string::npos &&
        req.body.find("question B") == std::string::npos) {
      a_sent = true;
      b_finished.wait();
      return FakeTransport::fail(FailureKind::connect, "Connection reset");
    }
    return FakeTransport::reply(200, ollama_reply("answer B"));
  });
  auto a = std::async(std::launch::async, [&] { return ask(ChatProvider::ollama, "question A"); });
  while (!a_sent) std::this_thread::yield();
  ASSERT_TRUE(ask(ChatProvider::ollama, "question B"));
  b_done.set_value();
  EXPECT_FALSE(a.get());
  const auto history = chat.history_snapshot();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(mirq::json::to_compact(history[0]).find("question B"), std::string::npos);
  EXPECT_NE(mirq::json::to_compact(history[1]).find("answer B"), std::string::npos);
}

TEST_F(ChatFixture, AnAnswerLandsAfterItsOwnQuestion) {
  std::promise<void> b_done;
  std::shared_future<void> b_finished = b_done.get_future().share();
  std::atomic<bool> a_sent{false};
  transport->set_handler([&](const net::model_http::Request& req) {
    if (req.body.find("question B") == std::string::npos) {
      a_sent = true;
      b_finished.wait();
      return FakeTransport::reply(200, ollama_reply("answer A"));
    }
    return FakeTransport::reply(200, ollama_reply("answer B"));
  });
  auto a = std::async(std::launch::async, [&] { return ask(ChatProvider::ollama, "question A"); });
  while (!a_sent) std::this_thread::yield();
  ASSERT_TRUE(ask(ChatProvider::ollama, "question B"));
  b_done.set_value();
  ASSERT_TRUE(a.get());
  std::vector<std::string> texts;
  for (const auto& t : chat.history_snapshot()) {
    texts.emplace_back(t.at("content").as_array()[0].at("text").as_string());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"question A", "answer A", "question B", "answer B"}));
}

TEST_F(ChatFixture, AResetDuringASendKeepsNoHalfTurn) {
  std::promise<void> reset_done;
  std::shared_future<void> reset_finished = reset_done.get_future().share();
  transport->set_handler([&](const auto&) {
    reset_finished.wait();
    return FakeTransport::reply(200, ollama_reply("late answer"));
  });
  auto a = std::async(std::launch::async, [&] { return ask(ChatProvider::ollama, "question"); });
  while (chat.is_first_turn()) std::this_thread::yield();
  chat.reset();
  reset_done.set_value();
  Result<ChatAnswer> r = a.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->text, "late answer");
  EXPECT_TRUE(chat.is_first_turn());
}

TEST_F(ChatFixture, StoppingEndsAQuestionInFlight) {
  // A provider that never answers: only the cancel flag ends the transfer.
  cloud->set_handler([](const net::model_http::Request& req) {
    while (!(req.cancel && req.cancel->load())) std::this_thread::sleep_for(1ms);
    return FakeTransport::fail(FailureKind::cancelled, "aborted");
  });
  set_key(ChatProvider::anthropic, "sk-ant-test");
  set_key(ChatProvider::openai, "sk-openai-test");
  for (ChatProvider p : {ChatProvider::anthropic, ChatProvider::openai}) {
    chat.env.stopping->store(false);
    const std::size_t before = cloud->count();
    auto a = std::async(std::launch::async, [&] { return ask(p, "question"); });
    while (cloud->count() == before) std::this_thread::yield();
    chat.env.stopping->store(true);
    EXPECT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(a.get());
    EXPECT_TRUE(chat.is_first_turn());
  }
}

// ---- contexts ----

TEST_F(ChatFixture, AFileContextIsSentOnTheFirstTurnOnly) {
  const std::string path = put_file("notes.txt", "token " + std::string(kGithub) + "\nend");
  const ChatContext ctx{FileContext{"notes.txt", path}, std::nullopt};
  Result<PreparedQuery> q = prepare_query(*engine, true, "What is this?", ctx, chat.env.files);
  ASSERT_TRUE(q) << q.error;
  ASSERT_EQ(q.value->parts.size(), 3u);
  EXPECT_EQ(q.value->parts[0].at("text"), "File contents (text):\ntoken {{TOKEN_1}}\nend");
  EXPECT_EQ(q.value->parts[1].at("text"), "File: notes.txt");
  EXPECT_EQ(q.value->parts[2].at("text"), "What is this?");
  ASSERT_TRUE(q.value->sentFile);
  EXPECT_EQ(q.value->sentFile->kind, "text");
  EXPECT_EQ(q.value->sentFile->chars, 21u);

  q = prepare_query(*engine, false, "More?", ctx, chat.env.files);
  ASSERT_TRUE(q);
  EXPECT_EQ(q.value->parts.size(), 1u);
  EXPECT_FALSE(q.value->sentFile);

  // OpenAI and Ollama get the three blocks as one text.
  std::vector<json::value> conv{json::object{{"role", "user"}, {"content", json::array()}}};
  conv[0].as_object()["content"] =
      prepare_query(*engine, true, "Q", ctx, chat.env.files).value->parts;
  EXPECT_EQ(messages_json(conv)[0].at("content"),
            "File contents (text):\ntoken {{TOKEN_1}}\nend\n\nFile: notes.txt\n\nQ");
}

TEST_F(ChatFixture, FileContextsThatAreRefused) {
  const std::string outside = put_file("secret.txt", "x", dir.str("elsewhere"));
  std::filesystem::create_directories(inbox());
  std::filesystem::create_symlink(outside, inbox() + "/link.txt");
  const std::string dotdot = inbox() + "/../elsewhere/secret.txt";
  const std::string picture = put_file("photo.PNG", "\x89PNG");
  const std::string empty_pdf = put_file("scan.pdf", "");
  constexpr std::string_view kDrop =
      "Drop the file onto Mirq first, so it can be checked before it is sent.";
  const std::pair<std::string, std::string> cases[] = {
      {outside, std::string(kDrop)},
      {inbox() + "/link.txt", std::string(kDrop)},
      {dotdot, std::string(kDrop)},
      {inbox() + "/missing.txt", "Can't open the file: No such file or directory"},
      {picture,
       "Mirq can't check pictures for secrets yet, so images aren't sent to the chat. Paste the "
       "text instead."},
      {empty_pdf,
       "This PDF has no text layer (a scan?). Mirq can't check pictures of text for secrets, so "
       "it isn't sent."},
  };
  for (const auto& [path, want] : cases) {
    Result<PreparedQuery> q =
        prepare_query(*engine, true, "q", ChatContext{FileContext{"f", path}, {}}, chat.env.files);
    EXPECT_EQ(q.error, want) << path;
  }
  EXPECT_EQ(reads, 1);  // only the PDF was read; the picture was refused by its name
  no_inbox = true;
  EXPECT_EQ(
      prepare_query(*engine, true, "q", ChatContext{FileContext{"f", picture}, {}}, chat.env.files)
          .error,
      kDrop);
}

TEST_F(ChatFixture, TheLengthLimitIsTwoHundredThousandCharacters) {
  const std::string ok = put_file("ok.txt", std::string(200000, 'a'));
  const std::string big = put_file("big.txt", std::string(200001, 'a'));
  EXPECT_TRUE(
      prepare_query(*engine, true, "q", ChatContext{FileContext{"ok", ok}, {}}, chat.env.files));
  Result<PreparedQuery> q =
      prepare_query(*engine, true, "q", ChatContext{FileContext{"big", big}, {}}, chat.env.files);
  EXPECT_EQ(q.error,
            "big.txt is too long for the chat (limit 200000 characters of text). Sanitize it in "
            "Settings > Documents and paste what you need.");
  EXPECT_EQ(
      prepare_query(*engine, true, "q", ChatContext{FileContext{"ok", ok}, {}}, chat.env.files)
          .value->sentFile->preview.size(),
      1500u);
}

TEST_F(ChatFixture, AWindowContext) {
  ChatContext ctx;
  ctx.window = WindowContext{"Code", "main.cpp", std::nullopt};
  Result<PreparedQuery> q = prepare_query(*engine, true, "Explain", ctx, chat.env.files);
  ASSERT_TRUE(q);
  EXPECT_EQ(q.value->parts[0].at("text"), "Context \u2014 App: Code, Window: main.cpp");
  ctx.window->url = "https://example.org";
  q = prepare_query(*engine, true, "Explain", ctx, chat.env.files);
  EXPECT_EQ(q.value->parts[0].at("text"),
            "Context \u2014 App: Code, Window: main.cpp, URL: https://example.org");
}

TEST(ParseContext, TaggedByKind) {
  EXPECT_TRUE(parse_context(J(R"({"kind":"file","name":"a","path":"/x","extra":1})")));
  EXPECT_TRUE(parse_context(J(R"({"kind":"window","app_name":"a","title":"t","url":null})")));
  EXPECT_EQ(parse_context(J(R"({"kind":"tab"})")).error,
            "unknown variant `tab`, expected `file` or `window`");
  EXPECT_EQ(parse_context(J(R"({"kind":"file","name":"a"})")).error, "missing field `path`");
}

// ---- status and model lists ----

TEST_F(ChatFixture, StatusAndModelLists) {
  json::object st = chat_status(*engine, chat.env, ChatProvider::openai, "gpt-5-mini");
  EXPECT_EQ(json::serialize(st),
            R"({"provider":"openai","label":"OpenAI","model":"gpt-5-mini","cloud":true,)"
            R"("ready":false,"keyPresent":false,"endpoint":null,"reachable":null,)"
            R"("modelPresent":null,"error":"No OpenAI API key stored yet.",)"
            R"("hint":"Paste your key below and press Save key."})");
  EXPECT_EQ(model_list(*engine, chat.env, ChatProvider::openai, "gpt-5-mini").at("error"),
            "OpenAI API key missing. Add it in Settings \u2192 Chat.");

  set_key(ChatProvider::openai, "sk-test");
  cloud->set_handler([](const auto&) {
    return FakeTransport::reply(
        200, R"({"data":[{"id":"gpt-4o"},{"id":"o3"},{"id":"gpt-4o"},{"id":"dall-e-3"}]})");
  });
  json::object list = model_list(*engine, chat.env, ChatProvider::openai, "gpt-9");
  EXPECT_EQ(json::serialize(list),
            R"({"provider":"openai","models":["gpt-4o","o3"],"selected":"gpt-4o","error":null})");
  EXPECT_EQ(cloud->requests().back().url, "http://127.0.0.1:9/openai/v1/models");
  EXPECT_EQ(*cloud->requests().back().total_timeout, 15s);
  cloud->set_handler([](const auto&) { return FakeTransport::reply(200, R"({"data":[]})"); });
  EXPECT_EQ(model_list(*engine, chat.env, ChatProvider::openai, "gpt-9").at("error"),
            "OpenAI lists no chat models for this key.");
  cloud->set_handler([](const auto&) { return FakeTransport::reply(200, "<html>"); });
  EXPECT_EQ(model_list(*engine, chat.env, ChatProvider::openai, "gpt-9").at("error"),
            "OpenAI sent a model list Mirq could not read.");

  transport->set_handler([](const auto&) {
    return FakeTransport::reply(200, R"({"models":[{"name":"llama3:8b"},{"name":"gemma3:1b"}]})");
  });
  st = chat_status(*engine, chat.env, ChatProvider::ollama, "gemma3:4b");
  EXPECT_EQ(st.at("ready"), false);
  EXPECT_EQ(st.at("reachable"), true);
  EXPECT_EQ(st.at("modelPresent"), false);
  EXPECT_EQ(st.at("keyPresent"), nullptr);
  EXPECT_EQ(st.at("endpoint"), "http://127.0.0.1:11434");
  list = model_list(*engine, chat.env, ChatProvider::ollama, "gemma3:4b");
  EXPECT_EQ(json::serialize(list),
            R"({"provider":"ollama","models":["gemma3:1b","llama3:8b"],"selected":"gemma3:4b",)"
            R"("error":null})");
  EXPECT_EQ(json::serialize(model_list(*engine, chat.env, ChatProvider::anthropic, "x")),
            R"({"provider":"anthropic","models":["claude-opus-5","claude-sonnet-5",)"
            R"("claude-haiku-4-5"],"selected":"x","error":null})");
}

}  // namespace
}  // namespace mirq::model::chat
