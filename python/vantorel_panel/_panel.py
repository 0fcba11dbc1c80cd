"""The module's classes: Panel and its watch with blocking calls, AsyncPanel and its watch
under asyncio. Both kinds carry out the same operations (_connection); only the driver of
their input and output differs (_io)."""

import weakref

from . import _wire as wire
from ._connection import REPLY_WAIT, Connection, argument, deadline_after, left
from ._io import drive, drive_async


def _packet(packet):
    """A raw packet as the daemon takes it: "XX XX XX XX"."""
    if isinstance(packet, str):
        return packet
    return " ".join(f"{argument(byte):02X}" for byte in packet)


def _outputs(outputs):
    pairs = outputs.items() if hasattr(outputs, "items") else outputs
    return [{"line": argument(line), "level": argument(level)} for line, level in pairs]


def _sources(sources):
    return [sources] if isinstance(sources, str) else list(sources)


class _Requests:
    """The daemon's requests, written once for Panel and AsyncPanel: each method hands its
    operation to _run, which carries it out (Panel) or returns a coroutine that does
    (AsyncPanel)."""

    # The class of the watches this kind of panel starts.
    _watch_class = None

    def __init__(self, socket=None):
        self._connection = Connection(socket)
        self._watches = weakref.WeakSet()

    def _run(self, operation):
        raise NotImplementedError

    def watch(self, events=None, indices=None, initial=False, replies=False, timeout=None):
        """Starts a watch on a connection of its own and returns it: iterate over it (with
        async for from an AsyncPanel) for the events as they come, Event objects, until
        timeout seconds have passed (None: for ever).

        events: the names of the events to watch (default: all); indices: only the events
        about these switches, encoders, channels, lines or keys (default: all); initial:
        first the state the daemon holds, each event with initial True, then the live
        events, none missed and none twice (the daemon holds what it has heard since it
        started, from the sub-CPU's events and from any client's queries: ask for the
        switches first for all of them); replies: also the replies to queries (mostly
        other clients'). line-up and line-down always come. A watch that reads too slowly
        raises PanelOverflow, with the number of lines lost.

        A Panel's watch starts at once, an AsyncPanel's at its first event or on entering
        async with. It ends with its timeout, on close(), at the end of a with block, and
        when the panel is closed."""
        arguments = {"events": events, "indices": indices, "initial": initial,
                     "replies": replies}
        watch = self._watch_class(self.socket, arguments, timeout)
        self._watches.add(watch)
        return watch

    def close(self):
        """Closes the connection, and the watches started from this panel."""
        for watch in list(self._watches):
            watch.close()
        self._connection.end()

    @property
    def socket(self):
        """The socket this panel connects to."""
        return self._connection.path

    @property
    def greeting(self):
        """The daemon's greeting on the present connection (protocol, daemon, device,
        line_up, subcpu, poweroff_stored), or None before the first."""
        return self._connection.greeting

    def info(self):
        """The daemon's view of the line and the sub-CPU: a dict with device, line_up,
        answered, major, minor, build and poweroff_stored."""
        return self._run(self._connection.members("info"))

    def status(self):
        """The daemon's state: a dict with device, line, subcpu, scan, clients,
        poweroff_stored and daemon (vantorel-panel-protocol(7), "status")."""
        return self._run(self._connection.members("status"))

    def switches(self, indices, reply_wait=REPLY_WAIT):
        """Asks the sub-CPU for these switches (indices 0..127, row * 8 + column): a dict of
        index -> True for on, False for off. A switch the sub-CPU did not answer within
        reply_wait seconds raises PanelError no-answer, naming it."""
        return self._run(self._connection.switches(indices, reply_wait))

    def gpio(self, lines, reply_wait=REPLY_WAIT):
        """Asks the sub-CPU for these GPIO lines (0..15): a dict of line -> Gpio(level,
        hold). An unanswered line raises PanelError no-answer."""
        return self._run(self._connection.gpio(lines, reply_wait))

    def analog(self, channels, raw=False, reply_wait=REPLY_WAIT):
        """Asks the sub-CPU for these analog channels (0..63), raw values if raw: a dict of
        channel -> value (0..1023). An unanswered channel raises PanelError no-answer."""
        return self._run(self._connection.analog(channels, raw, reply_wait))

    def wait_poweroff(self, timeout=None):
        """Waits for the sub-CPU's power-off request (the right guard only): True once it
        has come, also when it came before (the daemon stores it, across its restarts);
        False when timeout seconds passed first (None: no bound).

        The wait outlasts the daemon: a connection that ends, a daemon that restarts or is
        full, is waited out and the wait asked anew. A wait that timed out goes on in the
        daemon; the next call on this panel takes its answer."""
        return self._run(self._connection.wait_poweroff(timeout))

    # The changes: for root and the members of vantorel-panel-admin. Each is answered once
    # its packets are on the line; None, or PanelError with the daemon's code.

    def led(self, led, color, mode):
        """Sets LED led (0..31) to color (0..7) in mode (0..3)."""
        arguments = {"led": argument(led), "color": argument(color), "mode": argument(mode)}
        return self._run(self._connection.change("led", arguments))

    def gpio_set(self, outputs):
        """Sets GPIO outputs, in the order given: a dict {line: level}, or (line, level)
        pairs; lines 0..15, levels 0 or 1."""
        return self._run(self._connection.change("gpio-set", {"outputs": _outputs(outputs)}))

    def mute(self, on):
        """Turns the mute control on or off."""
        return self._run(self._connection.change("mute", {"on": bool(on)}))

    def valve(self, step):
        """One valve motor step (0..255)."""
        return self._run(self._connection.change("valve", {"step": argument(step)}))

    def scan(self, action, sources):
        """action "start" or "stop" for these scan sources (a name or a list of them):
        switch, led, encoder, analog, gpio, serial, keys, accelerometer, valve, all."""
        arguments = {"action": action, "sources": _sources(sources)}
        return self._run(self._connection.change("scan", arguments))

    def switch_setup(self, scan_lines):
        """Sets the switch scan up for scan_lines (1..16) scan lines of eight switches."""
        arguments = {"scan_lines": argument(scan_lines)}
        return self._run(self._connection.change("switch-setup", arguments))

    def send(self, packet):
        """Sends one raw packet, as it is: "XX XX XX XX" or four byte values, a status byte
        0x80..0xFF and three data bytes 0x00..0x7F."""
        return self._run(self._connection.change("send", {"packet": _packet(packet)}))

    def host_poweroff(self):
        """Sends the host's power-off command to the sub-CPU (C3 with its guard)."""
        return self._run(self._connection.change("host-poweroff"))

    def clear_poweroff(self):
        """Forgets the stored power-off request (for the bench: one that the sub-CPU sent
        while testing would answer every later waiter)."""
        return self._run(self._connection.change("clear-poweroff"))


class Panel(_Requests):
    """A connection to the panel daemon, with blocking calls.

    Panel(socket=None) connects at once to socket, else $VANTOREL_PANEL_SOCKET, else
    /run/vantorel-panel/panel.sock, and reads the daemon's greeting; PanelError says why it
    could not. A full daemon is asked again for up to 3 s. A connection lost later is made
    again by the next request. One call at a time: a thread of its own gets a Panel of its
    own. As a context manager, closed at the end of the block.
    """

    def __init__(self, socket=None):
        super().__init__(socket)
        self._run(self._connection.open())

    def _run(self, operation):
        with self._connection.one_at_a_time():
            return drive(operation)

    def fileno(self):
        """The connection's descriptor (-1 while there is none)."""
        return self._connection.fileno()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class Watch:
    """The events of one watch, on its connection (see Panel.watch): an iterator, and a
    context manager that closes it."""

    def __init__(self, socket, arguments, timeout):
        self._connection = Connection(socket)
        try:
            self._run(self._connection.open())
            self._run(self._connection.watch(**arguments))
        except BaseException:
            self._connection.end()
            raise
        self._deadline = deadline_after(timeout)

    def _run(self, operation):
        with self._connection.one_at_a_time():
            return drive(operation)

    def next(self, timeout=None):
        """The next event, within timeout seconds (None: no bound); None when none came."""
        return self._run(self._connection.next_event(deadline_after(timeout)))

    def __iter__(self):
        while True:
            event = self.next(left(self._deadline))
            if event is None:
                # The watch's time is over.
                self.close()
                return
            yield event

    def fileno(self):
        """The watch's descriptor, readable when the daemon has sent something (events may
        also be waiting already: next(0) takes them)."""
        return self._connection.fileno()

    def close(self):
        self._connection.end()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class AsyncPanel(_Requests):
    """A connection to the panel daemon under asyncio: the methods of Panel, each returning
    an awaitable, and watch() an asynchronous iterator.

        async with AsyncPanel() as panel:
            on = await panel.switches(range(16))
            async for event in panel.watch(events=["switch"]):
                ...

    It connects on entering the block, on open(), or at the first request. One call at a
    time: a task that waits for power-off while another asks takes a panel of its own.
    """

    async def _run(self, operation):
        with self._connection.one_at_a_time():
            return await drive_async(operation)

    async def open(self):
        """Connects and reads the greeting (a full daemon is asked again for up to 3 s)."""
        await self._run(self._connection.open())
        return self

    async def __aenter__(self):
        return await self.open()

    async def __aexit__(self, *exception):
        self.close()


class AsyncWatch:
    """The events of one watch under asyncio (see AsyncPanel.watch)."""

    def __init__(self, socket, arguments, timeout):
        self._connection = Connection(socket)
        self._arguments = arguments
        self._timeout = timeout
        self._deadline = None
        self._started = False

    async def _run(self, operation):
        with self._connection.one_at_a_time():
            return await drive_async(operation)

    async def start(self):
        """Connects and starts the watch, once."""
        if self._started:
            return self
        try:
            await self._run(self._connection.open())
            await self._run(self._connection.watch(**self._arguments))
        except BaseException:
            self._connection.end()
            raise
        self._started = True
        self._deadline = deadline_after(self._timeout)
        return self

    async def next(self, timeout=None):
        """The next event, within timeout seconds (None: no bound); None when none came."""
        await self.start()
        return await self._run(self._connection.next_event(deadline_after(timeout)))

    def __aiter__(self):
        return self

    async def __anext__(self):
        await self.start()
        event = await self.next(left(self._deadline))
        if event is None:
            self.close()
            raise StopAsyncIteration
        return event

    def close(self):
        self._connection.end()

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exception):
        self.close()


Panel._watch_class = Watch
AsyncPanel._watch_class = AsyncWatch

# Shown as the package's own in help() and in tracebacks.
for _class in (Panel, Watch, AsyncPanel, AsyncWatch):
    _class.__module__ = "vantorel_panel"
