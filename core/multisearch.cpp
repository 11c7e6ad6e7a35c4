// Aho-Corasick over byte equivalence classes. States are numbered in breadth-first order, so a
// state's children are contiguous and every failure link points to a lower number. The first
// states (as many as the dense budget allows) get a full transition row with failure links
// resolved; deeper states keep only their trie children and fall back through failure links,
// which always lead back into the dense prefix.
#include "core/multisearch.hpp"

#include "core/pod_buffer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

namespace mirq::multisearch {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// A dense entry with this bit set names a state id (a match, the dead state or a sparse state);
// without it the entry is the target's row offset, ready for the next lookup.
constexpr std::uint32_t kSpecial = 0x8000'0000u;
constexpr std::uint32_t kIdMask = ~kSpecial;
constexpr std::uint32_t kDead = 0;
constexpr std::uint32_t kRoot = 1;
// Total pattern bytes: one trie state per byte at most.
constexpr std::size_t kMaxPatternBytes = std::size_t{32} << 20;

std::uint8_t fold(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? std::uint8_t(b + 32) : b; }

}  // namespace

struct Searcher::Impl {
  Options opt;
  std::array<std::uint8_t, 256> cls{};  // byte -> class (folding already applied)
  std::uint32_t stride = 0;             // number of classes
  std::uint32_t dense_count = 0;        // states [0, dense_count) have a dense row
  std::uint32_t max_len = 0;
  // The tables: views of `owned` for a searcher built here, or of constant arrays for one made
  // from tables.
  std::span<const std::uint32_t> dense;        // dense_count * stride encoded entries
  std::span<const std::uint32_t> first_child;  // children of s: [first_child[s], first_child[s+1])
  std::span<const std::uint8_t> in_class;      // class of the edge into each state
  std::span<const std::uint32_t> fail;
  std::span<const std::uint32_t> own;  // Overlapping: lowest pattern ending at the state, or kNone
  std::span<const std::uint32_t> dup_next;  // next pattern with the same (folded) bytes, or kNone
  std::span<const std::uint32_t>
      out_link;  // Overlapping: nearest failure state with own patterns, or 0
  std::span<const std::uint32_t>
      lm_pat;  // LeftmostLongest: pattern to report at the state, or kNone
  std::span<const std::uint32_t> pat_len;
  struct Owned {
    std::vector<std::uint32_t> dense, first_child, fail, own, dup_next, out_link, lm_pat, pat_len;
    std::vector<std::uint8_t> in_class;
  } owned;
  // LeftmostLongest: an overlapping searcher over the reversed patterns, built on first use. Run
  // backwards it tells, at each position, the longest pattern starting there.
  mutable std::once_flag reverse_once;
  mutable std::shared_ptr<const Impl> reverse;
  std::vector<std::string> reversed_patterns;

  void view_owned() {
    dense = owned.dense;
    first_child = owned.first_child;
    in_class = owned.in_class;
    fail = owned.fail;
    own = owned.own;
    dup_next = owned.dup_next;
    out_link = owned.out_link;
    lm_pat = owned.lm_pat;
    pat_len = owned.pat_len;
  }

  bool is_match(std::uint32_t s) const {
    return opt.kind == MatchKind::Overlapping ? (own[s] != kNone || out_link[s] != 0)
                                              : lm_pat[s] != kNone;
  }
  std::uint32_t encode(std::uint32_t s) const {
    return (s < dense_count && s != kDead && !is_match(s)) ? s * stride : (kSpecial | s);
  }
  std::uint32_t decode(std::uint32_t e) const {
    return (e & kSpecial) ? (e & kIdMask) : e / stride;
  }
  // Encoded transition from state s on class c, following failure links through sparse states.
  std::uint32_t step(std::uint32_t s, std::uint8_t c) const {
    while (s >= dense_count) {
      const std::uint32_t lo = first_child[s], hi = first_child[s + 1];
      for (std::uint32_t t = lo; t < hi; ++t) {
        if (in_class[t] == c) return encode(t);
        if (in_class[t] > c) break;  // children are sorted by class
      }
      s = fail[s];
    }
    return dense[std::size_t{s} * stride + c];
  }

  template <class Report>
  void scan_overlapping(std::string_view text, Report&& report) const;
  // The same matches, the text cut into lanes walked side by side; `before` hears their number
  // before `report` hears the first. Texts under 4 GiB only.
  template <class Before, class Report>
  void scan_overlapping_lanes(std::string_view text, Before&& before, Report&& report) const;
  std::optional<Match> leftmost_at(std::string_view text, std::size_t from) const;
  template <class Report>
  void scan_leftmost(std::string_view text, Report&& report) const;
  // Reverse searcher only: into `best[p - lo]`, for each p in [lo, hi), the longest pattern
  // starting at p (kNone when none); the text is read backwards from `to`, which must lie at
  // least the longest pattern's length past hi, or be the end of the text.
  void longest_starts(std::string_view text, std::size_t lo, std::size_t hi, std::size_t to,
                      std::vector<std::uint32_t>& best) const;

  template <class View>
  static std::shared_ptr<const Impl> build(const std::vector<View>& pats, Options opt);
};

template <class Report>
void Searcher::Impl::scan_overlapping(std::string_view text, Report&& report) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint32_t* table = dense.data();
  std::size_t i = 0;
  std::uint32_t e = encode(kRoot);
  for (;;) {
    while (!(e & kSpecial)) {
      if (i == n) return;
      e = table[e + cls[p[i++]]];
    }
    const std::uint32_t s = e & kIdMask;
    // Longest first: the state's own patterns, then those of shorter suffixes via output links.
    for (std::uint32_t m = own[s] != kNone ? s : out_link[s]; m != 0; m = out_link[m]) {
      for (std::uint32_t pid = own[m]; pid != kNone; pid = dup_next[pid]) {
        report(Match{pid, i - pat_len[pid], i});
      }
    }
    if (i == n) return;
    e = step(s, cls[p[i++]]);
  }
}

// Each lane starts at the root the longest pattern's length less one before its own part of
// the text, so its state is exact from the first byte of that part on, and it reports only
// matches that end inside the part. The lanes' lookups do not wait on each other, so the
// processor overlaps them; their matches, lane after lane, are those of one walk in its order.
// A lane keeps each match as its pattern and end alone, a third of a Match.
struct LaneHit {
  std::uint32_t pattern;
  std::uint32_t end;
};

// Lane arrays kept by each thread between searches, so that searching text after text reuses
// memory already touched instead of fresh pages each time; one that grew past 2 MiB is let go.
constexpr std::size_t kKeptLaneHits = (std::size_t{2} << 20) / sizeof(LaneHit);
std::array<PodBuffer<LaneHit>, 4>& kept_lane_arrays() {
  thread_local std::array<PodBuffer<LaneHit>, 4> kept;
  return kept;
}

template <class Before, class Report>
void Searcher::Impl::scan_overlapping_lanes(std::string_view text, Before&& before,
                                            Report&& report) const {
  constexpr std::size_t kLanes = 4;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint32_t* table = dense.data();
  struct Lane {
    std::size_t i;     // next byte to read
    std::size_t from;  // matches ending at or before this belong to the lane before
    std::size_t end;
    std::uint32_t e;
    bool done;
    PodBuffer<LaneHit> found;
  };
  std::array<Lane, kLanes> lanes;
  const std::size_t part = n / kLanes;
  // Taken out while in use: a search started from `report` finds them empty.
  auto& kept = kept_lane_arrays();
  for (std::size_t k = 0; k < kLanes; ++k) {
    Lane& l = lanes[k];
    l.found = std::move(kept[k]);
    l.found.clear();
    l.from = k * part;
    l.end = k + 1 == kLanes ? n : (k + 1) * part;
    l.i = l.from < max_len ? 0 : l.from - (max_len - 1);
    l.e = encode(kRoot);
    l.done = false;
  }
  // A lane in a special state: its matches, then on until it leaves special states or its end.
  auto settle = [&](Lane& l) {
    while (l.e & kSpecial) {
      const std::uint32_t s = l.e & kIdMask;
      if (l.i > l.from) {
        for (std::uint32_t m = own[s] != kNone ? s : out_link[s]; m != 0; m = out_link[m]) {
          for (std::uint32_t pid = own[m]; pid != kNone; pid = dup_next[pid]) {
            l.found.push_back(LaneHit{pid, static_cast<std::uint32_t>(l.i)});
          }
        }
      }
      if (l.i == l.end) {
        l.done = true;
        return;
      }
      l.e = step(s, cls[p[l.i++]]);
    }
  };
  for (;;) {
    std::size_t steps = std::numeric_limits<std::size_t>::max();
    for (const Lane& l : lanes) steps = std::min(steps, l.done ? 0 : l.end - l.i);
    if (steps == 0) break;
    Lane& a = lanes[0];
    Lane& b = lanes[1];
    Lane& c = lanes[2];
    Lane& d = lanes[3];
    std::uint32_t ea = a.e, eb = b.e, ec = c.e, ed = d.e;
    std::size_t ia = a.i, ib = b.i, ic = c.i, id = d.i;
    for (std::size_t k = 0; k < steps; ++k) {
      ea = table[ea + cls[p[ia++]]];
      eb = table[eb + cls[p[ib++]]];
      ec = table[ec + cls[p[ic++]]];
      ed = table[ed + cls[p[id++]]];
      if ((ea | eb | ec | ed) & kSpecial) break;
    }
    a.e = ea, b.e = eb, c.e = ec, d.e = ed;
    a.i = ia, b.i = ib, c.i = ic, d.i = id;
    for (Lane& l : lanes) settle(l);
  }
  // At least one lane is at its end; the others finish alone.
  for (Lane& l : lanes) {
    while (!l.done) {
      while (!(l.e & kSpecial) && l.i < l.end) l.e = table[l.e + cls[p[l.i++]]];
      if (!(l.e & kSpecial)) break;
      settle(l);
    }
  }
  std::size_t total = 0;
  for (const Lane& l : lanes) total += l.found.size();
  before(total);
  for (Lane& l : lanes) {
    for (const LaneHit& h : l.found) report(Match{h.pattern, h.end - pat_len[h.pattern], h.end});
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (lanes[k].found.capacity() > kKeptLaneHits) lanes[k].found.reset();
    kept[k] = std::move(lanes[k].found);
  }
}

std::optional<Match> Searcher::Impl::leftmost_at(std::string_view text, std::size_t from) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint32_t* table = dense.data();
  std::optional<Match> found;
  std::size_t i = from;
  const std::uint32_t root = encode(kRoot);
  std::uint32_t e = root;
  for (;;) {
    while (!(e & kSpecial)) {
      // Bytes that start no pattern keep the root: passed over without waiting on each lookup.
      if (e == root) {
        while (i < n && table[root + cls[p[i]]] == root) ++i;
      }
      if (i == n) return found;
      e = table[e + cls[p[i++]]];
    }
    const std::uint32_t s = e & kIdMask;
    // The dead state is reached once no match can start earlier or run longer than the one held.
    if (s == kDead) return found;
    if (const std::uint32_t pid = lm_pat[s]; pid != kNone) {
      found = Match{pid, i - pat_len[pid], i};
    }
    if (i == n) return found;
    e = step(s, cls[p[i++]]);
  }
}

void Searcher::Impl::longest_starts(std::string_view text, std::size_t lo, std::size_t hi,
                                    std::size_t to, std::vector<std::uint32_t>& best) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint32_t* table = dense.data();
  best.assign(hi - lo, kNone);
  std::uint32_t e = encode(kRoot);
  for (std::size_t i = to; i > lo;) {
    --i;
    const std::uint8_t c = cls[p[i]];
    e = (e & kSpecial) ? step(e & kIdMask, c) : table[e + c];
    if (!(e & kSpecial) || i >= hi) continue;
    const std::uint32_t s = e & kIdMask;
    // The state's own patterns are the longest that end here; else its nearest output link's.
    const std::uint32_t m = own[s] != kNone ? s : out_link[s];
    if (m != 0) best[i - lo] = own[m];
  }
}

// Leftmost-longest matches from one backward pass per block: every position's longest starting
// pattern is known before the forward walk reaches it, so no byte is read more than the
// longest pattern's length beyond its block.
template <class Report>
void Searcher::Impl::scan_leftmost(std::string_view text, Report&& report) const {
  std::call_once(reverse_once, [this] {
    reverse = build(reversed_patterns, Options{MatchKind::Overlapping, opt.ascii_case_insensitive,
                                               opt.dense_budget_bytes});
  });
  const std::size_t n = text.size();
  const std::size_t block = std::max<std::size_t>(std::size_t{1} << 16, std::size_t{4} * max_len);
  std::vector<std::uint32_t> best;
  std::size_t at = 0;
  while (at < n) {
    const std::size_t hi = std::min(n, at + block);
    const std::size_t to = std::min(n, hi + max_len);
    reverse->longest_starts(text, at, hi, to, best);
    std::size_t p = at;
    while (p < hi) {
      const std::uint32_t pid = best[p - at];
      if (pid == kNone) {
        ++p;
        continue;
      }
      report(Match{pid, p, p + pat_len[pid]});
      p += pat_len[pid];
    }
    at = p;
  }
}

template <class View>
std::shared_ptr<const Searcher::Impl> Searcher::Impl::build(const std::vector<View>& pats,
                                                            Options opt) {
  if (pats.empty() || pats.size() >= kNone) return nullptr;
  std::size_t total = 0;
  for (const auto& pat : pats) {
    if (pat.empty()) return nullptr;
    total += pat.size();
    if (total > kMaxPatternBytes) return nullptr;
  }
  const bool ci = opt.ascii_case_insensitive;
  auto byte_at = [ci](const View& pat, std::size_t k) {
    const auto b = static_cast<std::uint8_t>(pat[k]);
    return ci ? fold(b) : b;
  };

  auto impl = std::make_shared<Impl>();
  Impl& a = *impl;
  a.opt = opt;

  // Byte classes: each byte used by a pattern is its own class; all unused bytes share class 0.
  std::array<bool, 256> used{};
  for (const auto& pat : pats) {
    for (std::size_t k = 0; k < pat.size(); ++k) used[byte_at(pat, k)] = true;
  }
  const bool all_used = std::all_of(used.begin(), used.end(), [](bool u) { return u; });
  std::uint32_t next_class = all_used ? 0 : 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) a.cls[b] = static_cast<std::uint8_t>(next_class++);
  }
  if (ci) {
    for (int b = 'A'; b <= 'Z'; ++b) a.cls[b] = a.cls[b + 32];
  }
  a.stride = next_class;

  // Insertion trie with sorted sibling lists (node 0 is the root).
  std::vector<std::uint32_t> t_child{kNone}, t_sibling{kNone}, t_own{kNone};
  std::vector<std::uint8_t> t_class{0};
  std::vector<std::uint32_t> root_child(a.stride, kNone);
  std::vector<std::uint32_t> own_last{kNone};  // per node, last pattern in its duplicate chain
  for (auto* v : {&t_child, &t_sibling, &t_own, &own_last}) v->reserve(total + 1);
  t_class.reserve(total + 1);
  a.owned.dup_next.assign(pats.size(), kNone);
  a.owned.pat_len.resize(pats.size());
  if (opt.kind == MatchKind::LeftmostLongest) {
    a.reversed_patterns.reserve(pats.size());
    for (const auto& pat : pats) a.reversed_patterns.emplace_back(pat.rbegin(), pat.rend());
  }
  auto new_node = [&](std::uint8_t c) {
    t_child.push_back(kNone);
    t_sibling.push_back(kNone);
    t_own.push_back(kNone);
    t_class.push_back(c);
    own_last.push_back(kNone);
    return static_cast<std::uint32_t>(t_child.size() - 1);
  };
  for (std::uint32_t pid = 0; pid < pats.size(); ++pid) {
    const View& pat = pats[pid];
    a.owned.pat_len[pid] = static_cast<std::uint32_t>(pat.size());
    a.max_len = std::max(a.max_len, a.owned.pat_len[pid]);
    std::uint32_t node = 0;
    for (std::size_t k = 0; k < pat.size(); ++k) {
      const std::uint8_t c = a.cls[byte_at(pat, k)];
      if (node == 0) {
        if (root_child[c] == kNone) {
          const std::uint32_t fresh = new_node(c);
          root_child[c] = fresh;
        }
        node = root_child[c];
        continue;
      }
      std::uint32_t prev = kNone, cur = t_child[node];
      while (cur != kNone && t_class[cur] < c) {
        prev = cur;
        cur = t_sibling[cur];
      }
      if (cur == kNone || t_class[cur] != c) {
        const std::uint32_t fresh = new_node(c);
        t_sibling[fresh] = cur;
        if (prev == kNone) {
          t_child[node] = fresh;
        } else {
          t_sibling[prev] = fresh;
        }
        cur = fresh;
      }
      node = cur;
    }
    if (t_own[node] == kNone) {
      t_own[node] = pid;
    } else {
      a.owned.dup_next[own_last[node]] = pid;
    }
    own_last[node] = pid;
  }
  own_last = {};
  // The root's children were kept in a direct table during insertion; link them in class order.
  std::uint32_t* tail = &t_child[0];
  for (std::uint32_t c = 0; c < a.stride; ++c) {
    if (root_child[c] == kNone) continue;
    *tail = root_child[c];
    tail = &t_sibling[root_child[c]];
  }

  // Breadth-first renumbering: state id = 1 + position in `order`; id 0 is the dead state.
  const std::size_t nodes = t_child.size();
  const std::size_t n = nodes + 1;
  std::vector<std::uint32_t> order;
  order.reserve(nodes);
  order.push_back(0);
  a.owned.first_child.assign(n + 1, 0);
  a.owned.in_class.assign(n, 0);
  a.owned.own.assign(n, kNone);
  a.owned.first_child[0] = 2;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t node = order[k];
    const std::uint32_t id = static_cast<std::uint32_t>(k + 1);
    a.owned.first_child[id] = static_cast<std::uint32_t>(order.size() + 1);
    a.owned.in_class[id] = t_class[node];
    a.owned.own[id] = t_own[node];
    for (std::uint32_t ch = t_child[node]; ch != kNone; ch = t_sibling[ch]) order.push_back(ch);
  }
  a.owned.first_child[n] = static_cast<std::uint32_t>(n);
  t_child = {};
  t_sibling = {};
  t_own = {};
  t_class = {};
  order = {};

  const bool leftmost = opt.kind == MatchKind::LeftmostLongest;
  const std::size_t row_budget =
      opt.dense_budget_bytes / (std::size_t{a.stride} * sizeof(std::uint32_t));
  a.dense_count = static_cast<std::uint32_t>(std::min(n, std::max<std::size_t>(2, row_budget)));
  a.owned.dense.assign(std::size_t{a.dense_count} * a.stride, 0);
  a.owned.fail.assign(n, kRoot);
  if (leftmost) {
    a.owned.lm_pat.assign(n, kNone);
  } else {
    a.owned.out_link.assign(n, 0);
  }
  std::fill_n(a.owned.dense.begin(), a.stride, kSpecial | kDead);
  // The tables keep their sizes from here on; the views read what the loop below writes.
  a.view_owned();

  // In breadth-first order every state of a lower depth, and its match data, is final before a
  // state's children need it; a state's children are finished before its own row is written.
  for (std::uint32_t s = kRoot; s < n; ++s) {
    const std::uint32_t lo = a.first_child[s], hi = a.first_child[s + 1];
    for (std::uint32_t t = lo; t < hi; ++t) {
      const std::uint8_t c = a.in_class[t];
      std::uint32_t f = s == kRoot ? kRoot : a.decode(a.step(a.fail[s], c));
      // Leftmost: once a pattern ends here, nothing that starts later may be followed.
      if (leftmost && a.own[t] != kNone) f = kDead;
      a.owned.fail[t] = f;
      if (leftmost) {
        a.owned.lm_pat[t] = a.own[t] != kNone ? a.own[t] : a.lm_pat[f];
      } else {
        a.owned.out_link[t] = a.own[f] != kNone ? f : a.out_link[f];
      }
    }
    if (s < a.dense_count) {
      std::uint32_t* row = a.owned.dense.data() + std::size_t{s} * a.stride;
      if (s == kRoot) {
        std::fill_n(row, a.stride, a.encode(kRoot));
      } else {
        const std::uint32_t* base = a.dense.data() + std::size_t{a.fail[s]} * a.stride;
        std::copy_n(base, a.stride, row);
      }
      for (std::uint32_t t = lo; t < hi; ++t) row[a.in_class[t]] = a.encode(t);
    }
  }
  a.owned.fail[kDead] = kDead;
  a.owned.fail[kRoot] = kRoot;
  if (leftmost) a.owned.own = {};  // the leftmost search reads lm_pat only
  a.view_owned();
  return std::shared_ptr<const Impl>(std::move(impl));
}

std::optional<Searcher> Searcher::build(const std::vector<std::string>& patterns, Options opt) {
  auto impl = Impl::build(patterns, opt);
  if (!impl) return std::nullopt;
  return Searcher(std::move(impl));
}

std::optional<Searcher> Searcher::build(const std::vector<std::string_view>& patterns,
                                        Options opt) {
  auto impl = Impl::build(patterns, opt);
  if (!impl) return std::nullopt;
  return Searcher(std::move(impl));
}

namespace {
// Lanes pay off once each holds many times the longest pattern.
bool use_lanes(std::string_view text, std::size_t max_len) {
  return text.size() >= (std::size_t{64} << 10) && text.size() >= std::size_t{64} * max_len &&
         text.size() <= std::numeric_limits<std::uint32_t>::max();
}
}  // namespace

std::vector<Match> Searcher::find_all(std::string_view text) const {
  std::vector<Match> out;
  if (!impl_) return out;
  if (impl_->opt.kind == MatchKind::Overlapping) {
    auto add = [&out](const Match& m) { out.push_back(m); };
    if (use_lanes(text, impl_->max_len)) {
      impl_->scan_overlapping_lanes(
          text, [&out](std::size_t total) { out.reserve(total); }, add);
    } else {
      impl_->scan_overlapping(text, add);
    }
    return out;
  }
  impl_->scan_leftmost(text, [&out](const Match& m) { out.push_back(m); });
  return out;
}

void Searcher::for_each_overlapping(std::string_view text,
                                    const std::function<void(const Match&)>& fn) const {
  if (!impl_ || impl_->opt.kind != MatchKind::Overlapping) return;
  if (use_lanes(text, impl_->max_len)) {
    impl_->scan_overlapping_lanes(
        text, [](std::size_t) {}, fn);
  } else {
    impl_->scan_overlapping(text, fn);
  }
}

std::optional<Match> Searcher::find_at(std::string_view text, std::size_t from) const {
  if (!impl_ || impl_->opt.kind != MatchKind::LeftmostLongest || from > text.size()) {
    return std::nullopt;
  }
  return impl_->leftmost_at(text, from);
}

Options Searcher::options() const { return impl_ ? impl_->opt : Options{}; }

std::optional<Tables> Searcher::tables() const {
  if (!impl_ || impl_->opt.kind != MatchKind::Overlapping) return std::nullopt;
  const Impl& a = *impl_;
  return Tables{MatchKind::Overlapping,
                a.opt.ascii_case_insensitive,
                a.stride,
                a.dense_count,
                a.max_len,
                a.cls,
                a.dense,
                a.first_child,
                a.in_class,
                a.fail,
                a.own,
                a.dup_next,
                a.out_link,
                a.pat_len};
}

std::optional<Searcher> Searcher::from_tables(const Tables& t) {
  // The shapes the search relies on; the contents are taken as the generator wrote them.
  const std::size_t states = t.fail.size();
  if (t.kind != MatchKind::Overlapping || t.cls.size() != 256 || t.stride == 0 || states < 2 ||
      t.dense_count < 2 || t.dense_count > states ||
      t.dense.size() != std::size_t{t.dense_count} * t.stride ||
      t.first_child.size() != states + 1 || t.in_class.size() != states || t.own.size() != states ||
      t.out_link.size() != states || t.pat_len.empty() || t.dup_next.size() != t.pat_len.size()) {
    return std::nullopt;
  }
  auto impl = std::make_shared<Impl>();
  impl->opt = Options{MatchKind::Overlapping, t.ascii_case_insensitive};
  std::copy(t.cls.begin(), t.cls.end(), impl->cls.begin());
  impl->stride = t.stride;
  impl->dense_count = t.dense_count;
  impl->max_len = t.max_len;
  impl->dense = t.dense;
  impl->first_child = t.first_child;
  impl->in_class = t.in_class;
  impl->fail = t.fail;
  impl->own = t.own;
  impl->dup_next = t.dup_next;
  impl->out_link = t.out_link;
  impl->pat_len = t.pat_len;
  return Searcher(std::shared_ptr<const Impl>(std::move(impl)));
}

std::size_t Searcher::pattern_count() const { return impl_ ? impl_->pat_len.size() : 0; }

Searcher::Searcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Searcher::Searcher(Searcher&&) noexcept = default;
Searcher& Searcher::operator=(Searcher&&) noexcept = default;
Searcher::Searcher(const Searcher&) = default;
Searcher& Searcher::operator=(const Searcher&) = default;
Searcher::~Searcher() = default;

}  // namespace mirq::multisearch
