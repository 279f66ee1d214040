#include <openssl/evp.h>

#include "platform/sys/crypto/crypto.h"
#include "platform/text/hex.h"

namespace brindle::platform::sys {

std::expected<std::string, Error> Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::unexpected(Error{"md5: the digest is not available"});
  }
  return text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace brindle::platform::sys
