/*
 * Turns texts into vectors by calling the caller's embedding function once, with a Python list of
 * str. The result is first offered to Buffer as a 2-D float32 array and read in place; anything
 * Buffer does not take is read as a sequence of sequences. Both paths check that exactly one row
 * came back per text, so callers may index the result by text position.
 */
#include "embedding.h"

#include "buffers.h"
#include "common/str_cat.h"
#include "conversions.h"
#include "errors.h"

namespace vesk::py {

std::vector<std::vector<float>> call_embedding_fn(nb::handle function,
                                                  const std::vector<std::string>& texts) {
  nb::list arguments;
  for (const std::string& text : texts) arguments.append(checked(new_str(text)));
  nb::object returned = function(arguments);

  Buffer buffer;
  if (buffer.take_float32_array(returned, 2)) {
    const auto rows = static_cast<size_t>(buffer.view().shape[0]);
    if (rows != texts.size()) {
      raise_value_error(
          str_cat("embedding_fn returned ", rows, " vectors for ", texts.size(), " documents"));
    }
    if (!buffer.contiguous()) raise_value_error("embedding_fn returned non-contiguous array");
    return rows_of(buffer);
  }
  // Lists of lists end up here, and so does any array that Buffer does not take as a 2-D float32
  // one.
  auto rows = read_sequence_of_sequences(returned);
  if (!rows) {
    raise_value_error("embedding_fn must return a 2D numpy array or list of lists of floats");
  }
  if (rows->size() != texts.size()) {
    raise_value_error(str_cat("embedding_fn returned ", rows->size(), " vectors for ",
                              texts.size(), " documents"));
  }
  return std::move(*rows);
}

}  // namespace vesk::py
