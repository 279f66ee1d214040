// The generator of the bill of materials (packaging/sbom/generate.py) run on this tree into folders of
// the test's own: one build gives the same files whatever the builder's locale and Python's hash
// seed, the creation time comes from SOURCE_DATE_EPOCH or else from the commit, and a Debian source
// package missing from the licence table stops it with a message that names the package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "package/operator_files.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kGenerator = fs::path(BRINDLE_SOURCE_DIR) / "packaging" / "sbom" / "generate.py";
const fs::path kInputs = fs::path(BRINDLE_BUILD_DIR) / "sbom" / "inputs.json";
const std::vector<std::string> kFiles = {"brindle.spdx.json", "BUILD-INFO.txt", "THIRD-PARTY-NOTICES.txt"};

// Each test has one scratch folder: Generate runs the generator into a subfolder of it, and the
// assertions read back what it wrote.
class SbomGenerator : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Clearing first removes what
    // a killed run with the same id left.
    dir_ = fs::temp_directory_path() / ("brindle-sbom-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(fs::exists(kInputs)) << kInputs << ": build the tree first";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Completed Generate(const fs::path& output, const std::map<std::string, std::string>& environment,
                     const std::vector<std::string>& unset = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {BRINDLE_PYTHON3, kGenerator.string(), kInputs.string(), "--output",
                                     output.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunToEnd(argv, {.environment = environment, .unset_environment = unset}, 240s);
  }

  static std::string Created(const fs::path& folder) {
    // The last argument turns exceptions off, so a missing or broken bill gives "" and shows up as
    // a failed comparison of times.
    const auto bill = nlohmann::json::parse(ReadBytes(folder / "linux" / "brindle.spdx.json"), nullptr, false);
    return bill.is_discarded() ? "" : bill["creationInfo"].value("created", "");
  }

  static std::string Utc(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  fs::path dir_;
};

TEST_F(SbomGenerator, WritesTheSameFilesWhateverTheLocaleAndHashSeed) {
  // The seed changes the order in which Python walks a set of strings. SOURCE_DATE_EPOCH is the
  // same for the three runs, because the creation time goes into the files.
  const struct {
    const char* folder;
    const char* locale;
    const char* seed;
  } runs[] = {{"zh", "zh_CN.UTF-8", "1"}, {"tr", "tr_TR.UTF-8", "2"}, {"c", "C", "3"}};
  for (const auto& run : runs) {
    const Completed made = Generate(
        dir_ / run.folder, {{"SOURCE_DATE_EPOCH", "1234567890"}, {"LC_ALL", run.locale}, {"PYTHONHASHSEED", run.seed}});
    ASSERT_EQ(made.status, 0) << run.locale << "\n" << made.out << made.err;
  }
  for (const auto& file : kFiles) {
    const std::string first = ReadBytes(dir_ / "zh" / "linux" / file);
    // ReadBytes returns "" for a missing file too, and without this check files missing from each
    // run would compare as equal.
    ASSERT_FALSE(first.empty()) << file;
    for (const char* other : {"tr", "c"}) {
      EXPECT_EQ(FirstDifference(ReadBytes(dir_ / other / "linux" / file), first), "") << file << " in " << other;
    }
  }
  // 1234567890 seconds are 14288 days and 84690 seconds, and the latter make 23:31:30.
  EXPECT_EQ(Created(dir_ / "zh"), "2009-02-13T23:31:30Z");
  EXPECT_NE(ReadBytes(dir_ / "zh" / "linux" / "BUILD-INFO.txt")
                .find("\nSOURCE_DATE_EPOCH: 1234567890 (2009-02-13T23:31:30Z, from the environment)\n"),
            std::string::npos);
}

TEST_F(SbomGenerator, TakesTheCreationTimeFromTheCommitWhenSourceDateEpochIsNotSet) {
  // Unset by name, since the variable may come in from the environment the tests themselves run
  // in.
  const Completed made = Generate(dir_ / "commit", {}, {"SOURCE_DATE_EPOCH"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // %ct prints the committer time in seconds since 1970; stoll stops at the newline after it.
  const Completed commit_time = RunToEnd({"git", "-C", BRINDLE_SOURCE_DIR, "log", "-1", "--format=%ct"}, {}, 60s);
  // Without a commit to take it from, the date is a fixed one: 2000-01-01.
  const std::string expected = commit_time.status == 0 ? Utc(std::stoll(commit_time.out)) : "2000-01-01T00:00:00Z";
  EXPECT_EQ(Created(dir_ / "commit"), expected);
}

TEST_F(SbomGenerator, StopsNamingTheSourcePackageThatTheLicenceTableLacks) {
  // The table without zlib's entry, which the Linux program links.
  const std::string table = ReadBytes(fs::path(BRINDLE_SOURCE_DIR) / "packaging" / "sbom" / "licences.toml");
  // Takes the header and the lines after it up to the next one that starts with '['. The leading
  // newline ends the line above, so the replacement puts one back.
  const std::regex zlib_entry(R"(\n\[sources\.zlib\]\n(?:[^\[\n][^\n]*\n|\n)*)");
  const std::string without_zlib = std::regex_replace(table, zlib_entry, "\n");
  // Fails if the pattern matched nothing; the next check fails if it also swallowed curl's entry.
  ASSERT_NE(without_zlib, table);
  ASSERT_NE(without_zlib.find("[sources.curl]"), std::string::npos);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // generator starts.
  std::ofstream(dir_ / "licences.toml") << without_zlib;

  const Completed made = Generate(dir_ / "out", {{"SOURCE_DATE_EPOCH", "1234567890"}}, {},
                                  {"--licences", (dir_ / "licences.toml").string()});
  // Python also exits with 1 on an uncaught exception, so it is the message checks below that tell
  // the intended stop from a crash.
  EXPECT_EQ(made.status, 1) << made.out << made.err;
  EXPECT_NE(made.err.find("has no entry for these Debian source packages"), std::string::npos) << made.err;
  EXPECT_TRUE(std::regex_search(made.err, std::regex(R"(\n  zlib \(it installed /\S+\)\n)"))) << made.err;
  EXPECT_NE(made.err.find((dir_ / "licences.toml").string()), std::string::npos) << made.err;
  // The refused run must not leave a partial set of files behind.
  for (const auto& file : kFiles) EXPECT_FALSE(fs::exists(dir_ / "out" / "linux" / file)) << file;
}

}  // namespace
}  // namespace brindle::test
