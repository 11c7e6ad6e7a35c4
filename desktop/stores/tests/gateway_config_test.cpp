/*
 * Tests the gateway config file, which holds a loopback port, a 64-hex-digit token and an upstream
 * URL. The tests cover its written form, how load_or_create repairs single values or renews all
 * three, upstream validation, the free-port search, saving through a temporary file, and the
 * process-wide current config and slot. Ports come from OwnedPorts, which the tests hold outside
 * the gateway's own candidate range, so the search sees known taken and free ports. The
 * GatewayFile fixture loads files from a TempDir and starts each port search at its first owned
 * port.
 */
#include "desktop/stores/gateway_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/testing/ports.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::stores::gateway_config {
namespace {

using testing::OwnedPorts;
using testing::ScopedEnv;
using testing::TempDir;

// Sixty-four lower-case 'a's form a valid token, since only length and hex digits are checked.
const std::string kToken(64, 'a');
// The gateway's own candidates, which running gateways probe: the tests' ports lie elsewhere.
constexpr std::pair<int, int> kGatewayPorts{kFirstPort, kFirstPort + kPortCandidates};
// Mixes upper- and lower-case hex digits; the repair test checks that it is kept as written, not
// lower-cased.
const std::string kUpperToken = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// A listening socket on 127.0.0.1:port, closed on destruction; invalid when the port is taken.
struct Listener {
  int fd = -1;
  // If another socket already holds the port, bind or listen fails, and fd is set to -1 to mark
  // the listener invalid.
  explicit Listener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Identifies one version of a file by inode and modification time. Replacing the file by rename
// gives a new inode, and any write moves mtime, so an unchanged FileId shows that the file was not
// written.
struct FileId {
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// A failed stat is recorded as a test failure, and the zeroed stat then yields an id with inode 0.
FileId file_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// Newly generated tokens are expected in lower case only, which is stricter than validity, since
// validity also accepts upper case.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A port is chosen from the first of the test's own ports, which is free, upward.
class GatewayFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ports.valid()); }
  TempDir dir;
  OwnedPorts ports{1, kGatewayPorts};
  std::string path() const { return dir.str("gateway.json"); }
  // Each load starts the port search at the first owned port, so a newly chosen port equals
  // ports.first() while that port is free.
  GatewayConfig load(const std::string& file) { return load_or_create(file, ports.first()); }
  // Writes the given text as gateway.json, then loads it back, returning the repaired or renewed
  // config.
  GatewayConfig with(std::string_view json) {
    testing::write_file(path(), std::string(json));
    return load(path());
  }
};

// Fixed layout: two-space indent, keys in the order port, token, upstream, and no trailing
// newline. Other tests compare files against to_text to check what load_or_create saved.
TEST(GatewayConfig, WrittenForm) {
  EXPECT_EQ(to_text({47821, kToken, "https://api.anthropic.com"}),
            "{\n  \"port\": 47821,\n  \"token\": \"" + kToken +
                "\",\n  \"upstream\": \"https://api.anthropic.com\"\n}");
}

// A missing file yields the first free port, a new random token and the default upstream, saved at
// 0600 with no temporary file left beside it. A second file gets a different token.
TEST_F(GatewayFile, MissingFileIsCreatedOnceThenReadAsIs) {
  const GatewayConfig c = load(path());
  EXPECT_EQ(c.port, ports.first());
  EXPECT_TRUE(is_lower_hex64(c.token)) << c.token;
  EXPECT_EQ(c.upstream, "https://api.anthropic.com");
  EXPECT_EQ(testing::read_file(path()), to_text(c));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::names_in(dir.path), std::vector<std::string>{"gateway.json"});

  const FileId before = file_id(path());
  EXPECT_EQ(load(path()), c);
  EXPECT_EQ(file_id(path()), before);  // a valid file is never written
  EXPECT_NE(load(path()).token, load(dir.str("b.json")).token);
}

// A well-formed file with one bad value keeps the others and is rewritten with only that value
// replaced. A token of 63 or 65 digits, one containing a non-hex letter, or an empty token gets a
// fresh token. Port 0 or null and a missing upstream take their defaults. An upstream that is not
// http or https is replaced, and unknown keys such as "extra" are dropped when the file is
// rewritten.
TEST_F(GatewayFile, EachValueIsRepairedOnItsOwn) {
  const std::string kept_upstream = "http://127.0.0.1:8080/proxy/v1";
  struct Case {
    std::string token;
    bool kept;
  };
  const Case tokens[] = {
      {kToken, true},
      {kUpperToken, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& t : tokens) {
    const GatewayConfig c = with(R"({"port": 50123, "token": ")" + t.token + R"(", "upstream": ")" +
                                 kept_upstream + R"("})");
    EXPECT_EQ(c.port, 50123);
    EXPECT_EQ(c.upstream, kept_upstream);
    if (t.kept) {
      EXPECT_EQ(c.token, t.token);  // upper-case digits stay as they are
    } else {
      EXPECT_TRUE(is_lower_hex64(c.token)) << t.token;
      EXPECT_EQ(testing::read_file(path()), to_text(c));
    }
  }

  for (std::string_view port : {"0", "null"}) {
    const GatewayConfig c =
        with(R"({"port": )" + std::string(port) + R"(, "token": ")" + kToken + R"("})");
    EXPECT_EQ(c.port, ports.first());
    EXPECT_EQ(c.token, kToken);
    EXPECT_EQ(c.upstream, "https://api.anthropic.com");  // missing
    EXPECT_EQ(testing::read_file(path()), to_text(c));
  }

  const GatewayConfig c = with(R"({"port": 50123, "token": ")" + kToken +
                               R"(", "upstream": "ftp://files.example.com", "extra": [1]})");
  EXPECT_EQ(c, (GatewayConfig{50123, kToken, "https://api.anthropic.com"}));
  EXPECT_EQ(testing::read_file(path()), to_text(c));
}

// Anything other than one well-formed JSON object with correctly typed values counts as unreadable
// and renews all three values, even the valid ones. The cases include a port out of range,
// negative, quoted or fractional; a duplicate key; a token of the wrong type; trailing text after
// the object; an array; and a byte that is not valid UTF-8.
TEST_F(GatewayFile, UnreadableFileRenewsAllThree) {
  const std::string rest = R"("token": ")" + kToken + R"(", "upstream": "https://x.example")";
  const std::string bad[] = {
      R"({"port": 70000, )" + rest + "}",
      R"({"port": -1, )" + rest + "}",
      R"({"port": "47821", )" + rest + "}",
      R"({"port": 47821.5, )" + rest + "}",
      R"({"port": 50123, "port": 50123, )" + rest + "}",
      R"({"port": 50123, )" + rest + R"(, "token": ")" + kToken + "\"}",
      R"({"port": 50123, "token": 5, "upstream": "https://x.example"})",
      R"({"port": 50123, )" + rest + "} {}",
      "[50123, \"" + kToken + "\", \"https://x.example\"]",
      "{\"port\": 50123, \"upstream\": \"https://x.example\", \"k\": \"\xff\"}",
  };
  for (const std::string& text : bad) {
    const GatewayConfig c = with(text);
    EXPECT_NE(c.token, kToken) << text;
    EXPECT_EQ(c.upstream, "https://api.anthropic.com") << text;
    EXPECT_EQ(c.port, ports.first()) << text;
    EXPECT_EQ(testing::read_file(path()), to_text(c)) << text;
  }
  // A FIFO in its place is not waited on, and is replaced.
  std::filesystem::remove(path());
  // Opening a FIFO for reading can block until a writer appears, so this load checks that the file
  // is neither waited on nor kept.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  const GatewayConfig c = load(path());
  EXPECT_EQ(testing::read_file(path()), to_text(c));
}

// Only http and https are accepted, in any case, with a non-empty host, an optional numeric port
// up to 65535, optional user info and an optional path. A query or fragment marker, even an empty
// "?", is rejected, as are spaces, a leading space, a backslash, an unclosed IPv6 bracket and the
// empty string.
TEST(GatewayConfig, ValidUpstream) {
  struct Case {
    std::string_view url;
    bool valid;
  };
  const Case cases[] = {
      {"https://api.anthropic.com", true},
      {"http://127.0.0.1:8080/proxy/v1", true},
      {"HTTPS://Proxy.Example.com:443/", true},
      {"http://[::1]:9000/x", true},
      {"https://user:pw@proxy.example.com", true},
      {"ftp://files.example.com", false},
      {"https://", false},
      {"http:///path", false},
      {"http://:8080/", false},
      {"https://api.anthropic.com/?", false},
      {"https://api.anthropic.com/v1?beta=1", false},
      {"https://api.anthropic.com#top", false},
      {"https://api.anthropic.com:65536", false},
      {"https://api.anthropic.com:8o", false},
      {"api.anthropic.com", false},
      {"https:api.anthropic.com", false},
      {"https://api anthropic.com", false},
      {" https://api.anthropic.com", false},
      {"https://evil.example\\@api.anthropic.com", false},
      {"https://[::1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_upstream(c.url), c.valid) << c.url;
}

// On ports the test holds: the search takes the first that is free, from its start on.
TEST(GatewayConfig, FreePortSkipsTakenPorts) {
  OwnedPorts ports(3, kGatewayPorts);
  ASSERT_TRUE(ports.valid());
  ASSERT_TRUE(ports.take(0));
  ASSERT_TRUE(ports.take(1));
  // The first two ports are held, so a search starting on either lands on the third, and a search
  // starting on a free port returns that port at once.
  EXPECT_EQ(find_free_port(ports.first()), ports.port(2));
  EXPECT_EQ(find_free_port(ports.port(1)), ports.port(2));
  EXPECT_EQ(find_free_port(ports.port(2)), ports.port(2));
}

// The 200 candidates held and listening, the next one free: the search stops before it, and a
// missing port keeps the first candidate.
TEST(GatewayConfig, NoFreePortKeepsTheFirstCandidate) {
  // One port more than the candidate count is reserved, so a free port exists just past a full
  // window; the window starting at the second port reaches it.
  OwnedPorts ports(kPortCandidates + 1, kGatewayPorts);
  ASSERT_TRUE(ports.valid());
  for (int i = 0; i < kPortCandidates; ++i) ASSERT_TRUE(ports.take(i));
  EXPECT_EQ(find_free_port(ports.first()), std::nullopt);
  EXPECT_EQ(find_free_port(ports.port(1)), ports.port(kPortCandidates));

  TempDir dir;
  // With no free port, the new file still records the start port instead of failing.
  const GatewayConfig c = load_or_create(dir.str("gateway.json"), ports.first());
  EXPECT_EQ(c.port, ports.first());
  EXPECT_NE(testing::read_file(dir.str("gateway.json"))
                .find("\"port\": " + std::to_string(ports.first()) + ","),
            std::string::npos);
}

// Every port from 65530 up held: the candidates past 65535 would wrap to 0 (any free port). The
// kernel hands out none of these, so the test binds them by number; one that another program
// holds is as taken, unless it is only bound, which the probe could share.
TEST(GatewayConfig, FreePortNeverWraps) {
  std::vector<std::unique_ptr<Listener>> held;
  // If a port cannot be bound here but the probe still reports it free, another program holds it
  // in a way the probe can share, so the test skips.
  for (int p = 65530; p <= 65535; ++p) {
    held.push_back(std::make_unique<Listener>(static_cast<std::uint16_t>(p)));
    if (held.back()->fd < 0 && find_free_port(static_cast<std::uint16_t>(p)) == p) {
      GTEST_SKIP() << "port " << p << " is bound by another program";
    }
  }
  // Starting at 65530, the search has to stop at 65535 and report nullopt instead of wrapping to
  // port 0.
  EXPECT_EQ(find_free_port(65530), std::nullopt);
}

// A symlink left at the temporary name is replaced, not followed: the victim keeps its contents,
// the real file gets the config, and no temporary file remains.
TEST_F(GatewayFile, StaleTemporaryIsReplacedNotWrittenThrough) {
  const std::string victim = dir.str("victim");
  testing::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, dir.str("gateway.json.tmp"));
  const GatewayConfig c = load(path());
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_EQ(testing::read_file(path()), to_text(c));
  EXPECT_FALSE(std::filesystem::exists(dir.str("gateway.json.tmp")));
}

// save prints "mirq-gateway: could not save", the target path and the system error. When making
// the folder or creating the temporary file fails, the message also names the path that failed,
// while a failed rename gives only the error. load still returns its generated values when saving
// fails.
TEST_F(GatewayFile, SaveFailuresAreReportedAndTheValuesStillServe) {
  const GatewayConfig c{50123, kToken, "https://api.anthropic.com"};

  // The folder cannot be made: a file stands in its way.
  testing::write_file(dir.str("file"), "x");
  const std::string under_file = dir.str("file/sub/gateway.json");
  ::testing::internal::CaptureStderr();
  save(under_file, c);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mirq-gateway: could not save " + under_file +
                                                          ": " + dir.str("file/sub") +
                                                          ": Not a directory\n");

  // The move fails: a folder holds the name. The temporary file goes.
  std::filesystem::create_directories(dir.str("gateway.json/inner"));
  ::testing::internal::CaptureStderr();
  const GatewayConfig loaded = load(path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mirq-gateway: could not save " + path() + ": Is a directory\n");
  EXPECT_TRUE(is_lower_hex64(loaded.token));
  EXPECT_FALSE(std::filesystem::exists(dir.str("gateway.json.tmp")));

  if (::geteuid() != 0) {  // root writes into read-only folders
    TempDir ro;
    // 0500 allows the folder to be read and entered but not written, so creating the temporary
    // file fails.
    ASSERT_EQ(::chmod(ro.str().c_str(), 0500), 0);
    ::testing::internal::CaptureStderr();
    save(ro.str("gateway.json"), c);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mirq-gateway: could not save " + ro.str("gateway.json") + ": " +
                  ro.str("gateway.json.tmp") + ": Permission denied\n");
  }
}

// A relative MIRQ_DATA_DIR is ignored in favour of the XDG base, here the temp dir, with the
// application folder appended; an absolute one is used as it stands.
TEST(GatewayConfig, PathIgnoresARelativeDataFolder) {
  TempDir dir;
  const ScopedEnv xdg("XDG_DATA_HOME", dir.str());
  {
    const ScopedEnv data("MIRQ_DATA_DIR", "project/data");
    EXPECT_EQ(path(), dir.str("Mirq/gateway.json"));
  }
  const ScopedEnv data("MIRQ_DATA_DIR", dir.str("dev"));
  EXPECT_EQ(path(), dir.str("dev/gateway.json"));
}

TEST(GatewayConfig, CurrentUrlPrefersTheRunningGateway) {
  TempDir dir;
  const ScopedEnv data("MIRQ_DATA_DIR", dir.str());

  // Threads racing on a missing file all get the one token that was saved.
  std::vector<std::string> tokens(4);
  std::vector<std::thread> threads;
  for (auto& t : tokens) threads.emplace_back([&t] { t = current().token; });
  for (auto& th : threads) th.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);

  const GatewayConfig c = current();
  EXPECT_EQ(c.token, tokens[0]);
  EXPECT_EQ(current_url(), "http://127.0.0.1:" + std::to_string(c.port) + "/t/" + c.token);

  {
    // lock_slot returns a guard over a shared slot; while the slot is set, current_url uses its
    // port and token instead of the file's. The braces end the guard before current_url is called.
    LockedSlot s = lock_slot();
    s.slot = Slot{"feed", "https://api.anthropic.com", static_cast<std::uint16_t>(c.port + 1), {}};
  }
  EXPECT_EQ(current_url(), "http://127.0.0.1:" + std::to_string(c.port + 1) + "/t/feed");
  // A temporary guard clears the slot again, so later tests in the same process see the file's
  // config.
  lock_slot().slot.reset();
  EXPECT_EQ(format_url(47821, "ab"), "http://127.0.0.1:47821/t/ab");
}

}  // namespace
}  // namespace mirq::stores::gateway_config
