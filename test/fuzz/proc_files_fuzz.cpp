// The files the announce and the search read: a routing table gives no
// gateway or a well-formed IPv4 address; the scheduler line gives an id of
// 0 or above; a command line splits into elements that join back into it,
// and the announce written from them (with a cpuset line and a descriptor
// link) is JSON that says exactly those texts; ps output gives one element.

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_host_lookup.h"
#include "agent/process_info.h"
#include "fuzz_input.h"

namespace {

using vostrel::fuzz::FuzzInput;
using vostrel::fuzz::asParsed;
using vostrel::fuzz::require;


// The routing table is read through a path, as /proc/net/route is: a memory
// file keeps the disk out of it.
std::string gatewayOf(const std::string& table) {
  static const int fd = memfd_create("route", 0);
  require(fd >= 0, "memory file");
  require(ftruncate(fd, 0) == 0 && pwrite(fd, table.data(), table.size(), 0) == static_cast<ssize_t>(table.size()),
          "memory file written");
  return vostrel::readDefaultGateway("/proc/self/fd/" + std::to_string(fd));
}

void checkGateway(const std::string& table) {
  const std::string gateway = gatewayOf(table);
  if (gateway.empty()) return;
  in_addr address;
  char text[INET_ADDRSTRLEN];
  require(inet_pton(AF_INET, gateway.c_str(), &address) == 1 &&
              inet_ntop(AF_INET, &address, text, sizeof text) != nullptr && gateway == text,
          "gateway is a dotted quad");
}

void checkAnnounce(const std::string& cmdline, const std::string& cpuSet, const std::string& inode, int32_t pid) {
  const std::vector<std::string> args = vostrel::parseCmdline(cmdline);
  std::string joined;
  for (const std::string& arg : args) joined += arg + '\0';
  require(joined == cmdline || joined == cmdline + '\0', "command line elements join back");

  vostrel::DiscoveryRequest request;
  request.pid = pid;
  request.ownPid = 4711;
  request.cpuSet = cpuSet;
  request.fd = 7;
  request.inode = inode;
  request.args = args;
  std::string body;
  try {
    vostrel::writeDiscoveryBody(body, request);
  } catch (const std::runtime_error&) {
    require(args.empty() && body.empty(), "only an empty command line fails, leaving nothing");
    return;
  }
  const auto json = nlohmann::json::parse(body);
  require(json.at("pid") == pid && json.at("pidFromParentNS") == (pid != 4711 ? "true" : "false"), "pid");
  require(cpuSet.empty() ? !json.contains("cpuSetFileContent") : json.at("cpuSetFileContent") == asParsed(cpuSet),
          "cpuset");
  require(json.at("fd") == 7 && json.at("inode") == asParsed(inode), "descriptor");
  require(json.at("name") == asParsed(args.front()), "name");
  require(json.at("args").size() == args.size() - 1, "argument count");
  for (std::size_t i = 1; i < args.size(); ++i) require(json.at("args").at(i - 1) == asParsed(args[i]), "argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string schedLine = in.text();
  const int32_t pid = vostrel::parseParentNamespacePid(schedLine);
  require(pid >= 0, "scheduler id not negative");
  const std::string cpuSet = in.text();
  const std::string inode = in.text();
  const std::string cmdline = in.text();
  checkAnnounce(cmdline, cpuSet, inode, pid);
  try {
    require(vostrel::parsePsOutput("ps", cmdline).size() == 1, "ps gives one element");
  } catch (const std::runtime_error&) {
  }
  // The rest is the routing table.
  checkGateway(in.rest());
  return 0;
}
