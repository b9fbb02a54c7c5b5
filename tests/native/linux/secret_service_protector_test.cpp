#include "platform/linux/secret_service_protector.h"

#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "platform/linux/aes_gcm_seal.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/random_source.h"
#include "support/fakes/temp_dir.h"

extern char** environ;

namespace kivra::platform::linux_host {
namespace {

using namespace std::chrono_literals;

// Test keys live under a schema of their own, so a run against a developer's real keyring never
// touches the program's own items.
constexpr std::string_view kSchemaName = "ru.tovin.messenger.virk.test.SessionKey";
constexpr std::string_view kAssociatedData = "ru.tovin.messenger.virk.session.v1:origin-test";
constexpr std::string_view kPlaintext = R"({"refresh_token":"h.p.s"})";

std::string fresh_realm() {
  std::array<std::byte, 16> random{};
  if (!make_system_random_source()->fill(random)) std::abort();
  return "origin-" + sha256_hex(std::span<const std::byte>(random));
}

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = byte_view(text);
  return {view.begin(), view.end()};
}

std::unique_ptr<DataProtector> make_protector(std::chrono::milliseconds timeout = 5s) {
  return make_secret_service_protector({std::string(kSchemaName), timeout});
}

SealingKey key_of(std::byte fill) {
  SealingKey key{};
  key.fill(fill);
  return key;
}

// ---- against the Secret Service ------------------------------------------------------------------

ObjectPtr<SecretService> open_service() {
  return ObjectPtr<SecretService>(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
}

ObjectPtr<SecretCollection> default_collection(SecretService* service) {
  return ObjectPtr<SecretCollection>(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
}

// Empty when a Secret Service answers on the session bus with an unlocked default collection;
// otherwise what is missing.
std::string keyring_problem(DataProtector& protector) {
  // The protector's own bounded call first, so a bus that does not answer cannot hang the test.
  if (!protector.remove_key(fresh_realm())) return "no Secret Service answers on the session bus";
  const auto service = open_service();
  if (!service) return "the Secret Service cannot be opened";
  const auto collection = default_collection(service.get());
  if (!collection) return "the Secret Service has no default collection";
  if (secret_collection_get_locked(collection.get())) return "the default collection is locked";
  return {};
}

// Unlocks the default collection of gnome-keyring with its password, through its interface for
// unlocking without a prompt. The transfer session is "plain": the bus is private to the test.
bool unlock_default_collection(const std::string& password) {
  const auto service = open_service();
  if (!service) return false;
  const auto collection = default_collection(service.get());
  if (!collection) return false;
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));

  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (opened == nullptr) return false;
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_variant_unref(output);
  g_variant_unref(opened);
  if (unlocked == nullptr) return false;
  g_variant_unref(unlocked);
  return true;
}

// Runs inside `tests/with-keyring.sh`. Without a reachable keyring the tests skip, except under CI,
// where they fail.
class SecretServiceProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protector_ = make_protector();
    const std::string problem = keyring_problem(*protector_);
    if (problem.empty()) {
      reachable_ = true;
      return;
    }
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs these tests against gnome-keyring: " << problem;
    GTEST_SKIP() << problem << " (run under tests/with-keyring.sh)";
  }
  void TearDown() override {
    if (!reachable_) return;
    for (const auto& realm : {realm_, other_realm_}) (void)protector_->remove_key(realm);
  }

  [[nodiscard]] ProtectionResult<std::vector<std::byte>> protect(const std::string& realm) {
    return protector_->protect(realm, byte_view(kPlaintext), kAssociatedData);
  }
  [[nodiscard]] ProtectionResult<std::vector<std::byte>> unprotect(const std::string& realm,
                                                                   const std::vector<std::byte>& blob) {
    return protector_->unprotect(realm, blob, kAssociatedData);
  }

  std::unique_ptr<DataProtector> protector_;
  bool reachable_ = false;
  const std::string realm_ = fresh_realm();
  const std::string other_realm_ = fresh_realm();
};

TEST_F(SecretServiceProtectorTest, SealsUnderOneLastingKeyPerRealm) {
  const auto first = protect(realm_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string_view(text_view(*first)).find("refresh_token"), std::string_view::npos)
      << "the plaintext is readable in the blob";
  // Sealing again keeps the key: a vault replaced whole must leave the old one openable until then.
  const auto second = protect(realm_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(unprotect(realm_, *first), bytes_of(kPlaintext));
  EXPECT_EQ(unprotect(realm_, *second), bytes_of(kPlaintext));

  // Another realm has no key yet, then a key of its own.
  EXPECT_EQ(unprotect(other_realm_, *first), std::unexpected(ProtectionError::corrupt));
  ASSERT_TRUE(protect(other_realm_).has_value());
  EXPECT_EQ(unprotect(other_realm_, *first), std::unexpected(ProtectionError::corrupt));
}

TEST_F(SecretServiceProtectorTest, RefusesOtherAssociatedDataAndChangedBlobs) {
  const auto blob = protect(realm_);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(protector_->unprotect(realm_, *blob, "ru.tovin.messenger.virk.session.v1:origin-copied"),
            std::unexpected(ProtectionError::corrupt));
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, blob->size() / 2, blob->size() - 1}) {
    SCOPED_TRACE(at);
    auto changed = *blob;
    changed[at] ^= std::byte{0x80};
    EXPECT_EQ(unprotect(realm_, changed), std::unexpected(ProtectionError::corrupt));
  }
}

TEST_F(SecretServiceProtectorTest, ARemovedKeyLeavesItsBlobsUnopenableForGood) {
  const auto blob = protect(realm_);
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(protector_->remove_key(realm_).has_value());
  EXPECT_EQ(unprotect(realm_, *blob), std::unexpected(ProtectionError::corrupt));
  EXPECT_TRUE(protector_->remove_key(realm_).has_value()) << "removing a missing key fails";

  const auto renewed = protect(realm_);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(unprotect(realm_, *renewed), bytes_of(kPlaintext));
  EXPECT_EQ(unprotect(realm_, *blob), std::unexpected(ProtectionError::corrupt));
}

TEST_F(SecretServiceProtectorTest, ADamagedKeyIsCorruptUntilSealingReplacesIt) {
  const SecretSchema schema = {
      kSchemaName.data(), SECRET_SCHEMA_NONE, {{"realm", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}}};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "damaged", "not-a-key", nullptr, &error,
                                         "realm", realm_.c_str(), nullptr))
      << (error != nullptr ? error->message : "");
  const auto blob =
      seal_aes256gcm(key_of(std::byte{3}), byte_view(kPlaintext), kAssociatedData, *make_system_random_source());
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(unprotect(realm_, *blob), std::unexpected(ProtectionError::corrupt));

  const auto sealed = protect(realm_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(unprotect(realm_, *sealed), bytes_of(kPlaintext));
}

TEST_F(SecretServiceProtectorTest, ALockedCollectionIsUnavailableAndNeverUnlocked) {
  const char* password = std::getenv("KIVRA_TEST_KEYRING_PASSWORD");
  if (password == nullptr) {
    // Locking a developer's own keyring could not be undone here.
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test under tests/with-keyring.sh";
    GTEST_SKIP() << "needs the private keyring of tests/with-keyring.sh";
  }
  const auto blob = protect(realm_);
  ASSERT_TRUE(blob.has_value());

  const auto service = open_service();
  ASSERT_TRUE(service);
  const auto collection = default_collection(service.get());
  ASSERT_TRUE(collection);
  GList* objects = g_list_append(nullptr, collection.get());
  const gint locked = secret_service_lock_sync(service.get(), objects, nullptr, nullptr, nullptr);
  g_list_free(objects);
  ASSERT_EQ(locked, 1);

  EXPECT_EQ(unprotect(realm_, *blob), std::unexpected(ProtectionError::unavailable));
  EXPECT_EQ(protect(realm_), std::unexpected(ProtectionError::unavailable)) << "with the key item locked";
  EXPECT_EQ(protect(other_realm_), std::unexpected(ProtectionError::unavailable)) << "with no key yet";
  EXPECT_EQ(protector_->remove_key(realm_), std::unexpected(ProtectionError::unavailable));

  const auto still_locked = default_collection(service.get());
  ASSERT_TRUE(still_locked);
  EXPECT_TRUE(secret_collection_get_locked(still_locked.get())) << "the protector unlocked the collection";

  ASSERT_TRUE(unlock_default_collection(password));
  EXPECT_EQ(unprotect(realm_, *blob), bytes_of(kPlaintext)) << "the key did not survive the lock";
}

// ---- without a usable Secret Service -------------------------------------------------------------
// Each case runs in a fresh child process (the "threadsafe" death-test style re-runs the test binary),
// so the bus it sets up is the first and only one that GLib sees there.

// Exit code 0 when protect, unprotect and remove_key all fail as unavailable. A watchdog ends the
// child before GDBus's own 25-second call timeout could answer in place of the protector's.
int every_call_unavailable(std::chrono::milliseconds timeout) {
  ::alarm(20);
  const auto protector = make_protector(timeout);
  const std::string realm = fresh_realm();
  const auto sealed = protector->protect(realm, byte_view(kPlaintext), kAssociatedData);
  if (sealed || sealed.error() != ProtectionError::unavailable) return 1;
  const std::vector<std::byte> blob(kSealedOverheadBytes + 4, std::byte{1});
  const auto opened = protector->unprotect(realm, blob, kAssociatedData);
  if (opened || opened.error() != ProtectionError::unavailable) return 2;
  const auto removed = protector->remove_key(realm);
  if (removed || removed.error() != ProtectionError::unavailable) return 3;
  return 0;
}

// A private bus on which nothing owns the Secret Service name.
GTestDBus* private_bus() {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  return bus;
}

// Owns the Secret Service name on `bus` and never answers a call: every message addressed to it is
// dropped before GDBus could reply.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

bool own_name_silently(GTestDBus* bus) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return false;
  g_dbus_connection_add_filter(connection, drop_method_calls, nullptr, nullptr);
  constexpr guint32 kDoNotQueue = 4;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner; the connection is kept open until the process ends
}

TEST(SecretServiceWithoutKeyring, NoSessionBusIsUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivra-test-bus", 1);
        std::exit(every_call_unavailable(5s));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceWithoutKeyring, NoSecretServiceOnTheBusIsUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GTestDBus* bus = private_bus();
        const int code = every_call_unavailable(5s);
        g_test_dbus_stop(bus);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceWithoutKeyring, AServiceThatNeverAnswersIsCutOffByTheTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GTestDBus* bus = private_bus();
        if (!own_name_silently(bus)) std::exit(10);
        const int code = every_call_unavailable(300ms);
        g_test_dbus_stop(bus);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- a Secret Service that prompts ----------------------------------------------------------------
// tests/support/peers/prompting_secret_service.py answers every creation and deletion of an item with a prompt.
// A prompt shown is a dialog in front of the user (at every sign-out, with a keyring that confirms
// deletions); the protector must dismiss it instead. Each case runs in a fresh child process on a
// private bus of its own, with the mock logging every call it receives.

// Seals the test plaintext for a realm that has no key yet; only whether it worked matters.
ProtectionResult<void> seal_for_a_fresh_realm(DataProtector& protector) {
  auto sealed = protector.protect(fresh_realm(), byte_view(kPlaintext), kAssociatedData);
  if (!sealed) return std::unexpected(sealed.error());
  return {};
}

// Exit code 0 when `operation` failed as unavailable, the mock received a Dismiss and never a Prompt, and
// the transfer session was closed.
int prompts_are_dismissed(std::string_view keys, const std::function<ProtectionResult<void>(DataProtector&)>& operation) {
  ::alarm(180);
  GTestDBus* bus = private_bus();
  const kivra::test::TempDir folder;
  const auto log = folder.path() / "calls.log";
  const auto template_file = std::filesystem::path(KIVRA_TEST_SUPPORT_DIR) / "prompting_secret_service.py";
  const std::string parameters = R"({"keys": ")" + std::string(keys) + R"("})";
  const char* argv[] = {"/usr/bin/python3", "-m",   "dbusmock", "--template", template_file.c_str(), "-p",
                        parameters.c_str(), "-l", log.c_str(), nullptr};
  // The mock's output goes nowhere: it must not hold this process's error stream open should it outlive it.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t mock = 0;
  const int spawned = ::posix_spawn(&mock, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return 10;
  if (std::system("gdbus wait --session --timeout 60 org.freedesktop.secrets") != 0) return 11;

  // A shown prompt waits for the user, who is not there: the operation is given up after a while, with
  // the bus taken down properly, so that no helper keeps this test's output open.
  std::shared_ptr<DataProtector> protector = make_protector(2s);
  auto done = std::make_shared<std::promise<ProtectionResult<void>>>();
  auto answer = done->get_future();
  std::thread([done, protector, operation] { done->set_value(operation(*protector)); }).detach();
  if (answer.wait_for(60s) != std::future_status::ready) {
    ::kill(mock, SIGTERM);
    ::waitpid(mock, nullptr, 0);
    g_test_dbus_down(bus);
    ::_exit(4);  // still waiting: the prompt was shown
  }
  const auto result = answer.get();
  // Give the one-way Dismiss and Close time to arrive and be logged (up to 10 s: a loaded machine can be
  // slow).
  std::string calls;
  for (int i = 0; i < 500 && (calls.find("Dismiss") == std::string::npos || calls.find(" Close") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(log);
    calls.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::kill(mock, SIGTERM);
  ::waitpid(mock, nullptr, 0);
  g_test_dbus_down(bus);
  if (result || result.error() != ProtectionError::unavailable) return 1;
  if (calls.find(" Prompt ") != std::string::npos) return 2;  // shown to the user
  if (calls.find("Dismiss") == std::string::npos) return 3;
  if (calls.find(" Close") == std::string::npos) return 5;  // the transfer session was left open
  return 0;
}

TEST(SecretServiceThatPrompts, ACreationThatWouldPromptIsDismissedAndUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(prompts_are_dismissed("none", seal_for_a_fresh_realm)),
              ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceThatPrompts, ADeletionThatWouldPromptIsDismissedAndTheKeyStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Removing the realm's key at sign-out, and replacing a damaged key before sealing.
  EXPECT_EXIT(std::exit(prompts_are_dismissed("damaged",
                                              [](DataProtector& protector) { return protector.remove_key(fresh_realm()); })),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(prompts_are_dismissed("damaged", seal_for_a_fresh_realm)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivra::platform::linux_host
