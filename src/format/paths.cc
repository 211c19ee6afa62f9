/*
 * Derives the names of a store's files and directories from its base path, mostly by appending a
 * suffix to the path text. Only the database file name and the text index directory depend on
 * whether the base already ends in ".vesk".
 */
#include "format/paths.h"

#include <filesystem>

namespace vesk {

namespace {
// Only the last path component is examined. For example, "data/db.vesk" has stem "db" and
// extension ".vesk" and so matches.
bool has_vesk_extension(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  // A name made only of dots (".", "..") has no extension; ".vesk" alone is a stem.
  return name != ".." && name.extension() == ".vesk" && !name.stem().empty();
}
}  // namespace

std::string compute_vesk_path(const std::string& base_path) {
  return has_vesk_extension(base_path) ? base_path : base_path + ".vesk";
}

std::string compute_wal_path(const std::string& base_path) { return base_path + ".wal"; }
std::string compute_vecs_path(const std::string& base_path) { return base_path + ".vecs"; }

// For example, "db.vecs" with generation 3 gives "db.vecs.3".
std::string compute_next_vecs_path(const std::string& vecs_path, uint64_t generation) {
  return vecs_path + "." + std::to_string(generation);
}
std::string compute_records_path(const std::string& base_path) { return base_path + ".records"; }
std::string segments_dir_for(const std::string& base_path) { return base_path + ".segments"; }

// For example, "data/db.vesk" gives "data/db.vesk.text_index", and "data/db" gives
// "data/db/text_index".
std::string text_index_dir_for(const std::string& base_path) {
  if (has_vesk_extension(base_path)) return base_path + ".text_index";
  return (std::filesystem::path(base_path) / "text_index").string();
}

}  // namespace vesk
