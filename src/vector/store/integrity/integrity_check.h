// check_database: a read-only integrity check of the persistent database at base path P.
//
// The check holds the database file's lock for its whole run, as a writer would, so that no
// writer changes the files under it; while another process (or another open in this one) holds
// the lock it refuses with the lock's Busy error. It writes nothing to the database's files:
// they are read through read-only descriptors and mappings, and the checks that need an open
// store (log replay, the field index, the record components) run on a private copy of the
// files in a temporary directory, removed afterwards, since opening may repair what it finds.
//
// Findings are data: damage found is a finding that is not sound, never an error. Errors are
// kept for a check that could not run (no database at P, the lock held, a failed copy).
#pragma once

#include <string>

#include "common/error.h"
#include "vector/store/integrity/integrity_report.h"

namespace vesk {

Result<IntegrityReport> check_database(const std::string& path);

}  // namespace vesk
