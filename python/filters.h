// parse_filter: a Python filter dictionary to a MetadataFilter.
#pragma once

#include <nanobind/nanobind.h>

#include "vector/metadata/metadata_filter.h"

namespace vesk::py {

// Raises the conversion's own exception for a value of the wrong type, and ValueError with the
// parser's message for a malformed filter.
MetadataFilter parse_filter(nanobind::handle filter);

}  // namespace vesk::py
