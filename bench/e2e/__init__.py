"""End-to-end benchmark of veskdb against peer vector indexes (driven by bench/run.py)."""
