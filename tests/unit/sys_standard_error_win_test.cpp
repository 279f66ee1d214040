// Standard error on Windows: a console gets the text as UTF-16, whatever its code page (936 on a
// Chinese PC); a pipe or a file gets the UTF-8 bytes unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/sys/errors/windows_error.h"
#include "platform/sys/process/standard_error_win.h"

namespace brindle::platform::sys {
namespace {

const std::string kText = "竹影 访问控制：第一行\n第二行 \xF0\x9F\x8E\x8B\n";

std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

TEST(StandardErrorRoute, APipeAndAFileGetTheBytesUnchanged) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  EXPECT_EQ(TextRouteOf(write_end), TextRoute::kBytes);
  EXPECT_TRUE(WriteText(write_end, kText));
  CloseHandle(write_end);
  EXPECT_EQ(ReadAll(read_end), kText);
  CloseHandle(read_end);

  wchar_t folder[MAX_PATH];
  wchar_t name[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  ASSERT_NE(GetTempFileNameW(folder, L"brd", 0, name), 0u);
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TextRouteOf(file), TextRoute::kBytes);
  EXPECT_TRUE(WriteText(file, kText));
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(ReadAll(file), kText);
  CloseHandle(file);

  EXPECT_FALSE(WriteText(INVALID_HANDLE_VALUE, kText));
  EXPECT_FALSE(WriteText(nullptr, kText));
}

// The characters of the first `cells` cells of a screen buffer's first two rows.
std::wstring Rows(HANDLE buffer, SHORT cells) {
  std::wstring shown;
  for (SHORT row = 0; row < 2; ++row) {
    std::wstring line(static_cast<std::size_t>(cells), L'\0');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(buffer, line.data(), static_cast<DWORD>(cells), COORD{0, row}, &read);
    line.resize(read);
    shown += line + L"|";
  }
  return shown;
}

HANDLE NewScreenBuffer() {
  return CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   CONSOLE_TEXTMODE_BUFFER, nullptr);
}

// Needs a console: Windows gives one to a console program, Wine only to one started in a terminal
// (the Wine tests run this one so, and leave it out where they cannot).
TEST(StandardErrorConsole, AConsoleInCodePage936ShowsTheTextAsWritten) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE) << "no console: " << WindowsErrorMessage(GetLastError());
  EXPECT_EQ(TextRouteOf(console), TextRoute::kConsole);
  CloseHandle(console);

  const UINT code_page = GetConsoleOutputCP();
  ASSERT_TRUE(SetConsoleOutputCP(936));
  const HANDLE ours = NewScreenBuffer();
  const HANDLE expected = NewScreenBuffer();
  const HANDLE bytes = NewScreenBuffer();
  ASSERT_NE(ours, INVALID_HANDLE_VALUE);
  ASSERT_NE(expected, INVALID_HANDLE_VALUE);
  ASSERT_NE(bytes, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TextRouteOf(ours), TextRoute::kConsole);

  EXPECT_TRUE(WriteText(ours, kText));
  const std::wstring wide = WideFromUtf8(kText);
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleW(expected, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr));
  // The UTF-8 bytes themselves the console reads in its code page, garbled: the check can tell.
  ASSERT_TRUE(::WriteFile(bytes, kText.data(), static_cast<DWORD>(kText.size()), &written, nullptr));

  EXPECT_EQ(Rows(ours, 30), Rows(expected, 30));
  EXPECT_NE(Rows(bytes, 30), Rows(expected, 30));
  EXPECT_EQ(Rows(expected, 30).substr(0, 5), L"竹影 访问");

  CloseHandle(ours);
  CloseHandle(expected);
  CloseHandle(bytes);
  SetConsoleOutputCP(code_page);
}

}  // namespace
}  // namespace brindle::platform::sys
