/*
 * Stores, reads and deletes the application's secrets through libsecret's blocking calls. Each
 * operation first has keychain_entry check the id, fetch the shared service connection and build
 * the attributes that address the item, then passes that entry to a helper. The public functions
 * report failures as KeychainFailure texts, or as false from keychain_available, and turn standard
 * exceptions into the same.
 */
#include "keychain/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "core/ids.h"

namespace vellicor::keychain {

namespace {

// The attribute names must match the keys that keychain_entry puts in its table, and the entry
// with a null name ends the list. Being static, the schema stays valid for the whole process.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "it.korvanta.vellicor.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// The deleters tie GLib objects to scopes. unique_ptr skips its deleter on null, so a GError that
// was never set can be wrapped without a test.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashFree>;

struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

// Falls back when there is no error or its message is missing or empty, so the page still gets a
// text.
std::string error_text(const GError* error, std::string_view fallback) {
    if (error && error->message && *error->message) return error->message;
    return std::string(fallback);
}

// The process-wide store: created by the first operation, and whatever came of that stays.
struct Store {
    SecretService* service = nullptr;
    std::string failure;
};

// Threads that arrive during the first call wait in call_once until it is done. After that the
// store is only read, so no lock is needed. A failed connection is remembered too: later
// operations get the same text until the process restarts.
const Store& default_store() {
    static Store store;
    static std::once_flag once;
    std::call_once(once, [] {
        GError* raw = nullptr;
        store.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        ErrorPtr error(raw);
        if (!store.service) {
            store.failure = "no default credential store has been set: " +
                            error_text(error.get(), "the Secret Service is not available");
        }
    });
    return store;
}

// The entry's address, or the failure to answer.
struct Entry {
    // Borrowed from the process-wide store; only the attribute table is owned by the entry.
    SecretService* service = nullptr;
    HashPtr attributes;
};

std::variant<Entry, KeychainFailure> keychain_entry(const std::string& id) {
    // Checked first, so a bad id is turned away without touching D-Bus.
    if (!is_valid_secret_id(id)) return KeychainFailure{"ungültige Kennung"};
    const Store& store = default_store();
    if (!store.service) return KeychainFailure{store.failure};
    HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the texts; kService is a literal and id outlives every use of the entry.
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(kService.data()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("user"), const_cast<char*>(id.c_str()));
    return Entry{store.service, std::move(attributes)};
}

// An item with the same attributes is replaced, so setting an id twice keeps the later secret. The
// label is only for display: id "abc" gives "vellicor-team: abc".
DoneResult store_password(const Entry& entry, const std::string& id, const std::string& secret) {
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = std::string(kService) + ": " + id;
    GError* raw = nullptr;
    const gboolean ok = secret_service_store_sync(entry.service, schema(), entry.attributes.get(),
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok) return KeychainFailure{error_text(error.get(), "storing the secret failed")};
    return std::monostate{};
}

GetResult read_password(const Entry& entry) {
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(entry.service, schema(), entry.attributes.get(), nullptr, &raw));
    ErrorPtr error(raw);
    // A null value has two meanings, a failed lookup or nothing stored, so the error has to be
    // tested before the value.
    if (error) return KeychainFailure{error_text(error.get(), "reading the secret failed")};
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The secret may have been written by another program, and the commands pass it on as JSON,
    // which needs valid UTF-8. With the length given, an embedded NUL byte is refused as well.
    if (!bytes || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        return KeychainFailure{"the stored secret is not text"};
    }
    return std::optional<std::string>(std::string(bytes, length));
}

DoneResult delete_password(const Entry& entry) {
    GError* raw = nullptr;
    // Answers false without an error when nothing was stored, which counts as success.
    secret_service_clear_sync(entry.service, schema(), entry.attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return KeychainFailure{error_text(error.get(), "deleting the secret failed")};
    return std::monostate{};
}

}  // namespace

bool is_valid_secret_id(std::string_view id) { return is_valid_id(id); }

// The limit counts bytes, not characters: an "ü" takes two.
bool is_valid_secret(std::string_view secret) { return !secret.empty() && secret.size() <= 2000; }

// Proves the store with a full round trip, since a connection alone does not show that items can
// be written and read back.
bool keychain_available() {
    try {
        const std::string id = "probe";
        auto entry = keychain_entry(id);
        if (!std::holds_alternative<Entry>(entry)) return false;
        const Entry& e = std::get<Entry>(entry);
        if (!std::holds_alternative<std::monostate>(store_password(e, id, "probe"))) return false;
        const GetResult read = read_password(e);
        // Deleted before the value read is judged, so the probe is removed even if it came back
        // wrong. The outcome of the deletion does not affect the answer.
        delete_password(e);
        const auto* value = std::get_if<std::optional<std::string>>(&read);
        return value && *value && **value == "probe";
    } catch (...) {
        return false;
    }
}

// The id string must live until the lookup returns, because the entry's table points into it.
GetResult keychain_get(const std::string& id) {
    try {
        auto entry = keychain_entry(id);
        if (auto* f = std::get_if<KeychainFailure>(&entry)) return std::move(*f);
        return read_password(std::get<Entry>(entry));
    } catch (const std::exception& e) {
        return KeychainFailure{std::string("keychain_get failed: ") + e.what()};
    }
}

DoneResult keychain_set(const std::string& id, const std::string& secret) {
    // The content is checked before the id, so if both are bad the answer is about the content.
    if (!is_valid_secret(secret)) return KeychainFailure{"ungültiger Inhalt"};
    try {
        auto entry = keychain_entry(id);
        if (auto* f = std::get_if<KeychainFailure>(&entry)) return std::move(*f);
        return store_password(std::get<Entry>(entry), id, secret);
    } catch (const std::exception& e) {
        return KeychainFailure{std::string("keychain_set failed: ") + e.what()};
    }
}

// Deleting an id that has nothing stored succeeds, as delete_password reports only real errors.
DoneResult keychain_delete(const std::string& id) {
    try {
        auto entry = keychain_entry(id);
        if (auto* f = std::get_if<KeychainFailure>(&entry)) return std::move(*f);
        return delete_password(std::get<Entry>(entry));
    } catch (const std::exception& e) {
        return KeychainFailure{std::string("keychain_delete failed: ") + e.what()};
    }
}

}  // namespace vellicor::keychain
