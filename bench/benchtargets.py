"""Targets of the benchmark scripts under bench/, judged in one way.

A benchmark script's own checks (it ran, every frame was decoded, nothing
was dropped) always decide its exit status. Its targets (speed, memory,
CPU against a peer) never do: a full run (make bench) reports each as a
line "target: met WHAT" or "target: MISSED WHAT", which bench/run.sh puts in
its summary; a check run (--check-only, as make test runs each benchmark,
briefly and on a machine busy with the rest of the suite) judges none of
them and says so once.

    import benchtargets
    benchtargets.add_argument(parser)           # --check-only
    targets = benchtargets.Targets(args.check_only)
    targets.add("peak RSS at most 8 MB", rss_mb <= 8.0)
    targets.report(print)
"""


def add_argument(parser):
    parser.add_argument("--check-only", action="store_true",
                        help="check that the benchmark runs and counts correctly; judge no target "
                             "(make test; make bench judges them)")


class Targets:
    def __init__(self, check_only):
        self.check_only = check_only
        self.lines = []

    def add(self, what, ok):
        self.lines.append((what, bool(ok)))

    def report(self, log):
        if not self.lines:
            return
        log("")
        if self.check_only:
            log("== targets: %d not judged on a check run (make bench judges them)" % len(self.lines))
            return
        log("== targets")
        for what, ok in self.lines:
            log("target: %-6s %s" % ("met" if ok else "MISSED", what))
