#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) the service project's authors
# SPDX-License-Identifier: Apache-2.0

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: service_secret
short_description: Store or remove one secret in a host's fallback file
version_added: 0.2.0
description:
  - Provisions one reference in the fallback file of a service built with the C(service) library,
    a systemd credential sealed with this host's key, through the host's C(service-secret)
    command.
  - Idempotent. The stored secret is compared with the one given by C(service-secret check
    --matches), which says only whether they are equal, and the module reports C(changed) only
    when it ran C(service-secret set) or C(service-secret remove).
  - The secret reaches C(service-secret) on its standard input alone, never on a command line or
    in an environment variable, and no output of the module holds it.
  - A failure of the command fails the task with the command's own message and exit status, which
    never hold the secret. A secret the command refuses as input (empty, a line end inside, longer
    than 4096 bytes) fails the task with the command's words before anything is changed.
  - When the file's folder does not exist, the module makes it, owned by the running account and
    of mode C(0700), as C(install -d -m 0700) would. An existing folder is never changed; one that
    other accounts may write is refused by the command, and the task fails with its message.
author:
  - The service project's authors (!UNKNOWN)
requirements:
  - C(service-secret) on the host (the project's Debian package installs it as
    C(/usr/bin/service-secret)), run as root, since C(systemd-creds) reads the host key only as
    root.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Says what it would do and changes nothing. A secret for a reference the file does not hold
        yet is checked by the command only when it is stored.
  diff_mode:
    support: full
    details:
      - Shows whether the reference is added, replaced or removed, and never a byte of either
        secret.
  platform:
    platforms: posix
options:
  reference:
    description:
      - The reference, whole and with its scheme, as the service asks for it, for example
        C(encfile:github/token).
    type: str
    required: true
  secret:
    description:
      - The secret, one line of at most 4096 bytes, best taken from Ansible Vault.
      - Given exactly as it is; a YAML block scalar ends in a line end, which the command refuses,
        so use C(|-) or a quoted string.
      - Required when I(state=present).
    type: str
  file:
    description:
      - The fallback file. Its name is the credential's name, which C(systemd-creds) checks on
        every decryption, so the unit's C(LoadCredentialEncrypted=) must use the same name.
    type: path
    default: /etc/credstore.encrypted/service-fallback
  state:
    description:
      - C(present) stores the secret under I(reference); C(absent) removes the reference, and is
        C(ok) when the file does not hold it.
    type: str
    choices: [present, absent]
    default: present
  with_key:
    description:
      - The key C(systemd-creds) seals the file with when the module writes it (C(set) and
        C(remove) seal the whole file again).
      - Without it, C(systemd-creds)'s default, C(auto), applies.
    type: str
    choices: [auto, host, tpm2, host+tpm2]
  executable:
    description:
      - The path of C(service-secret) on the host.
      - Without it, C(service-secret) is looked up on the host's C(PATH), then in
        C(/usr/local/bin).
    type: path
notes:
  - A change of the file reaches the service at its next start; restart it with a handler.
seealso:
  - name: service-secret(1)
    description: The command's manual page, installed with it.
    link: https://www.freedesktop.org/software/systemd/man/systemd-creds.html
"""

EXAMPLES = r"""
- name: Store the service's token, from Ansible Vault
  service.credentials.service_secret:
    reference: encfile:github/token
    secret: "{{ vault_github_token }}"
  notify: Restart my-app

- name: Keep the secrets of another unit in a file of its own, sealed with the host key alone
  service.credentials.service_secret:
    reference: encfile:db/password
    secret: "{{ vault_db_password }}"
    file: /etc/credstore.encrypted/db-fallback
    with_key: host

- name: Remove a secret the service no longer reads
  service.credentials.service_secret:
    reference: encfile:old/token
    state: absent
"""

RETURN = r"""
action:
  description:
    - What the module did, or would do in check mode, with the reference.
    - One of C(added), C(replaced), C(removed) and C(unchanged).
  returned: success
  type: str
  sample: added
reference:
  description: The reference.
  returned: always
  type: str
  sample: encfile:github/token
file:
  description: The fallback file.
  returned: always
  type: str
  sample: /etc/credstore.encrypted/service-fallback
executable:
  description: The C(service-secret) that ran.
  returned: when it was found
  type: str
  sample: /usr/bin/service-secret
folder_created:
  description: Whether the module made the file's folder (or would, in check mode).
  returned: success
  type: bool
  sample: false
rc:
  description: The exit status of the C(service-secret) run that failed.
  returned: failure of the command
  type: int
  sample: 3
stderr:
  description: The standard error of the C(service-secret) run that failed; never the secret.
  returned: failure of the command
  type: str
  sample: "service-secret: set failed for encfile:github/token: ..."
cmd:
  description: The command line of the C(service-secret) run that failed; never the secret.
  returned: failure of the command
  type: list
  elements: str
  sample: [/usr/bin/service-secret, set, encfile:github/token, --file, /etc/credstore.encrypted/service-fallback]
"""

import errno
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native

# service-secret's exit statuses (service-secret(1)): 0 done, or for check --matches the same
# secret; 1 the reference is not there (also no file yet), the input was refused, or check
# --matches found another secret; 2 bad usage; 3 the file or the store cannot be used.
DONE = 0
NOT_THERE_OR_REFUSED = 1

FALLBACK_EXECUTABLE = "/usr/local/bin/service-secret"


class CommandFailed(Exception):
    """A service-secret run that ended in a way the module cannot go on from."""

    def __init__(self, argv, rc, stdout, stderr):
        super(CommandFailed, self).__init__(stderr)
        self.argv = argv
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr


def find_executable(module):
    given = module.params["executable"]
    if given:
        return given
    try:
        return module.get_bin_path("service-secret", required=False) or _fallback(module)
    except ValueError:
        return _fallback(module)


def _fallback(module):
    if os.path.isfile(FALLBACK_EXECUTABLE) and os.access(FALLBACK_EXECUTABLE, os.X_OK):
        return FALLBACK_EXECUTABLE
    module.fail_json(
        msg="service-secret is not installed on this host: it is not on PATH nor in "
        "/usr/local/bin; install the project's Debian package, or give its path as executable",
        reference=module.params["reference"],
        file=module.params["file"],
    )
    return None


def run(module, argv, secret=None):
    """Runs service-secret; the secret, if any, goes on its standard input alone."""
    try:
        if secret is None:
            return module.run_command(argv, handle_exceptions=False)
        # The line end is written here rather than by run_command, which writes no input at all
        # for an empty secret, and the command would then read the module's own standard input.
        return module.run_command(argv, data=secret + "\n", binary_data=True,
                                  handle_exceptions=False)
    except (OSError, IOError) as error:
        if error.errno == errno.EPIPE:
            # The command ended before it read the secret, so it stored nothing; its message went
            # with it. The same run without a secret cannot be risked (set would read an empty
            # one), so say what is known.
            raise CommandFailed(argv, None, "", "service-secret ended before it read the secret, "
                                "so nothing was changed; run service-secret %s by hand on this "
                                "host to see why" % " ".join(argv[1:]))
        raise CommandFailed(argv, None, "", "cannot run %s: %s" % (argv[0], to_native(error)))


def references_in(module, executable, path):
    """The references the file holds; none when there is no file yet."""
    argv = [executable, "list", "--file", path]
    rc, stdout, stderr = run(module, argv)
    if rc == DONE:
        return stdout.splitlines()
    if rc == NOT_THERE_OR_REFUSED:
        return []
    raise CommandFailed(argv, rc, stdout, stderr)


def holds_secret(module, executable, reference, path, secret):
    """Whether the file holds this secret under the reference, which it is known to hold."""
    argv = [executable, "check", reference, "--file", path, "--matches"]
    rc, stdout, stderr = run(module, argv, secret)
    if rc == DONE:
        return True
    # Exit 1 is also a refused input (empty, a line end inside, too long), which the command
    # explains on standard error; "does not match" says nothing there.
    if rc == NOT_THERE_OR_REFUSED and not stderr.strip():
        return False
    raise CommandFailed(argv, rc, stdout, stderr)


def key_option(module):
    with_key = module.params["with_key"]
    return ["--with-key=%s" % with_key] if with_key else []


def missing_folders(folder):
    """The folders from the first missing one down to the file's folder, top first."""
    missing = []
    while folder and not os.path.lexists(folder):
        missing.insert(0, folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return missing


def make_folders(folders):
    # Each made root's alone, whatever the umask, before any file goes in.
    for folder in folders:
        os.mkdir(folder, 0o700)
        os.chmod(folder, 0o700)


def remove_folders(folders):
    for folder in reversed(folders):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def describe(reference, path, action):
    """A diff of the reference alone: which way it changes, never a byte of a secret."""
    before = {"added": "absent", "replaced": "stored", "removed": "stored"}[action]
    after = {"added": "stored (added)", "replaced": "stored (replaced, the secret not shown)",
             "removed": "absent (removed)"}[action]
    return {
        "before_header": "%s (%s)" % (path, reference),
        "after_header": "%s (%s)" % (path, reference),
        "before": "%s: %s\n" % (reference, before),
        "after": "%s: %s\n" % (reference, after),
    }


def provision(module, executable):
    """Returns what changed: (action, folder_created)."""
    reference = module.params["reference"]
    path = module.params["file"]
    state = module.params["state"]
    secret = module.params["secret"]

    folders = missing_folders(os.path.dirname(os.path.abspath(path)))
    if folders:
        if state == "absent":
            return "unchanged", False
        if module.check_mode:
            return "added", True
        make_folders(folders)
        try:
            set_secret(module, executable, reference, path, secret)
        except CommandFailed:
            remove_folders(folders)
            raise
        return "added", True

    held = reference in references_in(module, executable, path)
    if state == "absent":
        if not held:
            return "unchanged", False
        if not module.check_mode:
            argv = [executable, "remove", reference, "--file", path] + key_option(module)
            rc, stdout, stderr = run(module, argv)
            # Exit 1: another writer removed it since the list, which is the state asked for.
            if rc == NOT_THERE_OR_REFUSED:
                return "unchanged", False
            if rc != DONE:
                raise CommandFailed(argv, rc, stdout, stderr)
        return "removed", False

    if held and holds_secret(module, executable, reference, path, secret):
        return "unchanged", False
    action = "replaced" if held else "added"
    if not module.check_mode:
        set_secret(module, executable, reference, path, secret)
    return action, False


def set_secret(module, executable, reference, path, secret):
    argv = [executable, "set", reference, "--file", path] + key_option(module)
    rc, stdout, stderr = run(module, argv, secret)
    if rc != DONE:
        raise CommandFailed(argv, rc, stdout, stderr)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            reference=dict(type="str", required=True),
            secret=dict(type="str", no_log=True),
            file=dict(type="path", default="/etc/credstore.encrypted/service-fallback"),
            state=dict(type="str", choices=["present", "absent"], default="present"),
            with_key=dict(type="str", choices=["auto", "host", "tpm2", "host+tpm2"],
                          no_log=False),
            executable=dict(type="path"),
        ),
        required_if=[("state", "present", ["secret"])],
        supports_check_mode=True,
    )
    reference = module.params["reference"]
    path = module.params["file"]
    executable = find_executable(module)
    result = dict(changed=False, reference=reference, file=path, executable=executable)
    try:
        action, folder_created = provision(module, executable)
    except CommandFailed as failure:
        message = failure.stderr.strip() or (
            "%s exited with status %s and said nothing" % (failure.argv[1], failure.rc))
        result.update(msg=message, rc=failure.rc, stdout=failure.stdout, stderr=failure.stderr,
                      cmd=failure.argv)
        module.fail_json(**result)
    except OSError as error:
        result.update(msg="cannot make the folder of %s: %s" % (path, to_native(error)))
        module.fail_json(**result)

    result.update(action=action, folder_created=folder_created, changed=action != "unchanged")
    if module._diff and result["changed"]:
        result["diff"] = describe(reference, path, action)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
