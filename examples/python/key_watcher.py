#!/usr/bin/env python3
"""Prints the front panel's key presses as they come, one line each: "key 5 pressed",
"key 5 released". With --held, first the keys held down now. Ends on Ctrl-C.

A key is a panel switch (index row * 8 + column), read through the panel daemon."""

import argparse
import sys

import vantorel_panel


def ask_for_held_keys(panel):
    """Asks the sub-CPU for every switch of the daemon's scan: the watch's initial state is
    what the daemon has heard, and this query is heard by it."""
    switches = 8 * panel.status()["scan"]["switch_lines"]
    try:
        panel.switches(range(switches))
    except vantorel_panel.PanelError as error:
        print(f"key_watcher: the held keys are not known: {error}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", help="the daemon's socket (default: $VANTOREL_PANEL_SOCKET, "
                        "else /run/vantorel-panel/panel.sock)")
    parser.add_argument("--held", action="store_true", help="first print the keys held now")
    options = parser.parse_args()
    try:
        with vantorel_panel.Panel(options.socket) as panel:
            if options.held:
                ask_for_held_keys(panel)
            with panel.watch(events=["switch"], initial=options.held) as events:
                print("watching the keys", file=sys.stderr, flush=True)
                for event in events:
                    if event.name == "line-down":
                        print(f"key_watcher: {event.fields.get('reason')}", file=sys.stderr)
                    elif event.name == "switch":
                        pressed = "pressed" if event.state == "on" else "released"
                        print(f"key {event.index} {pressed}", flush=True)
    except KeyboardInterrupt:
        return 0
    except vantorel_panel.PanelError as error:
        print(f"key_watcher: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
