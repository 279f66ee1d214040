#include <openssl/evp.h>

#include "platform/sys/crypto/crypto.h"
#include "platform/text/hex.h"

namespace brindle::platform::sys {

std::expected<std::string, Error> Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::unexpected(Error{"无法计算 MD5：OpenSSL 没有提供这个摘要算法"});
  }
  return text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace brindle::platform::sys
