#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::test {

// A fresh deployment folder for one test: the program copied in, the repository's views beside
// it, and a conf/app.conf when the test gives one. Removed with everything in it at the end.
class Deployment {
 public:
  // The folder is made under `parent` (the system's temp folder by default).
  explicit Deployment(const std::filesystem::path& binary,
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;
  ~Deployment();

  void WriteConfig(std::string_view text, std::string_view name = "app.conf") const;
  void WriteFile(const std::filesystem::path& relative, std::string_view text) const;
  std::string ReadFile(const std::filesystem::path& relative) const;
  bool Exists(const std::filesystem::path& relative) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& binary() const { return binary_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path binary_;
};

// Writes the text to the file as it is, making the file's folder first.
void WriteTextFile(const std::filesystem::path& file, std::string_view text);

}  // namespace brindle::test
