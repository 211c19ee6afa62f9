"""Post-filtering over veskdb's unfiltered search: the baseline its filtered search must beat.

A search at width ef fetches F = ceil(ef / selectivity) nearest rows (at most every row), so
about ef of them are expected to match, and keeps the first k that match. The check is a lookup
of the row in the selection's mask, cheaper than evaluating the filter on each hit's metadata.
"""

import math

from e2e.engines import veskdb_engine

NAME = "veskdb-postfilter"
DISTRIBUTION = "veskdb"
APPROXIMATE = True
# Its fetch, and so its cost, grows as ef / selectivity: the sweep stops at the recall it needs.
FETCHES_EF_PER_SELECTIVITY = True


class FilteredIndex(veskdb_engine.FilteredIndex):
    def use_filter(self, selection):
        self._matches = selection.mask.tolist()
        self._fraction = len(selection.rows) / len(selection.mask)

    def fetched(self):
        """Rows fetched per search at the current ef and selection."""
        return min(len(self._matches), math.ceil(self._ef / self._fraction))

    def search(self, query, k):
        fetch = self.fetched()
        rows = (int(hit["id"]) for hit in self._db.search(query, k=fetch, ef=fetch))
        return [row for row in rows if self._matches[row]][:k]
