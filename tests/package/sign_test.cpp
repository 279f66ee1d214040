// Authenticode signing of the Windows files (packaging/sign.cmake) with a throwaway certificate
// authority: the Windows build's program and an MSI signed as the packaging run signs them, checked
// with osslsigncode's own verification; the zip that cpack makes from the Windows tree; and what
// happens to the password, to a wrong one and without a certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "package/bill_of_materials.h"
#include "package/operator_files.h"
#include "platform/sys/files/file.h"
#include "platform/version.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kNotice = "brindle: packages are unsigned (set BRINDLE_SIGN_PFX to sign them)";
constexpr std::string_view kSignScript = BRINDLE_SOURCE_DIR "/packaging/sign.cmake";

std::string Read(const fs::path& file) { return platform::sys::ReadFile(file.string()).value_or(""); }

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class Signing : public testing::Test {
 protected:
  // A failure here is only recorded, and each test's SetUp asserts on it: GoogleTest skips a suite
  // whose set-up fails, and CTest would count the skip as a pass.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brindle-sign-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::random_device random;
    password_ = "Brindle-pfx-" + std::to_string(random()) + "-" + std::to_string(random());

    const auto openssl = [](const std::vector<std::string>& args) {
      std::vector<std::string> command{BRINDLE_OPENSSL};
      command.insert(command.end(), args.begin(), args.end());
      const Completed result =
          RunToEnd(command, {.working_directory = dir_.string(), .environment = {{"PFX_PASSWORD", password_}}}, 60s);
      if (result.status != 0 && setup_failure_.empty()) setup_failure_ = "openssl: " + result.out + result.err;
    };
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Brindle test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr", "-subj",
             "/CN=Brindle test signer"});
    std::ofstream(dir_ / "signer.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=codeSigning\n";
    openssl({"x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2", "-days", "2",
             "-extfile", "signer.ext", "-out", "signer.pem"});
    openssl({"pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem", "-out",
             "signer.pfx", "-passout", "env:PFX_PASSWORD"});

    // osslsigncode as the signing scripts find it on PATH: it records its arguments, and the mode
    // of the folder holding the password file with that file's path, then runs the real one.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "osslsigncode")
        << "#!/bin/sh\n"
           "log='" << (dir_ / "osslsigncode-calls").string() << "'\n"
           "echo \"args: $*\" >> \"$log\"\n"
           "previous=\n"
           "for argument in \"$@\"; do\n"
           "  if [ \"$previous\" = -readpass ]; then\n"
           "    echo \"password file: $argument\" >> \"$log\"\n"
           "    stat -c 'password folder mode: %a' \"$(dirname \"$argument\")\" >> \"$log\"\n"
           "  fi\n"
           "  previous=$argument\n"
           "done\n"
           "exec '" BRINDLE_OSSLSIGNCODE "' \"$@\"\n";
    fs::permissions(dir_ / "bin" / "osslsigncode", fs::perms::owner_all);
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_EQ(setup_failure_, "");
    fs::remove(dir_ / "osslsigncode-calls");
  }

  // The environment of a packaging run: the certificate (when pfx is not empty) and a password,
  // with nothing of the kind inherited from whoever runs the tests.
  static ProcessOptions Environment(const std::string& pfx, const std::string& password,
                                    const std::string& timestamp_url = "") {
    ProcessOptions options{.working_directory = dir_.string()};
    options.environment["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    options.unset_environment = {"BRINDLE_SIGN_PFX", "BRINDLE_SIGN_PASSWORD", "BRINDLE_SIGN_TIMESTAMP_URL"};
    if (!pfx.empty()) options.environment["BRINDLE_SIGN_PFX"] = pfx;
    if (!password.empty()) options.environment["BRINDLE_SIGN_PASSWORD"] = password;
    if (!timestamp_url.empty()) options.environment["BRINDLE_SIGN_TIMESTAMP_URL"] = timestamp_url;
    return options;
  }

  static ProcessOptions Signer(const std::string& password = password_) {
    return Environment((dir_ / "signer.pfx").string(), password);
  }

  static Completed SignScript(const fs::path& file, const ProcessOptions& options) {
    return RunToEnd({BRINDLE_CMAKE, "-DBRINDLE_SIGN_FILE=" + file.string(),
                     "-DBRINDLE_SIGN_DESCRIPTION=Brindle access-control agent", "-P", std::string(kSignScript)},
                    options, 120s);
  }

  static Completed Verify(const fs::path& file) {
    return RunToEnd({BRINDLE_OSSLSIGNCODE, "verify", "-CAfile", (dir_ / "ca.pem").string(), "-in", file.string()},
                    {}, 120s);
  }

  static bool Verified(const Completed& verify) {
    return verify.status == 0 && verify.out.find("Signature verification: ok") != std::string::npos;
  }

  // A copy of the Windows build's program, as the packaging run stages it (but unstripped).
  static fs::path ProgramCopy(const std::string& name) {
    const fs::path program = fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "brindle.exe";
    EXPECT_TRUE(fs::exists(program)) << program << ": build the Windows tree first (cmake --build --preset windows)";
    const fs::path copy = dir_ / name;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  static std::string Calls() { return Read(dir_ / "osslsigncode-calls"); }

  // Every password file osslsigncode was given is gone, and was in a folder only its owner opens.
  static void ExpectPasswordFilesGone(const std::string& calls) {
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("password file: ")) {
        EXPECT_FALSE(fs::exists(line.substr(15))) << line;
      }
      if (line.starts_with("password folder mode: ")) {
        EXPECT_EQ(line, "password folder mode: 700");
      }
    }
  }

  static inline fs::path dir_;
  static inline std::string password_;
  static inline std::string setup_failure_;
};

TEST_F(Signing, SignedProgramVerifiesAndAChangedCopyDoesNot) {
  const fs::path program = ProgramCopy("brindle.exe");
  // Compared as booleans below: the program is tens of megabytes, too much for a failure message.
  const std::string before = Read(program);
  EXPECT_FALSE(Verified(Verify(program)));

  const Completed signing = SignScript(program, Signer());
  ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
  EXPECT_EQ(Count(signing.out + signing.err, kNotice), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "brindle.exe.signed"));
  EXPECT_FALSE(Read(program) == before) << program << " is unchanged";

  const Completed verify = Verify(program);
  EXPECT_TRUE(Verified(verify)) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Subject: /CN=Brindle test signer"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("Text description: Brindle access-control agent"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("Message digest algorithm  : SHA256"), std::string::npos) << verify.out;

  // One byte changed after signing, in the middle of the file.
  const fs::path changed = dir_ / "changed.exe";
  std::string bytes = Read(program);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  std::ofstream(changed, std::ios::binary) << bytes;
  const Completed rejected = Verify(changed);
  EXPECT_NE(rejected.status, 0) << rejected.out;
  EXPECT_NE(rejected.out.find("MISMATCH"), std::string::npos) << rejected.out;
  EXPECT_NE(rejected.err.find("Signature verification: failed"), std::string::npos) << rejected.err;

  // osslsigncode read the password from a private file, removed since; it is in no output.
  const std::string calls = Calls();
  EXPECT_NE(calls.find("-readpass "), std::string::npos) << calls;
  EXPECT_NE(calls.find("password folder mode: "), std::string::npos) << calls;
  ExpectPasswordFilesGone(calls);
  for (const std::string& output : {calls, signing.out, signing.err, verify.out, verify.err}) {
    EXPECT_EQ(output.find(password_), std::string::npos) << output;
  }
}

TEST_F(Signing, AWrongPasswordFailsWithoutShowingItAndLeavesTheFileAsItWas) {
  const fs::path program = ProgramCopy("wrong-password.exe");
  const std::string before = Read(program);
  const std::string wrong = password_ + "-wrong";

  const Completed signing = SignScript(program, Signer(wrong));
  EXPECT_NE(signing.status, 0) << signing.out << signing.err;
  EXPECT_NE(signing.err.find("brindle: signing " + program.string()), std::string::npos) << signing.err;
  EXPECT_TRUE(Read(program) == before) << program << " was changed";
  EXPECT_FALSE(fs::exists(dir_ / "wrong-password.exe.signed"));

  const std::string calls = Calls();
  EXPECT_NE(calls.find("-readpass "), std::string::npos) << calls;
  ExpectPasswordFilesGone(calls);
  for (const std::string& output : {calls, signing.out, signing.err}) {
    EXPECT_EQ(output.find(wrong), std::string::npos) << output;
  }
}

// A timestamp server that does not answer: the URL reaches osslsigncode, and signing fails whole.
TEST_F(Signing, AnUnreachableTimestampServerFailsTheSigning) {
  const fs::path program = ProgramCopy("timestamp.exe");
  const std::string before = Read(program);
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";

  const Completed signing = SignScript(program, Environment((dir_ / "signer.pfx").string(), password_, url));
  EXPECT_NE(signing.status, 0) << signing.out << signing.err;
  EXPECT_NE(Calls().find(" -t " + url + " "), std::string::npos) << Calls();
  EXPECT_TRUE(Read(program) == before) << program << " was changed";
  EXPECT_FALSE(fs::exists(dir_ / "timestamp.exe.signed"));
}

TEST_F(Signing, WithoutACertificateTheFileIsLeftAsItWasAndTheNoticeIsPrintedOnce) {
  const fs::path program = ProgramCopy("unsigned.exe");
  const std::string before = Read(program);

  const Completed signing = SignScript(program, Environment("", password_));
  ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
  EXPECT_EQ(Count(signing.out + signing.err, kNotice), 1u) << signing.out << signing.err;
  EXPECT_TRUE(Read(program) == before) << program << " was changed";
  EXPECT_EQ(Calls(), "");
}

TEST_F(Signing, SignsAnMsi) {
  std::ofstream(dir_ / "hello.txt") << "hello\n";
  std::ofstream(dir_ / "tiny.wxs") << R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Signing check" Language="1033" Version="1.0.0" Manufacturer="Brindle tests"
           UpgradeCode="6c1f0f4e-52a3-4c1e-9d5c-3f0b8f1f2a10">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="SigningCheck">
          <Component Id="Hello" Guid="0e1b9a52-7f3d-4c55-b0a1-2d6f0c9e8b31">
            <File Id="HelloTxt" Source="hello.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Hello"/></Feature>
  </Product>
</Wix>
)";
  // wixl is not optional here: scripts/install-deps installs it.
  const Completed made =
      RunToEnd({"wixl", "-a", "x64", "-o", "tiny.msi", "tiny.wxs"}, {.working_directory = dir_.string()}, 120s);
  ASSERT_EQ(made.status, 0) << "wixl (scripts/install-deps installs it): " << made.out << made.err;
  const fs::path msi = dir_ / "tiny.msi";
  EXPECT_FALSE(Verified(Verify(msi)));

  const Completed signing = SignScript(msi, Signer());
  ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
  const Completed verify = Verify(msi);
  EXPECT_TRUE(Verified(verify)) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Text description: Brindle access-control agent"), std::string::npos) << verify.out;
  for (const std::string& output : {Calls(), signing.out, signing.err, verify.out}) {
    EXPECT_EQ(output.find(password_), std::string::npos) << output;
  }
}

// The zip that `make package` makes from the Windows tree, by cpack from that tree's configuration.
class WindowsZip : public Signing {
 protected:
  struct Packed {
    Completed cpack;
    fs::path program;  // brindle.exe as unpacked from the zip
  };

  static Packed Pack(const std::string& name, const ProcessOptions& options) {
    const fs::path out = dir_ / name;
    fs::remove_all(out);
    fs::create_directories(out);
    Packed packed;
    packed.cpack = RunToEnd({BRINDLE_CPACK, "-G", "ZIP", "--config", BRINDLE_WINDOWS_BUILD_DIR "/CPackConfig.cmake",
                             "-B", out.string()},
                            options, 240s);
    EXPECT_EQ(packed.cpack.status, 0) << packed.cpack.out << packed.cpack.err;
    const std::string package = "brindle-" + std::string(platform::kVersion) + "-windows-x64";
    const fs::path unpacked = out / "unpacked";
    fs::create_directories(unpacked);
    const Completed unzip =
        RunToEnd({BRINDLE_CMAKE, "-E", "tar", "xf", (out / (package + ".zip")).string()},
                 {.working_directory = unpacked.string()}, 120s);
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    packed.program = unpacked / package / "brindle.exe";
    EXPECT_TRUE(fs::exists(packed.program)) << packed.program;
    return packed;
  }
};

TEST_F(WindowsZip, HoldsTheProgramSignedAfterStripping) {
  const Packed packed = Pack("zip-signed", Signer());
  const std::string output = packed.cpack.out + packed.cpack.err;
  EXPECT_EQ(Count(output, kNotice), 0u) << output;
  // Stripped: far smaller than the build's program with its debug information.
  EXPECT_LT(fs::file_size(packed.program), fs::file_size(fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "brindle.exe") / 2);
  const Completed verify = Verify(packed.program);
  EXPECT_TRUE(Verified(verify)) << verify.out << verify.err;
  EXPECT_EQ(output.find(password_), std::string::npos) << output;
  EXPECT_EQ(Calls().find(password_), std::string::npos) << Calls();
}

// The zip's bill of materials gives the checksums of brindle.exe as stripped, before the signing:
// what osslsigncode gives back once it takes the signature away.
TEST_F(WindowsZip, ItsBillGivesTheChecksumOfTheProgramWithItsSignatureRemoved) {
  const Packed packed = Pack("zip-bill", Signer());
  const auto document =
      nlohmann::json::parse(ReadBytes(packed.program.parent_path() / "brindle.spdx.json"), nullptr, false);
  const auto bill = ReadBill(document);
  ASSERT_TRUE(bill.has_value()) << (bill ? "" : bill.error());
  ASSERT_TRUE(bill->files.contains("brindle.exe"));
  const std::string listed = bill->files.at("brindle.exe").at("SHA256");
  EXPECT_NE(Sha256Of(packed.program), listed) << "the zip's brindle.exe is not signed";
  const fs::path unsigned_program = dir_ / "zip-bill" / "unsigned.exe";
  const Completed removed = RunToEnd(
      {BRINDLE_OSSLSIGNCODE, "remove-signature", "-in", packed.program.string(), "-out", unsigned_program.string()}, {},
      60s);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(Sha256Of(unsigned_program), listed);
}

TEST_F(WindowsZip, UnsignedSaysSoOnce) {
  const Packed packed = Pack("zip-unsigned", Environment("", ""));
  const std::string output = packed.cpack.out + packed.cpack.err;
  EXPECT_EQ(Count(output, kNotice), 1u) << output;
  EXPECT_FALSE(Verified(Verify(packed.program)));
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace brindle::test
