// Lookups in maps that must hold the key.
#pragma once

#include <stdexcept>

// The entry under `key`; a missing key throws std::out_of_range("invalid map<K, T> key").
template <class Map, class Key>
auto& AtOrThrow(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}
