/*
 * Reshapes a node's kept member list when an added member is discarded and when the heuristic's
 * list is taken from it. Decisions below kUndecided are positions of dominating members, so each
 * erase, insert or compaction here also shifts those positions.
 */
#include "vector/hnsw/index/kept_selections.h"

namespace vesk {

bool KeptSelections::swap_in_discarded(const Member& added, size_t position,
                                       std::vector<Member>& members) {
  size_t last = members.size();
  while (last > position && members[last - 1].decision == kSelected) --last;
  if (last == position) return false;
  // Example: with position 2 and dropped 5, a dominator at 3 moves to 4, one at 6 stays at 6, and
  // one at 1 stays at 1.
  const size_t dropped = last - 1;
  members.erase(members.begin() + dropped);
  members.insert(members.begin() + position, added);
  for (Member& member : members) {
    if (member.decision >= kUndecided) continue;
    // Dominators are selected members: never the dropped one, never the added one.
    uint32_t at = member.decision;
    if (at > dropped) --at;
    if (at >= position) ++at;
    member.decision = at;
  }
  // The added member's own dominator sits before it and was counted before the shifts.
  members[position].decision = added.decision;
  return true;
}

void KeptSelections::take_list(size_t m, std::vector<Member>& members, Scratch& scratch,
                               std::vector<uint32_t>& out) {
  std::vector<uint32_t>& new_position = scratch.new_position;
  new_position.resize(members.size());
  size_t selected_count = 0;
  for (const Member& member : members) selected_count += member.decision == kSelected;
  // Selected members fill out from the front and discarded ones follow from selected_count. Once
  // out holds count, later discarded members also leave members.
  const size_t count = std::min(m, members.size());
  out.resize(count);
  size_t next_selected = 0, next_discarded = selected_count, kept = 0;
  bool dropped = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member member = members[i];
    if (member.decision == kSelected) {
      out[next_selected++] = member.node;
    } else if (next_discarded == count) {
      dropped = true;
      continue;
    } else {
      out[next_discarded++] = member.node;
    }
    new_position[i] = static_cast<uint32_t>(kept);
    members[kept++] = member;
  }
  members.resize(kept);
  // Dropped members were discarded, never dominators, so positions need remapping only when one
  // was dropped.
  if (!dropped) return;
  for (Member& member : members) {
    if (member.decision < kUndecided) member.decision = new_position[member.decision];
  }
}

}  // namespace vesk
