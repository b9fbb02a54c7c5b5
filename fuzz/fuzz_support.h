// What the fuzz targets share: the input as text, the case an input's first byte picks, a check of a
// property the code promises, which stops the run with a report (libFuzzer then keeps the input that
// broke it), and private folders for targets that read files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fakes/temp_dir.h"

namespace kivra::fuzz {

[[nodiscard]] inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts (a finding) when a promised property does not hold.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// A private folder (0700) for the files a target reads, removed with everything in it when the object
// goes (a static one at the end of the run). In memory when the system offers /dev/shm: a file rewritten
// on disk for every input would make the disk, not the reader, the bottleneck.
class PrivateFolder : public test::TempDir {
 public:
  explicit PrivateFolder(std::string_view name) : test::TempDir(memory_backed_base(), name) {}

 private:
  static std::filesystem::path memory_backed_base() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }
};

// Runs the case the input's first byte picks (its value modulo the number of cases) on the rest of the
// input as text. An empty input runs nothing.
using Case = void (*)(std::string_view rest);
template <std::size_t N>
int run_picked_case(const std::uint8_t* data, std::size_t size, const Case (&cases)[N]) {
  static_assert(N > 0);
  if (size == 0) return 0;
  cases[data[0] % N](text_of(data + 1, size - 1));
  return 0;
}

// Replaces the file at `path` with a new one (0600) holding `bytes`.
inline void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace kivra::fuzz
