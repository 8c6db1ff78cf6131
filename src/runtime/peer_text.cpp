/*
 * Quotes text from an HTTP peer for a log line: it keeps a bounded head, escapes control bytes,
 * and notes the full length when the text was cut. reasonPhrase applies this to libevent's
 * response code line and turns an allocation failure into empty text.
 */
#include "runtime/peer_text.h"

#include <event2/http.h>

#include <exception>

namespace vostrel {

std::string quotePeerText(std::string_view text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  const std::string_view head = text.substr(0, maxQuotedResponseLength);
  std::string quote;
  quote.reserve(head.size());
  for (const char c : head) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchanged, so UTF-8 text stays readable.
    if (byte >= 0x20 && byte != 0x7f) {
      quote.push_back(c);
    } else if (c == '\n') {
      quote += "\\n";
    } else if (c == '\r') {
      quote += "\\r";
    } else if (c == '\t') {
      quote += "\\t";
    } else {
      // Byte 0x1b, for instance, becomes \x1b.
      quote += "\\x";
      quote.push_back(hexDigits[byte >> 4]);
      quote.push_back(hexDigits[byte & 0xf]);
    }
  }
  // The count is of the whole input: 5000 bytes give 4096 quoted ones, then "... (5000 bytes)".
  if (text.size() > maxQuotedResponseLength) quote += "... (" + std::to_string(text.size()) + " bytes)";
  return quote;
}

std::string reasonPhrase(evhttp_request* request) noexcept {
  try {
    const char* line = evhttp_request_get_response_code_line(request);
    return line != nullptr ? quotePeerText(line) : std::string();
  } catch (const std::exception&) {
    return {};  // out of memory: the line goes without it
  }
}

}  // namespace vostrel
