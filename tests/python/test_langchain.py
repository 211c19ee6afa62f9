import asyncio
import runpy
from pathlib import Path

import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langchain_tests")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402
from langchain_tests.integration_tests import VectorStoreIntegrationTests  # noqa: E402

import veskdb  # noqa: E402
from veskdb.langchain import PAGE_CONTENT_KEY, VeskVectorStore  # noqa: E402


class TestVeskVectorStoreStandard(VectorStoreIntegrationTests):
    """LangChain's own suite, in memory and on disk."""

    @pytest.fixture(params=["memory", "disk"])
    def vectorstore(self, request, tmp_path):
        path = ":memory:" if request.param == "memory" else str(tmp_path / "store")
        store = VeskVectorStore(self.get_embeddings(), path=path)
        try:
            yield store
        finally:
            store.close()


class Axis:
    """Embeds a text as a one-hot-like 3-d vector chosen by its first letter, so that distances
    between documents are known exactly."""

    VECTORS = {"a": [1.0, 0.0, 0.0], "b": [0.9, 0.1, 0.0], "c": [0.0, 1.0, 0.0], "d": [0.0, 0.0, 1.0]}

    def embed_documents(self, texts):
        return [self.VECTORS[text[0]] for text in texts]

    def embed_query(self, text):
        return self.VECTORS[text[0]]

    async def aembed_documents(self, texts):
        return self.embed_documents(texts)

    async def aembed_query(self, text):
        return self.embed_query(text)


def axis_store(metric="l2", path=":memory:"):
    return VeskVectorStore.from_texts(
        ["apple", "banana", "cherry", "date"],
        Axis(),
        metadatas=[{"year": 2019, "tag": "x"}, {"year": 2021}, {"year": 2023, "tag": "x"}, {}],
        ids=["a", "b", "c", "d"],
        path=path,
        metric=metric,
    )


def test_filters_address_the_documents_own_metadata():
    store = axis_store()
    found = store.similarity_search("apple", k=4, filter={"year": {"$gte": 2020}})
    assert [doc.id for doc in found] == ["b", "c"]
    assert found[0] == Document(id="b", page_content="banana", metadata={"year": 2021})
    assert [d.id for d in store.similarity_search("a", k=4, filter={"tag": "x"})] == ["a", "c"]
    # The page content is stored beside the metadata but is not part of it.
    assert store.db.get("d")["metadata"] == {PAGE_CONTENT_KEY: "date"}
    assert store.get_by_ids(["d"])[0].metadata == {}


def test_records_written_without_the_integration_read_as_documents():
    store = VeskVectorStore(Axis())
    store.db.set([{"id": "n", "vector": [1.0, 0.0, 0.0], "metadata": None}])
    store.db.set("o", [0.0, 1.0, 0.0], {"k": 1})
    assert store.get_by_ids(["n", "o"]) == [
        Document(id="n", page_content="", metadata={}),
        Document(id="o", page_content="", metadata={"k": 1}),
    ]


def test_reserved_metadata_key_is_refused_before_anything_is_written():
    store = axis_store()
    with pytest.raises(ValueError, match=PAGE_CONTENT_KEY):
        store.add_texts(["apple2", "apple3"], [{}, {PAGE_CONTENT_KEY: "x"}], ids=["e", "f"])
    assert len(store.db) == 4


@pytest.mark.parametrize(
    "metric, distance_a_b, relevance_a_d",
    [
        ("l2", 0.1414214, 1 / (1 + 2**0.5)),
        ("cosine", 1 - 0.9 / (0.82**0.5), 0.5),
        ("ip", -0.9, 0.5),
    ],
)
def test_scores_are_distances_and_relevance_follows_the_metric(metric, distance_a_b, relevance_a_d):
    store = axis_store(metric)
    scored = store.similarity_search_with_score("apple", k=4)
    assert [doc.id for doc, _ in scored[:2]] == ["a", "b"]
    assert scored[1][1] == pytest.approx(distance_a_b, abs=1e-5)
    relevance = dict(
        (doc.id, score) for doc, score in store.similarity_search_with_relevance_scores("a", k=4)
    )
    assert relevance["a"] == pytest.approx(1.0, abs=1e-5)
    assert relevance["d"] == pytest.approx(relevance_a_d, abs=1e-5)
    assert all(0.0 <= score <= 1.0 for score in relevance.values())


def test_relevance_function_can_be_replaced():
    store = VeskVectorStore(Axis(), relevance_score_fn=lambda d: max(0.0, 1.0 - d))
    store.add_texts(["apple", "date"])
    scores = [score for _, score in store.similarity_search_with_relevance_scores("a", k=2)]
    assert scores == [pytest.approx(1.0), 0.0]


def test_max_marginal_relevance_prefers_diverse_documents():
    store = axis_store("cosine")
    assert [d.id for d in store.similarity_search("apple", k=2)] == ["a", "b"]
    # b nearly repeats a; with diversity weighted in, c or d is picked second instead.
    picked = store.max_marginal_relevance_search("apple", k=2, fetch_k=4, lambda_mult=0.3)
    assert picked[0].id == "a" and picked[1].id in {"c", "d"}
    only_relevance = store.max_marginal_relevance_search("apple", k=2, fetch_k=4, lambda_mult=1.0)
    assert [d.id for d in only_relevance] == ["a", "b"]
    assert store.max_marginal_relevance_search("a", k=2, filter={"year": 1}) == []


def test_delete_by_filter_and_delete_all():
    store = axis_store()
    assert store.delete(filter={"tag": "x"})
    assert sorted(store.db.ids()) == ["b", "d"]
    assert store.delete()
    assert store.similarity_search("apple", k=4) == []


def test_async_search_by_vector_with_score():
    store = axis_store()
    scored = asyncio.run(store.asimilarity_search_with_score_by_vector([0.0, 0.0, 1.0], k=1))
    assert [(doc.id, score) for doc, score in scored] == [("d", 0.0)]


def test_persistent_store_keeps_documents_across_reopen(tmp_path):
    path = str(tmp_path / "docs")
    with axis_store(path=path) as store:
        store.add_documents([Document(page_content="apricot", metadata={"year": 2000})], ids=["e"])
    store.close()
    reopened = VeskVectorStore(Axis(), path=path)
    assert len(reopened.db) == 5
    assert reopened.get_by_ids(["e"]) == [
        Document(id="e", page_content="apricot", metadata={"year": 2000})
    ]
    assert reopened.similarity_search("c", k=1)[0].page_content == "cherry"


def test_mismatched_lengths_raise():
    store = VeskVectorStore(DeterministicFakeEmbedding(size=4))
    with pytest.raises(ValueError, match="2 ids for 1 texts"):
        store.add_texts(["x"], ids=["1", "2"])
    with pytest.raises(ValueError, match="2 metadatas for 1 texts"):
        store.add_texts(["x"], [{}, {}])
    assert store.add_texts([]) == []
    assert isinstance(store.db, veskdb.VectorDatabase)


@pytest.mark.parametrize("where", ["memory", "disk"])
def test_retrieval_example_runs(where, tmp_path, monkeypatch, capsys):
    example = Path(__file__).resolve().parents[2] / "examples" / "langchain_retrieval.py"
    args = [] if where == "memory" else [str(tmp_path / "example")]
    monkeypatch.setattr("sys.argv", [str(example), *args])
    runpy.run_path(str(example), run_name="__main__")
    assert "-> [doc0] Apples" in capsys.readouterr().out
