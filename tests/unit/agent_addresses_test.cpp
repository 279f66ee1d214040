/*
 * Checks how interface addresses become the address list kept in runtime/addr. SelectIPs filters
 * the addresses and turns the rest into dotted text, and WriteAddresses joins such texts with a
 * port and stores the result below a root directory. The tests share no state, but the writes
 * within the second one build on each other.
 */
#include "agent/addresses.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sys/files/file.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

using platform::sys::InterfaceAddress;
using test::TempDir;

TEST(SelectIPs, KeepsNonLoopbackIPv4WithAPrefix) {
  const std::vector<InterfaceAddress> addresses = {
      {{127, 0, 0, 1}, 8},                                               // loopback
      {{192, 168, 1, 20}, 24},                                           // kept
      {{10, 0, 0, 5}, -1},                                               // no prefix
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64},      // IPv6
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 9}, 120},  // IPv4-mapped: kept
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}, 120},   // mapped loopback
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},           // ::1
      {{10, 0, 0, 6}, 8},                                                // kept, in order
  };
  EXPECT_EQ(SelectIPs(addresses), (std::vector<std::string>{"192.168.1.20", "172.16.0.9", "10.0.0.6"}));
  EXPECT_TRUE(SelectIPs({}).empty());
}

TEST(WriteAddresses, WritesEntriesOnlyWhenThereAreSome) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime");
  WriteAddresses(dir / "", "8080", {"192.168.1.20", "10.0.0.5"});
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""),
            "http://192.168.1.20:8080,http://10.0.0.5:8080");
  // An empty port still leaves the colon after the address.
  WriteAddresses(dir / "", "", {"192.168.1.20"});
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""), "http://192.168.1.20:");
  // An empty list leaves the file alone, so the text expected here is what the previous call
  // stored.
  WriteAddresses(dir / "", "8080", {});
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""), "http://192.168.1.20:");
}

}  // namespace
}  // namespace brindle::agent
