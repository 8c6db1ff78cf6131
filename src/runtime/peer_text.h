#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evhttp_request;

namespace vostrel {

// Text from whoever answers at a candidate agent address goes into the
// host's error log on every round of the search, in every worker.
constexpr std::size_t maxQuotedResponseLength = 4096;

// Peer text as it goes into a log line: at most maxQuotedResponseLength
// bytes of it, then "... (<length> bytes)" when it was longer; control bytes
// are written as \n, \r, \t or \xHH, so that no answer can start a line of
// its own in the host's error log, or move a terminal's cursor.
std::string quotePeerText(std::string_view text);

// The reason phrase of an answer, quoted as above; empty when there is none
// or no memory to quote it.
std::string reasonPhrase(evhttp_request* request) noexcept;

}  // namespace vostrel
