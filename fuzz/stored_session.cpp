// The remembered session on disk: the restore marker, the vault file and the `StoredSession` text
// inside it. The first input byte picks the file the rest is written to; the vault's data protector is
// a stand-in that opens any blob as its own bytes, so the fuzzer reaches the plaintext reader through
// the file reader's size checks.
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/data_protector.h"
#include "session/session_storage.h"
#include "session/tokens.h"
#include "session/vault.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

constexpr std::string_view kRealm = "origin-0000000000000000000000000000000000000000000000000000000000000000";

// Opens every blob as its own bytes; never seals.
class TransparentProtector final : public platform::DataProtector {
 public:
  platform::ProtectionResult<std::vector<std::byte>> protect(std::string_view, std::span<const std::byte>,
                                                             std::string_view) override {
    return std::unexpected(platform::ProtectionError::unavailable);
  }
  platform::ProtectionResult<std::vector<std::byte>> unprotect(std::string_view, std::span<const std::byte> blob,
                                                               std::string_view) override {
    return std::vector<std::byte>(blob.begin(), blob.end());
  }
  platform::ProtectionResult<void> remove_key(std::string_view) override { return {}; }
};

// The realm's profile folder, opened once per run.
const session::SessionStorage& storage() {
  static const session::SessionStorage opened = [] {
    static const fuzz::PrivateFolder folder("kivra-fuzz-vault");
    auto storage = session::open_session_storage(folder.path() / "profile", std::string(kRealm));
    if (!storage) std::abort();
    return std::move(*storage);
  }();
  return opened;
}

void write_file(std::string_view name, std::string_view bytes) {
  fuzz::write_new_file(storage().directory / name, bytes);
}

void check_stored_session(std::string_view text) {
  auto stored = session::read_stored_session(text);
  if (!stored) {
    require(stored.error() == Code::secure_storage_unavailable, "an unreadable text is secure_storage_unavailable");
    return;
  }
  // What is read is written back in the one compact form, and that form reads back the same.
  const std::string written = session::write_stored_session(*stored);
  auto again = session::read_stored_session(written);
  require(again && *again == *stored, "a stored session survives writing and reading");
  (void)session::stored_session_matches(*stored, kRealm, 1'700'000'000);
}

void read_vault_file(std::string_view text) {
  write_file(session::kVaultName, text);
  TransparentProtector protector;
  auto plaintext = session::read_vault(storage(), protector);
  if (plaintext) {
    require(!plaintext->empty() && plaintext->size() <= session::kStoredSessionMaxBytes,
            "an opened vault holds 1 to 32768 bytes");
    require(*plaintext == text, "the vault opens to what was sealed");
    check_stored_session(*plaintext);
  } else {
    require(text.empty() || text.size() > session::kStoredSessionMaxBytes, "a vault in bounds opens");
  }
}

void read_restore_marker(std::string_view text) {
  write_file(session::kRestoreMarkerName, text);
  require(session::restore_allowed(storage()) == (text == "1"), "only the one byte \"1\" allows restore");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_picked_case(data, size, {check_stored_session, read_vault_file, read_restore_marker});
}
