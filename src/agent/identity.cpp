#include "agent/identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/runtime_dir.h"
#include "agent/standard_output.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/temporary_file.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace brindle::agent {
namespace {

constexpr std::u32string_view kDefaultAlphabet = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string HardwareAddressText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    platform::text::AppendHexByte(text, static_cast<char>(bytes[i]), platform::text::HexCase::kLower);
  }
  return text;
}

std::vector<std::string> GetMacAddrs(const HardwareAddressSource& source) {
  auto addresses = source();
  if (!addresses) {
    PrintNotice(fmt::format("fail to get net interfaces: {}", addresses.error()));
    return {};
  }
  std::vector<std::string> texts;
  for (const auto& bytes : *addresses) {
    if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) continue;
    texts.push_back(HardwareAddressText(bytes));
  }
  return texts;
}

std::string RandomString(std::size_t n, std::u32string_view alphabet) {
  if (alphabet.empty()) alphabet = kDefaultAlphabet;
  std::string text;
  for (std::size_t i = 0; i < n; ++i)
    platform::text::AppendUtf8(text, alphabet[platform::sys::RandomBelow(alphabet.size())]);
  return text;
}

std::string GetMachineCode() {
  std::string seed = fmt::format("{}", fmt::join(GetMacAddrs(), ","));
  seed += RandomString(10);
  return platform::sys::Md5Hex(seed).value_or("");
}

std::string TokenStep(const std::string& root) {
  // A runtime folder that cannot be made shows as the token file that cannot be read or written.
  (void)CheckDir(JoinPath(root, kRuntimeFolder));
  const std::string path = JoinPath(root, kTokenFile);
  // A run killed while writing the token (a reset, a power loss) leaves its temporary file behind.
  platform::sys::RemoveAbandonedTemporaryFiles(path);
  std::string token = platform::sys::ReadFile(path).value_or("");
  if (token.empty()) {
    token = GetMachineCode();
    // A token that cannot be stored still serves this run; the next start makes a new one.
    (void)platform::sys::WriteFileAtomically(path, token, kRuntimeFileMode);
  }
  return token;
}

}  // namespace brindle::agent
