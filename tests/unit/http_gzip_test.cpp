#include "platform/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace brindle::platform::http {
namespace {

std::string Compress(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string output(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  return output;
}

TEST(HttpGunzip, RestoresWhatWasCompressed) {
  const std::string text = R"({"code":200,"msg":"","data":{"acl_key":"k","expire":3600}})";
  const std::string large(100000, 'x');  // takes several rounds of the output buffer
  for (const std::string& original : {text, large, std::string()}) {
    const auto inflated = Gunzip(Compress(original), 1 << 20);
    ASSERT_TRUE(inflated.has_value()) << inflated.error().message;
    EXPECT_EQ(*inflated, original);
  }
  const auto joined = Gunzip(Compress("first,") + Compress("second"), 1 << 20);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(*joined, "first,second");
}

TEST(HttpGunzip, FailsOnDamagedTruncatedOrOversizedData) {
  const std::string packed = Compress(std::string(5000, 'y'));
  std::string damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() - 6] ^= 0x55;  // the checksum too, whatever the middle byte did
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not gzip", "plain text"},
      {"truncated", packed.substr(0, packed.size() - 4)},
      {"damaged", damaged},
      {"trailing garbage", packed + "junk"},
      {"empty", ""},
  };
  for (const auto& [name, data] : cases) EXPECT_FALSE(Gunzip(data, 1 << 20).has_value()) << name;

  EXPECT_TRUE(Gunzip(packed, 5000).has_value());
  const auto oversized = Gunzip(packed, 4999);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message, "decoded body larger than 4999 bytes");
}

}  // namespace
}  // namespace brindle::platform::http
