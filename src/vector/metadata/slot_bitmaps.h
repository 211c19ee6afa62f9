// Helpers for maps from a key to the bitmap of slots holding it.
#pragma once

#include <cstdint>
#include <iterator>

namespace vesk {

// Removes `slot` from every bitmap of `map` and erases the keys whose bitmap became empty, so
// that the map never holds an empty bitmap.
template <class BitmapMap>
void remove_slot_dropping_empty(BitmapMap& map, uint32_t slot) {
  for (auto it = map.begin(); it != map.end();) {
    it->second.remove(slot);
    it = it->second.isEmpty() ? map.erase(it) : std::next(it);
  }
}

}  // namespace vesk
