"""`python -m veskdb`: the command line (veskdb.cli)."""
from .cli import main

main(prog_name="veskdb")
