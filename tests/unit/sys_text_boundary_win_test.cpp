// The Windows boundary speaks UTF-16 and hands UTF-8 inside, whatever the ANSI code page (936 on a
// Chinese PC, where the ANSI routines would give GBK bytes).
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "platform/sys/errors/windows_error.h"
#include "platform/sys/process/environment.h"
#include "platform/text/utf8.h"

namespace brindle::platform::sys {
namespace {

// The bamboo sign lies outside the 16-bit range, so it is a surrogate pair in UTF-16 and four
// bytes in UTF-8. The test then sets a long value, an empty one and none, in that order, on one
// variable.
TEST(SysEnvironment, ReadsValuesAsUtf8ThroughTheWideApi) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"BRINDLE_TEST_MEMO", L"竹影 测试 \U0001F38B"));
  EXPECT_EQ(EnvironmentValue("BRINDLE_TEST_MEMO"), std::optional<std::string>("竹影 测试 \xF0\x9F\x8E\x8B"));
  // 5000 UTF-16 units become 15000 bytes of UTF-8, so neither a small fixed buffer nor one sized
  // by the unit count would do.
  ASSERT_TRUE(SetEnvironmentVariableW(L"BRINDLE_TEST_MEMO", std::wstring(5000, L'竹').c_str()));
  std::string long_value;
  for (int i = 0; i < 5000; ++i) long_value += "竹";
  const auto long_read = EnvironmentValue("BRINDLE_TEST_MEMO");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole text.
  EXPECT_TRUE(long_read == long_value) << (long_read ? long_read->size() : 0) << " bytes read";
  ASSERT_TRUE(SetEnvironmentVariableW(L"BRINDLE_TEST_MEMO", L""));
  EXPECT_EQ(EnvironmentValue("BRINDLE_TEST_MEMO"), std::optional<std::string>(""));
  // A null value deletes the variable, which must read as nullopt and not as the empty string
  // above.
  ASSERT_TRUE(SetEnvironmentVariableW(L"BRINDLE_TEST_MEMO", nullptr));
  EXPECT_EQ(EnvironmentValue("BRINDLE_TEST_MEMO"), std::nullopt);
  EXPECT_EQ(EnvironmentValue("BRINDLE=TEST"), std::nullopt);
  EXPECT_EQ(EnvironmentValue(""), std::nullopt);
}

TEST(SysErrorText, WindowsErrorTextsAreUtf8) {
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL,
                         ERROR_ALREADY_EXISTS, WSAEADDRINUSE, WSAECONNREFUSED};
  for (const DWORD code : codes) {
    const std::string ours = ErrorCodeText(std::error_code(static_cast<int>(code), std::system_category()));
    EXPECT_EQ(ours, WindowsErrorMessage(code));
    EXPECT_TRUE(text::IsValidUtf8(ours)) << code;
    // Boost has its own system category, so its texts are checked separately from those of
    // std::error_code.
    const std::string boosts = boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
    EXPECT_TRUE(text::IsValidUtf8(boosts)) << code;
  }
}

// The system's text loses its full stop, the ideographic one of a Chinese system too, since our
// words may follow it; a code the system has no text for is named by its number.
TEST(SysErrorText, WindowsErrorTextsEndWithoutAFullStopAndUnknownCodesGiveTheirNumber) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL}) {
    const std::string text = WindowsErrorMessage(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_FALSE(text.ends_with(".") || text.ends_with("\xE3\x80\x82") || text.ends_with(" ") || text.ends_with("\n"))
        << code << ": " << text;
  }
  EXPECT_EQ(WindowsErrorMessage(0x2FFFFFFF), "Windows 错误 805306367");
  EXPECT_EQ(WindowsError(0x2FFFFFFF, "CreateService 失败").message, "CreateService 失败：Windows 错误 805306367");
}

}  // namespace
}  // namespace brindle::platform::sys
