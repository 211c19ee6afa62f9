// KeptSelections: the neighbour-selection heuristic's decisions over the full lists of one layer
// of a growing graph, kept so that adding a neighbour to a full list recomputes only the
// decisions that can change.
//
// For a node whose list was last written through add_and_prune, the members of the list are kept
// in the heuristic's order (ascending distance to the node, in Candidate order), each with its
// distance to the node and its decision: selected as diverse, discarded because m were already
// selected, or discarded because a selected member before it is strictly nearer to it than the
// node is (the position of such a member is kept). A decision depends only on the members before
// it and on the selected ones among them, so a member left out of the list (never a selected
// one) changes no other decision: the decisions kept are those the heuristic makes over the
// list's members from scratch.
//
// Adding candidate t at position p: the members before p keep their decisions; t is checked
// against the selected members before it; a later member that was selected needs checking only
// against the members newly selected before it; a later member discarded by a member that is
// still selected stays discarded; any other is checked in full. The list written is the
// heuristic's: the selected members in order, then the discarded ones in order, up to m. Every
// distance comes from the function the heuristic uses, in the same argument order, so the list
// is exactly the one select_neighbors_heuristic(node, list + t, m) gives.
//
// Memory only, never stored. A node without kept decisions (its list not yet pruned here, or a
// graph read from a file) gets them computed in full at its first pruning. Callers must call
// forget(node) whenever they write node's list another way. Not thread-safe: one writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/hnsw/candidate.h"
#include "vector/hnsw/index/neighbor_selection.h"

namespace vesk {

class KeptSelections {
 public:
  // The list of `node` after adding `added` (not in `list`) to `list`, its current list, when
  // list.size() + 1 > m: exactly select_neighbors_heuristic(node, list + added, m, distance).
  template <class NodeDistance>
  std::vector<uint32_t> add_and_prune(uint32_t node, std::span<const uint32_t> list,
                                      uint32_t added, size_t m, const NodeDistance& distance);

  // The heuristic's selection of at most m of `candidates`, exactly as
  // select_neighbors_heuristic_with_distances makes it, for node's new list; a full list keeps
  // its decisions. The candidates' distances must be the ones `distance` gives from node.
  template <class NodeDistance>
  std::vector<uint32_t> select(uint32_t node, std::span<const Candidate> candidates, size_t m,
                               const NodeDistance& distance);

  void forget(uint32_t node) {
    if (node < members_.size()) members_[node].clear();
  }
  // Releases everything kept (the graph stops growing).
  void clear() { *this = KeptSelections(); }

 private:
  static constexpr uint32_t kSelected = UINT32_MAX;
  static constexpr uint32_t kCapped = UINT32_MAX - 1;
  static constexpr uint32_t kUndecided = UINT32_MAX - 2;  // below it: a dominator's position

  struct Member {
    float distance;
    uint32_t node;
    uint32_t decision;
    Candidate candidate() const { return {distance, node}; }
  };

  template <class NodeDistance>
  void measure_all(uint32_t node, std::span<const uint32_t> list, uint32_t added,
                   const NodeDistance& distance, std::vector<Member>& members);
  template <class NodeDistance>
  size_t insert_member(uint32_t node, uint32_t added, const NodeDistance& distance,
                       std::vector<Member>& members);
  template <class NodeDistance>
  void decide_from(size_t first, size_t m, const NodeDistance& distance,
                   std::vector<Member>& members);
  std::vector<uint32_t> take_list(size_t m, std::vector<Member>& members);

  std::vector<std::vector<Member>> members_;  // by node; empty while nothing is kept
  // Scratch of decide_from: the selected members so far, and those among them newly selected;
  // after it, selected_ids_ holds every selected member in order, which take_list reads.
  std::vector<uint32_t> selected_ids_, selected_at_, fresh_ids_, fresh_at_;
  std::vector<uint32_t> new_position_;  // scratch of take_list, as long as the members
  std::vector<Member> scratch_;         // select's candidates
};

template <class NodeDistance>
std::vector<uint32_t> KeptSelections::add_and_prune(uint32_t node,
                                                    std::span<const uint32_t> list,
                                                    uint32_t added, size_t m,
                                                    const NodeDistance& distance) {
  if (node >= members_.size()) members_.resize(size_t{node} + 1);
  std::vector<Member>& members = members_[node];
  size_t first_changed = 0;
  if (!members.empty() && members.size() == list.size()) {
    first_changed = insert_member(node, added, distance, members);
  } else {
    measure_all(node, list, added, distance, members);
  }
  decide_from(first_changed, m, distance, members);
  return take_list(m, members);
}

template <class NodeDistance>
std::vector<uint32_t> KeptSelections::select(uint32_t node, std::span<const Candidate> candidates,
                                             size_t m, const NodeDistance& distance) {
  if (node >= members_.size()) members_.resize(size_t{node} + 1);
  std::vector<Member>& members = members_[node];
  members.clear();
  if (candidates.size() <= m) {
    std::vector<uint32_t> list;
    list.reserve(candidates.size());
    for (const Candidate& c : candidates) list.push_back(c.node_id);
    return list;
  }
  std::vector<Member>& all = scratch_;
  all.clear();
  for (const Candidate& c : candidates) all.push_back({c.distance, c.node_id, kUndecided});
  decide_from(0, m, distance, all);
  std::vector<uint32_t> list = take_list(m, all);
  members.reserve(m + 1);
  members.assign(all.begin(), all.end());
  return list;
}

template <class NodeDistance>
void KeptSelections::measure_all(uint32_t node, std::span<const uint32_t> list, uint32_t added,
                                 const NodeDistance& distance, std::vector<Member>& members) {
  std::vector<uint32_t> ids(list.begin(), list.end());
  ids.push_back(added);
  std::vector<float> distances(ids.size());
  node_distances(distance, node, ids, distances.data());
  members.clear();
  for (size_t i = 0; i < ids.size(); ++i) members.push_back({distances[i], ids[i], kUndecided});
  std::sort(members.begin(), members.end(), [](const Member& x, const Member& y) {
    return x.candidate() < y.candidate();
  });
}

// Places `added` in order and returns its position; dominator positions behind it move by one.
template <class NodeDistance>
size_t KeptSelections::insert_member(uint32_t node, uint32_t added, const NodeDistance& distance,
                                     std::vector<Member>& members) {
  float measured;
  node_distances(distance, node, std::span<const uint32_t>(&added, 1), &measured);
  const Member fresh{measured, added, kUndecided};
  const auto at = std::upper_bound(
      members.begin(), members.end(), fresh,
      [](const Member& x, const Member& y) { return x.candidate() < y.candidate(); });
  const size_t position = static_cast<size_t>(at - members.begin());
  for (auto it = at; it != members.end(); ++it) {
    if (it->decision < kUndecided && it->decision >= position) ++it->decision;
  }
  members.insert(at, fresh);
  return position;
}

template <class NodeDistance>
void KeptSelections::decide_from(size_t first, size_t m, const NodeDistance& distance,
                                 std::vector<Member>& members) {
  new_position_.resize(members.size());
  selected_ids_.clear();
  selected_at_.clear();
  fresh_ids_.clear();
  fresh_at_.clear();
  for (size_t i = 0; i < first; ++i) {
    if (members[i].decision != kSelected) continue;
    selected_ids_.push_back(members[i].node);
    selected_at_.push_back(static_cast<uint32_t>(i));
  }
  for (size_t i = first; i < members.size(); ++i) {
    Member& member = members[i];
    const uint32_t before = member.decision;
    uint32_t now = kSelected;
    if (selected_ids_.size() >= m) {
      now = kCapped;
    } else if (before < kUndecided && members[before].decision == kSelected) {
      now = before;
    } else {
      // A member selected before was not dominated by the members selected before it then.
      const bool was_selected = before == kSelected;
      const auto& ids = was_selected ? fresh_ids_ : selected_ids_;
      const auto& at = was_selected ? fresh_at_ : selected_at_;
      if (const auto hit = first_dominator(member.candidate(), ids, distance)) now = at[*hit];
    }
    member.decision = now;
    if (now != kSelected) continue;
    selected_ids_.push_back(member.node);
    selected_at_.push_back(static_cast<uint32_t>(i));
    if (before == kSelected) continue;
    fresh_ids_.push_back(member.node);
    fresh_at_.push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace vesk
