#include "agent/discovery_response.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent/json_reader.h"
#include "runtime/peer_text.h"

namespace vostrel {

namespace {

// The lines one answer may log. An answer of 4 MiB holds some 600,000
// members, and it comes back on every round of the search, in every worker:
// one line each would fill the host's error log. Warnings and errors count
// apart, so that unknown members cannot hide that the secrets do not apply.
class AnswerLog {
 public:
  explicit AnswerLog(const Logger& logger) noexcept : logger_(logger) {}

  template <class... Pieces>
  void log(LogLevel level, const Pieces&... pieces) noexcept {
    int& left = level >= LogLevel::error ? errorsLeft_ : warningsLeft_;
    if (left == 0) {
      if (!leftOut_) logger_.log(LogLevel::warn, "further lines about this discovery response are left out");
      leftOut_ = true;
      return;
    }
    --left;
    logger_.log(level, pieces...);
  }

 private:
  static constexpr int maxLines = 16;  // of each kind
  const Logger& logger_;
  int warningsLeft_ = maxLines;
  int errorsLeft_ = maxLines;
  bool leftOut_ = false;
};

// Consumes the separator after a member; returns false at the closing brace.
bool nextMember(const char*& cursor, const char* end) {
  skipWhitespace(cursor, end);
  if (cursor == end) throw ParseError("invalid json");
  const char c = *cursor++;
  if (c == '}') return false;
  if (c != ',') throw ParseError("invalid token");
  skipWhitespace(cursor, end);
  return true;
}

std::unique_ptr<SecretFilter> parseSecrets(AnswerLog& answerLog, const char*& cursor, const char* end) {
  expectAfterWhitespace(cursor, end, "{", 1);
  skipWhitespace(cursor, end);
  std::string matcher;
  std::vector<std::string> list;
  std::string key;
  do {
    parseString(key, cursor, end);
    expectAfterWhitespace(cursor, end, ":", 1);
    skipWhitespace(cursor, end);
    if (key == "matcher") {
      parseString(matcher, cursor, end);
    } else if (key == "list") {
      list = parseStringArray(cursor, end);
    } else {
      answerLog.log(LogLevel::warn, "ignoring unknown filters field ", quotePeerText(key));
      skipValue(cursor, end);
    }
  } while (nextMember(cursor, end));
  // A filter the agent got wrong must not make the whole answer unusable:
  // the previous filter stays in force.
  try {
    return std::make_unique<SecretFilter>(matcher, std::move(list));
  } catch (const std::runtime_error& e) {
    answerLog.log(LogLevel::error, "failed to construct SecretFilter: ", quotePeerText(e.what()));
    return nullptr;
  }
}

}  // namespace

DiscoveryResponse parseDiscoveryResponse(const Logger& logger, const char* text,
                                         std::size_t length) {
  DiscoveryResponse response;
  AnswerLog answerLog(logger);
  const char* cursor = text;
  const char* const end = text + length;
  try {
    expectAfterWhitespace(cursor, end, "{", 1);
    skipWhitespace(cursor, end);
    std::string key;
    do {
      parseString(key, cursor, end);
      expectAfterWhitespace(cursor, end, ":", 1);
      skipWhitespace(cursor, end);
      if (key == "pid") {
        response.pid = static_cast<int32_t>(static_cast<uint32_t>(parseInteger(cursor, end)));
      } else if (key == "agentUuid") {
        parseString(response.agentUuid, cursor, end);
      } else if (key == "extraHeaders") {
        response.extraHeaders = parseStringArray(cursor, end);
      } else if (key == "secrets") {
        response.secrets = parseSecrets(answerLog, cursor, end);
      } else {
        answerLog.log(LogLevel::warn, "ignoring discovery response field ", quotePeerText(key));
        skipValue(cursor, end);
      }
    } while (nextMember(cursor, end));
  } catch (const ParseError&) {
    throw std::runtime_error("Invalid discovery response: " + quotePeerText(std::string_view(text, length)));
  }
  return response;
}

}  // namespace vostrel
