# -*- coding: utf-8 -*-
# Copyright (c) the service project's authors
# SPDX-License-Identifier: Apache-2.0
"""The service_secret module against a stand-in for service-secret with the same exit statuses.

Runs with python3 -m unittest (and under pytest, as ansible-test units does), with the folder
above ansible_collections on sys.path.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import contextlib
import io
import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

from ansible_collections.service.credentials.plugins.modules import service_secret

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_service_secret.py")
SECRET = "Qx7~Vb2^Lm9-Zr4!Tk8@Wn3%Hj6"
OTHER = "Pd5^Ks1~Yf8!Gc3@Nq6%Mr2-Jw9"
REFERENCE = "encfile:app/token"
STRAY_INPUT = "not-the-secret\n"
DEFAULT_FILE = "/etc/credstore.encrypted/service-fallback"
# An option left out of a run altogether, which is not the same as one given as null.
OMIT = object()


def holds_piece(text, secret):
    return any(secret[at:at + 4] in text for at in range(len(secret) - 3))


class ServiceSecretTest(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.folder = os.path.join(self.work, "credstore")
        self.file = os.path.join(self.folder, "service-fallback")
        self.calls = os.path.join(self.work, "calls")
        os.environ["FAKE_SERVICE_SECRET_CALLS"] = self.calls
        os.environ.pop("FAKE_SERVICE_SECRET_FAIL", None)

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_module(self, check=False, diff=False, fails=False, **params):
        """Runs the module; fails says whether the run must fail, which every run checks."""
        args = dict(reference=REFERENCE, file=self.file, executable=FAKE, _ansible_check_mode=check,
                    _ansible_diff=diff)
        args.update(params)
        args = {name: value for name, value in args.items() if value is not OMIT}
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))
        out = io.StringIO()
        # The command's own standard input, should the module hand it on, holds a line of its
        # own, so that a secret the module did not write cannot pass for one it did.
        saved = os.dup(0)
        stray = tempfile.TemporaryFile()
        stray.write(STRAY_INPUT.encode())
        stray.seek(0)
        os.dup2(stray.fileno(), 0)
        try:
            with contextlib.redirect_stdout(out):
                with self.assertRaises(SystemExit):
                    service_secret.main()
        finally:
            os.dup2(saved, 0)
            os.close(saved)
            stray.close()
        text = out.getvalue()
        for secret in (SECRET, OTHER):
            self.assertFalse(holds_piece(text, secret), "the module's output holds a secret's piece")
        result = json.loads(text)
        self.assertEqual(bool(result.get("failed")), fails, result.get("msg"))
        return result

    def reading_calls(self):
        """The runs that read a secret from standard input: set, and check --matches."""
        return [call for call in self.run_calls()
                if call["argv"][1] == "set" or "--matches" in call["argv"]]

    def stored(self):
        with open(self.file) as stored:
            return json.load(stored)

    def run_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as calls:
            return [json.loads(line) for line in calls]

    def commands(self):
        return [call["argv"][1] for call in self.run_calls()]

    def fresh(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        if os.path.exists(self.calls):
            os.remove(self.calls)

    def text(self):
        with open(self.file) as stored:
            return stored.read()

    def provision(self, secret=SECRET):
        os.mkdir(self.folder, 0o700)
        with open(self.file, "w") as stored:
            json.dump({REFERENCE: secret}, stored)

    def test_adds_into_a_folder_it_makes_root_alone(self):
        result = self.run_module(secret=SECRET)
        self.assertTrue(result["changed"])
        self.assertEqual(result["action"], "added")
        self.assertTrue(result["folder_created"])
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        self.assertTrue(self.stored() == {REFERENCE: SECRET}, "the file holds another secret")
        self.assertEqual(self.commands(), ["set"])

    def test_adds_into_a_folder_without_a_file(self):
        # list says "no file yet" with exit 1, which is where a first run into an existing
        # folder starts; check mode says the same and writes nothing.
        for check in (True, False):
            with self.subTest(check=check):
                self.fresh()
                os.mkdir(self.folder, 0o700)
                result = self.run_module(check=check, secret=SECRET)
                self.assertTrue(result["changed"])
                self.assertEqual(result["action"], "added")
                self.assertFalse(result["folder_created"])
                self.assertEqual(self.commands(), ["list"] if check else ["list", "set"])
                self.assertEqual(os.path.exists(self.file), not check)

    def test_the_secret_goes_on_standard_input_alone(self):
        self.provision(OTHER)
        self.run_module(secret=SECRET)
        calls = self.run_calls()
        self.assertEqual([call["argv"][1] for call in calls], ["list", "check", "set"])
        for call in calls:
            self.assertFalse(holds_piece(json.dumps(call["argv"]), SECRET), "a command line holds it")
            self.assertFalse(holds_piece(json.dumps(call["env"]), SECRET), "an environment holds it")
        self.assertTrue(calls[1]["stdin"] == SECRET + "\n", "check --matches read another input")
        self.assertTrue(calls[2]["stdin"] == SECRET + "\n", "set read another input")

    def test_the_same_secret_is_ok_and_runs_no_set(self):
        self.provision()
        result = self.run_module(secret=SECRET)
        self.assertFalse(result["changed"])
        self.assertEqual(result["action"], "unchanged")
        self.assertEqual(self.commands(), ["list", "check"])

    def test_another_secret_replaces_with_the_key_given(self):
        self.provision(OTHER)
        result = self.run_module(secret=SECRET, with_key="host")
        self.assertTrue(result["changed"])
        self.assertEqual(result["action"], "replaced")
        self.assertTrue(self.stored() == {REFERENCE: SECRET}, "the file holds another secret")
        self.assertIn("--with-key=host", self.run_calls()[-1]["argv"])

    def test_check_mode_reports_and_changes_nothing(self):
        cases = [
            # (stored first, params, action)
            (None, dict(secret=SECRET), "added"),
            (OTHER, dict(secret=SECRET), "replaced"),
            (SECRET, dict(state="absent"), "removed"),
        ]
        for stored, params, action in cases:
            with self.subTest(action=action):
                self.fresh()
                if stored:
                    self.provision(stored)
                before = self.text() if stored else None
                result = self.run_module(check=True, **params)
                self.assertTrue(result["changed"])
                self.assertEqual(result["action"], action)
                if stored:
                    self.assertTrue(self.text() == before, "check mode changed the file")
                else:
                    self.assertFalse(os.path.exists(self.folder), "check mode made the folder")
                self.assertNotIn("set", self.commands())
                self.assertNotIn("remove", self.commands())

    def test_diff_names_the_reference_and_the_change(self):
        # The forms the operator's guide shows for each change, and --check --diff, how an
        # operator previews a run, shows each as a run does.
        forms = (
            (None, "present", "added", "absent", "stored (added)"),
            (OTHER, "present", "replaced", "stored", "stored (replaced, the secret not shown)"),
            (OTHER, "absent", "removed", "stored", "absent (removed)"),
        )
        for stored, state, action, before, after in forms:
            for check in (False, True):
                with self.subTest(action=action, check=check):
                    self.fresh()
                    if stored:
                        self.provision(stored)
                    result = self.run_module(check=check, diff=True, secret=SECRET, state=state)
                    self.assertEqual(result["action"], action)
                    self.assertIn("diff", result)
                    self.assertEqual(result["diff"]["before"], "%s: %s\n" % (REFERENCE, before))
                    self.assertEqual(result["diff"]["after"], "%s: %s\n" % (REFERENCE, after))

    def test_absent_removes_and_is_ok_when_gone(self):
        self.provision()
        result = self.run_module(state="absent", with_key="host")
        self.assertTrue(result["changed"])
        self.assertEqual(result["action"], "removed")
        self.assertEqual(self.stored(), {})
        self.assertIn("--with-key=host", self.run_calls()[-1]["argv"])
        again = self.run_module(state="absent")
        self.assertFalse(again["changed"])
        self.assertEqual(self.commands()[-1], "list")

    def test_absent_without_folder_or_file_is_ok(self):
        self.assertFalse(self.run_module(state="absent")["changed"])
        os.mkdir(self.folder, 0o700)
        self.assertFalse(self.run_module(state="absent")["changed"])

    def test_refused_input_fails_with_the_commands_words_and_changes_nothing(self):
        cases = [
            # (stored first, secret): a new reference is refused by set, a held one by check.
            (None, "a\nb"), (None, ""), (OTHER, "a\nb"), (OTHER, ""),
        ]
        for stored, secret in cases:
            with self.subTest(stored=bool(stored), secret=repr(secret)):
                self.fresh()
                if stored:
                    self.provision(stored)
                result = self.run_module(fails=True, secret=secret)
                self.assertEqual(result["rc"], 1)
                self.assertTrue(result["msg"].startswith("service-secret: "), result["msg"])
                self.assertEqual(result["msg"], result["stderr"].strip())
                if stored:
                    self.assertTrue(self.stored() == {REFERENCE: OTHER}, "the file changed")
                    self.assertNotIn("set", self.commands())
                else:
                    self.assertFalse(os.path.exists(self.folder), "the folder it made is left")
                # The command read exactly what the module wrote, the secret and one line end,
                # never its own inherited input, even for an empty secret.
                for call in self.reading_calls():
                    self.assertTrue(call["stdin"] == secret + "\n", "the command read another input")

    def test_a_failing_command_fails_with_its_message_and_status(self):
        for failing, state in (("list", "present"), ("set", "present"), ("list", "absent")):
            with self.subTest(failing=failing, state=state):
                self.fresh()
                self.provision(OTHER)
                os.environ["FAKE_SERVICE_SECRET_FAIL"] = failing
                result = self.run_module(fails=True, secret=SECRET, state=state)
                self.assertEqual(result["rc"], 3)
                self.assertEqual(result["msg"], "service-secret: %s failed for %s: the folder is not safe"
                                 % (failing, self.file))
                self.assertEqual(result["cmd"][1], failing)
                self.assertTrue(self.stored() == {REFERENCE: OTHER}, "the file changed")

    def test_present_needs_a_secret(self):
        result = self.run_module(fails=True)
        self.assertIn("secret", result["msg"])
        self.assertEqual(self.commands(), [])

    def test_without_the_command_it_says_so(self):
        os.environ["PATH"], path = self.work, os.environ["PATH"]
        missing = service_secret.FALLBACK_EXECUTABLE
        try:
            service_secret.FALLBACK_EXECUTABLE = os.path.join(self.work, "none")
            result = self.run_module(fails=True, secret=SECRET, executable=None, file=OMIT)
        finally:
            os.environ["PATH"] = path
            service_secret.FALLBACK_EXECUTABLE = missing
        self.assertIn("service-secret is not installed", result["msg"])
        # Without file, the documented default, which the unit's LoadCredentialEncrypted= names.
        self.assertEqual(result["file"], DEFAULT_FILE)

    def test_the_executable_given_wins_over_path(self):
        # A service-secret on PATH that fails every run: the module must not take it.
        bin_folder = os.path.join(self.work, "bin")
        os.mkdir(bin_folder)
        decoy = os.path.join(bin_folder, "service-secret")
        with open(decoy, "w") as script:
            script.write("#!/bin/sh\necho 'service-secret: the one on PATH ran' >&2\nexit 3\n")
        os.chmod(decoy, 0o755)
        os.environ["PATH"], path = bin_folder + os.pathsep + os.environ["PATH"], os.environ["PATH"]
        try:
            result = self.run_module(secret=SECRET, executable=FAKE)
        finally:
            os.environ["PATH"] = path
        self.assertEqual(result["executable"], FAKE)
        self.assertEqual(self.commands(), ["set"])

    def test_found_on_path_first(self):
        bin_folder = os.path.join(self.work, "bin")
        os.mkdir(bin_folder)
        os.symlink(FAKE, os.path.join(bin_folder, "service-secret"))
        os.environ["PATH"], path = bin_folder + os.pathsep + os.environ["PATH"], os.environ["PATH"]
        try:
            result = self.run_module(secret=SECRET, executable=None)
        finally:
            os.environ["PATH"] = path
        self.assertEqual(result["executable"], os.path.join(bin_folder, "service-secret"))
        self.assertTrue(result["changed"])


if __name__ == "__main__":
    sys.exit(unittest.main())
