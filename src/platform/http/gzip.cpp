#include "platform/http/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/http/body_room.h"

namespace brindle::platform::http {
namespace {

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

}  // namespace

std::expected<std::string, Error> Gunzip(std::string_view data, std::size_t max_bytes) {
  z_stream stream{};
  // 16 added to the window bits accepts the gzip wrapper only.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected(Error{"无法启动 gzip 解码器"});
  const std::unique_ptr<z_stream, InflateEnd> cleanup(&stream);

  std::string output;
  // The trailer holds the decoded size (modulo 4 GiB): room for it is set aside once.
  if (data.size() >= 18) {
    const auto byte = [&](std::size_t from_end) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(data[data.size() - from_end]));
    };
    const std::uint32_t stated = byte(4) | byte(3) << 8 | byte(2) << 16 | byte(1) << 24;
    ReserveStatedSize(output, stated, max_bytes);
  }
  std::array<unsigned char, 16384> chunk{};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  while (true) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      // zlib names the fault itself; without a message of its own, its text for the status does.
      return std::unexpected(Error{fmt::format("无法解压 gzip 正文：{}", stream.msg ? stream.msg : zError(status))});
    }
    const std::size_t produced = chunk.size() - stream.avail_out;
    if (auto room = CheckBodyCap(output.size(), produced, max_bytes); !room) return std::unexpected(room.error());
    ReserveToAppend(output, produced, max_bytes);
    output.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        output.shrink_to_fit();
        return output;
      }
      if (inflateReset(&stream) != Z_OK) return std::unexpected(Error{"无法重新启动 gzip 解码器"});
    } else if (status == Z_BUF_ERROR || (produced == 0 && stream.avail_in == 0)) {
      return std::unexpected(Error{"gzip 正文不完整（数据提前结束）"});
    }
  }
}

}  // namespace brindle::platform::http
