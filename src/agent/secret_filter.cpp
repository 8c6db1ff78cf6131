#include "agent/secret_filter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vostrel {

namespace {

// tolower as the "C" locale has it, whatever locale the host has set: in
// tr_TR.UTF-8 'I' does not fold, and a parameter "SESSIONID" would escape
// the pattern "session".
char lowerChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(char a, char b) noexcept { return lowerChar(a) == lowerChar(b); }

// What ends a query parameter's name and the parameter itself.
constexpr unsigned char endsParameter = 1;
constexpr unsigned char endsName = 2;
struct QueryBytes {
  unsigned char kind[256];
  constexpr QueryBytes() : kind() {
    kind[static_cast<unsigned char>('&')] = endsParameter | endsName;
    kind[static_cast<unsigned char>(';')] = endsParameter | endsName;
    kind[static_cast<unsigned char>('=')] = endsName;
  }
};
constexpr QueryBytes queryBytes;

unsigned char queryByteKind(char c) noexcept { return queryBytes.kind[static_cast<unsigned char>(c)]; }

// Query parameter names are short; longer ones take the slower path that
// folds both sides byte by byte (equals-ignore-case).
constexpr std::size_t maxLoweredName = 128;

// The patterns come from the agent and run on the request path. The default
// matcher backtracks, so a pattern like (a*)*b takes exponential time on a
// name of a few dozen bytes and would hang the host's request thread;
// libstdc++'s polynomial mode matches in time linear in the name (it refuses
// back-references, which no parameter-name pattern needs). Groups only
// group: it would copy every group's match for every live state at every
// byte, and in the one expression of a whole list that work grows with the
// groups of all patterns together.
#if defined(__GLIBCXX__)
constexpr std::regex::flag_type regexSyntax =
    std::regex::ECMAScript | std::regex::nosubs | std::regex_constants::__polynomial;
// Its time per name and its recursion grow with the automaton: the build
// keeps that small, so a pattern like (a?){10000} is refused rather than
// run on a request thread's stack.
static_assert(_GLIBCXX_REGEX_STATE_LIMIT <= 2000, "the build bounds the automaton of a secret pattern");
#else
constexpr std::regex::flag_type regexSyntax = std::regex::ECMAScript;
#endif

constexpr std::size_t maxRegexDigits = 9;

// The byte classes of the query automaton; the patterns' bytes follow.
constexpr unsigned char otherClass = 0;
constexpr unsigned char separatorClass = 1;
constexpr unsigned char equalsClass = 2;
constexpr std::size_t firstPatternClass = 3;

// The longest run of digits the library reads as a number: a count inside
// braces or a back-reference after a backslash. Other digits are plain
// pattern text, which a secret name like card_1234567890 may well hold.
std::size_t longestNumber(const std::string& pattern) noexcept {
  std::size_t longest = 0;
  std::size_t run = 0;
  bool number = false;
  bool inBraces = false;
  bool escaped = false;
  // "\c" takes the next character as it is, a backslash or a brace too.
  bool controlled = false;
  for (const char c : pattern) {
    if (controlled) {
      controlled = false;
      run = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (run++ == 0) number = inBraces || escaped;
      if (number) longest = std::max(longest, run);
      escaped = false;
      continue;
    }
    run = 0;
    if (escaped) {
      escaped = false;
      controlled = c == 'c';
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '{') {
      inBraces = true;
    } else if (c == '}') {
      inBraces = false;
    }
  }
  return longest;
}

// A lookahead runs a matcher of its own from each position it is reached at,
// so the time is no longer linear in the name, and nesting multiplies it:
// ((?=((?=a*)a)*)a)* nested seven deep takes 30 s on a 32-byte name.
// No parameter-name pattern needs one. The library only reads "(?=" and
// "(?!" as written, so a plain search finds every one (and refuses the odd
// pattern that holds them as literal text).
bool hasLookahead(const std::string& pattern) noexcept {
  return pattern.find("(?=") != std::string::npos || pattern.find("(?!") != std::string::npos;
}

MatcherMode parseMode(opentracing::string_view mode) {
  const std::string_view m(mode.data(), mode.size());
  if (m == "contains-ignore-case") return MatcherMode::containsIgnoreCase;
  if (m == "contains") return MatcherMode::contains;
  if (m == "equals-ignore-case") return MatcherMode::equalsIgnoreCase;
  if (m == "equals") return MatcherMode::equals;
  if (m == "regex") return MatcherMode::regex;
  throw std::runtime_error("Invalid matcher mode " + std::string(m));
}

}  // namespace

SecretFilter::SecretFilter(opentracing::string_view mode, std::vector<std::string> list)
    : mode_(parseMode(mode)), list_(std::move(list)) {
  // Every name of every traced URL is held against the whole list on a
  // request thread: its size bounds that work.
  if (list_.size() > maxPatterns) {
    throw std::runtime_error("Invalid secret list: more than " + std::to_string(maxPatterns) + " patterns");
  }
  std::size_t listBytes = 0;
  for (const std::string& pattern : list_) listBytes += pattern.size();
  if (listBytes > maxListBytes) {
    throw std::runtime_error("Invalid secret list: more than " + std::to_string(maxListBytes) + " bytes");
  }
  for (int b = 0; b < 256; ++b) lower_[b] = lowerChar(static_cast<char>(b));
  if (mode_ == MatcherMode::containsIgnoreCase || mode_ == MatcherMode::equalsIgnoreCase) {
    loweredList_.reserve(list_.size());
    for (const std::string& pattern : list_) {
      std::string lowered = pattern;
      for (char& c : lowered) c = lowerChar(c);
      loweredList_.push_back(std::move(lowered));
    }
    for (const std::string& pattern : loweredList_) {
      if (pattern.empty()) emptyPattern_ = true;
      for (int b = 0; !pattern.empty() && b < 256; ++b) startsPattern_[b] |= lower_[b] == pattern[0];
    }
  }
  buildQueryAutomaton();
  if (mode_ != MatcherMode::regex || list_.empty()) return;
  std::string alternatives;
  for (const std::string& pattern : list_) {
    // The library compiles by recursive descent: a deeply nested pattern
    // would overflow the loop thread's stack.
    if (pattern.size() > maxRegexPatternLength) {
      throw std::runtime_error("Invalid regex " + pattern.substr(0, 64) + "...: longer than " +
                               std::to_string(maxRegexPatternLength) + " bytes");
    }
    // The library reads a count or back-reference into a long without a
    // check: a longer run of digits overflows it.
    if (longestNumber(pattern) > maxRegexDigits) {
      throw std::runtime_error("Invalid regex " + pattern + ": a number of more than " +
                               std::to_string(maxRegexDigits) + " digits");
    }
    if (hasLookahead(pattern)) throw std::runtime_error("Invalid regex " + pattern + ": a lookahead assertion");
    try {
      // Compiled alone for its own verdict; only the union below is kept.
      (void)std::regex(pattern, regexSyntax);
    } catch (const std::regex_error& e) {
      throw std::runtime_error("Invalid regex " + pattern + ": " + e.what());
    }
    if (!alternatives.empty()) alternatives += '|';
    alternatives.append("(?:").append(pattern).append(")");
  }
  // One automaton for the whole list, so that the bound on its states
  // bounds the work per name: a thousand patterns that each stay within it
  // would cost a thousand times as much, seconds per name.
  try {
    regex_.emplace(alternatives, regexSyntax);
  } catch (const std::regex_error& e) {
    throw std::runtime_error("Invalid regex list of " + std::to_string(list_.size()) + " patterns: " + e.what());
  }
}

void SecretFilter::buildQueryAutomaton() {
  if (mode_ == MatcherMode::regex) return;
  const bool foldCase = mode_ == MatcherMode::containsIgnoreCase || mode_ == MatcherMode::equalsIgnoreCase;
  const bool contains = mode_ == MatcherMode::containsIgnoreCase || mode_ == MatcherMode::contains;
  // No name holds a byte that ends it or the query, so a pattern with one
  // matches none.
  std::vector<const std::string*> patterns;
  for (const std::string& pattern : foldCase ? loweredList_ : list_) {
    if (pattern.find_first_of("&;=#") == std::string::npos) patterns.push_back(&pattern);
  }
  std::size_t classes = firstPatternClass;
  for (const std::string* pattern : patterns) {
    for (const char c : *pattern) {
      unsigned char& byteClass = byteClass_[static_cast<unsigned char>(c)];
      if (byteClass == otherClass) byteClass = static_cast<unsigned char>(classes++);
    }
  }
  for (int b = 'A'; foldCase && b <= 'Z'; ++b) byteClass_[b] = byteClass_[static_cast<unsigned char>(lower_[b])];
  byteClass_[static_cast<unsigned char>('&')] = separatorClass;
  byteClass_[static_cast<unsigned char>(';')] = separatorClass;
  byteClass_[static_cast<unsigned char>('#')] = separatorClass;
  byteClass_[static_cast<unsigned char>('=')] = equalsClass;

  // The patterns' trie: node 0 is the empty name, -1 no node. Besides its
  // nodes the table has two rows, and offsets for two states past them.
  const auto fits = [classes](std::size_t nodes) {
    return (nodes + 3) * classes <= std::numeric_limits<uint16_t>::max();
  };
  std::vector<int> next(classes, -1);
  std::vector<bool> secret(1, false);
  for (const std::string* pattern : patterns) {
    std::size_t node = 0;
    for (const char c : *pattern) {
      const std::size_t at = node * classes + byteClass_[static_cast<unsigned char>(c)];
      if (next[at] < 0) {
        if (!fits(secret.size() + 1)) return;
        next[at] = static_cast<int>(secret.size());
        secret.push_back(false);
        next.resize(next.size() + classes, -1);
      }
      node = static_cast<std::size_t>(next[at]);
    }
    secret[node] = true;
  }
  const std::size_t nodes = secret.size();
  const std::size_t inValue = nodes;  // past a name that is not secret
  const std::size_t inSecret = nodes + 1;
  const std::size_t kept = nodes + 2;

  if (contains) {
    // Where the trie has no node, go where the longest suffix of the name
    // read that is a node goes (breadth first, so that node's row is
    // complete already); a node is secret when such a suffix is.
    std::vector<std::size_t> suffix(nodes, 0);
    std::vector<std::size_t> order;
    order.reserve(nodes);
    for (std::size_t c = firstPatternClass; c < classes; ++c) {
      if (next[c] < 0) {
        next[c] = 0;
      } else {
        order.push_back(static_cast<std::size_t>(next[c]));
        if (secret[0]) secret[static_cast<std::size_t>(next[c])] = true;
      }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t node = order[i];
      for (std::size_t c = firstPatternClass; c < classes; ++c) {
        int& child = next[node * classes + c];
        const int fallback = next[suffix[node] * classes + c];
        if (child < 0) {
          child = fallback;
          continue;
        }
        suffix[static_cast<std::size_t>(child)] = static_cast<std::size_t>(fallback);
        if (secret[static_cast<std::size_t>(fallback)]) secret[static_cast<std::size_t>(child)] = true;
        order.push_back(static_cast<std::size_t>(child));
      }
    }
  }

  steps_.assign((nodes + 2) * classes, 0);
  const auto row = [classes](std::size_t state) { return static_cast<uint16_t>(state * classes); };
  for (std::size_t node = 0; node < nodes; ++node) {
    uint16_t* const steps = &steps_[node * classes];
    // A contains mode never stays at a secret node (it goes to inSecret
    // instead), and the empty name is never secret there.
    const bool secretName = !contains && secret[node];
    steps[separatorClass] = row(secretName ? kept + 1 : kept);
    steps[equalsClass] = row(secretName ? inSecret : inValue);
    for (std::size_t c = 0; c < classes; ++c) {
      if (c == separatorClass || c == equalsClass) continue;
      // A byte no pattern holds breaks every partial match.
      const int to = c == otherClass ? (contains ? 0 : -1) : next[node * classes + c];
      if (to < 0) {
        steps[c] = row(inValue);
      } else if (contains && secret[static_cast<std::size_t>(to)]) {
        steps[c] = row(inSecret);
      } else {
        steps[c] = row(static_cast<std::size_t>(to));
      }
    }
  }
  for (std::size_t c = 0; c < classes; ++c) {
    steps_[inValue * classes + c] = row(c == separatorClass ? kept : inValue);
    steps_[inSecret * classes + c] = row(c == separatorClass ? kept + 1 : inSecret);
  }
  keptState_ = row(kept);
  namedState_ = row(inValue);
}

bool SecretFilter::matches(const char* name, std::size_t length) const noexcept {
  if (mode_ == MatcherMode::containsIgnoreCase) {
    // tolower(a) == tolower(b) exactly when the lowered bytes are equal, and
    // the patterns are lowered already.
    if (length == 0) return false;
    if (emptyPattern_) return true;
    for (std::size_t at = 0; at < length; ++at) {
      if (!startsPattern_[static_cast<unsigned char>(name[at])]) continue;
      for (const std::string& pattern : loweredList_) {
        if (pattern.size() > length - at || pattern[0] != lower_[static_cast<unsigned char>(name[at])]) continue;
        std::size_t i = 1;
        while (i != pattern.size() && lower_[static_cast<unsigned char>(name[at + i])] == pattern[i]) ++i;
        if (i == pattern.size()) return true;
      }
    }
    return false;
  }
  const std::string_view n(name, length);
  // tolower(a) == tolower(b) exactly when the lowered name holds the lowered
  // pattern's bytes: one tolower per name byte, then plain comparisons.
  char lowered[maxLoweredName];
  if (mode_ == MatcherMode::equalsIgnoreCase && length <= maxLoweredName) {
    for (std::size_t i = 0; i < length; ++i) lowered[i] = lower_[static_cast<unsigned char>(name[i])];
    const std::string_view l(lowered, length);
    return std::any_of(loweredList_.begin(), loweredList_.end(),
                       [l](const std::string& pattern) { return pattern == l; });
  }
  switch (mode_) {
    case MatcherMode::containsIgnoreCase:
      return false;  // answered above
    case MatcherMode::contains:
      if (n.empty()) return false;
      return std::any_of(list_.begin(), list_.end(),
                         [n](const std::string& pattern) { return n.find(pattern) != std::string_view::npos; });
    case MatcherMode::equalsIgnoreCase:
      return std::any_of(list_.begin(), list_.end(), [n](const std::string& pattern) {
        return pattern.size() == n.size() && std::equal(n.begin(), n.end(), pattern.begin(), equalIgnoringCase);
      });
    case MatcherMode::equals:
      return std::any_of(list_.begin(), list_.end(), [n](const std::string& pattern) { return pattern == n; });
    case MatcherMode::regex:
      if (!regex_) return false;
      if (length > maxRegexNameLength) return true;
      try {
        // A full match of the union is a full match of one of its patterns.
        return std::regex_match(n.begin(), n.end(), *regex_);
      } catch (...) {
        // Dropping a parameter is safer than leaking a secret.
        return true;
      }
  }
  return false;
}

namespace {

// Writes a URL without the parameters it drops. Text kept as it stands is
// copied by stretches, so a URL without secrets is one copy.
class KeptText {
 public:
  KeptText(char* out, const char* text, const char* questionMark) noexcept
      : write_(out), copyFrom_(text), copyTo_(questionMark) {}

  // Keeps the parameter [parameter, end); the byte before it is the "?" or
  // its separator. The first kept parameter follows a "?".
  void keep(const char* parameter, const char* end) noexcept {
    if (copyTo_ != parameter - 1) {
      flush();
      copyFrom_ = parameter - 1;
      if (!keptParameter_) {
        *write_++ = '?';
        copyFrom_ = parameter;
      }
    }
    copyTo_ = end;
    keptParameter_ = true;
  }
  // Writes the rest up to the fragment at queryEnd, and the fragment;
  // returns the end of what was written.
  char* finish(const char* queryEnd, const char* textEnd) noexcept {
    if (copyTo_ != queryEnd) {
      flush();
      copyFrom_ = queryEnd;
    }
    copyTo_ = textEnd;
    flush();
    return write_;
  }

 private:
  void flush() noexcept {
    std::memcpy(write_, copyFrom_, static_cast<std::size_t>(copyTo_ - copyFrom_));
    write_ += copyTo_ - copyFrom_;
  }

  char* write_;
  const char* copyFrom_;
  const char* copyTo_;
  bool keptParameter_ = false;
};

// The first "&", ";" or "#" from at on, or textEnd. Values are often long
// (tokens, ids) and hold none: they are searched sixteen bytes at a time, a
// table step per byte would cost several times as much. The text, which
// starts at text, bounds where the last vector may start.
const char* parameterEnd(const char* at, const char* const text, const char* const textEnd) noexcept {
#ifdef __SSE2__
  const auto ends = [](const char* from) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(';'))),
        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('#')));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
  };
  for (; textEnd - at >= 16; at += 16) {
    const unsigned found = ends(at);
    if (found != 0) return at + __builtin_ctz(found);
  }
  if (at != textEnd && textEnd - text >= 16) {
    // The last vector ends at the text's end; its bytes before at are not
    // searched.
    const unsigned found = ends(textEnd - 16) >> (16 - (textEnd - at));
    return found != 0 ? at + __builtin_ctz(found) : textEnd;
  }
#else
  (void)text;
#endif
  while (at != textEnd && *at != '&' && *at != ';' && *at != '#') ++at;
  return at;
}

}  // namespace

std::string redactQueryString(const SecretFilter& filter, const char* text, std::size_t length) {
  std::string out;
  appendRedactedQueryString(out, filter, text, length);
  return out;
}

void appendRedactedQueryString(std::string& out, const SecretFilter& filter, const char* text, std::size_t length) {
  const std::size_t start = out.size();
  out.resize(start + length);
  out.resize(start + writeRedactedQueryString(&out[start], filter, text, length));
}

std::size_t writeRedactedQueryString(char* const begin, const SecretFilter& filter, const char* text,
                                     std::size_t length) noexcept {
  const char* const textEnd = text + length;
  const char* const questionMark = static_cast<const char*>(std::memchr(text, '?', length));
  if (questionMark == nullptr) {
    std::memcpy(begin, text, length);
    return length;
  }
  KeptText out(begin, text, questionMark);
  const char* parameter = questionMark + 1;
  if (!filter.steps_.empty()) {
    const uint16_t* const steps = filter.steps_.data();
    const unsigned char* const byteClass = filter.byteClass_;
    const std::size_t kept = filter.keptState_;
    const std::size_t named = filter.namedState_;
    for (;;) {
      std::size_t state = 0;
      const char* at = parameter;
      for (; at != textEnd; ++at) {
        state = steps[state + byteClass[static_cast<unsigned char>(*at)]];
        if (state >= named) break;
      }
      // Past the byte that gave the name its verdict (its "=", or one that
      // completes a pattern or rules out every one), the rest of the
      // parameter is only searched for its end.
      if (at != textEnd && state < kept) at = parameterEnd(at + 1, text, textEnd);
      // "#" and the text's end end the last parameter as a separator would.
      if (at == textEnd || state < kept) state = steps[state + separatorClass];
      if (state == kept) out.keep(parameter, at);
      if (at == textEnd || *at == '#') return static_cast<std::size_t>(out.finish(at, textEnd) - begin);
      parameter = at + 1;
    }
  }
  const char* const queryEnd = [&] {
    const void* hash = std::memchr(parameter, '#', static_cast<std::size_t>(textEnd - parameter));
    return hash != nullptr ? static_cast<const char*>(hash) : textEnd;
  }();
  for (;;) {
    // Scanning by hand stops at the fragment instead of searching past it;
    // the name ends at the first "=", or is the whole parameter.
    const char* nameEnd = parameter;
    while (nameEnd != queryEnd && queryByteKind(*nameEnd) == 0) ++nameEnd;
    const char* end = nameEnd;
    while (end != queryEnd && (queryByteKind(*end) & endsParameter) == 0) ++end;
    if (!filter.matches(parameter, static_cast<std::size_t>(nameEnd - parameter))) out.keep(parameter, end);
    if (end == queryEnd) break;
    parameter = end + 1;
  }
  return static_cast<std::size_t>(out.finish(queryEnd, textEnd) - begin);
}

}  // namespace vostrel
