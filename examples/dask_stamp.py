#!/usr/bin/env python3
"""dask_stamp.py: stamp every PDF of a folder on a Dask cluster, one task per file.

    python3 examples/dask_stamp.py IN_DIR OUT_DIR [--workers N] [--text TEXT]
                                   [--option NAME=VALUE ...] [--scheduler ADDRESS]

Without --scheduler a distributed.LocalCluster of N worker processes (one thread each) is
started on this machine. Each task stamps one file with orvik.stamp, the options being those
of orvik-stamp (--option anchor=top-right --option placeholders=1), and returns the file's
name, its pages stamped and its error, if any: one bad file neither stops the run nor is
retried. Prints one line per failed file and a summary; exit status 1 when a file failed.
The workers need the orvik module and liborvik.so.1 (the wheel, or PYTHONPATH and
ORVIK_LIBRARY, which they inherit from this process).
"""

import argparse
import importlib
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

Option = Union[str, bool]


def stamp_file(path: str, out_dir: str, text: str,
               options: Dict[str, Option]) -> Tuple[str, int, Optional[str]]:
    import orvik  # in the worker

    out = os.path.join(out_dir, os.path.basename(path))
    try:
        with orvik.Job(text=text) as job:
            for name, value in options.items():
                job.set(name, value)
            job.run(path, out)
            return os.path.basename(path), int(job.report["pages_stamped"]), None
    except orvik.OrvikError as e:
        return os.path.basename(path), 0, e.message


def load_library() -> None:
    import orvik

    orvik._library()  # loaded once per worker, before the clock starts


def parse_option(text: str) -> Tuple[str, Option]:
    name, sep, value = text.partition("=")
    if not sep:
        return name, True  # a flag
    return name, value


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("in_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--text", default="CONFIDENTIAL")
    ap.add_argument("--option", action="append", default=[], type=parse_option)
    ap.add_argument("--scheduler", help="address of a running scheduler")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args(argv)

    # The scheduler's module has no type annotations: its objects are used as Any.
    distributed: Any = importlib.import_module("dask.distributed")
    Client, LocalCluster = distributed.Client, distributed.LocalCluster

    paths = sorted(os.path.join(args.in_dir, n) for n in os.listdir(args.in_dir)
                   if n.lower().endswith(".pdf"))
    os.makedirs(args.out_dir, exist_ok=True)
    options: Dict[str, Option] = dict(args.option)
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        client.wait_for_workers(1 if args.scheduler else args.workers)
        client.run(load_library)
        start = time.monotonic()
        futures = client.map(stamp_file, paths, out_dir=args.out_dir, text=args.text,
                             options=options, pure=False)
        results: List[Tuple[str, int, Optional[str]]] = client.gather(futures)
        seconds = time.monotonic() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [(name, msg) for name, _, msg in results if msg]
    for name, msg in failed:
        print(f"dask_stamp: {name}: {msg}", file=sys.stderr)
    if not args.quiet:
        pages = sum(p for _, p, _ in results)
        print(f"dask_stamp: stamped {len(results) - len(failed)} of {len(results)} files "
              f"({pages} pages) in {seconds:.2f} s with {args.workers} workers")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
