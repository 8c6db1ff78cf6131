#include "reporting/rendered_tags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reporting/json_writer.h"

namespace vostrel {
namespace {

using opentracing::Value;

// The members as one JSON object; a kept URL is rendered as a plain string.
nlohmann::json parsed(const RenderedTags& tags) {
  std::string text = "{";
  tags.foreachMember([&](const RenderedTags::Member& member) {
    if (text.size() > 1) text += ',';
    if (!member.rawUrl) {
      text.append(member.text.data(), member.text.size());
    } else {
      text.append(member.text.data(), member.keyLength + 1);
      text += nlohmann::json(std::string(member.text.substr(member.keyLength + 1))).dump();
    }
  });
  return nlohmann::json::parse(text + "}");
}

std::size_t memberCount(const RenderedTags& tags) {
  std::size_t count = 0;
  tags.foreachMember([&](const RenderedTags::Member&) { ++count; });
  return count;
}

Value invalidValue() {
  Value value;
  static_cast<opentracing::variant_type&>(value) = opentracing::variant_type(opentracing::util::no_init());
  return value;
}

// Random sets and replacements, far past the inline room, hold exactly one
// member per key with its last value; keys that differ only in bytes that
// are escaped stay apart, and so do keys whose lengths differ by 64.
TEST(RenderedTags, KeepsLastValueOfEachKeyWhileGrowing) {
  const std::string keys[] = {"a", "b", "a\"", "a\\", "a\x01", "a\x02", "\x7F", "http.status_code", "", "k",
                              std::string(64, 'x')};
  std::mt19937 random(7);
  RenderedTags tags;
  std::map<std::string, nlohmann::json> expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = keys[random() % std::size(keys)] + std::to_string(random() % 20);
    switch (random() % 4) {
      case 0:
        tags.set(key, int64_t{i});
        expected[key] = i;
        break;
      case 1: {
        const std::string text(random() % 300, 'v');
        tags.set(key, text);
        expected[key] = text;
        break;
      }
      case 2:
        tags.set(key, i % 2 == 0);
        expected[key] = i % 2 == 0;
        break;
      default:
        tags.set(key, Value(opentracing::Values{1.5, "t\n"}));
        expected[key] = nlohmann::json::array({1.5, "t\n"});
    }
  }
  const auto object = parsed(tags);
  EXPECT_EQ(memberCount(tags), expected.size());
  EXPECT_EQ(object, nlohmann::json(expected));
}

// Only a text "http.url" is kept as given; other kinds and other keys are rendered.
TEST(RenderedTags, KeepsOnlyTextUrlsUnrendered) {
  struct Case {
    const char* key;
    Value value;
    bool rawUrl;
    std::string text;
  };
  const Case cases[] = {
      {"http.url", std::string("/a?b=\"1\""), true, "\"http.url\":/a?b=\"1\""},
      {"http.url", static_cast<const char*>("/c"), true, "\"http.url\":/c"},
#if VOSTREL_OPENTRACING_ABI >= 3
      {"http.url", opentracing::string_view("/d?x", 2), true, "\"http.url\":/d"},
#endif
      {"http.url", int64_t{5}, false, "\"http.url\":5"},
      {"http.url", static_cast<const char*>(nullptr), false, "\"http.url\":null"},
      {"http.URL", "/e", false, "\"http.URL\":\"/e\""},
  };
  for (const auto& c : cases) {
    RenderedTags tags;
    tags.set(c.key, c.value);
    tags.foreachMember([&](const RenderedTags::Member& member) {
      EXPECT_EQ(member.rawUrl, c.rawUrl) << c.text;
      EXPECT_EQ(member.text, c.text);
      EXPECT_EQ(member.keyLength, std::string(c.key).size() + 2);
    });
  }
}

// A URL replaced by a number and again by a text is one member, kept as given only while it is text.
TEST(RenderedTags, ReplacesUrlAcrossKinds) {
  RenderedTags tags;
  tags.set("http.url", "/a?k=1");
  tags.set("http.url", int64_t{7});
  EXPECT_EQ(parsed(tags), nlohmann::json({{"http.url", 7}}));
  tags.set("http.url", std::string("/b"));
  std::vector<bool> raw;
  tags.foreachMember([&](const RenderedTags::Member& member) { raw.push_back(member.rawUrl); });
  EXPECT_EQ(raw, std::vector<bool>{true});
  EXPECT_EQ(parsed(tags), nlohmann::json({{"http.url", "/b"}}));
}

// A set that fails, in the value or with a forged key length, throws and leaves every member as it was.
TEST(RenderedTags, FailedSetLeavesTagsUnchanged) {
  for (const std::size_t existing : {std::size_t{1}, std::size_t{40}}) {
    RenderedTags tags;
    for (std::size_t i = 0; i < existing; ++i) tags.set("k" + std::to_string(i), std::string(20, 'v'));
    const auto before = parsed(tags);
    EXPECT_ANY_THROW(tags.set("k0", invalidValue()));
    EXPECT_THROW(tags.set(opentracing::string_view("x", std::string().max_size() + 1), 1), std::length_error);
    EXPECT_EQ(parsed(tags), before);
    EXPECT_EQ(memberCount(tags), existing);
  }
}

// The member as the JSON writer renders it, with a text URL as given.
struct WrittenMember {
  std::string text;
  std::size_t keyLength;
  bool rawUrl;
};

WrittenMember writtenMember(const std::string& key, const Value& value) {
  WrittenMember member{{}, 0, false};
  appendJsonString(member.text, key.data(), key.size());
  member.keyLength = member.text.size();
  member.text += ':';
  if (key == "http.url") {
    if (value.is<std::string>()) member.text += value.get<std::string>(), member.rawUrl = true;
    if (value.is<const char*>() && value.get<const char*>() != nullptr) {
      member.text += value.get<const char*>(), member.rawUrl = true;
    }
#if VOSTREL_OPENTRACING_ABI >= 3
    if (value.is<opentracing::string_view>()) {
      const auto text = value.get<opentracing::string_view>();
      member.text.append(text.data(), text.size()), member.rawUrl = true;
    }
#endif
    if (member.rawUrl) return member;
  }
  appendJsonValue(member.text, value);
  return member;
}

// Every member is the JSON writer's rendering of its key and value, byte for
// byte, whichever way it is written: texts of every length up to two vectors
// with a byte of each class at each position, in the key or as a value of
// each text kind, integers at the limits of both kinds, and the other kinds;
// set into empty tags, and after a member that leaves the new one straddling
// the end of the room held in the object.
TEST(RenderedTags, MembersMatchTheJsonWriter) {
  const char bytes[] = {'\0', '\x01', '\x1f', ' ', '"', '\\', '~', '\x7f', '\x80', '\xff'};
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 32; ++length) {
    texts.emplace_back(length, 'v');
    for (std::size_t position = 0; position < length; ++position) {
      for (const char byte : bytes) {
        std::string text(length, 'v');
        text[position] = byte;
        texts.push_back(text);
      }
    }
  }
  const int64_t int64Max = std::numeric_limits<int64_t>::max();
  const Value scalars[] = {int64_t{0},
                           int64_t{-1},
                           int64_t{200},
                           std::numeric_limits<int64_t>::min(),
                           int64Max,
                           uint64_t{0},
                           uint64_t{200},
                           static_cast<uint64_t>(int64Max),
                           static_cast<uint64_t>(int64Max) + 1,
                           std::numeric_limits<uint64_t>::max(),
                           true,
                           false,
                           2.5,
                           nullptr,
                           static_cast<const char*>(nullptr),
                           opentracing::Values{1, "a"},
                           opentracing::Dictionary{{"k", "v"}}};
  const auto check = [](const std::string& key, const Value& value) {
    const WrittenMember expected = writtenMember(key, value);
    for (const std::size_t filler : {std::size_t{0}, std::size_t{230}}) {
      RenderedTags tags;
      if (filler != 0) tags.set("filler", std::string(filler, 'f'));
      tags.set(key, value);
      std::size_t members = 0;
      bool found = false;
      tags.foreachMember([&](const RenderedTags::Member& member) {
        ++members;
        if (member.text != expected.text) return;
        found = true;
        EXPECT_EQ(member.keyLength, expected.keyLength) << expected.text;
        EXPECT_EQ(member.rawUrl, expected.rawUrl) << expected.text;
      });
      ASSERT_TRUE(found) << expected.text << " after " << filler << " filler bytes";
      ASSERT_EQ(members, filler != 0 ? 2u : 1u) << expected.text;
    }
  };
  for (const auto& text : texts) {
    for (const std::string key : {"k", "http.url"}) {
      check(key, text);
      check(key, text.c_str());
#if VOSTREL_OPENTRACING_ABI >= 3
      check(key, opentracing::string_view(text.data(), text.size()));
#endif
    }
    check(text, "v");
    check(text, int64_t{7});
  }
  for (const auto& scalar : scalars) {
    check("k", scalar);
    check("http.url", scalar);
  }
}

}  // namespace
}  // namespace vostrel
