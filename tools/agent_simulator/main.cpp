// agent-simulator: plays the monitoring agent on a local port, prints the
// spans it receives and reports every protocol violation it sees.

#include "agent_simulator/agent_simulator.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const kUsage = R"(Usage: agent-simulator [OPTION]...
Plays the monitoring agent for the sensor on a local port: answers the probe,
the announce, the readiness checks and the span batches, prints each span it
receives and reports every request that does not follow the protocol.

Listening:
  --host ADDRESS          address to listen on (default 127.0.0.1)
  --port N                port to listen on; 0 picks a free one (default 42699,
                          the port the sensor looks at unless configured)
  --port-file FILE        write the bound port to FILE once listening

Answers:
  --server-header TEXT    Server header of the probe answer (default "Vostrel Agent")
  --no-server-header      answer the probe without a Server header
  --probe-status N        status of the probe answer (default 200)
  --announce-status N     status of the announce answer (default 200)
  --announce-body TEXT    answer the announce with exactly TEXT
  --pid N                 agent pid in the announce answer and the paths (default 4711)
  --uuid TEXT             agent uuid in the announce answer (default sim-agent-0001)
  --extra-header NAME     add NAME to "extraHeaders" of the announce answer (repeatable)
  --secrets MATCHER:a,b   "secrets" of the announce answer: matcher and list
  --ready N[,N...]        successive readiness answers; the last repeats (default 200)
  --traces-status N       status of the span batch answers (default 200)

Faults:
  --delay-ms N            answer every request N milliseconds late
  --close                 close every connection instead of answering

Output and exit:
  --jsonl FILE            append each received span to FILE as one JSON line
  --quiet                 do not print each span as it arrives
  --expect N              exit once N spans have arrived
  --timeout S             exit after S seconds (default 30 with --expect)
  --help                  show this text

On exit (--expect reached, timeout, SIGINT or SIGTERM) it prints the received
spans as trees per trace and the line "received N spans". Violations go to
standard error as they are found. The exit status is 0 when no violation was
seen and, with --expect, N spans arrived; 1 otherwise; 2 for a usage error.
)";

// An empty portFile means no file is written. Without expect the run never stops on a span count.
// Without timeoutSeconds it waits only for a signal.
struct Options {
  vostrel::sim::SimulatorConfig config;
  std::string portFile;
  std::optional<size_t> expect;
  std::optional<double> timeoutSeconds;
};

// Kept apart from other exceptions so that bad arguments exit with status 2, not 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the whole of text as a base-10 long and accepts it only within low to high inclusive.
// errno is cleared first because strtol sets it only on overflow, so a stale value would reject
// good input. For example, "12x" stops end at 'x' and is rejected, and "" is rejected even though
// strtol would return 0.
long parseNumber(const std::string& option, const std::string& text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw UsageError(option + ": '" + text + "' is not a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

// Statuses are limited to the three-digit HTTP range, so "99" or "600" end the run with a usage
// error.
int parseStatus(const std::string& option, const std::string& text) {
  return static_cast<int>(parseNumber(option, text, 100, 599));
}

// Splits on commas and keeps empty fields. getline drops a trailing empty field, so it is added
// back: "a,b," gives "a", "b", "". An empty text gives no items at all.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  if (!text.empty() && text.back() == ',') items.emplace_back();
  return items;
}

// Options are read left to right, so a later one overwrites an earlier one. The exceptions are
// --extra-header, which appends, and --ready, which replaces the whole list. For example,
// --no-server-header followed by --server-header X leaves the header X.
Options parseOptions(int argc, char** argv) {
  Options options;
  auto& config = options.config;
  config.printSpans = true;
  config.port = 42699;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Advances i past the argument so it is not read as an option. It throws when the option comes
    // last.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(option + " needs a value");
      return argv[++i];
    };
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (option == "--host") {
      config.host = value();
    } else if (option == "--port") {
      // The range check keeps the cast lossless, and 0 is passed on as the request for a free
      // port.
      config.port = static_cast<uint16_t>(parseNumber(option, value(), 0, 65535));
    } else if (option == "--port-file") {
      options.portFile = value();
    } else if (option == "--server-header") {
      config.serverHeader = value();
    } else if (option == "--no-server-header") {
      config.serverHeader.clear();
    } else if (option == "--probe-status") {
      config.probeStatus = parseStatus(option, value());
    } else if (option == "--announce-status") {
      config.announceStatus = parseStatus(option, value());
    } else if (option == "--announce-body") {
      config.announceBody = value();
    } else if (option == "--pid") {
      config.agentPid = static_cast<int32_t>(parseNumber(option, value(), 0, INT32_MAX));
    } else if (option == "--uuid") {
      config.agentUuid = value();
    } else if (option == "--extra-header") {
      config.extraHeaders.push_back(value());
    } else if (option == "--secrets") {
      const std::string text = value();
      const auto colon = text.find(':');
      if (colon == std::string::npos) throw UsageError("--secrets: expected MATCHER:a,b,c");
      config.secrets = vostrel::sim::Secrets{text.substr(0, colon), splitCommas(text.substr(colon + 1))};
    } else if (option == "--ready") {
      config.readyStatuses.clear();
      // "200,,503" fails on its empty middle field in parseStatus. "--ready ''" yields no items
      // and is caught by the check below.
      for (const auto& status : splitCommas(value())) config.readyStatuses.push_back(parseStatus(option, status));
      if (config.readyStatuses.empty()) throw UsageError("--ready needs at least one status");
    } else if (option == "--traces-status") {
      config.tracesStatus = parseStatus(option, value());
    } else if (option == "--delay-ms") {
      // Caps the delay at one hour.
      config.delay = std::chrono::milliseconds(parseNumber(option, value(), 0, 3600 * 1000));
    } else if (option == "--close") {
      config.closeWithoutAnswer = true;
    } else if (option == "--jsonl") {
      config.jsonLinesPath = value();
    } else if (option == "--quiet") {
      config.printSpans = false;
    } else if (option == "--expect") {
      options.expect = static_cast<size_t>(parseNumber(option, value(), 0, 1L << 40));
    } else if (option == "--timeout") {
      const std::string text = value();
      char* end = nullptr;
      // The negated comparison also rejects NaN, since every comparison with NaN is false. Forms
      // strtod accepts, such as "1e3" or "0.5", pass.
      const double seconds = std::strtod(text.c_str(), &end);
      // Bounded: a larger value would overflow the clock's duration and end the run at once.
      if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 1e9)) {
        throw UsageError("--timeout: '" + text + "' is not a duration from 0 to 1000000000 seconds");
      }
      options.timeoutSeconds = seconds;
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  // The 30-second default applies only with --expect; an explicit --timeout is kept.
  if (options.expect && !options.timeoutSeconds) options.timeoutSeconds = 30;
  return options;
}

// Scripts poll for the file, so it must appear complete or not at all.
void writePortFile(const std::string& path, uint16_t port) {
  // The temporary sits beside the target, so the rename stays in one directory. On POSIX that
  // rename replaces the target in one step.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    // The flush result is checked while the stream is still open. The closing brace then closes
    // the file before it is renamed.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "agent-simulator: " << e.what() << "\nTry 'agent-simulator --help'.\n";
    // Returns before any signal is blocked or socket opened.
    return 2;
  }

  // Blocked before the loop thread starts, so only sigtimedwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    // The port is read back from the simulator rather than from the options, as --port 0 leaves
    // the choice to it.
    auto simulator = std::make_unique<vostrel::sim::AgentSimulator>(options.config);
    std::cerr << "agent-simulator listening on " << options.config.host << ":" << simulator->port() << std::endl;
    if (!options.portFile.empty()) writePortFile(options.portFile, simulator->port());

    // The deadline starts counting once the simulator is listening, so startup time is not charged
    // to --timeout.
    const auto deadline = options.timeoutSeconds
                              ? std::optional(std::chrono::steady_clock::now() +
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(*options.timeoutSeconds)))
                              : std::nullopt;
    // Counts violations already printed and is also the final violation total. Each call resumes
    // at the first unprinted index, so entries added since the last call are printed once.
    size_t violationsShown = 0;
    auto showViolations = [&] {
      const auto violations = simulator->violations();
      for (; violationsShown < violations.size(); ++violationsShown) {
        std::cerr << "violation: " << violations[violationsShown] << std::endl;
      }
    };
    while (true) {
      showViolations();
      // With --expect 0 this breaks on the first pass.
      if (options.expect && simulator->spans().size() >= *options.expect) break;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      // A 100 ms wait bounds how late the span count and the deadline are noticed. On timeout or
      // interruption sigtimedwait returns -1, which matches neither signal, so the loop goes round
      // again.
      const timespec tick{0, 100 * 1000 * 1000};
      const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) break;
    }

    // Stopped first: a sensor that still posts would otherwise find the agent
    // up, and add spans that the trees leave out, for as long as the trees of
    // a long run take to render.
    simulator->stop();
    // The trees and the count are taken after stop and before reset, so both describe the same
    // final set of spans.
    const std::string trees = simulator->traceTrees();
    const size_t received = simulator->spans().size();
    // Prints violations recorded between the last loop pass and stop.
    showViolations();
    // The simulator is destroyed before the report is written.
    simulator.reset();
    std::cout << trees << "received " << received << " spans" << std::endl;
    // For example, --expect 5 with 5 spans and no violations exits 0. Any violation, or only 4
    // spans, exits 1.
    const bool enough = !options.expect || received >= *options.expect;
    if (violationsShown > 0) std::cerr << violationsShown << " protocol violations" << std::endl;
    return enough && violationsShown == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "agent-simulator: " << e.what() << std::endl;
    return 1;
  }
}
