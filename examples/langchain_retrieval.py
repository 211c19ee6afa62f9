"""Retrieval with LangChain over a veskdb store, offline.

Run:  python examples/langchain_retrieval.py [PATH]     (PATH defaults to ":memory:")
Needs langchain-core (pip install "veskdb[langchain]").

The embedding model is a small word-hashing one so that the example needs no network and no
model files; any LangChain Embeddings object takes its place unchanged.
"""
import re
import sys
import zlib

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

from veskdb.langchain import VeskVectorStore

DOCUMENTS = [
    Document(page_content="Apples are crisp fruit that grow on trees in cool climates.",
             metadata={"topic": "food", "year": 2021}),
    Document(page_content="Bananas are soft tropical fruit, rich in potassium.",
             metadata={"topic": "food", "year": 2023}),
    Document(page_content="A vector database searches embeddings by similarity.",
             metadata={"topic": "software", "year": 2024}),
    Document(page_content="HNSW graphs make nearest neighbour search fast.",
             metadata={"topic": "software", "year": 2022}),
    Document(page_content="Tropical storms bring heavy rain to the coast.",
             metadata={"topic": "weather", "year": 2023}),
]

QUESTIONS = [
    "Which fruit grows on trees?",
    "How does a database search embeddings?",
    "What brings rain to the coast?",
]


class WordHashEmbeddings(Embeddings):
    """Bag of words hashed into a fixed number of buckets, scaled to unit length."""

    def __init__(self, size: int = 256):
        self.size = size

    def _embed(self, text: str) -> list[float]:
        vector = np.zeros(self.size, dtype=np.float32)
        for word in re.findall(r"[a-z]+", text.lower()):
            vector[zlib.crc32(word.encode()) % self.size] += 1.0
        norm = np.linalg.norm(vector)
        return (vector / norm if norm else vector).tolist()

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return [self._embed(text) for text in texts]

    def embed_query(self, text: str) -> list[float]:
        return self._embed(text)


def main(path: str) -> None:
    with VeskVectorStore(WordHashEmbeddings(), path=path, metric="cosine") as store:
        ids = store.add_documents(DOCUMENTS, ids=[f"doc{i}" for i in range(len(DOCUMENTS))])
        print(f"Stored {len(ids)} documents in {path!r}")

        retriever = store.as_retriever(search_kwargs={"k": 1})
        for question in QUESTIONS:
            best = retriever.invoke(question)[0]
            print(f"Q: {question}\n   -> [{best.id}] {best.page_content}")

        print("Closest to 'tropical', with cosine distances:")
        for doc, distance in store.similarity_search_with_score("tropical", k=2):
            print(f"   {distance:.3f}  [{doc.id}] {doc.page_content}")

        print("Only software documents from 2023 on (a veskdb filter):")
        recent = {"$and": [{"topic": "software"}, {"year": {"$gte": 2023}}]}
        for doc in store.similarity_search("search", k=3, filter=recent):
            print(f"   [{doc.id}] {doc.page_content}")

        print("Two varied answers for 'tropical fruit' (maximal marginal relevance):")
        for doc in store.max_marginal_relevance_search("tropical fruit", k=2, fetch_k=5):
            print(f"   [{doc.id}] {doc.page_content}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ":memory:")
