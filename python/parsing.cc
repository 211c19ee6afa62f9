/*
 * Turns the list passed to set into parsed items, checking the items in list order and raising a
 * ValueError at the first bad one, so a partly bad batch returns nothing. Both parsers read a copy
 * of the list. A single-vector item carries either a vector or a document, and its top-level text
 * is merged into its metadata. A multi-vector item needs a non-empty "vectors" iterable.
 */
#include "parsing.h"

#include <nanobind/stl/string.h>

#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"
#include "json_values.h"

namespace vesk::py {

namespace {

// A list item as a dict with its str "id"; raises the positional messages otherwise.
std::pair<nb::dict, std::string> item_with_id(nb::handle item, size_t i) {
  // PyDict_Check also accepts dict subclasses; any other mapping raises.
  if (!PyDict_Check(item.ptr())) raise_value_error(str_cat("Item at index ", i, " must be a dict"));
  nb::dict dict = nb::borrow<nb::dict>(item);
  if (!dict.contains("id")) raise_value_error(str_cat("Item at index ", i, " missing 'id' field"));
  return {dict, str_argument(dict["id"])};
}

// An optional str field; None counts as absent.
std::optional<std::string> optional_text(const nb::dict& dict, const char* key,
                                         const std::string& id) {
  if (!dict.contains(key)) return std::nullopt;
  nb::object value = dict[key];
  // "document": None counts as no document, so the item then needs a vector.
  if (value.is_none()) return std::nullopt;
  if (!nb::isinstance<nb::str>(value)) {
    raise_value_error(str_cat("Item '", id, "': '", key, "' must be a string"));
  }
  return str_argument(value);
}

JsonValue item_metadata(const nb::dict& dict) {
  // Without "metadata" an item gets an empty object, which text can later be added to; metadata
  // that is not an object (a list, say) skips that merge.
  return dict.contains("metadata") ? pyobject_to_json(dict["metadata"]) : JsonValue::empty_object();
}

// A copy of the caller's list: converting an item may run code that changes the list.
nb::list snapshot(nb::handle list) {
  // PySequence_List copies any iterable, so tuples and generators are accepted too, and the length
  // taken from the copy cannot change while items are converted.
  PyObject* copy = PySequence_List(list.ptr());
  if (!copy) throw nb::python_error();
  return nb::steal<nb::list>(copy);
}

}  // namespace

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle caller_list) {
  nb::list list = snapshot(caller_list);
  std::vector<ParsedItem> items;
  const size_t n = nb::len(list);
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [dict, id] = item_with_id(list[i], i);
    // The document is read first, so the vector/document conflict is reported before any vector
    // conversion runs.
    ParsedItem item{id, {}, JsonValue(), std::nullopt, optional_text(dict, "document", id)};
    const bool has_vector = dict.contains("vector");
    if (has_vector && item.document) {
      raise_value_error(str_cat("Item '", id,
                                "': cannot have both 'vector' and 'document' - use one or the other"));
    }
    if (has_vector) item.vector = vector_argument(dict["vector"]);
    if (!has_vector && !item.document) {
      raise_value_error(str_cat("Item '", id, "' must have either 'vector' or 'document' field"));
    }
    item.metadata = item_metadata(dict);
    item.text = optional_text(dict, "text", id);
    // Example: text "hi" with metadata {"a": 1} stores {"a": 1, "text": "hi"}; metadata that
    // already holds "text" raises instead of being overwritten.
    if (item.text && item.metadata.is_object()) {
      if (item.metadata.find("text")) {
        raise_value_error(str_cat(
            "Item '", id,
            "': cannot have both 'text' field and 'metadata.text' - use one or the other"));
      }
      item.metadata.set_member("text", JsonValue::string(*item.text));
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ParsedMultiVecItem> parse_multi_vec_items(nb::handle caller_list) {
  nb::list list = snapshot(caller_list);
  std::vector<ParsedMultiVecItem> items;
  const size_t n = nb::len(list);
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [dict, id] = item_with_id(list[i], i);
    if (!dict.contains("vectors")) {
      raise_value_error(str_cat("Item '", id, "' missing 'vectors' field (multi-vector store)"));
    }
    std::vector<std::vector<float>> vectors;
    // Each row is converted on its own by vector_argument; this loop does not compare the rows'
    // lengths.
    for (nb::handle row : nb::iter(dict["vectors"])) vectors.push_back(vector_argument(row));
    if (vectors.empty()) raise_value_error(str_cat("Item '", id, "': 'vectors' must not be empty"));
    items.push_back(ParsedMultiVecItem{id, std::move(vectors), item_metadata(dict)});
  }
  return items;
}

}  // namespace vesk::py
