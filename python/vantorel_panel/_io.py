"""The module's input and output, written once for blocking calls and once for asyncio.

Every operation of the panel (connecting with its retries, a request, the power-off wait
with its reconnections, a watch) is a generator that yields the steps below and receives
their results; drive() carries the steps out with blocking calls and drive_async() on the
running event loop. An exception of a step (a socket error, a KeyboardInterrupt, a task's
cancellation) is raised inside the operation, whose cleanup then runs. The bounds under
asyncio are asyncio.timeout(), which keeps a cancellation that comes as a step ends
(asyncio.wait_for() of Python 3.11 can lose it).
"""

import asyncio
import select
import socket
import time

# What one receive takes at most.
_CHUNK = 65536


def ready_now(sock, size=_CHUNK, flags=0):
    """What the socket has at once, b"" at its end; None when nothing. (A socket with a
    timeout waits for it before any recv, MSG_DONTWAIT or not.)"""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    if not poller.poll(0):
        return None
    return sock.recv(size, flags)


class Connect:
    """A connected Unix stream socket at path, within timeout seconds."""

    def __init__(self, path, timeout):
        self.path = path
        self.timeout = timeout

    def run(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.timeout)
            sock.connect(self.path)
        except BaseException:
            sock.close()
            raise
        return sock

    async def run_async(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            async with asyncio.timeout(self.timeout):
                await asyncio.get_running_loop().sock_connect(sock, self.path)
        except BaseException:
            sock.close()
            raise
        return sock


class Receive:
    """What the socket has within timeout seconds (None: no bound): bytes, b"" at its end,
    None when nothing came in time."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout

    def run(self):
        if self.timeout is not None and self.timeout <= 0:
            return ready_now(self.sock)
        self.sock.settimeout(self.timeout)
        try:
            return self.sock.recv(_CHUNK)
        except TimeoutError:
            return None

    async def run_async(self):
        if self.timeout is not None and self.timeout <= 0:
            return ready_now(self.sock)
        try:
            async with asyncio.timeout(self.timeout):
                return await asyncio.get_running_loop().sock_recv(self.sock, _CHUNK)
        except TimeoutError:
            return None


class Send:
    """All of data, within timeout seconds."""

    def __init__(self, sock, data, timeout):
        self.sock = sock
        self.data = data
        self.timeout = timeout

    def run(self):
        self.sock.settimeout(self.timeout)
        self.sock.sendall(self.data)

    async def run_async(self):
        async with asyncio.timeout(self.timeout):
            await asyncio.get_running_loop().sock_sendall(self.sock, self.data)


class Sleep:
    """A pause of seconds."""

    def __init__(self, seconds):
        self.seconds = seconds

    def run(self):
        time.sleep(self.seconds)

    async def run_async(self):
        await asyncio.sleep(self.seconds)


def _next_step(operation, result, failure):
    """(False, the operation's next step), or (True, its result) once it has ended."""
    try:
        return False, operation.throw(failure) if failure is not None else operation.send(result)
    except StopIteration as end:
        return True, end.value


def drive(operation):
    """Runs an operation to its end with blocking calls; its result."""
    result, failure = None, None
    while True:
        done, step = _next_step(operation, result, failure)
        if done:
            return step
        try:
            result, failure = step.run(), None
        except BaseException as error:
            result, failure = None, error


async def drive_async(operation):
    """Runs an operation to its end on the running event loop; its result."""
    result, failure = None, None
    while True:
        done, step = _next_step(operation, result, failure)
        if done:
            return step
        try:
            result, failure = await step.run_async(), None
        except BaseException as error:
            result, failure = None, error
