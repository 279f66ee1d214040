#pragma once

// The checks of a package's bill of materials, third-party notices and build information that the
// Linux and the Windows package tests share. Each returns what is wrong, empty when nothing is, so
// that a test reports every fault of a package at once.

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "package/bill_of_materials.h"

namespace brindle::test {

// A program as a package carries it, and where its build left its link map.
struct PackagedProgram {
  std::string file_name;          // beside the bill: "brindle", "brindle.exe", "brindle-msi-actions.dll"
  std::filesystem::path shipped;  // the file as the package holds it
  std::filesystem::path link_map;
};

struct PackageUnderTest {
  std::string name;                       // for the messages: "zip", "MSI", ...
  std::filesystem::path root;             // the folder holding the program and the bill
  bool windows = false;                   // its texts in Notepad's form (byte order mark, CRLF)
  std::vector<PackagedProgram> programs;  // the main program first
  std::filesystem::path build_dir;
  std::filesystem::path source_dir;
  std::filesystem::path objdump;  // Windows packages: the MinGW-w64 objdump, which reads the imports
};

// A component the main program is known to use, and how the bill must say it is linked.
struct KnownComponent {
  std::string_view name;
  std::string_view link_type;  // kStaticLink or kDynamicLink
};

// The SPDX and licence identifier lists the checks look licences up in.
struct LicenceLists {
  std::set<std::string> licences;
  std::set<std::string> exceptions;
};

// The package's brindle.spdx.json read as a bill, or a problem that stops the other checks.
std::expected<Bill, std::string> PackageBill(const PackageUnderTest& package);

// UTF-8 without a byte order mark and LF, valid SPDX 2.3 and licence expressions of the lists.
std::vector<std::string> BillFormProblems(const PackageUnderTest& package, const LicenceLists& lists);
// The bill's files are the package's programs, with the checksums and verification code of the
// programs as the package carries them.
std::vector<std::string> ChecksumProblems(const PackageUnderTest& package, const Bill& bill);
// Every Debian package the programs use, found without the generator (ELF NEEDED entries or PE
// imports, the link maps' archives and objects, the headers the sources include), is in a component
// of the bill with the link it should have; and the known components are there.
std::vector<std::string> ComponentProblems(const PackageUnderTest& package, const Bill& bill,
                                           const std::vector<KnownComponent>& known);
// THIRD-PARTY-NOTICES.txt in the package's text form, with a section for each of the bill's
// components (and no other) holding the texts of its licences, and the list of dynamically linked
// components the bill says.
std::vector<std::string> NoticeProblems(const PackageUnderTest& package, const Bill& bill);
// BUILD-INFO.txt in the package's text form, with no absolute path of the build or source folder
// (nor do the other two files have one), naming the compiler, every component's version, the
// commit, SOURCE_DATE_EPOCH as the bill's creation time and the programs' checksums.
std::vector<std::string> BuildInfoProblems(const PackageUnderTest& package, const Bill& bill,
                                           const std::filesystem::path& compiler);

// Debian's SPDX licence and exception lists (node-spdx-license-ids, node-spdx-exceptions), from the
// files the build found; or why they cannot be read.
std::expected<LicenceLists, std::string> InstalledSpdxLists();

// Runs a check on each package's bill: every problem it finds (each names its package), and a bill
// that cannot be read as one problem.
using BillCheck = std::function<std::vector<std::string>(const PackageUnderTest&, const Bill&)>;
std::vector<std::string> ProblemsOfEachBill(const std::vector<PackageUnderTest>& packages, const BillCheck& check);

// The text of problems, one a line, for a failure message.
std::string Listed(const std::vector<std::string>& problems);

}  // namespace brindle::test
