"""One connection to the daemon and the operations on it, each a generator of the I/O steps
of _io, so that blocking calls and asyncio run the same code.

The rules are those of every client of the daemon here (the tool's and the toolbox's too):
  - a daemon that is full ("busy" instead of a greeting), or that has not got the line for a
    request that needs it ("no-link"), is asked again with a short backoff, for JOB_BUDGET
    in all; a power-off waiter asks for ever;
  - only a socket served by root or by this user is believed: whoever serves it answers the
    power-off wait;
  - the greeting is read within a bound, and one of another protocol version is refused;
  - answers are matched to requests by id, and checked against what was asked.
"""

import contextlib
import errno
import logging
import operator
import os
import socket
import struct
import threading
import time

from . import _wire as wire
from ._io import Connect, Receive, Send, Sleep, ready_now

log = logging.getLogger("vantorel_panel")

# How long a job waits in all for a daemon that is full or has not got the line yet: as long
# as the tool waits for a line that another program holds.
JOB_BUDGET = 3.0
# The greeting comes at once from a daemon that accepted; a loaded host gets some slack.
GREETING_WAIT = 5.0
# The first pause before a daemon is asked again; it doubles up to LOOKOUT.
FIRST_BACKOFF = 0.05
# How often a power-off waiter looks for a daemon that has gone.
LOOKOUT = 0.5
# The sub-CPU answers within 50 ms, but a loaded host can hold its replies back for most of a
# second: the reply wait asked for a query, as vantorel-panelctl asks. A query ends as soon as
# the last reply is in, so only a silent sub-CPU costs the whole wait.
REPLY_WAIT = 1.5
# What the daemon may take beyond a query's reply wait: a change is answered once its packets
# are on the line, and a line that takes nothing fails its requests after 2 s.
ANSWER_WAIT = 10.0
# A request line goes into the socket's buffer at once unless the daemon has stopped reading.
SEND_WAIT = 5.0

_PEER_CREDENTIALS = struct.Struct("iII")  # struct ucred: pid, uid, gid


def _now():
    return time.monotonic()


def deadline_after(timeout):
    """The deadline timeout seconds from now (None: none)."""
    return None if timeout is None else _now() + timeout


def left(deadline):
    """Seconds until deadline (None: no deadline, no bound)."""
    return None if deadline is None else max(0.0, deadline - _now())


def _milliseconds(seconds):
    return int(round(seconds * 1000))


class Connection:
    """The socket to the daemon, its session, and the operations on them."""

    def __init__(self, socket=None):
        self.path = wire.socket_path(socket)
        self.sock = None
        self.session = None
        self.greeting = None
        # The wait-poweroff sent on this connection and not answered yet: a wait that timed
        # out goes on in the daemon, and the next one takes its answer.
        self._wait_id = None
        # Held by the operation under way; two threads may try at once.
        self._busy = threading.Lock()
        self._ended = False

    @contextlib.contextmanager
    def one_at_a_time(self):
        """Around every operation: a connection carries one at a time."""
        if self._ended:
            raise ValueError("the panel connection is closed")
        if not self._busy.acquire(blocking=False):
            raise RuntimeError(
                "another operation is under way on this connection; "
                "open another one for each thread or task"
            )
        try:
            yield
        finally:
            self._busy.release()

    def end(self):
        """Closes the connection for good."""
        self._drop()
        self._ended = True

    def fileno(self):
        return self.sock.fileno() if self.sock is not None else -1

    def _drop(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = self.session = self._wait_id = None

    # Connecting.

    def open(self):
        """Connects and takes the greeting; a full daemon is asked again within JOB_BUDGET."""
        start = _now()
        backoff = FIRST_BACKOFF
        told = False
        while True:
            try:
                yield from self._connect()
                return self.greeting
            except wire.PanelError as error:
                if error.code != wire.BUSY or _now() - start + backoff > JOB_BUDGET:
                    raise
                if not told:
                    log.info("%s; trying again", error.message)
                told = True
            yield Sleep(backoff)
            backoff = min(2 * backoff, LOOKOUT)

    def _connect(self):
        self._drop()
        try:
            sock = yield Connect(self.path, GREETING_WAIT)
        except OSError as error:
            raise self._unreachable(error) from error
        try:
            self._check_peer(sock)
            session = wire.Session(self.path)
            deadline = _now() + GREETING_WAIT
            while session.greeting is None:
                data = yield from self._receive_on(sock, deadline)
                if data is None:
                    raise wire.PanelError(
                        wire.TIMEOUT, f"no greeting from {self.path} within {GREETING_WAIT:g} s"
                    )
                session.feed(data)
        except BaseException:
            sock.close()
            raise
        self.sock, self.session, self.greeting = sock, session, session.greeting

    def _unreachable(self, error):
        if isinstance(error, TimeoutError):
            return wire.PanelError(
                wire.TIMEOUT, f"{self.path} took no connection within {GREETING_WAIT:g} s"
            )
        reason = os.strerror(error.errno) if error.errno else str(error)
        # The socket is there, but not for this user: say so at once, with the group to join.
        if error.errno in (errno.EACCES, errno.EPERM):
            return wire.PanelError(
                wire.NO_ACCESS,
                f"cannot use the panel daemon at {self.path}: {reason}; its users are the "
                f"members of the group {wire.SOCKET_GROUP}",
            )
        return wire.PanelError(wire.NO_DAEMON, f"no panel daemon at {self.path}: {reason}")

    def _check_peer(self, sock):
        # Whatever listens at the socket answers the power-off wait: a socket in a directory
        # that another user may write could be anybody's.
        try:
            size = _PEER_CREDENTIALS.size
            _, uid, _ = _PEER_CREDENTIALS.unpack(
                sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, size)
            )
        except OSError:
            uid = None
        if uid in (0, os.geteuid()):
            return
        raise wire.PanelError(
            wire.NOT_DAEMON,
            f"the process serving {self.path} runs as user "
            f"{'unknown' if uid is None else uid}, neither root nor this user: not taken "
            "for the panel daemon",
        )

    # Sending and receiving.

    def _hung_up(self):
        """Whether the daemon ended the connection since it was last read (it restarted,
        say): a request then goes on a new connection, not into one that can only fail."""
        try:
            return ready_now(self.sock, 1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _send(self, name, arguments):
        """Sends a request; its id."""
        ident, data = self.session.request(name, arguments)
        try:
            yield Send(self.sock, data, SEND_WAIT)
        except OSError as error:
            self._drop()
            raise self._lost(error) from error
        except BaseException:
            # Interrupted, perhaps halfway through the line: the next request goes on a new
            # connection.
            self._drop()
            raise
        return ident

    def _lost(self, error=None):
        why = f": {os.strerror(error.errno)}" if error is not None and error.errno else ""
        return wire.PanelError(
            wire.CLOSED, f"the panel daemon at {self.path} closed the connection{why}"
        )

    def _receive_on(self, sock, deadline):
        """What sock has within the deadline; None when nothing came, PanelError closed at
        its end."""
        try:
            data = yield Receive(sock, left(deadline))
        except OSError as error:
            raise self._lost(error) from error
        if data == b"":
            raise self._lost()
        return data

    def _receive(self, deadline):
        """Takes what the daemon sends within the deadline into the session; False when
        nothing came in time. A lost connection, or a line that breaks the protocol, ends
        the connection and raises."""
        if self.sock is None:
            raise self._lost()
        try:
            data = yield from self._receive_on(self.sock, deadline)
            if data is not None:
                self.session.feed(data)
        except wire.PanelError:
            self._drop()
            raise
        return data is not None

    def _await(self, ident, deadline):
        """The answer or error line to the request ident; None when the deadline passed."""
        while True:
            message = self.session.answer(ident)
            if message is not None:
                return message
            if not (yield from self._receive(deadline)):
                return None

    # Requests.

    def job(self, name, arguments=None, answer_wait=None):
        """A request that ends by itself: its answer line. A lost connection is made again
        first; a daemon without the line is asked again within JOB_BUDGET; an error answer
        raises PanelError with its code."""
        arguments = arguments or {}
        answer_wait = ANSWER_WAIT if answer_wait is None else answer_wait
        start = _now()
        backoff = FIRST_BACKOFF
        while True:
            if self.sock is not None and self._hung_up():
                self._drop()
            if self.sock is None:
                yield from self.open()
            ident = yield from self._send(name, arguments)
            message = yield from self._await(ident, _now() + answer_wait)
            if message is None:
                # Its answer may still come: the connection is not to be trusted with the next.
                self._drop()
                raise wire.PanelError(
                    wire.TIMEOUT, f"{name}: no answer from the daemon within {answer_wait:g} s"
                )
            if message.get("class") == "answer":
                return message
            error = wire.error_of(message, name)
            if error.code != wire.NO_LINK or _now() - start + backoff > JOB_BUDGET:
                raise error
            log.info("%s; trying again", error.message)
            yield Sleep(backoff)
            backoff = min(2 * backoff, LOOKOUT)

    def members(self, name):
        """A request without arguments whose answer is its members."""
        answer = yield from self.job(name)
        return {key: value for key, value in answer.items() if key not in ("class", "id")}

    def change(self, name, arguments=None):
        yield from self.job(name, arguments)

    def _query(self, name, member, indices, what, arguments, reply_wait):
        asked = wire.index_set(indices, what)
        arguments = {member: sorted(asked), **arguments, "wait_ms": _milliseconds(reply_wait)}
        answer = yield from self.job(name, arguments, reply_wait + ANSWER_WAIT)
        return asked, answer

    def switches(self, indices, reply_wait):
        asked, answer = yield from self._query(
            "switches", "indices", indices, "switches", {}, reply_wait
        )
        on = wire.answered_members(answer, "on", asked, "switches")
        wire.unanswered(answer, asked, on, "switches", listed_all=False)
        return {index: index in on for index in sorted(asked)}

    def gpio(self, lines, reply_wait):
        asked, answer = yield from self._query(
            "gpio-get", "lines", lines, "GPIO lines", {}, reply_wait
        )
        levels = wire.records(answer, "gpio", "line", asked, "GPIO lines")
        wire.unanswered(answer, asked, set(levels), "GPIO lines")
        return {
            line: wire.Gpio(_level(record, "level"), record.get("hold") is True)
            for line, record in sorted(levels.items())
        }

    def analog(self, channels, raw, reply_wait):
        asked, answer = yield from self._query(
            "analog", "channels", channels, "analog channels", {"raw": bool(raw)}, reply_wait
        )
        values = wire.records(answer, "analog", "channel", asked, "analog channels")
        wire.unanswered(answer, asked, set(values), "analog channels")
        return {channel: _level(record, "value") for channel, record in sorted(values.items())}

    # The power-off wait.

    def wait_poweroff(self, timeout):
        """True once the daemon answers that the sub-CPU asked for power-off, False when the
        timeout (seconds; None: none) passed first. A connection that ends, an error answer
        and a daemon that is gone or full are waited out: the wait looks for the daemon
        again every LOOKOUT and asks anew."""
        deadline = deadline_after(timeout)
        told = set()
        while True:
            if self.sock is None and not (yield from self._look(deadline, told)):
                return False
            try:
                if self._wait_id is None:
                    self._wait_id = yield from self._send("wait-poweroff", {})
                message = yield from self._await(self._wait_id, deadline)
            except wire.PanelError as error:
                _tell(told, "lost", f"{error.message}; connecting again until the daemon is back")
                continue
            if message is None:
                return False
            self._wait_id = None
            if message.get("class") == "answer" and message.get("poweroff") is True:
                return True
            # An error ends nothing: a waiter that gave up would leave the board on for good.
            error = wire.error_of(message, "wait-poweroff")
            _tell(told, error.code, f"{error}; asking again")
            self._drop()
            yield Sleep(_pause(deadline))

    def _look(self, deadline, told):
        """Connects as soon as a daemon greets; False when the deadline passed first."""
        while True:
            try:
                yield from self._connect()
                return True
            except wire.PanelError as error:
                _tell(told, error.code, f"{error.message}; trying again until a daemon serves")
            if deadline is not None and _now() >= deadline:
                return False
            yield Sleep(_pause(deadline))

    # A watch.

    def watch(self, events, indices, initial, replies):
        arguments = {"initial": bool(initial), "replies": bool(replies)}
        if events is not None:
            names = [events] if isinstance(events, str) else list(events)
            if not all(isinstance(name, str) for name in names):
                raise TypeError("event names must be strings")
            arguments["events"] = names
        if indices is not None:
            arguments["indices"] = sorted(wire.index_set(indices, "indices"))
        yield from self.job("monitor", arguments)

    def next_event(self, deadline):
        """The next event of the watch; None when the deadline passed first."""
        while True:
            if self.session is None:
                raise self._lost()
            event = self.session.next_event()
            if event is not None:
                return event
            if not (yield from self._receive(deadline)):
                return None


def _level(record, member):
    value = record.get(member)
    if type(value) is not int:
        raise wire.not_daemon(f"an answer whose {member} is {value!r}")
    return value


def _pause(deadline):
    remaining = left(deadline)
    return LOOKOUT if remaining is None else min(LOOKOUT, remaining)


def _tell(told, kind, text):
    """Logs text once for each kind of trouble in one wait."""
    if kind not in told:
        log.info("%s", text)
    told.add(kind)


def argument(value):
    """An integer argument of a request."""
    return operator.index(value)
