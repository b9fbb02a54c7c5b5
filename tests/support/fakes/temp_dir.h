// A fresh private folder (0700), removed with everything in it when the owner goes away. Header-only, so
// that anything built against the tests folder (the fuzz targets too) can use it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kivra::test {

class TempDir {
 public:
  // Under the system's temporary folder, named "kivra-test-" and six random characters.
  TempDir() : TempDir(std::filesystem::temp_directory_path(), "kivra-test") {}
  // Under `base`, named `prefix`, "-" and six random characters. Aborts when it cannot be made.
  TempDir(const std::filesystem::path& base, std::string_view prefix) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivra::test
