// Crossing between the graph layer's HNSWError and the store's Error.
//
// An HNSWError becomes an Error whose message is its display text (after an optional context
// prefix) and whose code follows from its variant alone. A storage Error met while the graph
// layer reads or writes its files becomes the HNSWError variant the caller names, keeping the
// message; the variant decides the displayed prefix, so it is chosen by the call site, never
// guessed from the code. These are the only places where the two error types meet.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "vector/hnsw/error.h"

namespace vesk {

// The code of the variant (for Storage, the code it carries): refused input, a missing vector or
// node, damaged stored bytes, an operating-system failure, or internal.
ErrorCode error_code(const HNSWError& error);

// Error(error_code(error), context + error.display()).
Error to_error(const HNSWError& error, std::string_view context = {});

// A storage failure as the graph layer reports it: Storage (keeping the failure's code, its text
// after an optional context prefix), Io or Serialization, with the failure's message as the
// variant's text.
HNSWError storage_error(const Error& error, std::string_view context = {});
// A violation of a file's format found by the graph layer itself (code Corruption).
HNSWError storage_error(std::string text);
HNSWError io_error(const Error& error);
HNSWError serialization_error(const Error& error);

}  // namespace vesk
