/*
 * Stores, reads and removes one text value per service and account in the Secret Service through
 * libsecret, keyed by the two string attributes of one schema. Each public call opens its own
 * service connection, searches with those attributes, and turns each GError into either
 * kKeyringLocked or an "is not available (...)" text. Locked items and a locked default collection
 * are reported as errors instead of being unlocked. The small holder types release the service,
 * collection, item list and attribute table on every early return.
 */
#include "platform/keyring.hpp"

#include <cstring>
#include <string>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace mirq::platform {

namespace {

// The one schema every call shares: items match on the exact service and account strings, and the
// entry with a null name ends the attribute list. The function-local static is built once, on
// first use, and the same address is returned each time.
const SecretSchema* schema() {
  // clang-format off
  static const SecretSchema s = {
      "app.mirq.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // clang-format on
  return &s;
}

// Example: why "no default collection" gives "the system keyring is not available (no default
// collection)".
std::string unavailable(std::string_view why) {
  std::string out = "the system keyring is not available (";
  out.append(why);
  out += ')';
  return out;
}

// Takes ownership of the error.
std::string error_text(GError* error) {
  // A failing call that left no GError still yields a readable text rather than a null
  // dereference.
  if (error == nullptr) return unavailable("unknown error");
  // Only the locked error maps to the fixed kKeyringLocked text, so callers can compare against
  // it. Every other error keeps its message inside the unavailable wrapper.
  std::string out = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
                        ? std::string(kKeyringLocked)
                        : unavailable(error->message);
  // The message has already been copied into out, so freeing the error here loses nothing.
  g_error_free(error);
  return out;
}

// Owns one GObject reference (or a GList of them, or a hash table).
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  // Copying is deleted so that each reference is released exactly once. The functions below fill p
  // only on success, and the destructor releases whatever was stored when the holder leaves scope.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
};

// Owns the list a search returns together with one reference per item. Freeing it unrefs each item
// and then the list itself; a null list, as on an empty search, frees nothing.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  // The table is built from the schema and released at scope end, so each holder serves one search
  // or create call.
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account",
                                      account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

// A fresh connection to the service for each call: a keyring daemon that was replaced or restarted
// leaves a cached session unusable, and this store is used rarely.
std::optional<std::string> open_service(Ref<SecretService>& out, bool load_collections) {
  // load_collections is true only for keyring_lock_default.
  GError* error = nullptr;
  // A session bus that closes must not end this process (GLib's default for shared buses).
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return error_text(error);
  // g_bus_get_sync returns GLib's shared session connection, which the service open below also
  // uses, so the setting stays in force after this reference is dropped.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  auto flags = static_cast<SecretServiceFlags>(
      SECRET_SERVICE_OPEN_SESSION | (load_collections ? SECRET_SERVICE_LOAD_COLLECTIONS : 0));
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, flags, nullptr, &error);
  if (service == nullptr) return error_text(error);
  // Ownership moves into the caller's holder only on success.
  out.p = service;
  return std::nullopt;
}

// The default collection, unlocked; otherwise the error text.
std::optional<std::string> default_collection(SecretService* service, Ref<SecretCollection>& out) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // The error is checked first. A null collection without an error means the default alias is not
  // set.
  if (error != nullptr) return error_text(error);
  if (collection == nullptr) return unavailable("no default collection");
  // The collection is handed out even when it is locked, so the caller's holder releases it either
  // way.
  out.p = collection;
  if (secret_collection_get_locked(collection)) return std::string(kKeyringLocked);
  return std::nullopt;
}

std::optional<std::string> search(SecretService* service, const std::string& svc,
                                  const std::string& account, bool load_secrets, ItemList& out) {
  Attributes attrs(svc, account);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns every match rather than only the first. Without the unlock flag,
  // locked items come back still locked. Secrets are loaded only for keyring_get.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  // The list is stored before the error check, so even a partial result is freed by the caller's
  // ItemList.
  out.list = secret_service_search_sync(service, schema(), attrs.table, flags, nullptr, &error);
  if (error != nullptr) return error_text(error);
  return std::nullopt;
}

}  // namespace

KeyringLookup keyring_get(std::string_view service_name, std::string_view account) {
  KeyringLookup out;
  const std::string svc(service_name), acc(account);
  Ref<SecretService> service;
  if (auto err = open_service(service, false)) {
    out.status = KeyringLookup::Status::failed;
    out.error = *err;
    return out;
  }
  ItemList items;
  if (auto err = search(service.p, svc, acc, true, items)) {
    out.status = KeyringLookup::Status::failed;
    out.error = *err;
    return out;
  }
  bool saw_locked = false;
  // The first unlocked item whose secret loaded wins. Locked items are only noted and skipped.
  for (GList* l = items.list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      saw_locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    // An item whose secret did not load is skipped rather than failing the lookup.
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out.status = KeyringLookup::Status::found;
    // Assigning with the length copies the exact bytes, embedded zero bytes included, before the
    // value is released.
    out.value.assign(bytes, length);
    secret_value_unref(value);
    return out;
  }
  // When there are locked matches but no readable one, the value may sit behind the lock, so the
  // result is reported as locked and not as missing.
  if (saw_locked) {
    out.status = KeyringLookup::Status::failed;
    out.error = std::string(kKeyringLocked);
    return out;
  }
  // Nothing found: only an unlocked default collection makes that a true "no value".
  Ref<SecretCollection> collection;
  // Example: an empty search with a locked default collection returns kKeyringLocked here, never
  // missing.
  if (auto err = default_collection(service.p, collection)) {
    out.status = KeyringLookup::Status::failed;
    out.error = *err;
    return out;
  }
  out.status = KeyringLookup::Status::missing;
  return out;
}

std::optional<std::string> keyring_set(std::string_view service_name, std::string_view account,
                                       std::string_view value) {
  const std::string svc(service_name), acc(account);
  Ref<SecretService> service;
  if (auto err = open_service(service, false)) return err;
  Ref<SecretCollection> collection;
  // The default collection must exist and be unlocked before anything is searched or written.
  if (auto err = default_collection(service.p, collection)) return err;
  // Items elsewhere (another collection) would shadow the new value on the next read; one that
  // cannot be removed stops the save before anything changed.
  ItemList existing;
  if (auto err = search(service.p, svc, acc, false, existing)) return err;
  for (GList* l = existing.list; l != nullptr; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
      return std::string(kKeyringLocked);
    }
  }
  // The service replaces a matching item of the collection in one step, so a save that fails
  // leaves the stored value as it was.
  Attributes attrs(svc, acc);
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  // Example: service "mail" and account "me" give the label "mail me".
  const std::string label = svc + " " + acc;
  GError* error = nullptr;
  SecretItem* item = secret_item_create_sync(collection.p, schema(), attrs.table, label.c_str(),
                                             secret, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(secret);
  if (item == nullptr) return error_text(error);
  const Ref<SecretItem> stored(item);
  // The created item and the searched ones are separate proxy objects even when they name the same
  // stored item, so items are compared by their D-Bus object path.
  const std::string stored_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  for (GList* l = existing.list; l != nullptr; l = l->next) {
    auto* other = static_cast<SecretItem*>(l->data);
    // The item that REPLACE just overwrote is skipped. Every other match, such as one in another
    // collection, is deleted.
    if (stored_path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(other))) continue;
    // A failed delete returns its error after the new value is already stored.
    if (!secret_item_delete_sync(other, nullptr, &error)) return error_text(error);
  }
  return std::nullopt;
}

std::optional<std::string> keyring_delete(std::string_view service_name, std::string_view account) {
  const std::string svc(service_name), acc(account);
  Ref<SecretService> service;
  if (auto err = open_service(service, false)) return err;
  ItemList items;
  if (auto err = search(service.p, svc, acc, false, items)) return err;
  for (GList* l = items.list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // A locked match ends the loop. Items deleted before it stay deleted.
    if (secret_item_get_locked(item)) return std::string(kKeyringLocked);
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) return error_text(error);
  }
  if (items.list == nullptr) {
    // A locked collection may hide the item from the search; that is not "nothing to delete".
    Ref<SecretCollection> collection;
    // An unlocked default collection then means success. A locked or missing one is returned as
    // the error.
    if (auto err = default_collection(service.p, collection)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> keyring_lock_default() {
  Ref<SecretService> service;
  if (auto err = open_service(service, true)) return err;
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr)
    return error != nullptr ? error_text(error) : unavailable("no default collection");
  // The lock call takes a list of objects, so a one-element GList is built on the stack. It is not
  // freed; only the collection reference is dropped after the call.
  GList objects{collection, nullptr, nullptr};
  gint done = secret_service_lock_sync(service.p, &objects, nullptr, nullptr, &error);
  g_object_unref(collection);
  if (error != nullptr) return error_text(error);
  // done counts the objects that were locked, so anything but 1 means the collection did not lock.
  if (done != 1) return unavailable("not locked");
  return std::nullopt;
}

}  // namespace mirq::platform
