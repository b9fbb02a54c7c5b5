// The memory the test program itself still uses, for tests that check large inputs leave nothing behind.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime: drains the quarantine of freed blocks and gives free memory back.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kivra::test {

// The program's own resident anonymous memory in KiB (what the mappings' "Anonymous" lines count;
// shared libraries' file pages are left out) once the allocator has given back what was freed (glibc's
// free pages, or AddressSanitizer's quarantine of freed blocks); -1 when it cannot be read. Under
// AddressSanitizer its shadow memory is left out too: the shadow of every address the heap has ever
// used stays resident, whatever the program still uses (x86-64 layout: 0x7fff8000 to 0x10007fff8000).
inline long resident_in_use_kib() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
  constexpr std::uint64_t kShadowBegin = 0x7fff8000;
  constexpr std::uint64_t kShadowEnd = 0x10007fff8000;
#else
  malloc_trim(0);
  constexpr std::uint64_t kShadowBegin = 0;
  constexpr std::uint64_t kShadowEnd = 0;
#endif
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return -1;
  long total = 0;
  bool counted = true;  // the mapping the lines now read belong to lies outside the shadow
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
      counted = end <= kShadowBegin || begin >= kShadowEnd;
    } else if (counted && line.starts_with("Anonymous:")) {
      total += std::stol(line.substr(10));
    }
  }
  return total;
}

}  // namespace kivra::test
