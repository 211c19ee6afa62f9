// BM25 as the text index ranks with it:
//   score(doc) = sum over scoring phrases p present in doc of
//       idf(p) * f * (k1 + 1) / (f + k1 * (1 - b + b * |doc| / avgdl))
// with f the phrase's occurrences in doc, |doc| the document's token count, avgdl the mean over
// all documents (1 when there are none), k1 = 1.2, b = 0.75 and
// idf(p) = ln(1 + (N - n + 0.5) / (n + 0.5)) for N documents of which n contain p.
// Every engine computes with these functions, in doubles, so that scores agree to the bit.
#pragma once

#include <cmath>
#include <cstdint>

namespace vesk {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

inline double bm25_idf(double documents, double containing) {
  return std::log(1.0 + (documents - containing + 0.5) / (containing + 0.5));
}

inline double bm25_average_length(int64_t documents, int64_t tokens) {
  if (documents <= 0 || tokens <= 0) return 1.0;
  return static_cast<double>(tokens) / static_cast<double>(documents);
}

inline double bm25_norm(int64_t length, double average_length) {
  return kBm25K1 * (1.0 - kBm25B + kBm25B * static_cast<double>(length) / average_length);
}

inline double bm25_term(double idf, double frequency, double norm) {
  return idf * frequency * (kBm25K1 + 1.0) / (frequency + norm);
}

}  // namespace vesk
