"""cellapp's XML-RPC server against clients that misbehave, through raw
sockets and Python's xmlrpc.client: requests too large or nested too deep, a
NUL byte in the body, a flood of connections, clients holding the connection
table from several loopback addresses, connections that stay silent or never
finish their request. After each, cellapp still runs and a normal call is
answered. cellapp runs before OP, without a bus (as in test_cellapp.py)."""
import os
import resource
import select
import socket
import struct
import threading
import time
import unittest
import xmlrpc.client

from cell_harness import PORT, Cell, proxy, wait_until

# The limits cellapp states.
MAX_REQUEST_BYTES = 256 * 1024
MAX_CONNECTIONS = 256
MAX_CONNECTIONS_PER_ADDRESS = 16
FD_SETSIZE = 1024
DEFAULT_IDLE_S = 30.0
SHORT_IDLE_S = 2.0
LONG_IDLE_S = 600.0

CLOSED = "closed"
NO_REACTION = "no reaction"


def header(length, version="1.0", extra=""):
    return ("POST /RPC2 HTTP/%s\r\nContent-Type: text/xml\r\n%sContent-length: %d\r\n\r\n"
            % (version, extra, length)).encode()


def call_body(param_xml=b""):
    return (b'<?xml version="1.0"?>\r\n<methodCall><methodName>get_version_number</methodName>\r\n<params><param>'
            + param_xml + b"</param></params></methodCall>\r\n")


def nested_arrays(levels):
    """A parameter of arrays nested levels deep around one int: the call
    nests 3 * levels + 5 elements."""
    return call_body(b"<value><array><data>" * levels + b"<value><int>1</int></value>"
                     + b"</data></array></value>" * levels)


def request(body):
    return header(len(body)) + body


def outcome(reply):
    """CLOSED, NO_REACTION, "fault: <text>" or the answer's value."""
    if reply is None:
        return NO_REACTION
    if reply == b"":
        return CLOSED
    head, _, body = reply.partition(b"\r\n\r\n")
    try:
        return xmlrpc.client.loads(body.decode())[0][0]
    except xmlrpc.client.Fault as fault:
        return "fault: " + fault.faultString


def exchange(chunks, timeout=10.0):
    """Sends the chunks on a new connection, then reads until the server
    closes it. The bytes read (b"" when it closed without a reply), or None
    when it neither answered nor closed within the timeout."""
    with socket.create_connection(("127.0.0.1", PORT), timeout) as s:
        try:
            for chunk in chunks:
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while sending: whatever came before is read below
        reply = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return reply
                reply += data
        except ConnectionResetError:
            return reply
        except socket.timeout:
            return None


def readable(s, timeout):
    poller = select.poll()
    poller.register(s, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


def closed_by_server(s):
    """True once the server has closed s (end of stream or reset)."""
    if not readable(s, 0):
        return False
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except ConnectionResetError:
        return True


def wait_closed(s, timeout, trickle=None):
    """Waits for the server to close s, sending trickle (bytes) every 0.2 s
    meanwhile; True when it closed within the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if trickle is not None:
            try:
                s.sendall(trickle)
            except (BrokenPipeError, ConnectionResetError):
                return True
        if readable(s, 0.2) and closed_by_server(s):
            return True
    return False


def server_sockets():
    """(state, (client address, client port)) of every connection on the
    server's port: "01" established (accepted or queued), "03" handshake not
    completed, "08" closed by the client and not yet by the server."""
    sockets = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if int(local.split(":")[1], 16) == PORT and state != "0A":
                address, port = remote.split(":")
                sockets.append((state, (socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16))))
    return sockets


def connect_in_turn(source="127.0.0.1"):
    """A connection from the source address whose server side has completed
    its handshake: the server takes connections made so in the order they
    were made."""
    s = socket.create_connection(("127.0.0.1", PORT), 10, source_address=(source, 0))
    end = s.getsockname()
    if not wait_until(lambda: ("01", end) in server_sockets() or closed_by_server(s), 20):
        s.close()
        raise AssertionError("the server side of connection %s:%d never completed its handshake" % end)
    return s


class From_Address(xmlrpc.client.Transport):
    """Python's transport from another loopback address (the server tells
    its clients apart by address)."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.source_address = (self.source, 0)
        connection.timeout = 10.0
        return connection

    def socket(self):
        return self._connection[1].sock


class Busy_Clients:
    """Connections from several addresses, each sending a call every round;
    one the server closed is opened again in the next round."""

    def __init__(self, counts):
        self.connections = {source: [connect_in_turn(source) for _ in range(n)] for source, n in counts.items()}

    def held(self, source):
        return sum(not closed_by_server(s) for s in self.connections[source])

    def round(self):
        for source, connections in self.connections.items():
            for i, s in enumerate(connections):
                if closed_by_server(s):
                    s.close()
                    connections[i] = s = connect_in_turn(source)
                answered_on(s)

    def close(self):
        for connections in self.connections.values():
            for s in connections:
                s.close()


def answered_on(s):
    """A call on the open connection s: its answer, or CLOSED."""
    body = call_body()
    try:
        s.sendall(header(len(body), "1.1") + body)
        reply = b""
        while b"</methodResponse>" not in reply:
            data = s.recv(65536)
            if not data:
                return CLOSED
            reply += data
    except (BrokenPipeError, ConnectionResetError):
        return CLOSED
    return outcome(reply)


class Limits_Case(unittest.TestCase):
    ARGUMENTS = ()

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        cls.cell = Cell(interface="no_such_if")
        cls.cell.start_cellapp(arguments=cls.ARGUMENTS)
        assert cls.cell.cellapp.wait_for("slaves on network"), cls.cell.cellapp.log()

    @classmethod
    def tearDownClass(cls):
        code = cls.cell.cellapp.stop()
        cls.cell.close()
        assert code == -15, "cellapp ended by itself with %s\n%s" % (code, cls.cell.cellapp.log()[-4000:])

    def call(self, method="get_version_number", timeout=10.0):
        with proxy(timeout) as rpc:
            return getattr(rpc, method)()

    def assert_serving(self):
        """cellapp runs and answers a normal call on a new connection."""
        self.assertIsNone(self.cell.cellapp.process.poll(), self.cell.cellapp.log()[-4000:])
        self.assertEqual(self.call(), "4.1.0")
        self.assertIsNone(self.cell.cellapp.process.poll())

    def descriptors(self):
        pid = self.cell.cellapp.process.pid
        return [int(fd) for fd in os.listdir("/proc/%d/fd" % pid)]

    def wait_no_connection_left(self):
        """No connection of the earlier cases is left."""
        self.assertTrue(wait_until(lambda: not [c for c in server_sockets() if c[0] in ("01", "08")], 40))

    def answers(self):
        try:
            return self.call() == "4.1.0"
        except (OSError, xmlrpc.client.ProtocolError):
            return False


class Hostile_Clients(Limits_Case):
    """cellapp with its default limits."""

    def test_nesting_deeper_than_the_limit_is_refused_before_parsing(self):
        cases = [(19, "4.1.0"),  # 62 nested elements
                 (20, "fault"),  # 65
                 (5000, "fault"),  # within the size limit
                 (100000, CLOSED)]  # 4 MiB: refused by its size first
        for levels, expected in cases:
            with self.subTest(levels=levels):
                result = outcome(exchange([request(nested_arrays(levels))]))
                if expected == "fault":
                    self.assertTrue(str(result).startswith("fault: "), result)
                    self.assertIn("64", result)
                else:
                    self.assertEqual(result, expected)
                self.assert_serving()

    def test_requests_larger_than_the_limit_are_refused_and_closed(self):
        big_string = b"<value><string>" + b"x" * (200 * 1024) + b"</string></value>"
        cases = [
            ("a call of 200 KiB", [request(call_body(big_string))], "4.1.0"),
            ("a body over the limit", [request(call_body(b"<value><string>" + b"x" * MAX_REQUEST_BYTES
                                                         + b"</string></value>"))], CLOSED),
            ("a header that never ends", [b"POST /RPC2 HTTP/1.0\r\nX-Filler: "] + [b"y" * 65536] * 128, CLOSED),
            ("a length of 2 GiB", [header(2147483647)] + [b"<" * 65536] * 16, CLOSED),
            ("a length without digits", [header(0).replace(b": 0", b": many") + call_body()], CLOSED),
        ]
        for name, chunks, expected in cases:
            with self.subTest(case=name):
                self.assertEqual(outcome(exchange(chunks)), expected)
                self.assert_serving()

    def test_a_nul_byte_in_the_body_is_answered(self):
        body = call_body(b"<value><string>a\x00b</string></value>")
        cases = [("in one piece", [request(body)]),
                 ("header first", [header(len(body)), body]),
                 ("NUL at the start", [request(b"\x00" + body[1:])])]
        for name, chunks in cases:
            with self.subTest(case=name):
                result = outcome(exchange(chunks))
                self.assertTrue(result == CLOSED or str(result).startswith("fault: "), result)
                self.assert_serving()

    def test_a_silent_connection_is_closed_after_thirty_seconds(self):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", PORT), 10) as silent:
            self.assertEqual(self.call(), "4.1.0")
            self.assertTrue(wait_closed(silent, DEFAULT_IDLE_S + 60))
            self.assertGreaterEqual(time.monotonic() - start, DEFAULT_IDLE_S - 0.5)
        self.assert_serving()


class Full_Table(Limits_Case):
    """cellapp with an idle limit no case reaches: the connections a case
    holds stay until it lets them go, however slowly a busy host opens the
    others (the limit itself is the other classes' matter)."""

    ARGUMENTS = ("--xmlrpc-idle-timeout", str(LONG_IDLE_S))

    def test_a_flood_of_connections_is_capped_below_fd_setsize(self):
        self.wait_no_connection_left()
        flood = []
        try:
            for _ in range(FD_SETSIZE + 100):
                flood.append(connect_in_turn())
            self.assertIsNone(self.cell.cellapp.process.poll(), self.cell.cellapp.log()[-4000:])
            self.assertLess(max(self.descriptors()), FD_SETSIZE)
            # Beyond its share, an address's newest are closed as soon as they are taken.
            for s in flood[MAX_CONNECTIONS_PER_ADDRESS:]:
                self.assertTrue(wait_closed(s, 10))
            # A new client from that address meanwhile is refused at once, not left waiting.
            try:
                self.call()
                refused = None
            except (OSError, xmlrpc.client.ProtocolError) as error:
                refused = error
            self.assertIsNotNone(refused, "a call was answered beyond the cap")
            self.assertNotIsInstance(refused, socket.timeout)
            # Those held are served.
            for s in flood[:MAX_CONNECTIONS_PER_ADDRESS]:
                self.assertEqual(answered_on(s), "4.1.0")
        finally:
            for s in flood:
                s.close()
        self.assertTrue(wait_until(lambda: self.answers(), 20))
        self.assert_serving()

    def test_the_robot_gets_through_a_table_held_by_busy_clients(self):
        """One address tries 300 connections, fifteen others their share,
        all kept busy every 20 s: the table is full. The robot program
        (127.0.0.2) is answered at once and, on the same connection, again
        after a pause of 25 s; a client that keeps its one connection in use
        is never closed."""
        self.wait_no_connection_left()
        counts = {"127.0.0.1": 300}
        counts.update({"127.0.0.%d" % i: MAX_CONNECTIONS_PER_ADDRESS for i in range(3, 18)})
        busy = Busy_Clients(counts)
        in_use = None
        used, stop = [], threading.Event()

        def use():
            while not stop.is_set():
                used.append(answered_on(in_use))
                stop.wait(0.2)

        user = threading.Thread(target=use)
        try:
            # Each address holds its share at most.
            self.assertTrue(wait_until(lambda: busy.held("127.0.0.1") == MAX_CONNECTIONS_PER_ADDRESS, 20),
                            busy.held("127.0.0.1"))
            busy.round()
            self.assertEqual(sum(busy.held(source) for source in counts), MAX_CONNECTIONS)

            in_use = connect_in_turn("127.0.0.18")
            user.start()
            robot = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % PORT, transport=From_Address("127.0.0.2"))
            paused_at = time.monotonic()
            self.assertEqual(robot.get_version_number(), "4.1.0")
            robot_socket = robot("transport").socket()
            time.sleep(20)
            busy.round()
            time.sleep(max(0.0, paused_at + 25 - time.monotonic()))
            self.assertEqual(robot.get_version_number(), "4.1.0")
            self.assertIs(robot("transport").socket(), robot_socket, "the robot's connection was closed")
        finally:
            stop.set()
            if user.is_alive():
                user.join()
            busy.close()
            if in_use is not None:
                in_use.close()
        self.assertGreater(len(used), 10)
        self.assertEqual(set(used), {"4.1.0"})
        self.assert_serving()


class Idle_Connections(Limits_Case):
    """cellapp with a short idle limit."""

    ARGUMENTS = ("--xmlrpc-idle-timeout", str(SHORT_IDLE_S))

    def test_silent_slow_and_stalled_requests_are_closed(self):
        body = call_body()
        cases = [("silent", b"", None),
                 ("a header sent a byte at a time", b"POST /RPC2 HTTP/1.1\r\n", b"X"),
                 ("a body that stops", header(len(body)) + body[:20], None),
                 ("a body sent a byte at a time", header(len(body) * 100) + body, b" ")]
        for name, start, trickle in cases:
            with self.subTest(case=name):
                with socket.create_connection(("127.0.0.1", PORT), 10) as s:
                    s.sendall(start)
                    self.assertTrue(wait_closed(s, 30, trickle))
                self.assert_serving()

    def test_a_kept_alive_connection_lives_on_between_calls(self):
        body = call_body()
        with socket.create_connection(("127.0.0.1", PORT), 10) as s:
            # Calls half the idle limit apart for three times the limit.
            for _ in range(int(3 * SHORT_IDLE_S / (SHORT_IDLE_S / 2))):
                s.sendall(header(len(body), "1.1") + body)
                reply = b""
                while b"</methodResponse>" not in reply:
                    data = s.recv(65536)
                    self.assertNotEqual(data, b"", "closed between calls")
                    reply += data
                self.assertEqual(outcome(reply), "4.1.0")
                self.assertFalse(wait_closed(s, SHORT_IDLE_S / 2))
            # Then silent: closed after the limit.
            self.assertTrue(wait_closed(s, 30))
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
