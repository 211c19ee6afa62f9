#include "vector/hnsw/index/kept_selections.h"

namespace vesk {

// The selected members in order, then the discarded ones in order up to m; the discarded members
// beyond that leave the list and the memory, and the kept dominator positions follow the members.
std::vector<uint32_t> KeptSelections::take_list(size_t m, std::vector<Member>& members) {
  const size_t selected_count = selected_ids_.size();
  const size_t count = std::min(m, members.size());
  std::vector<uint32_t> list(count);
  std::copy(selected_ids_.begin(), selected_ids_.end(), list.begin());
  size_t next_discarded = selected_count, kept = 0;
  bool dropped = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member member = members[i];
    if (member.decision != kSelected) {
      if (next_discarded == count) {
        dropped = true;
        continue;
      }
      list[next_discarded++] = member.node;
    }
    new_position_[i] = static_cast<uint32_t>(kept);
    members[kept++] = member;
  }
  members.resize(kept);
  if (!dropped) return list;
  for (Member& member : members) {
    if (member.decision < kUndecided) member.decision = new_position_[member.decision];
  }
  return list;
}

}  // namespace vesk
