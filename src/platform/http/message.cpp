#include "platform/http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.h"

namespace brindle::platform::http {

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  const auto found =
      std::ranges::find_if(headers, [&](const Header& header) { return text::EqualsIgnoringCase(header.name, name); });
  return found == headers.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> DeclaredLength(const std::vector<Header>& headers) {
  if (FindHeader(headers, "Transfer-Encoding") != nullptr) return std::nullopt;
  const Header* length = FindHeader(headers, "Content-Length");
  if (length == nullptr) return std::nullopt;
  const std::string_view digits = text::Trim(length->value, text::kSpaceAndTab);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Error DeadlineError(std::chrono::milliseconds deadline, ErrorKind kind) {
  const auto ms = deadline.count();
  return Error{ms % 1000 == 0 ? fmt::format("请求超时（{} 秒内未完成）", ms / 1000)
                              : fmt::format("请求超时（{} 毫秒内未完成）", ms),
               kind};
}

}  // namespace brindle::platform::http
