#pragma once

#include <opentracing/string_view.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vostrel {

enum class MatcherMode : uint8_t {
  containsIgnoreCase = 0,
  contains = 1,
  equalsIgnoreCase = 2,
  equals = 3,
  regex = 4,
};

// Decides which query parameter names are secret. Immutable once built, so
// any number of threads may use one filter at once.
class SecretFilter {
 public:
  // Throws std::runtime_error "Invalid matcher mode <mode>" or
  // "Invalid regex <pattern>: <library text>"; in regex mode also for a
  // pattern with back-references or lookaheads, with a count or
  // back-reference of more than nine digits, or longer than
  // maxRegexPatternLength (its first 64 bytes then stand for it).
  // Any mode refuses a list of more than maxPatterns patterns or
  // maxListBytes bytes ("Invalid secret list: ..."); regex mode also refuses
  // a list whose patterns together exceed the automaton's bound
  // ("Invalid regex list of <n> patterns: <library text>").
  SecretFilter(opentracing::string_view mode, std::vector<std::string> list);
  static constexpr std::size_t maxRegexPatternLength = 512;
  static constexpr std::size_t maxPatterns = 256;
  static constexpr std::size_t maxListBytes = 4096;

  // Never throws. In regex mode a name longer than maxRegexNameLength, or
  // one the matcher gives up on, counts as secret: that bounds the matcher's
  // work per name.
  bool matches(const char* name, std::size_t length) const noexcept;
  static constexpr std::size_t maxRegexNameLength = 256;
  MatcherMode mode() const noexcept { return mode_; }
  const std::vector<std::string>& list() const noexcept { return list_; }

 private:
  MatcherMode mode_;
  std::vector<std::string> list_;
  // The ignore-case modes compare a lowered name against these, lowered once
  // here instead of for every name. Only ASCII letters fold.
  std::vector<std::string> loweredList_;
  // Every byte lowered: a table read per name byte.
  char lower_[256];
  // contains-ignore-case: startsPattern_[b] says whether byte b, lowered,
  // begins some pattern, so a name is searched in one pass and patterns are
  // tried only where one could start.
  bool startsPattern_[256] = {};
  bool emptyPattern_ = false;
  // Regex mode: the patterns as alternatives of one expression; absent for
  // an empty list.
  std::optional<std::regex> regex_;

  // The other modes redact a query string in one pass, one table step per
  // byte, that splits it into parameters and matches their names at once
  // (for the contains modes, the patterns' Aho-Corasick automaton). Bytes
  // step by their class: the separators "&" and ";", "=", each byte that
  // patterns hold (letters folded in the ignore-case modes), all others.
  // A state is the offset of its row, so a step is one read. Empty in regex
  // mode, or when the list would make the table larger than 16-bit offsets
  // reach; names are then split out and matched one by one.
  void buildQueryAutomaton();
  unsigned char byteClass_[256] = {};
  std::vector<uint16_t> steps_;
  // The step that ends a parameter leads to one of these two states, which
  // have no rows: keptState_ when it is kept, the next one when dropped.
  uint16_t keptState_ = 0;
  // From this state on the name read has its verdict, whatever follows up
  // to the parameter's end: the two states past its "=" or a byte that
  // decides it, and the two past the parameter.
  uint16_t namedState_ = 0;

  friend std::size_t writeRedactedQueryString(char* out, const SecretFilter& filter, const char* text,
                                              std::size_t length) noexcept;
};

// The text with every query parameter whose name the filter matches removed.
std::string redactQueryString(const SecretFilter& filter, const char* text, std::size_t length);
// The same text appended to out, which callers may reuse to save allocations.
void appendRedactedQueryString(std::string& out, const SecretFilter& filter, const char* text, std::size_t length);
// The same text written at out, which has room for length bytes (the result
// is never longer); returns its length. out must not overlap text.
std::size_t writeRedactedQueryString(char* out, const SecretFilter& filter, const char* text,
                                     std::size_t length) noexcept;

}  // namespace vostrel
