#!/usr/bin/python3
"""Runs the collection's playbook against three hosts over SSH, all on this machine.

Each host is an sshd of its own on a free port of 127.0.0.1, in a mount namespace of its own
(unshare --mount) where /etc is an overlay over the real one, /var/lib/systemd a folder of that
host alone (so systemd-creds makes it its own host key) and /run a tmpfs: each host has its own
fallback file and key, and the real /etc and /var/lib/systemd stay untouched. Ansible logs in with
a key made for the run, and takes every host's reference, file and secret from host_vars
encrypted with Ansible Vault.

Each host finds service-secret in another way the role and the module promise: host1 is given
its path (service_secret_executable, the build's command), host2 gets the Debian package the build
makes (service_secret_deb, copied over and installed with apt into overlays of the folders dpkg
writes, the control machine's copy hidden from it) and keeps its secret in a file of its own
(service_secret_file), and host3 finds a copy in /usr/local/bin with a PATH that lacks it.

Checked: changed on all three, then ok on all three, then a new secret for one host changes that
host alone; systemd-creds decrypt in each namespace gives that host's own entry and no other, and
one host's file does not decrypt on another; --check changes no byte of any file; --diff shows the
reference and the change; state: absent removes the entry; a host whose folder other accounts may
write fails with service-secret's own message while the two others succeed; and no 4-byte piece
of any secret is in Ansible's -vvv output, in ANSIBLE_LOG_PATH, in the command lines and
environments of the run's processes (under ansible-playbook and the hosts' sshd) while the plays
run, or in the sshd logs.

Prints "Skipped: " and why, which CTest reports as a skip, as a normal user, or where sshd,
unshare or an overlay mount cannot be had.

Usage: ansible_fleet_run.py SERVICE_SECRET COLLECTION_SOURCE WORK CPACK CPACK_CONFIG
"""

import base64
import glob
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading

SSHD = "/usr/sbin/sshd"
SYSTEMD_CREDS = "/usr/bin/systemd-creds"
PYTHON = "/usr/bin/python3"
HOSTS = ("host1", "host2", "host3")
FILE = "/etc/credstore.encrypted/service-fallback"
# host2 keeps its secret in a file of its own, named in its host_vars.
FILES = {"host1": FILE, "host2": "/etc/credstore.encrypted/db-fallback", "host3": FILE}
# The folders dpkg and apt write when host2 installs the package, each an overlay in its namespace.
DPKG_FOLDERS = ("/usr/bin", "/usr/share", "/var/lib/dpkg", "/var/cache", "/var/log")
# Where host3 finds the command: not on its PATH, which sshd sets to this.
HOST3_PATH = "/usr/bin:/bin"

# Fixed, so a run repeats; each 4-byte piece mixes letters, digits and punctuation that no other
# output here is made of, so a piece found is a piece leaked, not a chance match.
SECRETS = {
    "host1": "Qx7~Vb2^Lm9-Zr4!Tk8@Wn3%Hj6",
    "host2": "Pd5^Ks1~Yf8!Gc3@Nq6%Mr2-Jw9",
    "host3": "Bz4!Xh7@Rv1%Ce9~Ut5^Ly3-Fo8",
}
NEW_SECRETS = {
    "host1": "Wm2@Ea6!Ip4^Sd8~Ob1%Tg5-Ky7",
    "host2": "Hn9%Ur3-Cq7@Vj2!Lx6^Zf1~Ae4",
    "host3": "Gy8-Ot2%Ks6~Bw1^Dp9@Xi3!Nm5",
}
PROBE_SECRET = "Jc3^Rf7~Tm1!Vz5@Hq9%Lb2-We6"
ALL_SECRETS = list(SECRETS.values()) + list(NEW_SECRETS.values()) + [PROBE_SECRET]


def skip(why):
    print("Skipped: " + why)
    sys.exit(0)


def fail(why):
    # Never a secret: callers pass what they found, not the values.
    print("FAILED: " + why, file=sys.stderr)
    raise SystemExit(1)


def leaked_piece(text):
    """Whether text holds any 4-byte piece of any secret of the run."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    for secret in ALL_SECRETS:
        raw = secret.encode()
        for start in range(len(raw) - 3):
            if raw[start:start + 4] in data:
                return True
    return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Host:
    """One sshd in a mount namespace of its own."""

    def __init__(self, name, work):
        self.name = name
        self.root = os.path.join(work, name)
        self.process = None
        self.port = None
        self.log = os.path.join(self.root, "sshd.log")
        self.file = FILES[name]
        # Lines of the namespace's setup, before sshd starts, and of its sshd_config.
        self.setup = ""
        self.config = ""

    # The setup names the run's own folders through "$1", this host's folder, so that no path of
    # the checkout is ever read as shell text. The system folders are fixed names.
    def overlay(self, folder):
        """Makes folder an overlay over the real one in this host's namespace."""
        name = "overlay/" + folder.strip("/").replace("/", "_")
        os.makedirs(os.path.join(self.root, name + "-upper"), mode=0o755)
        os.makedirs(os.path.join(self.root, name + "-work"), mode=0o700)
        self.setup += ('mount -t overlay overlay -o '
                       '"lowerdir=%s,upperdir=$1/%s-upper,workdir=$1/%s-work" %s\n'
                       % (folder, name, name, folder))

    def hide(self, sibling):
        """Covers a folder beside this host's own with an empty tmpfs in its namespace."""
        self.setup += 'mount -t tmpfs -o mode=0700 tmpfs "$1/../%s"\n' % sibling

    def bind(self, own, folder):
        """Mounts a folder of this host's own on a system folder in its namespace."""
        self.setup += 'mount --bind "$1/%s" %s\n' % (own, folder)

    def start(self, authorized_keys):
        for folder in ("etc-upper", "etc-work", "systemd"):
            os.makedirs(os.path.join(self.root, folder), mode=0o700)
        os.chmod(os.path.join(self.root, "systemd"), 0o755)
        key = os.path.join(self.root, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                       stdout=subprocess.DEVNULL)
        # The namespace's /etc keeps its credstore folder from the real one only when there is
        # one; then a folder of this host's own covers it.
        setup = (
            'set -e\n'
            'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc\n'
            'if [ -e /etc/credstore.encrypted ]; then mkdir -p "$1/credstore" && chmod 0700 "$1/credstore" && '
            'mount --bind "$1/credstore" /etc/credstore.encrypted; fi\n'
            'mount --bind "$1/systemd" /var/lib/systemd\n'
            'mount -t tmpfs -o mode=0755 tmpfs /run\n'
            'mkdir -m 0755 /run/sshd\n' + self.setup +
            'exec "$2" -D -f "$1/sshd_config" -E "$1/sshd.log"\n')
        for _attempt in range(5):
            self.port = free_port()
            with open(os.path.join(self.root, "sshd_config"), "w") as config:
                config.write(
                    "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\n"
                    "AuthorizedKeysFile %s\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    # The run's folders may lie under /tmp or a shared home, which StrictModes
                    # refuses; the work folder itself is 0700.
                    "StrictModes no\nLogLevel DEBUG3\nSubsystem sftp internal-sftp\n%s"
                    % (self.port, sshd_quoted(key), sshd_quoted(authorized_keys), self.config))
            self.process = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", setup,
                 "setup", self.root, SSHD], stdin=subprocess.DEVNULL)
            if self._listening():
                return
            self.stop()
        fail("%s: sshd did not start; see %s" % (self.name, self.log))

    def _listening(self):
        # Waits for the listener or the process's end, whichever comes first.
        while self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                try:
                    self.process.wait(timeout=0.1)
                except subprocess.TimeoutExpired:
                    pass
        return False

    def host_key_line(self):
        with open(os.path.join(self.root, "host_key.pub")) as public:
            return "[127.0.0.1]:%d %s" % (self.port, public.read().strip())

    def run(self, argv, data=None):
        """Runs argv inside this host's namespace."""
        return subprocess.run(["nsenter", "--mount", "--target", str(self.process.pid), "--"] +
                              argv, input=data, capture_output=True)

    def file_bytes(self):
        done = self.run(["cat", self.file])
        return done.stdout if done.returncode == 0 else None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class ProcessWatch(threading.Thread):
    """Collects the command lines and environments of the run's processes while a play runs.

    The run's processes are those under the play's ansible-playbook and under the hosts' sshd,
    so that another copy of the suite, running at the same time with the same secrets, is not
    taken for this one.
    """

    def __init__(self, roots):
        super().__init__(daemon=True)
        self.roots = set(roots)
        self.seen = set()
        self.done = threading.Event()

    def add_root(self, pid):
        self.roots.add(pid)

    def ours(self):
        parents = {}
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/stat" % pid) as stat:
                        parents[int(pid)] = int(stat.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    pass
        for pid in parents:
            at = pid
            while at > 1:
                if at in self.roots:
                    yield pid
                    break
                at = parents.get(at, 0)

    def run(self):
        while not self.done.is_set():
            for pid in list(self.ours()):
                for part in ("cmdline", "environ"):
                    try:
                        with open("/proc/%d/%s" % (pid, part), "rb") as source:
                            self.seen.add(source.read())
                    except OSError:
                        pass
            self.done.wait(0.01)

    def stop(self):
        self.done.set()
        self.join()


class Fleet:
    def __init__(self, secret_exe, collection, work, cpack, cpack_config):
        self.secret_exe = secret_exe
        self.cpack = cpack
        self.cpack_config = cpack_config
        self.control = os.path.join(work, "control")
        self.work = work
        self.collections = os.path.join(work, "collections")
        self.inventory = os.path.join(work, "inventory")
        self.log_path = os.path.join(work, "ansible.log")
        self.vault_password = os.path.join(work, "vault-password")
        self.hosts = {name: Host(name, work) for name in HOSTS}
        self.outputs = []
        self.watched = set()
        self.plays = 0
        self.collection = collection

    def env(self):
        env = {key: value for key, value in os.environ.items() if not key.startswith("ANSIBLE_")}
        env.update({
            "HOME": os.path.join(self.work, "home"),
            "ANSIBLE_HOME": os.path.join(self.work, "home", ".ansible"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "home", "tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.work, "remote-tmp"),
            "ANSIBLE_COLLECTIONS_PATH": self.collections,
            "ANSIBLE_LOG_PATH": self.log_path,
            "ANSIBLE_VAULT_PASSWORD_FILE": self.vault_password,
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "1",
            # One connection per command: nothing is left running after the play, and no control
            # socket path grows past its limit in a deep build folder.
            "ANSIBLE_SSH_ARGS": "-o ControlMaster=no -o ControlPath=none",
        })
        return env

    def prepare(self):
        os.makedirs(os.path.join(self.work, "home", "tmp"), mode=0o700)
        os.makedirs(os.path.join(self.work, "remote-tmp"), mode=0o700)
        client_key = os.path.join(self.work, "client_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key],
                       check=True, stdout=subprocess.DEVNULL)
        authorized = os.path.join(self.work, "authorized_keys")
        shutil.copy(client_key + ".pub", authorized)
        os.chmod(authorized, 0o600)

        # The package, built as an operator builds it, on the control machine alone: host2 sees
        # an empty folder where it lies, so only the role's copy can bring it there.
        os.makedirs(self.control, mode=0o700)
        self.checked([self.cpack, "-G", "DEB", "--config", self.cpack_config, "-B", self.control],
                     "cpack -G DEB")
        debs = glob.glob(os.path.join(self.control, "service-secret_*.deb"))
        if len(debs) != 1:
            fail("cpack made %d packages of service-secret, not one" % len(debs))
        self.deb = debs[0]
        host2 = self.hosts["host2"]
        for folder in DPKG_FOLDERS:
            host2.overlay(folder)
        host2.hide(os.path.basename(self.control))
        host3 = self.hosts["host3"]
        local_bin = os.path.join(host3.root, "local-bin")
        os.makedirs(local_bin, mode=0o755)
        shutil.copy(self.secret_exe, os.path.join(local_bin, "service-secret"))
        host3.bind("local-bin", "/usr/local/bin")
        host3.config = "SetEnv PATH=%s\n" % HOST3_PATH

        for host in self.hosts.values():
            host.start(authorized)
        known_hosts = os.path.join(self.work, "known_hosts")
        with open(known_hosts, "w") as known:
            for host in self.hosts.values():
                known.write(host.host_key_line() + "\n")

        # The collection, built and installed as an operator does.
        built = os.path.join(self.work, "built")
        self.checked(["ansible-galaxy", "collection", "build", self.collection, "--output-path",
                      built], "ansible-galaxy collection build")
        tarball = os.path.join(built, "service-credentials-0.2.0.tar.gz")
        self.checked(["ansible-galaxy", "collection", "install", tarball, "-p", self.collections],
                     "ansible-galaxy collection install")

        with open(self.vault_password, "w") as password:
            password.write("fleet-run-vault-password\n")
        os.chmod(self.vault_password, 0o600)
        os.makedirs(os.path.join(self.inventory, "group_vars"))
        os.makedirs(os.path.join(self.inventory, "host_vars"))

        def quoted(path):
            return "'" + path.replace("'", "'\\''") + "'"
        with open(os.path.join(self.inventory, "hosts.yml"), "w") as hosts:
            hosts.write("all:\n  hosts:\n")
            for host in self.hosts.values():
                hosts.write("    %s:\n      ansible_host: 127.0.0.1\n      ansible_port: %d\n"
                            % (host.name, host.port))
        group_vars = {
            "ansible_user": "root",
            "ansible_python_interpreter": PYTHON,
            "ansible_ssh_private_key_file": client_key,
            "ansible_ssh_common_args": "-o IdentitiesOnly=yes -o StrictHostKeyChecking=yes "
                                       "-o " + quoted("UserKnownHostsFile=" + sshd_quoted(known_hosts)),
            "service_secret_executable": self.secret_exe,
        }
        with open(os.path.join(self.inventory, "group_vars", "all.yml"), "w") as out:
            for key, value in group_vars.items():
                out.write("%s: %s\n" % (key, yaml_string(value)))
        # Beside the group's executable: host2 installs the package and finds the command on
        # PATH, host3 finds it in /usr/local/bin; host2 names its own file.
        self.own_vars = {
            "host1": {},
            "host2": {"service_secret_executable": "", "service_secret_deb": self.deb,
                      "service_secret_file": FILES["host2"]},
            "host3": {"service_secret_executable": ""},
        }
        for name in HOSTS:
            self.host_vars(name, SECRETS[name])

    def host_vars(self, name, secret, state="present"):
        """Writes the host's variables, encrypted with Ansible Vault as an operator keeps them."""
        path = os.path.join(self.inventory, "host_vars", name + ".yml")
        with open(path, "w") as out:
            os.fchmod(out.fileno(), 0o600)
            out.write("service_secret_reference: %s\nservice_secret_value: %s\n"
                      "service_secret_state: %s\n"
                      % (yaml_string("encfile:%s/token" % name), yaml_string(secret), state))
            for key, value in self.own_vars[name].items():
                out.write("%s: %s\n" % (key, yaml_string(value)))
        self.checked(["ansible-vault", "encrypt", path], "ansible-vault encrypt")

    def checked(self, argv, what):
        done = subprocess.run(argv, env=self.env(), capture_output=True, cwd=self.work)
        self.outputs.append(done.stdout + done.stderr)
        if done.returncode != 0:
            text = (done.stdout + done.stderr).decode(errors="replace")
            fail("%s exited with %d:\n%s" % (what, done.returncode,
                                            "(output withheld: it holds a piece of a secret)"
                                            if leaked_piece(text) else text))
        return done

    def play(self, what, expected, *options, status=0):
        """Runs the collection's playbook; expected maps each host to (changed, failed)."""
        watch = ProcessWatch(host.process.pid for host in self.hosts.values())
        # The control machine runs the play in a namespace of its own, with the folders a host
        # writes covered as on a host, so that a play that ran on it instead of over SSH (a
        # connection: local) writes no real credential, host key or package, and fails below.
        self.plays += 1
        controller = os.path.join(self.work, "controller-%d" % self.plays)
        setup = 'set -e\nmount --bind "$1/systemd" /var/lib/systemd\n'
        for folder in ("/etc",) + DPKG_FOLDERS:
            name = folder.strip("/").replace("/", "_")
            for part in ("-upper", "-work"):
                os.makedirs(os.path.join(controller, name + part), mode=0o700)
            setup += ('mount -t overlay overlay -o '
                      '"lowerdir=%s,upperdir=$1/%s-upper,workdir=$1/%s-work" %s\n'
                      % (folder, name, name, folder))
        os.makedirs(os.path.join(controller, "systemd"), mode=0o755)
        playbook = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             setup + 'shift\nexec "$@"\n', "controller", controller,
             "ansible-playbook", "-vvv", "-i", os.path.join(self.inventory, "hosts.yml"),
             "service.credentials.provision"] + list(options),
            env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work)
        watch.add_root(playbook.pid)
        watch.start()
        try:
            stdout, stderr = playbook.communicate()
        finally:
            watch.stop()
        done = subprocess.CompletedProcess(playbook.args, playbook.returncode, stdout, stderr)
        self.watched |= watch.seen
        output = (done.stdout + done.stderr).decode(errors="replace")
        self.outputs.append(done.stdout + done.stderr)
        if leaked_piece(output):
            fail("%s: Ansible's output holds a piece of a secret" % what)
        if done.returncode != status:
            fail("%s: ansible-playbook exited with %d, not %d:\n%s"
                 % (what, done.returncode, status, output))
        for name, (changed, failed) in expected.items():
            recap = [line for line in output.splitlines()
                     if line.startswith(name + " ") and "unreachable=" in line]
            want = "changed=%d " % changed
            if len(recap) != 1 or want not in recap[0] or ("failed=%d " % failed) not in recap[0]:
                fail("%s: %s's recap is not %s failed=%d:\n%s" % (what, name, want, failed,
                                                                    output))
        return output

    def decrypted(self, host, path=None):
        path = path or host.file
        done = host.run([SYSTEMD_CREDS, "decrypt", "--name=" + os.path.basename(path), path, "-"])
        return done.returncode, done.stdout

    def expect_entries(self, what, entries):
        """Each host's file decrypts, in its own namespace, to exactly its entries."""
        for name, secret in entries.items():
            host = self.hosts[name]
            if host.file != FILE and host.run(["test", "-e", FILE]).returncode == 0:
                fail("%s: %s has a file at %s, not only its own %s" % (what, name, FILE, host.file))
            rc, text = self.decrypted(host)
            want = b"service-fallback-file 1\n"
            if secret is not None:
                want += ("encfile:%s/token\t" % name).encode() + \
                    base64.b64encode(secret.encode()) + b"\n"
            if rc != 0 or text != want:
                fail("%s: %s's file does not decrypt to exactly its own entry (status %d)"
                     % (what, name, rc))

    def digests(self):
        return {name: hashlib.sha256(host.file_bytes() or b"").hexdigest()
                for name, host in self.hosts.items()}

    def expect_executables(self, output):
        """Each host ran the service-secret it was meant to find."""
        host2 = self.hosts["host2"]
        version = host2.run(["/usr/bin/service-secret", "--version"])
        if version.returncode != 0 or not version.stdout.startswith(b"service-secret "):
            fail("the package did not install /usr/bin/service-secret on host2")
        for found in ('"executable": "%s"' % self.secret_exe,
                      '"executable": "/usr/bin/service-secret"',
                      '"executable": "/usr/local/bin/service-secret"'):
            if found not in output:
                fail("no host ran service-secret as %s:\n%s" % (found, output))
        # host3's login PATH must lack /usr/local/bin, or its run shows the PATH lookup instead.
        ssh = subprocess.run(
            ["ssh", "-i", os.path.join(self.work, "client_key"), "-o", "IdentitiesOnly=yes",
             "-o", "StrictHostKeyChecking=yes", "-o",
             "UserKnownHostsFile=" + sshd_quoted(os.path.join(self.work, "known_hosts")),
             "-p", str(self.hosts["host3"].port), "root@127.0.0.1", 'printf "%s" "$PATH"'],
            capture_output=True, stdin=subprocess.DEVNULL)
        if ssh.returncode != 0 or b"/usr/local/bin" in ssh.stdout.split(b":"):
            fail("host3's PATH over ssh holds /usr/local/bin or cannot be read: %r"
                 % ssh.stdout.decode(errors="replace"))

    def scenario(self):
        all_changed = {name: (1, 0) for name in HOSTS}
        all_ok = {name: (0, 0) for name in HOSTS}
        # host2's package: copied and installed on the first run, ok on every later one.
        output = self.play("first run", dict(all_changed, host2=(3, 0)))
        self.expect_executables(output)
        self.expect_entries("first run", SECRETS)
        self.play("second run", all_ok)
        # From here on host2 has the command, as the hosts of an inventory without
        # service_secret_deb do (and apt's run on each play would cost seconds).
        del self.own_vars["host2"]["service_secret_deb"]

        # A new secret for one host changes that host alone, which now finds the command the
        # package installed on its PATH.
        self.host_vars("host2", NEW_SECRETS["host2"])
        self.play("new secret for host2", {"host1": (0, 0), "host2": (1, 0), "host3": (0, 0)})
        current = dict(SECRETS, host2=NEW_SECRETS["host2"])
        self.expect_entries("new secret for host2", current)

        # One host's file does not decrypt on another: each host key is its own.
        cross = os.path.join(self.work, "cross")
        os.makedirs(cross, mode=0o700)
        with open(os.path.join(cross, "service-fallback"), "wb") as copy:
            copy.write(self.hosts["host1"].file_bytes())
        for name in ("host2", "host3"):
            rc, text = self.decrypted(self.hosts[name], os.path.join(cross, "service-fallback"))
            if rc == 0 or text:
                fail("host1's file decrypts on %s" % name)
        rc, _ = self.decrypted(self.hosts["host1"], os.path.join(cross, "service-fallback"))
        if rc != 0:
            fail("host1's own file, copied, does not decrypt on host1 (status %d)" % rc)

        # --check: reported as a change, and not one byte of any file changes.
        self.host_vars("host1", NEW_SECRETS["host1"])
        before = self.digests()
        self.play("--check", {"host1": (1, 0), "host2": (0, 0), "host3": (0, 0)}, "--check")
        if self.digests() != before:
            fail("--check changed a file")
        self.expect_entries("--check", current)

        # --diff: the reference and the change, never the secret (play() checks every piece).
        output = self.play("--diff", {"host1": (1, 0), "host2": (0, 0), "host3": (0, 0)},
                           "--diff")
        if "encfile:host1/token: stored (replaced" not in output:
            fail("--diff does not show host1's reference replaced:\n" + output)
        current["host1"] = NEW_SECRETS["host1"]
        self.expect_entries("--diff", current)

        # state: absent removes the entry, and is ok once it is gone.
        self.host_vars("host3", SECRETS["host3"], state="absent")
        self.play("state: absent", {"host1": (0, 0), "host2": (0, 0), "host3": (1, 0)})
        current["host3"] = None
        self.expect_entries("state: absent", current)
        self.play("state: absent again", all_ok)

        # host3's folder may be written by its group: host3 fails with service-secret's own
        # message, and the two others go on and store their new secrets.
        done = self.hosts["host3"].run(["chmod", "0770", os.path.dirname(self.hosts["host3"].file)])
        if done.returncode != 0:
            fail("cannot open host3's folder to its group")
        self.host_vars("host3", NEW_SECRETS["host3"])
        self.host_vars("host1", PROBE_SECRET)
        self.host_vars("host2", SECRETS["host2"])
        output = self.play("group-writable folder on host3",
                           {"host1": (1, 0), "host2": (1, 0), "host3": (0, 1)}, status=2)
        failed = [line for line in output.splitlines() if line.startswith("fatal: [host3]")]
        # The module's first step, list, meets the folder check already; its message names the
        # folder and the remedy, and ends with the store's code.
        if not failed or not re.search(
                r"service-secret: \w+ failed for [^\n]*the folder /etc/credstore\.encrypted "
                r"[^\n]*install -d -m 0700 /etc/credstore\.encrypted \[\w+\]", output) \
                or '"rc": 3' not in output:
            fail("host3 does not fail with service-secret's own message and status:\n" + output)
        current.update(host1=PROBE_SECRET, host2=SECRETS["host2"])
        self.expect_entries("group-writable folder on host3", current)

    def leaks(self):
        if os.path.exists(self.log_path):
            with open(self.log_path, "rb") as log:
                if leaked_piece(log.read()):
                    fail("ANSIBLE_LOG_PATH holds a piece of a secret")
        else:
            fail("Ansible wrote no log to ANSIBLE_LOG_PATH")
        for seen in self.watched:
            if leaked_piece(seen):
                fail("a process's command line or environment held a piece of a secret")
        for host in self.hosts.values():
            with open(host.log, "rb") as log:
                text = log.read()
            if not text or leaked_piece(text):
                fail("%s's sshd log is empty or holds a piece of a secret" % host.name)

    def stop(self):
        for host in self.hosts.values():
            host.stop()


def sshd_quoted(path):
    """A path as one argument of an ssh or sshd option, which splits at spaces outside quotes."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def yaml_string(value):
    return "'" + value.replace("'", "''") + "'"


def snapshot():
    """What the test must leave as it found: the real folders it covers in the namespaces."""
    state = {"credstore": os.path.lexists("/etc/credstore.encrypted"),
             "command": os.path.lexists("/usr/bin/service-secret")}
    with open("/var/lib/dpkg/status", "rb") as status:
        state["dpkg"] = hashlib.sha256(status.read()).hexdigest()
    for root, folders, files in os.walk("/var/lib/systemd"):
        folders.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as source:
                    state[path] = hashlib.sha256(source.read()).hexdigest()
            except OSError:
                state[path] = None
    return state


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    secret_exe, collection, work, cpack, cpack_config = sys.argv[1:]
    secret_exe = os.path.abspath(secret_exe)
    if os.geteuid() != 0:
        skip("the hosts' sshd, their mount namespaces and systemd-creds's host key need root")
    for tool in (SSHD, "unshare", "nsenter", "ssh", "ssh-keygen", "ansible-playbook",
                 "ansible-galaxy", "ansible-vault", SYSTEMD_CREDS, PYTHON):
        if not shutil.which(tool):
            skip("%s is not installed (scripts/install-packages.sh openssh-server ansible-core "
                 "installs the tools)" % tool)
    if subprocess.run([PYTHON, "-c", "import apt"], capture_output=True).returncode != 0:
        skip("python3-apt is not installed, which ansible.builtin.apt needs on host2 to install "
             "the package (scripts/install-packages.sh python3-apt)")
    for folder in DPKG_FOLDERS:
        if os.path.realpath(work).startswith(folder + "/"):
            skip("the work folder %s lies in %s, which host2's namespace covers with an overlay"
                 % (work, folder))
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs tmpfs /mnt"], capture_output=True)
    if probe.returncode != 0:
        skip("unshare --mount cannot make a mount namespace here: %s"
             % probe.stderr.decode(errors="replace").strip())

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o700)
    before = snapshot()
    fleet = Fleet(secret_exe, collection, work, cpack, cpack_config)
    try:
        fleet.prepare()
        fleet.scenario()
    finally:
        fleet.stop()
    fleet.leaks()
    for output in fleet.outputs:
        if leaked_piece(output):
            fail("the output of a tool of the run holds a piece of a secret")
    if snapshot() != before:
        fail("the real /etc/credstore.encrypted or /var/lib/systemd changed")
    shutil.rmtree(work)
    print("three hosts over SSH: changed, ok, one host changed, --check, --diff, absent, "
          "one host refused; no piece of a secret anywhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
