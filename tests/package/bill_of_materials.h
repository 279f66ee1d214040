#pragma once

// What the package tests check in a package's bill of materials (brindle.spdx.json, SPDX 2.3), its
// THIRD-PARTY-NOTICES.txt and BUILD-INFO.txt, and where they find what a program really uses
// without the generator's help: its NEEDED entries or DLL imports, its link map and the includes of
// its sources, each file mapped to its Debian package with dpkg.

#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

// What an SPDX 2.3 JSON document breaks of the format's schema and of the rules its fields follow
// (identifiers, references, dates, checksums); empty when it breaks none.
std::vector<std::string> SpdxProblems(const nlohmann::json& document);

// What is wrong with an SPDX licence expression, its licences and exceptions looked up in the lists.
std::vector<std::string> LicenceExpressionProblems(std::string_view expression, const std::set<std::string>& licences,
                                                   const std::set<std::string>& exceptions);
// The licence and exception identifiers of an expression.
std::set<std::string> LicenceIds(std::string_view expression);
// Words of the licence's own text by which the notices show they hold it, or nothing when the tests
// know no such words for it.
std::optional<std::string_view> LicencePhrase(std::string_view id);
// The identifiers of a list that Debian's node-spdx-license-ids or node-spdx-exceptions installs.
std::expected<std::set<std::string>, std::string> ReadIdList(const std::filesystem::path& index_json);

// The relationship types the bill gives from a program file to a component.
inline constexpr std::string_view kStaticLink = "STATIC_LINK";
inline constexpr std::string_view kDynamicLink = "DYNAMIC_LINK";

struct BillComponent {
  std::string version;
  std::string licence;
  std::set<std::string> binary_packages;               // from its purls: pkg:deb/<distribution>/<package>@...
  std::map<std::string, std::set<std::string>> links;  // program file name -> relationship types
};

struct Bill {
  std::map<std::string, std::map<std::string, std::string>> files;  // "brindle.exe" -> algorithm -> digest
  std::map<std::string, BillComponent> components;                  // by name
  std::string created;
  std::string verification_code;  // the described package's
};
// The bill as the tests compare it; an error when the document is not laid out as the bill says.
std::expected<Bill, std::string> ReadBill(const nlohmann::json& document);

// Hexadecimal digests, by coreutils' sha256sum and sha1sum.
std::string Sha256Of(const std::filesystem::path& file);
std::string Sha1Of(const std::filesystem::path& file);
// SPDX's package verification code of files with these SHA1 digests.
std::string VerificationCode(std::vector<std::string> sha1s);

// The Debian binary package that installed each file (links followed, merged /usr either way); files
// of no package are left out.
std::map<std::filesystem::path, std::string> DebianPackagesOf(const std::set<std::filesystem::path>& files);

// What a GNU ld link map shows the linker took: objects it loaded whole and archive members.
struct LinkedInputs {
  std::set<std::filesystem::path> objects;
  std::set<std::pair<std::filesystem::path, std::string>> members;  // (archive, member)
};
// Paths are made absolute from link_directory, where the linker ran.
LinkedInputs ReadLinkMap(std::string_view map, const std::filesystem::path& link_directory);

// True when path is folder or inside it.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The headers that the sources compiled into a program name in their #include lines (not the
// headers those include), found on the program's own include path, that lie outside `own` folders.
// build_dir: the program's build tree (its compile_commands.json); linked: what its link map shows.
std::expected<std::set<std::filesystem::path>, std::string> IncludedThirdPartyHeaders(
    const std::filesystem::path& build_dir, const LinkedInputs& linked, const std::vector<std::filesystem::path>& own);

// THIRD-PARTY-NOTICES.txt: its component sections by name, and the names its list of dynamically
// linked components gives, with that list's text.
struct Notices {
  std::map<std::string, std::string> sections;
  std::set<std::string> dynamic;
  std::string dynamic_list;
};
Notices ReadNotices(std::string_view text);

// Runs of white space as one space, so that a phrase matches a text whatever its line breaks.
std::string WithSpacesFolded(std::string_view text);

}  // namespace brindle::test
