"""Password guessing against the real station: twenty wrong passwords from
one address take at least 5 s, another address is served at once all the
while, and the right password, stored as a salted hash, works once the
guessing address may try again; a password written into the file by hand
works too. The steps live in test_web_guard_e2e.py."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_web_guard_e2e as guard  # noqa: E402

if __name__ == "__main__":
    guard.main(default=("password", "plain"))
