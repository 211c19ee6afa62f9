"""Retrieval with LlamaIndex over a veskdb store, offline.

Run:  python examples/llama_index_retrieval.py [PATH]     (PATH defaults to ":memory:")
Needs llama-index-core (pip install "veskdb[llama-index]").

The embedding model is a small word-hashing one so that the example needs no network and no
model files; any LlamaIndex embedding model takes its place unchanged.
"""
import re
import sys
import zlib

import numpy as np
from llama_index.core import Document, StorageContext, VectorStoreIndex
from llama_index.core.embeddings import BaseEmbedding
from llama_index.core.vector_stores import FilterOperator, MetadataFilter, MetadataFilters

from veskdb.llama_index import VeskVectorStore

DOCUMENTS = [
    Document(text="Apples are crisp fruit that grow on trees in cool climates.",
             id_="apples", metadata={"topic": "food", "year": 2021}),
    Document(text="Bananas are soft tropical fruit, rich in potassium.",
             id_="bananas", metadata={"topic": "food", "year": 2023}),
    Document(text="A vector database searches embeddings by similarity.",
             id_="vectors", metadata={"topic": "software", "year": 2024}),
    Document(text="HNSW graphs make nearest neighbour search fast.",
             id_="graphs", metadata={"topic": "software", "year": 2022}),
    Document(text="Tropical storms bring heavy rain to the coast.",
             id_="storms", metadata={"topic": "weather", "year": 2023}),
]

QUESTIONS = [
    "Which fruit grows on trees?",
    "How does a database search embeddings?",
    "What brings rain to the coast?",
]


class WordHashEmbedding(BaseEmbedding):
    """Bag of words hashed into a fixed number of buckets, scaled to unit length."""

    size: int = 256

    def _embed(self, text: str) -> list[float]:
        vector = np.zeros(self.size, dtype=np.float32)
        for word in re.findall(r"[a-z]+", text.lower()):
            vector[zlib.crc32(word.encode()) % self.size] += 1.0
        norm = np.linalg.norm(vector)
        return (vector / norm if norm else vector).tolist()

    def _get_text_embedding(self, text: str) -> list[float]:
        return self._embed(text)

    def _get_query_embedding(self, query: str) -> list[float]:
        return self._embed(query)

    async def _aget_query_embedding(self, query: str) -> list[float]:
        return self._embed(query)


def main(path: str) -> None:
    store = VeskVectorStore(path=path, metric="cosine")
    index = VectorStoreIndex.from_documents(
        DOCUMENTS, storage_context=StorageContext.from_defaults(vector_store=store),
        embed_model=WordHashEmbedding())
    print(f"Stored {len(DOCUMENTS)} documents in {path!r}")

    retriever = index.as_retriever(similarity_top_k=1)
    for question in QUESTIONS:
        best = retriever.retrieve(question)[0]
        print(f"Q: {question}\n   -> [{best.node.ref_doc_id}] {best.node.get_content()}")

    print("Keyword search for 'tropical' (BM25 over the stored texts):")
    keyword = index.as_retriever(vector_store_query_mode="text_search", similarity_top_k=2)
    for hit in keyword.retrieve("tropical"):
        print(f"   {hit.score:.3f}  [{hit.node.ref_doc_id}] {hit.node.get_content()}")

    print("Hybrid search for 'tropical rain', only documents from 2023 on:")
    recent = MetadataFilters(filters=[MetadataFilter(key="year", value=2023,
                                                     operator=FilterOperator.GTE)])
    hybrid = index.as_retriever(vector_store_query_mode="hybrid", similarity_top_k=2,
                                alpha=0.5, filters=recent)
    for hit in hybrid.retrieve("tropical rain"):
        print(f"   {hit.score:.3f}  [{hit.node.ref_doc_id}] {hit.node.get_content()}")

    index.delete_ref_doc("storms")
    print(f"After deleting 'storms': {retriever.retrieve(QUESTIONS[2])[0].node.ref_doc_id}")
    store.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ":memory:")
