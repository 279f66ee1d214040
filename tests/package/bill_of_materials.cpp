#include "package/bill_of_materials.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "package/operator_files.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The constraints of the SPDX 2.3 JSON schema (the SPDX project's schemas/spdx-schema.json) on the
// parts of a document: the types, the required and the allowed properties, and the enumerations. The
// elements this project's bills never hold (annotations, snippets, references to other documents)
// are only typed.
json Spdx23Schema() {
  // One checksum schema serves both packages and files, so the list of algorithms has to be kept
  // in one place.
  const json checksum = json::parse(R"({"type": "object", "required": ["algorithm", "checksumValue"],
    "additionalProperties": false, "properties": {
      "algorithm": {"type": "string", "enum": ["SHA1", "BLAKE3", "SHA3-384", "SHA256", "SHA384", "BLAKE2b-512",
        "BLAKE2b-256", "SHA3-512", "MD2", "ADLER32", "MD4", "SHA3-256", "BLAKE2b-384", "SHA512", "MD6", "MD5",
        "SHA224"]},
      "checksumValue": {"type": "string"}}})");
  // In nlohmann's initializer lists a list of pairs that start with a string becomes an object.
  // The double braces around "type" and "string" matter: with single braces the items would be an
  // array of two strings and not a schema.
  const json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
  const json text = {{"type", "string"}};
  const json list = {{"type", "array"}};
  // additionalProperties is false, so a property missing from this schema is reported wherever it
  // turns up. A field newly written into the bills must be allowed here, or among the names added
  // below.
  json package = json::parse(R"({"type": "object", "required": ["SPDXID", "downloadLocation", "name"],
    "additionalProperties": false, "properties": {
      "filesAnalyzed": {"type": "boolean"},
      "externalRefs": {"type": "array", "items": {"type": "object",
        "required": ["referenceCategory", "referenceLocator", "referenceType"], "additionalProperties": false,
        "properties": {"comment": {"type": "string"}, "referenceLocator": {"type": "string"},
          "referenceType": {"type": "string"},
          "referenceCategory": {"type": "string", "enum": ["OTHER", "PERSISTENT-ID", "PERSISTENT_ID", "SECURITY",
            "PACKAGE-MANAGER", "PACKAGE_MANAGER"]}}}},
      "packageVerificationCode": {"type": "object", "required": ["packageVerificationCodeValue"],
        "additionalProperties": false, "properties": {
          "packageVerificationCodeExcludedFiles": {"type": "array", "items": {"type": "string"}},
          "packageVerificationCodeValue": {"type": "string"}}},
      "primaryPackagePurpose": {"type": "string", "enum": ["OTHER", "INSTALL", "ARCHIVE", "FIRMWARE", "APPLICATION",
        "FRAMEWORK", "LIBRARY", "CONTAINER", "SOURCE", "DEVICE", "OPERATING_SYSTEM", "FILE"]}}})");
  for (const char* name :
       {"SPDXID", "builtDate", "comment", "copyrightText", "description", "downloadLocation", "homepage",
        "licenseComments", "licenseConcluded", "licenseDeclared", "name", "originator", "packageFileName",
        "releaseDate", "sourceInfo", "summary", "supplier", "validUntilDate", "versionInfo"}) {
    package["properties"][name] = text;
  }
  for (const char* name : {"attributionTexts", "hasFiles", "licenseInfoFromFiles"})
    package["properties"][name] = strings;
  package["properties"]["annotations"] = list;
  package["properties"]["checksums"] = {{"type", "array"}, {"items", checksum}};

  // Unlike a package, a file must have checksums. The required list asks for the property, and
  // minItems below rejects an empty array.
  json file = json::parse(R"({"type": "object", "required": ["SPDXID", "checksums", "fileName"],
    "additionalProperties": false, "properties": {
      "fileTypes": {"type": "array", "items": {"type": "string", "enum": ["OTHER", "DOCUMENTATION", "IMAGE", "VIDEO",
        "ARCHIVE", "SPDX", "APPLICATION", "SOURCE", "BINARY", "TEXT", "AUDIO"]}}}})");
  for (const char* name :
       {"SPDXID", "comment", "copyrightText", "fileName", "licenseComments", "licenseConcluded", "noticeText"}) {
    file["properties"][name] = text;
  }
  for (const char* name : {"attributionTexts", "fileContributors", "fileDependencies", "licenseInfoInFiles"}) {
    file["properties"][name] = strings;
  }
  file["properties"]["annotations"] = list;
  file["properties"]["artifactOfs"] = list;
  file["properties"]["checksums"] = {{"type", "array"}, {"minItems", 1}, {"items", checksum}};

  const json relationship = json::parse(R"({"type": "object",
    "required": ["spdxElementId", "relatedSpdxElement", "relationshipType"], "additionalProperties": false,
    "properties": {"spdxElementId": {"type": "string"}, "comment": {"type": "string"},
      "relatedSpdxElement": {"type": "string"},
      "relationshipType": {"type": "string", "enum": ["VARIANT_OF", "COPY_OF", "PATCH_FOR", "TEST_DEPENDENCY_OF",
        "CONTAINED_BY", "DATA_FILE_OF", "OPTIONAL_COMPONENT_OF", "ANCESTOR_OF", "GENERATES", "CONTAINS",
        "OPTIONAL_DEPENDENCY_OF", "FILE_ADDED", "REQUIREMENT_DESCRIPTION_FOR", "DEV_DEPENDENCY_OF", "DEPENDENCY_OF",
        "BUILD_DEPENDENCY_OF", "DESCRIBES", "PREREQUISITE_FOR", "HAS_PREREQUISITE", "PROVIDED_DEPENDENCY_OF",
        "DYNAMIC_LINK", "DESCRIBED_BY", "METAFILE_OF", "DEPENDENCY_MANIFEST_OF", "PATCH_APPLIED",
        "RUNTIME_DEPENDENCY_OF", "TEST_OF", "TEST_TOOL_OF", "DEPENDS_ON", "SPECIFICATION_FOR", "FILE_MODIFIED",
        "DISTRIBUTION_ARTIFACT", "AMENDS", "DOCUMENTATION_OF", "GENERATED_FROM", "STATIC_LINK", "OTHER",
        "BUILD_TOOL_OF", "TEST_CASE_OF", "PACKAGE_OF", "DESCENDANT_OF", "FILE_DELETED", "EXPANDED_FROM_ARCHIVE",
        "DEV_TOOL_OF", "EXAMPLE_OF"]}}})");

  json document = json::parse(R"({"type": "object",
    "required": ["SPDXID", "creationInfo", "dataLicense", "name", "spdxVersion", "documentNamespace"],
    "additionalProperties": false, "properties": {
      "creationInfo": {"type": "object", "required": ["created", "creators"], "additionalProperties": false,
        "properties": {"comment": {"type": "string"}, "created": {"type": "string"},
          "creators": {"type": "array", "minItems": 1, "items": {"type": "string"}},
          "licenseListVersion": {"type": "string"}}},
      "hasExtractedLicensingInfos": {"type": "array", "items": {"type": "object",
        "required": ["extractedText", "licenseId"], "additionalProperties": false,
        "properties": {"comment": {"type": "string"}, "crossRefs": {"type": "array"},
          "extractedText": {"type": "string"}, "licenseId": {"type": "string"}, "name": {"type": "string"},
          "seeAlsos": {"type": "array", "items": {"type": "string"}}}}}}})");
  for (const char* name : {"$schema", "SPDXID", "comment", "dataLicense", "name", "spdxVersion", "documentNamespace"}) {
    document["properties"][name] = text;
  }
  for (const char* name : {"annotations", "externalDocumentRefs", "revieweds", "snippets"}) {
    document["properties"][name] = list;
  }
  document["properties"]["documentDescribes"] = strings;
  // The package and file schemas are copied into the document here, so they must be complete by
  // now. A property added to them after these lines would have no effect.
  document["properties"]["packages"] = {{"type", "array"}, {"items", package}};
  document["properties"]["files"] = {{"type", "array"}, {"items", file}};
  document["properties"]["relationships"] = {{"type", "array"}, {"items", relationship}};
  return document;
}

// A type name that is not in this list gives false for any value, so a schema that uses another
// type, such as "number", needs a line here first.
bool HasType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return value.is_number_integer();
  return false;
}

// The subset of JSON Schema that the schema above uses.
void Validate(const json& value, const json& schema, const std::string& where, std::vector<std::string>& problems) {
  // A value of the wrong type ends the check of this branch, since its members and items could not
  // be judged sensibly and would only add follow-on messages.
  if (schema.contains("type") && !HasType(value, schema["type"].get<std::string>())) {
    problems.push_back(fmt::format("{}: not of type {}", where, schema["type"].get<std::string>()));
    return;
  }
  // The value is compared as JSON, so it must equal an entry in both type and content; "sha1" does
  // not match "SHA1".
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
    problems.push_back(fmt::format("{}: {} is not one of the values allowed", where, value.dump()));
  }
  if (value.is_object()) {
    for (const auto& required : schema.value("required", json::array())) {
      if (!value.contains(required.get<std::string>())) {
        problems.push_back(fmt::format("{}: {} is missing", where, required.get<std::string>()));
      }
    }
    const json properties = schema.value("properties", json::object());
    for (const auto& [name, member] : value.items()) {
      if (properties.contains(name)) {
        // The path grows with each step down, so a message points to its place, as in
        // "document.packages[2].checksums[0].algorithm".
        Validate(member, properties[name], where + "." + name, problems);
      } else if (schema.value("additionalProperties", true) == false) {
        // This branch is reached only when the schema says false outright. A schema without the
        // keyword defaults to true and lets unknown properties pass.
        problems.push_back(fmt::format("{}: {} is not a property of SPDX 2.3", where, name));
      }
    }
  }
  if (value.is_array()) {
    if (schema.contains("minItems") && value.size() < schema["minItems"].get<std::size_t>()) {
      problems.push_back(fmt::format("{}: fewer than {} items", where, schema["minItems"].get<std::size_t>()));
    }
    if (schema.contains("items")) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        Validate(value[i], schema["items"], fmt::format("{}[{}]", where, i), problems);
      }
    }
  }
}

// What SPDX 2.3 asks of the values beyond their types.
void CheckRules(const json& document, std::vector<std::string>& problems) {
  const auto fail = [&](std::string problem) { problems.push_back(std::move(problem)); };
  if (document.value("spdxVersion", "") != "SPDX-2.3") fail("spdxVersion is not SPDX-2.3");
  if (document.value("dataLicense", "") != "CC0-1.0") fail("dataLicense is not CC0-1.0");
  if (document.value("SPDXID", "") != "SPDXRef-DOCUMENT") fail("the document's SPDXID is not SPDXRef-DOCUMENT");
  const std::string ns = document.value("documentNamespace", "");
  if (!std::regex_match(ns, std::regex(R"([a-z][a-z0-9+.-]*://[^\s#]+)"))) {
    fail("documentNamespace is not an absolute URI without a fragment: " + ns);
  }
  const json info = document.value("creationInfo", json::object());
  // This judges the form alone. Whether the time is the right one is decided in BuildInfoProblems,
  // which compares it with SOURCE_DATE_EPOCH.
  if (!std::regex_match(info.value("created", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) {
    fail("created is not a UTC time as YYYY-MM-DDThh:mm:ssZ: " + info.value("created", ""));
  }
  for (const auto& creator : info.value("creators", json::array())) {
    if (!std::regex_match(creator.get<std::string>(), std::regex("(Person|Organization|Tool): .+"))) {
      fail("a creator is not Person:, Organization: or Tool:: " + creator.get<std::string>());
    }
  }
  // The document's own identifier is in the set from the start, so a package or file that reuses
  // it is reported as a duplicate, and a relationship may name it.
  std::set<std::string> ids = {"SPDXRef-DOCUMENT"};
  const std::regex id_form("SPDXRef-[A-Za-z0-9.-]+");
  for (const char* kind : {"packages", "files"}) {
    for (const auto& element : document.value(kind, json::array())) {
      const std::string id = element.value("SPDXID", "");
      if (!std::regex_match(id, id_form)) fail(fmt::format("{}: SPDXID {:?} is not SPDXRef-[A-Za-z0-9.-]+", kind, id));
      // insert also builds the set that the relationships are checked against further down, so
      // this loop has to run before that one.
      if (!ids.insert(id).second) fail("SPDXID " + id + " is used twice");
    }
  }
  const std::regex agent("NOASSERTION|(Person|Organization): .+");
  for (const auto& package : document.value("packages", json::array())) {
    const std::string name = package.value("name", "?");
    for (const char* field : {"supplier", "originator"}) {
      if (package.contains(field) && !std::regex_match(package[field].get<std::string>(), agent)) {
        fail(fmt::format("package {}: {} is neither NOASSERTION nor Person: or Organization:", name, field));
      }
    }
    const std::string location = package.value("downloadLocation", "");
    if (location != "NONE" && location != "NOASSERTION" && !std::regex_search(location, std::regex("^[a-z+]+://"))) {
      fail(fmt::format("package {}: downloadLocation {:?} is not NONE, NOASSERTION or a URL", name, location));
    }
    const bool analysed = package.value("filesAnalyzed", true);
    if (package.contains("packageVerificationCode")) {
      if (!analysed) fail("package " + name + " has a verification code but filesAnalyzed false");
      if (!std::regex_match(package["packageVerificationCode"].value("packageVerificationCodeValue", ""),
                            std::regex("[0-9a-f]{40}"))) {
        fail("package " + name + ": the verification code is not 40 hexadecimal digits");
      }
    }
    for (const auto& reference : package.value("externalRefs", json::array())) {
      // References of other types are left alone, as their locators follow other forms.
      if (reference.value("referenceType", "") == "purl" &&
          !std::regex_match(reference.value("referenceLocator", ""), std::regex(R"(pkg:[a-z]+/[^\s]+)"))) {
        fail("package " + name + ": a purl that is not pkg:<type>/...: " + reference.value("referenceLocator", ""));
      }
    }
  }
  for (const auto& file : document.value("files", json::array())) {
    bool has_sha1 = false;
    for (const auto& checksum : file.value("checksums", json::array())) {
      const std::string algorithm = checksum.value("algorithm", "");
      const std::string digest = checksum.value("checksumValue", "");
      has_sha1 = has_sha1 || algorithm == "SHA1";
      // The length is 0 for an algorithm other than SHA1 and SHA256, which skips the check of its
      // digest.
      const std::size_t length = algorithm == "SHA1" ? 40 : algorithm == "SHA256" ? 64 : 0;
      // In a format string doubled braces stand for single ones, so a length of 40 gives the
      // pattern [0-9a-f]{40}.
      if (length && !std::regex_match(digest, std::regex(fmt::format("[0-9a-f]{{{}}}", length)))) {
        fail(fmt::format("file {}: the {} checksum is not {} lower-case hexadecimal digits",
                         file.value("fileName", "?"), algorithm, length));
      }
    }
    if (!has_sha1) fail("file " + file.value("fileName", "?") + " has no SHA1 checksum, which SPDX requires");
  }
  bool describes = false;
  for (const auto& relationship : document.value("relationships", json::array())) {
    for (const char* end : {"spdxElementId", "relatedSpdxElement"}) {
      const std::string id = relationship.value(end, "");
      if (!ids.contains(id) && id != "NONE" && id != "NOASSERTION") {
        fail(fmt::format("a relationship names {}, which the document does not define", id));
      }
    }
    describes = describes || (relationship.value("spdxElementId", "") == "SPDXRef-DOCUMENT" &&
                              relationship.value("relationshipType", "") == "DESCRIBES");
  }
  if (!describes && document.value("documentDescribes", json::array()).empty()) {
    fail("the document describes nothing (no DESCRIBES relationship)");
  }
}

Completed Run(const std::vector<std::string>& argv) { return RunToEnd(argv, {}, 120s); }

std::string DigestOf(const char* tool, const fs::path& file) {
  // The "--" keeps a file name that begins with a dash from being read as an option.
  const Completed done = Run({tool, "--", file.string()});
  // The shortest digest asked for, SHA-1, has 40 digits, so shorter output is no digest. The text
  // returned instead starts with a parenthesis and cannot equal a real digest, so a comparison
  // fails and its message shows the reason.
  if (done.status != 0 || done.out.size() < 40) return "(" + std::string(tool) + " failed: " + done.err + ")";
  // The tools print the digest, a space and then the file's name, so the text up to the first
  // space is the digest.
  return done.out.substr(0, done.out.find(' '));
}

// The words of a shell command line, as compile_commands.json writes them.
std::vector<std::string> CommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: a quoted "" sets it without adding a character and so still
  // yields an argument, while a run of spaces yields none.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Single quotes come first because a backslash inside them is an ordinary character. Outside
    // them the backslash is handled before the double quote, so \" inside double quotes adds a
    // quote and does not end the string: -DX="\"a b\"" becomes the one word -DX="a b".
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // The move leaves the string in a valid but unspecified state, so it is cleared before the
      // next word is built.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no space after it to end it, so it is added here.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// One entry of compile_commands.json. The arguments start with the compiler itself, so SearchPath
// can run them again with few changes, and relative paths among them count from the directory.
struct CompileCommand {
  fs::path directory;
  std::vector<std::string> arguments;
  fs::path source;
};

// Indexes the commands by the object each one writes, as an absolute, normalised path, because the
// link map names objects and not sources. ReadLinkMap normalises its paths the same way, and the
// two must agree for a lookup to succeed.
std::expected<std::map<fs::path, CompileCommand>, std::string> ReadCompileCommands(const fs::path& build_dir) {
  const auto entries = json::parse(ReadBytes(build_dir / "compile_commands.json"), nullptr, false);
  if (!entries.is_array()) return std::unexpected("no compile_commands.json in " + build_dir.string());
  std::map<fs::path, CompileCommand> commands;
  for (const auto& entry : entries) {
    CompileCommand command{entry.value("directory", ""), CommandWords(entry.value("command", "")),
                           entry.value("file", "")};
    const auto output = std::find(command.arguments.begin(), command.arguments.end(), "-o");
    // A command without "-o" and a name after it has no known output, so no object could lead back
    // to it.
    if (output == command.arguments.end() || output + 1 == command.arguments.end()) continue;
    commands[(command.directory / *(output + 1)).lexically_normal()] = command;
  }
  return commands;
}

// The compiler's search path for "..." and for <...> includes, with the command's own options.
std::pair<std::vector<fs::path>, std::vector<fs::path>> SearchPath(const CompileCommand& command) {
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    const std::string& argument = command.arguments[i];
    // The output, "-c" and the source are taken out so that the compiler writes no object and
    // reads nothing of the project. What remains, such as -I and -isystem options, is what shapes
    // the search path.
    if (argument == "-o") {
      ++i;
    } else if (argument != "-c" && argument != command.source.string()) {
      argv.push_back(argument);
    }
  }
  // With -v the preprocessor prints its include folders, and /dev/null gives it an empty input.
  // -xc++ is needed because that name has no extension to tell the language by, and C++ has search
  // folders that C lacks.
  argv.insert(argv.end(), {"-xc++", "-E", "-v", "/dev/null"});
  // The command runs in its own directory so that relative -I options mean the same as in the
  // build.
  const Completed done = RunToEnd(argv, {.working_directory = command.directory.string()}, 60s);
  std::vector<fs::path> quoted;
  std::vector<fs::path> angled;
  // Points to the list that the current lines belong to, and is null outside the two lists, where
  // other output of -v is ignored.
  std::vector<fs::path>* list = nullptr;
  std::istringstream lines(done.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#include \"...\" search starts here"))
      list = &quoted;
    else if (line.starts_with("#include <...> search starts here"))
      list = &angled;
    else if (line.starts_with("End of search list"))
      list = nullptr;
    else if (list && line.starts_with(" "))
      list->push_back(fs::path(line.substr(1)).lexically_normal());
  }
  // Both lists stay empty if the compiler did not run or printed something else.
  // IncludedThirdPartyHeaders treats an empty second list as an error.
  return {quoted, angled};
}

// The sources a compiled file stands for: a unity file's #include "..." of absolute paths, or itself.
std::vector<fs::path> SourcesOf(const fs::path& compiled) {
  // A unity file holds just includes of the real sources, so scanning it directly would show no
  // third-party header.
  if (!compiled.filename().string().starts_with("unity_")) return {compiled};
  std::vector<fs::path> sources;
  std::istringstream lines(ReadBytes(compiled));
  // Only absolute paths match, as the capture must begin with a slash.
  const std::regex include(R"re(^\s*#\s*include\s*"(/[^"]+)")re");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, include)) sources.emplace_back(match[1].str());
  }
  return sources;
}

}  // namespace

std::vector<std::string> SpdxProblems(const json& document) {
  // The schema is built at the first call and shared by later ones, as it does not depend on the
  // document.
  static const json schema = Spdx23Schema();
  std::vector<std::string> problems;
  Validate(document, schema, "document", problems);
  // The finer rules read members without checking their types, so they run only on a document the
  // schema accepts.
  if (problems.empty()) CheckRules(document, problems);
  return problems;
}

std::set<std::string> LicenceIds(std::string_view expression) {
  std::set<std::string> ids;
  const std::string text(expression);
  const std::regex word(R"([A-Za-z0-9.+:-]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
    const std::string id = it->str();
    // The operators have the same form as identifiers and are taken out by name. "GPL-3.0-or-later
    // WITH GCC-exception-3.1" gives two entries, the licence and the exception, since the notices
    // must hold the text of both.
    if (id != "AND" && id != "OR" && id != "WITH") ids.insert(id);
  }
  return ids;
}

// A small recursive descent parser over the tokens. It collects faults and does not stop at the
// first, so one call can report several unknown identifiers. AND and OR are read from left to
// right without precedence, which is enough to judge the form.
std::vector<std::string> LicenceExpressionProblems(std::string_view expression, const std::set<std::string>& licences,
                                                   const std::set<std::string>& exceptions) {
  std::vector<std::string> problems;
  std::vector<std::string> tokens;
  const std::string text(expression);
  const std::regex token(R"(\(|\)|[A-Za-z0-9.+:-]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    tokens.push_back(it->str());
  }
  if (text == "NOASSERTION" || text == "NONE") return problems;
  // expression := term (("AND" | "OR") term)*, term := "(" expression ")" | licence ["WITH" exception]
  std::size_t at = 0;
  // Past the end this gives an empty string, which equals no operator, parenthesis or listed
  // identifier. The parser can therefore step beyond the last token without a bounds check of its
  // own.
  const auto next = [&] { return at < tokens.size() ? tokens[at] : std::string(); };
  // Declared before parse_term and assigned after it because the two call each other: a
  // parenthesis inside a term holds a whole expression.
  std::function<void()> parse_expression;
  const auto parse_term = [&] {
    const std::string first = next();
    ++at;
    if (first == "(") {
      parse_expression();
      // For "(MIT" the inner expression ends after MIT, next() is empty and the missing
      // parenthesis is reported here.
      if (next() != ")") problems.push_back("an unclosed parenthesis in " + text);
      ++at;
      return;
    }
    // A trailing "+" means this version or a later one and is not part of the listed identifier,
    // so it is cut off for the lookup. The message still shows the identifier as written.
    const std::string licence = first.ends_with("+") ? first.substr(0, first.size() - 1) : first;
    // LicenseRef- names are defined by a document itself, so no list can hold them.
    if (!licences.contains(licence) && !licence.starts_with("LicenseRef-")) {
      problems.push_back(fmt::format("{:?} is not an SPDX licence identifier", first));
    }
    if (next() == "WITH") {
      ++at;
      if (!exceptions.contains(next()))
        problems.push_back(fmt::format("{:?} is not an SPDX licence exception", next()));
      ++at;
    }
  };
  parse_expression = [&] {
    parse_term();
    while (next() == "AND" || next() == "OR") {
      ++at;
      parse_term();
    }
  };
  parse_expression();
  // Tokens left over mean that an operator is missing: in "MIT Zlib" the expression ends after MIT
  // and Zlib is reported.
  if (at < tokens.size()) problems.push_back(fmt::format("{:?} follows a whole expression in {}", next(), text));
  return problems;
}

std::optional<std::string_view> LicencePhrase(std::string_view id) {
  // Each phrase must be written with single spaces and no line breaks, because it is searched for
  // in text that WithSpacesFolded has folded. Title and version stand on separate lines in some
  // licences and are joined by one space here.
  static const std::map<std::string_view, std::string_view> phrases = {
      {"MIT", "Permission is hereby granted, free of charge, to any person obtaining a copy"},
      {"BSL-1.0", "Boost Software License - Version 1.0"},
      {"Zlib", "This software is provided 'as-is', without any express or implied warranty."},
      {"curl", "Permission to use, copy, modify, and distribute this software for any purpose with or without fee"},
      {"Apache-2.0", "Apache License Version 2.0, January 2004"},
      {"GPL-3.0-or-later", "GNU GENERAL PUBLIC LICENSE Version 3, 29 June 2007"},
      {"GCC-exception-3.1", "GCC RUNTIME LIBRARY EXCEPTION Version 3.1, 31 March 2009"},
      {"LGPL-2.1-or-later", "GNU LESSER GENERAL PUBLIC LICENSE Version 2.1, February 1999"},
      {"GPL-2.0-only", "GNU GENERAL PUBLIC LICENSE Version 2, June 1991"},
      {"Linux-syscall-note", "This copyright does *not* cover user programs that use kernel services"},
      {"ZPL-2.1", "Names of the copyright holders must not be used to endorse or promote products"},
      {"BSD-3-Clause", "contributors may be used to endorse or promote products derived from this software without"},
  };
  const auto found = phrases.find(id);
  if (found == phrases.end()) return std::nullopt;
  return found->second;
}

std::expected<std::set<std::string>, std::string> ReadIdList(const fs::path& index_json) {
  const auto ids = json::parse(ReadBytes(index_json), nullptr, false);
  // An empty list is refused as well, since every licence would then be reported as unknown and
  // hide the real cause.
  if (!ids.is_array() || ids.empty()) return std::unexpected("no list of identifiers in " + index_json.string());
  std::set<std::string> found;
  for (const auto& id : ids) {
    if (id.is_string()) found.insert(id.get<std::string>());
  }
  return found;
}

// Reads in three passes: files, then packages, then the relationships that join them. The last
// pass needs the two tables of identifiers that the first two fill. The product's own package,
// which the document describes, gives just its verification code and is not a component.
std::expected<Bill, std::string> ReadBill(const json& document) {
  Bill bill;
  std::map<std::string, std::string> file_names;  // SPDXID -> file name without "./"
  for (const auto& file : document.value("files", json::array())) {
    std::string name = file.value("fileName", "");
    if (!name.starts_with("./")) return std::unexpected("a file name that does not start with ./: " + name);
    name = name.substr(2);
    file_names[file.value("SPDXID", "")] = name;
    for (const auto& checksum : file.value("checksums", json::array())) {
      bill.files[name][checksum.value("algorithm", "")] = checksum.value("checksumValue", "");
    }
  }
  std::map<std::string, std::string> package_names;  // SPDXID -> name
  std::string described;
  for (const auto& relationship : document.value("relationships", json::array())) {
    // The described package must be known before the packages are read, or it would be taken for a
    // component. If several relationships say DESCRIBES, the last one counts.
    if (relationship.value("relationshipType", "") == "DESCRIBES")
      described = relationship.value("relatedSpdxElement", "");
  }
  for (const auto& package : document.value("packages", json::array())) {
    const std::string id = package.value("SPDXID", "");
    if (id == described) {
      bill.verification_code =
          package.value("packageVerificationCode", json::object()).value("packageVerificationCodeValue", "");
      continue;
    }
    const std::string name = package.value("name", "");
    package_names[id] = name;
    // Packages that share a name share one component: their binary packages add up, while version
    // and licence are those of the last one read.
    BillComponent& component = bill.components[name];
    component.version = package.value("versionInfo", "");
    component.licence = package.value("licenseConcluded", "");
    const std::regex purl(R"(pkg:deb/[^/]+/([^@]+)@[^?]+\?arch=([^&]+).*)");
    for (const auto& reference : package.value("externalRefs", json::array())) {
      std::smatch match;
      const std::string locator = reference.value("referenceLocator", "");
      // For "pkg:deb/debian/libstdc%2B%2B6@12?arch=amd64" the groups are the package name and
      // amd64. A purl with arch=source names a source package, which dpkg does not report as the
      // owner of a file, so it is passed over.
      if (std::regex_match(locator, match, purl) && match[2] != "source") {
        // Percent-encoded, as in libstdc%2B%2B6.
        std::string package_name = match[1];
        // Each round replaces three characters by one and leaves no new "%2B", so the loop ends:
        // libstdc%2B%2B6 becomes libstdc++6, the name dpkg uses.
        for (std::size_t at; (at = package_name.find("%2B")) != std::string::npos;) package_name.replace(at, 3, "+");
        component.binary_packages.insert(package_name);
      }
    }
  }
  if (described.empty()) return std::unexpected("the document describes no package");
  for (const auto& relationship : document.value("relationships", json::array())) {
    const auto file = file_names.find(relationship.value("spdxElementId", ""));
    const auto package = package_names.find(relationship.value("relatedSpdxElement", ""));
    // Only relationships from a file to a component are kept. Those from the document, between
    // packages or to the described package fail one of the two lookups. The types gather in a set,
    // so a component can be linked to one program in more than one way.
    if (file != file_names.end() && package != package_names.end()) {
      bill.components[package->second].links[file->second].insert(relationship.value("relationshipType", ""));
    }
  }
  bill.created = document.value("creationInfo", json::object()).value("created", "");
  return bill;
}

std::string Sha256Of(const fs::path& file) { return DigestOf("sha256sum", file); }
std::string Sha1Of(const fs::path& file) { return DigestOf("sha1sum", file); }

std::string VerificationCode(std::vector<std::string> sha1s) {
  std::sort(sha1s.begin(), sha1s.end());
  std::string joined;
  for (const auto& sha1 : sha1s) joined += sha1;
  // The process number in the name keeps tests that run side by side from overwriting each other's
  // file.
  const fs::path scratch = fs::temp_directory_path() / ("brindle-verification-" + std::to_string(getpid()));
  // The stream is a temporary that is closed at the end of this statement, so the bytes are on
  // file before sha1sum reads them.
  std::ofstream(scratch, std::ios::binary) << joined;
  const std::string code = Sha1Of(scratch);
  fs::remove(scratch);
  return code;
}

// Asks dpkg-query about every spelling at once and maps the answers back to the files as the
// caller named them. A file that no package owns is absent from the result, and the caller has to
// treat that as a finding.
std::map<fs::path, std::string> DebianPackagesOf(const std::set<fs::path>& files) {
  // Each file under the names dpkg may know it by: links followed, then as named, each also with
  // /usr added or taken away (merged /usr).
  std::map<fs::path, std::vector<std::string>> names;
  std::set<std::string> queried;
  for (const auto& file : files) {
    std::error_code error;
    for (const fs::path& form : {fs::weakly_canonical(file, error), file.lexically_normal()}) {
      const std::string name = form.string();
      std::vector<std::string> aliases = {name};
      for (const char* folder : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
        // On a merged /usr system dpkg may have recorded either spelling. /usr/lib/x.so also gives
        // /lib/x.so, as substr(4) drops "/usr", and the next line does the reverse.
        if (name.starts_with(std::string("/usr") + folder)) aliases.push_back(name.substr(4));
        if (name.starts_with(folder)) aliases.push_back("/usr" + name);
      }
      for (const auto& alias : aliases) {
        names[file].push_back(alias);
        queried.insert(alias);
      }
    }
  }
  std::vector<std::string> argv = {"dpkg-query", "-S", "--"};
  argv.insert(argv.end(), queried.begin(), queried.end());
  // The status is not tested: dpkg-query fails as soon as one name is unknown, which the added
  // spellings make normal, and still prints the owners of the others.
  const Completed done = Run(argv);
  std::map<std::string, std::string> owners;
  std::istringstream lines(done.out);
  for (std::string line; std::getline(lines, line);) {
    // A line reads "libc6:amd64: /lib/x.so". The colon followed by a space ends the owners, while
    // the one before the architecture has no space after it.
    const auto colon = line.find(": ");
    if (line.starts_with("diversion by ") || colon == std::string::npos) continue;
    // Where several packages own a path, as in "a, b: /dir", the first is taken. The next step
    // cuts off the architecture, so libc6:amd64 becomes libc6, the form the bill's purls give.
    std::string package = line.substr(0, std::min(line.find(','), colon));
    package = package.substr(0, package.find(':'));
    owners.emplace(line.substr(colon + 2), package);
  }
  std::map<fs::path, std::string> found;
  for (const auto& [file, aliases] : names) {
    // The spellings are tried in the order they were added, so an owner of the file with its links
    // followed is preferred to the owner of the link.
    for (const auto& alias : aliases) {
      if (owners.contains(alias)) {
        found[file] = owners[alias];
        break;
      }
    }
  }
  return found;
}

// Reads GNU ld's map. Archives are counted by the members actually taken from them, so an archive
// that was named to the linker but gave nothing is not an input.
LinkedInputs ReadLinkMap(std::string_view map, const fs::path& link_directory) {
  LinkedInputs inputs;
  // An absolute path on the right of "/" replaces the left side, so only relative names are placed
  // under the link directory.
  const auto absolute = [&](std::string path) { return (link_directory / path).lexically_normal(); };
  std::istringstream lines{std::string(map)};
  bool in_members = false;
  // The first character may not be a space, which leaves out the indented lines saying who asked
  // for the member. "lib/libz.a(inflate.o)" gives the archive and the member.
  const std::regex member(R"(^([^\s(][^()]*)\(([^()]+)\))");
  const std::regex load(R"(^LOAD (.+)$)");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Archive member included")) {
      // This heading starts with a capital letter too, so it has to be tested before the rule that
      // ends the section.
      in_members = true;
    } else if (!line.empty() && std::isupper(static_cast<unsigned char>(line[0])) && !line.starts_with("LOAD ")) {
      in_members = false;  // the next section's heading
    } else if (in_members && std::regex_search(line, match, member)) {
      inputs.members.emplace(absolute(match[1]), match[2]);
    } else if (std::regex_match(line, match, load)) {
      const fs::path path = absolute(match[1]);
      const std::string extension = path.extension().string();
      // LOAD lines also name archives and shared libraries. Those are left out here, as members
      // and dynamic entries account for them.
      if (extension == ".o" || extension == ".obj") inputs.objects.insert(path);
    }
  }
  return inputs;
}

bool IsInside(const fs::path& path, const fs::path& folder) {
  // Whole path elements are compared and not characters, so /a/bc is not inside /a/b. The folder
  // counts as inside itself. Nothing is read from disk: links are not followed, and a folder with
  // a trailing slash has an empty last element that other paths do not match.
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Goes from linked objects to their compile commands, from those to the sources, and looks up each
// include line the way the compiler would. The sources are read as text, so an include under an
// inactive #if counts if its file exists, and the headers themselves are not opened.
std::expected<std::set<fs::path>, std::string> IncludedThirdPartyHeaders(const fs::path& build_dir,
                                                                         const LinkedInputs& linked,
                                                                         const std::vector<fs::path>& own) {
  const auto commands = ReadCompileCommands(build_dir);
  if (!commands) return std::unexpected(commands.error());
  const auto is_own = [&](const fs::path& path) {
    return std::any_of(own.begin(), own.end(), [&](const fs::path& folder) { return IsInside(path, folder); });
  };
  // The build tree's objects in the program: those loaded whole, and the archive members, found in
  // CMake's object folder of the archive's target (lib<target>.a, CMakeFiles/<target>.dir).
  std::vector<const CompileCommand*> compiled;
  for (const auto& object : linked.objects) {
    if (commands->contains(object)) compiled.push_back(&commands->at(object));
  }
  for (const auto& [archive, member] : linked.members) {
    // Archives from outside the build have no compile command here; ExpectedUses deals with them
    // as static links.
    if (!IsInside(archive, build_dir)) continue;
    // The stem of libcore.a is libcore, and substr(3) leaves core, so its objects are looked for
    // in CMakeFiles/core.dir beside the archive. This depends on the archive's name starting with
    // "lib".
    const std::string target = archive.stem().string().substr(3);
    const fs::path object_dir = archive.parent_path() / "CMakeFiles" / (target + ".dir");
    for (const auto& [object, command] : *commands) {
      // The map gives a member's bare name without its subfolder, so every object of that name
      // under the target's folder is taken.
      if (IsInside(object, object_dir) && object.filename() == member) compiled.push_back(&command);
    }
  }
  // Without this an empty set of headers would look like a program that uses none.
  if (compiled.empty()) return std::unexpected("the link map shows no object of " + build_dir.string());

  std::set<fs::path> headers;
  const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::map<std::string, std::pair<std::vector<fs::path>, std::vector<fs::path>>> search_paths;
  for (const CompileCommand* command : compiled) {
    if (command->source.extension() == ".rc") continue;  // the resources' script: our own data
    // The compiler is run once for each distinct list of arguments. The newline after each keeps
    // "a", "bc" apart from "ab", "c".
    std::string key;
    for (const auto& argument : command->arguments) key += argument + '\n';
    if (!search_paths.contains(key)) search_paths[key] = SearchPath(*command);
    const auto& [quoted, angled] = search_paths[key];
    if (angled.empty()) return std::unexpected("the compiler named no include path for " + command->source.string());
    for (const auto& source : SourcesOf(command->source)) {
      std::istringstream lines(ReadBytes(source));
      std::smatch match;
      for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, match, include)) continue;
        std::vector<fs::path> folders;
        // A quoted include is tried beside the source first, then in the quoted folders, then in
        // the angled ones; an angled include goes straight to the last group.
        if (match[1] == "\"") {
          folders.push_back(source.parent_path());
          folders.insert(folders.end(), quoted.begin(), quoted.end());
        }
        folders.insert(folders.end(), angled.begin(), angled.end());
        for (const auto& folder : folders) {
          const fs::path candidate = (folder / match[2].str()).lexically_normal();
          if (fs::is_regular_file(candidate)) {
            // The project's own headers are recognised as spelled and with links followed, since
            // an include folder may reach the source tree through a link.
            if (!is_own(candidate) && !is_own(fs::weakly_canonical(candidate))) headers.insert(candidate);
            // The search ends at the first folder that has the file, as the compiler's does, even
            // if the header is the project's own. Going on could blame a package for a file that
            // was not used.
            break;
          }
        }
      }
    }
  }
  return headers;
}

Notices ReadNotices(std::string_view text) {
  Notices notices;
  // Sections are separated by a line of exactly 78 equals signs. The line breaks on both sides
  // keep a longer or shorter row inside a licence text from splitting it.
  const std::string rule = "\n" + std::string(78, '=') + "\n";
  std::size_t at = text.find(rule);
  // If there is no rule, the position is npos and the whole text is the head, so the dynamic list
  // is still read and no section follows.
  const std::string_view head = text.substr(0, at);
  const std::string heading = "Linked dynamically, and so not in this package (the system provides them):\n";
  if (const auto list = head.find(heading); list != std::string_view::npos) {
    const auto start = list + heading.size();
    // The list ends at the first blank line. Without one the length is larger than what is left,
    // and substr stops at the end of the head.
    notices.dynamic_list = std::string(head.substr(start, head.find("\n\n", start) - start));
    std::istringstream lines(notices.dynamic_list);
    // An entry is indented by two spaces and gives a name, a version and a colon, as in "  zlib
    // 1.3: ". Other lines stay in dynamic_list, where NoticeProblems looks for DLL names, but add
    // no component.
    const std::regex entry(R"(^  (\S+) (\S+): )");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, match, entry)) notices.dynamic.insert(match[1]);
    }
  }
  while (at != std::string_view::npos) {
    const std::size_t start = at + rule.size();
    at = text.find(rule, start);
    const std::string_view section = text.substr(start, at == std::string_view::npos ? text.npos : at - start);
    const std::string_view first = section.substr(0, section.find('\n'));
    // "Component: " is 11 characters long, so the rest of the line is the key. The section keeps
    // this first line, and a section with another heading is skipped.
    if (first.starts_with("Component: ")) notices.sections[std::string(first.substr(11))] = std::string(section);
  }
  return notices;
}

std::string WithSpacesFolded(std::string_view text) {
  std::string folded;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only remembered here and written before the next visible character. Spaces at
      // the start are dropped because nothing has been written yet, and those at the end because
      // nothing follows: " a \n b " becomes "a b".
      space = !folded.empty();
    } else {
      if (space) folded += ' ';
      folded += c;
      space = false;
    }
  }
  return folded;
}

}  // namespace brindle::test
