// IdIndex: the map from live identifier to slot, stored without copies of the identifiers.
//
// An open-addressing table (linear probing, backward-shift deletion, power-of-two capacity, load
// at most 3/4) of 8-byte entries: the slot and the upper 32 bits of the identifier's hash. The
// identifier itself is read back from the slot's record through the `key_of(slot)` callback that
// every operation takes, so the index costs about 11 bytes per identifier.
//
// Invariant: every slot in the table holds a record whose identifier `key_of` returns, and no two
// entries have the same identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/string_hash.h"

namespace vesk {

class IdIndex {
 public:
  size_t size() const { return size_; }
  void clear() {
    table_.clear();
    size_ = 0;
  }

  template <class KeyOf>
  std::optional<uint32_t> find(std::string_view id, KeyOf key_of) const {
    if (table_.empty()) return std::nullopt;
    const uint64_t hash = hash_string(id);
    for (size_t i = home(hash);; i = next(i)) {
      const Entry& e = table_[i];
      if (e.slot == kEmpty) return std::nullopt;
      if (e.tag == tag_of(hash) && key_of(e.slot) == id) return e.slot;
    }
  }

  // Maps `id` to `slot`; returns the slot it was mapped to before, if any.
  template <class KeyOf>
  std::optional<uint32_t> insert(std::string_view id, uint32_t slot, KeyOf key_of) {
    if ((size_ + 1) * 4 > table_.size() * 3) grow(key_of);
    const uint64_t hash = hash_string(id);
    for (size_t i = home(hash);; i = next(i)) {
      Entry& e = table_[i];
      if (e.slot == kEmpty) {
        e = Entry{slot, tag_of(hash)};
        ++size_;
        return std::nullopt;
      }
      if (e.tag == tag_of(hash) && key_of(e.slot) == id) {
        uint32_t previous = e.slot;
        e.slot = slot;
        return previous;
      }
    }
  }

  // Removes `id`; returns its slot, if it was present.
  template <class KeyOf>
  std::optional<uint32_t> erase(std::string_view id, KeyOf key_of) {
    if (table_.empty()) return std::nullopt;
    const uint64_t hash = hash_string(id);
    size_t i = home(hash);
    for (;; i = next(i)) {
      const Entry& e = table_[i];
      if (e.slot == kEmpty) return std::nullopt;
      if (e.tag == tag_of(hash) && key_of(e.slot) == id) break;
    }
    const uint32_t removed = table_[i].slot;
    // Backward-shift deletion: pull later entries of the probe run into the hole when their home
    // position does not lie cyclically within (hole, their position].
    size_t hole = i;
    for (size_t j = next(hole); table_[j].slot != kEmpty; j = next(j)) {
      const size_t want = home_of_entry(table_[j], key_of);
      const bool stays = hole < j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (!stays) {
        table_[hole] = table_[j];
        hole = j;
      }
    }
    table_[hole] = Entry{kEmpty, 0};
    --size_;
    return removed;
  }

 private:
  struct Entry {
    uint32_t slot;
    uint32_t tag;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  size_t home(uint64_t hash) const { return hash & (table_.size() - 1); }
  size_t next(size_t i) const { return (i + 1) & (table_.size() - 1); }
  template <class KeyOf>
  size_t home_of_entry(const Entry& e, KeyOf key_of) const {
    return home(hash_string(key_of(e.slot)));
  }

  template <class KeyOf>
  void grow(KeyOf key_of) {
    std::vector<Entry> old = std::move(table_);
    table_.assign(old.empty() ? 16 : old.size() * 2, Entry{kEmpty, 0});
    for (const Entry& e : old) {
      if (e.slot == kEmpty) continue;
      size_t i = home_of_entry(e, key_of);
      while (table_[i].slot != kEmpty) i = next(i);
      table_[i] = e;
    }
  }

  std::vector<Entry> table_;
  size_t size_ = 0;
};

}  // namespace vesk
