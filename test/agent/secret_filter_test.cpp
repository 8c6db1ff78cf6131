#include "agent/secret_filter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/host_locale.h"
#include "support/redaction_reference.h"

namespace vostrel {
namespace {

using test::redactByName;

SecretFilter defaultFilter() { return SecretFilter("contains-ignore-case", {"key", "pass", "secret"}); }

bool matches(const SecretFilter& filter, const std::string& name) {
  return filter.matches(name.data(), name.size());
}

// From a copy of exactly the URL's size, so that the address sanitizer
// catches a read past its end.
std::string redact(const SecretFilter& filter, const std::string& url) {
  const std::unique_ptr<char[]> exact(new char[url.size()]);
  if (!url.empty()) std::memcpy(exact.get(), url.data(), url.size());
  return redactQueryString(filter, exact.get(), url.size());
}

struct MatchCase {
  const char* mode;
  std::vector<std::string> patterns;
  std::vector<std::string> secret;
  std::vector<std::string> kept;
};

// Each mode decides by its own rule which names are secret.
TEST(SecretFilter, MatchesByMode) {
  const MatchCase cases[] = {
      {"contains-ignore-case", {"key", "pass", "secret"}, {"password", "Passport", "apiKey", "MY_SECRET", "key"},
       {"user", "", "ke", "pas"}},
      {"contains-ignore-case", {""}, {"a", "anything"}, {""}},
      // Patterns sharing a first byte, one cut off by the name's end, names past any short buffer.
      {"contains-ignore-case", {"pass", "PaSsWoRd", "kEy"}, {"xPASSWORD", std::string(300, 'p') + "Key", "pAss"},
       {"paswor_", std::string(300, 'k') + "ke", "pas", "PA"}},
      {"contains-ignore-case", {"Token"}, {"tokeN_"}, {"tok", "toke"}},
      {"contains-ignore-case", {"\xc3\x89"}, {"x\xc3\x89y"}, {"\xc3\xa9"}},
      {"contains", {"pass"}, {"password", "bypass"}, {"Password", "pas", ""}},
      {"contains", {""}, {"a", "Z"}, {""}},
      {"equals-ignore-case", {"token"}, {"token", "Token", "TOKEN"}, {"tok", "tokens", ""}},
      {"equals-ignore-case", {""}, {""}, {"a"}},
      {"equals", {"token"}, {"token"}, {"Token", "tokens", ""}},
      {"equals", {"a", ""}, {"a", ""}, {"b"}},
      {"regex", {"pass.*"}, {"password", "pass"}, {"mypassword", "Password"}},
      {"regex", {"x", "[a-c]+"}, {"x", "abc"}, {"xx", "abcd", ""}},
      {"regex", {}, {}, {"", "anything"}},
      {"contains", {}, {}, {"", "anything"}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.mode);
    const SecretFilter filter(c.mode, c.patterns);
    for (const std::string& name : c.secret) EXPECT_TRUE(matches(filter, name)) << name;
    for (const std::string& name : c.kept) EXPECT_FALSE(matches(filter, name)) << name;
  }
}

// Letters fold as in the "C" locale whatever locale the host sets: under
// tr_TR.UTF-8 tolower leaves 'I' as it is, under tr_TR (ISO-8859-9) it makes
// it a dotless i, and either would let "SESSIONID" escape "session"; bytes
// above ASCII never fold.
TEST(SecretFilter, IgnoresCaseAsciiOnlyWhateverTheHostLocale) {
  for (const char* charmap : {"UTF-8", "ISO-8859-9"}) {
    SCOPED_TRACE(charmap);
    const test::HostLocale locale(LC_CTYPE, "tr_TR", charmap);
    ASSERT_TRUE(locale.active()) << "could not compile and set a tr_TR locale";
    const SecretFilter contains("contains-ignore-case", {"session", "\xe4"});
    EXPECT_TRUE(matches(contains, "SESSIONID"));
    EXPECT_FALSE(matches(contains, "\xc4"));
    // Long names take another path.
    const SecretFilter equals("equals-ignore-case", {"id", std::string(200, 'i')});
    EXPECT_TRUE(matches(equals, "ID"));
    EXPECT_TRUE(matches(equals, std::string(200, 'I')));
  }
}

// Unknown modes and patterns that do not compile refuse construction with
// their message.
TEST(SecretFilter, RefusesBadModeOrPattern) {
  const struct {
    const char* mode;
    std::vector<std::string> patterns;
    std::string message;
    bool libraryText;
  } cases[] = {
      {"Contains", {"a"}, "Invalid matcher mode Contains", false},
      {"", {"a"}, "Invalid matcher mode ", false},
      {"regexp", {"a"}, "Invalid matcher mode regexp", false},
      {"regex", {"ok", "("}, "Invalid regex (: ", true},
#if defined(__GLIBCXX__)
      // Back-references would need the backtracking matcher.
      {"regex", {"(\\w+)\\1"}, "Invalid regex (\\w+)\\1: ", true},
#endif
      // The library would overflow reading the count.
      {"regex", {"a{1234567890}"}, "Invalid regex a{1234567890}: a number of more than 9 digits", false},
      {"regex", {std::string(SecretFilter::maxRegexPatternLength + 1, 'x')},
       "Invalid regex " + std::string(64, 'x') + "...: longer than 512 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    try {
      SecretFilter(c.mode, c.patterns);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, c.message.size()), c.message);
      if (c.libraryText) {
        EXPECT_GT(what.size(), c.message.size()) << "library text missing";
      } else {
        EXPECT_EQ(what, c.message);
      }
    }
  }
  // A pattern that only looks odd to other modes is kept as it is.
  EXPECT_EQ(SecretFilter("contains", {"("}).list(), std::vector<std::string>{"("});
}

// Long names in regex mode count as secret without running the matcher,
// whose recursion would otherwise overflow the stack.
TEST(SecretFilter, TreatsOverlongNamesAsSecretInRegexMode) {
  const SecretFilter filter("regex", {"(a|b|c)*"});
  EXPECT_TRUE(matches(filter, std::string(SecretFilter::maxRegexNameLength, 'a')));
  EXPECT_FALSE(matches(filter, std::string(SecretFilter::maxRegexNameLength, 'z')));
  EXPECT_TRUE(matches(filter, std::string(SecretFilter::maxRegexNameLength + 1, 'z')));
  EXPECT_TRUE(matches(filter, std::string(1 << 20, 'a')));
  EXPECT_EQ(redact(filter, "/x?" + std::string(100000, 'z') + "=1&q=2"), "/x?q=2");
}

// Patterns come from the agent: nested quantifiers take time linear in the
// name instead of exponential (a hang of the request thread), nesting as deep
// as the longest accepted pattern allows compiles without exhausting the
// stack, and automata too large to match cheaply are refused.
TEST(SecretFilter, BoundsTheWorkOfAgentPatterns) {
  const std::string name(SecretFilter::maxRegexNameLength, 'a');
  const SecretFilter nestedQuantifiers("regex", {"(a*)*b", "((a|aa)*)*c", "(.*)*pass(.*)*"});
  EXPECT_FALSE(matches(nestedQuantifiers, name));
  EXPECT_TRUE(matches(nestedQuantifiers, name + "b"));
  EXPECT_TRUE(matches(nestedQuantifiers, "mypassword"));
  EXPECT_TRUE(matches(SecretFilter("regex", {"id123456789"}), "id123456789"));
  // Repetition multiplies the automaton, and with it the matcher's time and
  // recursion: a large one is refused.
  EXPECT_TRUE(matches(SecretFilter("regex", {"(a?){100}"}), name.substr(0, 100)));
  EXPECT_THROW(SecretFilter("regex", {"(a?){10000}"}), std::runtime_error);

  const std::size_t depth = (SecretFilter::maxRegexPatternLength - 2) / 2;
  const std::string nested = std::string(depth, '(') + "ab" + std::string(depth, ')');
  ASSERT_EQ(nested.size(), SecretFilter::maxRegexPatternLength);
  const SecretFilter deep("regex", {nested});
  EXPECT_TRUE(matches(deep, "ab"));
  EXPECT_FALSE(matches(deep, "abab"));
}

// Every name is held against the whole list on a request thread, so the
// list is bounded as a whole: patterns that each stay within the automaton's
// bound but together do not (here 100 of them, 366 ms per 200-byte name), or
// a list too long or too large (4 MiB of contains patterns took seconds on a
// long name). The patterns still match each on its own, in full.
TEST(SecretFilter, BoundsTheWholeList) {
  const std::vector<std::string> heavy(100, "(a?){300}");
  try {
    const SecretFilter filter("regex", heavy);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "Invalid regex list of 100 patterns: ";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
  }
  const std::vector<std::string> full(SecretFilter::maxListBytes / 512, std::string(512, 'k'));
  std::vector<std::string> over = full;
  over.push_back("k");
  for (const char* mode : {"contains-ignore-case", "contains", "equals", "regex"}) {
    SCOPED_TRACE(mode);
    if (std::string(mode) != "regex") {
      EXPECT_NO_THROW(SecretFilter(mode, full));
    }
    try {
      const SecretFilter filter(mode, over);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid secret list: more than 4096 bytes");
    }
    EXPECT_NO_THROW(SecretFilter(mode, std::vector<std::string>(SecretFilter::maxPatterns, "k")));
    try {
      const SecretFilter filter(mode, std::vector<std::string>(SecretFilter::maxPatterns + 1, "k"));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid secret list: more than 256 patterns");
    }
  }
  const SecretFilter several("regex", {"a|b", "^key$", "pass.*", ""});
  for (const char* name : {"a", "b", "key", "password", ""}) EXPECT_TRUE(matches(several, name)) << name;
  for (const char* name : {"ab", "bkey", "keypass", "apass"}) EXPECT_FALSE(matches(several, name)) << name;
}

// A lookahead runs a matcher of its own at every position it is reached at:
// nested in repetitions, a 58-byte pattern took 30 s on a 32-byte name (the
// request thread hangs). Every form is refused, also behind "\c\", which
// makes the backslash plain text and leaves the group.
TEST(SecretFilter, RefusesLookaheads) {
  std::string nested = "a*";
  for (int depth = 0; depth < 7; ++depth) nested = "((?=" + nested + ")a)*";
  for (const std::string& pattern : {nested, std::string("((?=a*)a)*"), std::string("(?!public).*key"),
                                     std::string("x\\c\\(?=a)")}) {
    try {
      const SecretFilter filter("regex", {"token", pattern});
      ADD_FAILURE() << pattern << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid regex " + pattern + ": a lookahead assertion");
    }
  }
  // Groups that only group stay.
  EXPECT_TRUE(matches(SecretFilter("regex", {"(?:api_)?key"}), "api_key"));
}

// Only a count in braces or a back-reference is read as a number; long runs
// of literal digits are ordinary pattern text and must not cost the agent
// its whole secret list.
TEST(SecretFilter, AcceptsLongLiteralDigitRunsInRegexMode) {
  const SecretFilter filter("regex", {"card_1234567890", "[0-9]x12345678901234567890", "\\d12345678901.*"});
  EXPECT_TRUE(matches(filter, "card_1234567890"));
  EXPECT_TRUE(matches(filter, "7x12345678901234567890"));
  EXPECT_TRUE(matches(filter, "012345678901tail"));
  EXPECT_FALSE(matches(filter, "card_123456789"));
  for (const char* pattern : {"a{1234567890}", "a{1,1234567890}", "(a)\\1234567890"}) {
    EXPECT_THROW(SecretFilter("regex", {pattern}), std::runtime_error) << pattern;
  }
}

// "\c" takes the next character whatever it is: a count or back-reference
// after "\c\" is read as a number all the same (the count of the first
// pattern would be read as 1).
TEST(SecretFilter, RefusesLongNumbersAfterAControlEscape) {
  for (const std::string pattern : {"\\c\\{4294967297}", "x\\c\\{1,4294967297}", "\\c\\\\4294967297"}) {
    try {
      const SecretFilter filter("regex", {pattern});
      ADD_FAILURE() << pattern << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid regex " + pattern + ": a number of more than 9 digits");
    }
  }
  // The character it takes is plain text, a digit or a brace too.
  const SecretFilter filter("regex", {"\\c{1234567890x", "\\c1234567890"});
  EXPECT_TRUE(matches(filter, "{1234567890x"));
}

// Secret parameters disappear with the separator in front of them; the
// first kept parameter gets the "?", the fragment stays.
TEST(RedactQueryString, DropsSecretParameters) {
  const SecretFilter filter = defaultFilter();
  const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"/login?user=bob&password=x&apiKey=1#top", "/login?user=bob#top"},
      {"/login?Passport=1&a=2", "/login?a=2"},
      {"/x?secret=1;a=2", "/x?a=2"},
      {"/x?a=1;b=2&c=3", "/x?a=1;b=2&c=3"},
      {"/x?a=1;pass=2&c=3", "/x?a=1&c=3"},
      {"/x?pass=1", "/x"},
      {"/x?pass=1#frag", "/x#frag"},
      {"/plain#with?nothing", "/plain#with?nothing"},
      {"/p#a?pass=1", "/p#a"},
      {"/plain#frag", "/plain#frag"},
      {"/plain", "/plain"},
      {"", ""},
      {"/x?", "/x?"},
      {"/x?#f", "/x?#f"},
      {"/x?a=1&", "/x?a=1&"},
      {"/x?a=1&&b=2", "/x?a=1&&b=2"},
      {"/x?flag&a=1", "/x?flag&a=1"},
      {"/x?password&a=1", "/x?a=1"},
      {"/x?a=1&password", "/x?a=1"},
      {"/x?a=key=1", "/x?a=key=1"},
      {"/x?key%20=1&a=%70ass", "/x?a=%70ass"},
      {"/x?a=1#b&key=2", "/x?a=1#b&key=2"},
      {"/x?a=1?key=2", "/x?a=1?key=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact(filter, c.url), c.redacted);
    // Appending keeps what the output held.
    std::string out = "kept:";
    appendRedactedQueryString(out, filter, c.url, std::strlen(c.url));
    EXPECT_EQ(out, std::string("kept:") + c.redacted);
  }
}

// With an empty pattern in mode "contains" every named parameter goes.
TEST(RedactQueryString, EmptyPatternDropsAllNamedParameters) {
  const SecretFilter filter("contains", {""});
  EXPECT_EQ(redact(filter, "/x?a=1&b=2;=3#f"), "/x?=3#f");
}

const char* const automatonModes[] = {"contains-ignore-case", "contains", "equals-ignore-case", "equals"};

// Every mode's one pass keeps exactly the parameters that splitting and
// matching name by name keeps: patterns that overlap, nest, share prefixes
// or hold a separator; names cut by "=", ";", "#" or the end; letters of
// either case and bytes above ASCII.
TEST(RedactQueryString, OnePassKeepsWhatMatchingNameByNameKeeps) {
  const std::vector<std::vector<std::string>> lists = {
      {"key", "pass", "secret"},
      {"KEY", "Pass"},
      {""},
      {"", "a"},
      {"", "ab"},
      {},
      {"a", "aa", "aab"},
      {"abab", "bab", "b"},
      {"he", "she", "his", "hers"},
      {"a=b", "k&y", "x;", "#", "pass"},
      {"\xc3\x89", "\xe4", "z\x80"},
      {"sessionid", "session", "ion"},
  };
  const std::vector<std::string> urls = {
      "", "/", "/x", "/x?", "/x?#", "/x?#f?a&key", "/x?&", "/x?&&", "/x?;", "/x?=", "/x?==&=",
      "/x?key", "/x?KEY=", "/x?apikey=1&page=2", "/api/items?id=42&apikey=s3cr3t&page=2",
      "/x?a=1;b=2&c=3", "/x?a=1;pass=2&c=3#x=pass", "/x?pass=1#", "?", "?key", "??key=1&a",
      "/x?aab=1&aa=2&a=3&ab&b", "/x?ushers=1&his&he=&she;sh=h", "/x?bababab&abab=b&ba",
      "/x?a=b&k&y=1&x;=2&pass#=3", "/x?\xc3\x89=1&x\xc3\xa9=2&\xc4&\xe4t&z\x80",
      "/x?SESSIONID=1&Session=2&i%6Fn=3&sessio=4", "/p#a?key=1", "/x?a=key=1&key%20=2",
      "/x?" + std::string(300, 'k') + "ey=1&" + std::string(300, 'a') + "&k",
  };
  for (const char* mode : automatonModes) {
    for (const std::vector<std::string>& list : lists) {
      const SecretFilter filter(mode, list);
      for (const std::string& url : urls) {
        EXPECT_EQ(redact(filter, url), redactByName(filter, url)) << mode << " " << ::testing::PrintToString(list);
      }
    }
  }
}

// The same against random lists and URLs over a small alphabet, so that
// patterns overlap and names hit them often.
TEST(RedactQueryString, OnePassAgreesWithNameByNameOnRandomInput) {
  std::mt19937 random(20261213);
  const std::string alphabet = "abcAB&;=#?\x80\xe4";
  const auto text = [&](std::size_t maxLength) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), 'a');
    for (char& c : out) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    const char* mode = automatonModes[round % 4];
    std::vector<std::string> list(std::uniform_int_distribution<int>(0, 5)(random));
    for (std::string& pattern : list) pattern = text(4);
    const SecretFilter filter(mode, list);
    for (int i = 0; i < 20; ++i) {
      const std::string url = text(24);
      ASSERT_EQ(redact(filter, url), redactByName(filter, url))
          << mode << " " << ::testing::PrintToString(list) << " " << ::testing::PrintToString(url);
    }
  }
}

// Once a name has its verdict, the rest of the parameter is searched for its
// end sixteen bytes at a time: values of every length up to past two
// vectors, ended by each separator, "#" or the text's end; the last vector
// reaching back into the name, the "?" or the path; texts shorter than one
// vector.
TEST(RedactQueryString, OnePassFindsTheEndOfEveryValue) {
  const std::string alphabet = "xK=eY%v";
  for (const char* mode : automatonModes) {
    for (const std::vector<std::string>& list : {std::vector<std::string>{"key", "pass", "secret"},
                                                 std::vector<std::string>{"k", "x="}}) {
      const SecretFilter filter(mode, list);
      for (std::size_t length = 0; length < 40; ++length) {
        std::string value(length, ' ');
        for (std::size_t i = 0; i < length; ++i) value[i] = alphabet[i % alphabet.size()];
        for (const std::string end : {"&", ";", "#", ""}) {
          for (const std::string& url :
               {"?key=" + value + end + "a=1&k;b", "/?id=" + value + end + "key=2", "?k" + value + end,
                "/path/to/x?a=" + value + end + "b=" + value + "&pass=" + value + ";" + value}) {
            ASSERT_EQ(redact(filter, url), redactByName(filter, url))
                << mode << " " << ::testing::PrintToString(list) << " " << ::testing::PrintToString(url);
          }
        }
      }
    }
  }
}

// A list whose automaton would not fit the table's offsets is matched name
// by name instead, with the same result.
TEST(RedactQueryString, RedactsWithListsTooLargeForOnePass) {
  std::vector<std::string> list;
  for (int i = 0; i < 250; ++i) {
    list.push_back(std::to_string(1000 + i) + "-" + std::to_string(i * 7919) + static_cast<char>('A' + i % 26));
  }
  list.push_back("pass");
  for (const char* mode : automatonModes) {
    const SecretFilter filter(mode, list);
    for (const std::string url : {"/x?1001-7919B=1&pass=2&x1000-0a=3&keep=4", "/x?a&PASS;1002-15838c&1002-15838C"}) {
      EXPECT_EQ(redact(filter, url), redactByName(filter, url)) << mode << " " << url;
    }
  }
}

// Lists whose tables reach the last offsets the rows can have, and just pass
// them: a pattern of every byte a name may hold gives the most byte classes
// (and in the modes that ignore case, the fewest nodes for them), and a
// second one of n bytes adds n nodes. Names that end deep in either pattern,
// or run past it, step through the highest rows.
TEST(RedactQueryString, RedactsWithTablesAtTheOffsetBound) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) {
    if (b != '&' && b != ';' && b != '=' && b != '#') everyByte += static_cast<char>(b);
  }
  for (const char* mode : automatonModes) {
    for (std::size_t n = 0; n <= 40; ++n) {
      const std::string chain(n, 'q');
      const SecretFilter filter(mode, {everyByte, chain});
      const std::vector<std::string> names = {
          everyByte, everyByte.substr(0, 200), everyByte.substr(1), everyByte + "q", "Q" + everyByte,
          chain, chain + "q", chain.substr(0, n / 2), std::string(n, 'Q'), "x" + chain, "zz"};
      std::string all = "/x?";
      for (const std::string& name : names) {
        const std::string url = "/x?" + name + "=1&k=2;" + name + "#" + name;
        EXPECT_EQ(redact(filter, url), redactByName(filter, url)) << mode << " " << n << " " << name.size();
        all += name + (name.size() % 2 == 0 ? "=v&" : ";");
      }
      EXPECT_EQ(redact(filter, all), redactByName(filter, all)) << mode << " " << n;
    }
  }
}

}  // namespace
}  // namespace vostrel
