/*
 * Checks the values an agent identifies itself by: hardware addresses as text, random strings, the
 * machine code and the token kept in runtime/token. Hardware addresses come through a source
 * function, so tests pass fixed lists or a failure in place of the real interfaces. Random results
 * are checked by their form and by two draws differing, not by value. The token tests depend on
 * call order, since each TokenStep sees the file the step before left behind.
 */
#include "agent/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/sys/files/file.h"
#include "platform/text/ascii.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

using test::TempDir;

// Empty text passes, as all_of holds for an empty range, so callers check the length themselves.
bool IsLowerHex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return platform::text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); });
}
bool IsToken(std::string_view text) { return text.size() == 32 && IsLowerHex(text); }

// "xx:xx:...": pairs of lowercase hex digits joined by colons.
bool IsHardwareAddressText(std::string_view text) {
  // n pairs take 3n - 1 characters, so the remainder must be 2: six bytes give 17, and 17 % 3 is
  // 2. Empty text fails here, and the last pair is sure to be whole in the loop below.
  if (text.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The last pair has no colon after it; the bound check keeps the index inside the text there.
    if (!IsLowerHex(text.substr(i, 2)) || (i + 2 < text.size() && text[i + 2] != ':')) return false;
  }
  return true;
}

TEST(HardwareAddressText, LowercaseHexPairsJoinedByColons) {
  EXPECT_EQ(HardwareAddressText({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(HardwareAddressText({0xAA}), "aa");
}

using HardwareList = std::vector<std::vector<std::uint8_t>>;

// A source that lists the given addresses, as the system would.
HardwareAddressSource Listing(HardwareList addresses) {
  // The function owns the list and returns a copy on each call, so it can outlive the argument and
  // be called again.
  return [addresses = std::move(addresses)]() -> std::expected<HardwareList, platform::Error> { return addresses; };
}

TEST(GetMacAddrs, ShowsTheListedAddressesInOrderWithoutEmptyOrAllZeroOnes) {
  struct Case {
    std::string name;
    HardwareList listed;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"one Ethernet address", {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, {"00:1a:2b:3c:4d:5e"}},
      {"order kept, all-zero left out",
       {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {0, 0, 0, 0, 0, 0}, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
       {"aa:bb:cc:dd:ee:ff", "02:42:ac:11:00:02"}},
      {"no bytes left out", {{}, {0x01}}, {"01"}},
      {"zeros with one set bit kept", {{0, 0, 0, 0, 0, 1}}, {"00:00:00:00:00:01"}},
      {"a long link-layer address",
       {{0x80, 0, 0x02, 0x08, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xc9, 0x03, 0, 0x0a, 0x1b, 0x2c}},
       {"80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c"}},
      {"only all-zero ones", {{0, 0, 0, 0, 0, 0}, {0, 0}}, {}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::vector<std::string> shown = GetMacAddrs(Listing(c.listed));
    // The capture ends before any other check, so a failure message from the test itself cannot
    // end up in the captured text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(GetMacAddrs, FailureToListIsPrintedAndGivesNone) {
  testing::internal::CaptureStdout();
  const std::vector<std::string> shown = GetMacAddrs([]() -> std::expected<HardwareList, platform::Error> {
    return std::unexpected(platform::Error{"getifaddrs: nope"});
  });
  // The error text follows the fixed prefix, with no newline at the end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fail to get net interfaces: getifaddrs: nope");
  EXPECT_TRUE(shown.empty());
}

// The same rules over this machine's own interfaces, whatever they are.
TEST(GetMacAddrs, ListsNoAllZeroAddress) {
  const std::vector<std::string> addresses = GetMacAddrs();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no interface with a hardware address";
  for (const auto& text : addresses) {
    EXPECT_TRUE(IsHardwareAddressText(text)) << text;
    // An all-zero address consists of "0" and ":" alone, so one other character proves that some
    // byte is set.
    EXPECT_TRUE(text.find_first_not_of("0:") != std::string::npos) << text;
  }
}

TEST(RandomString, DrawsFromTheAlphabet) {
  // A given character is missing with a chance of (61/62)^2000, about 8e-15, or roughly 5e-13 over
  // all 62.
  const std::string text = RandomString(2000);
  ASSERT_EQ(text.size(), 2000u);
  EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return platform::text::IsAsciiAlnum(c); }));
  // 2000 draws from 62 characters leave none out with overwhelming likelihood.
  EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 62u);
  EXPECT_NE(RandomString(32), RandomString(32));
  EXPECT_EQ(RandomString(0), "");

  // The length counts characters, not bytes: the bamboo sign takes three bytes in UTF-8, so 50
  // characters fill between 50 and 150 bytes.
  const std::string bamboo = RandomString(50, U"竹x");
  std::size_t characters = 0;
  bool only_drawn = true;
  for (std::size_t i = 0; i < bamboo.size(); ++characters) {
    const bool is_bamboo = bamboo.compare(i, 3, "竹") == 0;
    only_drawn = only_drawn && (is_bamboo || bamboo[i] == 'x');
    // A byte that belongs to neither character also moves on by one, so the loop ends even on
    // wrong output and only_drawn reports it.
    i += is_bamboo ? 3 : 1;
  }
  EXPECT_EQ(characters, 50u);
  EXPECT_TRUE(only_drawn) << bamboo;
}

TEST(GetMachineCode, IsAFreshDigestEachTime) {
  const std::string first = GetMachineCode();
  EXPECT_TRUE(IsToken(first)) << first;
  // The code is not a stable property of the machine: a second call gives another one.
  EXPECT_NE(first, GetMachineCode());
}

TEST(TokenStep, MakesTheTokenOnceAndThenReusesTheFileAsItIs) {
  TempDir dir;
  const std::string root = dir / "";
  const std::string made = TokenStep(root);
  EXPECT_TRUE(IsToken(made)) << made;
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/token").value_or(""), made);
  EXPECT_EQ(TokenStep(root), made);

  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir / "runtime/token", "edited-token\n").has_value());
  EXPECT_EQ(TokenStep(root), "edited-token\n");  // no trimming

  // An empty file counts as no token, so a new one is made and stored.
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir / "runtime/token", "").has_value());
  const std::string remade = TokenStep(root);
  EXPECT_EQ(remade.size(), 32u);
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/token").value_or(""), remade);
}

TEST(TokenStep, UnwritableRuntimeStillGivesATokenForThisRun) {
  TempDir dir;
  // A plain file where the directory belongs makes storing runtime/token impossible. The temporary
  // stream closes at the end of this statement, so the file is there before TokenStep runs.
  std::ofstream(dir.path() / "runtime") << "a plain file";
  const std::string token = TokenStep(dir / "");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(TokenStep(dir / ""), token);  // nothing was kept, so the next start makes another
}

}  // namespace
}  // namespace brindle::agent
