// The installer's settings: which properties become which keys, which values it refuses, and the
// data that carries them to the step that writes the file.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/config/config.h"
#include "platform/sys/files/file.h"
#include "setup/install_settings.h"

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
                                                     {"INSTALLDIR", "C:\\x\\"}});
  ASSERT_TRUE(changes.has_value()) << changes.error().message;
  const std::vector<SettingChange> expected = {{"mcaddr", "https://mc.example.com/"},
                                               {"mcsecret", "a\"b#c;d"},
                                               {"memo", "测试 PC"},
                                               {"HttpPort", "9000"}};
  EXPECT_EQ(*changes, expected);
  EXPECT_EQ(SettingChangesFromProperties({}).value_or(std::vector<SettingChange>{{"x", "y"}}).size(), 0u);
}

TEST(SetupInstallSettings, RefusesWhatTheFileCannotCarryNamingThePropertyButNeverTheValue) {
  const struct {
    const char* property;
    const char* value;
    const char* error;
  } cases[] = {
      {"HTTPPORT", "80a", "HTTPPORT must be a port number from 0 to 65535"},
      {"HTTPPORT", "65536", "HTTPPORT must be a port number from 0 to 65535"},
      {"HTTPPORT", "-1", "HTTPPORT must be a port number from 0 to 65535"},
      {"HTTPPORT", "+80", "HTTPPORT must be a port number from 0 to 65535"},
      {"MCSECRET", "secret\nmcaddr = x", "MCSECRET"},
      {"MCSECRET", "\"secret", "MCSECRET"},
      {"MEMO", "${USERNAME}", "MEMO"},
  };
  for (const auto& c : cases) {
    const auto changes = SettingChangesFromProperties({{c.property, c.value}, {"MCAPI", "acl"}});
    ASSERT_FALSE(changes.has_value()) << c.property << "=" << c.value;
    EXPECT_NE(changes.error().message.find(c.error), std::string::npos) << changes.error().message;
    EXPECT_EQ(changes.error().message.find(c.value), std::string::npos) << changes.error().message;
  }
  for (const char* port : {"0", "8080", "65535"}) {
    EXPECT_TRUE(SettingChangesFromProperties({{"HTTPPORT", port}}).has_value()) << port;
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
    EXPECT_FALSE(DecodeSettingsTask(damaged).has_value()) << damaged;
  }
}

TEST(SetupInstallSettings, TheEmbeddedSampleIsTheRepositorysSampleAndReadable) {
#ifdef BRINDLE_SOURCE_DIR
  EXPECT_EQ(SampleConfiguration(),
            platform::sys::ReadFile(std::string(BRINDLE_SOURCE_DIR) + "/conf/app.conf").value_or("<unreadable>"));
#else
  // The Windows build's copy of the test has no source tree beside it.
  EXPECT_TRUE(SampleConfiguration().starts_with("# Brindle's configuration."));
#endif
  const auto sections =
      platform::config::ParseText(SampleConfiguration(), "", [](std::string_view) { return std::string(); });
  EXPECT_TRUE(sections.has_value());
}

}  // namespace
}  // namespace brindle::setup
