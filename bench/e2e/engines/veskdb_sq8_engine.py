"""veskdb with SQ8 quantization inside the graph, rescoring on (its default), oversample 3.0."""

from e2e.engines import veskdb_engine

NAME = "veskdb-sq8"
DISTRIBUTION = "veskdb"
APPROXIMATE = True


class Index(veskdb_engine.Index):
    OPEN_OPTIONS = {"quantization": "sq8"}
