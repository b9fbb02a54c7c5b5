// Data protection on Linux: AES-256-GCM under a random 256-bit key per realm, the key kept as an item
// of the user's default Secret Service collection (gnome-keyring, KWallet, KeePassXC ...) through
// libsecret. The sealing itself, and the blob's form, are in aes_gcm_seal.h.
//
// The Secret Service is never asked to unlock anything and never shows a prompt: a locked collection or
// item, a missing default collection, no service on the bus, or no answer within the timeout is
// `ProtectionError::unavailable`, and nothing falls back to a weaker store. A service that answers the
// creation or the deletion of a key with a prompt has the prompt dismissed, unseen: a key that needed
// one is not created (unavailable), and a key whose deletion needed one stays where it is (the removal
// fails as unavailable). Every operation (all its D-Bus calls together) is bounded by the timeout
// through a GCancellable.
//
// The calls block and run libsecret's synchronous API, which iterates a private main context of the
// calling thread: call them from the blocking pool, never from the GTK main thread. They keep no
// state between calls and may run on several threads at once.
//
// Key item: schema `schema_name` with the one attribute "realm"; the secret is the key in unpadded
// base64url (43 characters, content type text/plain, so stores that keep secrets as text hold it
// unchanged). An item whose secret is anything else is a damaged key: opening fails as corrupt, and
// sealing replaces it with a fresh key (whatever it sealed was unopenable already).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/data_protector.h"

namespace kivra::platform::linux_host {

struct SecretServiceSettings {
  // Names the key items; the application identifier followed by a type name, e.g.
  // "ru.tovin.messenger.virk.SessionKey".
  std::string schema_name;
  // Bound of one whole operation (every D-Bus call it makes).
  std::chrono::milliseconds timeout{5000};
};

[[nodiscard]] std::unique_ptr<DataProtector> make_secret_service_protector(SecretServiceSettings settings);

}  // namespace kivra::platform::linux_host
