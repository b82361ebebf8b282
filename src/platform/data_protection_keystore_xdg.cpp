/*
 * Reads and stores master keys in the desktop secret service through libsecret, under one schema
 * whose items carry a "key_id" string attribute. Both public functions hand the blocking libsecret
 * call to run_with_limit, so a slow or absent service costs at most the given limit. On time-out,
 * find_master_keys yields an empty Lookup, with reachable false, and store_master_key yields
 * false.
 */
#include <libsecret/secret.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ascii.h"
#include "platform/data_protection_keystore.h"
#include "platform/random.h"

namespace orvanto::platform::keystore {

namespace {

const SecretSchema* master_key_schema() {
    // Static, so every call returns the same schema; the entry with a null name ends the attribute
    // list.
    static const SecretSchema schema = {
        "com.kelmira.zentrova.SecretsKey",
        SECRET_SCHEMA_NONE,
        {{"key_id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// Runs work on its own thread and waits at most limit for it. On time-out the thread is
// cancelled and left to finish by itself; it owns everything it touches.
template <class T, class Work>
std::optional<T> run_with_limit(std::chrono::milliseconds limit, Work work) {
    // The waiter and the detached worker each hold this through shared_ptr, so whichever ends last
    // frees it and drops the cancellable; a worker that outlives a time-out still writes into live
    // memory.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_signal;
        std::optional<T> result;
        bool done = false;
        GCancellable* cancellable = g_cancellable_new();
        ~Shared() { g_object_unref(cancellable); }
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)]() mutable {
        T result = work(shared->cancellable);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done = true;
        shared->done_signal.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // With the predicate, spurious wake-ups re-check done, and false comes back only if done is
    // still unset once the limit has passed.
    if (!shared->done_signal.wait_for(lock, limit, [&] { return shared->done; })) {
        // Asks the pending libsecret call to stop early; whatever it returns later is discarded.
        g_cancellable_cancel(shared->cancellable);
        return std::nullopt;
    }
    return std::move(shared->result);
}

Lookup search(GCancellable* cancellable) {
    Lookup lookup;
    GError* error = nullptr;
    // ALL returns every matching item, not just the first; UNLOCK unlocks locked ones;
    // LOAD_SECRETS fetches their values along with the search.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_password_search_sync(master_key_schema(), flags, cancellable, &error, nullptr);
    // Any error, including cancellation after a time-out, leaves reachable false and no secrets.
    if (error != nullptr) {
        g_error_free(error);
        return lookup;
    }
    // Reachable with no items means the store answered but holds no key yet.
    lookup.reachable = true;
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretRetrievable*>(node->data);
        GError* item_error = nullptr;
        SecretValue* value = secret_retrievable_retrieve_secret_sync(item, cancellable, &item_error);
        if (item_error != nullptr) g_error_free(item_error);
        // An item that fails to yield a value is skipped, so the other keys are still collected.
        if (value == nullptr) continue;
        if (const gchar* text = secret_value_get_text(value)) lookup.secrets.emplace_back(text);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return lookup;
}

}  // namespace

Lookup find_master_keys(std::chrono::milliseconds limit) {
    return run_with_limit<Lookup>(limit, [](GCancellable* cancellable) { return search(cancellable); })
        .value_or(Lookup{});
}

bool store_master_key(std::string_view secret, std::chrono::milliseconds limit) {
    // Each key gets its own id so that storing never replaces a key that older data needs.
    std::string text(secret);
    std::array<std::byte, 8> id_bytes;
    fill_random(id_bytes);
    const std::string key_id = hex_encode(id_bytes);
    // text and key_id are copied into the worker, which must keep them after this function returns
    // on a time-out.
    auto stored = run_with_limit<bool>(limit, [text, key_id](GCancellable* cancellable) {
        GError* error = nullptr;
        gboolean ok =
            secret_password_store_sync(master_key_schema(), SECRET_COLLECTION_DEFAULT, "Orvanto stream key protection",
                                       text.c_str(), cancellable, &error, "key_id", key_id.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
        return ok != FALSE;
    });
    // A time-out and a refused store both give false.
    return stored.value_or(false);
}

}  // namespace orvanto::platform::keystore
