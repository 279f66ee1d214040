#include <windows.h>
// bcrypt.h needs windows.h first.
#include <bcrypt.h>

#include <fmt/format.h>

#include "platform/sys/crypto/crypto.h"
#include "platform/text/hex.h"

namespace brindle::platform::sys {
namespace {

std::unexpected<Error> CngError(std::string_view step, NTSTATUS status) {
  return std::unexpected(
      Error{fmt::format("无法计算 MD5：{} 失败，状态码 {:#010x}", step, static_cast<unsigned long>(status))});
}

}  // namespace

std::expected<std::string, Error> Md5Hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return CngError("BCryptOpenAlgorithmProvider", status);
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[16];
  // The one-call BCryptHash needs Windows 10; this sequence runs everywhere.
  status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  const char* step = "BCryptCreateHash";
  if (BCRYPT_SUCCESS(status)) {
    // The input buffer is declared non-const but is only read.
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                            static_cast<ULONG>(bytes.size()), 0);
    step = "BCryptHashData";
    if (BCRYPT_SUCCESS(status)) {
      status = BCryptFinishHash(hash, digest, sizeof digest, 0);
      step = "BCryptFinishHash";
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return CngError(step, status);
  return text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace brindle::platform::sys
