"""--help prints the usage text, then every key of the option table with its
syntax, meaning and default; without a key and without --help only the
usage text comes."""

import os
import subprocess
import sys
import tempfile

SRC = os.environ.get("ZF_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SRC, "tools", "peers"))
sys.path.insert(0, os.path.join(SRC, "tools", "deb"))
import option_table  # noqa: E402
from zfstation import BIN, check  # noqa: E402

USAGE = ("\nZELT Feeder/Decoder usage:\n"
         "{0} --zeltkey=A1B2C3D4E5F60718| Start feeding process manually\n"
         "{0} --signup                  | Sign up and configure\n"
         "{0} --reconfigure             | Change configuration\n"
         "{0} --version                 | Show binary version number\n")


def run(args, work):
    p = subprocess.run([BIN, "--config-file=" + os.path.join(work, "none.ini"), "--dns-mode=ping",
                        "--raw-stdout"] + args, capture_output=True, text=True, timeout=60, cwd=work)
    # No configuration file is the usual state here: nothing is said about it.
    check("read_config" not in p.stderr + p.stdout and "Config file" not in p.stdout,
          "%s: nothing about the missing configuration file (%r)" % (args, p.stderr[:200]))
    return p.stdout


def main():
    rows = option_table.rows(os.path.join(SRC, "src", "frame", "option_table.inc"))
    check(len(rows) > 60, "the option table has its %d rows" % len(rows))
    with tempfile.TemporaryDirectory(prefix="zf-help-") as work:
        for flag in ("--help", "--?"):
            out = run([flag], work)
            usage = USAGE.format(BIN)
            at = out.find(usage)
            check(at >= 0, flag + ": the usage text comes")
            rest = out[at + len(usage):]
            check(rest.startswith("\nOptions ("), flag + ": the option list follows the usage text")
            lines = rest.splitlines()
            missing = []
            for row in rows:
                want = [l for l in lines if l.startswith("  " + option_table.syntax(row) + " ")]
                if len(want) != 1 or row["meaning"] not in want[0] \
                        or not want[0].endswith("(" + option_table.default_text(row) + ")"):
                    missing.append(row["key"])
            check(not missing, flag + ": every key with its meaning and default (wrong: %s)" % missing)
        out = run([], work)
        check(USAGE.format(BIN) in out and "\nOptions (" not in out,
              "without a key and without --help: the usage text alone")
    print("help checks passed")


if __name__ == "__main__":
    main()
