// What a folder holds, for tests that must show a failed operation left it exactly as it was: every
// entry's name, kind, inode and bytes (for regular files), recursively.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

namespace kivra::test {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One line per entry, sorted by path: "<relative path> <kind> <inode> <mode> [<bytes>]".
inline std::string folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> lines;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return "(missing)";
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << (S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file") << ' ' << st.st_ino << ' ' << std::oct
         << (st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) line << ' ' << file_bytes(it->path());
    lines[std::filesystem::relative(it->path(), folder).string()] = line.str();
  }
  std::string text;
  for (const auto& [name, line] : lines) text += name + ' ' + line + '\n';
  return text;
}

}  // namespace kivra::test
