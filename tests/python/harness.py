"""What the module's tests run it against: the real daemon on the simulated sub-CPU from the
build tree, each test with its own device, sockets and log in a directory of its own, and a
fake server for the lies that no real daemon tells.

The daemon's receive thread runs at SCHED_FIFO: tests that start it skip where that is
impossible (not root), and fail instead under CI=true. The simulator plays independent
hardware at SCHED_FIFO 20, as in the other suites."""

import contextlib
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN_DIR = os.environ.get("VANTOREL_BIN_DIR", "")
EMULATOR = shlex.split(os.environ.get("VANTOREL_TEST_EMULATOR", ""))
SOURCE_DIR = os.environ.get("VANTOREL_SOURCE_DIR", "")
# Far above what anything here takes, for a loaded or emulated run.
BOUND = 20.0
_SIM_PRIORITY = 20


def strict():
    return os.environ.get("CI") == "true"


def require(reason, what):
    """Skips the test (fails it on CI) when reason says why what is missing."""
    if not reason:
        return
    if strict():
        raise AssertionError(f"{what} unavailable on CI: {reason}")
    raise unittest.SkipTest(f"{what} unavailable here: {reason}")


def realtime_error():
    """Why SCHED_FIFO threads cannot be had here; empty when they can."""
    probe = "import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(5))"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    return "" if result.returncode == 0 else "no real-time scheduling (needs root)"


def root_error():
    return "" if os.geteuid() == 0 else "not root"


def eventually(condition, bound=BOUND):
    """Polls condition until it holds (True) or bound seconds have passed (False)."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def _as_independent_hardware():
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(_SIM_PRIORITY))


def program(name):
    return EMULATOR + [os.path.join(BIN_DIR, name)]


class Bench:
    """The simulator and the daemon, in a directory of their own."""

    def __init__(self, sim_options=()):
        self.dir = tempfile.mkdtemp(prefix="vantorel-python-")
        # Other users connect in the access tests: the directory lets them reach the socket,
        # whose own mode and group decide.
        os.chmod(self.dir, 0o755)
        self.device = os.path.join(self.dir, "tty")
        self.socket = os.path.join(self.dir, "run", "panel.sock")
        self.sim_socket = os.path.join(self.dir, "sim.sock")
        self.sim_log = os.path.join(self.dir, "sim.log")
        self.config = os.path.join(self.dir, "panel.toml")
        # The machine's input devices and sequencer are no test's to touch.
        with open(self.config, "w") as config:
            config.write("[faces]\ninput = false\nmidi = false\n")
        self.sim = None
        self.daemon = None
        self.daemon_log = None
        self.starts = 0
        self._start_sim(sim_options)
        self.start_daemon()

    def _start_sim(self, options):
        out = os.path.join(self.dir, "sim.out")
        with open(out, "w") as stdout:
            self.sim = subprocess.Popen(
                program("vantorel-subcpu-sim")
                + ["--link", self.device, "--control", self.sim_socket, "--log", self.sim_log]
                + list(options),
                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                preexec_fn=_as_independent_hardware)
        if not eventually(lambda: "ready " in _read(out) or self.sim.poll() is not None):
            raise AssertionError("the simulator did not get ready")
        if self.sim.poll() is not None:
            raise AssertionError(f"the simulator ended: {_read(out)}")

    def start_daemon(self):
        """Starts the daemon and waits until it serves and has brought the link up."""
        self.starts += 1
        self.daemon_log = os.path.join(self.dir, f"paneld-{self.starts}.log")
        with open(self.daemon_log, "w") as log:
            self.daemon = subprocess.Popen(
                program("vantorel-paneld")
                + ["--device", self.device, "--socket", self.socket, "--config", self.config],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if not eventually(lambda: "serving on" in _read(self.daemon_log)
                          or self.daemon.poll() is not None):
            raise AssertionError(f"the daemon did not serve: {_read(self.daemon_log)}")
        # Its start-up ends with the switch scan start, on the line.
        if not eventually(lambda: self.logged("rx A0 01 00 01") >= self.starts):
            raise AssertionError(f"the daemon did not bring the link up: {_read(self.daemon_log)}")

    def stop_daemon(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(BOUND)

    def restart_daemon(self):
        self.stop_daemon()
        self.start_daemon()

    def command(self, line):
        """Sends the simulator one command through its control socket; fails unless ok."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(BOUND)
            control.connect(self.sim_socket)
            control.sendall(line.encode() + b"\n")
            answer = control.makefile().readline().strip()
        if answer != "ok":
            raise AssertionError(f"the simulator answered {answer!r} to {line!r}")

    def logged(self, text):
        """How many lines of the simulator's log end with text ("rx 82 04 01 00")."""
        return sum(1 for line in _read(self.sim_log).splitlines() if line.endswith(text))

    def log_text(self):
        return _read(self.daemon_log) if self.daemon_log else ""

    def close(self):
        self.stop_daemon()
        if self.sim is not None and self.sim.poll() is None:
            self.sim.terminate()
            self.sim.wait(BOUND)
        shutil.rmtree(self.dir, ignore_errors=True)


def _read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return ""


class BenchCase(unittest.TestCase):
    """A test against the daemon and the simulator (sim_options for its start)."""

    sim_options = ()
    # The daemon's log, kept past the bench's end for a test that failed.
    _logs = ""

    def setUp(self):
        require(realtime_error(), "SCHED_FIFO for the daemon's receive thread")
        self.bench = Bench(self.sim_options)
        self.addCleanup(self._close_bench)

    def _close_bench(self):
        self._logs = self.bench.log_text()
        self.bench.close()

    def run(self, result=None):
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before and self._logs:
            sys.stderr.write(f"the daemon's log:\n{self._logs}")
        return result


class FakeDaemon:
    """A server in the test on a socket of its own: greets each connection with greeting
    (bytes; a list: one for each connection in turn, the last for the rest), and answers
    each request line with what answer(request) returns (bytes, or None for nothing)."""

    def __init__(self, greeting, answer=None):
        self.dir = tempfile.mkdtemp(prefix="vantorel-fake-")
        self.path = os.path.join(self.dir, "panel.sock")
        self.greetings = greeting if isinstance(greeting, list) else [greeting]
        self.answer = answer or (lambda request: None)
        self.connections = 0
        self._open = []
        self._threads = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self._start(self._serve)

    def _start(self, target, *arguments):
        thread = threading.Thread(target=target, args=arguments, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            greeting = self.greetings[min(self.connections, len(self.greetings) - 1)]
            self.connections += 1
            self._open.append(connection)
            self._start(self._talk, connection, greeting)

    def _talk(self, connection, greeting):
        with contextlib.suppress(OSError):
            connection.sendall(greeting)
            for text in connection.makefile("rb"):
                reply = self.answer(json.loads(text))
                if reply:
                    connection.sendall(reply)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        for connection in self._open:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
        for thread in self._threads:
            thread.join(BOUND)
        for connection in [self.listener, *self._open]:
            connection.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def line(**members):
    """One line of the protocol."""
    return json.dumps(members).encode() + b"\n"


HELLO = line(**{"class": "hello", "protocol": 1, "daemon": "1.0.0", "device": "/dev/ttymxc2",
                "line_up": True, "subcpu": {"answered": True, "major": 1, "minor": 5,
                                            "build": 12}, "poweroff_stored": False})


def run_as(uid, gid, groups, body):
    """Runs body() in a forked child that has dropped to uid, gid and groups; returns what
    body returned (JSON-able), or raises with what went wrong in the child."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read_end)
            os.setgroups(groups)
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            result = {"value": body()}
        except BaseException as error:  # everything goes back to the test
            result = {"error": f"{type(error).__name__}: {error}"}
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(result))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as report:
        text = report.read()
    os.waitpid(child, 0)
    result = json.loads(text) if text else {"error": "the child reported nothing"}
    if "error" in result:
        raise AssertionError(f"in the child: {result['error']}")
    return result["value"]
