/*
 * The checks hold one unpacked package's bill of materials against evidence gathered separately:
 * digests of the shipped programs, their dynamic entries, their link maps, the headers their
 * sources include, dpkg's answers, the notices and the build information. PackageBill turns the
 * JSON into a Bill, which most checks take as their reference, while BillFormProblems reads the
 * raw document and needs no Bill. The checks do not depend on each other's order. Helpers that
 * meet a fault append it to the caller's list and carry on, so that one run reports as much as it
 * can. ProblemsOfEachBill applies one check across several packages.
 */
#include "package/bill_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>
#include <sstream>

#include "package/operator_files.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The DLLs of Windows itself that the programs may import; any other (libstdc++-6.dll,
// libwinpthread-1.dll, zlib1.dll...) would have to be in the package.
const std::set<std::string> kWindowsDlls = {"advapi32.dll", "bcrypt.dll",   "crypt32.dll", "dbghelp.dll", "gdi32.dll",
                                            "iphlpapi.dll", "kernel32.dll", "msi.dll",     "msvcrt.dll",  "mswsock.dll",
                                            "ole32.dll",    "oleaut32.dll", "shell32.dll", "user32.dll",  "userenv.dll",
                                            "version.dll",  "winhttp.dll",  "ws2_32.dll"};

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char holding a non-ASCII byte can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A package's text with its byte order mark and CRs taken away, once its form is checked.
std::string PlainText(const PackageUnderTest& package, const std::string& name, std::vector<std::string>& problems) {
  const std::string bytes = ReadBytes(package.root / name);
  // Without this return an empty text would go on to the form check and be reported a second time.
  if (bytes.empty()) {
    problems.push_back(fmt::format("{}: {} is missing or empty", package.name, name));
    return "";
  }
  const auto form = package.windows ? CheckWindowsText(bytes) : CheckLinuxText(bytes);
  // A wrong form is reported but does not stop the reading, so the caller can still check what the
  // text says.
  if (!form) problems.push_back(fmt::format("{}: {}: {}", package.name, name, form.error()));
  // The UTF-8 byte order mark is three bytes long, hence substr(3). It has to go because it would
  // otherwise sit in front of the first line's text.
  std::string text = package.windows && bytes.starts_with(kUtf8ByteOrderMark) ? bytes.substr(3) : bytes;
  // The callers search for whole lines such as "\nLicence: MIT\n", which a CR before the LF would
  // keep from matching in a Windows package.
  std::erase(text, '\r');
  return text;
}

// The pointer refers into the bill and is valid only as long as the bill is. It is null when no
// component names the package, a case LinkFault turns into a message, so the result can be handed
// straight to it.
const BillComponent* ComponentWithPackage(const Bill& bill, const std::string& binary_package) {
  for (const auto& [name, component] : bill.components) {
    if (component.binary_packages.contains(binary_package)) return &component;
  }
  return nullptr;
}

// Why the bill does not show the component linked into the program as expected, or nothing.
std::string LinkFault(const BillComponent* component, const std::string& program, const std::string& link_type) {
  // The tests go from the coarsest fault to the finest, and each guards the next: the component
  // must exist before its links are read, and the program must be among them before the link type
  // is looked up.
  if (!component) return "no component of the bill comes from it";
  const auto links = component->links.find(program);
  if (links == component->links.end()) return "its component has no relationship from " + program;
  // An empty link_type accepts whatever relationship is there, as for a header, which shows that a
  // package is used but not how it is linked.
  if (!link_type.empty() && !links->second.contains(link_type)) return "its component is not linked " + link_type;
  return "";
}

// What the shipped program names as the libraries it loads: ELF NEEDED entries or PE imports.
std::vector<std::string> DynamicEntries(const PackageUnderTest& package, const fs::path& program) {
  // The exit status is not looked at: a tool that prints nothing gives an empty list, which
  // ExpectedUses reports for an ELF program.
  const Completed dump = package.windows ? RunToEnd({package.objdump.string(), "-p", program.string()}, {}, 60s)
                                         : RunToEnd({"readelf", "-d", program.string()}, {}, 60s);
  // The one capture group is the library's name: "DLL Name: KERNEL32.dll" gives KERNEL32.dll, and
  // "(NEEDED) Shared library: [libc.so.6]" gives libc.so.6. The names keep the case the tool
  // prints.
  const std::regex entry(package.windows ? R"(DLL Name: (\S+))" : R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(dump.out.begin(), dump.out.end(), entry); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Where the dynamic loader finds a shared library of the system.
fs::path SystemLibrary(const std::string& soname) {
  // The first folder that holds the file wins, so the order matters where a name exists in more
  // than one of them.
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64"}) {
    if (fs::exists(fs::path(folder) / soname)) return fs::path(folder) / soname;
  }
  // A library found nowhere comes back as its bare name. ComponentProblems then finds no owner for
  // it and reports it, so it is not lost here.
  return soname;
}

// The expected links of a program: each file it uses from outside the build, the link type it
// makes, and why the test expects it.
struct Expectation {
  fs::path file;
  std::string link_type;  // empty: any
  std::string why;
};

// Collects the uses from three sources: dynamic entries, the link map and the included headers.
// Faults in the evidence itself, such as a link map without objects, go to problems, because an
// empty list of expectations would otherwise let the component check pass without having compared
// anything.
std::vector<Expectation> ExpectedUses(const PackageUnderTest& package, const PackagedProgram& program,
                                      std::vector<std::string>& problems) {
  std::vector<Expectation> expected;
  // Each folder is listed as given and with its links followed, because a header's path may be
  // spelled either way. A header inside one of these four counts as the project's own.
  const std::vector<fs::path> own = {package.build_dir, package.source_dir, fs::weakly_canonical(package.build_dir),
                                     fs::weakly_canonical(package.source_dir)};
  for (const auto& name : DynamicEntries(package, program.shipped)) {
    if (package.windows) {
      // Imports are compared in lower case, so KERNEL32.dll matches kernel32.dll. A DLL of Windows
      // adds no expectation, since no Debian package installs it and the bill need not name it.
      if (!kWindowsDlls.contains(Lower(name)) && !Lower(name).starts_with("api-ms-win-")) {
        problems.push_back(fmt::format("{}: {} imports {}, which is no DLL of Windows and not in the package",
                                       package.name, program.file_name, name));
      }
    } else {
      expected.push_back({SystemLibrary(name), std::string(kDynamicLink), "NEEDED " + name});
    }
  }
  // An ELF program with no NEEDED entry at all is taken as a sign that readelf failed or its
  // output changed, not as a program without dynamic libraries.
  if (!package.windows && expected.empty()) {
    problems.push_back(fmt::format("{}: readelf shows no NEEDED entry in {}", package.name, program.file_name));
  }
  // The map may name files relative to the folder the linker ran in, so the build folder is passed
  // as the base for them.
  const LinkedInputs linked = ReadLinkMap(ReadBytes(program.link_map), package.build_dir);
  if (linked.objects.empty())
    problems.push_back(fmt::format("{}: no objects in {}", package.name, program.link_map.string()));
  // Objects outside the build folder are those the toolchain adds, such as crt1.o from /usr/lib.
  // They end up in the program and so count as linked statically.
  for (const auto& object : linked.objects) {
    if (!IsInside(object, package.build_dir)) expected.push_back({object, std::string(kStaticLink), "the link map"});
  }
  // An archive appears once for each member taken from it. The repeats are harmless, as
  // ComponentProblems reports a given fault of a given Debian package once for each program.
  for (const auto& [archive, member] : linked.members) {
    if (!IsInside(archive, package.build_dir)) {
      expected.push_back({archive, std::string(kStaticLink), "the link map, member " + member});
    }
  }
  const auto headers = IncludedThirdPartyHeaders(package.build_dir, linked, own);
  if (!headers) {
    problems.push_back(fmt::format("{}: {}: {}", package.name, program.file_name, headers.error()));
  } else {
    // Finding no header is treated as a failure of the search: with an empty set the header part
    // of the check would say nothing.
    if (headers->empty())
      problems.push_back(
          fmt::format("{}: the sources of {} include no third-party header", package.name, program.file_name));
    // The link type stays empty because an include does not show whether its package is linked
    // statically, dynamically or used for its headers alone.
    for (const auto& header : *headers) expected.push_back({header, "", "included by its sources"});
  }
  return expected;
}

}  // namespace

std::expected<Bill, std::string> PackageBill(const PackageUnderTest& package) {
  // The last argument turns exceptions off, so text that is not JSON gives a discarded value,
  // which the next line tests, instead of throwing out of the test.
  const auto document = nlohmann::json::parse(ReadBytes(package.root / "brindle.spdx.json"), nullptr, false);
  if (document.is_discarded()) return std::unexpected(package.name + ": brindle.spdx.json is missing or not JSON");
  auto bill = ReadBill(document);
  if (!bill) return std::unexpected(package.name + ": " + bill.error());
  return bill;
}

std::vector<std::string> BillFormProblems(const PackageUnderTest& package, const LicenceLists& lists) {
  std::vector<std::string> problems;
  const std::string bytes = ReadBytes(package.root / "brindle.spdx.json");
  // JSON on every system: UTF-8 without a byte order mark, LF.
  if (const auto form = CheckLinuxText(bytes); !form) problems.push_back(package.name + ": " + form.error());
  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  // This replaces whatever the form check found, so that a missing file gives one message and not
  // two.
  if (document.is_discarded()) return {package.name + ": brindle.spdx.json is missing or not JSON"};
  for (const auto& problem : SpdxProblems(document)) problems.push_back(package.name + ": " + problem);
  for (const auto& spdx_package : document.value("packages", nlohmann::json::array())) {
    for (const char* field : {"licenseConcluded", "licenseDeclared"}) {
      // A field that is absent counts as NOASSERTION, which LicenceExpressionProblems accepts, so
      // a package without a licence field is no problem here.
      for (const auto& problem :
           LicenceExpressionProblems(spdx_package.value(field, "NOASSERTION"), lists.licences, lists.exceptions)) {
        problems.push_back(
            fmt::format("{}: {} of {}: {}", package.name, field, spdx_package.value("name", "?"), problem));
      }
    }
  }
  return problems;
}

// Compares in both directions: each shipped program must be listed with matching digests, and each
// listed file must be a shipped program. A digest tool that fails gives a text in parentheses in
// place of a digest, which shows up here as a mismatch.
std::vector<std::string> ChecksumProblems(const PackageUnderTest& package, const Bill& bill) {
  std::vector<std::string> problems;
  std::set<std::string> carried;
  std::vector<std::string> sha1s;
  for (const auto& program : package.programs) {
    carried.insert(program.file_name);
    const std::string sha1 = Sha1Of(program.shipped);
    const std::string sha256 = Sha256Of(program.shipped);
    // The digest is kept even if the bill does not list the program, because the verification code
    // is worked out over all the programs the package carries.
    sha1s.push_back(sha1);
    const auto listed = bill.files.find(program.file_name);
    if (listed == bill.files.end()) {
      problems.push_back(fmt::format("{}: the bill does not list {}", package.name, program.file_name));
      continue;
    }
    for (const auto& [algorithm, digest] : {std::pair{"SHA1", sha1}, {"SHA256", sha256}}) {
      const auto said = listed->second.find(algorithm);
      if (said == listed->second.end() || said->second != digest) {
        problems.push_back(fmt::format("{}: the bill's {} of {} is {}, the package's file has {}", package.name,
                                       algorithm, program.file_name,
                                       said == listed->second.end() ? "missing" : said->second, digest));
      }
    }
  }
  for (const auto& [file, _] : bill.files) {
    if (!carried.contains(file))
      problems.push_back(fmt::format("{}: the bill lists {}, which the package does not carry", package.name, file));
  }
  // One missing or changed program changes the whole code, so this usually comes together with one
  // of the messages above. It stands alone when the digests are right but the code was computed
  // wrongly.
  if (bill.verification_code != VerificationCode(sha1s)) {
    problems.push_back(fmt::format("{}: the verification code {} is not that of the programs ({})", package.name,
                                   bill.verification_code, VerificationCode(sha1s)));
  }
  return problems;
}

// For each program the expected uses are mapped from file to Debian package to component, and
// LinkFault judges the component. The known components are checked afterwards from the bill alone,
// so they are still required if the gathered evidence misses them.
std::vector<std::string> ComponentProblems(const PackageUnderTest& package, const Bill& bill,
                                           const std::vector<KnownComponent>& known) {
  std::vector<std::string> problems;
  for (const auto& program : package.programs) {
    const std::vector<Expectation> expected = ExpectedUses(package, program, problems);
    std::set<fs::path> files;
    for (const auto& expectation : expected) files.insert(expectation.file);
    // All the files of a program are looked up together, so dpkg-query runs once for each program
    // and not once for each file.
    const auto owners = DebianPackagesOf(files);
    std::set<std::string> reported;
    for (const auto& expectation : expected) {
      const auto owner = owners.find(expectation.file);
      if (owner == owners.end()) {
        problems.push_back(fmt::format("{}: {} uses {} ({}), which no Debian package installed", package.name,
                                       program.file_name, expectation.file.string(), expectation.why));
        continue;
      }
      const std::string fault =
          LinkFault(ComponentWithPackage(bill, owner->second), program.file_name, expectation.link_type);
      // Package and fault together form the key. If twenty headers of one package lack a
      // component, the first is reported and the other nineteen are dropped, while a different
      // fault of the same package still gets its own message.
      if (!fault.empty() && reported.insert(owner->second + fault).second) {
        problems.push_back(fmt::format("{}: {} uses {} of {} ({}): {}", package.name, program.file_name,
                                       expectation.file.string(), owner->second, expectation.why, fault));
      }
    }
  }
  // front() requires at least one program, and the known components are checked against the first,
  // so the order in PackageUnderTest matters.
  const std::string& main_program = package.programs.front().file_name;
  for (const auto& [name, link_type] : known) {
    const auto component = bill.components.find(std::string(name));
    if (component == bill.components.end()) {
      problems.push_back(fmt::format("{}: the bill has no component {}", package.name, name));
    } else if (!component->second.links.contains(main_program) ||
               !component->second.links.at(main_program).contains(std::string(link_type))) {
      problems.push_back(fmt::format("{}: {} is not linked {} into {}", package.name, name, link_type, main_program));
    }
  }
  return problems;
}

std::vector<std::string> NoticeProblems(const PackageUnderTest& package, const Bill& bill) {
  std::vector<std::string> problems;
  const Notices notices = ReadNotices(PlainText(package, "THIRD-PARTY-NOTICES.txt", problems));
  std::set<std::string> listed;
  std::set<std::string> dynamic;
  for (const auto& [name, component] : bill.components) {
    listed.insert(name);
    for (const auto& [program, links] : component.links) {
      // One program that links a component dynamically is enough to put it in the set, even if
      // another program links it statically.
      if (links.contains(std::string(kDynamicLink))) dynamic.insert(name);
    }
  }
  std::set<std::string> noticed;
  for (const auto& [name, section] : notices.sections) noticed.insert(name);
  if (noticed != listed) {
    problems.push_back(fmt::format("{}: the notices have sections for {}, the bill lists {}", package.name,
                                   fmt::join(noticed, ", "), fmt::join(listed, ", ")));
  }
  for (const auto& [name, component] : bill.components) {
    const auto section = notices.sections.find(name);
    // A component without a section has already been reported by the comparison of the two sets.
    if (section == notices.sections.end()) continue;
    // The line breaks on both sides make this match a whole line: a licence of "MIT" is not
    // satisfied by "Licence: MIT AND Zlib".
    if (section->second.find("\nLicence: " + component.licence + "\n") == std::string::npos) {
      problems.push_back(
          fmt::format("{}: the notices do not give {}'s licence as {}", package.name, name, component.licence));
    }
    // Licence texts are wrapped at different widths, so the spaces are folded before the search
    // and a phrase can match across a line break.
    const std::string text = WithSpacesFolded(section->second);
    for (const auto& id : LicenceIds(component.licence)) {
      const auto phrase = LicencePhrase(id);
      // An identifier without a phrase is a problem and not a pass, so a component under a new
      // licence makes the test fail until its phrase is added.
      if (!phrase) {
        problems.push_back(
            fmt::format("{}: {} is under {}, whose text the tests cannot recognise (add it to "
                        "LicencePhrase)",
                        package.name, name, id));
      } else if (text.find(*phrase) == std::string::npos) {
        problems.push_back(fmt::format("{}: the notices of {} do not hold the {} text", package.name, name, id));
      }
    }
  }
  if (notices.dynamic != dynamic) {
    problems.push_back(fmt::format("{}: the notices say {} are linked dynamically, the bill says {}", package.name,
                                   fmt::join(notices.dynamic, ", "), fmt::join(dynamic, ", ")));
  }
  for (const auto& program : package.programs) {
    if (!package.windows) continue;
    for (const auto& dll : DynamicEntries(package, program.shipped)) {
      // The search takes the DLL's name exactly as objdump prints it, so the notices have to use
      // the same case.
      if (notices.dynamic_list.find(dll) == std::string::npos) {
        problems.push_back(
            fmt::format("{}: the notices do not say that {} loads {}", package.name, program.file_name, dll));
      }
    }
  }
  return problems;
}

std::vector<std::string> BuildInfoProblems(const PackageUnderTest& package, const Bill& bill,
                                           const fs::path& compiler) {
  std::vector<std::string> problems;
  const std::string info = PlainText(package, "BUILD-INFO.txt", problems);
  std::set<std::string> folders;
  // The set drops duplicates when a folder is already in its canonical form, so one leaked path is
  // not reported twice.
  for (const auto& folder : {package.build_dir, package.source_dir}) {
    folders.insert(folder.string());
    folders.insert(fs::weakly_canonical(folder).string());
  }
  for (const char* name : {"BUILD-INFO.txt", "THIRD-PARTY-NOTICES.txt", "brindle.spdx.json"}) {
    // The raw bytes are searched here, as the JSON file has no PlainText form and a path is the
    // same in either.
    const std::string text = ReadBytes(package.root / name);
    for (const auto& folder : folders) {
      if (text.find(folder) != std::string::npos) {
        problems.push_back(fmt::format("{}: {} holds the path {}", package.name, name, folder));
      }
    }
  }
  // LC_ALL=C keeps the version line from being translated, so it does not depend on the locale the
  // test runs in.
  const Completed version = RunToEnd({compiler.string(), "--version"}, {.environment = {{"LC_ALL", "C"}}}, 60s);
  const std::string compiler_line = version.out.substr(0, version.out.find('\n'));
  // The test for an empty line is needed because a compiler that printed nothing would leave just
  // "\n" to search for, which nearly any text holds.
  if (compiler_line.empty() || info.find("\nCompiler:") == std::string::npos ||
      info.find(compiler_line + "\n") == std::string::npos) {
    problems.push_back(
        fmt::format("{}: BUILD-INFO.txt does not name the compiler as {:?}", package.name, compiler_line));
  }
  for (const auto& [name, component] : bill.components) {
    if (info.find("\n  " + name + " " + component.version) == std::string::npos) {
      problems.push_back(fmt::format("{}: BUILD-INFO.txt does not give {} {}", package.name, name, component.version));
    }
  }
  std::smatch epoch;
  // The space after the digits is part of the pattern, so the value must be followed by more text
  // on its line.
  if (!std::regex_search(info, epoch, std::regex(R"(\nSOURCE_DATE_EPOCH: +([0-9]+) )"))) {
    problems.push_back(package.name + ": BUILD-INFO.txt gives no SOURCE_DATE_EPOCH");
  } else {
    // gmtime_r gives UTC whatever the local zone is. An epoch of 86400 becomes
    // 1970-01-02T00:00:00Z, the same form CheckRules asks of the bill's created field, so the two
    // can be compared as strings.
    const std::time_t seconds = std::stoll(epoch[1]);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (bill.created != created) {
      problems.push_back(fmt::format("{}: the bill was created {}, SOURCE_DATE_EPOCH {} says {}", package.name,
                                     bill.created, epoch[1].str(), created));
    }
  }
  const Completed commit = RunToEnd({"git", "-C", package.source_dir.string(), "rev-parse", "HEAD"}, {}, 60s);
  // If git fails, as in a source tree that is no repository, there is no commit to compare and the
  // "Commit:" line alone is required. substr(0, 40) cuts the newline after the 40 digits of the
  // hash.
  if (commit.status == 0 && info.find("\nCommit:") != std::string::npos &&
      info.find(commit.out.substr(0, 40)) == std::string::npos) {
    problems.push_back(
        fmt::format("{}: BUILD-INFO.txt does not give the commit {}", package.name, commit.out.substr(0, 40)));
  } else if (info.find("\nCommit:") == std::string::npos) {
    problems.push_back(package.name + ": BUILD-INFO.txt gives no commit line");
  }
  for (const auto& program : package.programs) {
    const std::string line = program.file_name + ", as the package carries it: sha256 " + Sha256Of(program.shipped);
    // The whole line has to match, so a digest given beside another program's name does not count.
    if (info.find("\n" + line + "\n") == std::string::npos) {
      problems.push_back(fmt::format("{}: BUILD-INFO.txt does not say {:?}", package.name, line));
    }
  }
  return problems;
}

std::expected<LicenceLists, std::string> InstalledSpdxLists() {
  auto licences = ReadIdList(BRINDLE_SPDX_LICENSE_IDS);
  auto exceptions = ReadIdList(BRINDLE_SPDX_EXCEPTIONS);
  // Both lists are needed, and one message covers either being absent, since the same script
  // installs them.
  if (!licences || !exceptions) {
    return std::unexpected(
        "the SPDX identifier lists are missing: scripts/install-deps installs "
        "node-spdx-license-ids and node-spdx-exceptions");
  }
  return LicenceLists{std::move(*licences), std::move(*exceptions)};
}

std::vector<std::string> ProblemsOfEachBill(const std::vector<PackageUnderTest>& packages, const BillCheck& check) {
  std::vector<std::string> problems;
  for (const auto& package : packages) {
    const auto bill = PackageBill(package);
    if (!bill) {
      // A bill that cannot be read costs its package this check, and the loop goes on to the next
      // package.
      problems.push_back(bill.error());
      continue;
    }
    const auto found = check(package, *bill);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  return problems;
}

std::string Listed(const std::vector<std::string>& problems) { return fmt::format("{}", fmt::join(problems, "\n")); }

}  // namespace brindle::test
