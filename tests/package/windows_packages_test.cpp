// The operators' files of the Windows packages, in the zip that cpack makes from the Windows tree and
// in the MSI that the tree's build makes (msi-test/), each unpacked: the guides, the configuration
// and the browser policies, in the encodings that Notepad, regedit and Firefox read. And the page
// snippet, which the guides and README.md show as packaging/page-snippet.html has it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/operator_files.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kWindowsBuild = BRINDLE_WINDOWS_BUILD_DIR;
const fs::path kSource = BRINDLE_SOURCE_DIR;

// The policies each package carries, by their paths in it.
const std::vector<std::string> kPolicyFiles = {"policies/chrome.reg", "policies/edge.reg", "policies/firefox.reg",
                                               "policies/firefox/policies.json"};

class WindowsPackages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brindle-windows-packages-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "zip" / "unpacked");
    fs::create_directories(dir_ / "msi");

    // Unsigned, whatever the environment of whoever runs the tests says.
    const ProcessOptions unsigned_build{
        .working_directory = dir_.string(),
        .unset_environment = {"BRINDLE_SIGN_PFX", "BRINDLE_SIGN_PASSWORD", "BRINDLE_SIGN_TIMESTAMP_URL"}};
    const Completed made = RunToEnd({BRINDLE_CPACK, "-G", "ZIP", "--config",
                                     (kWindowsBuild / "CPackConfig.cmake").string(), "-B", (dir_ / "zip").string()},
                                    unsigned_build, 240s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string package = "brindle-" BRINDLE_VERSION "-windows-x64";
    const Completed unzipped =
        RunToEnd({BRINDLE_CMAKE, "-E", "tar", "xf", (dir_ / "zip" / (package + ".zip")).string()},
                 {.working_directory = (dir_ / "zip" / "unpacked").string()}, 120s);
    ASSERT_EQ(unzipped.status, 0) << unzipped.out << unzipped.err;
    zip_ = dir_ / "zip" / "unpacked" / package;

    // msiextract is part of msitools, which scripts/install-deps installs for the MSI's build.
    const fs::path msi = kWindowsBuild / "msi-test" / ("brindle-" BRINDLE_VERSION "-x64.msi");
    ASSERT_TRUE(fs::exists(msi)) << msi << ": build the Windows tree first (cmake --build --preset windows)";
    ASSERT_STRNE(BRINDLE_MSIEXTRACT, "") << "msiextract not found: scripts/install-deps installs msitools";
    const Completed extracted = RunToEnd({BRINDLE_MSIEXTRACT, "-C", (dir_ / "msi").string(), msi.string()}, {}, 120s);
    ASSERT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    msi_ = dir_ / "msi" / "Brindle";
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Package {
    const char* name;
    fs::path root;
  };
  static std::vector<Package> Packages() { return {{"zip", zip_}, {"MSI", msi_}}; }

  static inline fs::path dir_;
  static inline fs::path zip_;
  static inline fs::path msi_;
};

TEST_F(WindowsPackages, BothCarryTheGuidesAndTheSamePolicyFilesBesideTheProgram) {
  for (const auto& [name, root] : Packages()) {
    for (const std::string file : {"brindle.exe", "README.zh-CN.txt", "README.txt"}) {
      EXPECT_TRUE(fs::is_regular_file(root / file)) << name << ": " << file;
    }
    for (const std::string& file : kPolicyFiles) {
      EXPECT_TRUE(fs::is_regular_file(root / file)) << name << ": " << file;
      EXPECT_EQ(FirstDifference(ReadBytes(root / file), ReadBytes(zip_ / file)), "") << name << ": " << file;
    }
  }
  // The MSI writes conf\app.conf itself, from its embedded sample (the MsiWine tests read it).
  EXPECT_TRUE(fs::is_regular_file(zip_ / "conf" / "app.conf"));
  EXPECT_FALSE(fs::exists(msi_ / "conf"));
}

// Notepad on Windows 7 reads a file without a byte order mark in the ANSI code page (GBK) and
// shows LF-only files as one line.
TEST_F(WindowsPackages, TheTextFilesAreUtf8WithAByteOrderMarkAndCrLf) {
  for (const auto& [name, root] : Packages()) {
    for (const std::string file : {"README.zh-CN.txt", "README.txt"}) {
      const auto checked = CheckWindowsText(ReadBytes(root / file));
      EXPECT_TRUE(checked.has_value()) << name << ": " << file << ": " << checked.error();
    }
  }
  // The zip's configuration is the repository's sample in that form, and nothing else.
  const std::string sample = ReadBytes(kSource / "conf" / "app.conf");
  ASSERT_TRUE(CheckLinuxText(sample).has_value());
  EXPECT_EQ(FirstDifference(ReadBytes(zip_ / "conf" / "app.conf"), WindowsText(sample)), "");
}

TEST_F(WindowsPackages, TheGuidesAndReadmeShowThePageSnippetAsItStands) {
  const std::string snippet = ReadBytes(kSource / "packaging" / "page-snippet.html");
  ASSERT_NE(snippet.find("<script async src=\"http://127.0.0.1:8080/acl.js\""), std::string::npos) << snippet;
  // The guides in their Windows form, without the byte order mark that starts them.
  const std::string windows_snippet = WindowsText(snippet).substr(kUtf8ByteOrderMark.size());
  for (const auto& [name, root] : Packages()) {
    for (const std::string file : {"README.zh-CN.txt", "README.txt"}) {
      EXPECT_NE(ReadBytes(root / file).find(windows_snippet), std::string::npos) << name << ": " << file;
    }
  }
  EXPECT_NE(ReadBytes(kSource / "README.md").find("```html\n" + snippet + "```\n"), std::string::npos);
}

TEST_F(WindowsPackages, TheRegistryFilesParseAsRegeditReadsThemAndSetOnlyThePlaceholderOrigin) {
  const std::string origin(kPlaceholderOrigin);
  const struct {
    std::string file;
    RegistryKeys keys;
  } cases[] = {
      {"policies/chrome.reg",
       {{R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Google\Chrome\LoopbackNetworkAllowedForUrls)", {{"1", origin}}},
        {R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Google\Chrome\LocalNetworkAccessAllowedForUrls)", {{"1", origin}}}}},
      {"policies/edge.reg",
       {{R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Edge\LoopbackNetworkAllowedForUrls)", {{"1", origin}}},
        {R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Edge\LocalNetworkAccessAllowedForUrls)", {{"1", origin}}}}},
      {"policies/firefox.reg",
       {{R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess)", {{"Locked", "dword:00000001"}}},
        {R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess\SkipDomains)",
         {{"1", std::string(kPlaceholderHost)}}}}},
  };
  for (const auto& c : cases) {
    const std::string bytes = ReadBytes(zip_ / c.file);
    const auto keys = ParseRegistryFile(bytes);
    EXPECT_TRUE(keys.has_value()) << c.file << ": " << keys.error();
    if (keys) {
      EXPECT_EQ(*keys, c.keys) << c.file;
    }
    // Their comments are Chinese: the UTF-16 form, as the .reg files regedit writes.
    EXPECT_TRUE(bytes.starts_with("\xFF\xFE")) << c.file;
  }
}

TEST_F(WindowsPackages, FirefoxsPoliciesJsonHoldsThePlaceholderHostAndMatchesItsRegistryFile) {
  const std::string bytes = ReadBytes(zip_ / "policies/firefox/policies.json");
  // Plain ASCII, without a byte order mark that Firefox's reader would have to skip; CRLF for Notepad.
  for (const char c : bytes) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "not ASCII";
  const auto line_ends = CheckWindowsText(std::string(kUtf8ByteOrderMark) + bytes);
  EXPECT_TRUE(line_ends.has_value()) << line_ends.error();
  const auto policies = nlohmann::json::parse(bytes, nullptr, false);
  ASSERT_FALSE(policies.is_discarded()) << bytes;
  EXPECT_EQ(policies, nlohmann::json::parse(R"({"policies": {"LocalNetworkAccess": {
                        "SkipDomains": ["portal.example.com"], "Locked": true}}})"));

  const auto registry = ParseRegistryFile(ReadBytes(zip_ / "policies/firefox.reg"));
  ASSERT_TRUE(registry.has_value()) << registry.error();
  const auto skip =
      registry->find(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess\SkipDomains)");
  ASSERT_NE(skip, registry->end());
  std::vector<std::string> domains;
  for (const auto& [index, domain] : skip->second) domains.push_back(domain);
  EXPECT_EQ(nlohmann::json(domains), policies["policies"]["LocalNetworkAccess"]["SkipDomains"]);
}

#ifdef BRINDLE_FIREFOX
// The installed Firefox ESR's own policy schema (modules/policies/policies-schema.json in its
// browser/omni.ja) knows every member of the LocalNetworkAccess policy the file sets, with its type.
TEST_F(WindowsPackages, FirefoxsOwnPolicySchemaTakesThePoliciesJson) {
  const fs::path omni = fs::canonical(BRINDLE_FIREFOX).parent_path() / "browser" / "omni.ja";
  const fs::path out = dir_ / "omni";
  fs::create_directories(out);
  const Completed extracted =
      RunToEnd({BRINDLE_CMAKE, "-E", "tar", "xf", omni.string(), "modules/policies/policies-schema.json"},
               {.working_directory = out.string()}, 120s);
  ASSERT_EQ(extracted.status, 0) << omni << extracted.out << extracted.err;
  const auto schema = nlohmann::json::parse(ReadBytes(out / "modules/policies/policies-schema.json"), nullptr, false);
  ASSERT_FALSE(schema.is_discarded());
  const auto known = schema["properties"].value("LocalNetworkAccess", nlohmann::json::object());
  ASSERT_EQ(known.value("type", ""), "object") << "this Firefox has no LocalNetworkAccess policy";

  const auto policies = nlohmann::json::parse(ReadBytes(zip_ / "policies/firefox/policies.json"), nullptr, false);
  ASSERT_FALSE(policies.is_discarded());
  const auto& members = policies["policies"]["LocalNetworkAccess"];
  ASSERT_FALSE(members.empty());
  for (const auto& [member, value] : members.items()) {
    ASSERT_TRUE(known["properties"].contains(member)) << member << " is not in " << known.dump();
    const auto& type = known["properties"][member];
    if (type.value("type", "") == "boolean") {
      EXPECT_TRUE(value.is_boolean()) << member;
    } else if (type.value("type", "") == "array" && type["items"].value("type", "") == "string") {
      ASSERT_TRUE(value.is_array()) << member;
      for (const auto& item : value) EXPECT_TRUE(item.is_string()) << member;
    } else {
      ADD_FAILURE() << member << " is of a type this test does not check: " << type.dump();
    }
  }
}
#endif

}  // namespace
}  // namespace brindle::test
