// Screenshots of whole-program journeys, kept as artefacts of the test run: the whole X screen as a PNG
// (ImageMagick's import) in the build folder's test-artifacts. A shot that cannot be taken fails nothing.
//
// A step's script ends with `kPainted`'s `painted()` so that the window has drawn what the page shows
// when the next step's `before` takes the shot.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kivra::test {

inline constexpr const char* kPainted = R"JS(
const painted = async () => {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await new Promise((resolve) => setTimeout(resolve, 400));
};
)JS";

inline std::filesystem::path artifacts_folder() {
#ifdef KIVRA_TEST_ARTIFACTS
  return KIVRA_TEST_ARTIFACTS;
#else
  return std::filesystem::temp_directory_path() / "kivra-test-artifacts";
#endif
}

// Saves the screen as `<name>.png`; `name` is a fixed name chosen by the test.
inline void screenshot(const std::string& name) {
  std::error_code ignored;
  std::filesystem::create_directories(artifacts_folder(), ignored);
  const auto file = artifacts_folder() / (name + ".png");
  const std::string command = "import -window root '" + file.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

}  // namespace kivra::test
