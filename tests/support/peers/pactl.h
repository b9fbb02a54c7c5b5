// Runs pactl against the PulseAudio server named by the environment (the private server of
// tests/with-pulse.sh): its standard output, or nothing when it could not run or failed.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace kivra::test {

inline std::optional<std::string> pactl(const std::string& arguments) {
  FILE* pipe = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer;
  while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

}  // namespace kivra::test
