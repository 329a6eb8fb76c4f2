#!/bin/sh
# The sanity checks of ansible-test on the collection, offline. `ansible-test sanity` itself makes
# a virtual environment per test and fills it from PyPI, which cannot be reached here, so this
# runs the same checkers ansible-test ships, with its own settings, over Debian's Python packages:
# validate-modules (with the collection's tests/sanity/ignore-2.14.txt), pep8, yamllint and pylint;
# then ansible-doc of the module and the role, and the module's unit tests.
# Prints "Skipped: " and why, which CTest reports as a skip, where a checker is not installed.
# Usage: ansible_sanity.sh COLLECTIONS_ROOT WORK   (COLLECTIONS_ROOT holds ansible_collections/)
set -eu
root=$1 work=$2
python=/usr/bin/python3
collection="$root/ansible_collections/service/credentials"
sanity=$($python -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))' 2>/dev/null)/_util/controller/sanity ||
  { echo "Skipped: ansible-test is not installed (scripts/install-packages.sh ansible-core)"; exit 0; }
for module in voluptuous pycodestyle yamllint pylint; do
  if ! $python -c "import $module" 2>/dev/null; then
    echo "Skipped: Python's $module is not installed (scripts/install-packages.sh python3-voluptuous python3-pycodestyle yamllint pylint)"
    exit 0
  fi
done
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
export PYTHONDONTWRITEBYTECODE=1 PYLINTHOME="$work/pylint" HOME="$work"
export ANSIBLE_COLLECTIONS_PATH="$root" ANSIBLE_NOCOLOR=1

cd "$collection"
files=$(find . -name '*.py' -o -name '*.yml' | sed 's|^\./||' | sort)
pythons=$(printf '%s\n' $files | grep '\.py$')
modules=$(printf '%s\n' $files | grep '^plugins/modules/.*\.py$')

# validate-modules: every error not in the ignore file fails.
$python "$sanity/validate-modules/validate.py" --format json --arg-spec \
  --collection ansible_collections/service/credentials --collection-version 0.2.0 $modules \
  >"$work/validate.json" 2>"$work/validate.err" || true
[ -s "$work/validate.json" ] || fail "validate-modules did not run: $(cat "$work/validate.err")"
$python - "$work/validate.json" tests/sanity/ignore-2.14.txt <<'PY' || fail "validate-modules"
import json, sys
report = json.load(open(sys.argv[1]))
ignored = set()
for line in open(sys.argv[2]):
    line = line.split("#")[0].split()
    if line:
        path, code = line[0], line[1].split(":", 1)[1]
        ignored.add((path, code))
errors = [(path, error["code"], error["msg"]) for path, found in report.items()
          for error in found.get("errors", []) + found.get("traces", [])
          if (path, error.get("code")) not in ignored]
for error in errors:
    print("validate-modules: %s: %s: %s" % error, file=sys.stderr)
sys.exit(1 if errors else 0)
PY

# pep8, as ansible-test runs it.
$python -m pycodestyle --max-line-length 160 --config /dev/null \
  --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" $pythons || fail "pep8"

# yamllint over the YAML files and the modules' documentation, with ansible-test's rules.
printf '%s\n' $files | grep -v '^tests/.*\.py$' | $python "$sanity/yamllint/yamllinter.py" >"$work/yamllint.json" ||
  fail "yamllint did not run"
$python -c 'import json, sys; m = json.load(open(sys.argv[1]))["messages"]; [print(x, file=sys.stderr) for x in m]; sys.exit(1 if m else 0)' \
  "$work/yamllint.json" || fail "yamllint"

# pylint with ansible-test's settings for collections.
PYTHONPATH="$root:$sanity/pylint/plugins" $python -m pylint --rcfile "$sanity/pylint/config/collection.cfg" \
  --load-plugins string_format --score n $pythons || fail "pylint"

# ansible-doc shows the module and the role.
doc=$(ansible-doc service.credentials.service_secret) || fail "ansible-doc of the module"
for word in reference secret file state with_key executable EXAMPLES "RETURN VALUES"; do
  printf '%s\n' "$doc" | grep -q -- "$word" || fail "ansible-doc of the module does not show $word"
done
ansible-doc -t role service.credentials.fallback_secret | grep -q service_secret_reference ||
  fail "ansible-doc of the role does not show its variables"

# The module's unit tests.
(cd "$root" && PYTHONPATH="$root" $python -m unittest -v \
  ansible_collections.service.credentials.tests.unit.plugins.modules.test_service_secret) ||
  fail "the module's unit tests"
rm -rf "$work"
echo "validate-modules, pep8, yamllint, pylint, ansible-doc and the unit tests pass"
