// RecordsSource: the view of a store's records that a checkpoint writes - live identifiers with
// their slots, the deleted slots and the metadata of live records. The record store implements
// it; the file layer depends only on this view.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <roaring/roaring.hh>

#include "common/json_value.h"

namespace vesk {

// Most records (slots) a stored file may describe; readers refuse more before allocating.
inline constexpr uint32_t kMaxStoredRecords = 100000000;

class RecordsSource {
 public:
  virtual ~RecordsSource() = default;

  virtual uint64_t live_count() const = 0;
  virtual const Roaring& deleted() const = 0;
  // Every live identifier and its slot, each once.
  virtual void for_each_id(const std::function<void(std::string_view, uint32_t)>& visit) const = 0;
  // Every live slot that has metadata, in ascending slot order.
  virtual void for_each_metadata(
      const std::function<void(uint32_t, const JsonValue&)>& visit) const = 0;
};

}  // namespace vesk
