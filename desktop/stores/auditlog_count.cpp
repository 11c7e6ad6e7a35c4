// Today's counts from the audit files at start. A line in the form receipt_line writes gives the
// fields the counters read in place, in one pass over its bytes; every other line (damaged,
// written by hand, or by an older version) is read as a receipt, so the counts are always those of
// reading every line in full.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/auditlog_internal.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace mirq::stores::auditlog {

namespace {

using stores::activity::TodayCounts;

// A file is read in pieces of this size; a longer line grows its reader's piece.
constexpr std::size_t kPiece = std::size_t{1} << 18;
// A file is counted in parts of about this size.
constexpr std::uint64_t kPartBytes = std::uint64_t{2} << 20;
constexpr std::size_t kMaxWorkers = 4;

void merge(TodayCounts& into, const TodayCounts& part) {
  into.counts.add(part.counts);
  into.older_seen = into.older_seen || part.older_seen;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte in [p, end) that ends a plain run of a JSON string ('"', '\\' or a control
// byte), or end. Sixteen bytes at a time where the processor has SSE2, else eight: in the word
// tests each of the three flags no byte below the first one that meets it, so the lowest flag is
// exact.
const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t hit = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                 ((w - kOnes * 0x20) & ~w)) &
                                kHighs;
      if (hit != 0) return p + std::countr_zero(hit) / 8;
      p += 8;
    }
  }
  while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The fields the counters read, from a line in the form receipt_line writes: its keys in their
// order, no white space, integers without sign, fraction or exponent. read() gives up at anything
// else, and at whatever read_receipt refuses within that form (a control byte or a bad escape in a
// string, a number out of range), and the caller then reads the line in full. Keys are matched
// as whole members from the line's start, so a key's name inside a string value is only text.
// Bytes outside ASCII are taken as they stand: making them valid UTF-8 changes no ASCII byte, and
// the counters compare only with ASCII texts and read only ASCII digits.
class LineFields {
 public:
  std::uint64_t ts = 0;
  std::string_view event;
  std::string_view summary;
  std::string_view verdict;
  std::size_t key_count = 0;

  // Reads the line that starts at `p` and returns where its object ends, or nothing; it never
  // reads past `end` or over a "\n" (a control byte inside a string, text outside one).
  const char* read(const char* p, const char* end) {
    p_ = p;
    end_ = end;
    std::uint64_t seq = 0;
    std::uint64_t score = 0;
    std::size_t rule_count = 0;
    const bool whole = literal("{\"seq\":") && number(seq) && literal(",\"ts\":") && number(ts) &&
                       literal(",\"sessionId\":\"") && string() && literal(",\"event\":\"") &&
                       string(&event, &event_text_) && literal(",\"tool\":\"") && string() &&
                       literal(",\"summary\":\"") && string(&summary, &summary_text_) &&
                       literal(",\"inputSha256\":\"") && string() && literal(",\"verdict\":\"") &&
                       string(&verdict, &verdict_text_) && literal(",\"tier\":\"") && string() &&
                       literal(",\"score\":") && number(score) && score <= 255 &&
                       literal(",\"rules\":[") && list(rule_count) && literal(",\"keys\":[") &&
                       list(key_count) && literal(",\"policyDigest\":\"") && string() &&
                       literal(",\"prevHash\":\"") && string() && literal(",\"hash\":\"") &&
                       string() && literal("}");
    return whole ? p_ : nullptr;
  }

 private:
  // Of a size known here, so the comparison is a few loads.
  template <std::size_t N>
  bool literal(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool number(std::uint64_t& out) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero is the whole number; a digit after it fails at the next literal.
    if (*p_ == '0') {
      ++p_;
      out = 0;
      return true;
    }
    std::uint64_t n = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (n > (UINT64_MAX - d) / 10) return false;
      n = n * 10 + d;
      ++p_;
    }
    out = n;
    return true;
  }

  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) return false;
    n = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0) return false;
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // After the backslash: one escape, decoded into `out` when given.
  bool escape(std::string* out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/': plain = c; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (c != 'u') {
      if (out != nullptr) out->push_back(plain);
      return true;
    }
    std::uint32_t n = 0;
    if (!hex4(n) || (n >= 0xDC00 && n <= 0xDFFF)) return false;
    if (n >= 0xD800 && n <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) mirq::utf8::encode(*out, n);
    return true;
  }

  // After the opening quote, up to and over the closing one. With `value` it is the string's
  // text: a view of the line, or of `decoded` when it holds an escape.
  bool string(std::string_view* value = nullptr, std::string* decoded = nullptr) {
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      p_ = find_string_stop(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;
      if (value != nullptr) {
        if (!escaped) decoded->clear();
        decoded->append(run, p_);
        escaped = true;
      }
      ++p_;
      if (!escape(value != nullptr ? decoded : nullptr)) return false;
      run = p_;
    }
    if (value != nullptr) {
      if (escaped) {
        decoded->append(run, p_);
        *value = *decoded;
      } else {
        *value = std::string_view(run, static_cast<std::size_t>(p_ - run));
      }
    }
    ++p_;
    return true;
  }

  // After the "[": strings up to and over the "]".
  bool list(std::size_t& count) {
    count = 0;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      if (!string()) return false;
      ++count;
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string event_text_;
  std::string summary_text_;
  std::string verdict_text_;
};

class LineCounter {
 public:
  explicit LineCounter(std::int64_t midnight)
      : midnight_(midnight), from_(midnight < 0 ? 0 : static_cast<std::uint64_t>(midnight)) {}

  // Counts the lines of [p, end) that start before `stop`, the last one without its "\n" only
  // when `last`, and returns where it stopped: `stop` or past it, or the start of a line that
  // is not whole yet. A line in receipt_line's form is found to end where its object does, so
  // only the other lines are searched for their "\n".
  const char* lines(const char* p, const char* end, const char* stop, bool last) {
    while (p < stop) {
      if (const char* q = fields_.read(p, end); q != nullptr && (q == end ? last : *q == '\n')) {
        count_fields();
        p = q == end ? end : q + 1;
        continue;
      }
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr && !last) return p;
      const char* line_end = nl == nullptr ? end : static_cast<const char*>(nl);
      count_read(std::string_view(p, static_cast<std::size_t>(line_end - p)));
      p = nl == nullptr ? end : line_end + 1;
    }
    return p;
  }

  TodayCounts today;

 private:
  void count_fields() {
    if (stores::activity::ts_secs(fields_.ts) < from_) {
      today.older_seen = true;
      return;
    }
    today.counts.add(stores::activity::classify_fields(fields_.verdict, fields_.event,
                                                       fields_.key_count, fields_.summary));
  }

  void count_read(std::string_view line) {
    if (const auto r = parse_lossy_line(line)) {
      merge(today, stores::activity::count_today(std::span(&*r, 1), midnight_));
    }
  }

  std::int64_t midnight_;
  std::uint64_t from_;
  LineFields fields_;
};

struct Part {
  TodayCounts today;
  int error = 0;
};

// Counts the lines of the file that start in [from, to), reading from `from` on; the last part's
// `to` is past any offset, and it reads on to the end of the file whatever its size was.
void count_part(int fd, std::uint64_t from, std::uint64_t to, std::int64_t midnight, Part& out) {
  LineCounter counter(midnight);
  std::size_t capacity = kPiece;
  std::unique_ptr<char[]> buf(new char[capacity]);
  // A line that starts before `from` is the part before's: from the byte before `from` on, all
  // up to the first "\n" is skipped.
  bool skipping = from > 0;
  std::uint64_t pos = skipping ? from - 1 : from;  // the file offset of buf[0]
  std::size_t have = 0;
  bool eof = false;
  for (;;) {
    if (!eof) {
      const ssize_t n =
          ::pread(fd, buf.get() + have, capacity - have, static_cast<off_t>(pos + have));
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = errno;
        return;
      }
      if (n == 0) eof = true;
      have += static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    if (skipping) {
      const void* nl = std::memchr(buf.get(), '\n', have);
      if (nl == nullptr) {
        if (eof) break;
        pos += have;
        have = 0;
        continue;
      }
      at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
      skipping = false;
    }
    const std::size_t stop = to - pos < have ? static_cast<std::size_t>(to - pos) : have;
    at = static_cast<std::size_t>(
        counter.lines(buf.get() + at, buf.get() + have, buf.get() + stop, eof) - buf.get());
    if (eof || (at >= stop && stop < have)) break;
    // The line not yet whole moves to the front; a line as long as the piece doubles it.
    std::memmove(buf.get(), buf.get() + at, have - at);
    pos += at;
    have -= at;
    if (have == capacity) {
      std::unique_ptr<char[]> grown(new char[capacity * 2]);
      std::memcpy(grown.get(), buf.get(), have);
      buf = std::move(grown);
      capacity *= 2;
    }
  }
  out.today = counter.today;
}

}  // namespace

std::optional<mirq::audit::Receipt> parse_lossy_line(std::string_view line) {
  return mirq::utf8::is_valid(line) ? parse_receipt_line(line)
                                    : parse_receipt_line(mirq::utf8::lossy(line));
}

TodayCounts count_lines(std::string_view text, std::int64_t midnight) {
  LineCounter counter(midnight);
  const char* const end = text.data() + text.size();
  counter.lines(text.data(), end, end, true);
  return counter.today;
}

FileCount count_file(const std::string& path, std::int64_t midnight) {
  FileCount out;
  const mirq::platform::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) {
    const int err = errno;
    out.missing = err == ENOENT;
    out.error = mirq::platform::errno_text(err);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = mirq::platform::errno_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? mirq::platform::errno_text(EISDIR) : "not a regular file";
    return out;
  }
  // Parts of about kPartBytes, taken in turn by a few workers: one that the machine slows down
  // holds up the count by one part at most.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto count = static_cast<std::size_t>(std::max<std::uint64_t>(1, size / kPartBytes));
  const std::uint64_t share = size / count;
  std::vector<Part> parts(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < count; k = next++) {
      const std::uint64_t to = k + 1 == count ? UINT64_MAX : (k + 1) * share;
      count_part(fd.get(), k * share, to, midnight, parts[k]);
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  try {
    while (threads.size() + 1 < std::min({kMaxWorkers, cores, count})) threads.emplace_back(work);
  } catch (...) {
    // No thread to be had: the parts are counted by those there are.
  }
  work();
  for (std::thread& t : threads) t.join();
  for (const Part& part : parts) {
    if (part.error != 0) {
      out.error = mirq::platform::errno_text(part.error);
      return out;
    }
    merge(out.today, part.today);
  }
  out.ok = true;
  return out;
}

}  // namespace mirq::stores::auditlog
