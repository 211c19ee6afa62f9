// The file names of a persistent store with base path P. Suffixes are appended to the text of P:
// the log of base path data/db is data/db.wal, that of data/db.vesk is data/db.vesk.wal.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// P itself when its file name is ".vesk" after a non-empty stem, otherwise P + ".vesk".
std::string compute_vesk_path(const std::string& base_path);
std::string compute_wal_path(const std::string& base_path);
std::string compute_vecs_path(const std::string& base_path);
// Where a checkpoint writes the vectors file of `generation` before renaming it into place.
std::string compute_next_vecs_path(const std::string& vecs_path, uint64_t generation);
std::string compute_records_path(const std::string& base_path);
// The segment directory: P + ".segments" (appended to the text, not joined as a component).
std::string segments_dir_for(const std::string& base_path);
// The text index directory: P/text_index, or P + ".text_index" beside the database file when P
// names that file itself (a directory cannot live below a file).
std::string text_index_dir_for(const std::string& base_path);

}  // namespace vesk
