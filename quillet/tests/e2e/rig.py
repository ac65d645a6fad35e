"""Test rig for quillet's end-to-end runs: a private Xvfb, a private GnuPG
home with a real gpg-agent, a real `pass` store, and quillet itself.

The rig makes itself a child subreaper, so the daemons that xclip, wl-copy
and gpg-agent leave behind become its children; `close` kills and reaps
every one of them, since PID 1 here does not reap orphans.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
DEVNULL = subprocess.DEVNULL


def _become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


class Rig:
    def __init__(self, quillet, close_helper=None):
        _become_subreaper()
        self.quillet = quillet
        self.close_helper = close_helper
        self.dir = tempfile.mkdtemp(prefix="qe", dir="/tmp")
        self.gnupghome = os.path.join(self.dir, "g")
        self.home = os.path.join(self.dir, "h")
        self.runtime = os.path.join(self.dir, "r")
        self.store = os.path.join(self.home, ".password-store")
        for d in (self.gnupghome, self.home, self.runtime):
            os.mkdir(d, 0o700)
        self.xvfb = None
        self.display = None
        self.fingerprint = None

    # -- X server ---------------------------------------------------------
    def start_x(self):
        # -noreset: by default the server resets whenever its last client
        # disconnects, and a client connecting during the reset is dropped.
        # The short-lived xdotool probes are often that last client.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24",
             "-nolisten", "tcp", "-noreset", "+extension", "XTEST"],
            pass_fds=(write_end,), stdout=DEVNULL, stderr=DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "GNUPGHOME": self.gnupghome,
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "QUILLET_LOG"):
            if name in os.environ:
                env[name] = os.environ[name]
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def x(self, *args, timeout=10, check=True):
        return subprocess.run(list(args), env=self.base_env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=check, text=True)

    def find_window(self, name, timeout=10.0):
        """The id of the visible window named exactly `name`, waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False)
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.05)
        return None

    def window_names(self):
        """The names of all mapped windows, for failure reports."""
        found = self.x("xdotool", "search", "--onlyvisible", "--name", "", check=False)
        names = []
        for window in found.stdout.split():
            named = self.x("xdotool", "getwindowname", window, check=False)
            names.append(named.stdout.strip())
        return names

    def window_visible(self, name):
        found = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return bool(found.stdout.split())

    def type(self, text):
        self.x("xdotool", "type", "--delay", "15", text)

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "15", *keys)

    def close_window(self, window):
        self.x(self.close_helper, window)

    def selection(self, which):
        """The text of a selection, "" when empty or unowned."""
        out = self.x("xclip", "-o", "-selection", which, check=False, timeout=5)
        return out.stdout if out.returncode == 0 else ""

    def wait_selection(self, which, want, timeout=30.0):
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            got = self.selection(which)
            if got == want:
                return got
            time.sleep(0.05)
        return got

    # -- GnuPG and the store -------------------------------------------
    def gpg(self, *args, stdin=None):
        return subprocess.run(["gpg", "--batch", "--quiet", *args], env=self.base_env(), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)

    def make_key(self, uid="quillet test <test@quillet.invalid>"):
        self.gpg("--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "never")
        listing = self.gpg("--with-colons", "--list-keys", uid).stdout.decode()
        fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.gpg("--passphrase", "", "--quick-add-key", fingerprint, "cv25519", "encr", "never")
        return fingerprint

    def pass_cmd(self, *args, stdin=None):
        env = self.base_env()
        env["PASSWORD_STORE_DIR"] = self.store
        return subprocess.run(["pass", *args], env=env, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)

    def make_store(self, entries):
        """A real store: `pass init` with a fresh key, then every entry."""
        self.fingerprint = self.make_key()
        self.pass_cmd("init", self.fingerprint)
        for name, text in entries.items():
            self.pass_cmd("insert", "-m", name, stdin=text.encode())

    # -- quillet ------------------------------------------------------------
    def start_quillet(self, *args, env=None, path_prefix=None):
        full = self.base_env()
        # No renderer setting: quillet's own start without GL is what runs.
        full.update({"GDK_BACKEND": "x11", "GTK_A11Y": "none",
                     "NO_AT_BRIDGE": "1", "PASSWORD_STORE_DIR": self.store})
        if env:
            for name, value in env.items():
                if value is None:
                    full.pop(name, None)
                else:
                    full[name] = value
        if path_prefix:
            full["PATH"] = path_prefix + ":" + full["PATH"]
        return subprocess.Popen([self.quillet, *args], env=full, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    # -- teardown ---------------------------------------------------------
    def close(self):
        if os.path.isdir(self.gnupghome):
            subprocess.run(["gpgconf", "--kill", "all"], env=self.base_env(), stdout=DEVNULL, stderr=DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        # Whatever is left (selection servers, agents) is ours to end.
        deadline = time.monotonic() + 5
        while True:
            kids = _children_of(os.getpid())
            if not kids:
                break
            for kid in kids:
                try:
                    os.kill(kid, signal.SIGTERM if time.monotonic() < deadline else signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                while os.waitpid(-1, os.WNOHANG)[0] != 0:
                    pass
            except ChildProcessError:
                pass
            time.sleep(0.02)
        shutil.rmtree(self.dir, ignore_errors=True)
