"""The LlamaIndex vector store, against LlamaIndex's documented vector-store behaviour."""
import runpy
from pathlib import Path

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, MockEmbedding, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)

from veskdb.llama_index import VeskVectorStore  # noqa: E402


def node(node_id, doc_id, embedding, body, **metadata):
    return TextNode(id_=node_id, text=body, embedding=embedding, metadata=metadata,
                    relationships={NodeRelationship.SOURCE: RelatedNodeInfo(node_id=doc_id)})


NODES = [
    node("a1", "doc-a", [1.0, 0.0, 0.0], "apples grow on trees", kind="fruit", year=2021),
    node("a2", "doc-a", [0.9, 0.1, 0.0], "pears ripen in autumn", kind="fruit", year=2023),
    node("b1", "doc-b", [0.0, 1.0, 0.0], "graphs make search fast", kind="software", year=2024),
    node("c1", "doc-c", [0.0, 0.0, 1.0], "storms bring rain", kind="weather", year=2022),
]


@pytest.fixture(params=["memory", "disk"])
def store(request, tmp_path):
    path = ":memory:" if request.param == "memory" else str(tmp_path / "store")
    vector_store = VeskVectorStore(path=path)
    vector_store.add(NODES)
    yield vector_store
    vector_store.close()


def dense(store, k=4, filters=None, embedding=(1.0, 0.0, 0.0)):
    return store.query(VectorStoreQuery(query_embedding=list(embedding), similarity_top_k=k,
                                        filters=filters))


def test_add_and_query_return_nodes_closest_first(store):
    result = dense(store, k=2)
    assert result.ids == ["a1", "a2"]
    assert result.similarities[0] > result.similarities[1]
    first = result.nodes[0]
    assert first.node_id == "a1" and first.get_content() == "apples grow on trees"
    assert first.metadata == {"kind": "fruit", "year": 2021} and first.ref_doc_id == "doc-a"


def test_delete_by_ref_doc_id_removes_that_documents_nodes(store):
    store.delete("doc-a")
    assert set(dense(store).ids) == {"b1", "c1"}


def f(key, value, operator=FilterOperator.EQ):
    return MetadataFilter(key=key, value=value, operator=operator)


FILTERS = [
    ("eq", MetadataFilters(filters=[f("kind", "fruit")]), {"a1", "a2"}),
    ("ne", MetadataFilters(filters=[f("kind", "fruit", FilterOperator.NE)]), {"b1", "c1"}),
    ("range", MetadataFilters(filters=[f("year", 2022, FilterOperator.GTE),
                                       f("year", 2023, FilterOperator.LTE)]), {"a2", "c1"}),
    ("in", MetadataFilters(filters=[f("kind", ["software", "weather"], FilterOperator.IN)]),
     {"b1", "c1"}),
    ("nin", MetadataFilters(filters=[f("kind", ["fruit"], FilterOperator.NIN)]), {"b1", "c1"}),
    ("text match", MetadataFilters(filters=[f("kind", "ruit", FilterOperator.TEXT_MATCH)]),
     {"a1", "a2"}),
    ("or", MetadataFilters(filters=[f("year", 2021), f("kind", "weather")],
                           condition=FilterCondition.OR), {"a1", "c1"}),
    ("not", MetadataFilters(filters=[f("kind", "fruit")], condition=FilterCondition.NOT),
     {"b1", "c1"}),
    ("nested", MetadataFilters(filters=[
        f("kind", "fruit"),
        MetadataFilters(filters=[f("year", 2021, FilterOperator.LT), f("year", 2022, FilterOperator.GT)],
                        condition=FilterCondition.OR)]), {"a2"}),
]


@pytest.mark.parametrize("name,filters,expected", FILTERS, ids=[c[0] for c in FILTERS])
def test_metadata_filters(store, name, filters, expected):
    assert set(dense(store, filters=filters).ids) == expected
    assert {n.node_id for n in store.get_nodes([n.node_id for n in NODES], filters)} == expected


@pytest.mark.parametrize("operator", [FilterOperator.ANY, FilterOperator.ALL,
                                      FilterOperator.CONTAINS, FilterOperator.IS_EMPTY])
def test_operators_without_a_counterpart_are_refused(store, operator):
    with pytest.raises(ValueError, match="no"):
        dense(store, filters=MetadataFilters(filters=[f("kind", ["fruit"], operator)]))


def test_text_and_hybrid_modes(store):
    text = store.query(VectorStoreQuery(query_str="rain", similarity_top_k=2,
                                        mode=VectorStoreQueryMode.TEXT_SEARCH))
    assert text.ids == ["c1"]
    filtered = store.query(VectorStoreQuery(
        query_str="apples pears", similarity_top_k=4, mode=VectorStoreQueryMode.TEXT_SEARCH,
        filters=MetadataFilters(filters=[f("year", 2023)])))
    assert filtered.ids == ["a2"]
    hybrid = store.query(VectorStoreQuery(query_embedding=[0.0, 1.0, 0.0], query_str="rain",
                                          similarity_top_k=2, mode=VectorStoreQueryMode.HYBRID,
                                          alpha=0.5))
    assert set(hybrid.ids) == {"b1", "c1"}
    with pytest.raises(ValueError, match="query mode"):
        store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0],
                                     mode=VectorStoreQueryMode.MMR))


def test_doc_ids_restrict_a_query(store):
    assert set(store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0], similarity_top_k=4,
                                            doc_ids=["doc-b", "doc-c"])).ids) == {"b1", "c1"}


def test_get_delete_nodes_and_clear(store):
    assert [n.node_id for n in store.get_nodes(["c1", "missing"])] == ["c1"]
    store.delete_nodes(["a1", "b1"], MetadataFilters(filters=[f("kind", "fruit")]))
    assert {n.node_id for n in store.get_nodes()} == {"a2", "b1", "c1"}
    store.delete_nodes(filters=MetadataFilters(filters=[f("kind", "weather")]))
    store.delete_nodes(["b1"])
    assert [n.node_id for n in store.get_nodes()] == ["a2"]
    store.clear()
    assert store.get_nodes() == []


def test_reserved_text_key_is_refused():
    store = VeskVectorStore()
    with pytest.raises(ValueError, match="reserved"):
        store.add([node("x", "doc", [1.0, 0.0, 0.0], "body", **{"text": "clash"})])


def test_persistence_by_path(tmp_path):
    path = str(tmp_path / "index")
    store = VeskVectorStore(path=path)
    store.add(NODES)
    store.persist(path)
    store.close()
    reopened = VeskVectorStore.from_persist_path(path)
    assert dense(reopened, k=1).ids == ["a1"]
    assert reopened.query(VectorStoreQuery(query_str="graphs", similarity_top_k=1,
                                           mode=VectorStoreQueryMode.TEXT_SEARCH)).ids == ["b1"]
    reopened.close()


def test_index_over_the_store_retrieves_and_deletes_documents(tmp_path):
    store = VeskVectorStore(path=str(tmp_path / "index"))
    documents = [Document(text="alpha beta", id_="d1", metadata={"n": 1}),
                 Document(text="gamma delta", id_="d2", metadata={"n": 2})]
    index = VectorStoreIndex.from_documents(
        documents, storage_context=StorageContext.from_defaults(vector_store=store),
        embed_model=MockEmbedding(embed_dim=8))
    retrieved = index.as_retriever(similarity_top_k=2).retrieve("alpha")
    assert {r.node.ref_doc_id for r in retrieved} == {"d1", "d2"}
    index.delete_ref_doc("d1")
    assert {r.node.ref_doc_id for r in index.as_retriever().retrieve("alpha")} == {"d2"}
    store.close()


@pytest.mark.parametrize("where", ["memory", "disk"])
def test_retrieval_example_runs(where, tmp_path, monkeypatch, capsys):
    example = Path(__file__).resolve().parents[2] / "examples" / "llama_index_retrieval.py"
    args = [] if where == "memory" else [str(tmp_path / "example")]
    monkeypatch.setattr("sys.argv", [str(example), *args])
    runpy.run_path(str(example), run_name="__main__")
    assert "-> [apples] Apples" in capsys.readouterr().out
