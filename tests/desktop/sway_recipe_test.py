#!/usr/bin/env python3
"""The Sway recipe of docs/key-bindings.md in a real headless Sway.

The recipe's lines go into a Sway configuration as they stand (after a
`set $mod` that a user's configuration has anyway). Sway must accept the file
(`sway --validate`); then each binding's command is run the way the binding
runs it, through Sway's `exec` (swaymsg), and quillet's window must appear
floating in get_tree. A control run without the recipe's `for_window` rule
shows the picker tiled, so the floating comes from the rule.

This headless Sway has no keyboard on its seat, so quillet cannot verify the
session for typing and the plain `quillet` binding shows quillet's error
window; the `--clipboard` binding shows the picker. Both windows carry the application id the rule names.

The recipe's keys must be free in Sway's own default configuration
(/etc/sway/config, read with its variables): pasted into a configuration
made from it, they must not take a key of a default binding.

Sway refuses to run as root: it runs as nobody (as quillet/tests/wayland's
rig does), with quillet copied into its private directory. The test is a
child subreaper, so the quillet processes that Sway's exec leaves to PID 1
come back to it and are reaped.

Usage: sway_recipe_test.py QUILLET KEY_BINDINGS_MD
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
NOBODY = 65534
APP_ID = "io.quillet.Picker"


class Failure(Exception):
    pass


def sway_recipe(markdown):
    """The first code block of the "## Sway" section."""
    text = open(markdown).read()
    section = re.search(r"^## Sway\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not section:
        raise Failure(f"{markdown} has no Sway section")
    block = re.search(r"^```[a-z]*\n(.*?)^```", section.group(1), re.S | re.M)
    if not block:
        raise Failure("the Sway section has no code block")
    return [line for line in block.group(1).splitlines() if line.strip()]


def key_combo(text, variables):
    """A bindsym key as a set of lower-case parts, variables replaced:
    "$mod+Shift+period" -> {"mod4", "shift", "period"}."""
    for name, value in sorted(variables.items(), key=lambda item: -len(item[0])):
        text = text.replace(name, value)
    return frozenset(part.lower() for part in text.split("+"))


def bound_keys(lines):
    """The keys of every bindsym among the lines, after the `set` lines
    before them."""
    variables = {}
    keys = {}
    for line in lines:
        line = line.strip()
        m = re.match(r"set\s+(\$\w+)\s+(\S+)\s*$", line)
        if m:
            variables[m.group(1)] = m.group(2)
            continue
        m = re.match(r"bindsym\s+(?:--\S+\s+)*(\S+)\s+(.*)$", line)
        if m:
            keys[key_combo(m.group(1), variables)] = m.group(2)
    return keys


def binding_commands(recipe):
    commands = []
    for line in recipe:
        m = re.match(r"\s*bindsym\s+(?:--\S+\s+)*\S+\s+exec\s+(?:--no-startup-id\s+)?(.+)$", line)
        if m:
            commands.append(m.group(1).strip())
    return commands


class Sway:
    def __init__(self, root, config_lines, quillet):
        self.dir = root
        self.config = os.path.join(root, "config")
        with open(self.config, "w") as config:
            config.write("set $mod Mod4\n"
                         "output HEADLESS-1 resolution 1280x720\n"
                         "xwayland disable\n")
            config.write("\n".join(config_lines) + "\n")
        os.chmod(self.config, 0o644)
        self.env = {
            "PATH": os.path.join(root, "bin") + ":/usr/bin:/bin",
            "HOME": root,
            "XDG_RUNTIME_DIR": root,
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            "PASSWORD_STORE_DIR": os.path.join(root, "store"),
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            # A sanitizer build of quillet runs as nobody here, where the leak
            # checker cannot attach to it.
            "ASAN_OPTIONS": "detect_leaks=0",
        }
        self.process = None
        self.socket = None

    def as_nobody(self, *argv):
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        return prefix + ["env", "-i"] + [f"{k}={v}" for k, v in self.env.items()] + list(argv)

    def validate(self):
        result = subprocess.run(self.as_nobody("sway", "--validate", "-c", self.config),
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise Failure(f"sway --validate refused the recipe:\n{result.stdout}{result.stderr}")

    def start(self):
        self.log = open(os.path.join(self.dir, "sway.log"), "w")
        self.process = subprocess.Popen(self.as_nobody("sway", "-c", self.config),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        suffix = f".{self.process.pid}.sock"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise Failure(f"Sway exited: {open(self.log.name).read()[-2000:]}")
            for name in os.listdir(self.dir):
                if name.startswith("sway-ipc.") and name.endswith(suffix):
                    self.socket = os.path.join(self.dir, name)
            if self.socket:
                return
            time.sleep(0.02)
        raise Failure("Sway made no IPC socket")

    def msg(self, *args, check=True):
        result = subprocess.run(["swaymsg", "-s", self.socket, *args], capture_output=True, text=True,
                                timeout=10)
        if check and result.returncode != 0:
            raise Failure(f"swaymsg {' '.join(args)}: {result.stdout}{result.stderr}")
        return result.stdout

    def windows(self, app_id=None):
        """Every window with this app_id (any, when None): (title, floating)."""
        tree = json.loads(self.msg("-t", "get_tree", "-r"))
        found = []

        def walk(node, floating):
            if node.get("type") in ("con", "floating_con") and "app_id" in node and (
                    app_id is None or node.get("app_id") == app_id):
                found.append((node.get("name"), floating or node.get("type") == "floating_con", node.get("app_id")))
            for child in node.get("nodes", []):
                walk(child, floating)
            for child in node.get("floating_nodes", []):
                walk(child, True)

        walk(tree, False)
        return found

    def wait_window(self, app_id, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(app_id)
            if found:
                return found[0]
            time.sleep(0.05)
        return None

    def wait_gone(self, app_id, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.windows(app_id):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.log.close()


def reap_all(own_children):
    """Ends and reaps every child left (quillet, its clipboard tools),
    except the processes this test still waits for itself."""
    deadline = time.monotonic() + 5
    while True:
        kids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == os.getpid() and int(entry) not in own_children:
                kids.append(int(entry))
        if not kids:
            return
        for kid in kids:
            try:
                os.kill(kid, signal.SIGTERM if time.monotonic() < deadline else signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
        for kid in kids:
            try:
                os.waitpid(kid, os.WNOHANG)
            except ChildProcessError:
                pass


def run_binding(sway, command):
    """Runs one binding's command through Sway's exec; the window it shows."""
    sway.msg("exec", command)
    window = sway.wait_window(APP_ID, 10)
    if window is None:
        raise Failure(f"`{command}` showed no window with app_id {APP_ID} (windows: {sway.windows()}); "
                      "Sway's log:\n" + open(sway.log.name).read()[-3000:])
    sway.msg(f'[app_id="{APP_ID}"]', "kill")
    if not sway.wait_gone(APP_ID):
        raise Failure(f"the window of `{command}` did not close")
    return window


def main():
    quillet, markdown = sys.argv[1:3]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    recipe = sway_recipe(markdown)
    rules = [line for line in recipe if line.strip().startswith("for_window")]
    if not any(f'app_id="{APP_ID}"' in rule and "floating enable" in rule for rule in rules):
        raise Failure(f"the Sway recipe has no floating rule for {APP_ID}: {recipe}")
    commands = binding_commands(recipe)
    if not any(command.split()[0] == "quillet" for command in commands):
        raise Failure(f"the Sway recipe binds no quillet command: {recipe}")
    clipboard = next((c for c in commands if "--clipboard" in c.split()), None)
    if clipboard is None:
        raise Failure("the Sway recipe has no --clipboard binding, the one that shows the picker here")

    # The keys, as a user's configuration made from Sway's default one has
    # them ($mod set there), against every default binding.
    default_config = open("/etc/sway/config").read().splitlines()
    defaults = bound_keys(default_config)
    if len(defaults) < 20:
        raise Failure(f"read only {len(defaults)} bindings from /etc/sway/config")
    variables = [line for line in default_config if re.match(r"\s*set\s+\$", line)]
    recipe_keys = bound_keys(variables + recipe)
    if len(recipe_keys) != len(commands):
        raise Failure(f"the recipe binds {len(commands)} commands to {len(recipe_keys)} keys")
    for key, command in recipe_keys.items():
        if key in defaults:
            raise Failure(f"the recipe's key {'+'.join(sorted(key))} for `{command}` is Sway's default "
                          f"binding for `{defaults[key]}`")
    print(f"Sway's default configuration binds {len(defaults)} keys; the recipe's "
          f"{', '.join('+'.join(sorted(k)) for k in recipe_keys)} are not among them")

    root = tempfile.mkdtemp(prefix="qsr", dir="/tmp")
    sways = []
    try:
        os.mkdir(os.path.join(root, "bin"))
        shutil.copy(quillet, os.path.join(root, "bin", "quillet"))
        store = os.path.join(root, "store", "mail")
        os.makedirs(store)
        for name in ("work", "home"):
            open(os.path.join(store, name + ".gpg"), "w").close()
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                os.chmod(os.path.join(dirpath, name), 0o755)
        os.chmod(root, 0o700)
        if os.geteuid() == 0:
            for dirpath, dirnames, filenames in os.walk(root):
                os.chown(dirpath, NOBODY, NOBODY)
                for name in filenames:
                    os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)

        # The recipe as it stands.
        sway = Sway(root, recipe, quillet)
        sways.append(sway)
        sway.validate()
        sway.start()
        version = json.loads(sway.msg("-t", "get_version", "-r"))["human_readable"]
        for command in commands:
            title, floating, _ = run_binding(sway, command)
            print(f"Sway {version}, recipe: `{command}` showed \"{title}\", floating: {floating}")
            if not floating:
                raise Failure(f"`{command}` showed \"{title}\" tiled despite the recipe's rule")
            if command == clipboard and title != "Pass picker":
                raise Failure(f"`{command}` showed \"{title}\", not the picker")
        sway.stop()

        # The control: without the rule the picker tiles.
        control = Sway(root, [line for line in recipe if line not in rules], quillet)
        sways.append(control)
        control.start()
        title, floating, _ = run_binding(control, clipboard)
        print(f"Sway {version}, without the rule: `{clipboard}` showed \"{title}\", floating: {floating}")
        if floating:
            raise Failure("the picker floats even without the rule: the test shows nothing about the rule")
        control.stop()
    finally:
        for sway in sways:
            sway.stop()
        reap_all(set())
        shutil.rmtree(root, ignore_errors=True)
    print("sway recipe: the binding starts quillet and the rule floats its windows")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAIL:", failure, file=sys.stderr)
        sys.exit(1)
