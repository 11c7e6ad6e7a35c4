#include "core/gateway_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace mirq::gateway_url {
namespace {

// Each case is matched byte for byte after trimming, so the host's case, the scheme and the
// address all have to match exactly.
TEST(GatewayUrl, Form) {
  struct Case {
    std::string_view text;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47821/t/abc", true},
      {"http://localhost:1/t/x", true},
      {"  http://127.0.0.1:47821/t/abc\n", true},          // white space trimmed
      {"\xe2\x80\x83http://localhost:80/t/x", true},       // Unicode white space too
      {"http://127.0.0.1:47821/t/abc/v1/messages", true},  // anything after the token
      {"http://127.0.0.1:47821/t/", false},                // no token
      {"http://127.0.0.1:/t/abc", false},                  // no port digits
      {"http://127.0.0.1:47a21/t/abc", false},
      {"http://127.0.0.1:47821/x/abc", false},
      {"http://127.0.0.1:47821", false},
      {"https://127.0.0.1:47821/t/abc", false},  // the gateway speaks plain HTTP
      {"http://LOCALHOST:47821/t/abc", false},   // byte for byte
      {"http://[::1]:47821/t/abc", false},
      {"http://127.0.0.2:47821/t/abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_gateway_url(c.text), c.local) << c.text;
}

TEST(GatewayUrl, Port) {
  // The leading space is trimmed before the port is parsed, giving 47821.
  EXPECT_EQ(gateway_port(" http://127.0.0.1:47821/t/abc"), 47821);
  // Leading zeros are accepted: "065535" converts to 65535, the largest TCP port, while 65536 on
  // the next line is rejected.
  EXPECT_EQ(gateway_port("http://localhost:065535/t/x"), 65535);
  EXPECT_EQ(gateway_port("http://localhost:65536/t/x"), std::nullopt);
  // A run of digits far beyond the port range gives nullopt rather than a wrapped value.
  EXPECT_EQ(gateway_port("http://127.0.0.1:99999999999999999999/t/x"), std::nullopt);
  // The port is read only from a URL of the full gateway form, so valid digits under /x/ still
  // give nullopt.
  EXPECT_EQ(gateway_port("http://127.0.0.1:47821/x/abc"), std::nullopt);
}

TEST(GatewayUrl, PortTextAndToken) {
  // Unlike gateway_port, this returns the digits exactly as written, leading zero included, and
  // nullopt when there are none.
  EXPECT_EQ(gateway_port_text(" http://localhost:047821/t/abc/v1 "), "047821");
  EXPECT_EQ(gateway_port_text("http://127.0.0.1:/t/abc"), std::nullopt);
  struct Case {
    std::string_view text;
    std::optional<std::string_view> token;
  };
  // The token ends at the next '/', '?' or '#'. "/t//abc" therefore yields an empty token, even
  // though is_gateway_url rejects a URL whose token is empty.
  const Case cases[] = {
      {"http://127.0.0.1:47821/t/abc", "abc"},
      {" http://127.0.0.1:47821/t/abc\n", "abc"},
      {"http://127.0.0.1:47821/t/abc/v1/messages", "abc"},
      {"http://127.0.0.1:47821/t/abc?x=1", "abc"},
      {"http://127.0.0.1:47821/t/abc#top", "abc"},
      {"http://127.0.0.1:47821/t//abc", ""},
      {"http://127.0.0.1:47821/x/abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gateway_token(c.text), c.token) << c.text;
}

// A URL counts as moved only when it has our token byte for byte and a port number different from
// ours. Ports are compared as numbers, so 047822 equals 47822, and an out-of-range port such as
// 99999 still differs.
TEST(GatewayUrl, MovedIsOurTokenAtAnotherPort) {
  constexpr std::string_view kOurs = "http://127.0.0.1:47822/t/abc";
  struct Case {
    std::string_view text;
    bool moved;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47821/t/abc", true},
      {"http://localhost:47821/t/abc/v1", true},
      {"http://127.0.0.1:99999/t/abc", true},  // no port we could serve
      {"http://127.0.0.1:47822/t/abc", false},
      {"http://localhost:047822/t/abc", false},  // the same port, written otherwise
      {"http://127.0.0.1:47821/t/abcd", false},  // another gateway's token
      {"http://127.0.0.1:47821/t/ABC", false},
      {"http://127.0.0.1:47821/t/", false},
      {"https://127.0.0.1:47821/t/abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_moved_gateway_url(c.text, kOurs), c.moved) << c.text;
  // Without a gateway URL of our own nothing has moved.
  EXPECT_FALSE(is_moved_gateway_url("http://127.0.0.1:47821/t/abc", ""));
}

// nullopt gives unknown and an empty list gives nothing. Only when every listener is {true, true}
// is the verdict mirq. Any listener whose first flag is false gives other_user, wherever it stands
// in the list. Otherwise a {true, false} listener gives other_program.
TEST(GatewayUrl, PortIsMirqsOnlyWhenEveryListenerIs) {
  using L = PortListener;
  using V = PortVerdict;
  struct Case {
    std::optional<std::vector<L>> listeners;
    V verdict;
  };
  const Case cases[] = {
      {std::nullopt, V::unknown},
      {std::vector<L>{}, V::nothing},
      {std::vector<L>{{true, true}}, V::mirq},
      {std::vector<L>{{true, true}, {true, false}}, V::other_program},
      // Another user's socket beside ours (on ::1, say) decides, whatever its order.
      {std::vector<L>{{true, false}, {false, false}}, V::other_user},
      {std::vector<L>{{false, false}, {true, true}}, V::other_user},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_port(c.listeners), c.verdict);
  // The decision rests on the file name, not the directory: python3 inside a mirq directory is
  // rejected.
  EXPECT_TRUE(is_gateway_program("/home/me/.local/bin/mirq"));
  EXPECT_TRUE(is_gateway_program("/opt/mirq/mirq-gateway"));
  EXPECT_FALSE(is_gateway_program("/usr/bin/python3.11"));
  EXPECT_FALSE(is_gateway_program("/home/me/mirq/python3"));
  // The port text is inserted as given, and the other_user verdict selects the wording about
  // another user's program.
  EXPECT_EQ(stop_reason("47823", V::other_user),
            "Mirq stopped this session: port 47823 of ANTHROPIC_BASE_URL is served by another "
            "user's program, not by Mirq's gateway; your prompts and API key would go there. "
            "Apply protection again in Mirq's settings, then restart Claude Code.");
}

}  // namespace
}  // namespace mirq::gateway_url
