// Taking over a Brindle service installed from the zip package: which services are a zip install's,
// the data that carries the old service to the deferred and rollback steps, and the files carried
// into the installation folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"
#include "setup/zip_install.h"
#include "temp_dir.h"

namespace brindle::setup {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Paths compared element by element: the routines join with the platform's separator.
fs::path Normal(const std::string& utf8) { return platform::sys::PathFromUtf8(utf8).value().lexically_normal(); }
std::vector<fs::path> Normal(const std::vector<std::string>& utf8) {
  std::vector<fs::path> paths;
  for (const std::string& path : utf8) paths.push_back(Normal(path));
  return paths;
}

TEST(SetupZipInstall, OnlyABrindleExeRunWithTheServiceWordIsAZipInstall) {
  const struct {
    const char* command_line;
    std::optional<std::string> folder;
  } cases[] = {
      {R"("C:\Brindle-zip\brindle.exe" service)", R"(C:\Brindle-zip\)"},
      {R"("C:\Program Files\Brindle\brindle.exe" service)", R"(C:\Program Files\Brindle\)"},
      {R"("C:\竹影 访问\BRINDLE.EXE"  service )", R"(C:\竹影 访问\)"},
      {R"(C:\Brindle\brindle.exe service)", R"(C:\Brindle\)"},
      {R"(C:\windows\system32\notepad.exe)", std::nullopt},
      {R"("C:\Brindle\brindle.exe")", std::nullopt},
      {R"("C:\Brindle\brindle.exe" service extra)", std::nullopt},
      {R"("C:\Brindle\brindle.exe" Service)", std::nullopt},
      {R"("C:\Brindle\not-brindle.exe" service)", std::nullopt},
      {R"("C:\Brindle\brindle.exe"service)", std::nullopt},
      {R"("C:\Brindle\brindle.exe service)", std::nullopt},
      {R"(brindle.exe service)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ZipInstallFolder(c.command_line), c.folder) << c.command_line;
}

TEST(SetupZipInstall, TheTakeOverSurvivesItsDataAndDamagedDataIsRefused) {
  const TakeOverTask task{
      .service = {.name = "Brindle",
                  .display_name = "Oakmere Brindle.",
                  .description = "青岚竹影访问控制小工具",
                  .command_line = R"("C:\Brindle-zip\brindle.exe" service)",
                  .account = "LocalSystem",
                  .type = 0x10,
                  .start_type = 2,
                  .error_control = 0,
                  .running = true},
      .zip_folder = R"(C:\Brindle-zip\)",
      .install_folder = "C:\\Program Files\\Brindle\\\n=x",
  };
  const auto decoded = DecodeTakeOverTask(EncodeTakeOverTask(task));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const ServiceRecord& service = decoded->service;
  EXPECT_EQ(service.name, task.service.name);
  EXPECT_EQ(service.display_name, task.service.display_name);
  EXPECT_EQ(service.description, task.service.description);
  EXPECT_EQ(service.command_line, task.service.command_line);
  EXPECT_EQ(service.account, task.service.account);
  EXPECT_EQ(service.type, 0x10u);
  EXPECT_EQ(service.start_type, 2u);
  EXPECT_EQ(service.error_control, 0u);
  EXPECT_TRUE(service.running);
  EXPECT_EQ(decoded->zip_folder, task.zip_folder);
  EXPECT_EQ(decoded->install_folder, task.install_folder);

  const std::string good = EncodeTakeOverTask(task);
  const std::string damaged[] = {
      "",
      good.substr(0, good.rfind('\n')),                        // a field missing
      good + "\nzz",                                           // a line without a value
      good.substr(0, good.find('=') + 1) + "4" + good.substr(good.find('=') + 1),  // odd hex
      "name=42\ntype=" + std::string("2d31"),                  // a negative number, fields missing
  };
  for (const std::string& data : damaged) {
    const auto refused = DecodeTakeOverTask(data);
    ASSERT_FALSE(refused.has_value()) << data;
    EXPECT_EQ(refused.error().message, "安装程序传给接管步骤的数据已损坏") << data;
  }
}

class CarryOver : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"zip/conf", "zip/runtime", "msi"}) fs::create_directories(dir_.path() / folder);
  }
  void Write(std::string_view relative, std::string_view text) {
    fs::create_directories(Normal(dir_ / relative).parent_path());
    ASSERT_TRUE(platform::sys::WriteFileAtomically(dir_ / relative, text).has_value()) << relative;
  }
  std::string Read(std::string_view relative) { return platform::sys::ReadFile(dir_ / relative).value_or("<none>"); }
  std::expected<std::vector<std::string>, platform::Error> Carry() {
    return CarryOverZipFiles(zip(), msi(), [this](const std::string& folder) -> std::expected<void, platform::Error> {
      secured.push_back(folder);
      // The folder is secured while it is still empty.
      EXPECT_TRUE(fs::is_empty(Normal(folder))) << folder;
      return {};
    });
  }
  std::string zip() const { return dir_ / "zip/"; }
  std::string msi() const { return dir_ / "msi/"; }

  TempDir dir_;
  std::vector<std::string> secured;
};

TEST_F(CarryOver, TokenAndSettingsGoIntoAFolderThatHasNone) {
  Write("zip/runtime/token", "0123456789abcdef0123456789abcdef");
  Write("zip/runtime/addr", "http://127.0.0.1:8080");
  Write("zip/conf/app.conf", "include extra.conf\nmemo = zip\n");
  Write("zip/conf/extra.conf", "mcapi = acl\n");
  EXPECT_EQ(Normal(SettingsFileToEdit(msi(), zip())), Normal(dir_ / "zip/conf/app.conf"));

  const auto carried = Carry();
  ASSERT_TRUE(carried.has_value()) << carried.error().message;
  EXPECT_EQ(Normal(*carried), Normal(std::vector<std::string>{"runtime/token", "conf/app.conf", "conf/extra.conf"}));
  EXPECT_EQ(Read("msi/runtime/token"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Read("msi/conf/app.conf"), "include extra.conf\nmemo = zip\n");
  EXPECT_EQ(Read("msi/conf/extra.conf"), "mcapi = acl\n");
  EXPECT_EQ(Read("msi/runtime/addr"), "<none>");  // rewritten at every start anyway
  EXPECT_EQ(Normal(secured), Normal(std::vector<std::string>{dir_ / "msi/conf"}));
  // The zip install's folder is left as it was.
  EXPECT_EQ(Read("zip/runtime/token"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Read("zip/conf/app.conf"), "include extra.conf\nmemo = zip\n");
  EXPECT_EQ(Normal(SettingsFileToEdit(msi(), zip())), Normal(dir_ / "msi/conf/app.conf"));
}

TEST_F(CarryOver, WhatTheFolderHasIsNeverReplaced) {
  Write("zip/runtime/token", "0123456789abcdef0123456789abcdef");
  Write("zip/conf/app.conf", "memo = zip\n");
  Write("zip/conf/extra.conf", "mcapi = zip\n");
  Write("msi/runtime/token", "fedcba9876543210fedcba9876543210");
  Write("msi/conf/app.conf", "memo = msi\n");
  EXPECT_EQ(Normal(SettingsFileToEdit(msi(), zip())), Normal(dir_ / "msi/conf/app.conf"));

  const auto carried = Carry();
  ASSERT_TRUE(carried.has_value()) << carried.error().message;
  EXPECT_TRUE(carried->empty());
  EXPECT_EQ(Read("msi/runtime/token"), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(Read("msi/conf/app.conf"), "memo = msi\n");
  EXPECT_EQ(Read("msi/conf/extra.conf"), "<none>");
  EXPECT_TRUE(secured.empty());
}

TEST_F(CarryOver, AZipInstallInTheInstallationFolderItselfCarriesNothing) {
  Write("msi/runtime/token", "fedcba9876543210fedcba9876543210");
  Write("msi/conf/app.conf", "memo = msi\n");
  const auto carried = CarryOverZipFiles(msi(), msi(), [](const std::string&) -> std::expected<void, platform::Error> {
    ADD_FAILURE() << "nothing is carried";
    return {};
  });
  ASSERT_TRUE(carried.has_value()) << carried.error().message;
  EXPECT_TRUE(carried->empty());
  EXPECT_EQ(Read("msi/runtime/token"), "fedcba9876543210fedcba9876543210");
}

TEST_F(CarryOver, AFolderThatCannotBeSecuredGetsNoSettings) {
  Write("zip/conf/app.conf", "mcsecret = s\n");
  const auto carried = CarryOverZipFiles(zip(), msi(), [](const std::string&) -> std::expected<void, platform::Error> {
    return std::unexpected(platform::Error{"no rights"});
  });
  ASSERT_FALSE(carried.has_value());
  EXPECT_EQ(carried.error().message, "no rights");
  EXPECT_EQ(Read("msi/conf/app.conf"), "<none>");
  // Without a zip install, the folder's own file is edited.
  EXPECT_EQ(Normal(SettingsFileToEdit(msi(), std::nullopt)), Normal(dir_ / "msi/conf/app.conf"));
}

}  // namespace
}  // namespace brindle::setup
