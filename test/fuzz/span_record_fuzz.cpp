// A span with texts, numbers and lists from the input, under a secret filter
// from the input: its record is valid JSON that says exactly what was set,
// byte for byte, with the URL redacted as the filter redacts it; the three
// redaction routines agree and never lengthen a URL. Log records at the same
// millisecond merge into one member.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/secret_filter.h"
#include "fuzz_input.h"
#include "support/recording_sensor.h"
#include "tracing/span.h"

namespace {

using vostrel::fuzz::FuzzInput;
using vostrel::fuzz::asParsed;
using vostrel::fuzz::require;


// Picks one of five modes from a byte (a byte of 7 gives 7 % 5 = 2, equals-ignore-case) and up to
// three patterns; if the constructor throws std::runtime_error, a fixed contains-ignore-case
// filter is used instead, so every input still yields a filter.
std::shared_ptr<const vostrel::SecretFilter> filterFrom(FuzzInput& in) {
  static const char* const modes[] = {"contains-ignore-case", "contains", "equals-ignore-case", "equals", "regex"};
  const char* mode = modes[in.byte() % 5];
  std::vector<std::string> patterns;
  for (int count = in.byte() % 4; count > 0; --count) patterns.push_back(in.text());
  try {
    return std::make_shared<const vostrel::SecretFilter>(mode, patterns);
  } catch (const std::runtime_error&) {
    return std::make_shared<const vostrel::SecretFilter>("contains-ignore-case",
                                                         std::vector<std::string>{"key", "pass", "secret"});
  }
}

void checkRedaction(const vostrel::SecretFilter& filter, const std::string& url) {
  // The length check comes before the write below, whose buffer is only one byte longer than the
  // URL; that extra byte also gives an empty URL a buffer of its own.
  const std::string redacted = vostrel::redactQueryString(filter, url.data(), url.size());
  require(redacted.size() <= url.size(), "redaction never lengthens");
  std::string appended = "x";
  // Appending to "x" checks that the routine adds after what the string already holds and leaves
  // that text in place.
  vostrel::appendRedactedQueryString(appended, filter, url.data(), url.size());
  require(appended == "x" + redacted, "append agrees");
  std::vector<char> written(url.size() + 1);
  const std::size_t length = vostrel::writeRedactedQueryString(written.data(), filter, url.data(), url.size());
  require(std::string(written.data(), length) == redacted, "write agrees");
}

// What a tag should read as in the record, or nothing to compare.
using Expected = std::optional<nlohmann::ordered_json>;

}  // namespace

// Input is consumed in a fixed order: filter, operation name, tags, baggage, one log, then timed
// records. Changing that order changes what every stored corpus input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  vostrel::test::TracerHarness harness;
  const auto filter = filterFrom(in);
  harness.sensor->setSecretFilter(filter);

  const std::string operation = in.text();
  auto span = harness.tracer->StartSpan(operation);
  std::map<std::string, Expected> tags;
  // Stays true unless a sampling.priority tag says otherwise; a later priority tag overrides an
  // earlier one.
  bool reported = true;
  for (int count = in.byte() % 8; count > 0; --count) {
    const uint8_t which = in.byte();
    // The key comes from the low two bits of the byte: 0 gives http.url, 1 gives
    // sampling.priority, and any other value reads a key from the input (a byte of 6 gives 6 % 4 =
    // 2).
    const std::string key = which % 4 == 0 ? "http.url" : which % 4 == 1 ? "sampling.priority" : in.text();
    const std::string text = in.text();
    const uint64_t number = in.integer();
    opentracing::Value value;
    Expected expected;
    switch (in.byte() % 8) {
      case 0: value = text; expected = asParsed(text); break;
      // The same bits read as signed, so 0xFFFFFFFFFFFFFFFF is expected as -1.
      case 1: value = static_cast<int64_t>(number); expected = static_cast<int64_t>(number); break;
      case 2: value = number; expected = number; break;
      // Any bit pattern, NaN and infinities included. The expectation is left empty, so the tag
      // must be present but its value is not compared.
      case 3: {
        double real;
        std::memcpy(&real, &number, sizeof real);
        value = real;
        break;
      }
      case 4: value = (number & 1) != 0; expected = (number & 1) != 0; break;
      // c_str() stops at the first NUL, so the expectation is built from that shorter text.
      case 5: value = text.c_str(); expected = asParsed(text.c_str()); break;
      case 6: value = opentracing::Values{text, static_cast<int64_t>(number)};
              expected = nlohmann::ordered_json::array({asParsed(text), static_cast<int64_t>(number)});
              break;
      default: value = nullptr; expected = nullptr; break;
    }
    // For a URL tag, the redacted form replaces the expectation. A const char* value is taken only
    // up to its first NUL, as the tag holds it.
    if (key == "http.url" && (value.is<std::string>() || value.is<const char*>())) {
      const std::string url = value.is<std::string>() ? text : std::string(text.c_str());
      checkRedaction(*filter, url);
      expected = asParsed(vostrel::redactQueryString(*filter, url.data(), url.size()));
    }
    if (key == "sampling.priority") reported = vostrel::levelFromPriority(value);
    span->SetTag(key, value);
    // On a repeated key the last value wins, matching the one member per key that the record
    // keeps.
    tags[key] = expected;
  }
  const std::string baggageKey = in.text();
  const std::string baggageValue = in.text();
  span->SetBaggageItem(baggageKey, baggageValue);
  const std::string logKey = in.text();
  span->Log({{logKey, in.text()}});
  // Records at a few fixed times, through Log and at the finish: each time
  // makes one member holding the first value of every key, in recording
  // order (the finish's records last), and no name twice.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<int64_t, Fields>> logged;
  std::vector<std::pair<int64_t, Fields>> atFinish;
  opentracing::FinishSpanOptions finish;
  for (int records = in.byte() % 6; records > 0; --records) {
    const uint8_t how = in.byte();
    // Only three distinct times, 1000 to 1002 ms, so records often share a time and merge. For
    // example, how = 5 gives 1001 ms, and since 5 & 4 is set, the record goes to the finish.
    const int64_t millis = 1000 + how % 3;
    const opentracing::SystemTime time{std::chrono::milliseconds(millis)};
    Fields fields;
    // Past 16 keys the serializer checks names in a set.
    for (int count = in.byte() % 24; count > 0; --count) {
      const uint8_t key = in.byte();
      // A key is one or two copies of one of 20 letters; a byte of 23 gives "dd". With up to 23
      // fields, repeated names are common.
      fields.emplace_back(std::string(1 + key % 2, static_cast<char>('a' + key % 20)), in.text());
    }
    if (how & 4) {
      opentracing::LogRecord record{time, {}};
      for (const auto& [key, value] : fields) record.fields.emplace_back(key, value);
      finish.log_records.push_back(std::move(record));
      atFinish.emplace_back(millis, std::move(fields));
    } else {
      std::vector<std::pair<opentracing::string_view, opentracing::Value>> values;
      for (const auto& [key, value] : fields) values.emplace_back(key, value);
      span->Log(time, values);
      logged.emplace_back(millis, std::move(fields));
    }
  }
  std::map<int64_t, std::map<std::string, std::string>> logs;
  // Log records go first and the finish's records last. emplace keeps the first value of each key,
  // so this map states the serializer's merge rule.
  for (const auto* records : {&logged, &atFinish}) {
    for (const auto& [millis, fields] : *records) {
      auto& member = logs[millis];
      for (const auto& [key, value] : fields) member.emplace(key, asParsed(value));
    }
  }
  span->FinishWithOptions(finish);

  const nlohmann::ordered_json batch = harness.batch();
  // A sampling priority that yields no reporting must send nothing at all.
  if (!reported) {
    require(batch.empty(), "sampling.priority 0 reports nothing");
    return 0;
  }
  require(batch.size() == 1, "one record");
  const auto& record = batch[0];
  require(record.at("data").at("sdk").at("name") == asParsed(operation), "operation name");
  const auto& custom = record.at("data").at("sdk").at("custom");
  require(custom.at("tags").size() == tags.size(), "one member per tag key");
  for (const auto& [key, expected] : tags) {
    const auto& written = custom.at("tags").at(asParsed(key));
    // An empty expectation is still looked up with at(), so the tag must exist even though its
    // value is not compared.
    if (expected) require(written == *expected, "tag value");
  }
  require(custom.at("baggage").at(asParsed(baggageKey)) == asParsed(baggageValue), "baggage");
  for (const auto& [millis, fields] : logs) {
    const auto& member = custom.at("logs").at(std::to_string(millis));
    // Members are checked only at the three fixed times; the single earlier Log carries its own
    // time stamp instead.
    require(member.size() == fields.size(), "one name per key in a log member");
    for (const auto& [key, value] : fields) require(member.at(key) == value, "first value of a key");
  }
  return 0;
}
