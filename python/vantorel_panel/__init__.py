"""The front panel of the board, through its daemon vantorel-paneld.

The daemon owns the serial line to the front-panel sub-CPU and serves the panel to its
clients on a local socket (vantorel-panel-protocol(7)). This module is such a client, in
the standard library alone: the switches, GPIO lines and analog channels read from the
sub-CPU, its messages watched as they come, the power-off request waited for, and the
panel's outputs changed.

    import vantorel_panel

    with vantorel_panel.Panel() as panel:
        print(panel.switches([3, 4, 17]))        # {3: True, 4: False, 17: True}
        for event in panel.watch(events=["switch"], initial=True):
            print(event.index, event.state)      # 3 on, 17 on (initial), then live ones

    with vantorel_panel.Panel() as panel:
        panel.wait_poweroff()                     # returns once the sub-CPU asks

Under asyncio the same as awaitables, and the watch for async for:

    async with vantorel_panel.AsyncPanel() as panel:
        print(await panel.info())
        async for event in panel.watch(events=["encoder"]):
            ...

The socket is the one given, else $VANTOREL_PANEL_SOCKET, else
/run/vantorel-panel/panel.sock; its users are root and the members of the group
vantorel-panel, and the changes (led, gpio_set, mute, valve, scan, switch_setup, send,
host_poweroff, clear_poweroff) are for root and the members of vantorel-panel-admin.

A client of the daemon keeps to its rules, as the board's own programs do:
  - only a socket served by root or by this user is believed: whoever serves it answers
    the power-off wait;
  - the greeting is read within 5 s; a daemon of another protocol version is refused;
  - a full daemon ("busy"), and one that has not got the line for a request that needs
    it ("no-link"), are asked again with a short backoff, for 3 s in all; the power-off
    wait asks for ever, and waits out a restart of the daemon;
  - answers are matched to requests by id and checked against what was asked; no line
    longer than 1 MiB is taken, and a watch that falls behind raises PanelOverflow with
    the number of lines lost.

Failures raise PanelError, whose code is the daemon's error code (permission-denied,
bad-argument, no-link, no-answer, write-failed, busy, ...) or one of this module's:
no-daemon, no-access, not-daemon, closed, timeout, overflow. The retries are logged at
level INFO on the logger "vantorel_panel".
"""

from ._panel import AsyncPanel, AsyncWatch, Panel, Watch
from ._wire import (
    DEFAULT_SOCKET,
    PROTOCOL_VERSION,
    SOCKET_VARIABLE,
    Event,
    Gpio,
    PanelError,
    PanelOverflow,
    socket_path,
)

__all__ = [
    "Panel",
    "Watch",
    "AsyncPanel",
    "AsyncWatch",
    "Event",
    "Gpio",
    "PanelError",
    "PanelOverflow",
    "socket_path",
    "DEFAULT_SOCKET",
    "SOCKET_VARIABLE",
    "PROTOCOL_VERSION",
]

for _name in ("Event", "Gpio", "PanelError", "PanelOverflow", "socket_path"):
    globals()[_name].__module__ = __name__
del _name
