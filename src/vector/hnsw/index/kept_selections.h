// KeptSelections: the neighbour-selection heuristic's decisions over the full lists of one layer
// of a growing graph, kept so that adding a neighbour to a full list recomputes only the
// decisions that can change.
//
// For a node whose list was last written through select or add_and_prune, its members are kept
// in the heuristic's order (ascending distance to the node, in Candidate order), each with its
// distance to the node and its decision: selected as diverse, discarded because m were already
// selected, or discarded because a selected member before it is strictly nearer to it than the
// node is (the position of such a member is kept). A decision depends only on the members before
// it and on the selected ones among them, so a member left out of the list (never a selected
// one) changes no other decision: the decisions kept are those the heuristic makes over the
// list's members from scratch.
//
// Adding candidate t at position p: the members before p keep their decisions and t is checked
// against the selected ones among them. A discarded t changes no other decision: it only takes
// its place among the discarded members (or is itself the one left out). A selected t can: a
// later member that was selected needs checking only against the members newly selected before
// it; a later member discarded by a member that is still selected stays discarded; any other is
// checked in full. The list written is the heuristic's: the selected members in order, then the
// discarded ones in order, up to m. Every distance comes from the function the heuristic uses, in
// the same argument order, so the list is exactly the one select_neighbors_heuristic(node,
// list + t, m) gives.
//
// Memory only, never stored. A node without kept decisions (its list not yet pruned here, or a
// graph read from a file) gets them computed in full at its first pruning. Memory kept for a node
// is used only while its list has as many members, so a caller writing a node's list another way
// must not leave it at the kept size. Calls for different nodes may run at once if each thread
// brings its own Scratch and the node count was reserved first; calls for one node must not
// overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/hnsw/candidate.h"
#include "vector/hnsw/index/neighbor_selection.h"

namespace vesk {

class KeptSelections {
  static constexpr uint32_t kSelected = UINT32_MAX;
  static constexpr uint32_t kCapped = UINT32_MAX - 1;
  static constexpr uint32_t kNewlySelected = UINT32_MAX - 2;  // the added member, selected
  static constexpr uint32_t kUndecided = UINT32_MAX - 3;  // below it: a dominator's position

  struct Member {
    float distance;
    uint32_t node;
    uint32_t decision;
    Candidate candidate() const { return {distance, node}; }
  };

 public:
  // Working memory of one call; one per thread.
  struct Scratch {
    // The selected members so far, and those among them newly selected.
    std::vector<uint32_t> selected_ids, selected_at, fresh_ids, fresh_at;
    std::vector<uint32_t> new_position;  // of each member as the list is taken
    std::vector<Member> candidates;      // select's
  };

  // Room for nodes below `count`, so that concurrent calls never grow the table.
  void reserve_nodes(size_t count) {
    if (members_.size() < count) members_.resize(count);
  }

  // Adds `added` (not in `list`) to `list`, node's current list, when list.size() + 1 > m.
  // Returns false when the list stays as it is; otherwise `out` receives the new list. Either
  // way the list is exactly select_neighbors_heuristic(node, list + added, m, distance).
  template <class NodeDistance>
  bool add_and_prune(uint32_t node, std::span<const uint32_t> list, uint32_t added, size_t m,
                     const NodeDistance& distance, Scratch& scratch, std::vector<uint32_t>& out);

  // The heuristic's selection of at most m of `candidates`, exactly as
  // select_neighbors_heuristic_with_distances makes it, for node's new list; a full list keeps
  // its decisions. The candidates' distances must be the ones `distance` gives from node.
  template <class NodeDistance>
  std::vector<uint32_t> select(uint32_t node, std::span<const Candidate> candidates, size_t m,
                               const NodeDistance& distance, Scratch& scratch);

  // Releases everything kept (the graph stops growing).
  void clear() { *this = KeptSelections(); }

 private:
  static bool before(const Member& x, const Member& y) { return x.candidate() < y.candidate(); }

  template <class NodeDistance>
  static void measure_all(uint32_t node, std::span<const uint32_t> list, uint32_t added,
                          const NodeDistance& distance, std::vector<Member>& members);
  // Decides `added`, placed at `position`, from the selected members before it.
  template <class NodeDistance>
  static void decide_added(Member& added, size_t position, size_t m,
                           const NodeDistance& distance, const std::vector<Member>& members,
                           Scratch& scratch);
  template <class NodeDistance>
  static void decide_from(size_t first, size_t m, const NodeDistance& distance,
                          std::vector<Member>& members, Scratch& scratch);
  // Places a discarded `added` at `position` in place of the last discarded member; false when
  // `added` is itself the last one, which leaves everything as it was.
  static bool swap_in_discarded(const Member& added, size_t position,
                                std::vector<Member>& members);
  // The heuristic's list over `members` (selected in order, then discarded in order, up to m);
  // the discarded members beyond it leave `members`.
  static void take_list(size_t m, std::vector<Member>& members, Scratch& scratch,
                        std::vector<uint32_t>& out);

  std::vector<std::vector<Member>> members_;  // by node; empty while nothing is kept
};

template <class NodeDistance>
bool KeptSelections::add_and_prune(uint32_t node, std::span<const uint32_t> list,
                                   uint32_t added, size_t m, const NodeDistance& distance,
                                   Scratch& scratch, std::vector<uint32_t>& out) {
  reserve_nodes(size_t{node} + 1);
  std::vector<Member>& members = members_[node];
  if (members.empty() || members.size() != list.size()) {
    measure_all(node, list, added, distance, members);
    decide_from(0, m, distance, members, scratch);
    take_list(m, members, scratch, out);
    return true;
  }
  Member fresh{0.0f, added, kUndecided};
  node_distances(distance, node, std::span<const uint32_t>(&added, 1), &fresh.distance);
  const size_t position = static_cast<size_t>(
      std::upper_bound(members.begin(), members.end(), fresh, before) - members.begin());
  decide_added(fresh, position, m, distance, members, scratch);
  if (fresh.decision != kNewlySelected) {
    if (!swap_in_discarded(fresh, position, members)) return false;
    take_list(m, members, scratch, out);
    return true;
  }
  for (auto it = members.begin() + position; it != members.end(); ++it) {
    if (it->decision < kUndecided && it->decision >= position) ++it->decision;
  }
  members.insert(members.begin() + position, fresh);
  decide_from(position, m, distance, members, scratch);
  take_list(m, members, scratch, out);
  return true;
}

template <class NodeDistance>
std::vector<uint32_t> KeptSelections::select(uint32_t node, std::span<const Candidate> candidates,
                                             size_t m, const NodeDistance& distance,
                                             Scratch& scratch) {
  reserve_nodes(size_t{node} + 1);
  std::vector<Member>& members = members_[node];
  members.clear();
  std::vector<uint32_t> list;
  if (candidates.size() <= m) {
    list.reserve(candidates.size());
    for (const Candidate& c : candidates) list.push_back(c.node_id);
    return list;
  }
  std::vector<Member>& all = scratch.candidates;
  all.clear();
  for (const Candidate& c : candidates) all.push_back({c.distance, c.node_id, kUndecided});
  decide_from(0, m, distance, all, scratch);
  take_list(m, all, scratch, list);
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
  std::sort(members.begin(), members.end(), before);
}

template <class NodeDistance>
void KeptSelections::decide_added(Member& added, size_t position, size_t m,
                                  const NodeDistance& distance,
                                  const std::vector<Member>& members, Scratch& scratch) {
  scratch.selected_ids.clear();
  scratch.selected_at.clear();
  for (size_t i = 0; i < position; ++i) {
    if (members[i].decision != kSelected) continue;
    scratch.selected_ids.push_back(members[i].node);
    scratch.selected_at.push_back(static_cast<uint32_t>(i));
  }
  if (scratch.selected_ids.size() >= m) {
    added.decision = kCapped;
  } else if (const auto hit = first_dominator(added.candidate(), scratch.selected_ids, distance)) {
    added.decision = scratch.selected_at[*hit];
  } else {
    added.decision = kNewlySelected;
  }
}

template <class NodeDistance>
void KeptSelections::decide_from(size_t first, size_t m, const NodeDistance& distance,
                                 std::vector<Member>& members, Scratch& scratch) {
  auto& selected_ids = scratch.selected_ids;
  auto& selected_at = scratch.selected_at;
  auto& fresh_ids = scratch.fresh_ids;
  auto& fresh_at = scratch.fresh_at;
  selected_ids.clear();
  selected_at.clear();
  fresh_ids.clear();
  fresh_at.clear();
  for (size_t i = 0; i < first; ++i) {
    if (members[i].decision != kSelected) continue;
    selected_ids.push_back(members[i].node);
    selected_at.push_back(static_cast<uint32_t>(i));
  }
  for (size_t i = first; i < members.size(); ++i) {
    Member& member = members[i];
    const uint32_t before = member.decision;
    uint32_t now = kSelected;
    if (before == kNewlySelected) {
      now = kSelected;  // decided by decide_added
    } else if (selected_ids.size() >= m) {
      now = kCapped;
    } else if (before < kUndecided && members[before].decision == kSelected) {
      now = before;
    } else {
      // A member selected before was not dominated by the members selected before it then.
      const bool was_selected = before == kSelected;
      const auto& ids = was_selected ? fresh_ids : selected_ids;
      const auto& at = was_selected ? fresh_at : selected_at;
      if (const auto hit = first_dominator(member.candidate(), ids, distance)) now = at[*hit];
    }
    member.decision = now;
    if (now != kSelected) continue;
    selected_ids.push_back(member.node);
    selected_at.push_back(static_cast<uint32_t>(i));
    if (before == kSelected) continue;
    fresh_ids.push_back(member.node);
    fresh_at.push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace vesk
