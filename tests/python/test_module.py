"""The module as Python tools see it: signatures, argument checks, the type stub, collection."""
import ast
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import veskdb

DB = veskdb.VectorDatabase

SIGNATURES = [
    (veskdb.open, "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
                  "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, oversample=None)"),
    (DB.set, "(self, /, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
             "metadatas=None, document=None, documents=None)"),
    (DB.update, "(self, /, id, vector=None, metadata=None, text=None)"),
    (DB.delete, "(self, /, ids)"),
    (DB.delete_by_filter, "(self, /, filter)"),
    (DB.get, "(self, /, id)"),
    (DB.get_batch, "(self, /, ids)"),
    (DB.search, "(self, /, query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)"),
    (DB.search_batch, "(self, /, queries, k, ef=None, filter=None, max_distance=None)"),
    (DB._debug_search_timing, "(self, /, query, k, n_iterations=100)"),
    (DB.enable_text_search, "(self, /, buffer_mb=None)"),
    (DB.has_text_search, "(self, /)"),
    (DB.search_text, "(self, /, query, k)"),
    (DB.search_hybrid, "(self, /, query_vector, query_text=None, k=10, filter=None, alpha=None, rrf_k=None, "
                       "subscores=None)"),
    (DB.count, "(self, /, filter=None)"),
    (DB.exists, "(self, /, id)"),
    (DB.is_empty, "(self, /)"),
    (DB.ids, "(self, /)"),
    (DB.items, "(self, /)"),
    (DB.info, "(self, /)"),
    (DB.stats, "(self, /)"),
    (DB.__len__, "(self, /)"),
    (DB.__contains__, "(self, key, /)"),
    (DB.__iter__, "(self, /)"),
    (DB.dimensions.fget, "(self, /)"),
    (DB.is_multi_vector.fget, "(self, /)"),
    (DB.embedding_fn.fget, "(self, /)"),
    (DB.ef_search.fget, "(self, /)"),
    (DB.ef_search.fset, "(self, value, /)"),
    (DB.flush, "(self, /)"),
    (DB.close, "(self, /)"),
    (DB.__enter__, "(self, /)"),
    (DB.__exit__, "(self, /, _exc_type, _exc_val, _exc_tb)"),
    (DB.compact, "(self, /)"),
    (DB.optimize, "(self, /)"),
    (DB.merge_from, "(self, /, other, key_prefix=None)"),
    (DB.collection, "(self, /, name, embedding_fn=None)"),
    (DB.collections, "(self, /)"),
    (DB.delete_collection, "(self, /, name)"),
]


@pytest.mark.parametrize("function, expected", SIGNATURES, ids=[s[1][:30] for s in SIGNATURES])
def test_text_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


def test_bound_method_signature_drops_self():
    db = veskdb.open(":memory:")
    assert str(inspect.signature(db.search)) == (
        "(query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)")


@pytest.fixture
def db():
    db = veskdb.open(":memory:", dimensions=3)
    db.set("a", [1.0, 2.0, 3.0], {"n": 1})
    return db


# Arguments that the methods take as any object reach the method's own check and message;
# typed arguments give a TypeError that names the argument.
ARGUMENT_CASES = [
    (lambda db: db.search(None, 1), ValueError, "query must be a list of floats"),
    (lambda db: db.search(object(), 1), ValueError, "query must be a list of floats"),
    (lambda db: db.search_batch(None, k=1), ValueError, "queries must be a 2D numpy array"),
    (lambda db: db.search([1, 2, 3], None), TypeError, "argument 'k'"),
    (lambda db: db.search([1, 2, 3], 1, ef="x"), TypeError, "argument 'ef'"),
    (lambda db: db.search([1, 2, 3], 1, filter=[1]), TypeError, "argument 'filter'"),
    (lambda db: db.search([1, 2, 3], 1, rerank=1), TypeError, "argument 'rerank'"),
    (lambda db: db.search([1, 2, 3], 1, max_distance="far"), TypeError, "argument 'max_distance'"),
    (lambda db: db.search([1, 2, 3], 1, ef=None, filter=None, max_distance=None), None, None),
    (lambda db: db.search([1, 2, 3]), TypeError, "search() missing required argument 'k' (pos 2)"),
    (lambda db: db.search([1, 2, 3], 1, nope=2), TypeError, "unexpected keyword argument 'nope'"),
    (lambda db: db.search([1, 2, 3], 1, k=1), TypeError, "given by name ('k') and position (2)"),
    (lambda db: db.search([1, 2, 3], 1, 2, 3, 4, 5, 6, 7), TypeError, "at most 7 positional"),
    (lambda db: db.set(None), ValueError, "set() requires either"),
    (lambda db: db.set(5), ValueError, "First argument must be a string"),
    (lambda db: db.set("b", None), ValueError, "vector or document required"),
    (lambda db: db.set("b", [1, 2, 3], None), None, None),
    (lambda db: db.set("b", [1, 2, 3], [1]), TypeError, "argument 'metadata'"),
    (lambda db: db.set("b", [1, 2, 3], {}, {}), TypeError, "at most 3 positional"),
    (lambda db: db.update("a"), ValueError, "update() requires at least one"),
    (lambda db: db.update("a", None, None, None), ValueError, "update() requires at least one"),
    (lambda db: db.update(None, [1, 2, 3]), TypeError, "argument 'id'"),
    (lambda db: db.get(None), TypeError, "argument 'id'"),
    (lambda db: db.exists(3), TypeError, "argument 'id'"),
    (lambda db: db.delete(None), TypeError, "argument 'ids'"),
    (lambda db: db.delete_by_filter(None), TypeError, "argument 'filter'"),
    (lambda db: db.count(None), None, None),
    (lambda db: db.get_batch("ab"), TypeError, "argument 'ids'"),
    (lambda db: 3 in db, TypeError, "str"),
    (lambda db: veskdb.open(None), TypeError, "argument 'path'"),
    (lambda db: veskdb.open(":memory:", quantization=[]), ValueError, "quantization must be True"),
    (lambda db: veskdb.open(":memory:", multi_vector=[]), ValueError, "multi_vector must be True"),
    (lambda db: veskdb.open(":memory:", embedding_fn=None, m=None, metric=None), None, None),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_CASES)
def test_arguments_reach_their_checks(db, call, error, message):
    if error is None:
        call(db)
        return
    with pytest.raises(error, match=re.escape(message)):
        call(db)


def test_uninitialised_instance_is_refused():
    blank = DB.__new__(DB)
    with pytest.raises(TypeError):
        blank.search([1.0], 1)
    with pytest.raises(TypeError):
        len(blank)


def test_reference_cycle_through_embedding_fn_is_collected():
    import gc

    class Holder:
        pass

    holder = Holder()
    db = veskdb.open(":memory:", embedding_fn=lambda texts, holder=holder: [[1.0] for _ in texts])
    holder.db = db
    ref = weakref.ref(db)
    del db, holder
    gc.collect()
    assert ref() is None


def test_exit_with_a_cycle_prints_nothing():
    script = textwrap.dedent("""
        import veskdb
        class Holder: pass
        holder = Holder()
        holder.db = veskdb.open(":memory:", embedding_fn=lambda texts, holder=holder: [[1.0]])
        holder.db.set("a", [1.0])
        it = holder.db.ids()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={"PYTHONPATH": ":".join(sys.path)})
    assert done.returncode == 0
    assert done.stdout == "" and done.stderr == ""


def test_version_and_repr(db):
    assert isinstance(veskdb.__version__, str) and veskdb.__version__.count(".") >= 1
    assert repr(db) == "VectorDatabase(path=':memory:', metric='L2', dimensions=3, count=1)"


def stub_tree():
    stub = pathlib.Path(veskdb.__file__).with_name("__init__.pyi")
    assert pathlib.Path(veskdb.__file__).with_name("py.typed").exists()
    return ast.parse(stub.read_text())


# Parameters as (name, kind, default source text or None when required): the stub's defaults
# must read exactly as the module's text signatures write them.
def stub_parameters(function: ast.FunctionDef) -> list:
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    source = lambda default: None if default is None else ast.unparse(default)
    out = [(a.arg, "positional", source(d)) for a, d in zip(positional, defaults)]
    out += [(a.arg, "keyword", source(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def runtime_parameters(function) -> list:
    kinds = {inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds.get(p.kind, "positional"),
             None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(function).parameters.values()]


def test_stub_matches_the_module():
    tree = stub_tree()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(functions) == {"open", "check"}
    assert set(classes) == set(veskdb.__all__) - set(functions)
    for name, node in functions.items():
        assert stub_parameters(node) == runtime_parameters(getattr(veskdb, name))

    members = {}
    for node in classes["VectorDatabase"].body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, node)
    runtime = {name for name in dir(DB) if not name.startswith("__") or name in
               {"__len__", "__bool__", "__contains__", "__iter__", "__enter__", "__exit__"}}
    runtime.discard("VectorDatabaseIterator")
    assert set(members) == runtime
    for name, node in members.items():
        attribute = inspect.getattr_static(DB, name)
        if isinstance(attribute, property) or name.startswith("__"):
            continue
        assert stub_parameters(node) == runtime_parameters(getattr(DB, name)), name
