"""The benchmark's own virtual environment, bench/.venv, and the path to the built veskdb module.

The venv is a plain one (no system site-packages), so the peers and their dependencies never mix
with the build environment. It is made from the interpreter running the benchmark, which must be
the one veskdb was built for. Requirements are installed once and recorded in a stamp file; one
that fails to install is retried on the next run, and its engine is reported as unavailable.
"""

import os
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent.parent
VENV_DIR = BENCH_DIR / ".venv"
VENV_PYTHON = VENV_DIR / "bin" / "python"
INSTALLED_STAMP = VENV_DIR / "bench-installed.txt"
PEER_REQUIREMENTS = BENCH_DIR / "requirements.txt"
EMBEDDING_REQUIREMENTS = BENCH_DIR / "requirements-embeddings.txt"


def running_in_venv() -> bool:
    return Path(sys.prefix).resolve() == VENV_DIR.resolve()


def reenter_in_venv(requirement_files: list[Path]):
    """Prepares the venv, then replaces this process by the same command under the venv's python."""
    ensure_venv()
    install_missing(requirement_files)
    os.execv(VENV_PYTHON, [str(VENV_PYTHON), *sys.argv])


def ensure_venv():
    if VENV_PYTHON.exists() and venv_python_version() != f"{sys.version_info[0]}.{sys.version_info[1]}":
        sys.exit(f"bench: {VENV_DIR} was made by another Python version than {sys.executable}; "
                 "remove it and run again")
    if not VENV_PYTHON.exists():
        log(f"creating {VENV_DIR}")
        subprocess.run([sys.executable, "-m", "venv", str(VENV_DIR)], check=True)


def venv_python_version() -> str:
    for line in (VENV_DIR / "pyvenv.cfg").read_text().splitlines():
        key, _, value = line.partition("=")
        if key.strip() in ("version", "version_info"):
            return ".".join(value.strip().split(".")[:2])
    return ""


def install_missing(requirement_files: list[Path]):
    installed = set(INSTALLED_STAMP.read_text().split()) if INSTALLED_STAMP.exists() else set()
    pending = [line for path in requirement_files for line in requirement_lines(path)
               if line not in installed]
    if not pending:
        return
    log(f"installing into {VENV_DIR}: {' '.join(pending)}")
    # One resolver run keeps the versions consistent; if it fails, one at a time finds the culprit.
    if pip_install(pending):
        installed.update(pending)
    else:
        installed.update(line for line in pending if pip_install([line]))
    INSTALLED_STAMP.write_text("\n".join(sorted(installed)) + "\n")
    if not any(line.startswith("numpy") for line in installed):
        sys.exit("bench: numpy did not install into the benchmark's environment")


def requirement_lines(path: Path) -> list[str]:
    lines = (line.split("#")[0].strip() for line in path.read_text().splitlines())
    return [line for line in lines if line]


def pip_install(requirements: list[str]) -> bool:
    result = subprocess.run([str(VENV_PYTHON), "-m", "pip", "install", "-q", *requirements],
                            capture_output=True, text=True)
    if result.returncode != 0:
        errors = [line for line in result.stderr.splitlines() if not line.startswith("WARNING")]
        log(f"could not install {' '.join(requirements)}: {' / '.join(errors[-3:])}")
    return result.returncode == 0


def add_veskdb_to_path(build_dir: Path):
    """Makes the veskdb module built in `build_dir` importable; exits when it is not there."""
    sys.path.insert(0, str(build_dir))
    try:
        import veskdb  # noqa: F401
    except ImportError as error:
        sys.exit(f"bench: cannot import veskdb from {build_dir} ({error}); build it with `make build`")


def log(message: str):
    print(f"bench: {message}", file=sys.stderr, flush=True)
