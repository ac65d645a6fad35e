#!/usr/bin/env python3
"""quillet's windows start without GL unless the user chose a renderer.

quillet sets GSK_RENDERER=cairo, and GDK_DEBUG=gl-disable (GTK 4.14 and
earlier) or GDK_DISABLE=gl (4.16 and later), unless GSK_RENDERER, GDK_DEBUG or
GDK_DISABLE is set. Whether GL was set up shows in the libraries the process
loads: a GL context loads Mesa's driver (libEGL_mesa or libGLX_mesa, and a
*_dri.so or libgallium), which neither quillet nor GTK links. (libEGL and
libGL themselves say nothing: Debian's GTK 4.24 links libgstgl, which pulls
them into every GTK program.) The dynamic loader's own record
(LD_DEBUG=files) lists every library the process loaded, dlopen included.

Each case runs quillet under a private Xvfb, waits for its window (the picker
with --clipboard, the error window without it) and closes it with Escape.

Usage: gl_default_test.py QUILLET
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

GL_LIBRARY = re.compile(r"file=\S*(lib(EGL|GLX)_mesa\.so|_dri\.so|libgallium)")

# (what the user set, quillet's arguments, the window, GL expected)
CASES = [
    ({}, ["--clipboard"], "Pass picker", False),
    ({}, [], "quillet", False),
    ({"GSK_RENDERER": "gl"}, ["--clipboard"], "Pass picker", True),
    ({"GDK_DEBUG": "misc"}, ["--clipboard"], "Pass picker", True),
    ({"GDK_DISABLE": "vulkan"}, ["--clipboard"], "Pass picker", True),
    # GTK 4.8 on X11 sets GL up for the display even for the cairo renderer;
    # once the user has chosen, quillet adds no gl-disable of its own.
    ({"GSK_RENDERER": "cairo"}, ["--clipboard"], "Pass picker", True),
]


class Failure(Exception):
    pass


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24",
                             "-nolisten", "tcp", "-noreset", "+extension", "XTEST"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise Failure("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def find_window(env, name, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"], env=env,
                               capture_output=True, text=True)
        if found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.05)
    return None


def run_case(quillet, display, work, chosen, args, window_name, want_gl=False):
    ld_log = os.path.join(work, "ld")
    for old in glob.glob(ld_log + ".*"):
        os.remove(old)
    base = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": work,
        "DISPLAY": display,
        "XDG_SESSION_TYPE": "x11",
        "GDK_BACKEND": "x11",
        "GTK_A11Y": "none",
        "NO_AT_BRIDGE": "1",
        "PASSWORD_STORE_DIR": os.path.join(work, "store"),
    }
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            base[name] = os.environ[name]
    if want_gl and "ASAN_OPTIONS" in base:
        # Mesa's software driver leaks at exit in a module LeakSanitizer cannot
        # name once it is unloaded; the runs that choose GL on purpose are not
        # leak-checked, the default runs (no GL) are.
        base["ASAN_OPTIONS"] += ":detect_leaks=0"
    env = dict(base, LD_DEBUG="files", LD_DEBUG_OUTPUT=ld_log, **chosen)
    quillet_process = subprocess.Popen([quillet, *args], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
    try:
        window = find_window(base, window_name)
        if window is None:
            raise Failure(f"{chosen} {args}: no window \"{window_name}\"")
        # Drawing happens once the window is mapped; give it a frame.
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Escape"], env=base, check=True)
        _, err = quillet_process.communicate(timeout=30)
    finally:
        if quillet_process.poll() is None:
            quillet_process.kill()
            quillet_process.communicate()
    if quillet_process.returncode != 0:
        raise Failure(f"{chosen} {args}: quillet exited {quillet_process.returncode}: {err}")
    logs = glob.glob(f"{ld_log}.{quillet_process.pid}")
    if not logs:
        raise Failure(f"{chosen} {args}: the loader wrote no record")
    loaded = open(logs[0]).read()
    if "file=libgtk-4.so.1" not in loaded:
        raise Failure(f"{chosen} {args}: the loader record does not list GTK")
    return sorted(set(os.path.basename(m.group(0)[5:]) for m in GL_LIBRARY.finditer(loaded)))


def main():
    quillet = sys.argv[1]
    work = tempfile.mkdtemp(prefix="qgl", dir="/tmp")
    os.mkdir(os.path.join(work, "store"))
    xvfb = None
    failures = []
    try:
        xvfb, display = start_xvfb()
        for chosen, args, window_name, want_gl in CASES:
            gl = run_case(quillet, display, work, chosen, args, window_name, want_gl)
            print(f"{chosen or 'nothing set'}, {window_name}: GL libraries loaded: {gl or 'none'}")
            if bool(gl) != want_gl:
                failures.append(f"{chosen} {args}: GL {'expected' if want_gl else 'not expected'}, "
                                f"loaded {gl}")
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAIL:", failure, file=sys.stderr)
        sys.exit(1)
