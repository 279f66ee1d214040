// The installer's settings: which properties become which keys, which values it refuses, and the
// data that carries them to the step that writes the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/config/edit.h"
#include "platform/sys/files/file.h"
#include "setup/action_data.h"
#include "setup/install_settings.h"

namespace brindle::platform::config {

// A failure shows a change as the line that sets it.
void PrintTo(const SettingChange& change, std::ostream* out) { *out << change.key << " = " << change.value; }

}  // namespace brindle::platform::config

namespace brindle::setup {
namespace {

using Properties = std::map<std::string, std::string, std::less<>>;
using platform::config::SettingChange;

TEST(SetupInstallSettings, GivenPropertiesBecomeTheirKeysAndEmptyOnesChangeNothing) {
  const auto changes = SettingChangesFromProperties({{"MEMO", "测试 PC"},
                                                     {"MCADDR", "https://mc.example.com/"},
                                                     {"MCSECRET", "a\"b#c;d"},
                                                     {"MCAPI", ""},
                                                     {"HTTPPORT", "9000"},
                                                     {"RESETFROM", "10.0.0.5, fd00::/8"},
                                                     {"HTTPADDR", "127.0.0.1"},
                                                     {"INSTALLDIR", "C:\\x\\"}});
  ASSERT_TRUE(changes.has_value()) << changes.error().message;
  const std::vector<SettingChange> expected = {{"mcaddr", "https://mc.example.com/"},
                                               {"mcsecret", "a\"b#c;d"},
                                               {"memo", "测试 PC"},
                                               {"HttpPort", "9000"},
                                               {"HTTPAddr", "127.0.0.1"},
                                               {"reset_from", "10.0.0.5, fd00::/8"}};
  EXPECT_EQ(*changes, expected);
  EXPECT_EQ(SettingChangesFromProperties({}).value_or(std::vector<SettingChange>{{"x", "y"}}).size(), 0u);
}

TEST(SetupInstallSettings, RefusesWhatTheFileCannotCarryNamingThePropertyButNeverTheValue) {
  constexpr const char* kNotAnAddress = "HTTPADDR 须为 IPv4 或 IPv6 地址，不带端口和方括号";
  const struct {
    const char* property;
    const char* value;
    const char* error;
  } cases[] = {
      {"HTTPPORT", "80a", "HTTPPORT 须为 0 到 65535 之间的端口号"},
      {"HTTPPORT", "65536", "HTTPPORT 须为 0 到 65535 之间的端口号"},
      {"HTTPPORT", "-1", "HTTPPORT 须为 0 到 65535 之间的端口号"},
      {"HTTPPORT", "+80", "HTTPPORT 须为 0 到 65535 之间的端口号"},
      {"MCSECRET", "secret\nmcaddr = x", "MCSECRET"},
      {"MCSECRET", "\"secret", "MCSECRET"},
      {"MEMO", "${USERNAME}", "MEMO"},
      {"HTTPADDR", "localhost", kNotAnAddress},
      {"HTTPADDR", "[::1]", kNotAnAddress},
      {"HTTPADDR", "127.0.0.1:8080", kNotAnAddress},
      {"HTTPADDR", "10.0.0.0/8", kNotAnAddress},
      {"HTTPADDR", "127.000.0.1", kNotAnAddress},
      {"HTTPADDR", "fe80::1%eth0", kNotAnAddress},
      {"HTTPADDR", " 127.0.0.1", kNotAnAddress},
  };
  for (const auto& c : cases) {
    const auto changes = SettingChangesFromProperties({{c.property, c.value}, {"MCAPI", "acl"}});
    ASSERT_FALSE(changes.has_value()) << c.property << "=" << c.value;
    EXPECT_NE(changes.error().message.find(c.error), std::string::npos) << changes.error().message;
    EXPECT_EQ(changes.error().message.find(c.value), std::string::npos) << changes.error().message;
  }
}

TEST(SetupInstallSettings, RefusesAResetListWithAnEntryThatIsNeitherAddressNorBlockNamingTheEntry) {
  const struct {
    const char* value;
    const char* entry;
  } cases[] = {
      {"10.0.0.5, mc.example.com", "mc.example.com"}, {"10.0.0.0/33", "10.0.0.0/33"}, {"fd00::/129", "fd00::/129"},
      {"10.0.0.5;10.0.0.6", "10.0.0.5;10.0.0.6"},     {"10.0.0.5,,10.0.0.6", ""},     {"*", "*"},
      {"10.0.0.5 10.0.0.6", "10.0.0.5 10.0.0.6"},
  };
  for (const auto& c : cases) {
    const auto changes = SettingChangesFromProperties({{"RESETFROM", c.value}, {"MCAPI", "acl"}});
    ASSERT_FALSE(changes.has_value()) << c.value;
    EXPECT_EQ(changes.error().message,
              std::string("RESETFROM 须为逗号分隔的 IP 地址或地址段：“") + c.entry + "”既不是 IP 地址，也不是地址段");
  }
}

TEST(SetupInstallSettings, TakesEveryGoodValueAsItIsGiven) {
  const struct {
    const char* property;
    const char* key;
    const char* value;
  } cases[] = {
      {"HTTPPORT", "HttpPort", "0"},
      {"HTTPPORT", "HttpPort", "8080"},
      {"HTTPPORT", "HttpPort", "65535"},
      {"HTTPADDR", "HTTPAddr", "127.0.0.1"},
      {"HTTPADDR", "HTTPAddr", "0.0.0.0"},
      {"HTTPADDR", "HTTPAddr", "::1"},
      {"HTTPADDR", "HTTPAddr", "fd00::1:2"},
      {"HTTPADDR", "HTTPAddr", "::ffff:192.168.0.1"},
      {"RESETFROM", "reset_from", "10.0.0.5"},
      {"RESETFROM", "reset_from", "10.0.0.5,10.1.0.0/16"},
      {"RESETFROM", "reset_from", "10.0.0.5, 10.1.0.0/16,\tfd00::/8"},
      {"RESETFROM", "reset_from", "::1, 0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    const auto changes = SettingChangesFromProperties({{c.property, c.value}});
    ASSERT_TRUE(changes.has_value()) << c.property << "=" << c.value << ": " << changes.error().message;
    EXPECT_EQ(*changes, (std::vector<SettingChange>{{c.key, c.value}})) << c.property << "=" << c.value;
  }
}

TEST(SetupInstallSettings, TheTaskSurvivesAnyBytesAndDamagedDataIsRefused) {
  const SettingsTask task{R"(C:\Program Files\布林德\conf\app.conf)",
                          {{"mcsecret", "x\ny=z\n\r\t\"'#;=%"}, {"memo", ""}, {"HttpPort", "1"}}};
  const auto decoded = DecodeSettingsTask(EncodeSettingsTask(task));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->conf_path, task.conf_path);
  EXPECT_EQ(decoded->changes, task.changes);
  // The secret does not stand in the data as it is.
  EXPECT_EQ(EncodeSettingsTask(task).find("x\ny=z"), std::string::npos);

  for (const char* damaged : {"", "memo=6162", "conf=6", "conf=zz", "conf=61\n=62", "conf=61\nmemo"}) {
    const auto refused = DecodeSettingsTask(damaged);
    ASSERT_FALSE(refused.has_value()) << damaged;
    EXPECT_EQ(refused.error().message, "安装程序传给安装步骤的设置数据已损坏") << damaged;
  }
  // The fields themselves, whatever step reads them.
  for (const char* damaged : {"conf=6", "conf=zz", "=62", "memo"}) {
    const auto refused = DecodeActionData(damaged);
    ASSERT_FALSE(refused.has_value()) << damaged;
    EXPECT_EQ(refused.error().message, "安装程序传给安装步骤的数据已损坏") << damaged;
  }
}

TEST(SetupInstallSettings, TheEmbeddedSampleIsTheRepositorysSampleAndReadable) {
#ifdef BRINDLE_SOURCE_DIR
  EXPECT_EQ(SampleConfiguration(),
            platform::sys::ReadFile(std::string(BRINDLE_SOURCE_DIR) + "/conf/app.conf").value_or("<unreadable>"));
#endif
  const auto sections =
      platform::config::ParseText(SampleConfiguration(), "", [](std::string_view) { return std::string(); });
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  const platform::config::Config config(*sections, platform::config::FileRunMode(*sections), true);
  EXPECT_EQ(config.String("mcaddr"), "https://mc.example.com/");
  EXPECT_EQ(config.String("HttpPort"), "8080");
  EXPECT_EQ(config.String("RunMode"), "prod");
}

#ifdef _WIN32
// Every LF in the text follows a CR, and no CR stands without its LF.
void ExpectCrLfOnly(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare LF at byte " << at;
  }
  EXPECT_EQ(std::ranges::count(text, '\r'), std::ranges::count(text, '\n'));
}

// The Windows installer writes the sample for Notepad, which on Windows 7 reads a file without a
// byte order mark in the ANSI code page: a UTF-8 byte order mark, then CRLF line ends only; and the
// installer's settings, written into it where conf\app.conf is missing, keep both.
TEST(SetupInstallSettings, TheWindowsSampleHasAByteOrderMarkAndCrLfAndKeepsThemThroughTheInstallersEdit) {
  const std::string_view sample = SampleConfiguration();
  EXPECT_TRUE(sample.starts_with("\xEF\xBB\xBF# Brindle ")) << sample.substr(0, 16);
  EXPECT_TRUE(sample.ends_with("\r\nRunMode = prod\r\n"));
  ExpectCrLfOnly(sample);

  const std::string missing = (std::filesystem::temp_directory_path() / "brindle-no-such-folder" / "app.conf").string();
  const std::vector<SettingChange> changes = {{"mcaddr", "https://mc.test/"}, {"memo", "前台 PC"}};
  const auto plan =
      platform::config::PlanEdit(missing, sample, changes, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->outcome.start, platform::config::EditOutcome::Start::kSampleForMissing);
  EXPECT_TRUE(plan->text.starts_with("\xEF\xBB\xBF# Brindle "));
  EXPECT_NE(plan->text.find("\r\nmcaddr = https://mc.test/\r\n"), std::string::npos);
  EXPECT_NE(plan->text.find("\r\nmemo = 前台 PC\r\n"), std::string::npos);
  ExpectCrLfOnly(plan->text);
}
#endif

}  // namespace
}  // namespace brindle::setup
