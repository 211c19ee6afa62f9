// LiveWordCounts: the number of live documents holding each word of one segment with deleted
// documents, counted on first use and kept while the segment's deletions stay the same (a
// commit that deletes more in the segment starts a new one). Searches may ask at once: the
// counts are guarded.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vesk {

class LiveWordCounts {
 public:
  // The count of `term`, from `count()` the first time it is asked.
  template <typename Count>
  uint64_t get(uint32_t term, Count count) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = counts_.try_emplace(term, 0);
    if (added) it->second = count();
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, uint64_t> counts_;
};

}  // namespace vesk
