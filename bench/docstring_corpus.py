#!/usr/bin/env python3
"""Real text for the text benchmarks: the docstrings of the installed standard library.

    python3 bench/docstring_corpus.py OUT   # one docstring a line (word_splitter_bench.cc)

`docstrings()` gathers them at run time with inspect, from the standard-library modules that
import without side effects: every module's, class's, function's and method's own docstring,
once each, in a fixed order.
"""

import importlib
import inspect
import sys
import warnings

MODULES = (
    "abc argparse ast asyncio base64 bisect bz2 calendar cmd codecs collections "
    "concurrent.futures configparser contextlib copy csv dataclasses datetime decimal difflib "
    "dis email email.message enum fractions ftplib functools gettext glob gzip hashlib heapq "
    "hmac html html.parser http.client http.server imaplib inspect io ipaddress itertools json "
    "logging lzma mailbox math mimetypes multiprocessing numbers operator optparse os pathlib "
    "pickle pkgutil platform plistlib poplib pprint queue random re sched secrets selectors "
    "shelve shlex shutil signal smtplib socket socketserver sqlite3 ssl statistics string "
    "struct subprocess sys tarfile tempfile textwrap threading time timeit tokenize traceback "
    "types typing unittest unittest.mock urllib.parse urllib.request uuid warnings weakref "
    "xml.dom.minidom xml.etree.ElementTree zipfile zlib").split()


def _members(module):
    yield module
    for _, member in inspect.getmembers(module):
        yield member
        if inspect.isclass(member):
            for _, attribute in inspect.getmembers(member):
                yield attribute


def docstrings():
    """Each distinct docstring of the modules above, whitespace runs made single spaces."""
    seen = set()
    texts = []
    warnings.simplefilter("ignore", DeprecationWarning)  # reading deprecated members' docs
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for member in _members(module):
            doc = member.__doc__ if isinstance(getattr(member, "__doc__", None), str) else None
            text = " ".join(doc.split()) if doc else ""
            if text and text not in seen:
                seen.add(text)
                texts.append(text)
    return texts


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        for text in docstrings():
            out.write(text + "\n")
