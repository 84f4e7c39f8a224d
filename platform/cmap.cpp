// String-keyed map of opaque pointers, locked inside: rings are opened and
// closed by name from many threads.
#include "cmap.h"

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Together with std::equal_to<> this lets find take a string_view, so looking up or erasing a key
// builds no temporary std::string.
struct key_hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct cmap_impl_t {
    std::mutex mtx;
    std::unordered_map<std::string, void *, key_hash_t, std::equal_to<>> entries;
};

// Gives null for a null map and for one whose impl is null, so the functions below need a single
// check.
cmap_impl_t *impl_of(cmap_t *map) { return map != nullptr ? static_cast<cmap_impl_t *>(map->impl) : nullptr; }

}  // namespace

extern "C" {

int32_t cmap_init(cmap_t *map) {
    if (map == nullptr) {
        return -1;
    }
    // The old pointer is overwritten unseen, so this must not be called on a map still in use.
    map->impl = new (std::nothrow) cmap_impl_t;
    return map->impl != nullptr ? 0 : -1;
}

int32_t cmap_pkey_insert(cmap_t *map, const char *key, void *value) {
    cmap_impl_t *impl = impl_of(map);
    if (impl == nullptr || key == nullptr) {
        return -1;
    }
    // Copying the key or adding the node can run out of memory, and the exception must not leave
    // through the C interface.
    try {
        std::lock_guard<std::mutex> lock(impl->mtx);
        // A duplicate key leaves the stored value as it was and returns -1.
        return impl->entries.try_emplace(key, value).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void *cmap_pkey_find(cmap_t *map, const char *key) {
    cmap_impl_t *impl = impl_of(map);
    if (impl == nullptr || key == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(impl->mtx);
    auto it = impl->entries.find(std::string_view(key));
    // A stored null looks the same as a missing key. The lock covers only the lookup, so callers
    // must keep the pointed-to object alive themselves.
    return it != impl->entries.end() ? it->second : nullptr;
}

int32_t cmap_pkey_erase(cmap_t *map, const char *key) {
    cmap_impl_t *impl = impl_of(map);
    if (impl == nullptr || key == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(impl->mtx);
    auto it = impl->entries.find(std::string_view(key));
    if (it == impl->entries.end()) {
        return -1;
    }
    impl->entries.erase(it);
    return 0;
}

int32_t cmap_size(cmap_t *map) {
    cmap_impl_t *impl = impl_of(map);
    if (impl == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(impl->mtx);
    return static_cast<int32_t>(impl->entries.size());
}

int32_t cmap_destroy(cmap_t *map) {
    cmap_impl_t *impl = impl_of(map);
    if (impl == nullptr) {
        return -1;
    }
    // No lock is taken, as the mutex is deleted too; no other thread may be using the map.
    delete impl;
    // Later calls then see an empty handle: find returns null, size 0 and a second destroy -1.
    map->impl = nullptr;
    return 0;
}

}  // extern "C"
