"""What the module does not believe: a fake server in the test greets, answers and watches as
no daemon of this protocol does. And how it reads the daemon's event lines."""

import asyncio
import os
import shutil
import socket
import tempfile
import unittest
from unittest import mock

import vantorel_panel
from vantorel_panel import AsyncPanel, Event, Panel, PanelError, PanelOverflow, _connection

from harness import BOUND, HELLO, FakeDaemon, line, require, root_error


def answering(**members):
    """An answer to each request with these members."""
    return lambda request: line(**{"class": "answer", "id": request["id"], **members})


class _PeerCase(unittest.TestCase):
    def serve(self, greeting, answer=None):
        fake = FakeDaemon(greeting, answer)
        self.addCleanup(fake.close)
        return fake


class Greetings(_PeerCase):
    def test_only_a_greeting_of_this_protocol_is_taken(self):
        cases = [
            ("another protocol", line(**{"class": "hello", "protocol": 2}), "not-daemon",
             "speaks protocol 2"),
            ("a protocol of another type", line(**{"class": "hello", "protocol": "1"}),
             "not-daemon", "without the protocol"),
            ("no greeting first", line(**{"class": "answer", "id": 1}), "not-daemon",
             "not a greeting"),
            ("no JSON", b"hello\n", "not-daemon", "no JSON object"),
            ("no object", b"[1, 2]\n", "not-daemon", "no JSON object"),
            ("a line longer than 1 MiB", b'{"class":"hello","x":"' + b"x" * (1 << 20),
             "not-daemon", "longer than"),
            ("too deep", b"[" * 100000 + b"\n", "not-daemon", "no JSON object"),
            ("busy", line(**{"class": "error", "id": None, "error": "busy",
                             "message": "too many connections"}), "busy",
             "too many connections"),
        ]
        for what, greeting, code, text in cases:
            with self.subTest(what), mock.patch.object(_connection, "JOB_BUDGET", 0.1):
                fake = self.serve(greeting)
                with self.assertRaises(PanelError) as raised:
                    Panel(fake.path)
                self.assertEqual(raised.exception.code, code)
                self.assertIn(text, raised.exception.message)

    def test_the_greeting_is_waited_for_within_a_bound(self):
        fake = self.serve(b"")
        with mock.patch.object(_connection, "GREETING_WAIT", 0.1), \
                self.assertRaises(PanelError) as raised:
            Panel(fake.path)
        self.assertEqual(raised.exception.code, "timeout")

    def test_nothing_at_the_socket(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        with self.assertRaises(PanelError) as raised:
            Panel(os.path.join(directory, "panel.sock"))
        self.assertEqual(raised.exception.code, "no-daemon")

    def test_a_server_of_another_user_is_not_believed(self):
        require(root_error(), "a user of its own")
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        os.chown(directory, 61002, 61002)
        path = os.path.join(directory, "panel.sock")
        ready_read, ready_write = os.pipe()
        child = os.fork()
        if child == 0:
            # Listening as that user: the credentials a client sees are the listener's.
            os.close(ready_read)
            os.setgroups([])
            os.setresgid(61002, 61002, 61002)
            os.setresuid(61002, 61002, 61002)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            os.write(ready_write, b"x")
            connection, _ = listener.accept()
            connection.sendall(HELLO)
            connection.recv(1)
            os._exit(0)
        os.close(ready_write)
        self.addCleanup(os.waitpid, child, 0)
        self.addCleanup(os.kill, child, 9)
        self.assertEqual(os.read(ready_read, 1), b"x")
        os.close(ready_read)
        with self.assertRaises(PanelError) as raised:
            Panel(path)
        self.assertEqual(raised.exception.code, "not-daemon")
        self.assertIn("runs as user 61002", raised.exception.message)


class Answers(_PeerCase):
    def test_answers_that_do_not_fit_their_request(self):
        def switches(panel):
            return panel.switches([3, 4])

        def gpio(panel):
            return panel.gpio([1, 2])

        def other_id(request):
            return line(**{"class": "answer", "id": request["id"] + 100, "on": [],
                           "unanswered": []})

        def true_id(request):
            return line(**{"class": "answer", "id": True, "on": [], "unanswered": []})

        def event(request):
            return line(**{"class": "event", "time": 1.5, "event": "switch", "index": 3,
                           "state": "on"})

        cases = [
            ("an index twice", switches, answering(on=[3, 3], unanswered=[]), "not-daemon",
             "twice"),
            ("an index not asked for", switches, answering(on=[3, 5], unanswered=[]),
             "not-daemon", "5, which were not asked for"),
            ("no list", switches, answering(on="3", unanswered=[]), "not-daemon", "no list"),
            ("answered and unanswered", switches, answering(on=[3], unanswered=[3]),
             "not-daemon", "answered and unanswered"),
            ("an index left unanswered", switches, answering(on=[3], unanswered=[4]),
             "no-answer", "switches 4"),
            ("a line left out", gpio,
             answering(gpio=[{"line": 1, "level": 0, "hold": False}], unanswered=[]),
             "not-daemon", "leaves out GPIO lines 2"),
            ("an answer to an id never sent", switches, other_id, "not-daemon", "never sent"),
            ("true for an id", switches, true_id, "not-daemon", "never sent"),
            ("an event on a connection that does not watch", switches, event, "not-daemon",
             "watches nothing"),
            ("an error without an id", switches,
             lambda request: line(**{"class": "error", "id": None, "error": "bad-json",
                                     "message": "not JSON"}),
             "bad-json", "not JSON"),
        ]
        for what, call, answer, code, text in cases:
            with self.subTest(what):
                fake = self.serve(HELLO, answer)
                with Panel(fake.path) as panel, self.assertRaises(PanelError) as raised:
                    call(panel)
                self.assertEqual(raised.exception.code, code)
                self.assertIn(text, raised.exception.message)

    def test_an_overflow_comes_after_the_events_before_it(self):
        def monitor(request):
            return (line(**{"class": "answer", "id": request["id"]})
                    + line(**{"class": "event", "time": 1.5, "event": "encoder",
                              "encoder": 2, "delta": -1})
                    + line(**{"class": "overflow", "lost": 7}))

        fake = self.serve(HELLO, monitor)
        with Panel(fake.path) as panel, panel.watch() as watch:
            self.assertEqual(watch.next(BOUND).value, -1)
            with self.assertRaises(PanelOverflow) as raised:
                watch.next(BOUND)
        self.assertEqual(raised.exception.lost, 7)
        self.assertEqual(raised.exception.code, "overflow")

    def test_a_waiter_keeps_looking_past_what_it_does_not_believe(self):
        # An error answer, then a server of another protocol, then the daemon again: the
        # wait goes on through both and ends on the daemon's answer.
        waits = []

        def wait(request):
            waits.append(request["request"])
            if len(waits) == 1:
                return line(**{"class": "error", "id": request["id"], "error": "write-failed",
                               "message": "the line took nothing"})
            return line(**{"class": "answer", "id": request["id"], "poweroff": True})

        fake = self.serve([HELLO, line(**{"class": "hello", "protocol": 2}), HELLO], wait)
        with mock.patch.object(_connection, "LOOKOUT", 0.01), \
                self.assertLogs("vantorel_panel", "INFO") as logs, Panel(fake.path) as panel:
            self.assertTrue(panel.wait_poweroff(BOUND))
        self.assertEqual((waits, fake.connections), (["wait-poweroff"] * 2, 3))
        told = "\n".join(logs.output)
        self.assertIn("the line took nothing", told)
        self.assertIn("speaks protocol 2", told)


class Sharing(_PeerCase):
    def test_one_call_at_a_time_on_a_panel(self):
        fake = self.serve(HELLO)  # answers nothing: the wait stays under way

        async def scenario():
            async with AsyncPanel(fake.path) as panel:
                waiting = asyncio.create_task(panel.wait_poweroff())
                # Runs the task up to its first wait for the daemon.
                await asyncio.sleep(0)
                with self.assertRaises(RuntimeError):
                    await panel.info()
                waiting.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await waiting
                # The cancelled wait left the panel free.
                with self.assertRaises(PanelError) as raised:
                    await panel.info()
                self.assertEqual(raised.exception.code, "timeout")

        with mock.patch.object(_connection, "ANSWER_WAIT", 0.1):
            asyncio.run(scenario())


class Events(unittest.TestCase):
    def test_each_event_gives_its_index_state_and_value(self):
        cases = [
            ({"event": "switch", "index": 17, "row": 2, "column": 1, "state": "on"},
             (17, "on", None)),
            ({"event": "switch-reply", "index": 4, "state": "off"}, (4, "off", None)),
            ({"event": "encoder", "encoder": 3, "delta": -2}, (3, None, -2)),
            ({"event": "analog", "channel": 5, "value": 512}, (5, None, 512)),
            ({"event": "analog-raw-reply", "channel": 6, "value": 9}, (6, None, 9)),
            ({"event": "gpio", "line": 2, "level": 1}, (2, None, 1)),
            ({"event": "key-on", "key": 64, "velocity": 1000}, (64, None, 1000)),
            ({"event": "key2-off", "key": 1, "velocity": 0}, (1, None, 0)),
            ({"event": "key-pressure", "pressure": 90}, (None, None, 90)),
            ({"event": "wide", "index": 7, "value": 65532}, (7, None, 65532)),
            ({"event": "poweroff", "guard": "right"}, (None, None, None)),
            ({"event": "line-down", "reason": "hung up"}, (None, None, None)),
            # A later daemon's event: its name and fields, nothing made up.
            ({"event": "accelerometer", "x": 1}, (None, None, None)),
        ]
        for members, expected in cases:
            with self.subTest(members["event"]):
                event = Event.from_message({"class": "event", "time": 12.5, **members})
                self.assertEqual((event.index, event.state, event.value), expected)
                self.assertEqual((event.name, event.time, event.initial, event.seq),
                                 (members["event"], 12.5, False, None))
                self.assertEqual(event.fields["event"], members["event"])

    def test_the_state_of_a_watch_and_the_daemons_sequence(self):
        event = Event.from_message({"class": "event", "time": 1, "event": "gpio", "line": 3,
                                    "level": 0, "initial": True, "seq": 41})
        self.assertEqual((event.initial, event.seq, event.time), (True, 41, 1.0))

    def test_members_of_the_wrong_type_are_no_daemons(self):
        for members in [{"event": "switch", "index": "3", "state": "on"},
                        {"event": "switch", "index": 3, "state": "pressed"},
                        {"event": "encoder", "encoder": 3, "delta": 1.5},
                        {"index": 3}, {"event": "gpio", "time": "now"}]:
            with self.subTest(members), self.assertRaises(PanelError) as raised:
                Event.from_message({"time": 1, **members})
            self.assertEqual(raised.exception.code, "not-daemon")


class SocketPath(unittest.TestCase):
    def test_given_then_environment_then_default(self):
        with mock.patch.dict(os.environ, {vantorel_panel.SOCKET_VARIABLE: "/tmp/from-env"}):
            self.assertEqual(vantorel_panel.socket_path("/tmp/given"), "/tmp/given")
            self.assertEqual(vantorel_panel.socket_path(), "/tmp/from-env")
        with mock.patch.dict(os.environ, {vantorel_panel.SOCKET_VARIABLE: ""}):
            self.assertEqual(vantorel_panel.socket_path(), "/run/vantorel-panel/panel.sock")


if __name__ == "__main__":
    unittest.main()
