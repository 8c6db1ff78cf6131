/*
 * Tests the agent simulator both in-process and as a separate command. A raw-socket helper sends
 * one HTTP/1.1 request with Connection: close and parses the status, headers and body by hand. A
 * libevent client covers a kept-alive connection. The tests configure the simulator and drive the
 * probe, announce, readiness and trace endpoints in order, then check the answers, stored spans,
 * rendered trees and reported violations. The command tests fork and exec the binary, read its
 * port from a file, and check its exit code and printed summary.
 */
#include "agent_simulator/agent_simulator.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vostrel::sim {
namespace {

using namespace std::chrono_literals;

// answered stays false when the server closed before sending a complete header block.
struct Response {
  bool answered = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive and first match; nullopt for an absent header, so it can be told apart from
  // an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// One request on a fresh loopback connection (IPv4, or IPv6 to ::1), read
// until the server closes.
Response send(uint16_t port, const std::string& method, const std::string& path,
              const std::string& body = "",
              const std::vector<std::string>& headers = {"Content-Type: application/json"}, int family = AF_INET) {
  // SOCK_CLOEXEC keeps the socket out of any program this process execs later.
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // EXPECT rather than ASSERT, because gtest's fatal assertions compile only in functions
  // returning void.
  EXPECT_GE(fd, 0);
  sockaddr_storage address{};
  // The default length fits IPv4 and the IPv6 branch enlarges it; sockaddr_storage holds either
  // layout.
  socklen_t length = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Connection: close makes the server end the connection after answering, and that is how the
  // read loop below knows the response is complete.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  // Content-Length is always sent, "0" for an empty body, so the server never waits for more body
  // bytes.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  std::string raw;
  pollfd waiting{fd, POLLIN, 0};
  char chunk[4096];
  // Reads until the peer closes (recv returns 0), an error occurs, or ten seconds pass with no
  // data.
  while (poll(&waiting, 1, 10000) > 0) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    raw.append(chunk, n);
  }
  close(fd);

  Response response;
  const auto headerEnd = raw.find("\r\n\r\n");
  // No data, or no blank line ending the headers, counts as unanswered, as when the simulator
  // closes without replying.
  if (raw.empty() || headerEnd == std::string::npos) return response;
  response.answered = true;
  std::istringstream head(raw.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  // Parses the number after the first space: "HTTP/1.1 503 Service Unavailable" gives 503, because
  // stoi stops at the next space.
  response.status = std::stoi(line.substr(line.find(' ') + 1));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // Assumes "Name: value" with exactly one space after the colon.
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  // Everything after the blank line is the body; a HEAD answer leaves it empty.
  response.body = raw.substr(headerEnd + 4);
  return response;
}

// The announce body a sensor sends, with its members in the order the simulator requires.
const std::string kAnnounce =
    R"({"pid":123,"pidFromParentNS":"false","fd":7,"inode":"","name":"nginx","args":["-g","daemon off;"]})";
const std::string kDiscovery = "/com.vostrel.plugin.cpp.discovery";
// The endpoints and the record trailer use pid 4711 and uuid sim-agent-0001, the values a default
// SimulatorConfig announces.
const std::string kReady = "/com.vostrel.plugin.cpp.4711";
const std::string kTraces = "/com.vostrel.plugin.cpp/traces.4711";
const std::string kTail = R"(,"n":"sdk","f":{"e":4711,"h":"sim-agent-0001"}})";

// What the sensor sends before its first batch: probe, announce, readiness check.
void handshake(uint16_t port, const std::string& ready = kReady) {
  // The probe and the readiness check go out with no headers, so they carry no Content-Type.
  send(port, "GET", "/", "", {});
  send(port, "PUT", kDiscovery, kAnnounce);
  send(port, "HEAD", ready, "", {});
}

// Builds one span record: the ids, a fixed ts and a d of 5, any extra fields, the sdk data with
// name and custom members, then the trailer. That d is the "5 ms" in the tree tests.
std::string record(const std::string& ids, const std::string& name, const std::string& custom = "",
                   const std::string& extraFields = "") {
  return "{" + ids + R"(,"ts":1700000000000,"d":5)" + extraFields + R"(,"data":{"sdk":{"name":")" + name + "\"" +
         custom + "}}" + kTail;
}

// The probe answer carries the configured status and Server header, or none.
TEST(AgentSimulator, AnswersProbeWithServerHeader) {
  struct Case {
    std::string serverHeader;
    int status;
  };
  // Three cases: the default header with 200, no Server header, and a failing probe status.
  for (const Case& c : {Case{"Vostrel Agent", 200}, Case{"", 200}, Case{"Vostrel Agent", 503}}) {
    SimulatorConfig config;
    config.serverHeader = c.serverHeader;
    config.probeStatus = c.status;
    AgentSimulator simulator(config);
    const Response response = send(simulator.port(), "GET", "/");
    EXPECT_EQ(response.status, c.status);
    if (c.serverHeader.empty()) {
      // header() gives nullopt when the header is absent, and EXPECT_FALSE checks that the
      // optional is empty.
      EXPECT_FALSE(response.header("Server"));
    } else {
      EXPECT_EQ(response.header("Server"), c.serverHeader);
    }
    EXPECT_TRUE(simulator.violations().empty());
  }
}

// The announce is answered with pid and uuid always, extras and secrets only when configured, or the override body.
TEST(AgentSimulator, AnswersAnnounceWithConfiguredResponse) {
  struct Case {
    SimulatorConfig config;
    std::string expected;
  };
  SimulatorConfig plain;
  SimulatorConfig extras;
  extras.agentPid = 99;
  // The quote in the uuid checks escaping: the expected body holds u\"1.
  extras.agentUuid = "u\"1";
  extras.extraHeaders = {"X-A", "X-B"};
  extras.secrets = Secrets{"regex", {"k.*", "p"}};
  SimulatorConfig override;
  // The override body is sent exactly as given, although it is not valid JSON.
  override.announceBody = "{\"pid\":\"broken";
  override.announceStatus = 500;
  for (const Case& c : {Case{plain, R"({"pid":4711,"agentUuid":"sim-agent-0001"})"},
                        Case{extras, R"({"pid":99,"agentUuid":"u\"1","extraHeaders":["X-A","X-B"],)"
                                     R"("secrets":{"matcher":"regex","list":["k.*","p"]}})"},
                        Case{override, "{\"pid\":\"broken"}}) {
    AgentSimulator simulator(c.config);
    send(simulator.port(), "GET", "/");
    const Response response = send(simulator.port(), "PUT", kDiscovery, kAnnounce);
    EXPECT_EQ(response.status, c.config.announceStatus);
    EXPECT_EQ(response.body, c.expected);
    // gtest evaluates the streamed message only on failure, so front() is reached only when
    // violations exist.
    EXPECT_TRUE(simulator.violations().empty()) << simulator.violations().front();
  }
}

// Readiness answers follow the configured sequence, repeat the last one, and restart when changed.
TEST(AgentSimulator, AnswersReadinessInSequence) {
  SimulatorConfig config;
  config.readyStatuses = {503, 503, 200};
  AgentSimulator simulator(config);
  send(simulator.port(), "GET", "/");
  send(simulator.port(), "PUT", kDiscovery, kAnnounce);
  std::vector<int> seen;
  // Four checks against three statuses: the last one, 200, repeats.
  for (int i = 0; i < 4; ++i) seen.push_back(send(simulator.port(), "HEAD", kReady).status);
  // New statuses restart the sequence at their first element: 404, then 200.
  simulator.setReadyStatuses({404, 200});
  for (int i = 0; i < 2; ++i) seen.push_back(send(simulator.port(), "HEAD", kReady).status);
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200, 200, 404, 200}));
  // Every HEAD counts, answered or not, so six calls give six.
  EXPECT_EQ(simulator.countRequests("HEAD", kReady), 6u);
  EXPECT_TRUE(simulator.violations().empty());
}

// A valid batch is stored record by record, written as JSON lines and answered with the traces status.
TEST(AgentSimulator, StoresSpansOfValidBatches) {
  // The name carries this process id so parallel runs never share the file; any leftover copy is
  // removed first.
  const std::string linesPath =
      std::string(VOSTREL_TEST_BINARY_DIR) + "/simulator_spans." + std::to_string(getpid()) + ".jsonl";
  std::remove(linesPath.c_str());
  SimulatorConfig config;
  config.jsonLinesPath = linesPath;
  AgentSimulator simulator(config);
  handshake(simulator.port());
  const std::string batch =
      "[" + record(R"("t":-1,"s":2)", "root",
                   R"(,"custom":{"tags":{"http.url":"/a?b=2","http.header":{"X-A":"1"}},)"
                   R"("logs":{"1700000000001":{"event":"x"},"1700000000002":{"n":1.500000}},"baggage":{"k":"v"}})",
                   R"(,"sy":true,"crid":"c1")") +
      "," + record(R"("t":-1,"p":2,"s":3)", "child") +
      // Only the synthetic flag is a literal; a correlation id or type stays a string.
      "," + record(R"("t":-1,"s":4)", "correlated", "", R"(,"crid":"true","crtp":"false")") + "]";
  EXPECT_EQ(send(simulator.port(), "POST", kTraces, batch).status, 200);
  // The changed status applies to the next post only. The refused batch is still stored, so four
  // spans are expected in all.
  simulator.setTracesStatus(503);
  EXPECT_EQ(send(simulator.port(), "POST", kTraces, "[" + record(R"("t":7,"s":8)", "other") + "]").status, 503);

  // Waits for three spans from the first batch plus one from the refused batch before reading
  // them.
  ASSERT_TRUE(simulator.waitForSpans(4, 5s));
  const auto spans = simulator.spans();
  // Spans keep their arrival order across batches, so index 3 is the record of the refused batch.
  EXPECT_EQ(spans[0]["t"], -1);
  EXPECT_EQ(spans[0]["data"]["sdk"]["custom"]["baggage"]["k"], "v");
  EXPECT_EQ(spans[1]["p"], 2);
  EXPECT_EQ(spans[2]["crid"], "true");
  EXPECT_EQ(spans[3]["data"]["sdk"]["name"], "other");
  EXPECT_TRUE(simulator.violations().empty()) << simulator.violations().front();

  std::ifstream lines(linesPath);
  std::vector<std::string> written;
  for (std::string line; std::getline(lines, line);) written.push_back(line);
  ASSERT_EQ(written.size(), 4u);
  // Each JSON line parses to the same value as the span held in memory.
  EXPECT_EQ(nlohmann::json::parse(written[1]), spans[1]);
  std::remove(linesPath.c_str());
}

// Delayed answers come late but complete; closing answers nothing, also when switched on at run time.
TEST(AgentSimulator, InjectsDelayAndClose) {
  SimulatorConfig delayed;
  delayed.delay = 300ms;
  {
    AgentSimulator simulator(delayed);
    // The 300 ms delay applies even to the probe answer.
    const auto start = std::chrono::steady_clock::now();
    const Response response = send(simulator.port(), "GET", "/");
    // libevent's clock may trail ours by a coarse tick.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Server"), "Vostrel Agent");
  }
  {
    // A reply still waiting for its delay when the simulator goes away is dropped cleanly.
    auto simulator = std::make_unique<AgentSimulator>(delayed);
    bool answered = true;
    // On its own thread because send blocks until the server closes. answered starts true, so only
    // a real unanswered result makes it false.
    std::thread client([&answered, port = simulator->port()] { answered = send(port, "GET", "/").answered; });
    // Waiting for the request to arrive makes the destruction fall inside the 300 ms delay.
    EXPECT_TRUE(simulator->waitForRequests("GET", "/", 1, 5s));
    // Destruction closes the connection before the delayed answer goes out, so send sees no header
    // block.
    simulator.reset();
    client.join();
    EXPECT_FALSE(answered);
  }
  SimulatorConfig closing;
  closing.closeWithoutAnswer = true;
  AgentSimulator simulator(closing);
  EXPECT_FALSE(send(simulator.port(), "GET", "/").answered);
  EXPECT_FALSE(send(simulator.port(), "PUT", kDiscovery, kAnnounce).answered);
  // The switch works at run time in both directions. The unanswered HEAD below is still counted.
  simulator.setCloseWithoutAnswer(false);
  EXPECT_EQ(send(simulator.port(), "GET", "/").status, 200);
  simulator.setCloseWithoutAnswer(true);
  EXPECT_FALSE(send(simulator.port(), "HEAD", kReady).answered);
  EXPECT_EQ(simulator.countRequests("HEAD", kReady), 1u);
}

// Every request that breaks the protocol is reported with a text that names the fault.
TEST(AgentSimulator, ReportsProtocolViolations) {
  struct Case {
    std::string method, path, body;
    std::string expected;
    int status;
    // announceFirst false skips the handshake on a fresh simulator, for the cases that report
    // steps taken too early.
    bool announceFirst = true;
    std::vector<std::string> headers = {"Content-Type: application/json"};
  };
  const std::string ok = record(R"("t":1,"s":2)", "op");
  // Each case gives the request, a fragment that some reported violation must contain, and the
  // expected status. Unknown endpoints and wrong methods get 404 or 405, while other faults are
  // reported yet still answered 200. 18446744073709551615 is the largest unsigned 64-bit value,
  // beyond the signed range. The last case puts three bytes before the "[".
  const std::vector<Case> cases = {
      {"GET", "/unknown", "", "unknown endpoint: GET /unknown", 404},
      {"POST", "/", "", "probe with method POST", 405},
      {"GET", kDiscovery, "", "announce with method GET", 405},
      {"HEAD", "/com.vostrel.plugin.cpp.1", "", "readiness check for /com.vostrel.plugin.cpp.1", 404},
      {"HEAD", kReady, "", "readiness check before any announce", 200, false},
      {"POST", "/com.vostrel.plugin.cpp/traces.1", "[" + ok + "]", "spans posted to /com.vostrel.plugin.cpp/traces.1", 404},
      {"POST", kTraces, "[" + ok + "]", "spans posted before any announce", 200, false},
      {"POST", kTraces, "[" + ok + "]", "Content-Type is [text/plain]", 200, true, {"Content-Type: text/plain"}},
      {"POST", kTraces, "[" + ok + ",", "body is not valid JSON", 200},
      {"POST", kTraces, ok, "body is not a JSON array", 200},
      {"POST", kTraces, "[]", "empty batch", 200},
      {"POST", kTraces, "[ " + ok + "]", "white space at offset 1", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"t":1,"s":2)", "op") + "]", "member \"t\" repeats", 200},
      {"POST", kTraces, "[" + record(R"("s":2,"t":1)", "op") + "]", "expected \"t\" at member 0", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"p":0,"s":2)", "op") + "]", "\"p\" is 0", 200},
      {"POST", kTraces, "[" + record(R"("t":1.5,"s":2)", "op") + "]", "\"t\" is not a signed 64-bit integer", 200},
      {"POST", kTraces, "[" + record(R"("t":18446744073709551615,"s":2)", "op") + "]", "\"t\" is not a signed", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"s":2)", "op", "", R"(,"x":1)") + "]", "extra field \"x\" is neither", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"s":2)", "op", R"(,"custom":{"tags":{}})") + "]", "has no tag", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"s":2)", "op", R"(,"custom":{"tags":{},"logs":{"2":{},"1":{}}})") + "]",
       "log 1 is out of ascending order", 200},
      {"POST", kTraces, R"([{"t":1,"s":2,"ts":1,"d":1,"data":{"sdk":{"name":"op"}},"n":"sdk","f":{"e":1,"h":"sim-agent-0001"}}])",
       "\"f\".\"e\" is 1, expected the agent's pid 4711", 200},
      {"POST", kTraces, R"([{"t":1,"s":2,"ts":1,"d":1,"data":{"sdk":{"name":"op"}},"f":{"e":4711,"h":"sim-agent-0001"}}])",
       "does not end with data,n,f", 200},
      {"PUT", kDiscovery, R"({"pid":1,"fd":7,"pidFromParentNS":"false","inode":"","name":"n","args":[]})",
       "members are pid,fd,pidFromParentNS,inode,name,args, expected pid,pidFromParentNS,fd,inode,name,args", 200, false},
      {"PUT", kDiscovery, R"({"pid":1,"pidFromParentNS":false,"fd":7,"inode":"","name":"n","args":[]})",
       "\"pidFromParentNS\" is false", 200, false},
      {"PUT", kDiscovery, R"({"pid":1,"pidFromParentNS":"true","cpuSetFileContent":"","fd":7,"inode":"","name":"n","args":[]})",
       "\"cpuSetFileContent\" is not a non-empty string", 200, false},
      {"PUT", kDiscovery, "nginx", "announce: body is not valid JSON", 200, false},
      {"PUT", kDiscovery, R"({"pid":1,"pidFromParentNS":"false","fd":-1,"inode":"socket:[5]","name":"n","args":[]})",
       "\"inode\" is \"socket:[5]\", expected \"\" without a socket", 200, false},
      {"PUT", kDiscovery, R"({"pid":1,"pidFromParentNS":"false","fd":7,"inode":"pipe:[5]","name":"n","args":[]})",
       "\"inode\" is \"pipe:[5]\", expected socket:[N]", 200, false},
      {"PUT", kDiscovery, R"({"pid":1,"pidFromParentNS":"false","fd":7,"inode":"socket:[1]","name":"n","args":[]})",
       "\"inode\" is \"socket:[1]\", but the announce came over socket:[", 200, false},
      {"GET", "/", "x", "GET / carries a body", 200},
      {"HEAD", kReady, "x", "HEAD " + kReady + " carries a body", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"s":2)", "op", "", R"(,"sy":"true")") + "]",
       "extra field \"sy\" is the string \"true\", expected the literal", 200},
      {"POST", kTraces, "[" + record(R"("t":1,"s":2)", "op", "", R"(,"crid":true)") + "]",
       "extra field \"crid\" is the literal true, expected a string", 200},
      {"POST", kTraces, "\xEF\xBB\xBF[" + ok + "]", "body does not start with \"[\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // A fresh simulator for each case keeps one case's violations out of the next.
    AgentSimulator simulator;
    if (c.announceFirst) handshake(simulator.port());
    EXPECT_EQ(send(simulator.port(), c.method, c.path, c.body, c.headers).status, c.status);
    std::string all;
    for (const auto& violation : simulator.violations()) all += violation + "\n";
    // The violations are joined so that the fragment may appear in any one of them.
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  }
}

// An announce over IPv6 is checked against the IPv6 socket table too: a
// socket that is not the one it came over is reported.
TEST(AgentSimulator, ChecksAnnouncedInodeOverIpv6) {
  // The simulator's constructor throws runtime_error when it cannot bind ::1, and the test is then
  // skipped.
  SimulatorConfig config;
  config.host = "::1";
  std::unique_ptr<AgentSimulator> simulator;
  try {
    simulator = std::make_unique<AgentSimulator>(config);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // inode socket:[1] is not the socket the announce came over, so it must be the only violation.
  const std::string wrong = R"({"pid":1,"pidFromParentNS":"false","fd":7,"inode":"socket:[1]","name":"n","args":[]})";
  send(simulator->port(), "GET", "/", "", {}, AF_INET6);
  EXPECT_EQ(send(simulator->port(), "PUT", kDiscovery, wrong, {"Content-Type: application/json"}, AF_INET6).status,
            200);
  const auto violations = simulator->violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("\"inode\" is \"socket:[1]\", but the announce came over socket:["), std::string::npos)
      << violations[0];
}

// The sensor goes probe, announce, readiness, batches; a step taken before
// the agent allowed it is reported. One process is followed exactly; with two,
// only what neither may do.
TEST(AgentSimulator, ReportsStepsOutOfTurn) {
  struct Case {
    std::string name;
    std::function<void(SimulatorConfig&)> configure;
    std::vector<std::string> steps;
    std::string expected;  // empty: clean
  };
  const std::string other = R"({"pid":124,"pidFromParentNS":"false","fd":7,"inode":"","name":"nginx","args":[]})";
  // Steps are requests or run-time switches: close leaves later requests unanswered, and refuse
  // makes later posts answered 503. The first case shows that after a refused batch, posting is
  // allowed again once there is a new probe, announce and 200 readiness. The last two cases add an
  // announce for pid 124.
  const std::vector<Case> cases = {
      {"clean, again after a refused batch", [](SimulatorConfig&) {},
       {"probe", "announce", "ready", "post", "refuse", "post", "accept", "probe", "announce", "ready", "post"}, ""},
      {"post right after the announce", [](SimulatorConfig&) {}, {"probe", "announce", "post"},
       "spans posted before the agent answered a readiness check with 200"},
      {"post after a 503 readiness answer", [](SimulatorConfig& c) { c.readyStatuses = {503, 200}; },
       {"probe", "announce", "ready", "post"}, "spans posted before the agent answered a readiness check"},
      {"post after a refused batch", [](SimulatorConfig&) {},
       {"probe", "announce", "ready", "refuse", "post", "post"}, "since the last announce or a refused batch"},
      {"post after an unanswered batch", [](SimulatorConfig&) {},
       {"probe", "announce", "ready", "close", "post", "open", "post"}, "since the last announce or a refused batch"},
      {"post after an unanswered readiness check", [](SimulatorConfig&) {},
       {"probe", "announce", "close", "ready", "open", "post"}, "spans posted before the agent answered"},
      {"post after a second announce", [](SimulatorConfig&) {},
       {"probe", "announce", "ready", "announce", "post"}, "spans posted before the agent answered"},
      {"announce after a probe from another server", [](SimulatorConfig& c) { c.serverHeader = "nginx"; },
       {"probe", "announce"}, "announce before any probe was answered by the agent"},
      {"announce after a failed probe", [](SimulatorConfig& c) { c.probeStatus = 503; }, {"probe", "announce"},
       "announce before any probe was answered by the agent"},
      {"readiness check after a refused announce", [](SimulatorConfig& c) { c.announceStatus = 500; },
       {"probe", "announce", "ready"}, "readiness check before any announce was answered 200"},
      {"two processes", [](SimulatorConfig&) {}, {"probe", "announce", "ready", "probe", "other", "post"}, ""},
      {"two processes, none ready", [](SimulatorConfig&) {}, {"probe", "announce", "other", "post"},
       "spans posted before the agent answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorConfig config;
    c.configure(config);
    AgentSimulator simulator(config);
    const uint16_t port = simulator.port();
    // Each step matches at most one branch; an unknown name does nothing.
    for (const std::string& step : c.steps) {
      if (step == "probe") send(port, "GET", "/", "", {});
      if (step == "announce") send(port, "PUT", kDiscovery, kAnnounce);
      if (step == "other") send(port, "PUT", kDiscovery, other);
      if (step == "ready") send(port, "HEAD", kReady, "", {});
      if (step == "post") send(port, "POST", kTraces, "[" + record(R"("t":1,"s":2)", "op") + "]");
      if (step == "close") simulator.setCloseWithoutAnswer(true);
      if (step == "open") simulator.setCloseWithoutAnswer(false);
      if (step == "refuse") simulator.setTracesStatus(503);
      if (step == "accept") simulator.setTracesStatus(200);
    }
    const auto violations = simulator.violations();
    if (c.expected.empty()) {
      EXPECT_TRUE(violations.empty()) << violations.front();
    } else {
      // Each faulty sequence must produce exactly one violation, containing the expected fragment.
      ASSERT_EQ(violations.size(), 1u) << (violations.empty() ? "" : violations.front());
      EXPECT_NE(violations[0].find(c.expected), std::string::npos) << violations[0];
    }
  }
}

// Trace trees group spans per trace in arrival order and nest children under parents, orphans at the top.
TEST(AgentSimulator, RendersTraceTrees) {
  AgentSimulator simulator;
  handshake(simulator.port());
  // The child comes before the root, and the orphan's parent 9 is never sent. Trace -2 prints as
  // its 64-bit two's-complement hex, fffffffffffffffe.
  const std::string batch =
      "[" + record(R"("t":1,"p":2,"s":3)", "child") + "," +
      record(R"("t":-2,"p":9,"s":5)", "orphan") + "," +
      record(R"("t":1,"s":2)", "root", R"(,"custom":{"tags":{"k":"v"}})") + "," +
      record(R"("t":1,"p":3,"s":4)", "grandchild") + "," +
      record(R"("t":1,"p":2,"s":6)", "sibling") + "]";
  send(simulator.port(), "POST", kTraces, batch);
  ASSERT_TRUE(simulator.waitForSpans(5, 5s));
  // Trees follow the order in which each trace is first seen and list the root first although it
  // came third. Children are indented two spaces per level in arrival order, and a span's tags are
  // printed after it.
  EXPECT_EQ(simulator.traceTrees(),
            "trace 0000000000000001 (4 spans)\n"
            "  \"root\" [0000000000000002] 5 ms {\"k\":\"v\"}\n"
            "    \"child\" [0000000000000003] 5 ms\n"
            "      \"grandchild\" [0000000000000004] 5 ms\n"
            "    \"sibling\" [0000000000000006] 5 ms\n"
            "trace fffffffffffffffe (1 span)\n"
            "  \"orphan\" [0000000000000005] 5 ms (parent 0000000000000009 not received)\n");
  // spans() keeps arrival order, so index 2 is the root and index 1 the orphan.
  EXPECT_EQ(AgentSimulator::formatSpanLine(simulator.spans()[2]),
            "trace=0000000000000001 span=0000000000000002 parent=- op=\"root\" duration=5 ms tags={\"k\":\"v\"}");
  EXPECT_EQ(AgentSimulator::formatSpanLine(simulator.spans()[1]),
            "trace=fffffffffffffffe span=0000000000000005 parent=0000000000000009 op=\"orphan\" duration=5 ms");
}

// The command stops the simulator before it prints its summary: a sensor that
// went on posting meanwhile found the agent up, and the trees left out the
// spans the count then included.
TEST(AgentSimulator, StopClosesThePortAndKeepsWhatArrived) {
  AgentSimulator simulator;
  handshake(simulator.port());
  ASSERT_EQ(send(simulator.port(), "POST", kTraces, "[" + record(R"("t":1,"s":2)", "op") + "]").status, 200);
  // stop() closes the listening port while the stored spans stay readable; the second call at the
  // end shows it may be called again.
  simulator.stop();

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(simulator.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting fails because nothing listens on the stopped port any more.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);

  EXPECT_EQ(simulator.spans().size(), 1u);
  EXPECT_EQ(simulator.traceTrees(), "trace 0000000000000001 (1 span)\n  \"op\" [0000000000000002] 5 ms\n");
  simulator.stop();
}

// A persistent libevent client, as the sensor uses, on the loop of the calling thread.
class LibeventClient {
 public:
  // base_ is declared before connection_, so it already exists when the connection is created on
  // it.
  explicit LibeventClient(uint16_t port)
      : base_(event_base_new()), connection_(evhttp_connection_base_new(base_, nullptr, "127.0.0.1", port)) {
    // A 5 s timeout bounds each request, so a closing agent ends it with a failure and not a hang.
    evhttp_connection_set_timeout(connection_, 5);
  }
  ~LibeventClient() {
    evhttp_connection_free(connection_);
    event_base_free(base_);
  }

  // Returns the status, 0 when the request failed without an answer.
  int request(evhttp_cmd_type method, const std::string& path, const std::string& body = "") {
    struct Result {
      // -1 means pending. The callback sets 0 when libevent passes no request, or the response
      // code otherwise.
      int status = -1;
      event_base* base;
    } result{-1, base_};
    evhttp_request* request = evhttp_request_new(
        [](evhttp_request* done, void* arg) {
          auto* r = static_cast<Result*>(arg);
          r->status = done == nullptr ? 0 : evhttp_request_get_response_code(done);
          // Breaks dispatch so request() returns once its own answer has arrived.
          event_base_loopbreak(r->base);
        },
        &result);
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "application/json");
    evbuffer_add(evhttp_request_get_output_buffer(request), body.data(), body.size());
    EXPECT_EQ(evhttp_make_request(connection_, request, method, path.c_str()), 0);
    // Dispatches until the callback sets a status; a non-zero return from dispatch, meaning an
    // error or no events left, also stops the loop.
    while (result.status < 0 && event_base_dispatch(base_) == 0) {
    }
    return result.status;
  }

  // The local port identifies the socket the requests went over.
  uint16_t localPort() const {
    // Meaningful only once a request has connected. The same port seen before and after later
    // requests shows the connection was reused.
    bufferevent* socket = evhttp_connection_get_bufferevent(connection_);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(bufferevent_getfd(socket), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  event_base* base_;
  evhttp_connection* connection_;
};

// The whole handshake and a post run over one kept-alive connection; a closing agent fails the request.
TEST(AgentSimulator, ServesPersistentLibeventClient) {
  AgentSimulator simulator;
  LibeventClient client(simulator.port());
  EXPECT_EQ(client.request(EVHTTP_REQ_GET, "/"), 200);
  const uint16_t socketPort = client.localPort();
  EXPECT_EQ(client.request(EVHTTP_REQ_PUT, kDiscovery, kAnnounce), 200);
  EXPECT_EQ(client.request(EVHTTP_REQ_HEAD, kReady), 200);
  EXPECT_EQ(client.request(EVHTTP_REQ_POST, kTraces, "[" + record(R"("t":1,"s":2)", "op") + "]"), 200);
  EXPECT_EQ(client.localPort(), socketPort);
  EXPECT_EQ(simulator.spans().size(), 1u);
  EXPECT_TRUE(simulator.violations().empty()) << simulator.violations().front();

  simulator.setCloseWithoutAnswer(true);
  // An agent that closes without answering gives 0. libevent reconnects for the next request,
  // which is answered 200.
  EXPECT_EQ(client.request(EVHTTP_REQ_HEAD, kReady), 0);
  simulator.setCloseWithoutAnswer(false);
  EXPECT_EQ(client.request(EVHTTP_REQ_HEAD, kReady), 200);
}

// A forked simulator command: its pid, the file its stdout goes to, and the file it writes its
// port to.
struct Command {
  pid_t pid;
  std::string outputPath;
  std::string portPath;
};

Command startCommand(const std::string& name, const std::vector<std::string>& arguments) {
  // Named after our pid, so that runs in parallel never share a file.
  const std::string base = std::string(VOSTREL_TEST_BINARY_DIR) + "/" + name + "." + std::to_string(getpid());
  Command command{-1, base + ".out", base + ".port"};
  // An old port file is removed first so waitForPort cannot read a stale port.
  std::remove(command.portPath.c_str());
  // --port 0 makes the command pick a free port and report it through --port-file.
  std::vector<std::string> all = {AGENT_SIMULATOR_PATH, "--port", "0", "--port-file", command.portPath};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The child sends stdout to the output file and then execs. On failure it ends with 127 through
  // _exit, so the parent's atexit handlers and stdio buffers do not run.
  command.pid = fork();
  if (command.pid == 0) {
    if (!freopen(command.outputPath.c_str(), "w", stdout)) _exit(127);
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return command;
}

uint16_t waitForPort(const Command& command) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(command.portPath);
    int port = 0;
    // The file may be missing or half written, so only a positive number counts. It is polled
    // every 20 ms for up to 10 s, and 0 means no port was reported.
    if (in >> port && port > 0) return static_cast<uint16_t>(port);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  // Reads the whole file; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int waitForExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code, or -1 when the child ended another way, such as by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command exits 0 once the expected spans arrived cleanly, and 1 on SIGTERM after a violation.
TEST(AgentSimulatorCommand, ExitsWithSummary) {
  {
    // --expect 1 makes the command exit once one span arrives. Pid 77 changes the readiness and
    // traces paths and the expected "f"."e".
    const Command command = startCommand("simulator_expect", {"--expect", "1", "--timeout", "20", "--pid", "77"});
    const uint16_t port = waitForPort(command);
    ASSERT_NE(port, 0);
    handshake(port, "/com.vostrel.plugin.cpp.77");
    const std::string batch = "[{\"t\":1,\"s\":2,\"ts\":1,\"d\":3,\"data\":{\"sdk\":{\"name\":\"op\"}},\"n\":\"sdk\","
                              "\"f\":{\"e\":77,\"h\":\"sim-agent-0001\"}}]";
    EXPECT_EQ(send(port, "POST", "/com.vostrel.plugin.cpp/traces.77", batch).status, 200);
    EXPECT_EQ(waitForExit(command.pid), 0);
    const std::string output = readAll(command.outputPath);
    std::remove(command.outputPath.c_str());
    std::remove(command.portPath.c_str());
    EXPECT_NE(output.find("trace=0000000000000001 span=0000000000000002 parent=- op=\"op\" duration=3 ms\n"),
              std::string::npos) << output;
    // The summary prints the span line first, then the tree, then the count.
    EXPECT_NE(output.find("trace 0000000000000001 (1 span)\n  \"op\" [0000000000000002] 3 ms\nreceived 1 spans\n"),
              std::string::npos) << output;
  }
  const Command command = startCommand("simulator_term", {"--quiet"});
  const uint16_t port = waitForPort(command);
  ASSERT_NE(port, 0);
  // An unknown path is a violation, so SIGTERM afterwards gives exit code 1. With --quiet only the
  // count line is printed.
  EXPECT_EQ(send(port, "GET", "/nowhere").status, 404);
  kill(command.pid, SIGTERM);
  EXPECT_EQ(waitForExit(command.pid), 1);
  EXPECT_EQ(readAll(command.outputPath), "received 0 spans\n");
  std::remove(command.outputPath.c_str());
  std::remove(command.portPath.c_str());
}

}  // namespace
}  // namespace vostrel::sim
