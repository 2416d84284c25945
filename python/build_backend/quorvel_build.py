"""PEP 517 build backend of the quorvel package, kept in the repository.

It needs nothing beyond the standard library: CMake builds the extension
module `_quorvel.abi3.so` (stable ABI, CPython 3.11 and later) and this file
writes the wheel itself (tag cp311-abi3-<platform>, with METADATA, WHEEL and
a RECORD of sha256 digests). So `pip install .` works offline, with or
without build isolation, under any Python 3.11+ that has pip.

Settings (environment, or `--config-settings` of the same lower-case name):
  QUORVEL_BUILD_DIR   CMake build directory (default: build-python)
  QUORVEL_CMAKE_ARGS  extra arguments for the CMake configure step
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

_ZIP_DATE = (1980, 1, 1, 0, 0, 0)
_PYTHON_TAG = "cp311"
_ABI_TAG = "abi3"
_SOURCE_DIRS = ("core", "python", "tests", "bench", "examples", "scripts", "fuzz")
_SOURCE_FILES = ("pyproject.toml", "CMakeLists.txt", "Makefile", "README.md", ".gitignore")
# The package's own files in the wheel: its modules, its type stubs and the
# PEP 561 marker that tells type checkers to use them.
_PACKAGE_SUFFIXES = (".py", ".pyi")


# ---- Project facts -----------------------------------------------------------

def _root() -> Path:
    return Path.cwd()


def _project() -> dict:
    with open(_root() / "pyproject.toml", "rb") as handle:
        return tomllib.load(handle)["project"]


def _dist_name() -> str:
    project = _project()
    return f"{project['name'].replace('-', '_')}-{project['version']}"


def _platform_tag() -> str:
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _wheel_tag() -> str:
    return f"{_PYTHON_TAG}-{_ABI_TAG}-{_platform_tag()}"


def _metadata_text() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    readme = _root() / "README.md"
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        return "\n".join(lines) + "\n\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n"


def _wheel_text() -> str:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: quorvel_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_wheel_tag()}\n"
    )


def _setting(config_settings: dict | None, name: str, default: str) -> str:
    settings = config_settings or {}
    return str(settings.get(name.lower(), os.environ.get(name, default)))


# ---- CMake -------------------------------------------------------------------

def _python_include_dir() -> str:
    """Debian's 3.11 headers when installed (one build serves every 3.11+
    interpreter on the stable ABI), else the running interpreter's."""
    candidates = [
        Path("/usr/include/python3.11"),
        Path(sysconfig.get_paths()["include"]),
    ]
    for candidate in candidates:
        if (candidate / "Python.h").is_file():
            return str(candidate)
    raise RuntimeError("Python.h not found; install the Python development headers")


def _run(command: list[str]) -> None:
    print("+", shlex.join(command), flush=True)
    subprocess.run(command, check=True, cwd=_root())


def _build_extension(config_settings: dict | None) -> Path:
    build_dir = _root() / _setting(config_settings, "QUORVEL_BUILD_DIR", "build-python")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is required to build quorvel")
    if not (build_dir / "CMakeCache.txt").is_file():
        command = [cmake, "-S", str(_root()), "-B", str(build_dir)]
        if shutil.which("ninja"):
            command += ["-G", "Ninja"]
        command += [
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKYM_BUILD_PYTHON=ON",
            "-DKYM_BUILD_TESTS=OFF",
            "-DKYM_BUILD_BENCH=OFF",
            f"-DKYM_PYTHON_INCLUDE_DIR={_python_include_dir()}",
        ]
        command += shlex.split(_setting(config_settings, "QUORVEL_CMAKE_ARGS", ""))
        _run(command)
    _run([cmake, "--build", str(build_dir), "--target", "kym_python"])
    module = build_dir / "python" / "quorvel" / "_quorvel.abi3.so"
    if not module.is_file():
        raise RuntimeError(f"the build did not produce {module}")
    return module


# ---- Archives ----------------------------------------------------------------

def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _zip_entry(archive: zipfile.ZipFile, path: str, data: bytes, executable: bool) -> None:
    info = zipfile.ZipInfo(path, date_time=_ZIP_DATE)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o755 if executable else 0o644) << 16
    archive.writestr(info, data)


def _package_files(module: Path) -> list[tuple[str, bytes, bool]]:
    package_dir = _root() / "python" / "quorvel"
    files = [
        (f"quorvel/{source.name}", source.read_bytes(), False)
        for source in sorted(package_dir.iterdir())
        if source.is_file() and (source.suffix in _PACKAGE_SUFFIXES or source.name == "py.typed")
    ]
    files.append(("quorvel/_quorvel.abi3.so", module.read_bytes(), True))
    return files


def _write_dist_info(directory: Path) -> str:
    dist_info = f"{_dist_name()}.dist-info"
    target = directory / dist_info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata_text(), encoding="utf-8")
    (target / "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    return dist_info


# ---- PEP 517 hooks -----------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(Path(metadata_directory))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_extension(config_settings)
    dist_info = f"{_dist_name()}.dist-info"
    entries = _package_files(module)
    entries.append((f"{dist_info}/METADATA", _metadata_text().encode("utf-8"), False))
    entries.append((f"{dist_info}/WHEEL", _wheel_text().encode("utf-8"), False))
    record_path = f"{dist_info}/RECORD"
    record = [_record_line(path, data) for path, data, _ in entries] + [f"{record_path},,"]
    entries.append((record_path, ("\n".join(record) + "\n").encode("utf-8"), False))

    wheel_name = f"{_dist_name()}-{_wheel_tag()}.whl"
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w") as archive:
        for path, data, executable in entries:
            _zip_entry(archive, path, data, executable)
    return wheel_name


def _sdist_members() -> list[Path]:
    root = _root()
    members = [root / name for name in _SOURCE_FILES if (root / name).is_file()]
    for directory in _SOURCE_DIRS:
        for path in sorted((root / directory).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
                members.append(path)
    return members


def build_sdist(sdist_directory, config_settings=None):
    base = _dist_name()
    archive_name = f"{base}.tar.gz"
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    target = Path(sdist_directory) / archive_name
    with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        pkg_info = _metadata_text().encode("utf-8")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(pkg_info))
        for path in _sdist_members():
            relative = path.relative_to(_root()).as_posix()
            tar.add(path, arcname=f"{base}/{relative}", recursive=False,
                    filter=_normalise_tar_member)
    return archive_name


def _normalise_tar_member(info: tarfile.TarInfo) -> tarfile.TarInfo:
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 0
    return info


if __name__ == "__main__":  # pragma: no cover - a manual build aid
    print(build_wheel(sys.argv[1] if len(sys.argv) > 1 else "dist"))
