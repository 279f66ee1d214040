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
  std::string bad_checksum = packed;
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  // zlib's own text names what it found wrong, in words that depend on where the damage lies (none
  // checked for the damaged middle); an input that ends early is ours to name.
  const struct {
    std::string name;
    std::string data;
    std::string message;  // empty: any
  } cases[] = {
      {"not gzip", "plain text", "无法解压 gzip 正文：incorrect header check"},
      {"truncated", packed.substr(0, packed.size() - 4), "gzip 正文不完整（数据提前结束）"},
      {"damaged", damaged, ""},
      {"bad checksum", bad_checksum, "无法解压 gzip 正文：incorrect data check"},
      {"trailing garbage", packed + "junk", "无法解压 gzip 正文：incorrect header check"},
      {"empty", "", "gzip 正文不完整（数据提前结束）"},
  };
  for (const auto& c : cases) {
    const auto inflated = Gunzip(c.data, 1 << 20);
    ASSERT_FALSE(inflated.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(inflated.error().message, c.message) << c.name;
    }
  }

  EXPECT_TRUE(Gunzip(packed, 5000).has_value());
  const auto oversized = Gunzip(packed, 4999);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message, "应答正文超过 4999 字节");
}

}  // namespace
}  // namespace brindle::platform::http
