// Risk of one parsed tool call: weighted factors, a score, a tier, an impact vector and a
// headline. A pure function of the action, the policy, the folders and the secret count.
#pragma once

#include "core/action.hpp"
#include "core/policy.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirq {

struct RiskFactor {
  std::string id;
  std::string text;
  std::uint8_t weight = 0;
  bool operator==(const RiskFactor&) const = default;
};

struct RiskAssessment {
  std::string headline;
  std::vector<RiskFactor> factors;  // in the fixed factor order
  std::string reversibility;        // "reversible", "partial", "irreversible"
  std::string blastRadius;          // "none", "project", "user", "system"
  std::string egress;               // "none", "known_host", "unknown_host"
  std::string sensitivity;          // "public", "internal", "secret"
  bool privilege = false;
  bool obfuscated = false;
  RiskTier tier = RiskTier::low;
  std::uint8_t score = 0;  // 0 to 100
  bool operator==(const RiskAssessment&) const = default;
};

// `secret_count`: the findings of the secret scan over all of the action's texts, summed.
// `handed_back`: the labels of the secret values Mirq fills into the call that its output or the
// clipboard can hand back to the agent.
// Reads network.allowed, filesystem.sensitive and commands.allowed of the policy only.
RiskAssessment assess_risk(const ToolAction& action, const Policy& policy, const PathContext& ctx,
                           std::uint64_t secret_count,
                           std::span<const std::string> handed_back = {});

// A host given as an IPv4 dotted quad (with or without a port) or as bare IPv6 hex and colons.
bool is_ip_host(std::string_view host);

}  // namespace mirq
