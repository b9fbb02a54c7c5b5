#include "platform/linux/secret_service_protector.h"

// The session's object path (to close it after each operation) is in the part of libsecret's API
// marked as subject to change; it has been there unchanged since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/secret.h"
#include "platform/linux/aes_gcm_seal.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/random_source.h"

namespace kivra::platform::linux_host {
namespace {

std::unexpected<ProtectionError> unavailable() { return std::unexpected(ProtectionError::unavailable); }
std::unexpected<ProtectionError> corrupt() { return std::unexpected(ProtectionError::corrupt); }

// ---- libsecret ownership ------------------------------------------------------------------------

using SecretValuePtr = GlibPtr<SecretValue, secret_value_unref>;
using VariantPtr = GlibPtr<GVariant, g_variant_unref>;
using AttributesPtr = GlibPtr<GHashTable, g_hash_table_unref>;

// Cancels its GCancellable once the timeout has passed, unless the operation ended first. The watch
// runs on a thread of its own because the synchronous libsecret calls iterate a private main context
// that nothing outside them can add a timer to; GCancellable may be cancelled from any thread.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watch_([this, timeout](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, timeout, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable_.get());
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    watch_.request_stop();
    watch_.join();
  }

  [[nodiscard]] GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  ObjectPtr<GCancellable> cancellable_;  // declared first: the watch uses it until it is joined
  std::jthread watch_;
};

// One connection to the Secret Service with an open transfer session, for one operation. The session
// is closed again when the operation ends (without waiting for the answer), so a long-running process
// does not pile up sessions in the daemon.
class ServiceConnection {
 public:
  static std::optional<ServiceConnection> open(GCancellable* cancellable) {
    GError* raw_error = nullptr;
    // Not secret_service_get_sync: its process-wide instance would outlive a restarted daemon.
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &raw_error);
    ErrorPtr error(raw_error);
    if (service == nullptr) return std::nullopt;
    return ServiceConnection(ObjectPtr<SecretService>(service));
  }

  ServiceConnection(ServiceConnection&&) noexcept = default;
  ServiceConnection& operator=(ServiceConnection&&) noexcept = default;
  ~ServiceConnection() {
    if (!service_) return;
    const gchar* session_path = secret_service_get_session_dbus_path(service_.get());
    // Without a reply callback the message goes out flagged "no reply expected"; nothing waits.
    if (session_path != nullptr) {
      g_dbus_connection_call(connection(), name(), session_path, "org.freedesktop.Secret.Session", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // Messages still queued when the last reference to the bus connection goes are never sent (this Close,
    // a prompt's Dismiss): write them out first. Only the writing is waited for, never an answer.
    g_dbus_connection_flush_sync(connection(), nullptr, nullptr);
  }

  [[nodiscard]] SecretService* get() const { return service_.get(); }
  [[nodiscard]] GDBusConnection* connection() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())); }
  [[nodiscard]] const gchar* name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())); }

 private:
  explicit ServiceConnection(ObjectPtr<SecretService> service) : service_(std::move(service)) {}
  ObjectPtr<SecretService> service_;
};

// What a realm's key item holds.
struct KeyLookup {
  enum class State { missing, damaged, found } state = State::missing;
  ObjectPtr<SecretItem> item;  // the item looked at (damaged or found)
  SealingKey key{};            // when found
};

// The key from an item's secret: exactly the 43-character base64url text of 32 bytes.
std::optional<SealingKey> key_from_secret(SecretValue* value) {
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  if (text == nullptr) return std::nullopt;
  auto bytes = decode_base64url(std::string_view(text, length));
  if (!bytes) return std::nullopt;
  std::optional<SealingKey> key;
  if (bytes->size() == SealingKey{}.size()) {
    key.emplace();
    std::memcpy(key->data(), bytes->data(), key->size());
  }
  wipe_secret(*bytes);
  return key;
}

class SecretServiceProtector final : public DataProtector {
 public:
  SecretServiceProtector(SecretServiceSettings settings, std::shared_ptr<RandomSource> random)
      : settings_(std::move(settings)), random_(std::move(random)) {
    schema_.name = settings_.schema_name.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"realm", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  ProtectionResult<std::vector<std::byte>> protect(std::string_view realm, std::span<const std::byte> plaintext,
                                                   std::string_view associated_data) override {
    const Deadline deadline(settings_.timeout);
    auto service = ServiceConnection::open(deadline.cancellable());
    if (!service) return unavailable();
    const std::string realm_text(realm);

    auto lookup = look_up_key(*service, realm_text, deadline.cancellable());
    if (!lookup) return unavailable();
    if (lookup->state == KeyLookup::State::damaged) {
      if (!delete_item(*service, lookup->item.get(), deadline.cancellable())) return unavailable();
    }
    if (lookup->state != KeyLookup::State::found) {
      auto created = create_key(*service, realm_text, deadline.cancellable());
      if (!created) return unavailable();
      lookup->key = *created;
      wipe_secret(*created);
    }
    auto sealed = seal_aes256gcm(lookup->key, plaintext, associated_data, *random_);
    wipe_secret(lookup->key);
    return sealed;
  }

  ProtectionResult<std::vector<std::byte>> unprotect(std::string_view realm, std::span<const std::byte> blob,
                                                     std::string_view associated_data) override {
    const Deadline deadline(settings_.timeout);
    auto service = ServiceConnection::open(deadline.cancellable());
    if (!service) return unavailable();

    auto lookup = look_up_key(*service, std::string(realm), deadline.cancellable());
    if (!lookup) return unavailable();
    if (lookup->state != KeyLookup::State::found) return corrupt();
    auto opened = open_aes256gcm(lookup->key, blob, associated_data);
    wipe_secret(lookup->key);
    return opened;
  }

  ProtectionResult<void> remove_key(std::string_view realm) override {
    const Deadline deadline(settings_.timeout);
    auto service = ServiceConnection::open(deadline.cancellable());
    if (!service) return unavailable();

    auto items = search(*service, std::string(realm), SECRET_SEARCH_ALL, deadline.cancellable());
    if (!items) return unavailable();
    bool all_deleted = true;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      if (!delete_item(*service, static_cast<SecretItem*>(node->data), deadline.cancellable())) all_deleted = false;
    }
    if (!all_deleted) return unavailable();
    return {};
  }

 private:
  AttributesPtr attributes_for(const std::string& realm) const {
    return AttributesPtr(secret_attributes_build(&schema_, "realm", realm.c_str(), nullptr));
  }

  // The realm's key items, without unlocking anything. Nothing on failure. An empty list is a valid
  // answer (held as a null list pointer).
  std::optional<ObjectListPtr> search(const ServiceConnection& service, const std::string& realm,
                                      SecretSearchFlags flags, GCancellable* cancellable) const {
    const auto attributes = attributes_for(realm);
    if (!attributes) return std::nullopt;
    GError* raw_error = nullptr;
    GList* items =
        secret_service_search_sync(service.get(), &schema_, attributes.get(), flags, cancellable, &raw_error);
    ErrorPtr error(raw_error);
    ObjectListPtr owned(items);
    if (error) return std::nullopt;
    return owned;
  }

  // The realm's key: missing, damaged or found. Nothing when the service cannot tell now (an error,
  // a timeout, or the item is locked).
  std::optional<KeyLookup> look_up_key(const ServiceConnection& service, const std::string& realm,
                                       GCancellable* cancellable) const {
    auto items = search(service, realm, SECRET_SEARCH_LOAD_SECRETS, cancellable);
    if (!items) return std::nullopt;
    KeyLookup lookup;
    if (!*items) return lookup;

    auto* item = static_cast<SecretItem*>((*items)->data);
    lookup.item = retain_object(item);
    if (secret_item_get_locked(item)) return std::nullopt;
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
      GError* raw_error = nullptr;
      const gboolean loaded = secret_item_load_secret_sync(item, cancellable, &raw_error);
      ErrorPtr error(raw_error);
      if (!loaded) return std::nullopt;
      value.reset(secret_item_get_secret(item));
      if (!value) return std::nullopt;
    }
    auto key = key_from_secret(value.get());
    if (!key) {
      lookup.state = KeyLookup::State::damaged;
      return lookup;
    }
    lookup.state = KeyLookup::State::found;
    lookup.key = *key;
    wipe_secret(*key);
    return lookup;
  }

  // Stores a fresh key in the default collection, which must exist and be unlocked already: nothing
  // is created or unlocked on the way, as either could prompt the user. The item is created with the
  // Secret Service's own CreateItem call: a service that answers with a prompt gets it dismissed, never
  // shown, and the key counts as unavailable.
  std::optional<SealingKey> create_key(const ServiceConnection& service, const std::string& realm,
                                       GCancellable* cancellable) const {
    GError* raw_error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw_error));
    ErrorPtr alias_error(raw_error);
    if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;

    SealingKey key{};
    if (!random_->fill(key)) return std::nullopt;
    std::string text = encode_base64url(std::span<const std::byte>(key));
    SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    wipe_secret(text);
    GVariant* secret = secret_service_encode_dbus_secret(service.get(), value.get());
    if (secret == nullptr) {
      wipe_secret(key);
      return std::nullopt;
    }

    // The item's attributes as libsecret's schema searches find them: the realm and the schema's name.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "realm", realm.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", settings_.schema_name.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const std::string label = settings_.schema_name + " for " + realm;
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    const gchar* collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    auto created = call_service(service, collection_path, "org.freedesktop.Secret.Collection", "CreateItem",
                                g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE), G_VARIANT_TYPE("(oo)"),
                                cancellable);
    if (!created) {
      wipe_secret(key);
      return std::nullopt;
    }
    const gchar* item_path = nullptr;
    const gchar* prompt_path = nullptr;
    g_variant_get(created->get(), "(&o&o)", &item_path, &prompt_path);
    if (dismiss_prompt(service, prompt_path) || g_strcmp0(item_path, "/") == 0) {
      wipe_secret(key);
      return std::nullopt;
    }
    return key;
  }

  // Deletes an item with the Secret Service's own Delete call. A service that answers with a prompt
  // (some confirm every deletion) gets it dismissed, never shown: the item stays and this is a failure.
  static bool delete_item(const ServiceConnection& service, SecretItem* item, GCancellable* cancellable) {
    const gchar* item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    auto deleted = call_service(service, item_path, "org.freedesktop.Secret.Item", "Delete", nullptr,
                                G_VARIANT_TYPE("(o)"), cancellable);
    if (!deleted) return false;
    const gchar* prompt_path = nullptr;
    g_variant_get(deleted->get(), "(&o)", &prompt_path);
    return !dismiss_prompt(service, prompt_path);
  }

  // One method call to the service, bounded by `cancellable`; its reply, or nothing on any error.
  static std::optional<VariantPtr> call_service(const ServiceConnection& service, const gchar* path,
                                                const gchar* interface, const gchar* method, GVariant* parameters,
                                                const GVariantType* reply_type, GCancellable* cancellable) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(service.connection(), service.name(), path, interface, method,
                                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                                                  &raw_error);
    ErrorPtr error(raw_error);
    if (reply == nullptr) return std::nullopt;
    return VariantPtr(reply);
  }

  // Dismisses the prompt a call answered with, unless it answered none ("/"). True when there was one:
  // the call did nothing, and the user is never asked.
  static bool dismiss_prompt(const ServiceConnection& service, const gchar* prompt_path) {
    if (prompt_path == nullptr || g_strcmp0(prompt_path, "/") == 0) return false;
    // Without a reply callback the message goes out flagged "no reply expected"; nothing waits.
    g_dbus_connection_call(service.connection(), service.name(), prompt_path, "org.freedesktop.Secret.Prompt",
                           "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return true;
  }

  const SecretServiceSettings settings_;
  const std::shared_ptr<RandomSource> random_;  // the keys' bytes and the nonces
  SecretSchema schema_{};  // its name points into settings_
};

}  // namespace

std::unique_ptr<DataProtector> make_secret_service_protector(SecretServiceSettings settings) {
  return std::make_unique<SecretServiceProtector>(std::move(settings), make_system_random_source());
}

}  // namespace kivra::platform::linux_host
