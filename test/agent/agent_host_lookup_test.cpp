#include "agent/agent_host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "support/network_guard.h"
#include "support/route_file.h"

namespace vostrel {
namespace {

using test::RouteFile;
const std::string routeHeader = RouteFile::header;

std::string routeLine(const std::string& destination, const std::string& gateway,
                      const std::string& mask = "00000000") {
  return RouteFile::line(destination, gateway, mask);
}

struct GatewayCase {
  const char* name;
  std::string table;
  std::string gateway;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GatewayCase& c, std::ostream* out) { *out << c.name; }

class DefaultGateway : public testing::TestWithParam<GatewayCase> {};

// The gateway of the first default route is read in little-endian byte order
// and written in full; anything else yields no gateway.
TEST_P(DefaultGateway, ReadsFirstDefaultRoute) {
  RouteFile file(GetParam().table);
  EXPECT_EQ(readDefaultGateway(file.path()), GetParam().gateway);
}

INSTANTIATE_TEST_SUITE_P(
    RouteTables, DefaultGateway,
    testing::Values(
        GatewayCase{"Plain", routeHeader + routeLine("00000000", "0101A8C0"), "192.168.1.1"},
        GatewayCase{"FifteenCharacters", routeHeader + routeLine("00000000", "C0A8FEFE"), "254.254.168.192"},
        GatewayCase{"AfterOtherRoutes",
                    routeHeader + routeLine("0000A8C0", "00000000") + routeLine("0011AC0A", "010011AC") +
                        routeLine("00000000", "010011AC"),
                    "172.17.0.1"},
        GatewayCase{"OnlyFirstDefaultCounts",
                    routeHeader + routeLine("00000000", "0102A8C0") + routeLine("00000000", "0101A8C0"),
                    "192.168.2.1"},
        // A VPN that takes all traffic without replacing the default route
        // adds 0.0.0.0/1 and 128.0.0.0/1; the kernel lists the /1 first.
        GatewayCase{"HalfRouteIsNotDefault",
                    routeHeader + routeLine("00000000", "0100080A", "00000080") +
                        routeLine("00000000", "0105A8C0") + routeLine("00000080", "0100080A", "00000080"),
                    "192.168.5.1"},
        GatewayCase{"NonHexGatewayNotSkipped",
                    routeHeader + routeLine("00000000", "ZZ01A8C0") + routeLine("00000000", "0101A8C0"), ""},
        GatewayCase{"ShortGateway", routeHeader + routeLine("00000000", "0101"), ""},
        // "default dev ipvl0" (ipvlan, PPP, some container networks): the
        // route has no gateway, and 0.0.0.0 would reach this host instead.
        GatewayCase{"DeviceRouteHasNoGateway",
                    routeHeader + routeLine("00000000", "00000000") + routeLine("00000000", "0101A8C0"), ""},
        GatewayCase{"NoDefaultRoute", routeHeader + routeLine("0000A8C0", "00000000"), ""},
        GatewayCase{"HeaderOnly", routeHeader, ""},
        GatewayCase{"Empty", "", ""},
        GatewayCase{"DefaultRouteInHeaderPosition", routeLine("00000000", "0101A8C0"), ""}),
    [](const testing::TestParamInfo<GatewayCase>& info) { return std::string(info.param.name); });

// The kernel's own table, in a network namespace of a child's own: a default
// route beside the two halves a full-tunnel VPN adds.
TEST(DefaultGatewayFile, KernelTableWithVpnHalvesGivesDefaultRoute) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto ok = [](const char* command) {
      return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (unshare(CLONE_NEWNET) != 0 || !ok("ip link add vg0 type veth peer name vg1") ||
        !ok("ip link set vg0 up") || !ok("ip addr add 10.8.0.2/24 dev vg0") ||
        !ok("ip addr add 192.168.5.2/24 dev vg0") || !ok("ip route add default via 192.168.5.1") ||
        !ok("ip route add 0.0.0.0/1 via 10.8.0.1") || !ok("ip route add 128.0.0.0/1 via 10.8.0.1")) {
      _exit(2);
    }
    _exit(readDefaultGateway() == "192.168.5.1" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the gateway of a 0.0.0.0/1 route was taken for the default";
}

// A routing table that cannot be opened yields no gateway.
TEST(DefaultGatewayFile, MissingFileGivesEmptyGateway) {
  EXPECT_EQ(readDefaultGateway("/nonexistent/vostrel/route"), "");
}

// The configured host comes first, the gateway only when it differs, and
// "localhost" only without a configured host.
TEST(HostCandidates, OrdersConfiguredHostGatewayAndLocalhost) {
  using List = std::vector<std::string>;
  EXPECT_EQ(buildHostCandidates("", ""), (List{"localhost"}));
  EXPECT_EQ(buildHostCandidates("", "172.17.0.1"), (List{"172.17.0.1", "localhost"}));
  EXPECT_EQ(buildHostCandidates("10.0.0.5", "10.0.0.5"), (List{"10.0.0.5"}));
  EXPECT_EQ(buildHostCandidates("10.0.0.5", "172.17.0.1"), (List{"10.0.0.5", "172.17.0.1"}));
  EXPECT_EQ(buildHostCandidates("agent.local", ""), (List{"agent.local"}));
}

// Numeric hosts resolve to themselves as IPv4 text.
TEST(ResolveHost, ResolvesNumericAndLocalHosts) {
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "localhost."}) {
    AddressList list = resolveHost(host);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(addressToString(list->ai_addr), "127.0.0.1") << host;
  }
}

// An unresolvable name throws AddressInfoFailure with the resolver's text.
TEST(ResolveHost, ThrowsAddressInfoFailureForUnknownName) {
  if (!test::requirePrivateNetwork()) return;
  try {
    resolveHost("no-such-agent.invalid");
    FAIL() << "resolved an .invalid name";
  } catch (const AddressInfoFailure& failure) {
    EXPECT_STREQ(failure.what(), gai_strerror(failure.code()));
    EXPECT_NE(failure.code(), 0);
  }
}

// A host out of descriptors cannot open the hosts file, and the resolver
// says no more than "System error": the failure names the cause. No
// descriptor is free, so no query can leave either.
TEST(ResolveHost, OutOfDescriptorsNamesTheCause) {
  if (!test::requirePrivateNetwork()) return;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Looked at once descriptors are back: UndefinedBehaviorSanitizer's checks
  // of a member call need one.
  std::exception_ptr thrown;
  try {
    resolveHost("agent.example.");
  } catch (...) {
    thrown = std::current_exception();
  }
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(thrown) << "resolved with no descriptor free";
  try {
    std::rethrow_exception(thrown);
  } catch (const AddressInfoFailure& failure) {
    EXPECT_EQ(failure.code(), EAI_SYSTEM);
    EXPECT_EQ(failure.what(), std::string(gai_strerror(EAI_SYSTEM)) + ": " + std::strerror(EMFILE));
  }
}

// A DNS server that never answers: a UDP socket on port 53 of a loopback
// address that only counts the queries it gets.
class SilentNameServer {
 public:
  explicit SilentNameServer(const char* address) : address_(address) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(53);
    inet_pton(AF_INET, address, &bound.sin_addr);
    if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
      close(socket_);
      socket_ = -1;
    }
  }
  ~SilentNameServer() {
    if (socket_ >= 0) close(socket_);
  }
  bool listening() const { return socket_ >= 0; }
  const std::string& address() const { return address_; }
  int queries() const {
    char datagram[512];
    int count = 0;
    while (recv(socket_, datagram, sizeof(datagram), MSG_DONTWAIT) > 0) ++count;
    return count;
  }

 private:
  std::string address_;
  int socket_ = -1;
};

// The resolver configuration of this thread's own mount namespace: a file of
// the test's bound over /etc/resolv.conf, rewritten in place.
class ResolverConfiguration {
 public:
  // Undone, so that a later test of this process can bind its own files.
  ~ResolverConfiguration() {
    if (hostsHidden_) umount2("/etc/hosts", MNT_DETACH);
    if (bound_) umount2("/etc/resolv.conf", MNT_DETACH);
  }
  bool setUp(std::string& why) {
    if (file_.path().empty()) return (why = "mkstemp failed", false);
    // Private first, so the mount below never reaches the host's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return (why = "cannot make a mount namespace here", false);
    }
    if (mount(file_.path().c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return (why = "cannot bind a file over /etc/resolv.conf", false);
    }
    bound_ = true;
    return true;
  }
  void write(const std::string& text) const { file_.write(text); }
  // A file of the test's holding lines over /etc/hosts, where the machine
  // has one.
  bool hideHosts(const std::string& lines = "") {
    if (access("/etc/hosts", F_OK) != 0) return true;
    noHosts_.write(lines);
    hostsHidden_ = mount(noHosts_.path().c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    return hostsHidden_;
  }

 private:
  test::TempFile file_, noHosts_;
  bool bound_ = false, hostsHidden_ = false;
};

// Lookups with the test's own resolver configuration.
class ResolveHostOwnResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failed already; the skip keeps the body from running.
    if (!test::requirePrivateNetwork()) GTEST_SKIP();
    if (getuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    std::string why;
    if (!configuration.setUp(why)) GTEST_SKIP() << why;
  }
  ResolverConfiguration configuration;
};

// A name server that never answers costs a lookup about a second, not the
// resolver's default ten, so the sensor's thread can stop soon after; each
// lookup reads the resolver configuration as it then is.
TEST_F(ResolveHostOwnResolver, SilentNameServerFailsWithinSecondsAndNewConfigurationApplies) {
  const SilentNameServer first("127.0.0.1"), second("127.0.0.2");
  ASSERT_TRUE(first.listening() && second.listening()) << "port 53 of loopback is taken";
  for (const SilentNameServer* server : {&first, &second}) {
    configuration.write("nameserver " + server->address() + "\n");
    const auto start = std::chrono::steady_clock::now();
    // Fully qualified, so no search domain adds lookups.
    EXPECT_THROW(resolveHost("agent.example."), AddressInfoFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(server->queries(), 1) << server->address();
  }
}

// "localhost" is loopback even where /etc/hosts does not say so, and no name
// server hears of it.
TEST_F(ResolveHostOwnResolver, LocalhostAsksNoNameServer) {
  // Not 127.0.0.1 or .2: the test above binds those, perhaps at the same time.
  const SilentNameServer server("127.0.0.3");
  ASSERT_TRUE(server.listening()) << "port 53 of loopback is taken";
  configuration.write("nameserver 127.0.0.3\n");
  ASSERT_TRUE(configuration.hideHosts());
  AddressList list = resolveHost("localhost");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(addressToString(list->ai_addr), "127.0.0.1");
  EXPECT_EQ(server.queries(), 0);
}

// Only "localhost" itself, in any case and with one trailing dot, is taken
// for loopback; a name that merely resembles it is looked up as usual, here
// in a hosts file without a localhost line.
TEST_F(ResolveHostOwnResolver, OnlyTheNameLocalhostIsLoopback) {
  const SilentNameServer server("127.0.0.4");
  ASSERT_TRUE(server.listening()) << "port 53 of loopback is taken";
  configuration.write("nameserver 127.0.0.4\n");
  ASSERT_TRUE(configuration.hideHosts("127.0.0.9 localhos localhos. localhostx xlocalhost\n"));
  const auto resolved = [](const char* host) -> std::string {
    try {
      return addressToString(resolveHost(host)->ai_addr);
    } catch (const AddressInfoFailure&) {
      return "none";
    }
  };
  const struct {
    const char* host;
    const char* address;
  } cases[] = {
      {"LOCALHOST", "127.0.0.1"}, {"LocalHost.", "127.0.0.1"}, {"localhost.", "127.0.0.1"},
      {"localhos", "127.0.0.9"},  {"localhos.", "127.0.0.9"},  {"localhostx", "127.0.0.9"},
      {"xlocalhost", "127.0.0.9"}, {"localhost..", "none"},    {"..localhost", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.host), c.address) << c.host;
  EXPECT_EQ(server.queries(), 0);
}

// IPv4 and IPv6 addresses are written numerically; other families give "".
TEST(AddressToString, WritesInetFamiliesOnly) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.213.0.1", &v4.sin_addr);
  EXPECT_EQ(addressToString(reinterpret_cast<sockaddr*>(&v4)), "10.213.0.1");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  EXPECT_EQ(addressToString(reinterpret_cast<sockaddr*>(&v6)), "fe80::1");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(addressToString(reinterpret_cast<sockaddr*>(&local)), "");
  EXPECT_EQ(addressToString(nullptr), "");
}

}  // namespace
}  // namespace vostrel
