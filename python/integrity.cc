// _check(path) -> {"sound": bool, "findings": [{"area", "file", "sound", "detail"}, ...]}, behind
// the package's veskdb.check.
// Damage is reported in the findings; a check that cannot run (no database at the path, the
// database open elsewhere) raises as the store's errors do.
#include "integrity.h"

#include <nanobind/stl/string.h>

#include "errors.h"
#include "interpreter_unlock.h"
#include "vector/store/integrity/integrity_check.h"

namespace vesk::py {

namespace nb = nanobind;

namespace {

nb::dict report_dict(const IntegrityReport& report) {
  nb::list findings;
  for (const IntegrityFinding& finding : report.findings()) {
    nb::dict row;
    row["area"] = finding.area;
    row["file"] = finding.file;
    row["sound"] = finding.sound;
    row["detail"] = finding.detail;
    findings.append(row);
  }
  nb::dict out;
  out["sound"] = report.sound();
  out["findings"] = findings;
  return out;
}

}  // namespace

void bind_check(nb::module_& m) {
  m.def(
      "_check",
      [](const std::string& path) {
        Result<IntegrityReport> report = [&] {
          const InterpreterUnlock unlocked;
          return check_database(path);
        }();
        return report_dict(unwrap(std::move(report)));
      },
      nb::arg("path"));
}

}  // namespace vesk::py
