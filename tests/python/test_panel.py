"""The module against the real daemon on the simulated sub-CPU: queries, changes, watches,
the power-off wait across a restart of the daemon, a full daemon, refused rights, and the
key watcher example."""

import asyncio
import logging
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import unittest

import vantorel_panel
from vantorel_panel import AsyncPanel, Gpio, Panel, PanelError

from harness import BOUND, SOURCE_DIR, BenchCase, eventually, require, root_error, run_as


class _Records(logging.Handler):
    """The module's log records, as they come."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.messages = []
        self.logger = logging.getLogger("vantorel_panel")

    def emit(self, record):
        self.messages.append(record.getMessage())

    def __enter__(self):
        self.logger.addHandler(self)
        self.logger.setLevel(logging.INFO)
        return self

    def __exit__(self, *exception):
        self.logger.removeHandler(self)

    def saw(self, text):
        return any(text in message for message in self.messages)


class Query(BenchCase):
    sim_options = ("--switch-on", "3,17", "--gpio", "2=1", "--ad", "5=512")

    def test_reads_are_answered_from_the_subcpu(self):
        with Panel(self.bench.socket) as panel:
            self.assertEqual(panel.greeting["protocol"], 1)
            self.assertEqual(panel.switches([17, 3, 4, 3]), {3: True, 4: False, 17: True})
            self.assertEqual(panel.gpio([2, 3]), {2: Gpio(1, False), 3: Gpio(0, False)})
            self.assertEqual(panel.analog([5]), {5: 512})
            info = panel.info()
            self.assertEqual((info["answered"], info["major"], info["minor"], info["build"]),
                             (True, 1, 5, 12))
            self.assertEqual(panel.status()["clients"]["count"], 1)
        # The queries reached the line, once per index.
        self.assertEqual(self.bench.logged("rx B2 00 03 00"), 1)

    def test_the_socket_comes_from_the_environment_unless_given(self):
        os.environ[vantorel_panel.SOCKET_VARIABLE] = self.bench.socket
        self.addCleanup(os.environ.pop, vantorel_panel.SOCKET_VARIABLE)
        with Panel() as panel:
            self.assertEqual(panel.socket, self.bench.socket)
            self.assertEqual(panel.switches([3]), {3: True})

    def test_each_change_puts_its_packet_on_the_line(self):
        changes = [
            ("led", (4, 1, 0), "82 04 01 00"),
            ("gpio_set", ({3: 1, 4: 0},), "85 03 00 01", "85 04 00 00"),
            ("gpio_set", ([(5, 1)],), "85 05 00 01"),
            ("mute", (True,), "A1 00 00 01"),
            ("valve", (200,), "A2 48 01 00"),
            ("scan", ("stop", "switch"), "A0 01 00 00"),
            ("scan", ("start", ["encoder"]), "A0 04 00 01"),
            ("switch_setup", (4,), "E0 00 03 00"),
            ("send", ("E8 00 00 07",), "E8 00 00 07"),
            ("send", (bytes([0xE8, 0, 0, 8]),), "E8 00 00 08"),
            ("host_poweroff", (), "C3 50 4F 46"),
        ]
        with Panel(self.bench.socket) as panel:
            for method, arguments, *packets in changes:
                with self.subTest(method=method, arguments=arguments):
                    self.assertIsNone(getattr(panel, method)(*arguments))
                    # Answered once its packets have gone to the line.
                    for packet in packets:
                        self.assertTrue(
                            eventually(lambda: self.bench.logged("rx " + packet) == 1), packet)

    def test_the_daemons_errors_raise_with_its_code(self):
        with Panel(self.bench.socket) as panel:
            for call, code in [
                (lambda: panel.led(99, 0, 0), "bad-argument"),
                (lambda: panel.scan("sideways", "switch"), "bad-argument"),
                (lambda: panel.switches([200]), "bad-argument"),
            ]:
                with self.subTest(code=code), self.assertRaises(PanelError) as raised:
                    call()
                self.assertEqual(raised.exception.code, code)
                self.assertTrue(raised.exception.message)
            self.bench.command("silent on")
            with self.assertRaises(PanelError) as raised:
                panel.switches([1], reply_wait=0.05)
            self.assertEqual(raised.exception.code, "no-answer")

    def test_a_restarted_daemon_is_connected_again_by_the_next_request(self):
        with Panel(self.bench.socket) as panel:
            self.assertEqual(panel.switches([3]), {3: True})
            self.bench.restart_daemon()
            self.assertEqual(panel.switches([17]), {17: True})


class Watching(BenchCase):
    sim_options = ("--switch-on", "3,17")

    def test_the_state_first_then_the_live_events_named(self):
        with Panel(self.bench.socket) as panel:
            # What the daemon holds is what it has heard.
            panel.switches(range(64))
            watch = panel.watch(events=["switch"], initial=True)
            first = [watch.next(BOUND), watch.next(BOUND)]
            self.assertEqual([(e.name, e.index, e.state, e.initial) for e in first],
                             [("switch", 3, "on", True), ("switch", 17, "on", True)])
            self.bench.command("encoder 0 -3")
            self.bench.command("switch 5 on event")
            live = watch.next(BOUND)
            self.assertEqual((live.name, live.index, live.state, live.initial),
                             ("switch", 5, "on", False))
            self.assertIsNone(live.seq)
            self.assertGreater(live.time, 0)

    def test_only_the_indices_asked_with_their_values(self):
        with Panel(self.bench.socket) as panel, \
                panel.watch(events=["encoder", "analog"], indices=[2]) as watch:
            for command in ("encoder 0 -3", "encoder 2 5", "analog 1 9 event", "analog 2 700 event"):
                self.bench.command(command)
            events = [watch.next(BOUND), watch.next(BOUND)]
        self.assertEqual([(e.name, e.index, e.value) for e in events],
                         [("encoder", 2, 5), ("analog", 2, 700)])

    def test_a_watch_ends_after_its_timeout(self):
        with Panel(self.bench.socket) as panel:
            self.assertEqual(list(panel.watch(events=["wide"], timeout=0.1)), [])

    def test_the_same_under_asyncio(self):
        bench = self.bench

        async def scenario():
            async with AsyncPanel(bench.socket) as panel:
                self.assertEqual(await panel.switches([3, 4, 17]), {3: True, 4: False, 17: True})
                seen = []
                async with panel.watch(events=["switch"], initial=True) as watch:
                    async for event in watch:
                        seen.append((event.index, event.initial))
                        if len(seen) == 2:
                            await asyncio.to_thread(bench.command, "switch 6 on event")
                        if len(seen) == 3:
                            break
                self.assertEqual(seen, [(3, True), (17, True), (6, False)])
            async with AsyncPanel(bench.socket) as waiter:
                self.assertFalse(await waiter.wait_poweroff(0.05))
                await asyncio.to_thread(bench.command, "poweroff")
                self.assertTrue(await waiter.wait_poweroff(BOUND))

        asyncio.run(scenario())


class PowerOff(BenchCase):
    def test_a_request_is_seen_also_when_it_came_before(self):
        with Panel(self.bench.socket) as panel:
            self.assertFalse(panel.wait_poweroff(0.05))
            # The wait that timed out goes on in the daemon: the next one takes it up, and
            # asks no second one (which the daemon would refuse).
            with self.assertNoLogs("vantorel_panel", logging.INFO):
                self.assertFalse(panel.wait_poweroff(0.05))
            self.bench.command("poweroff")
            self.assertTrue(panel.wait_poweroff(BOUND))
        self.bench.restart_daemon()
        with Panel(self.bench.socket) as panel:
            self.assertTrue(panel.greeting["poweroff_stored"])
            self.assertTrue(panel.wait_poweroff(BOUND))
            panel.clear_poweroff()
            self.assertFalse(panel.wait_poweroff(0.05))

    def test_a_wait_outlasts_a_restart_of_the_daemon(self):
        socket_path = self.bench.socket
        came = queue.Queue()

        def wait():
            with Panel(socket_path) as panel:
                came.put(panel.wait_poweroff(3 * BOUND))

        waiter = threading.Thread(target=wait)
        waiter.start()
        self.addCleanup(waiter.join, 3 * BOUND)

        def waiters():
            with Panel(socket_path) as observer:
                return observer.status()["clients"]["waiters"]

        self.assertTrue(eventually(lambda: waiters() == 1))
        with _Records() as records:
            self.bench.restart_daemon()
            # The waiter is back on the new daemon, asking again.
            self.assertTrue(eventually(lambda: waiters() == 1))
        self.assertTrue(records.saw("closed the connection"), records.messages)
        self.bench.command("poweroff")
        self.assertTrue(came.get(timeout=BOUND))


class Busy(BenchCase):
    def _hold(self, count):
        """count connections of this user, greeted, held until the test ends."""
        holders = []
        for _ in range(count):
            holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            holder.settimeout(BOUND)
            holder.connect(self.bench.socket)
            self.assertIn(b'"hello"', holder.recv(4096))
            holders.append(holder)
            self.addCleanup(holder.close)
        return holders

    def test_a_full_daemon_is_asked_again_until_there_is_room(self):
        holders = self._hold(16)
        answered = queue.Queue()

        def ask():
            with Panel(self.bench.socket) as panel:
                answered.put(panel.switches([3]))

        with _Records() as records:
            asker = threading.Thread(target=ask)
            asker.start()
            self.addCleanup(asker.join, BOUND)
            self.assertTrue(eventually(lambda: records.saw("trying again")), records.messages)
            holders[0].close()
            self.assertEqual(answered.get(timeout=BOUND), {3: False})
        self.assertTrue(records.saw("busy"), records.messages)

    def test_the_budget_ends_with_the_daemons_reason(self):
        self._hold(16)
        with self.assertRaises(PanelError) as raised:
            Panel(self.bench.socket)
        self.assertEqual(raised.exception.code, "busy")
        self.assertIn("16", raised.exception.message)


class Rights(BenchCase):
    def setUp(self):
        require(root_error(), "users of their own")
        super().setUp()

    def test_changes_are_refused_to_others_than_root_and_the_admin_group(self):
        socket_path = self.bench.socket
        group = os.stat(socket_path).st_gid

        def as_member():
            with Panel(socket_path) as panel:
                read = panel.switches([3])
                try:
                    panel.led(1, 2, 3)
                except PanelError as error:
                    return [str(read), error.code, error.message]
                return [str(read), "changed", ""]

        def as_stranger():
            try:
                Panel(socket_path)
            except PanelError as error:
                return [error.code, error.message]
            return ["connected", ""]

        read, code, message = run_as(61000, 61000, [group], as_member)
        self.assertEqual((read, code), ("{3: False}", "permission-denied"))
        self.assertIn("vantorel-panel-admin", message)
        code, message = run_as(61001, 61001, [], as_stranger)
        self.assertEqual(code, "no-access")
        self.assertIn("the group vantorel-panel", message)
        # Nothing of the refused change reached the line before a later query.
        with Panel(socket_path) as panel:
            panel.switches([7])
        self.assertEqual(self.bench.logged("rx 82 01 02 03"), 0)


class Example(BenchCase):
    sim_options = ("--switch-on", "3",)

    def test_the_key_watcher_prints_presses_as_they_come(self):
        example = os.path.join(SOURCE_DIR, "examples", "python", "key_watcher.py")
        watcher = subprocess.Popen(
            [sys.executable, example, "--socket", self.bench.socket, "--held"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(text) for text in watcher.stdout])
        reader.start()
        # In this order: the reader ends with the watcher's output.
        self.addCleanup(watcher.stderr.close)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(reader.join, BOUND)
        self.addCleanup(watcher.wait, BOUND)
        self.addCleanup(watcher.kill)

        self.assertEqual(lines.get(timeout=BOUND), "key 3 pressed\n")
        self.bench.command("switch 5 on event")
        self.assertEqual(lines.get(timeout=BOUND), "key 5 pressed\n")
        self.bench.command("switch 5 off event")
        self.assertEqual(lines.get(timeout=BOUND), "key 5 released\n")
        watcher.send_signal(signal.SIGINT)
        self.assertEqual(watcher.wait(BOUND), 0, watcher.stderr.read())


if __name__ == "__main__":
    unittest.main()
