#include "agent/secret_filter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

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
  const void* const questionMark = std::memchr(text, '?', length);
  if (questionMark == nullptr) {
    std::memcpy(begin, text, length);
    return length;
  }
  const std::size_t question = static_cast<std::size_t>(static_cast<const char*>(questionMark) - text);

  char* write = begin;
  std::memcpy(write, text, question);
  write += question;

  const char* const queryEnd = [&] {
    const void* hash = std::memchr(text + question + 1, '#', length - question - 1);
    return hash != nullptr ? static_cast<const char*>(hash) : text + length;
  }();
  bool wroteParameter = false;
  char separator = '?';
  for (const char* parameter = text + question + 1;;) {
    // Scanning by hand stops at the fragment instead of searching past it;
    // the name ends at the first "=", or is the whole parameter.
    const char* nameEnd = parameter;
    while (nameEnd != queryEnd && queryByteKind(*nameEnd) == 0) ++nameEnd;
    const char* end = nameEnd;
    while (end != queryEnd && (queryByteKind(*end) & endsParameter) == 0) ++end;
    if (!filter.matches(parameter, static_cast<std::size_t>(nameEnd - parameter))) {
      *write++ = wroteParameter ? separator : '?';
      std::memcpy(write, parameter, static_cast<std::size_t>(end - parameter));
      write += end - parameter;
      wroteParameter = true;
    }
    if (end == queryEnd) break;
    separator = *end;
    parameter = end + 1;
  }
  const std::size_t fragment = static_cast<std::size_t>(text + length - queryEnd);
  std::memcpy(write, queryEnd, fragment);
  write += fragment;
  return static_cast<std::size_t>(write - begin);
}

}  // namespace vostrel
