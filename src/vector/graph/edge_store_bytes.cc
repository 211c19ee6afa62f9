// The byte form of an EdgeStore, in the compact binary encoding (storage/binary_encoding.h).
//
// The reader works on untrusted bytes: every length is checked against what remains before it
// is used, and the edges are added as they are read, so nothing is allocated for a count alone.
#include "common/json_text.h"
#include "common/str_cat.h"
#include "vector/graph/edge_store.h"
#include "storage/binary_encoding.h"

namespace vesk {

namespace {

Result<Edge> read_edge(BinaryReader& in) {
  Edge edge;
  for (std::string* text : {&edge.from_id, &edge.to_id, &edge.edge_type}) {
    auto read = in.read_string();
    if (!read) return std::unexpected(read.error());
    *text = std::move(*read);
  }
  auto weight = in.read_f32();
  if (!weight) return std::unexpected(weight.error());
  edge.weight = *weight;
  auto has_metadata = in.read_option_tag();
  if (!has_metadata) return std::unexpected(has_metadata.error());
  if (*has_metadata) {
    auto text = in.read_bytes();
    if (!text) return std::unexpected(text.error());
    edge.metadata = edge_metadata_from_text(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }
  return edge;
}

}  // namespace

std::optional<JsonValue> edge_metadata_from_text(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed || parsed->is_null()) return std::nullopt;
  return std::move(*parsed);
}

Result<std::vector<uint8_t>> EdgeStore::to_bytes() const {
  BinaryWriter out;
  out.put_varint(edge_count_);
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    for (const Link& link : nodes_[n].out) {
      out.put_string(node_names_[n]);
      out.put_string(node_names_[link.peer]);
      out.put_string(type_names_[link.type]);
      const EdgeValue& value = values_[link.value];
      out.put_f32(value.weight);
      out.put_option_tag(value.metadata.has_value());
      if (value.metadata) out.put_string(to_json_text(*value.metadata));
    }
  }
  return out.take();
}

Result<EdgeStore> EdgeStore::from_bytes(std::span<const uint8_t> bytes) {
  BinaryReader in(bytes);
  auto count = in.read_count();
  if (!count) return std::unexpected(count.error());
  EdgeStore store;
  for (uint64_t i = 0; i < *count; ++i) {
    auto edge = read_edge(in);
    if (!edge) return std::unexpected(edge.error());
    store.add_edge(std::move(*edge));
  }
  if (in.remaining() > 0) {
    return Fail(ErrorCode::Corruption,
                str_cat(in.remaining(), " trailing bytes after ", *count, " edges"));
  }
  return store;
}

}  // namespace vesk
