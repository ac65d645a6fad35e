#!/usr/bin/env python3
"""quillet end to end in a Hyprland session played by the compositor double
(a process of its own, so the peer checks see another process): a real
`pass` store, a real gpg-agent and the real GTK picker (on Xvfb), and the
double recording what the virtual keyboard sends.

Usage: wayland_e2e.py QUILLET DOUBLE_SERVER CASE
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from rig import Rig  # noqa: E402

PASSWORD = "Wo rk-pa$$ \"1\""
ENTRIES = {
    "mail/work": PASSWORD + "\nuser: alice\n",
    "bank": "bank-pass\n",
}
SIGNATURE = "e2e_sig-1"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Double:
    def __init__(self, server, rig, window_class, title=None):
        self.process = subprocess.Popen([server, rig.runtime, SIGNATURE, window_class]
                                        + ([title] if title is not None else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.wayland = json.loads(self.process.stdout.readline())["wayland"]

    def records(self):
        out, _ = self.process.communicate(timeout=20)
        return json.loads(out)


UNVERIFIED = "The delivery attempt is unverified and may have copied or partly typed the password."


def run_quillet(rig, double, *args, path_prefix=None, error_window=False, query="mail wo", extra_env=None):
    env = {"XDG_SESSION_TYPE": "wayland", "HYPRLAND_INSTANCE_SIGNATURE": SIGNATURE,
           "WAYLAND_DISPLAY": double.wayland, "XDG_RUNTIME_DIR": rig.runtime, **(extra_env or {})}
    process = rig.start_quillet(*args, env=env, path_prefix=path_prefix)
    if rig.find_window("Pass picker") is None:
        process.kill()
        _, err = process.communicate(timeout=20)
        raise Failure("the picker window did not appear; stderr:\n" + err)
    time.sleep(0.3)
    if query:
        rig.type(query)
    rig.key("Return")
    if error_window:
        dialog = rig.find_window("quillet", timeout=30)
        if dialog is None:
            process.kill()
            _, err = process.communicate(timeout=20)
            raise Failure("no error window; stderr:\n" + err)
        rig.close_window(dialog)
    try:
        _, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate(timeout=20)
        raise Failure("quillet did not finish; stderr:\n" + err)
    return process.returncode, err


def case_hyprland_typing(rig, server):
    rig.make_store(ENTRIES)
    double = Double(server, rig, "firefox")
    status, err = run_quillet(rig, double)
    records = double.records()
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(records["typed"] == PASSWORD, f"typed {records['typed']!r}")
    check(records["keys_down"] == [], "no key left pressed")
    # Capture (4 requests), re-capture (4), one check before typing and one
    # per character, each asking for the active window, the session lock and
    # the layer surfaces.
    capture = ["j/devices", "j/activewindow", "j/layers", "j/locked"]
    check_focus = ["j/activewindow", "j/locked", "j/layers"]
    check(records["ipc"] == capture * 2 + check_focus * (1 + len(PASSWORD)), f"requests {records['ipc']}")


def case_hyprland_paste(rig, server):
    rig.make_store(ENTRIES)
    bin_dir = os.path.join(rig.dir, "bin")
    os.mkdir(bin_dir)
    log = os.path.join(rig.dir, "wl-copy.log")
    held = os.path.join(rig.dir, "held")
    # The double has no clipboard of its own: these stand-ins keep what the
    # clipboard holds, so that the expiry can read it back.
    with open(os.path.join(bin_dir, "wl-copy"), "w") as tool:
        tool.write("#!/bin/sh\n"
                   "data=$(cat)\n"
                   f"printf '%s [%s]\\n' \"$*\" \"$data\" >>{log}\n"
                   f"case \"$*\" in *--clear*) rm -f {held} ;; *) printf '%s' \"$data\" >{held} ;; esac\n")
    with open(os.path.join(bin_dir, "wl-paste"), "w") as tool:
        tool.write(f"#!/bin/sh\nexec cat {held}\n")
    for name in ("wl-copy", "wl-paste"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    double = Double(server, rig, "kitty")
    status, err = run_quillet(rig, double, "--paste=2", path_prefix=bin_dir)
    records = double.records()
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    key = "zwp_virtual_keyboard_v1.key(0,{},{})"
    keys = [r for r in records["requests"] if r.startswith("zwp_virtual_keyboard_v1.key")]
    check(keys == [key.format(29, 1), key.format(42, 1), key.format(47, 1), key.format(47, 0),
                   key.format(42, 0), key.format(29, 0)], f"chord {keys}")
    with open(log) as f:
        calls = f.read().splitlines()
    check(calls and calls[0].endswith(f"[{PASSWORD}]"), f"wl-copy calls {calls}")
    # The copy stays for the paste delay (the application may read it late),
    # then the expiry finds it still there and clears it.
    check(any(c.startswith("--clear") for c in calls[1:]), f"clipboard cleared after the paste delay: {calls}")


def case_hyprland_autotype(rig, server):
    rig.make_store(ENTRIES)
    double = Double(server, rig, "firefox")
    status, err = run_quillet(rig, double, "--autotype")
    records = double.records()
    check(status == 0 and err == "", f"status {status}, stderr {err!r}")
    check(records["typed"] == "alice\t" + PASSWORD, f"typed {records['typed']!r}")
    check(records["keys_down"] == [], "no key left pressed")
    # Capture and re-capture (4 each); the login and the password each one
    # check before typing and one per character; one check before Tab. Every
    # check asks for the active window, the session lock and the layer
    # surfaces, as typing does.
    capture = ["j/devices", "j/activewindow", "j/layers", "j/locked"]
    check_focus = ["j/activewindow", "j/locked", "j/layers"]
    checks = (1 + len("alice")) + 1 + (1 + len(PASSWORD))
    check(records["ipc"] == capture * 2 + check_focus * checks, f"requests {records['ipc']}")


def case_hyprland_autotype_paste(rig, server):
    rig.make_store(ENTRIES)
    bin_dir = os.path.join(rig.dir, "bin")
    os.mkdir(bin_dir)
    log = os.path.join(rig.dir, "wl-copy.log")
    # wl-copy records and ends at once: a single-use copy then counts as
    # read. wl-paste reports a selection whenever it is asked.
    with open(os.path.join(bin_dir, "wl-copy"), "w") as tool:
        tool.write("#!/bin/sh\n"
                   f"printf '%s [%s]\\n' \"$*\" \"$(cat)\" >>{log}\n")
    with open(os.path.join(bin_dir, "wl-paste"), "w") as tool:
        tool.write("#!/bin/sh\nexit 0\n")
    for name in ("wl-copy", "wl-paste"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    double = Double(server, rig, "firefox")
    status, err = run_quillet(rig, double, "--paste", "--autotype", path_prefix=bin_dir, error_window=True)
    records = double.records()
    # The login's read cannot be told from a clipboard manager's, so the
    # login is pasted alone and the outcome is unverified.
    check(status == 0 and err == f"quillet: {UNVERIFIED}\n", f"status {status}, stderr {err!r}")
    key = "zwp_virtual_keyboard_v1.key(0,{},{})"
    chord = [key.format(29, 1), key.format(47, 1), key.format(47, 0), key.format(29, 0)]
    keys = [r for r in records["requests"] if r.startswith("zwp_virtual_keyboard_v1.key")]
    check(keys == chord, f"keys {keys}")
    with open(log) as f:
        calls = f.read().splitlines()
    # The clipboard is emptied and the login offered once; the password is
    # never copied.
    check(calls == ["--clear []", "--foreground --paste-once -n [alice]"], f"wl-copy calls {calls}")


def case_hyprland_window_match(rig, server):
    """Enter at once, with no query: the entry that the active window names
    is the first row, selected, and is what gets typed."""
    entries = dict(ENTRIES)
    entries["web/github.com/alice"] = "gh-pass\n"
    entries["ssh/db1"] = "db1-pass\n"
    rig.make_store(entries)
    for window_class, title, typed in (("firefox", "Sign in to GitHub \u00b7 GitHub \u2014 Mozilla Firefox", "gh-pass"),
                                       ("foot", "alice@db1: ~", "db1-pass")):
        double = Double(server, rig, window_class, title)
        status, err = run_quillet(rig, double, query="")
        records = double.records()
        check(status == 0 and err == "", f"status {status}, stderr {err!r}")
        check(records["typed"] == typed, f"{title}: typed {records['typed']!r}")


def case_hyprland_recent(rig, server):
    """--recent (or QUILLET_RECENT=1): the last run's pick comes first on an
    empty query; the record is private, holds no name, survives damage; without
    the option nothing is read or written."""
    rig.make_store(ENTRIES)
    state = os.path.join(rig.dir, "state")
    env = {"XDG_STATE_HOME": state}
    record = os.path.join(state, "quillet", "recent-picks")

    def pick(*args, query="", extra=None):
        double = Double(server, rig, "kitty", "zsh")
        status, err = run_quillet(rig, double, *args, query=query, extra_env={**env, **(extra or {})})
        return status, err, double.records()["typed"]

    status, err, typed = pick("--recent", query="mail wo")
    check(status == 0 and err == "" and typed == PASSWORD, f"first pick: {status} {err!r} {typed!r}")
    check(os.stat(record).st_mode & 0o777 == 0o600, "record mode 0600")
    check(os.stat(os.path.dirname(record)).st_mode & 0o777 == 0o700, "directory mode 0700")
    with open(record, "rb") as f:
        data = f.read()
    check(b"mail" not in data and b"work" not in data, f"no entry name in the record: {data!r}")

    status, err, typed = pick(extra={"QUILLET_RECENT": "1"})
    check(typed == PASSWORD, f"the recent pick first on an empty query: {typed!r}")
    status, err, typed = pick()
    check(typed == "bank-pass", f"without --recent, by name: {typed!r}")

    # Damaged: ignored with a warning, then written anew.
    with open(record, "r+b") as f:
        f.truncate(len(data) // 2)
    status, err, typed = pick("--recent")
    check(status == 0 and "ignoring the record of recent picks" in err, f"warning: {err!r}")
    check(typed == "bank-pass", f"a damaged record ranks nothing: {typed!r}")
    status, err, typed = pick("--recent")
    check(err == "" and typed == "bank-pass", f"the record was written anew: {err!r} {typed!r}")

    # Without the option the record is neither read nor written.
    before = (os.stat(record).st_mtime_ns, open(record, "rb").read())
    pick(query="mail wo")
    check((os.stat(record).st_mtime_ns, open(record, "rb").read()) == before, "untouched without --recent")

    status = subprocess.run([rig.quillet, "--forget"], env={**os.environ, **env}, capture_output=True,
                            text=True, timeout=30)
    check(status.returncode == 0 and not os.path.exists(record), f"--forget: {status.stderr!r}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    quillet, server, case, close_helper = sys.argv[1:5]
    rig = Rig(quillet, close_helper)
    try:
        rig.start_x()
        CASES[case](rig, server)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        rig.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
