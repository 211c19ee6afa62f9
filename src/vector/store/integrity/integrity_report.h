// IntegrityReport: what an integrity check of a database looked at and what it found, as a list
// of findings in the order the checks ran. Each finding names the area (the kind of file or
// data it concerns), the file, whether that part is sound, and one readable sentence. The
// database is sound when no finding says otherwise.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct IntegrityFinding {
  std::string area;
  std::string file;
  bool sound = true;
  std::string detail;
};

class IntegrityReport {
 public:
  void pass(std::string area, std::string file, std::string detail) {
    findings_.push_back({std::move(area), std::move(file), true, std::move(detail)});
  }
  void fail(std::string area, std::string file, std::string detail) {
    findings_.push_back({std::move(area), std::move(file), false, std::move(detail)});
  }
  bool sound() const {
    return std::ranges::all_of(findings_, [](const IntegrityFinding& f) { return f.sound; });
  }
  const std::vector<IntegrityFinding>& findings() const { return findings_; }

 private:
  std::vector<IntegrityFinding> findings_;
};

}  // namespace vesk
