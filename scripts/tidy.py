#!/usr/bin/env python3
"""clang-tidy over our own sources, with the checks of .clang-tidy and the
compile commands of the given build directory. Fails on any finding.

A translation unit costs clang-tidy seconds, most of them in matching the
standard headers, and nearly all of them come out clean run after run. So a
clean result is remembered under a key made of everything that can change
it: clang-tidy's version, the checks, the header filter, the compile flags
and the unit as the preprocessor sees it (every header it reaches, with the
line markers that place each finding, and the comments, where NOLINT
stands). A unit whose key was clean before is
clean again; any other unit is checked, and a finding is never remembered,
so it is shown on every run until it is mended. The checkout's own path is
left out of the key, so a fresh clone elsewhere on the same machine finds
what an earlier one learned.

Usage: scripts/tidy.py [BUILD_DIR]   (default: build/default)
Cache: $MORVELLAN_TIDY_CACHE, else $XDG_CACHE_HOME/morvellan/tidy, else
~/.cache/morvellan/tidy. Delete it to check every unit afresh.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OWN_FOLDERS = "app|common|protocol|platform|net|game|peer|web|bansvc|firewall|update|tools|server"
TIDY = "clang-tidy"
PREPROCESSOR = "clang++"
# Enough for many checkouts and branches; the least recently used go first.
CACHE_ENTRIES = 20000
FINDING = re.compile(r": (warning|error):")
NOISE = re.compile(r"^[0-9]+ warnings? (and [0-9]+ errors? )?generated|^Suppressed [0-9]+|"
                   r"^Use -header-filter|^clang-tidy-14 |^Running clang-tidy|^Enabled checks")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def cache_folder():
    explicit = os.environ.get("MORVELLAN_TIDY_CACHE")
    if explicit:
        return Path(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "morvellan" / "tidy"


def own_sources():
    listed = subprocess.run(["git", "ls-files", "*.cpp"], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split()
    return [ROOT / f for f in listed if not f.startswith(("tests/", "bench/"))]


def compile_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocessor_command(entry, source):
    """The unit's compile command turned into one that only preprocesses."""
    args = compile_arguments(entry)[1:]
    flags = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c" or arg == str(source) or arg.startswith("-o"):
            continue
        flags.append(arg)
    # -C keeps the comments: a NOLINT taken away must count as a change.
    # -w: a GCC-only warning flag must not stop the preprocessor under -Werror.
    return flags, [PREPROCESSOR, *flags, "-w", "-E", "-C", str(source)]


def unit_key(entry, source, common_part):
    flags, command = preprocessor_command(entry, source)
    run = subprocess.run(command, cwd=entry["directory"], capture_output=True)
    if run.returncode != 0:
        return None  # checked every time; clang-tidy will say what is wrong
    root = str(ROOT).encode()
    digest = hashlib.sha256(common_part)
    digest.update(str(source.relative_to(ROOT)).encode() + b"\0")
    digest.update(" ".join(flags).encode().replace(root, b"<root>") + b"\0")
    digest.update(run.stdout.replace(root, b"<root>"))
    return digest.hexdigest()


def check(entry, source, build, header_filter, common_part, cache):
    """(source, findings text or "", whether the cache answered)."""
    key = unit_key(entry, source, common_part)
    if key is not None:
        remembered = cache / key[:2] / key
        if remembered.exists():
            os.utime(remembered)
            return source, "", True
    run = subprocess.run([TIDY, "-p", str(build), f"-header-filter={header_filter}", "--quiet",
                          str(source)], cwd=ROOT, capture_output=True, text=True)
    text = ANSI.sub("", run.stdout + run.stderr)
    found = [line for line in text.splitlines() if not NOISE.search(line)]
    if run.returncode != 0 or any(FINDING.search(line) for line in found):
        return source, "\n".join(found) or f"clang-tidy exited {run.returncode}", False
    if key is not None:
        remembered.parent.mkdir(parents=True, exist_ok=True)
        temporary = remembered.with_suffix(f".{os.getpid()}")
        temporary.write_bytes(b"")
        temporary.replace(remembered)
    return source, "", False


def prune(cache):
    entries = [p for p in cache.glob("??/*") if p.is_file()]
    if len(entries) <= CACHE_ENTRIES:
        return
    entries.sort(key=lambda p: p.stat().st_mtime)
    for stale in entries[:len(entries) - CACHE_ENTRIES]:
        stale.unlink(missing_ok=True)


def main():
    build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build" / "default"
    database = json.loads((build / "compile_commands.json").read_text())
    entries = {Path(e["file"]).resolve(): e for e in database}
    sources = own_sources()
    if not sources:
        return 0
    # The Windows sources have no command in a Linux build, and the fuzz
    # targets are built by scripts/fuzz alone: they are left out here.
    skipped = len([s for s in sources if s not in entries])
    sources = [s for s in sources if s in entries]
    header_filter = f"^{ROOT}/({OWN_FOLDERS})/"
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    configs = sorted(p for p in ROOT.rglob(".clang-tidy") if "build" not in p.relative_to(ROOT).parts)
    common_part = "\0".join([version, f"^<root>/({OWN_FOLDERS})/"] +
                            [str(p.relative_to(ROOT)) + "\n" + p.read_text() for p in configs]).encode()
    cache = cache_folder()
    cache.mkdir(parents=True, exist_ok=True)

    started = time.monotonic()
    findings = []
    from_cache = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        jobs = [pool.submit(check, entries[s], s, build, header_filter, common_part, cache)
                for s in sources]
        for job in concurrent.futures.as_completed(jobs):
            source, text, cached = job.result()
            from_cache += cached
            if text:
                findings.append((source, text))
    prune(cache)
    seconds = round(time.monotonic() - started)
    if findings:
        for source, text in sorted(findings):
            print(f"--- {source.relative_to(ROOT)}\n{text}")
        print(f"tidy: findings above ({len(findings)} of {len(sources)} files)", file=sys.stderr)
        return 1
    print(f"tidy: clean ({len(sources)} files, {from_cache} known clean from earlier runs, "
          f"{len(sources) - from_cache} checked, {seconds} s; {skipped} not in this build)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
