// Restoring a reply that arrives in pieces gives the same bytes and the same keys wherever the
// pieces are cut, as restoring it whole: plain text streams (the held-back tail never longer than
// its bound) and the gateway's streamed replies, line by line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mask.hpp"
#include "core/stream.hpp"
#include "core/vault.hpp"
#include "desktop/gateway/proxy.hpp"
#include "fuzz/fuzz.hpp"

namespace vault = mirq::vault;

namespace {

const vault::Vault& stored() {
  static const vault::Vault v = [] {
    vault::Vault out;
    const auto add = [&](std::string_view value, std::string_view kind) {
      vault::assign_placeholder(out, value, kind, "label", vault::Category::secret, std::nullopt,
                                "fuzz", 1);
    };
    add("sk-ant-api03-abcdefghijklmnop", "API_KEY");
    add("jane.doe@acme-mail.net", "EMAIL");
    add("p\"a\\ss\nw\u00f6rd", "PASSWORD");
    add("Jos\u00e9 \U0001F600 Garc\u00eda", "PERSON");
    return out;
  }();
  return v;
}

std::vector<std::string_view> cut(std::string_view text, mirq::fuzz::Parts& parts) {
  std::vector<std::size_t> at;
  const std::uint8_t n = parts.byte() % 8;
  for (std::uint8_t i = 0; i < n; ++i) at.push_back(text.empty() ? 0 : parts.byte() % text.size());
  std::sort(at.begin(), at.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t a : at) {
    pieces.push_back(text.substr(from, a - from));
    from = a;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirq::fuzz::Parts parts(mirq::fuzz::as_text(data, size));
  const bool sse = (parts.byte() & 1) != 0;
  std::string cuts_bytes;
  for (int i = 0; i < 8; ++i) cuts_bytes.push_back(static_cast<char>(parts.byte()));
  const std::string_view text = parts.rest();
  mirq::fuzz::Parts cuts(cuts_bytes);
  const std::vector<std::string_view> pieces = cut(text, cuts);
  const vault::Vault& v = stored();

  if (!sse) {
    const mirq::mask::RestoreResult whole = mirq::mask::restore_text(v, text);
    mirq::stream::UnmaskState state;
    std::string out;
    for (std::string_view piece : pieces) {
      out += mirq::stream::unmask_push(state, v, piece);
      MIRQ_FUZZ_CHECK(state.pending.size() <= mirq::stream::kHoldBackBytes);
    }
    const mirq::mask::RestoreResult tail = mirq::mask::restore_text(v, state.pending);
    out += tail.text;
    std::vector<std::string> keys = state.keys;
    keys.insert(keys.end(), tail.keys.begin(), tail.keys.end());
    MIRQ_FUZZ_CHECK(out == whole.text);
    MIRQ_FUZZ_CHECK(keys == whole.keys);
    return 0;
  }

  mirq::gateway::proxy::SseRehydrator at_once(v);
  std::string whole;
  at_once.feed(text, whole);
  at_once.finish(whole);
  mirq::gateway::proxy::SseRehydrator in_pieces(v);
  std::string out;
  for (std::string_view piece : pieces) in_pieces.feed(piece, out);
  in_pieces.finish(out);
  MIRQ_FUZZ_CHECK(out == whole);
  MIRQ_FUZZ_CHECK(in_pieces.keys() == at_once.keys());
  MIRQ_FUZZ_CHECK(in_pieces.restored() == at_once.restored());
  return 0;
}
