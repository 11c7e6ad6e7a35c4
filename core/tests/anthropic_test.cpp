#include "core/anthropic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json_text/json_write.hpp"

namespace {

using namespace mirq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string read_fixture(const std::string& name) {
  const char* env = std::getenv("MIRQ_TEST_DATA");
  const std::filesystem::path dir =
      env ? std::filesystem::path(env)
          : std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
  std::ifstream in(dir / "anthropic" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

const detect::Detector& detector() {
  static const detect::Detector d = detect::build_detector(default_detector_config());
  return d;
}

const mask::MaskContext kContext{"gateway", 2000};

constexpr std::string_view kApiKey =
    "sk-ant-api03-Zx8Qv2Lm4Np6Rt0Ws3Yu5Ka7Bc9De1Fg2Hj4Kl6Mn8Pq0Rs2Tu4Vw6Xy8Za0Bc2De4Fg6Hj8Kl0Mn2Pq4"
    "Rs6Tu8VwAA";
constexpr std::string_view kConn =
    "postgres://admin:Tr0ub4dor-x9@db.internal.acme-corp.net:5432/orders";

// The values behind the placeholders of the reply fixtures.
vault::Vault reply_vault() {
  vault::Vault v;
  const auto add = [&](std::string_view value, std::string_view kind) {
    vault::assign_placeholder(v, value, kind, "Label", vault::Category::secret, std::nullopt, "t",
                              1);
  };
  add(kApiKey, "API_KEY");
  add(kConn, "CONN_STRING");
  add("alice.wong@acme-corp.net", "EMAIL");
  add("hunter2\"quoted\\Q7\n", "PASSWORD");
  add("ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ", "GITHUB_TOKEN");
  add("AKIAZ7R2M4Q9T3W6Y8PL", "AWS_ACCESS_KEY");
  return v;
}

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// ---- requests ----

// A gateway-like walk: system and message text, tool results and attachments.
void mask_request(vault::Vault& v, boost::json::value& request, anthropic::RequestTally& tally) {
  const auto mask_content = [&](boost::json::value& content) {
    if (content.is_string()) {
      anthropic::mask_string_value(detector(), v, content.get_string(), kContext, tally.summary);
      return;
    }
    for (boost::json::value& block : content.as_array()) {
      const auto type = anthropic::block_type(block);
      if (type == "text") {
        anthropic::mask_string_field(detector(), v, block, "text", kContext, tally.summary);
      } else if (type == "image" || type == "document") {
        anthropic::mask_document_block(detector(), v, block, kContext, tally);
      }
    }
  };
  for (boost::json::value& block : request.at("system").as_array()) {
    anthropic::mask_string_field(detector(), v, block, "text", kContext, tally.summary);
  }
  for (boost::json::value& message : request.at("messages").as_array()) {
    boost::json::value& content = message.at("content");
    mask_content(content);
    if (!content.is_array()) continue;
    for (boost::json::value& block : content.as_array()) {
      if (anthropic::block_type(block) == "tool_result") mask_content(block.as_object()["content"]);
    }
  }
}

TEST(RequestMasking, RecordedRequests) {
  struct Case {
    const char* file;
    std::vector<std::string_view> secrets;  // what must not leave the machine
    std::uint64_t unscanned;
  };
  const std::vector<Case> cases = {
      {"request_conversation.json",
       {kApiKey, kConn, "alice.wong@acme-corp.net", "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK",
        "sk_live_51HxQ2pLm8Nq4Rs6Tu8Vw0Xy2Za4Bc6De8Fg0Hj", "+44 20 7946 0958"},
       1},
      {"claude_code_request_prompt.json", {"ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"}, 0},
      {"claude_code_request_tool_result.json", {"ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ"}, 0},
  };
  for (const Case& c : cases) {
    const std::string body = read_fixture(c.file);
    boost::json::value request = boost::json::parse(body);
    vault::Vault v;
    anthropic::RequestTally tally;
    mask_request(v, request, tally);
    const std::string masked = json::to_compact(request);
    for (std::string_view secret : c.secrets) {
      EXPECT_EQ(masked.find(secret), std::string::npos) << c.file << ": " << secret;
    }
    EXPECT_EQ(tally.unscanned_attachments, c.unscanned) << c.file;
    EXPECT_EQ(tally.summary.keys, tally.summary.newKeys) << c.file;
    EXPECT_GE(tally.summary.count, c.secrets.size()) << c.file;
    // Restoring every string gives the original request back.
    std::vector<std::string> keys;
    mask::walk_json_strings(
        request, [&](boost::json::string& s) { mask::restore_string_in_place(s, v, keys); });
    EXPECT_EQ(request, boost::json::parse(body)) << c.file;
  }
}

TEST(RequestMasking, StringValueWithNothingToMask) {
  vault::Vault v;
  mask::MaskSummary tally{{"X_1"}, {}, 4};
  boost::json::string s = "nothing secret here";
  anthropic::mask_string_value(detector(), v, s, kContext, tally);
  EXPECT_EQ(s, "nothing secret here");
  EXPECT_EQ(tally, (mask::MaskSummary{{"X_1"}, {}, 4}));

  boost::json::value not_object = boost::json::parse(R"(["text"])");
  anthropic::mask_string_field(detector(), v, not_object, "text", kContext, tally);
  boost::json::value number = boost::json::parse(R"({"text":5})");
  anthropic::mask_string_field(detector(), v, number, "text", kContext, tally);
  EXPECT_EQ(tally.count, 4u);
}

TEST(RequestMasking, DocumentBlocks) {
  struct Case {
    std::string block;
    bool changed;
    std::uint64_t unscanned;
  };
  const std::string secret = "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";
  const std::vector<Case> cases = {
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + secret +
           R"("}})",
       false, 1},
      {R"({"type":"document","source":{"type":"base64","data":")" + secret + R"("}})", false, 1},
      {R"({"type":"document","source":{"type":"text","data":"token )" + secret + R"("}})", true, 0},
      {R"({"type":"image","source":{"type":"text","data":")" + secret + R"("}})", false, 0},
      {R"({"type":"document","source":"text"})", false, 0},
      {R"({"type":"document"})", false, 0},
      {R"({"type":"document","source":{"type":"url","url":"https://x.test/)" + secret + R"("}})",
       false, 0},
  };
  for (const Case& c : cases) {
    vault::Vault v;
    anthropic::RequestTally tally;
    boost::json::value block = boost::json::parse(c.block);
    anthropic::mask_document_block(detector(), v, block, kContext, tally);
    EXPECT_EQ(json::to_compact(block) != json::to_compact(boost::json::parse(c.block)), c.changed)
        << c.block;
    EXPECT_EQ(tally.unscanned_attachments, c.unscanned) << c.block;
  }
}

TEST(RequestMasking, KnownValuesInAssistantTurn) {
  const vault::Vault v = reply_vault();
  boost::json::string s(std::string("use ") + std::string(kConn) + " twice " + std::string(kConn));
  EXPECT_EQ(anthropic::mask_known_in_string(v, s), 2u);
  EXPECT_EQ(s, "use {{CONN_STRING_1}} twice {{CONN_STRING_1}}");
  EXPECT_EQ(anthropic::mask_known_in_string(v, s), 0u);
}

// ---- whole requests ----

TEST(RequestParsing, LoneSurrogatesAndBadJson) {
  EXPECT_EQ(anthropic::replace_lone_surrogates(R"({"a":"x\ud83d"})"), R"({"a":"x\ufffd"})");
  EXPECT_EQ(anthropic::replace_lone_surrogates(R"({"a":"\ud83d\ude00"})"),
            R"({"a":"\ud83d\ude00"})");
  EXPECT_EQ(anthropic::replace_lone_surrogates(R"({"a":"\\ud83d"})"), R"({"a":"\\ud83d"})");
  EXPECT_EQ(anthropic::replace_lone_surrogates(R"({"a":"\ude00 \ud83d\n"})"),
            R"({"a":"\ufffd \ufffd\n"})");
  EXPECT_TRUE(
      std::holds_alternative<boost::json::value>(anthropic::parse_body(R"({"a":"\ud83d"})")));

  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : {std::string("hello"), std::string(R"({"messages":[{"ro)"),
                                 std::string("\x1f\x8b\x08\x00", 4), deep}) {
    const auto r = anthropic::parse_body(bad);
    ASSERT_TRUE(std::holds_alternative<anthropic::ParseFailure>(r)) << bad.substr(0, 20);
    EXPECT_FALSE(std::get<anthropic::ParseFailure>(r).message.empty());
  }
  EXPECT_EQ(std::get<anthropic::ParseFailure>(anthropic::parse_body("[1] x")).offset, 4u);
}

constexpr std::string_view kKey =
    "sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-"
    "Z9yX8wVu";
constexpr std::string_view kMail = "jane.doe@acme-mail.net";

// mask_request over a vault of the test's own; the lock callback counts its calls and hands back
// a copy.
class MaskRequest : public ::testing::Test {
 protected:
  anthropic::MaskedRequest mask(const boost::json::value& body) {
    return anthropic::mask_request(
        body, detector(), {"gateway", 1000},
        [this](const anthropic::VaultWalk& walk) {
          ++locked;
          walk(vault);
          return vault;
        },
        true);
  }
  static boost::json::value parsed(const anthropic::MaskedRequest& m) {
    return boost::json::parse(m.body);
  }

  vault::Vault vault;
  int locked = 0;
};

TEST_F(MaskRequest, UserTurnMaskedWithNoteAndEvent) {
  const boost::json::value body = {
      {"model", "m"},
      {"system", "You are helpful."},
      {"tools", boost::json::array{boost::json::object{{"name", "Write"},
                                                       {"description", std::string(kMail)}}}},
      {"messages",
       boost::json::array{boost::json::object{
           {"role", "user"},
           {"content", "deploy with " + std::string(kKey) + " and mail " + std::string(kMail)}}}}};
  const anthropic::MaskedRequest m = mask(body);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(m.body.find(kKey), std::string::npos);
  const boost::json::value out = parsed(m);
  EXPECT_EQ(json::to_compact(out), m.body);
  EXPECT_EQ(out.at("messages").at(0).at("content").as_string(),
            "deploy with {{API_KEY_1}} and mail {{EMAIL_1}}");
  // Tools are not walked.
  EXPECT_EQ(out.at("tools").at(0).at("description").as_string(), kMail);
  const boost::json::array& system = out.at("system").as_array();
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[0].at("text").as_string(), "You are helpful.");
  EXPECT_NE(std::string(system[1].at("text").as_string()).find("API_KEY_1"), std::string::npos);
  EXPECT_EQ(m.summary.count, 2u);
  EXPECT_EQ(m.summary.newKeys, (std::vector<std::string>{"API_KEY_1", "EMAIL_1"}));
  ASSERT_TRUE(m.vault_copy);
  EXPECT_EQ(m.vault_copy->entries, vault.entries);
  EXPECT_EQ(vault.entries.size(), 2u);
  ASSERT_TRUE(m.event);
  EXPECT_EQ(m.event->keys, (std::vector<std::string>{"API_KEY_1", "EMAIL_1"}));
  EXPECT_EQ(m.event->count, 2u);
  EXPECT_EQ(m.event->labels.size(), 2u);
  EXPECT_EQ(m.event->masked_prompt, "deploy with {{API_KEY_1}} and mail {{EMAIL_1}}");
  EXPECT_EQ(m.scan_text, "deploy with {{API_KEY_1}} and mail {{EMAIL_1}}");
}

TEST_F(MaskRequest, KnownValuesInAssistantTurnsAndNoteOnEmptySystem) {
  mask({{"messages", boost::json::array{boost::json::object{
                         {"role", "user"}, {"content", "key " + std::string(kKey)}}}}});
  const std::string unknown = "ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ";
  const boost::json::value body = {
      {"system", ""},
      {"messages",
       boost::json::array{
           boost::json::object{
               {"role", "assistant"},
               {"content",
                boost::json::array{
                    boost::json::object{{"type", "text"},
                                        {"text", "using " + std::string(kKey) + " and " + unknown}},
                    boost::json::object{
                        {"type", "tool_use"},
                        {"name", "Bash"},
                        {"input",
                         boost::json::object{{"command", "curl -H " + std::string(kKey)}}}}}}},
           boost::json::object{{"role", "user"}, {"content", "thanks, {{API_KEY_1}} works"}}}}};
  const anthropic::MaskedRequest m = mask(body);
  const boost::json::value out = parsed(m);
  const boost::json::value& assistant = out.at("messages").at(0).at("content");
  EXPECT_EQ(assistant.at(0).at("text").as_string(), "using {{API_KEY_1}} and " + unknown);
  EXPECT_EQ(assistant.at(1).at("input").at("command").as_string(), "curl -H {{API_KEY_1}}");
  EXPECT_EQ(m.known, 2u);
  EXPECT_EQ(m.summary.count, 0u);
  // Only repeated placeholders in the latest message: nothing to record.
  EXPECT_FALSE(m.event);
  const boost::json::array& system = out.at("system").as_array();
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].at("type").as_string(), "text");
}

TEST_F(MaskRequest, OpaqueBlocksToolResultsAndOtherShapes) {
  const boost::json::value body = {
      {"messages",
       boost::json::array{boost::json::object{
           {"role", "user"},
           {"content",
            boost::json::array{
                boost::json::object{{"type", "image"},
                                    {"source", boost::json::object{{"type", "base64"},
                                                                   {"media_type", "image/png"},
                                                                   {"data", "iVBORw0KGgo="}}}},
                boost::json::object{
                    {"type", "document"},
                    {"source", boost::json::object{{"type", "base64"},
                                                   {"media_type", "application/pdf"},
                                                   {"data", "JVBERi0x"}}}},
                boost::json::object{
                    {"type", "tool_result"},
                    {"tool_use_id", "t1"},
                    {"content", boost::json::array{boost::json::object{
                                    {"type", "text"}, {"text", std::string(kMail)}}}}},
                boost::json::object{{"type", "text"},
                                    {"text", "<system-reminder>mail " + std::string(kMail) +
                                                 "</system-reminder>"}}}}}}}};
  const anthropic::MaskedRequest m = mask(body);
  EXPECT_EQ(m.unscanned_attachments, 2u);
  EXPECT_EQ(m.body.find(kMail), std::string::npos);
  ASSERT_TRUE(m.event);
  EXPECT_EQ(m.event->masked_prompt, "[tool result]\n{{EMAIL_1}}");
  EXPECT_FALSE(m.scan_text);  // the reminder alone is not the user's words

  for (const boost::json::value& other :
       {boost::json::value(boost::json::array{1, std::string(kMail)}),
        boost::json::value(std::string(kMail))}) {
    const anthropic::MaskedRequest o = mask(other);
    EXPECT_EQ(o.body, json::to_compact(other));
    EXPECT_FALSE(o.event);
  }
}

// The counts the event is built from are those of the last turn's JSON text (trailing
// system-role messages are Claude Code's context, not the turn): member names count, escapes next
// to a placeholder neither make nor break one, and other messages do not count.
TEST(RequestPlaceholders, CountsAsInTheLastMessagesText) {
  const auto of_text = [](const boost::json::value& body) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    const boost::json::array& messages = body.at("messages").as_array();
    auto last = messages.rbegin();
    while (last->is_object() && last->as_object().contains("role") &&
           last->as_object().at("role") == "system") {
      ++last;
    }
    for (const auto& span : mask::placeholder_spans(json::to_compact(*last))) {
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == span.key; });
      if (it == counts.end()) {
        counts.emplace_back(span.key, 1);
      } else {
        ++it->second;
      }
    }
    return counts;
  };
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    std::string_view last;
    Counts want;
  };
  // clang-format off
  const Case cases[] = {
    {R"({"role":"user","content":"{{EMAIL_1}} and {{ API_KEY_2 }} then {{EMAIL_1}}"})",
     {{"EMAIL_1", 2}, {"API_KEY_2", 1}}},
    {R"({"role":"user","content":[{"type":"text","text":"{{B_1}}"},{"{{A_1}}":["{{B_1}}",{"x":"{{A_1}}"}]}]})",
     {{"B_1", 2}, {"A_1", 2}}},
    {R"({"content":"{{A_1\"}} {{A_1\n}} \"{{B_1}}\" \\{{C_1}}\\ {{{{D_1}}}} \u0001{{E_1}}"})",
     {{"B_1", 1}, {"C_1", 1}, {"D_1", 1}, {"E_1", 1}}},
    {R"({"content":["{{A_","1}}","{{","B_1}}"],"n":1,"t":true,"z":null})", {}},
    {R"({"content":"{{                                              A_1}}"})", {}},
    {R"({"content":"{{ A_1 }}{{lower_1}}{{A_}}{{1_A}}"})", {{"A_1", 1}}},
    {R"("{{A_1}}")", {{"A_1", 1}}},
    {R"({"role":"user","content":"{{A_1}}"},{"role":"system","content":"{{B_1}}"})",
     {{"A_1", 1}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const boost::json::value body = boost::json::parse(
        R"({"messages":[{"role":"user","content":"{{Z_9}}"},)" + std::string(c.last) + "]}");
    EXPECT_EQ(anthropic::placeholder_counts(body), c.want) << c.last;
    EXPECT_EQ(anthropic::placeholder_counts(body), of_text(body)) << c.last;
  }
  // Recorded requests, masked.
  for (const char* file : {"request_conversation.json", "claude_code_request_prompt.json",
                           "claude_code_request_tool_result.json"}) {
    vault::Vault v;
    const anthropic::MaskedRequest m = anthropic::mask_request(
        boost::json::parse(read_fixture(file)), detector(), kContext,
        [&](const anthropic::VaultWalk& walk) {
          walk(v);
          return v;
        },
        false);
    const boost::json::value body = boost::json::parse(m.body);
    EXPECT_EQ(anthropic::placeholder_counts(body), of_text(body)) << file;
  }
  EXPECT_THAT(anthropic::placeholder_counts(boost::json::parse(R"({"messages":[]})")), IsEmpty());
  EXPECT_THAT(anthropic::placeholder_counts(boost::json::parse(R"([{"messages":[]}])")), IsEmpty());
}

TEST(RequestLastUserText, TheUsersLatestWordsPastTrailingSystemMessages) {
  struct Case {
    std::string_view messages;
    std::optional<std::string> want;
  };
  // clang-format off
  const Case cases[] = {
    {R"([{"role":"user","content":"hi there"}])", "hi there"},
    {R"([{"role":"user","content":[{"type":"text","text":" <system-reminder>x"},)"
     R"({"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])", "a\nb"},
    // Claude Code puts its context for the turn after the prompt.
    {R"([{"role":"user","content":"hi there"},{"role":"system","content":"env"}])", "hi there"},
    {R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"}])", std::nullopt},
    {R"([{"role":"assistant","content":"a"},{"role":"system","content":"env"}])", std::nullopt},
    {R"([{"role":"system","content":"env"}])", std::nullopt},
    {R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>only"}]}])", std::nullopt},
    {R"([{"role":"user","content":"   "}])", std::nullopt},
    {R"([])", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    const boost::json::value body =
        boost::json::parse(R"({"messages":)" + std::string(c.messages) + "}");
    EXPECT_EQ(anthropic::last_user_text(body), c.want) << c.messages;
  }
}

TEST(RequestMaskedPrompt, CutAt4000Characters) {
  auto prompt = [](std::string text) {
    return anthropic::masked_prompt(
        boost::json::object{{"role", "user"}, {"content", std::move(text)}});
  };
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "\xc3\xa9";  // 4000 two-byte characters
  EXPECT_EQ(prompt(exact), exact);
  EXPECT_EQ(prompt(exact + "x"), exact + "\n\u2026");
  EXPECT_FALSE(prompt("   \n"));
}

// ---- complete replies ----

TEST(UnmaskResponse, ScopeDecidesWhatIsRestored) {
  const vault::Vault v = reply_vault();
  boost::json::value reply = boost::json::parse(read_fixture("reply_message.json"));
  const std::vector<std::string> keys =
      anthropic::unmask_response_content(v, reply, anthropic::default_unmask_scope());
  const boost::json::array& content = reply.at("content").as_array();
  EXPECT_EQ(str(content[0].at("text")),
            "Saved. Mail goes to alice.wong@acme-corp.net and the key " + std::string(kApiKey) +
                " is set.");
  const boost::json::object& edit = content[1].at("input").as_object();
  EXPECT_EQ(str(edit.at("new_string")), "KEY=" + std::string(kApiKey));
  EXPECT_EQ(json::to_compact(edit.at("{{API_KEY_1}}")),
            R"(["nested alice.wong@acme-corp.net",{"deep":")" + std::string(kConn) + R"("}])");
  EXPECT_EQ(str(content[2].at("input").at("command")),
            "curl -H 'x-api-key: {{API_KEY_1}}' https://api.example.com");
  EXPECT_THAT(keys, ElementsAre("EMAIL_1", "API_KEY_1", "API_KEY_1", "EMAIL_1", "CONN_STRING_1"));

  boost::json::value again = boost::json::parse(read_fixture("reply_message.json"));
  EXPECT_THAT(anthropic::unmask_response_content(v, again, {{"Bash"}, false}),
              ElementsAre("API_KEY_1"));
  EXPECT_EQ(str(again.at("content").at(0).at("text")),
            "Saved. Mail goes to {{EMAIL_1}} and the key {{API_KEY_1}} is set.");

  for (const char* odd : {R"([1,2])", R"({"content":"x"})", R"({"content":[1,{"type":5}]})"}) {
    boost::json::value r = boost::json::parse(odd);
    EXPECT_THAT(anthropic::unmask_response_content(v, r, anthropic::default_unmask_scope()),
                IsEmpty());
    EXPECT_EQ(r, boost::json::parse(odd));
  }
}

// ---- streamed replies ----

// Splits the byte chunk into lines as the gateway does, carrying an incomplete line.
void feed(anthropic::SseUnmasker& u, const vault::Vault& v, std::string_view bytes,
          std::string& out) {
  u.line.append(bytes);
  std::size_t pos = 0;
  for (std::size_t nl; (nl = u.line.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    anthropic::unmask_sse_line(u, v, std::string_view(u.line).substr(pos, nl + 1 - pos), out);
  }
  u.line.erase(0, pos);
}

void finish(anthropic::SseUnmasker& u, const vault::Vault& v, std::string& out) {
  anthropic::finish_sse_stream(u, v, u.crlf ? "\r\n" : "\n", u.named, out);
  out += u.event_text;
  out += u.line;
}

std::string run_stream(const vault::Vault& v, const std::vector<std::string>& chunks,
                       anthropic::SseUnmasker& u) {
  std::string out;
  for (const std::string& c : chunks) feed(u, v, c, out);
  finish(u, v, out);
  return out;
}

std::string run_stream(const vault::Vault& v, std::string_view stream) {
  anthropic::SseUnmasker u;
  return run_stream(v, {std::string(stream)}, u);
}

// The same as the gateway's rehydrator feeds it: plain deltas taken whole between events, the
// rest line by line.
std::string run_quick(const vault::Vault& v, std::string_view stream) {
  anthropic::SseUnmasker u;
  std::string out;
  for (std::size_t at = 0; at < stream.size();) {
    if (u.event_text.empty()) {
      at += anthropic::pass_plain_deltas(u, stream.substr(at), out);
      if (at == stream.size()) break;
    }
    const std::size_t nl = stream.find('\n', at);
    if (nl == std::string_view::npos) {
      u.line = stream.substr(at);
      break;
    }
    anthropic::unmask_sse_line(u, v, stream.substr(at, nl + 1 - at), out);
    at = nl + 1;
  }
  finish(u, v, out);
  return out;
}

// What the client makes of the stream: per block index, the text or the tool input.
std::map<std::uint64_t, std::string> client_view(std::string_view sse) {
  std::map<std::uint64_t, std::string> blocks;
  std::size_t pos = 0;
  while (pos < sse.size()) {
    std::size_t nl = sse.find('\n', pos);
    if (nl == std::string_view::npos) nl = sse.size();
    std::string_view line = sse.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    const boost::json::value event = boost::json::parse(line.substr(6));
    if (event.at("type") != "content_block_delta") continue;
    const boost::json::object& delta = event.at("delta").as_object();
    std::string& block = blocks[event.at("index").to_number<std::uint64_t>()];
    if (delta.at("type") == "text_delta") block += delta.at("text").as_string();
    if (delta.at("type") == "input_json_delta") block += delta.at("partial_json").as_string();
  }
  return blocks;
}

std::string text_delta(int index, std::string_view text, std::string_view le = "\n") {
  std::string out = "event: content_block_delta" + std::string(le) +
                    R"(data: {"type":"content_block_delta","index":)" + std::to_string(index) +
                    R"(,"delta":{"type":"text_delta","text":)";
  json::write_string(out, text);
  return out + "}}" + std::string(le) + std::string(le);
}

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kTextStart =
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kStop0 =
    event("content_block_stop", R"({"type":"content_block_stop","index":0})");

TEST(SseUnmask, RecordedStreamsRestoreTextAndWriteInput) {
  const vault::Vault v = reply_vault();
  for (const char* name : {"reply_stream_lf.sse", "reply_stream_crlf.sse"}) {
    const std::string upstream = read_fixture(name);
    anthropic::SseUnmasker u;
    const std::string out = run_stream(v, {upstream}, u);
    const auto blocks = client_view(out);
    EXPECT_EQ(blocks.at(0), "I'll point the service at the database. The connection string " +
                                std::string(kConn) +
                                " goes into config/db.env, and deploy notifications go to "
                                "alice.wong@acme-corp.net — the API key stays " +
                                std::string(kApiKey) + "; an unknown {{TOKEN_9}} is left alone.")
        << name;
    const boost::json::value write = boost::json::parse(blocks.at(1));
    EXPECT_EQ(str(write.at("content")), "DATABASE_URL=" + std::string(kConn) +
                                            "\nADMIN_PASSWORD=\"hunter2\"quoted\\Q7\n\"\n"
                                            "ALERT_EMAIL=alice.wong@acme-corp.net\n");
    EXPECT_EQ(str(boost::json::parse(blocks.at(2)).at("command")),
              "psql '{{CONN_STRING_1}}' -c 'select 1'");
    EXPECT_THAT(u.keys, ElementsAre("CONN_STRING_1", "EMAIL_1", "API_KEY_1", "CONN_STRING_1",
                                    "PASSWORD_1", "EMAIL_1"));
    // Every rebuilt event keeps the stream's own line endings.
    const bool crlf = std::string_view(name).find("crlf") != std::string_view::npos;
    std::size_t lf = 0, crlf_count = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\n') (i > 0 && out[i - 1] == '\r') ? ++crlf_count : ++lf;
    }
    EXPECT_EQ(crlf ? lf : crlf_count, 0u) << name;
  }
}

TEST(SseUnmask, ClientRecordedStreams) {
  const vault::Vault v = reply_vault();
  for (const char* le : {"lf", "crlf"}) {
    const auto text =
        client_view(run_stream(v, read_fixture("stream_text_" + std::string(le) + ".sse")));
    EXPECT_EQ(
        text.at(0),
        "Your token ghp_Zq8Rk2Lm5Nx7Vb3Ct9Wd4Fy6Hg1Js0Ka2PeQ works; the key AKIAZ7R2M4Q9T3W6Y8PL "
        "is in .env and the address alice.wong@acme-corp.net is fine.");
    const auto tool =
        client_view(run_stream(v, read_fixture("stream_tool_use_" + std::string(le) + ".sse")));
    EXPECT_EQ(str(boost::json::parse(tool.at(1)).at("command")),
              "curl -H 'Authorization: token {{GITHUB_TOKEN_1}}' https://api.github.com/user");
  }
}

TEST(SseUnmask, SplitAtEveryByteGivesTheSameOutput) {
  const vault::Vault v = reply_vault();
  for (const char* name :
       {"reply_stream_lf.sse", "reply_stream_crlf.sse", "stream_text_lf.sse",
        "stream_text_crlf.sse", "stream_tool_use_lf.sse", "stream_tool_use_crlf.sse"}) {
    const std::string upstream = read_fixture(name);
    const std::string whole = run_stream(v, upstream);
    for (std::size_t cut = 0; cut <= upstream.size(); ++cut) {
      anthropic::SseUnmasker u;
      const std::string out = run_stream(v, {upstream.substr(0, cut), upstream.substr(cut)}, u);
      ASSERT_EQ(out, whole) << name << " cut at " << cut;
    }
  }
}

// However the model cuts its text into deltas, the client sees the restored text.
TEST(SseUnmask, TextCutAtEveryOffset) {
  const vault::Vault v = reply_vault();
  const std::string text = "Mail {{EMAIL_1}}, key {{ API_KEY_1 }}, {{TOKEN_9}} and { {{api}}.";
  const std::string expected = mask::restore_text(v, text).text;
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); ++b) {
      const std::string upstream = kTextStart + text_delta(0, text.substr(0, a)) +
                                   text_delta(0, text.substr(a, b - a)) +
                                   text_delta(0, text.substr(b)) + kStop0;
      ASSERT_EQ(client_view(run_stream(v, upstream))[0], expected) << a << " " << b;
    }
  }
}

TEST(SseUnmask, PlainDeltaPassesByteForByte) {
  const vault::Vault v = reply_vault();
  const std::string delta =
      "event: content_block_delta\nid: 7\n: a comment\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi {x}"}})"
      "\nretry: 10\n\n";
  const std::string upstream = kTextStart + delta + kStop0;
  EXPECT_EQ(run_stream(v, upstream), upstream);
}

TEST(SseUnmask, HeldBackTextFollowsRestored) {
  const vault::Vault v = reply_vault();
  std::string out;
  anthropic::SseUnmasker u;
  feed(u, v, kTextStart + text_delta(0, "to {{EMA"), out);
  EXPECT_EQ(out, kTextStart + text_delta(0, "to "));
  out.clear();
  feed(u, v, text_delta(0, "IL_"), out);
  EXPECT_EQ(out, "");  // all of it held back
  feed(u, v, text_delta(0, "1}} ok {"), out);
  EXPECT_EQ(out, text_delta(0, "alice.wong@acme-corp.net ok "));
  out.clear();
  feed(u, v, kStop0, out);
  EXPECT_EQ(out, text_delta(0, "{") + kStop0);
  EXPECT_THAT(u.keys, ElementsAre("EMAIL_1"));
}

TEST(SseUnmask, ToolInputsInAndOutOfScope) {
  const vault::Vault v = reply_vault();
  const auto tool = [](int index, std::string_view name, const std::vector<std::string>& parts) {
    std::string s = event("content_block_start",
                          R"({"type":"content_block_start","index":)" + std::to_string(index) +
                              R"(,"content_block":{"type":"tool_use","id":"toolu_1","name":")" +
                              std::string(name) + R"(","input":{}}})");
    for (const std::string& p : parts) {
      std::string data = R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                         R"(,"delta":{"type":"input_json_delta","partial_json":)";
      json::write_string(data, p);
      s += event("content_block_delta", data + "}}");
    }
    return s + event("content_block_stop",
                     R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  };
  // Bash keeps its placeholders and passes fragment by fragment.
  const std::string bash = tool(1, "Bash", {R"({"command": "echo {{EM)", R"(AIL_1}}"})"});
  EXPECT_EQ(run_stream(v, bash), bash);

  // Edit is withheld until its stop, then sent whole: values restored, names and layout kept.
  const std::string edit =
      tool(2, "Edit",
           {R"({"{{EMAIL_1}}" : [ "a {{EM)", R"(AIL_1}}", 1.50e3, {"k":"{{PASSWORD_1}}"} ],)",
            R"( "n":"{{NOPE_1}}"})"});
  std::string expected = event(
      "content_block_start",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"Edit","input":{}}})");
  std::string data =
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":)";
  json::write_string(
      data,
      R"({"{{EMAIL_1}}" : [ "a alice.wong@acme-corp.net", 1.50e3, {"k":"hunter2\"quoted\\Q7\n"} ], "n":"{{NOPE_1}}"})");
  expected += event("content_block_delta", data + "}}");
  expected += event("content_block_stop", R"({"type":"content_block_stop","index":2})");
  anthropic::SseUnmasker u;
  EXPECT_EQ(run_stream(v, {edit}, u), expected);
  EXPECT_THAT(u.keys, ElementsAre("EMAIL_1", "PASSWORD_1"));

  // No fragment: nothing at the stop. Invalid or too deeply nested input: sent as received.
  const std::string empty = tool(3, "Write", {});
  EXPECT_EQ(run_stream(v, empty), empty);
  for (const std::string& input :
       {std::string(R"({"content":"{{EMAIL_1}}")"),
        std::string(129, '[') + "\"{{EMAIL_1}}\"" + std::string(129, ']'),
        std::string(R"({"a":"{{EMAIL_1}}"} x)")}) {
    const std::string out = run_stream(v, tool(4, "Write", {input.substr(0, 5), input.substr(5)}));
    EXPECT_EQ(client_view(out)[4], input);
  }
  const std::string deep = std::string(128, '[') + "\"{{EMAIL_1}}\"" + std::string(128, ']');
  EXPECT_EQ(client_view(run_stream(v, tool(4, "Write", {deep})))[4],
            std::string(128, '[') + "\"alice.wong@acme-corp.net\"" + std::string(128, ']'));
}

TEST(SseUnmask, LineEndingsAndEventNames) {
  const vault::Vault v = reply_vault();
  // Unnamed events with carriage returns: the rebuilt delta has neither an event line nor "\n".
  const std::string start =
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}"
      "\r\n\r\n";
  const std::string upstream =
      start +
      "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"k {{API_KEY_1}}\"}}\r\n\r\n";
  const std::string out = run_stream(v, upstream);
  EXPECT_EQ(out, start +
                     "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                     "\"text_delta\",\"text\":\"k " +
                     std::string(kApiKey) + "\"}}\r\n\r\n");
}

TEST(SseUnmask, FormatSseDelta) {
  std::string out;
  boost::json::object delta;
  delta["type"] = "text_delta";
  delta["text"] = "a\"b\n\x01é";
  anthropic::format_sse_delta(out, 3, delta, "\r\n", true);
  EXPECT_EQ(out,
            "event: content_block_delta\r\ndata: "
            "{\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\","
            "\"text\":\"a\\\"b\\n\\u0001é\"}}\r\n\r\n");
  out.clear();
  anthropic::format_sse_delta(out, 0, boost::json::object{}, "\n", false);
  EXPECT_EQ(out,
            "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"\","
            "\"partial_json\":null}}\n\n");
}

TEST(SseUnmask, FlushPoints) {
  const vault::Vault v = reply_vault();
  const std::string held = text_delta(0, "x {{EMAIL_1");
  // message_delta flushes every open block before it passes.
  const std::string message_delta =
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  EXPECT_EQ(run_stream(v, kTextStart + held + message_delta),
            kTextStart + text_delta(0, "x ") + text_delta(0, "{{EMAIL_1") + message_delta);
  // A block reopened at its index replaces the open one: its held text and a tool's withheld
  // input are dropped unsent, and the keys it already put back stay recorded.
  {
    anthropic::SseUnmasker u;
    const std::string restored = text_delta(0, "to {{EMAIL_1}} x {{EMA");
    EXPECT_EQ(run_stream(v, {kTextStart + restored + kTextStart + text_delta(0, "IL_1}} y")}, u),
              kTextStart + text_delta(0, "to alice.wong@acme-corp.net x ") + kTextStart +
                  text_delta(0, "IL_1}} y"));
    EXPECT_THAT(u.keys, ElementsAre("EMAIL_1"));
  }
  const std::string edit_start = event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"Edit","input":{}}})");
  const std::string edit_delta = event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":\"{{EMAIL_1}}\"}"}})");
  EXPECT_EQ(run_stream(v, edit_start + edit_delta + kTextStart + kStop0),
            edit_start + kTextStart + kStop0);
  // A stream that ends without message_stop still gets the held text; a last event without its
  // blank line goes on as received.
  const std::string tail = "event: ping\ndata: {\"type\":\"ping\"}\n";
  EXPECT_EQ(run_stream(v, kTextStart + held + tail),
            kTextStart + text_delta(0, "x ") + text_delta(0, "{{EMAIL_1") + tail);
}

// Malformed events pass on as received and change nothing.
// Text deltas in the API's own layout are read without the parser, and taken whole between
// events. Streams of such events with random texts (braces, quotes, escapes, repeated members,
// placeholders cut anywhere) in text, tool and other blocks, with other events between, give the
// same bytes as the same streams fed line by line with a blank after each data line's first "{",
// which only the parser reads, once that blank is taken out again.
TEST(SseUnmask, QuickTextDeltasGiveTheParsersBytes) {
  const vault::Vault v = reply_vault();
  const std::vector<std::string> pieces = {
      "a b ", "{{EMAIL_1}}", "{{EMA", "IL_1}}", "{", "}", "}}", "\\\"", "\\\\", "\\u007b",
      "\\u007B\\u007bEMAIL_1}}", "\\n", "\",\"type\":\"input_json_delta", "\",\"text\":\"x",
      "\",\"partial_json\":\"[1]", "\",\"type\":\"signature_delta", "\"}", "\",\"q\":5",
      "\xC3\x28", "\xE2\x82\xAC", "{{API_KEY_1}}"};
  const auto start = [](int index, std::string_view block) {
    return event("content_block_start", R"({"type":"content_block_start","index":)" +
                                            std::to_string(index) + R"(,"content_block":)" +
                                            std::string(block) + "}");
  };
  const std::string starts =
      start(0, R"({"type":"text","text":""})") +
      start(1, R"({"type":"tool_use","id":"t","name":"Write","input":{}})") +
      start(2, R"({"type":"thinking","thinking":""})");
  std::uint32_t rng = 12345;
  const auto next = [&rng](std::uint32_t n) {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % n;
  };
  const auto spaced = [](std::string stream) {
    for (std::size_t at = 0; (at = stream.find("data: {", at)) != std::string::npos; at += 8) {
      stream.insert(at + 7, " ");
    }
    return stream;
  };
  for (int round = 0; round < 300; ++round) {
    std::string upstream = starts;
    for (int e = 0, events = 1 + static_cast<int>(next(6)); e < events; ++e) {
      std::string text;
      for (int p = 0, n = static_cast<int>(next(5)); p < n; ++p) {
        text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
      }
      const std::string index = std::to_string(next(4));
      if (next(8) == 0) upstream += kStop0;
      if (next(8) == 0) upstream += "event: ping\nid: 4\ndata: {\"type\":\"ping\"}\n\n";
      upstream += event("content_block_delta",
                        R"({"type":"content_block_delta","index":)" + index +
                            R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}");
    }
    upstream += event("message_stop", R"({"type":"message_stop"})");
    std::string slow = run_stream(v, spaced(upstream));
    for (std::size_t at = 0; (at = slow.find("data: { ", at)) != std::string::npos; at += 7) {
      slow.erase(at + 7, 1);
    }
    ASSERT_EQ(run_stream(v, upstream), slow) << upstream;
    ASSERT_EQ(run_quick(v, upstream), slow) << upstream;
  }
}

TEST(SseUnmask, BadEventsPassThrough) {
  const vault::Vault v = reply_vault();
  const std::vector<std::string> bad = {
      "data: {not json\n\n",
      "data: [1,2]\n\n",
      "data: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"{{EMAIL_1}}\"}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"{{EMAIL_1}}\"}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":-1,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"{{EMAIL_1}}\"}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":5,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"{{EMAIL_1}}\"}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"{{EMAIL_1}}\"}}"
      "\n\n",
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"bad \xC3\x28 utf-8\"}}\n\n",
      "event: content_block_delta\n\n",
      "data: {\"type\":\"content_block_delta\",\n"
      "data: "
      "\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"{{EMAIL_1}}\"}}\n\n",
  };
  for (const std::string& e : bad) {
    const std::string upstream = kTextStart + e + kStop0;
    EXPECT_EQ(run_stream(v, upstream), upstream) << e;
  }
  // A data field split over two lines is joined before it is read.
  const std::string joined =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\n"
      "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"{{EMAIL_1}}\"}}\n\n";
  EXPECT_EQ(client_view(run_stream(v, kTextStart + joined + kStop0))[0],
            "alice.wong@acme-corp.net");
}

}  // namespace
