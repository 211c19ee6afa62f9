// Parsing of the item dictionaries accepted by VectorDatabase.set.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace vesk::py {

namespace nb = nanobind;

// One item of a single-vector store; `vector` is empty when the item carries a document.
struct ParsedItem {
  std::string id;
  std::vector<float> vector;
  JsonValue metadata;
  std::optional<std::string> text;
  std::optional<std::string> document;
};

// One item of a multi-vector store.
struct ParsedMultiVecItem {
  std::string id;
  std::vector<std::vector<float>> vectors;
  JsonValue metadata;
};

std::vector<ParsedItem> parse_batch_items_with_text(nb::handle list);
std::vector<ParsedMultiVecItem> parse_multi_vec_items(nb::handle list);

}  // namespace vesk::py
