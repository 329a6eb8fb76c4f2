#!/usr/bin/python3
"""A stand-in for service-secret with its exit statuses, over a JSON file of references.

It appends each run's argv, environment and standard input to the JSON lines of
FAKE_SERVICE_SECRET_CALLS, and fails as FAKE_SERVICE_SECRET_FAIL says: "list" (list exits 3),
"set" (set exits 3 before it reads its input).
"""

import json
import os
import sys


def main():
    argv = sys.argv[1:]
    command, path = argv[0], argv[argv.index("--file") + 1]
    reads = command == "set" or "--matches" in argv
    given = sys.stdin.read() if reads and os.environ.get("FAKE_SERVICE_SECRET_FAIL") != "set" else None
    with open(os.environ["FAKE_SERVICE_SECRET_CALLS"], "a") as calls:
        calls.write(json.dumps({"argv": sys.argv, "env": dict(os.environ), "stdin": given}) + "\n")
    fail = os.environ.get("FAKE_SERVICE_SECRET_FAIL")
    if fail == command:
        sys.stderr.write("service-secret: %s failed for %s: the folder is not safe\n" % (command, path))
        return 3
    entries = {}
    if os.path.exists(path):
        with open(path) as stored:
            entries = json.load(stored)
    elif command != "set":
        sys.stderr.write("service-secret: %s failed: no fallback file at %s\n" % (command, path))
        return 1
    if command == "list":
        for reference in entries:
            print(reference)
        return 0
    reference = argv[1]
    if given is not None:
        if not given.endswith("\n") or "\n" in given[:-1]:
            sys.stderr.write("service-secret: %s failed for %s: standard input holds more than one line\n"
                             % (command, reference))
            return 1
        given = given[:-1]
        if not given:
            sys.stderr.write("service-secret: %s failed for %s: the secret is empty\n" % (command, reference))
            return 1
    if command == "check":
        if reference not in entries:
            sys.stderr.write("service-secret: check failed for %s: no secret\n" % reference)
            return 1
        print("%s: %s" % (reference, "matches" if entries[reference] == given else "does not match"))
        return 0 if entries[reference] == given else 1
    if command == "remove" and reference not in entries:
        sys.stderr.write("service-secret: remove failed for %s: no secret\n" % reference)
        return 1
    if command == "remove":
        del entries[reference]
    else:
        entries[reference] = given
    with open(path, "w") as stored:
        json.dump(entries, stored)
    print("%s: done" % reference)
    return 0


if __name__ == "__main__":
    sys.exit(main())
