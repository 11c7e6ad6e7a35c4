#include "core/localai.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace mirq::localai {

void PrintTo(const RawFinding& f, std::ostream* os) {
  *os << "{\"" << f.kind << "\", \"" << f.value << "\"}";
}

namespace {

using Raw = std::vector<RawFinding>;

TEST(LocalAiKinds, TableOrderLabelsAndCategories) {
  ASSERT_EQ(AI_KINDS.size(), 6u);
  const std::string_view kinds[] = {"NAME", "ADDRESS", "ORG", "HOST", "ID", "SECRET"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(AI_KINDS[i].kind, kinds[i]);
  EXPECT_EQ(find_ai_kind("HOST")->label, "Internal hostname");
  EXPECT_EQ(find_ai_kind("HOST")->category, vault::Category::secret);
  EXPECT_EQ(find_ai_kind("ADDRESS")->category, vault::Category::pii);
  EXPECT_EQ(find_ai_kind("host"), nullptr);
}

TEST(FindingFromAi, FirstOccurrenceBecomesAFinding) {
  const std::string text = "Ask J\xc3\xb6rg Smith, then J\xc3\xb6rg Smith again.";
  const auto f = finding_from_ai(text, AiFinding{"NAME", "J\xc3\xb6rg Smith", "Person name"});
  ASSERT_TRUE(f);
  detect::Finding expected;
  expected.value = "J\xc3\xb6rg Smith";
  expected.kind = "NAME";
  expected.id = "local-ai";
  expected.label = "Person name";
  expected.start = 4;
  expected.end = 15;
  expected.confidence = 0.6f;
  expected.category = vault::Category::pii;
  EXPECT_EQ(*f, expected);

  const auto secret = finding_from_ai("pw=hunter22", AiFinding{"SECRET", "hunter22", "ignored"});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->label, "Secret");  // the table's label, not the one given
  EXPECT_EQ(secret->category, vault::Category::secret);
  EXPECT_EQ(secret->start, 3u);
  EXPECT_EQ(secret->end, 11u);
}

TEST(FindingFromAi, RefusesWhatCannotBePlaced) {
  const std::string text = "Ask Jane Smith.";
  EXPECT_FALSE(finding_from_ai(text, AiFinding{"name", "Jane Smith", "Person name"}));
  EXPECT_FALSE(finding_from_ai(text, AiFinding{"PERSON", "Jane Smith", "Person name"}));
  EXPECT_FALSE(finding_from_ai(text, AiFinding{"NAME", "jane smith", "Person name"}));
  EXPECT_FALSE(finding_from_ai(text, AiFinding{"NAME", "Jane Smith!", "Person name"}));
  // An empty value would make an empty span at the start of every text.
  EXPECT_FALSE(finding_from_ai(text, AiFinding{"NAME", "", "Person name"}));
}

TEST(RawFindings, ObjectsAndPairs) {
  const auto r = parse_raw_findings(
      R"( [ {"kind":"NAME","value":"Jane Smith","why":{"deep":[1,[2]]}},
            ["HOST", "db01.corp"], {"value":"x","kind":"lower"} ] )");
  ASSERT_TRUE(r.findings) << r.error;
  EXPECT_EQ(*r.findings, (Raw{{"NAME", "Jane Smith"}, {"HOST", "db01.corp"}, {"lower", "x"}}));
  const auto empty = parse_raw_findings("[]");
  ASSERT_TRUE(empty.findings);
  EXPECT_TRUE(empty.findings->empty());
}

TEST(RawFindings, AnyBadElementSpoilsTheList) {
  struct Bad {
    std::string_view json;
    std::string_view error;
  };
  for (auto c : {
           Bad{R"({"kind":"NAME","value":"x"})",
               "invalid type: map, expected a sequence at line 1 column 0"},
           Bad{R"([{"kind":"NAME"}])", "missing field `value` at line 1 column 16"},
           Bad{R"([{"kind":"NAME","value":"a","kind":"ORG"}])",
               "duplicate field `kind` at line 1 column 34"},
           Bad{R"([{"kind":"NAME","value":5}])",
               "invalid type: integer `5`, expected a string at line 1 column 25"},
           Bad{R"([{"kind":null,"value":"x"}])",
               "invalid type: null, expected a string at line 1 column 13"},
           Bad{R"([["NAME"]])",
               "invalid length 1, expected struct RawFinding with 2 elements at line 1 column 9"},
           Bad{R"([["NAME","a","b"]])", "trailing characters at line 1 column 14"},
           Bad{R"(["NAME"])",
               "invalid type: string \"NAME\", expected struct RawFinding at line 1 column 7"},
           Bad{R"([{"kind":"NAME","value":"x"},])", "trailing comma at line 1 column 30"},
           Bad{R"([{"kind":"NAME","value":"x"}] extra)", "trailing characters at line 1 column 31"},
           Bad{"[{\"kind\":\"NAME\",\"value\":\"\xff\"}]", ""},
           Bad{"Sure! Here are the findings:", ""},
           Bad{"", ""},
       }) {
    const auto r = parse_raw_findings(c.json);
    EXPECT_FALSE(r.findings) << c.json;
    EXPECT_FALSE(r.error.empty()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.json;
    }
  }
}

TEST(RawFindings, HugeAndDeepAnswers) {
  std::string many = "[";
  for (int i = 0; i < 100000; ++i)
    many += R"({"kind":"ID","value":"C-)" + std::to_string(i) + "\"},";
  many.back() = ']';
  const auto r = parse_raw_findings(many);
  ASSERT_TRUE(r.findings) << r.error;
  EXPECT_EQ(r.findings->size(), 100000u);
  // Unknown members are skipped at any depth without recursion.
  const std::string deep = R"([{"kind":"ID","value":"x","n":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}]";
  const auto d = parse_raw_findings(deep);
  ASSERT_TRUE(d.findings) << d.error;
  EXPECT_EQ(d.findings->size(), 1u);
  EXPECT_FALSE(parse_raw_findings("[" + std::string(200000, '[')).findings);
}

TEST(RawFindings, ReadsFromAReaderInsideTheAnswer) {
  json::Reader reader(R"({"findings":[["ORG","Acme Corp"]],"note":"ok"})");
  ASSERT_TRUE(reader.begin_object());
  std::string key;
  ASSERT_TRUE(reader.next_key(key));
  EXPECT_EQ(key, "findings");
  const auto findings = read_raw_findings(reader);
  ASSERT_TRUE(findings);
  EXPECT_EQ(*findings, (Raw{{"ORG", "Acme Corp"}}));
  ASSERT_TRUE(reader.next_key(key));
  EXPECT_EQ(key, "note");
  EXPECT_TRUE(reader.skip_value());
  EXPECT_FALSE(reader.next_key(key));
  EXPECT_TRUE(reader.finish());
}

std::string endpoint_error(std::string_view got) {
  return "Local AI endpoint must be http://127.0.0.1, http://localhost or http://[::1] (got \"" +
         std::string(got) + "\").";
}

TEST(NormalizeEndpoint, Accepted) {
  struct Ok {
    std::string_view in;
    std::string_view out;
  };
  for (auto c : {
           Ok{"  HTTP://LocalHost:11434/ ", "http://127.0.0.1:11434"},
           Ok{"http://127.0.0.1", "http://127.0.0.1"},
           Ok{"https://[::1]", "https://[::1]"},
           Ok{"hTTpS://[::1]:00443/", "https://[::1]:443"},
           Ok{"http://localhost:1", "http://127.0.0.1:1"},
           Ok{"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
           Ok{"\thttp://localhost\n", "http://127.0.0.1"},
       }) {
    const auto r = normalize_endpoint(c.in);
    EXPECT_EQ(r.endpoint, std::optional<std::string>(c.out)) << c.in << " " << r.error;
  }
}

TEST(NormalizeEndpoint, Refused) {
  for (std::string_view in : {
           "http://127.0.0.1:0",
           "http://127.0.0.1:65536",
           "http://127.0.0.1:",
           "http://127.0.0.1:114340",
           "http://127.0.0.1:+80",
           "http://127.0.0.1:80:81",
           "http://192.168.1.10:11434",
           "http://10.0.0.1",
           "http://127.0.0.2",
           "http://[::2]",
           "http://[0:0:0:0:0:0:0:1]",
           "http://[::1",
           "http://[::1]x",
           "http://[::1]:",
           "ftp://localhost",
           "localhost:11434",
           "http//localhost",
           "http://",
           "http://localhost//",
           "http://localhost/api",
           "http://localhost?x",
           "http://localhost#x",
           "http://user@localhost",
           "http://localhost\\",
           "http://local host",
           "http://localhost.:80",
           "ws://127.0.0.1",
           "",
       }) {
    const auto r = normalize_endpoint(in);
    EXPECT_FALSE(r.endpoint) << in;
  }
  // The message repeats the trimmed text.
  EXPECT_EQ(normalize_endpoint("  http://10.0.0.1/  ").error, endpoint_error("http://10.0.0.1/"));
}

TEST(ValidateModelName, Table) {
  EXPECT_EQ(validate_model_name("gemma3:4b"), std::nullopt);
  EXPECT_EQ(validate_model_name("  gemma3:4b  "), std::nullopt);
  EXPECT_EQ(validate_model_name("library/llama3.1:8b-instruct_q4"), std::nullopt);
  EXPECT_EQ(validate_model_name(std::string(100, 'm')), std::nullopt);
  const auto error = [](std::string_view name) {
    return "\"" + std::string(name) + "\" is not a valid Ollama model name (e.g. gemma3:4b).";
  };
  EXPECT_EQ(validate_model_name(std::string(101, 'm')), error(std::string(101, 'm')));
  EXPECT_EQ(validate_model_name(" gemma 3 "), error("gemma 3"));
  EXPECT_EQ(validate_model_name("user@gemma"), error("user@gemma"));
  EXPECT_EQ(validate_model_name("   "), error(""));
  EXPECT_EQ(validate_model_name("g\xc3\xa9mma"), error("g\xc3\xa9mma"));
}

TEST(ValidateConfig, EndpointFirst) {
  LocalAiConfig config;
  EXPECT_EQ(validate_config(config), std::nullopt);
  config.endpoint = "http://example.com";
  config.model = "bad model";
  EXPECT_EQ(validate_config(config), endpoint_error("http://example.com"));
  config.endpoint = " http://localhost:11434/ ";
  EXPECT_EQ(validate_config(config),
            "\"bad model\" is not a valid Ollama model name (e.g. gemma3:4b).");
}

TEST(TruncateChars, Table) {
  struct T {
    std::string_view text;
    std::uint64_t limit;
    std::string_view out;
  };
  for (auto c : {
           T{"abcdef", 5, "abcd\xe2\x80\xa6"},
           T{"abcde", 5, "abcde"},
           T{"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xe2\x80\xa6"},
           T{"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
           T{"ab", 1, "\xe2\x80\xa6"},
           T{"a", 1, "a"},
           T{"ab", 0, ""},
           T{"", 0, ""},
           // An ill-formed byte counts as one character and is kept as it is.
           T{"\xff\xff\xff", 2, "\xff\xe2\x80\xa6"},
       }) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.out) << c.text << " " << c.limit;
  }
  const std::string huge(1 << 22, 'x');
  EXPECT_EQ(truncate_chars(huge, 6000), std::string(5999, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(truncate_chars(huge, UINT64_MAX), huge);
}

}  // namespace
}  // namespace mirq::localai
