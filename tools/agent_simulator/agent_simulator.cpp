#include "agent_simulator/agent_simulator.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vostrel::sim {
namespace {

using Json = nlohmann::ordered_json;  // keeps member order, which the checks need

// The discovery path also starts with kReadyPrefix, so route must test it as an exact match before
// it tests the readiness prefix.
const std::string kDiscoveryPath = "/com.vostrel.plugin.cpp.discovery";
const std::string kReadyPrefix = "/com.vostrel.plugin.cpp.";
const std::string kTracesPrefix = "/com.vostrel.plugin.cpp/traces.";
const std::string kAgentServer = "Vostrel Agent";  // the only Server value the sensor accepts

// Gives the reason text for the status line; a status outside this table still gets sent, with the
// generic phrase "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Any command outside these nine cases yields "UNKNOWN", which then fails every method check in
// the answer functions.
std::string methodName(evhttp_cmd_type command) {
  switch (command) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
  }
  return "UNKNOWN";
}

// Joins with bare commas, e.g. {"sdk","service"} gives "sdk,service"; an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// With ordered_json the names come back in the order the body wrote them, so comparing against an
// expected vector checks order as well as membership.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The sensor writes JSON without any white space; finding some means a
// serializer wrote a fragment it should not have.
std::optional<size_t> whitespaceOutsideStrings(const std::string& text) {
  // Tracks whether the scan is inside a string and whether the previous byte was a backslash, so
  // an escaped quote does not end the string; e.g. {"a":1, "b":2} returns offset 7.
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return i;
    }
  }
  return std::nullopt;
}

// Parses text, reporting repeated member names (which a plain parse would
// silently merge) into duplicates.
Json parseChecked(const std::string& text, std::vector<std::string>& duplicates) {
  // One key set per open object, kept as a stack: the same name in nested or sibling objects is
  // not a repeat, e.g. {"a":{"a":1}} reports nothing while {"a":1,"a":2} reports "a".
  std::vector<std::set<std::string>> open;
  Json::parser_callback_t callback = [&](int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      const auto key = parsed.get<std::string>();
      // Each extra occurrence adds one entry, so a name written three times in one object is
      // reported twice.
      if (!open.back().insert(key).second) duplicates.push_back(key);
    }
    // Returning true keeps every value, so the parse result is built as usual.
    return true;
  };
  return Json::parse(text, callback);
}

// Accepts only integers that fit a signed 64-bit value: 1.0 fails as a float, and
// 9223372036854775808, which parses as unsigned, fails the bound.
bool isInt64(const Json& value) {
  if (!value.is_number_integer()) return false;
  return !value.is_number_unsigned() ||
         value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

bool isNonNegativeInt64(const Json& value) { return isInt64(value) && value.get<int64_t>() >= 0; }

// An empty object passes; callers that need members test emptiness themselves.
bool isObjectOfStrings(const Json& value) {
  if (!value.is_object()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

// The 19-digit cap keeps std::stoull in checkCustom from overflowing, because every 19-digit
// number is below 2^64; signs, spaces and the empty string fail.
bool isDecimalDigits(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The inode of the socket at address:port connected to our port, as
// socket:[N], from this network namespace's socket table; empty when not found
// (another namespace, or a socket its process has closed already, which the
// table lists with inode 0).
std::string clientSocketLink(const std::string& address, uint16_t port, uint16_t serverPort) {
  // The table writes an address as its 32-bit words, each as a number in
  // the machine's byte order.
  char local[48];
  const char* tablePath = "/proc/net/tcp";
  in_addr ip{};
  in6_addr ip6{};
  if (inet_pton(AF_INET, address.c_str(), &ip) == 1) {
    std::snprintf(local, sizeof(local), "%08X:%04X", static_cast<unsigned>(ip.s_addr), static_cast<unsigned>(port));
  } else if (inet_pton(AF_INET6, address.c_str(), &ip6) == 1) {
    uint32_t words[4];
    // Copies the address as four words so that each is printed in native order, like the tcp6
    // table.
    std::memcpy(words, &ip6, sizeof(words));
    std::snprintf(local, sizeof(local), "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                  static_cast<unsigned>(port));
    tablePath = "/proc/net/tcp6";
  } else {
    return "";
  }
  char remotePort[8];
  // Only the remote port is matched, as a suffix of the remote field; e.g. a server port of 8080
  // gives ":1F90".
  std::snprintf(remotePort, sizeof(remotePort), ":%04X", static_cast<unsigned>(serverPort));
  std::ifstream table(tablePath);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeouts, inode;
    // A line that does not yield all ten fields is skipped instead of ending the scan.
    if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode)) {
      continue;
    }
    // The first row whose local address and remote port both match decides the result.
    if (localAddress == local && remoteAddress.size() > 5 &&
        remoteAddress.compare(remoteAddress.size() - 5, 5, remotePort) == 0) {
      return inode == "0" ? "" : "socket:[" + inode + "]";
    }
  }
  return "";
}

// Gathers messages into a vector the caller owns, each prefixed with its location; the caller
// forwards them to addViolation once all checks are done, so the vector must outlive this object.
class Problems {
 public:
  explicit Problems(std::vector<std::string>& out) : out_(out) {}
  void add(const std::string& where, const std::string& what) { out_.push_back(where + what); }

 private:
  std::vector<std::string>& out_;
};

// Enforces the member order tags, then an optional logs, then an optional baggage, and nothing
// after them; a custom that is not an object, or that does not open with tags, stops the check at
// once.
void checkCustom(const Json& custom, const std::string& at, Problems& problems) {
  if (!custom.is_object()) {
    problems.add(at, "\"custom\" is not an object");
    return;
  }
  auto it = custom.begin();
  if (it == custom.end() || it.key() != "tags") {
    problems.add(at, "\"custom\" does not start with \"tags\"");
    return;
  }
  const Json& tags = it.value();
  if (!tags.is_object()) {
    problems.add(at, "\"tags\" is not an object");
  } else if (tags.contains("http.header") && tags["http.header"].is_object() &&
             !isObjectOfStrings(tags["http.header"])) {
    problems.add(at, "\"http.header\" holds a value that is not a string");
  }
  ++it;
  // Content counts only when tags has members; a logs or baggage member counts even when it is
  // malformed, so one defect does not also produce the "no content" message.
  bool hasContent = tags.is_object() && !tags.empty();
  if (it != custom.end() && it.key() == "logs") {
    const Json& logs = it.value();
    if (!logs.is_object() || logs.empty()) {
      problems.add(at, "\"logs\" is not a non-empty object");
    } else {
      // Log names are millisecond timestamps in strictly ascending order: "100" followed by "100"
      // or by "99" is reported. A name that is not a number is skipped and does not move the
      // previous timestamp.
      uint64_t previous = 0;
      bool first = true;
      for (auto log = logs.begin(); log != logs.end(); ++log) {
        if (!isDecimalDigits(log.key())) {
          problems.add(at, "log name \"" + log.key() + "\" is not a timestamp in milliseconds");
          continue;
        }
        const uint64_t timestamp = std::stoull(log.key());
        if (!first && timestamp <= previous) {
          problems.add(at, "log " + log.key() + " is out of ascending order");
        }
        if (!log.value().is_object()) problems.add(at, "log " + log.key() + " is not an object");
        previous = timestamp;
        first = false;
      }
    }
    hasContent = true;
    ++it;
  }
  if (it != custom.end() && it.key() == "baggage") {
    if (!isObjectOfStrings(it.value()) || it.value().empty()) {
      problems.add(at, "\"baggage\" is not a non-empty object of strings");
    }
    hasContent = true;
    ++it;
  }
  // A member out of place lands here; e.g. tags, baggage, logs consumes baggage on the second test
  // and then reports logs as unexpected.
  if (it != custom.end()) {
    problems.add(at, "unexpected member \"" + it.key() + "\" in \"custom\" (members: " +
                         joined(keysOf(custom)) + ")");
  }
  if (!hasContent) problems.add(at, "\"custom\" is present but has no tag, header, log or baggage");
}

// Requires data to be exactly sdk, or sdk then service, and service to be a non-empty string; sdk
// must be exactly name, or name then custom, with name a string.
void checkData(const Json& data, const std::string& at, Problems& problems) {
  if (!data.is_object()) {
    problems.add(at, "\"data\" is not an object");
    return;
  }
  const auto keys = keysOf(data);
  if (keys != std::vector<std::string>{"sdk"} &&
      keys != std::vector<std::string>{"sdk", "service"}) {
    problems.add(at, "\"data\" members are " + joined(keys) + ", expected sdk[,service]");
  }
  if (data.contains("service") && (!data["service"].is_string() || data["service"].get<std::string>().empty())) {
    problems.add(at, "\"service\" is not a non-empty string");
  }
  // Without sdk the member message above already covers the fault, and there is nothing further to
  // check.
  if (!data.contains("sdk")) return;
  const Json& sdk = data["sdk"];
  if (!sdk.is_object()) {
    problems.add(at, "\"sdk\" is not an object");
    return;
  }
  const auto sdkKeys = keysOf(sdk);
  if (sdkKeys != std::vector<std::string>{"name"} &&
      sdkKeys != std::vector<std::string>{"name", "custom"}) {
    problems.add(at, "\"sdk\" members are " + joined(sdkKeys) + ", expected name[,custom]");
  }
  if (sdk.contains("name") && !sdk["name"].is_string()) {
    problems.add(at, "\"name\" is not a string");
  }
  if (sdk.contains("custom")) checkCustom(sdk["custom"], at, problems);
}

// Requires the record members in the order t, optional p, s, ts, d, then any extra string or
// boolean fields, then data, n and f as the last three, and then checks each value and compares f
// with this agent's pid and uuid.
void checkRecord(const Json& record, const std::string& at, int32_t agentPid,
                 const std::string& agentUuid, Problems& problems) {
  if (!record.is_object()) {
    problems.add(at, "is not an object");
    return;
  }
  const auto keys = keysOf(record);
  size_t pos = 0;
  // Advances pos on a match; on a mismatch it reports the position and full member list, and the
  // caller stops, so one misplaced name gives one message instead of a cascade.
  auto expectKey = [&](const char* key) {
    if (pos < keys.size() && keys[pos] == key) {
      ++pos;
      return true;
    }
    problems.add(at, std::string("expected \"") + key + "\" at member " + std::to_string(pos) +
                         " (members: " + joined(keys) + ")");
    return false;
  };
  if (!expectKey("t")) return;
  // p is optional and is passed over silently when absent.
  if (pos < keys.size() && keys[pos] == "p") ++pos;
  if (!expectKey("s") || !expectKey("ts") || !expectKey("d")) return;
  // The last three members must be data, n, f after the fixed head; e.g. t,s,ts,d,data,n,f has pos
  // 4 and size 7, so it passes and the loop below finds no extra fields.
  if (keys.size() < pos + 3 || keys[keys.size() - 3] != "data" || keys[keys.size() - 2] != "n" ||
      keys[keys.size() - 1] != "f") {
    problems.add(at, "does not end with data,n,f (members: " + joined(keys) + ")");
    return;
  }
  // A fixed name found between d and the final three is reported as a clash instead of being
  // type-checked.
  static const std::set<std::string> fixed = {"t", "p", "s", "ts", "d", "data", "n", "f"};
  for (size_t i = pos; i + 3 < keys.size(); ++i) {
    const Json& value = record[keys[i]];
    if (fixed.count(keys[i])) {
      problems.add(at, "extra field \"" + keys[i] + "\" clashes with a record member");
    } else if (!value.is_string() && !value.is_boolean()) {
      problems.add(at, "extra field \"" + keys[i] + "\" is neither a string nor a boolean");
    } else if (keys[i] == "sy" && (value == "true" || value == "false")) {
      // Only the synthetic flag is a boolean; a correlation id or type that
      // reads "true" is a string.
      problems.add(at, "extra field \"" + keys[i] + "\" is the string " + value.dump() + ", expected the literal");
    } else if (keys[i] != "sy" && value.is_boolean()) {
      problems.add(at, "extra field \"" + keys[i] + "\" is the literal " + value.dump() + ", expected a string");
    }
  }

  for (const char* id : {"t", "s"}) {
    if (!isInt64(record[id])) problems.add(at, std::string("\"") + id + "\" is not a signed 64-bit integer");
  }
  if (record.contains("p")) {
    if (!isInt64(record["p"])) {
      problems.add(at, "\"p\" is not a signed 64-bit integer");
    } else if (record["p"].get<int64_t>() == 0) {
      problems.add(at, "\"p\" is 0; a root span has no \"p\"");
    }
  }
  for (const char* number : {"ts", "d"}) {
    if (!isNonNegativeInt64(record[number])) {
      problems.add(at, std::string("\"") + number + "\" is not a non-negative integer");
    }
  }
  checkData(record["data"], at, problems);
  // Compares the JSON value with the string, so a non-string n is also reported.
  if (record["n"] != "sdk") problems.add(at, "\"n\" is " + record["n"].dump() + ", expected \"sdk\"");

  const Json& from = record["f"];
  // f must be an object with exactly e then h; otherwise the pid and uuid checks are skipped
  // because those members may be missing.
  if (!from.is_object() || keysOf(from) != std::vector<std::string>{"e", "h"}) {
    problems.add(at, "\"f\" is " + from.dump() + ", expected an object with e,h");
    return;
  }
  if (!from["e"].is_number_integer() || from["e"].get<int64_t>() != agentPid) {
    problems.add(at, "\"f\".\"e\" is " + from["e"].dump() + ", expected the agent's pid " +
                         std::to_string(agentPid));
  }
  if (from["h"] != agentUuid) {
    problems.add(at, "\"f\".\"h\" is " + from["h"].dump() + ", expected the agent's uuid " +
                         Json(agentUuid).dump());
  }
}

// Gives "-" when the key is absent; traceTrees relies on "-" to mean "no parent".
std::string idText(const nlohmann::json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "-";
  return AgentSimulator::hexId(record[key]);
}

// at() throws on any missing or non-object step, which yields nullptr; empty tags also yield
// nullptr so that lines leave them out.
const nlohmann::json* tagsOf(const nlohmann::json& record) {
  try {
    const auto& tags = record.at("data").at("sdk").at("custom").at("tags");
    return tags.is_object() && !tags.empty() ? &tags : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string operationOf(const nlohmann::json& record) {
  try {
    // Dumps the name as JSON, so a string shows with its quotes and a missing name shows as "?".
    return record.at("data").at("sdk").at("name").dump();
  } catch (const std::exception&) {
    return "?";
  }
}

std::string durationOf(const nlohmann::json& record) {
  if (record.is_object() && record.contains("d") && record["d"].is_number()) return record["d"].dump() + " ms";
  return "? ms";
}

}  // namespace

// One delayed answer, owning its timer; the timer's callback argument is this struct, which the
// unique_ptr in pending_ keeps at one address until it is erased.
struct AgentSimulator::PendingReply {
  AgentSimulator* owner;
  evhttp_request* request;
  Answer answer;
  std::unique_ptr<event, EventDeleter> timer;
};

void AgentSimulator::EventBaseDeleter::operator()(event_base* base) const { event_base_free(base); }
void AgentSimulator::EvhttpDeleter::operator()(evhttp* http) const { evhttp_free(http); }
void AgentSimulator::EventDeleter::operator()(event* ev) const { event_free(ev); }

// Builds everything in order (the JSON-lines file, event base, HTTP server, listening socket, wake
// pipe and event) and starts the loop thread last, so the loop only ever sees a finished setup;
// any failure throws before a thread exists.
AgentSimulator::AgentSimulator(SimulatorConfig config)
    : config_(std::move(config)),
      tracesStatus_(config_.tracesStatus),
      readyStatuses_(config_.readyStatuses),
      closeWithoutAnswer_(config_.closeWithoutAnswer) {
  if (!config_.jsonLinesPath.empty()) {
    jsonLines_.open(config_.jsonLinesPath, std::ios::out | std::ios::app);
    if (!jsonLines_.is_open()) throw std::runtime_error("cannot open " + config_.jsonLinesPath);
  }
  base_.reset(event_base_new());
  if (!base_) throw std::runtime_error("event_base_new failed");
  http_.reset(evhttp_new(base_.get()));
  if (!http_) throw std::runtime_error("evhttp_new failed");
  // Every method reaches our handler, so that a wrong one is reported rather
  // than answered by libevent alone.
  evhttp_set_allowed_methods(http_.get(), 0x1ff);
  // With no default type, libevent adds no Content-Type unless the answer's own headers carry one.
  evhttp_set_default_content_type(http_.get(), nullptr);
  // libevent drops idle connections after 50 s; the sensor keeps one open
  // across its 30 s retry waits, and a test must not race such a drop.
  evhttp_set_timeout(http_.get(), 3600);
  evhttp_set_gencb(http_.get(), &AgentSimulator::onRequestThunk, this);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_.get(), config_.host.c_str(), config_.port);
  if (bound == nullptr) {
    throw std::runtime_error("cannot listen on " + config_.host + ":" + std::to_string(config_.port));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // Reads the bound address back so that port() gives the real port, e.g. the one the system
  // picked when the configured port is 0.
  if (getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);

  // The destructor wakes the loop through this pipe: libevent's own thread
  // support stays off, as in the library under test.
  if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wakeEvent_.reset(event_new(base_.get(), wakePipe_[0], EV_READ, &AgentSimulator::onWakeThunk, this));
  // The pipe was opened above but no member owns it yet, so both ends are closed here before
  // throwing.
  if (!wakeEvent_ || event_add(wakeEvent_.get(), nullptr) != 0) {
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    throw std::runtime_error("cannot set up the wake event");
  }
  thread_ = std::thread([this] { run(); });
}

AgentSimulator::~AgentSimulator() { stop(); }

// joinable makes a second call a no-op. One byte in the pipe fires the wake event, which breaks
// the loop; the write is retried when a signal interrupts it. After the join, no loop thread
// touches pending_ or the libevent objects, so they are torn down here, the events and server
// before the base they belong to.
void AgentSimulator::stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  while (write(wakePipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  // Unsent replies are handed to libevent, which frees them (and their
  // connections) with the server below.
  for (auto& pending : pending_) {
    // The timer is freed first, since events must go before base_.
    pending->timer.reset();
    Answer drop;
    drop.close = true;
    sendAnswer(pending->request, drop);
  }
  pending_.clear();
  wakeEvent_.reset();
  http_.reset();
  base_.reset();
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

// pthread_sigmask blocks SIGPIPE only for this loop thread; dispatch returns once the wake event
// calls loopbreak.
void AgentSimulator::run() noexcept {
  try {
    // A peer that hangs up while we answer must cost an EPIPE, not the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    event_base_dispatch(base_.get());
  } catch (const std::exception& e) {
    std::cerr << "agent simulator loop failed: " << e.what() << std::endl;
  }
}

// These static thunks turn libevent's C callbacks back into member calls on the object passed as
// their argument.
void AgentSimulator::onRequestThunk(evhttp_request* request, void* self) {
  static_cast<AgentSimulator*>(self)->onRequest(request);
}

void AgentSimulator::onWakeThunk(int, short, void* self) {
  event_base_loopbreak(static_cast<AgentSimulator*>(self)->base_.get());
}

void AgentSimulator::onDelayThunk(int, short, void* pending) {
  auto* reply = static_cast<PendingReply*>(pending);
  reply->owner->onDelayElapsed(reply);
}

uint16_t AgentSimulator::port() const { return port_; }

// Copies method, peer, URI, headers and body into a Request and stores it, waking waiters before
// routing, so a waiter can see a request before its answer leaves. Routing then builds the answer,
// which goes out at once or after config_.delay through a PendingReply; an exception records a
// violation and answers 500.
void AgentSimulator::onRequest(evhttp_request* request) noexcept {
  try {
    Request received;
    received.method = methodName(evhttp_request_get_command(request));
    // Reset for each request because checkAnnounceBody reads the peer while routing.
    peerAddress_.clear();
    peerPort_ = 0;
    if (evhttp_connection* connection = evhttp_request_get_connection(request)) {
      char* address = nullptr;
      evhttp_connection_get_peer(connection, &address, &peerPort_);
      if (address != nullptr) peerAddress_ = address;
    }
    // The path is the URI as sent, query included, so "/?x" does not match "/" and is reported as
    // an unknown endpoint.
    received.path = evhttp_request_get_uri(request);
    const evkeyvalq* headers = evhttp_request_get_input_headers(request);
    for (const evkeyval* header = headers->tqh_first; header != nullptr; header = header->next.tqe_next) {
      received.headers.emplace_back(header->key, header->value);
    }
    evbuffer* input = evhttp_request_get_input_buffer(request);
    received.body.resize(evbuffer_get_length(input));
    if (!received.body.empty()) evbuffer_copyout(input, &received.body[0], received.body.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(received);
    }
    changed_.notify_all();

    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken once per request so that route and the answer agree even if setCloseWithoutAnswer
      // runs meanwhile.
      closing_ = closeWithoutAnswer_;
    }
    Answer answer = route(received);
    answer.close = closing_;
    if (config_.delay.count() <= 0) {
      sendAnswer(request, answer);
      return;
    }
    auto pending = std::make_unique<PendingReply>();
    pending->owner = this;
    pending->request = request;
    pending->answer = std::move(answer);
    pending->timer.reset(evtimer_new(base_.get(), &AgentSimulator::onDelayThunk, pending.get()));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(config_.delay).count();
    // E.g. a delay of 1500 ms gives 1500000 microseconds, split into {1, 500000}.
    timeval delay{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    // If the timer cannot be made or armed, the answer goes out at once and the pending entry is
    // dropped.
    if (!pending->timer || evtimer_add(pending->timer.get(), &delay) != 0) {
      sendAnswer(request, pending->answer);
      return;
    }
    pending_.push_back(std::move(pending));
  } catch (const std::exception& e) {
    addViolation(std::string("simulator failed to handle a request: ") + e.what());
    evhttp_send_error(request, 500, nullptr);
  }
}

void AgentSimulator::onDelayElapsed(PendingReply* pending) noexcept {
  try {
    // The answer is sent before the entry is erased, because the answer is read from that entry.
    sendAnswer(pending->request, pending->answer);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [pending](const auto& entry) { return entry.get() == pending; }),
                   pending_.end());
  } catch (const std::exception& e) {
    std::cerr << "agent simulator reply failed: " << e.what() << std::endl;
  }
}

void AgentSimulator::sendAnswer(evhttp_request* request, const Answer& answer) {
  if (answer.close) {
    // Shut the socket down first: the reply below then fails locally and
    // libevent frees the request and its connection, while the client sees
    // the connection closed without a byte of answer.
    if (evhttp_connection* connection = evhttp_request_get_connection(request)) {
      const evutil_socket_t fd = bufferevent_getfd(evhttp_connection_get_bufferevent(connection));
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    evhttp_send_reply(request, 500, "Closed", nullptr);
    return;
  }
  evkeyvalq* output = evhttp_request_get_output_headers(request);
  for (const auto& [name, value] : answer.headers) evhttp_add_header(output, name.c_str(), value.c_str());
  evbuffer* body = evbuffer_new();
  // If no buffer can be made, the reply goes out without a body.
  if (body != nullptr) evbuffer_add(body, answer.body.data(), answer.body.size());
  evhttp_send_reply(request, answer.status, reasonPhrase(answer.status), body);
  if (body != nullptr) evbuffer_free(body);
}

AgentSimulator::Answer AgentSimulator::route(const Request& request) {
  const std::string& path = request.path;
  // A GET or HEAD must carry no body; the check only records a violation and routing goes on.
  if (request.method == "GET" || request.method == "HEAD") {
    // libevent reads no body of a HEAD request; its framing headers show one.
    bool framed = !request.body.empty();
    for (const auto& [name, value] : request.headers) {
      if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
          (strcasecmp(name.c_str(), "Content-Length") == 0 && value != "0")) {
        framed = true;
      }
    }
    if (framed) addViolation(request.method + " " + path + " carries a body");
  }
  if (path == "/") return answerProbe(request);
  if (path == kDiscoveryPath) return answerAnnounce(request);
  // The traces prefix continues with "/" where the readiness prefix continues with ".", so neither
  // test takes the other's paths.
  if (path.compare(0, kTracesPrefix.size(), kTracesPrefix) == 0) return answerTraces(request);
  if (path.compare(0, kReadyPrefix.size(), kReadyPrefix) == 0) return answerReadiness(request);
  addViolation("unknown endpoint: " + request.method + " " + path);
  return Answer{404, {}, "", false};
}

// Only GET is answered. probed_ is set only by an answer that really goes out with 200 and exactly
// the agent's Server value, and it stays set afterwards.
AgentSimulator::Answer AgentSimulator::answerProbe(const Request& request) {
  if (request.method != "GET") {
    addViolation("probe with method " + request.method + ", expected GET /");
    return Answer{405, {}, "", false};
  }
  Answer answer{config_.probeStatus, {}, "", false};
  if (!config_.serverHeader.empty()) answer.headers.emplace_back("Server", config_.serverHeader);
  if (!closing_ && answer.status == 200 && config_.serverHeader == kAgentServer) probed_ = true;
  return answer;
}

// Every announce, even a malformed one, clears ready_, so the sensor must pass a new readiness
// check before it sends spans. announced_ stays set once a 200 goes out; the body is the
// configured one or else discoveryResponse.
AgentSimulator::Answer AgentSimulator::answerAnnounce(const Request& request) {
  if (request.method != "PUT") {
    addViolation("announce with method " + request.method + ", expected PUT " + kDiscoveryPath);
    return Answer{405, {}, "", false};
  }
  if (!probed_) addViolation("announce before any probe was answered by the agent");
  if (const auto pid = checkAnnounceBody(request.body)) announcers_.insert(*pid);
  ready_ = false;
  if (!closing_ && config_.announceStatus == 200) announced_ = true;
  Answer answer{config_.announceStatus, {{"Content-Type", "application/json"}}, "", false};
  answer.body = config_.announceBody.empty() ? discoveryResponse() : config_.announceBody;
  return answer;
}

// The path must end with the agent's pid, e.g. agentPid 4321 needs kReadyPrefix followed by
// "4321", and the method must be HEAD.
AgentSimulator::Answer AgentSimulator::answerReadiness(const Request& request) {
  const std::string expected = kReadyPrefix + std::to_string(config_.agentPid);
  if (request.path != expected) {
    addViolation("readiness check for " + request.path + ", but the agent's path is " + expected);
    return Answer{404, {}, "", false};
  }
  if (request.method != "HEAD") {
    addViolation("readiness check with method " + request.method + ", expected HEAD");
    return Answer{405, {}, "", false};
  }
  if (!announced_) addViolation("readiness check before any announce was answered 200");
  int status = 200;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!readyStatuses_.empty()) {
      // Walks the configured statuses and then repeats the last one; e.g. {503, 200} answers 503
      // once and then 200 from then on, and an empty list always answers 200.
      status = readyStatuses_[std::min(readyIndex_, readyStatuses_.size() - 1)];
      ++readyIndex_;
    }
  }
  // everReady_ is never cleared; readyForSpans uses it once more than one pid has announced.
  if (!closing_ && status == 200 && announced_) ready_ = everReady_ = true;
  return Answer{status, {}, "", false};
}

// Checks path, method, the protocol order and the Content-Type, then stores the batch even if some
// check failed, and answers with the status currently set by setTracesStatus.
AgentSimulator::Answer AgentSimulator::answerTraces(const Request& request) {
  const std::string expected = kTracesPrefix + std::to_string(config_.agentPid);
  if (request.path != expected) {
    addViolation("spans posted to " + request.path + ", but the agent's path is " + expected);
    return Answer{404, {}, "", false};
  }
  if (request.method != "POST") {
    addViolation("traces request with method " + request.method + ", expected POST");
    return Answer{405, {}, "", false};
  }
  if (!announced_) {
    addViolation("spans posted before any announce");
  } else if (!readyForSpans()) {
    addViolation("spans posted before the agent answered a readiness check with 200 since the last announce"
                 " or a refused batch");
  }
  std::vector<std::string> types;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) types.push_back(value);
  }
  // Exactly one Content-Type header with exactly this value passes; "application/json;
  // charset=utf-8", or the header sent twice, is reported.
  if (types != std::vector<std::string>{"application/json"}) {
    addViolation("traces request Content-Type is [" + joined(types) + "], expected application/json");
  }
  storeBatch(request.body);
  int status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = tracesStatus_;
  }
  // A refused or unanswered batch sends the sensor searching and announcing again.
  if (closing_ || status < 200 || status > 299) ready_ = false;
  return Answer{status, {}, "", false};
}

// With more than one distinct announcing pid, any past passed readiness check suffices; otherwise
// ready_ must still hold, which each announce and each refused or closed batch clears.
bool AgentSimulator::readyForSpans() const { return announcers_.size() > 1 ? everReady_ : ready_; }

// Returns the pid whenever it is a signed 64-bit integer, even when the range check below reports
// it, and std::nullopt when the body is not valid JSON, not an object or lacks such a pid.
std::optional<int64_t> AgentSimulator::checkAnnounceBody(const std::string& body) {
  std::vector<std::string> found;
  Problems problems(found);
  const std::string at = "announce: ";
  std::vector<std::string> duplicates;
  Json announce;
  try {
    announce = parseChecked(body, duplicates);
  } catch (const std::exception& e) {
    addViolation(at + "body is not valid JSON (" + e.what() + "): " + body);
    return std::nullopt;
  }
  if (auto offset = whitespaceOutsideStrings(body)) {
    problems.add(at, "white space at offset " + std::to_string(*offset));
  }
  for (const auto& key : duplicates) problems.add(at, "member \"" + key + "\" repeats");
  if (!announce.is_object()) {
    problems.add(at, "body is not a JSON object");
  } else {
    // Expected order: pid, pidFromParentNS, cpuSetFileContent only when present, fd, inode, name,
    // args.
    std::vector<std::string> expected = {"pid", "pidFromParentNS"};
    if (announce.contains("cpuSetFileContent")) expected.push_back("cpuSetFileContent");
    expected.insert(expected.end(), {"fd", "inode", "name", "args"});
    const auto keys = keysOf(announce);
    if (keys != expected) problems.add(at, "members are " + joined(keys) + ", expected " + joined(expected));
    auto has = [&](const char* key) { return announce.contains(key); };
    // A pid must lie between 1 and INT32_MAX.
    if (has("pid") && !(isInt64(announce["pid"]) && announce["pid"].get<int64_t>() > 0 &&
                        announce["pid"].get<int64_t>() <= std::numeric_limits<int32_t>::max())) {
      problems.add(at, "\"pid\" is " + announce["pid"].dump() + ", expected a positive process id");
    }
    // pidFromParentNS is the string "true" or "false"; a JSON boolean is reported.
    if (has("pidFromParentNS") && announce["pidFromParentNS"] != "true" && announce["pidFromParentNS"] != "false") {
      problems.add(at, "\"pidFromParentNS\" is " + announce["pidFromParentNS"].dump() +
                           ", expected the string \"true\" or \"false\"");
    }
    if (has("cpuSetFileContent") && (!announce["cpuSetFileContent"].is_string() ||
                                     announce["cpuSetFileContent"].get<std::string>().empty())) {
      problems.add(at, "\"cpuSetFileContent\" is not a non-empty string");
    }
    // fd may be -1 or any value up to INT32_MAX.
    if (has("fd") && !(isInt64(announce["fd"]) && announce["fd"].get<int64_t>() >= -1 &&
                       announce["fd"].get<int64_t>() <= std::numeric_limits<int32_t>::max())) {
      problems.add(at, "\"fd\" is " + announce["fd"].dump() + ", expected a descriptor or -1");
    }
    for (const char* key : {"inode", "name"}) {
      if (has(key) && !announce[key].is_string()) problems.add(at, std::string("\"") + key + "\" is not a string");
    }
    // The agent finds the process through this socket.
    if (has("inode") && announce["inode"].is_string()) {
      const std::string inode = announce["inode"].get<std::string>();
      // E.g. "socket:[12345]" qualifies; "socket:[]" fails the length test and "socket:[12a]"
      // fails the digit test.
      const bool socketLink = inode.size() > 9 && inode.compare(0, 8, "socket:[") == 0 && inode.back() == ']' &&
                              isDecimalDigits(inode.substr(8, inode.size() - 9));
      const bool noSocket = has("fd") && announce["fd"] == -1;
      // With fd -1 the inode must be ""; with any other fd it must be "" or socket:[N].
      if (noSocket ? !inode.empty() : !(inode.empty() || socketLink)) {
        problems.add(at, "\"inode\" is " + announce["inode"].dump() +
                             (noSocket ? ", expected \"\" without a socket" : ", expected socket:[N] or \"\""));
      } else if (socketLink) {
        // The probe's connection carries the announce when it is still open.
        const std::string actual = clientSocketLink(peerAddress_, peerPort_, port_);
        // A link not found in the table, such as one whose socket is closed, gives "" and skips
        // the comparison.
        if (!actual.empty() && actual != inode) {
          problems.add(at, "\"inode\" is " + announce["inode"].dump() + ", but the announce came over " + actual);
        }
      }
    }
    if (has("args") && !(announce["args"].is_array() &&
                         std::all_of(announce["args"].begin(), announce["args"].end(),
                                     [](const Json& arg) { return arg.is_string(); }))) {
      problems.add(at, "\"args\" is not an array of strings");
    }
  }
  for (auto& problem : found) addViolation(std::move(problem));
  if (announce.is_object() && announce.contains("pid") && isInt64(announce["pid"])) return announce["pid"].get<int64_t>();
  return std::nullopt;
}

// Parses and checks one posted batch, then prints, appends and stores every object element, so
// records with problems are kept too; invalid JSON records one violation, quoting at most 2000
// bytes of the body, and stores nothing.
void AgentSimulator::storeBatch(const std::string& body) {
  std::vector<std::string> found;
  Problems problems(found);
  std::vector<std::string> duplicates;
  Json batch;
  try {
    batch = parseChecked(body, duplicates);
  } catch (const std::exception& e) {
    addViolation("traces: body is not valid JSON (" + std::string(e.what()) + "): " + body.substr(0, 2000));
    return;
  }
  if (auto offset = whitespaceOutsideStrings(body)) {
    problems.add("traces: ", "white space at offset " + std::to_string(*offset));
  }
  for (const auto& key : duplicates) problems.add("traces: ", "member \"" + key + "\" repeats in a span record");
  std::vector<nlohmann::json> records;
  if (!batch.is_array()) {
    problems.add("traces: ", "body is not a JSON array");
  } else if (batch.empty()) {
    problems.add("traces: ", "empty batch");
  } else {
    // The parser skips a byte order mark; an agent need not.
    if (body[0] != '[') problems.add("traces: ", "body does not start with \"[\"");
    for (size_t i = 0; i < batch.size(); ++i) {
      checkRecord(batch[i], "traces: span " + std::to_string(i) + " of the batch: ", config_.agentPid,
                  config_.agentUuid, problems);
      // The round trip yields plain nlohmann::json, whose objects keep members sorted by name, so
      // stored records lose the order they arrived in.
      if (batch[i].is_object()) records.push_back(nlohmann::json::parse(batch[i].dump()));
    }
  }
  for (auto& problem : found) addViolation(std::move(problem));

  if (config_.printSpans) {
    for (const auto& record : records) std::cout << formatSpanLine(record) << '\n';
    std::cout.flush();
  }
  if (jsonLines_.is_open()) {
    // Each record is one line of compact JSON, appended to the file opened in the constructor.
    for (const auto& record : records) jsonLines_ << record.dump() << '\n';
    jsonLines_.flush();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spans_.insert(spans_.end(), records.begin(), records.end());
  }
  // Notifying after the lock is released wakes waitForSpans and waitForSpansNamed callers to
  // recount.
  changed_.notify_all();
}

// Json is the ordered type, so members come out as pid, agentUuid, then extraHeaders and secrets
// only when configured, all dumped without white space.
std::string AgentSimulator::discoveryResponse() const {
  Json response;
  response["pid"] = config_.agentPid;
  response["agentUuid"] = config_.agentUuid;
  if (!config_.extraHeaders.empty()) response["extraHeaders"] = config_.extraHeaders;
  if (config_.secrets) {
    response["secrets"]["matcher"] = config_.secrets->matcher;
    response["secrets"]["list"] = config_.secrets->list;
  }
  return response.dump();
}

// Every check funnels here; waiters are woken after the lock is released.
void AgentSimulator::addViolation(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.push_back(std::move(text));
  }
  changed_.notify_all();
}

// These accessors return copies taken under the lock, safe to use while the loop keeps adding.
std::vector<nlohmann::json> AgentSimulator::spans() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spans_;
}

std::vector<Request> AgentSimulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> AgentSimulator::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

// Matches method and path exactly, query string included.
size_t AgentSimulator::countRequests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
}

// The predicate is checked before waiting, so a count already reached returns true at once; false
// means the timeout passed first.
bool AgentSimulator::waitForSpans(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return spans_.size() >= count; });
}

bool AgentSimulator::waitForSpansNamed(const std::string& name, size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(spans_.begin(), spans_.end(), [&](const nlohmann::json& span) {
             const auto data = span.find("data");
             if (data == span.end() || !data->is_object()) return false;
             const auto sdk = data->find("sdk");
             // A span without data.sdk.name gives null, which never equals the name.
             return sdk != data->end() && sdk->is_object() && sdk->value("name", nlohmann::json()) == name;
           })) >= count;
  });
}

bool AgentSimulator::waitForRequests(const std::string& method, const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
             return r.method == method && r.path == path;
           })) >= count;
  });
}

// Read by answerTraces under the same lock, so a new status applies from the next batch on.
void AgentSimulator::setTracesStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  tracesStatus_ = status;
}

// Restarts the walk at the first entry of the new list.
void AgentSimulator::setReadyStatuses(std::vector<int> statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  readyStatuses_ = std::move(statuses);
  readyIndex_ = 0;
}

// Read at the start of each request, so it affects requests that arrive afterwards.
void AgentSimulator::setCloseWithoutAnswer(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeWithoutAnswer_ = close;
}

// Sixteen lowercase hex digits, e.g. 255 gives "00000000000000ff"; a negative id is read as
// unsigned, so -1 gives "ffffffffffffffff", and a non-integer gives "?".
std::string AgentSimulator::hexId(const nlohmann::json& id) {
  if (!id.is_number_integer()) return "?";
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, id.get<uint64_t>());
  return text;
}

// E.g. trace=... span=... parent=- op="x" duration=12 ms, with tags appended only when the record
// has some.
std::string AgentSimulator::formatSpanLine(const nlohmann::json& record) {
  std::string line = "trace=" + idText(record, "t") + " span=" + idText(record, "s") +
                     " parent=" + idText(record, "p") + " op=" + operationOf(record) +
                     " duration=" + durationOf(record);
  if (const auto* tags = tagsOf(record)) line += " tags=" + tags->dump();
  return line;
}

// Groups spans by trace in the order each trace first appears and sorts each group stably by start
// time, treating a missing ts as 0. A span whose parent id is in its trace becomes that parent's
// child; every other span is a root, noted when it names a parent that never arrived. Spans that
// no root reaches, such as A whose parent is B while B's parent is A, are printed last with a
// cycle note.
std::string AgentSimulator::traceTrees() const {
  const auto records = spans();
  std::vector<std::string> traceOrder;
  std::map<std::string, std::vector<size_t>> byTrace;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string trace = idText(records[i], "t");
    auto& members = byTrace[trace];
    if (members.empty()) traceOrder.push_back(trace);
    members.push_back(i);
  }
  auto startOf = [&](size_t i) {
    const auto& r = records[i];
    return r.contains("ts") && r["ts"].is_number_integer() ? r["ts"].get<int64_t>() : 0;
  };

  std::ostringstream out;
  for (const auto& trace : traceOrder) {
    auto members = byTrace[trace];
    // Stable, so spans with equal start times keep their arrival order.
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) { return startOf(a) < startOf(b); });
    std::set<std::string> ids;
    for (size_t i : members) ids.insert(idText(records[i], "s"));
    std::map<std::string, std::vector<size_t>> children;
    std::vector<size_t> roots;
    for (size_t i : members) {
      const std::string parent = idText(records[i], "p");
      if (parent != "-" && ids.count(parent)) {
        children[parent].push_back(i);
      } else {
        roots.push_back(i);
      }
    }
    out << "trace " << trace << " (" << members.size() << (members.size() == 1 ? " span)\n" : " spans)\n");
    std::set<size_t> shown;
    // Explicit stack: a trace can be deep, and repeated span ids must not loop.
    auto render = [&](size_t root, const char* note) {
      // Depth 1 indents by two spaces, and each level below adds two more.
      std::vector<std::pair<size_t, size_t>> stack = {{root, 1}};
      while (!stack.empty()) {
        const auto [i, depth] = stack.back();
        stack.pop_back();
        // The shown set prints each record at most once, even when span ids repeat or parents form
        // a loop.
        if (!shown.insert(i).second) continue;
        const auto& r = records[i];
        out << std::string(depth * 2, ' ') << operationOf(r) << " [" << idText(r, "s") << "] " << durationOf(r);
        if (const auto* tags = tagsOf(r)) out << ' ' << tags->dump();
        if (depth == 1 && note != nullptr) out << note;
        if (depth == 1 && note == nullptr && idText(r, "p") != "-") {
          out << " (parent " << idText(r, "p") << " not received)";
        }
        out << '\n';
        const auto found = children.find(idText(r, "s"));
        if (found == children.end()) continue;
        // Children are pushed in reverse so that the earliest started child is popped and printed
        // first.
        for (auto child = found->second.rbegin(); child != found->second.rend(); ++child) {
          if (!shown.count(*child)) stack.emplace_back(*child, depth + 1);
        }
      }
    };
    for (size_t root : roots) render(root, nullptr);
    for (size_t i : members) {
      if (!shown.count(i)) render(i, " (in a parent cycle)");
    }
  }
  return out.str();
}

}  // namespace vostrel::sim
