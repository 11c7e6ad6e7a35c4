/*
 * Pins the built-in policy that default_policy and its section builders return: list sizes, chosen
 * entries and their order, approval thresholds, the shape of the host lists, the independence of
 * returned copies, and the lower-case names of the enumerations. Each test builds its own policy,
 * so the tests share no state and can run in any order. Changing a default list means updating the
 * counts and positions checked here.
 */
#include "core/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirq {
namespace {

// Most lists are checked by size only, so adding or removing an entry changes a count here.
TEST(DefaultPolicy, HoldsTheBuiltInValues) {
  const Policy p = default_policy();
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(p.mode, PolicyMode::enforce);
  EXPECT_EQ(p.network.unknown, HostAction::allow);
  EXPECT_EQ(p.network.blocked.size(), 16u);
  EXPECT_EQ(p.network.allowed.size(), 24u);
  EXPECT_EQ(p.filesystem.blockedRead.size(), 10u);
  EXPECT_EQ(p.filesystem.blockedWrite.size(), 8u);
  EXPECT_EQ(p.filesystem.sensitive.size(), 17u);
  EXPECT_EQ(p.commands.blocked.size(), 11u);
  EXPECT_EQ(p.commands.ask.size(), 5u);
  EXPECT_EQ(p.commands.allowed.size(), 16u);
  EXPECT_TRUE(p.tools.blocked.empty());
  EXPECT_EQ(p.tools.ask, StringList{"mcp__*"});
  EXPECT_TRUE(p.tools.allowedMcp.empty());

  EXPECT_TRUE(p.approvals.autoAllowLowRisk);
  EXPECT_EQ(p.approvals.holdToApproveFrom, RiskTier::high);
  EXPECT_EQ(p.approvals.blockFrom, RiskTier::critical);
  // This relies on RiskTier comparing by severity, so blocking must start at a tier above the one
  // that holds for approval.
  EXPECT_GT(p.approvals.blockFrom, p.approvals.holdToApproveFrom);
  EXPECT_EQ(p.approvals.holdMs, 1500u);

  EXPECT_TRUE(p.privacy.blockSecretPromptsWithoutGateway);
  EXPECT_TRUE(p.privacy.maskToolOutput);
  EXPECT_TRUE(p.privacy.secretHosts.empty());
  // The whole-policy builder and the section builders must agree, so a default changed in only one
  // of them fails here.
  EXPECT_EQ(p.privacy.detector, default_detector_config());
  EXPECT_EQ(p.localAi, default_local_ai_config());
  EXPECT_EQ(p.commands, default_command_policy());
  EXPECT_EQ(p.filesystem, default_fs_policy());
}

// The front and back entries pin the order each list is built in, not only what it contains.
TEST(DefaultPolicy, ListsKeepTheirStatedOrder) {
  const FsPolicy fs = default_fs_policy();
  EXPECT_EQ(fs.blockedRead.front(), "~/.ssh/**");
  EXPECT_EQ(fs.blockedRead.back(), "~/Library/Keychains/**");
  EXPECT_EQ(fs.blockedWrite.front(), "C:/Windows/**");
  EXPECT_EQ(fs.blockedWrite.back(), "/boot/**");
  EXPECT_EQ(fs.sensitive.front(), "**/.env");
  EXPECT_EQ(fs.sensitive.back(), "service-account*.json");
  const CommandPolicy c = default_command_policy();
  EXPECT_EQ(c.blocked.back(), ":(){ :|:& };:");
  EXPECT_EQ(c.ask, (StringList{"npm publish*", "git push*", "pip install*", "npx *", "sudo *"}));
  EXPECT_EQ(c.allowed[3], "git branch");
  EXPECT_EQ(c.allowed.back(), "echo *");
  const StringList allowlist = default_detector_config().allowlist;
  ASSERT_EQ(allowlist.size(), 6u);
  EXPECT_EQ(StringList(allowlist.begin(), allowlist.begin() + 4),
            (StringList{"example.com", "example.org", "example.net", "localhost"}));
  EXPECT_NE(allowlist[4].find('@'), std::string::npos);  // an address, then a domain
  EXPECT_EQ(allowlist[5].find('@'), std::string::npos);
}

// Allowed hosts are exact names. Each wildcard in the blocked list must start with "*.", which
// rfind from position 0 tests as a prefix.
TEST(DefaultPolicy, HostListsHaveTheStatedShape) {
  const Policy p = default_policy();
  auto wild = [](const std::string& h) { return h.find('*') != std::string::npos; };
  EXPECT_EQ(std::count_if(p.network.allowed.begin(), p.network.allowed.end(), wild), 0);
  EXPECT_EQ(std::count_if(p.network.blocked.begin(), p.network.blocked.end(), wild), 3);
  for (const auto& h : p.network.blocked) {
    if (wild(h)) {
      EXPECT_EQ(h.rfind("*.", 0), 0u) << h;
    }
  }
}

// Changing one returned policy must leave later calls untouched, so each call has to build fresh
// lists. The static tool table must also keep its value.
TEST(DefaultPolicy, CallsShareNoList) {
  Policy a = default_policy();
  a.network.blocked.clear();
  a.commands.ask.push_back("extra");
  a.privacy.detector.allowlist[0] = "changed";
  EXPECT_EQ(default_policy().network.blocked.size(), 16u);
  EXPECT_EQ(default_policy().commands.ask.size(), 5u);
  EXPECT_EQ(default_detector_config().allowlist[0], "example.com");
  EXPECT_EQ(string_list_from_static(defaults::kToolAsk), StringList{"mcp__*"});
}

// to_string yields the lower-case enumerator names.
TEST(DefaultPolicy, EnumerationNamesAreLowerCase) {
  EXPECT_EQ(to_string(PolicyMode::monitor), "monitor");
  EXPECT_EQ(to_string(HostAction::deny), "deny");
  EXPECT_EQ(to_string(RiskTier::medium), "medium");
  EXPECT_EQ(to_string(RiskTier::critical), "critical");
}

}  // namespace
}  // namespace mirq
