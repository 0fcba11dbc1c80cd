"""The daemon's protocol without any input or output: lines, greetings, ids, answers, events.

Everything the daemon sends passes through here and is checked before it is believed: a
line that is no JSON object or longer than any the daemon sends, a greeting of another
protocol, an answer to a request never sent, an answer that does not fit its request (an
index not asked for, or listed twice), an event on a connection that watches nothing.
"""

import collections
import dataclasses
import json
import operator
import os
import typing

PROTOCOL_VERSION = 1
DEFAULT_SOCKET = "/run/vantorel-panel/panel.sock"
SOCKET_VARIABLE = "VANTOREL_PANEL_SOCKET"
# The group whose members may connect (the socket's group).
SOCKET_GROUP = "vantorel-panel"

# Far above any line the daemon sends (an answer lists at most 128 switches).
MAX_LINE = 1 << 20
# The daemon's own bound on what waits for a client that does not read; events that pile up
# here while an answer is awaited are bounded the same way.
MAX_EVENTS = 1024
# The daemon's bound on a request line, newline included.
MAX_REQUEST = 4096

# The daemon's error codes.
BAD_JSON = "bad-json"
UNKNOWN_REQUEST = "unknown-request"
BAD_ARGUMENT = "bad-argument"
PERMISSION_DENIED = "permission-denied"
TOO_LONG = "too-long"
BUSY = "busy"
NO_LINK = "no-link"
NO_ANSWER = "no-answer"
WRITE_FAILED = "write-failed"
ALREADY_WAITING = "already-waiting"
# This module's own.
NO_DAEMON = "no-daemon"
NO_ACCESS = "no-access"
NOT_DAEMON = "not-daemon"
CLOSED = "closed"
TIMEOUT = "timeout"
OVERFLOW = "overflow"


def socket_path(socket=None):
    """The socket to use: the one given, else $VANTOREL_PANEL_SOCKET, else the default."""
    if socket:
        return os.fspath(socket)
    return os.environ.get(SOCKET_VARIABLE) or DEFAULT_SOCKET


class PanelError(Exception):
    """A request failed, or the daemon could not be used.

    code is the daemon's error code (bad-argument, permission-denied, no-link, no-answer,
    write-failed, busy, ...; see vantorel-panel-protocol(7)) or one of this module's:
    no-daemon (nothing accepts at the socket), no-access (the socket refuses this user),
    not-daemon (what answers is not the daemon, or breaks its protocol), closed (the
    daemon ended the connection), timeout (no answer within the bound), overflow (events
    were lost). message says what happened, in words.
    """

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return f"{self.message} ({self.code})"


class PanelOverflow(PanelError):
    """A watch read too slowly: the daemon dropped lost lines and ended the connection."""

    def __init__(self, lost):
        super().__init__(OVERFLOW, f"the watch fell behind: the daemon dropped {lost} line(s)")
        self.lost = lost


def not_daemon(what):
    return PanelError(NOT_DAEMON, f"not the panel daemon's protocol: {what}")


class Gpio(typing.NamedTuple):
    """A GPIO line as the sub-CPU reports it."""

    level: int
    hold: bool


def _integer(value):
    # JSON's true is no index, and 3.0 is no id.
    return type(value) is int


# Which member of an event is its index (as the daemon's index filter counts them) and which
# its value. Events not named here have neither.
_EVENT_MEMBERS = {
    "switch": ("index", None),
    "switch-reply": ("index", None),
    "encoder": ("encoder", "delta"),
    "analog": ("channel", "value"),
    "analog-reply": ("channel", "value"),
    "analog-raw-reply": ("channel", "value"),
    "gpio": ("line", "level"),
    "gpio-reply": ("line", "level"),
    "key-on": ("key", "velocity"),
    "key-off": ("key", "velocity"),
    "key2-on": ("key", "velocity"),
    "key2-off": ("key", "velocity"),
    "key-pressure": (None, "pressure"),
    "key2-pressure": (None, "pressure"),
    "wide": ("index", "value"),
}


@dataclasses.dataclass(frozen=True)
class Event:
    """One message of the sub-CPU, or of the daemon about its line, as a watch gives it.

    name     the protocol's event name: switch, encoder, analog, gpio, key-on, poweroff,
             line-down, ... (vantorel-panelctl(1), "Monitor output")
    index    the switch, encoder, channel, GPIO line or key it is about; None for none
    state    "on" or "off" for a switch; None for other events
    value    an encoder's delta, an analog value, a GPIO level, a key's velocity or
             pressure, a wide value; None for none
    initial  True for the state a watch started with (initial=True), False for live events
    seq      the daemon's sequence number of the event, where it gives one; else None
    time     when the daemon heard it, Unix seconds
    fields   every member of the daemon's line, for what the attributes do not cover
             (guard, reason, row, column, raw, ...)
    """

    name: str
    index: typing.Optional[int]
    state: typing.Optional[str]
    value: typing.Optional[int]
    initial: bool
    seq: typing.Optional[int]
    time: float
    fields: dict = dataclasses.field(repr=False, compare=False)

    @classmethod
    def from_message(cls, message):
        name = message.get("event")
        when = message.get("time")
        if not isinstance(name, str) or type(when) not in (int, float):
            raise not_daemon("an event without its name or time")
        index_member, value_member = _EVENT_MEMBERS.get(name, (None, None))
        state = message.get("state")
        if state not in (None, "on", "off"):
            raise not_daemon(f"a {name} event in state {state!r}")
        return cls(
            name=name,
            index=_optional_integer(message, index_member, name),
            state=state,
            value=_optional_integer(message, value_member, name),
            initial=message.get("initial") is True,
            seq=_optional_integer(message, "seq", name),
            time=float(when),
            fields=message,
        )


def _optional_integer(message, member, name):
    if member is None or message.get(member) is None:
        return None
    value = message[member]
    if not _integer(value):
        raise not_daemon(f"a {name} event whose {member} is {value!r}")
    return value


def parse_line(line):
    """The JSON object of one line of the daemon, or PanelError not-daemon."""
    try:
        message = json.loads(line)
    except (ValueError, RecursionError):
        message = None
    if not isinstance(message, dict):
        raise not_daemon("a line that is no JSON object")
    return message


class LineReader:
    """Splits what the daemon sends into lines, none longer than MAX_LINE."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        """The complete lines in data and what came before it, without their newlines."""
        start = len(self._buffer)
        self._buffer += data
        lines = []
        while True:
            end = self._buffer.find(b"\n", start)
            if end < 0:
                break
            if end > MAX_LINE:
                break
            lines.append(bytes(self._buffer[:end]))
            del self._buffer[: end + 1]
            start = 0
        if len(self._buffer) > MAX_LINE:
            raise not_daemon(f"a line longer than {MAX_LINE} bytes")
        return lines


def check_greeting(message, where):
    """The greeting of the daemon at where, checked; PanelError busy when it is full,
    not-daemon when it is no greeting of this protocol's version."""
    kind = message.get("class")
    if kind == "error" and message.get("error") == BUSY:
        reason = _text(message.get("message"), "no room")
        raise PanelError(BUSY, f"the panel daemon at {where} is busy: {reason}")
    if kind != "hello":
        raise not_daemon(f"the first line is of class {kind!r}, not a greeting")
    version = message.get("protocol")
    if not _integer(version):
        raise not_daemon("a greeting without the protocol's version")
    if version != PROTOCOL_VERSION:
        raise PanelError(
            NOT_DAEMON,
            f"the daemon speaks protocol {version}; this module speaks protocol "
            f"{PROTOCOL_VERSION}",
        )
    return message


def _text(value, fallback):
    return value if isinstance(value, str) and value else fallback


def error_of(message, request):
    """The daemon's error answer to a request as a PanelError, with the daemon's words."""
    code = _text(message.get("error"), "error")
    return PanelError(code, _text(message.get("message"), f"{request}: {code}"))


class Session:
    """One connection's exchange: requests get ids, answers are matched to them, events are
    kept in order until they are taken."""

    def __init__(self, where):
        self.where = where
        self.greeting = None
        self.monitoring = False
        self._reader = LineReader()
        self._next_id = 1
        self._asked = {}  # id -> request name, until answered
        self._answers = {}  # id -> the answer or error line
        self._events = collections.deque()
        # Lines lost once the daemon or this session dropped some; None while none were.
        self._lost = None

    def request(self, name, arguments):
        """The id and the line of a request."""
        ident = self._next_id
        line = json.dumps({"request": name, "id": ident, **arguments}, separators=(",", ":"))
        data = line.encode() + b"\n"
        if len(data) > MAX_REQUEST:
            raise ValueError(f"{name}: the request is longer than the daemon's {MAX_REQUEST} bytes")
        self._next_id += 1
        self._asked[ident] = name
        if name == "monitor":
            self.monitoring = True
        return ident, data

    def feed(self, data):
        for line in self._reader.feed(data):
            self._take(parse_line(line))

    def answer(self, ident):
        """The answer or error line to the request with this id, once it came; else None."""
        if self._lost is not None and ident not in self._answers:
            raise PanelOverflow(self._lost)
        return self._answers.pop(ident, None)

    def next_event(self):
        """The next event, or None while none is there; PanelOverflow after the last one
        that came before the daemon's overflow."""
        if self._events:
            return self._events.popleft()
        if self._lost is not None:
            raise PanelOverflow(self._lost)
        return None

    def _take(self, message):
        if self.greeting is None:
            self.greeting = check_greeting(message, self.where)
            return
        kind = message.get("class")
        if kind in ("answer", "error"):
            self._take_answer(kind, message)
        elif kind == "event":
            if not self.monitoring:
                raise not_daemon("an event on a connection that watches nothing")
            if self._lost is not None or len(self._events) >= MAX_EVENTS:
                self._lost = (self._lost or 0) + 1
                return
            self._events.append(Event.from_message(message))
        elif kind == "overflow":
            lost = message.get("lost")
            self._lost = (self._lost or 0) + (lost if _integer(lost) else 0)
        else:
            raise not_daemon(f"a line of class {kind!r}")

    def _take_answer(self, kind, message):
        ident = message.get("id")
        if _integer(ident) and ident in self._asked:
            del self._asked[ident]
            self._answers[ident] = message
        elif kind == "error" and ident is None:
            # The daemon's word on a line it could not take as a request at all.
            raise error_of(message, "request")
        else:
            raise not_daemon(f"an answer to request {ident!r}, which was never sent")


def index_set(values, what):
    """A request's indices as the daemon takes them: a set of integers."""
    try:
        return {operator.index(value) for value in values}
    except TypeError:
        raise TypeError(f"{what} must be integers") from None


def answered_members(answer, member, asked, what):
    """The list member of an answer, checked: integers of the request, none twice."""
    return _checked(answer.get(member), member, asked, what)


def _checked(values, member, asked, what):
    if not isinstance(values, list) or not all(_integer(value) for value in values):
        raise not_daemon(f"an answer whose {member} is no list of {what}")
    found = set(values)
    if len(found) != len(values):
        raise not_daemon(f"an answer that lists {what} twice in {member}")
    extra = found - asked
    if extra:
        raise not_daemon(f"an answer about {what} {_listed(extra)}, which were not asked for")
    return found


def records(answer, member, key, asked, what):
    """The answer's list of objects, one per index, checked as indices are, by key."""
    values = answer.get(member)
    if not isinstance(values, list) or not all(isinstance(value, dict) for value in values):
        raise not_daemon(f"an answer whose {member} is no list of objects")
    _checked([value.get(key) for value in values], member, asked, what)
    return {value[key]: value for value in values}


def unanswered(answer, asked, answered, what, listed_all=True):
    """The answer's unanswered indices, checked against the answered ones and the request;
    PanelError no-answer naming them when there are any. listed_all: every index answered
    is listed (a switch query lists only the switches that are on)."""
    missing = answered_members(answer, "unanswered", asked, what)
    both = missing & answered
    if both:
        raise not_daemon(f"an answer that gives {what} {_listed(both)} as answered and unanswered")
    forgotten = asked - answered - missing
    if forgotten and listed_all:
        raise not_daemon(f"an answer that leaves out {what} {_listed(forgotten)}")
    if missing:
        raise PanelError(NO_ANSWER, f"the sub-CPU did not answer for {what} {_listed(missing)}")
    return missing


def _listed(values):
    return ", ".join(str(value) for value in sorted(values))
