// RecordStoreSource: a RecordStore seen as the records a checkpoint writes (live identifiers and
// slots, deleted slots, metadata of live records).
#pragma once

#include "vector/store/record_store.h"
#include "format/records_source.h"

namespace vesk {

class RecordStoreSource final : public RecordsSource {
 public:
  explicit RecordStoreSource(const RecordStore& records) : records_(records) {}

  uint64_t live_count() const override { return records_.len(); }
  const Roaring& deleted() const override { return records_.deleted(); }
  void for_each_id(const std::function<void(std::string_view, uint32_t)>& visit) const override {
    records_.for_each_live([&](uint32_t slot, const Record& record) { visit(record.id, slot); });
  }
  void for_each_metadata(
      const std::function<void(uint32_t, const JsonValue&)>& visit) const override {
    records_.for_each_live([&](uint32_t slot, const Record& record) {
      if (record.metadata) visit(slot, *record.metadata);
    });
  }

 private:
  const RecordStore& records_;
};

}  // namespace vesk
