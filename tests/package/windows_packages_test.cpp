// The operators' files of the Windows packages, in the zip that cpack makes from the Windows tree and
// in the MSI that the tree's build makes (msi-test/), each unpacked: the guides, the configuration
// and the browser policies, in the encodings that Notepad, regedit and Firefox read; the page
// snippet, which the guides and README.md show as packaging/page-snippet.html has it; and the bill
// of materials, third-party notices and build information beside the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "package/bill_checks.h"
#include "package/operator_files.h"
#include "platform/version.h"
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
  // A failure here is only recorded: GoogleTest skips a suite whose set-up fails, and CTest
  // would count the skip as a pass.
  static void SetUpTestSuite() { setup_failure_ = MakeAndUnpack(); }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }

  // Makes the zip, unpacks it and the MSI; what went wrong, or nothing.
  static std::string MakeAndUnpack() {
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
    if (made.status != 0) return "cpack: " + made.out + made.err;
    const std::string package = "brindle-" + std::string(platform::kVersion) + "-windows-x64";
    zip_file_ = dir_ / "zip" / (package + ".zip");
    const Completed unzipped = RunToEnd({BRINDLE_CMAKE, "-E", "tar", "xf", zip_file_.string()},
                                        {.working_directory = (dir_ / "zip" / "unpacked").string()}, 120s);
    if (unzipped.status != 0) return "unzipping: " + unzipped.out + unzipped.err;
    zip_ = dir_ / "zip" / "unpacked" / package;

    // msiextract is part of msitools, which scripts/install-deps installs for the MSI's build.
    const fs::path msi = kWindowsBuild / "msi-test" / ("brindle-" + std::string(platform::kVersion) + "-x64.msi");
    if (!fs::exists(msi)) return msi.string() + ": build the Windows tree first (cmake --build --preset windows)";
    if (std::string_view(BRINDLE_MSIEXTRACT).empty())
      return "msiextract not found: scripts/install-deps installs msitools";
    const Completed extracted = RunToEnd({BRINDLE_MSIEXTRACT, "-C", (dir_ / "msi").string(), msi.string()}, {}, 120s);
    if (extracted.status != 0) return "msiextract: " + extracted.out + extracted.err;
    msi_ = dir_ / "msi" / "Brindle";
    // The installer's actions DLL, which the MSI carries in its Binary table, not as a file.
    if (std::string_view(BRINDLE_MSIINFO).empty()) return "msiinfo not found: scripts/install-deps installs msitools";
    const Completed actions = RunToEnd({BRINDLE_MSIINFO, "extract", msi.string(), "Binary.MsiActions"}, {}, 120s);
    if (actions.status != 0) return "msiinfo extract: " + actions.err;
    fs::create_directories(dir_ / "msi-binary");
    std::ofstream(dir_ / "msi-binary" / "brindle-msi-actions.dll", std::ios::binary) << actions.out;
    return "";
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Package {
    const char* name;
    fs::path root;
  };
  static std::vector<Package> Packages() { return {{"zip", zip_}, {"MSI", msi_}}; }

  // The Windows tree's value of a CMake cache variable.
  static std::string CacheValue(const std::string& name) {
    std::smatch match;
    const std::string cache = ReadBytes(kWindowsBuild / "CMakeCache.txt");
    return std::regex_search(cache, match, std::regex("\n" + name + ":[A-Z]+=([^\n]*)")) ? match[1].str() : "";
  }

  // Both packages as the bill's checks take them: the zip carries brindle.exe, the MSI the actions
  // DLL too.
  static std::vector<PackageUnderTest> BillPackages() {
    const PackagedProgram zip_program{"brindle.exe", zip_ / "brindle.exe", kWindowsBuild / "brindle.map"};
    const PackagedProgram msi_program{"brindle.exe", msi_ / "brindle.exe", kWindowsBuild / "brindle.map"};
    const PackagedProgram actions{"brindle-msi-actions.dll", dir_ / "msi-binary" / "brindle-msi-actions.dll",
                                  kWindowsBuild / "src" / "setup" / "brindle-msi-actions.map"};
    const auto package = [](std::string name, const fs::path& root, std::vector<PackagedProgram> programs) {
      return PackageUnderTest{.name = std::move(name),
                              .root = root,
                              .windows = true,
                              .programs = std::move(programs),
                              .build_dir = kWindowsBuild,
                              .source_dir = kSource,
                              .objdump = CacheValue("CMAKE_OBJDUMP")};
    };
    return {package("zip", zip_, {zip_program}), package("MSI", msi_, {msi_program, actions})};
  }

  // The compiler of the Windows tree, as its compile commands name it.
  static fs::path WindowsCompiler() {
    const auto commands = nlohmann::json::parse(ReadBytes(kWindowsBuild / "compile_commands.json"), nullptr, false);
    for (const auto& entry : commands) {
      const std::string command = entry.value("command", "");
      if (command.find("brindle.dir") != std::string::npos && command.find("g++") != std::string::npos) {
        return command.substr(0, command.find(' '));
      }
    }
    return "";
  }

  static inline fs::path dir_;
  static inline fs::path zip_file_;
  static inline fs::path zip_;
  static inline fs::path msi_;
  static inline std::string setup_failure_;
};

// Two builds of one commit make the same zip only when its entries come in one order and carry one
// time, whatever the order and times of the files cpack staged.
TEST_F(WindowsPackages, TheZipListsItsEntriesInNameOrderWithOneTime) {
  const Completed listed = RunToEnd({BRINDLE_CMAKE, "-E", "tar", "tvf", zip_file_.string()}, {}, 60s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // "-rw-r--r--  0 0      0       22474  3 Jan 05:14 brindle-0.1.0-windows-x64/README.txt"
  EXPECT_EQ(ArchiveListingProblems(listed.out, {.time_column = 5, .time_width = 3, .name_column = 8}),
            std::vector<std::string>{})
      << listed.out;
}

TEST_F(WindowsPackages, BothCarryTheGuidesAndTheSamePolicyFilesBesideTheProgram) {
  for (const auto& [name, root] : Packages()) {
    for (const std::string file : {"brindle.exe", "README.zh-CN.txt", "README.txt", "brindle.spdx.json",
                                   "THIRD-PARTY-NOTICES.txt", "BUILD-INFO.txt"}) {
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

// The components the bill of each package must show brindle.exe linked with: all of them statically,
// so that the program needs no DLL beside it.
const std::vector<KnownComponent> kWindowsComponents = {
    {"boost", kStaticLink},      {"nlohmann-json", kStaticLink}, {"fmt", kStaticLink},
    {"zlib", kStaticLink},       {"gcc-runtime", kStaticLink},   {"mingw-w64-runtime", kStaticLink},
    {"winpthreads", kStaticLink}};

TEST_F(WindowsPackages, TheirBillOfMaterialsIsSpdx23WithLicencesOfTheSpdxList) {
  const auto lists = InstalledSpdxLists();
  ASSERT_TRUE(lists.has_value()) << lists.error();
  for (const auto& package : BillPackages()) {
    const auto problems = BillFormProblems(package, *lists);
    EXPECT_TRUE(problems.empty()) << Listed(problems);
  }
}

// The programs as the packages carry them: stripped and unsigned, the DLL as the MSI's Binary table
// holds it.
TEST_F(WindowsPackages, TheBillsChecksumsAreThoseOfTheProgramsTheyCarry) {
  const auto problems = ProblemsOfEachBill(BillPackages(), ChecksumProblems);
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(WindowsPackages, TheBillListsEveryLibraryTheProgramsUseAndTheyImportOnlyWindowsDlls) {
  const auto problems = ProblemsOfEachBill(BillPackages(), [&](const PackageUnderTest& package, const Bill& bill) {
    return ComponentProblems(package, bill, kWindowsComponents);
  });
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(WindowsPackages, TheNoticesHoldEachComponentOfTheBillWithItsLicenceTexts) {
  const auto problems = ProblemsOfEachBill(BillPackages(), NoticeProblems);
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(WindowsPackages, TheBuildInformationNamesTheToolsAndVersionsAndNoFolderOfTheBuild) {
  const fs::path compiler = WindowsCompiler();
  ASSERT_FALSE(compiler.empty()) << "no compile command of brindle.exe in the Windows tree";
  const auto problems = ProblemsOfEachBill(BillPackages(), [&](const PackageUnderTest& package, const Bill& bill) {
    return BuildInfoProblems(package, bill, compiler);
  });
  EXPECT_TRUE(problems.empty()) << Listed(problems);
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
