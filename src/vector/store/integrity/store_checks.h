// Checks of the data that travels with the records, on a store opened from the files.
//
// The field index: the one stored in the database file equals one rebuilt from the file's own
// records, and the opened store's (after replaying the log) equals one rebuilt from its records.
// Sparse vectors: each belongs to a live record. Edges: each is listed from both of its ends
// (endpoints that are not records are allowed and only counted). Text: each live record's
// document (the string under "text" in its metadata, where every write with text keeps it) is
// found by a phrase search of itself, and no search finds a document of a deleted record.
#pragma once

#include "format/manifest.h"
#include "vector/store/integrity/integrity_report.h"
#include "vector/store/vector_store.h"

namespace vesk {

void check_stored_field_index(const VeskManifest& manifest, IntegrityReport& report);
void check_record_components(VectorStore& store, IntegrityReport& report);

}  // namespace vesk
