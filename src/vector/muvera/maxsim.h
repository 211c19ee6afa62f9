// MaxSim: the late-interaction relevance of a document to a query. For every query token the
// largest dot product with any document token, summed in query-token order from 0.0 in f32.
// A document without tokens scores 0. Dot products are the distance kernels' (fixed
// accumulation order), so every path scores a document identically.
#pragma once

#include <span>
#include <vector>

#include "vector/muvera/token_spans.h"

namespace vesk {

float maxsim(std::span<const TokenSpan> query, std::span<const TokenSpan> document);

// The score of every document, in order, scored one after the other.
std::vector<float> maxsim_batch(std::span<const TokenSpan> query,
                                std::span<const TokenSpans> documents);

// As maxsim_batch, the documents spread over the process-wide worker pool; each document is
// scored by one task, so the scores are identical to maxsim_batch's.
std::vector<float> maxsim_batch_par(std::span<const TokenSpan> query,
                                    std::span<const TokenSpans> documents);

}  // namespace vesk
