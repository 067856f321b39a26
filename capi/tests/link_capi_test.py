"""The C interface from Python through ctypes alone, as a phone binding would use it: a key file, pairing
with a pairing URI, ping, send, a drain of what a gateway queued, and follows (pulled and called back),
against a real link-host on loopback.

    python3 link_capi_test.py LIBQOV_LINK_CLIENT LINK_HOST
"""

import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

LIBRARY, LINK_HOST = sys.argv[1], sys.argv[2]

OK, INVALID_ARGUMENT, UNREACHABLE, TIMED_OUT, ERROR_ANSWER, PROTOCOL, CLOSED = range(7)


class Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("timeout_ms", ctypes.c_uint32), ("key_file", ctypes.c_char_p),
                ("bind_address", ctypes.c_char_p), ("key_seed_hex", ctypes.c_char_p)]


# What the library hands out is freed by the library, so strings come back as raw pointers.
Text = ctypes.POINTER(ctypes.c_char)
DeltaCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)


def load(path):
    lib = ctypes.CDLL(path)
    out = ctypes.POINTER(Text)
    handle = ctypes.c_void_p
    signatures = {
        "qov_link_version": (ctypes.c_char_p, []),
        "qov_link_status_text": (ctypes.c_char_p, [ctypes.c_int]),
        "qov_link_string_free": (None, [Text]),
        "qov_link_options_init": (None, [ctypes.POINTER(Options)]),
        "qov_link_key_file_create": (ctypes.c_int, [ctypes.c_char_p, out]),
        "qov_link_client_new_uri": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(Options),
                                                   ctypes.POINTER(handle), out]),
        "qov_link_client_new": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(Options),
                                               ctypes.POINTER(handle), out]),
        "qov_link_client_free": (None, [handle]),
        "qov_link_client_id": (ctypes.c_int, [handle, out]),
        "qov_link_client_host": (ctypes.c_int, [handle, out]),
        "qov_link_client_credential": (ctypes.c_int, [handle, out]),
        "qov_link_key_generate": (ctypes.c_int, [out]),
        "qov_link_pair": (ctypes.c_int, [handle, ctypes.c_char_p, out, out]),
        "qov_link_ping": (ctypes.c_int, [handle, out, out]),
        "qov_link_send": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p, out, out]),
        "qov_link_drain": (ctypes.c_int, [handle, ctypes.c_char_p, out, out]),
        "qov_link_follow_open": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.POINTER(handle), out]),
        "qov_link_follow_start": (ctypes.c_int, [handle, ctypes.c_char_p, DeltaCallback, ctypes.c_void_p,
                                                 ctypes.POINTER(handle), out]),
        "qov_link_follow_next": (ctypes.c_int, [handle, ctypes.c_int32, out, out]),
        "qov_link_follow_close": (None, [handle]),
        "qov_link_follow_free": (None, [handle]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


lib = load(LIBRARY)


def take(text):
    """The library's string as Python text, released."""
    if not text:
        return None
    value = ctypes.string_at(text).decode()
    lib.qov_link_string_free(text)
    return value


class LinkError(Exception):
    def __init__(self, status, message, answer):
        super().__init__(f"{lib.qov_link_status_text(status).decode()}: {message}")
        self.status, self.message, self.answer = status, message, answer


class Client:
    """A thin binding: each call returns the answer's JSON, decoded, or raises LinkError."""

    def __init__(self, *, uri=None, record=None, token=None, key_file=None, seed=None, timeout_ms=20000):
        options = Options()
        lib.qov_link_options_init(ctypes.byref(options))
        options.timeout_ms = timeout_ms
        options.key_file = key_file.encode() if key_file else None
        options.key_seed_hex = seed.encode() if seed else None
        options.bind_address = b"127.0.0.1:0"
        self.handle, error = ctypes.c_void_p(), Text()
        if uri:
            status = lib.qov_link_client_new_uri(uri.encode(), ctypes.byref(options), ctypes.byref(self.handle),
                                                 ctypes.byref(error))
        else:
            status = lib.qov_link_client_new(record.encode(), token.encode(), ctypes.byref(options),
                                             ctypes.byref(self.handle), ctypes.byref(error))
        if status != OK:
            raise LinkError(status, take(error), None)

    def close(self):
        lib.qov_link_client_free(self.handle)
        self.handle = None

    def _text(self, function):
        text = Text()
        status = function(self.handle, ctypes.byref(text))
        if status != OK:
            raise LinkError(status, None, None)
        return take(text)

    def id(self):
        return self._text(lib.qov_link_client_id)

    def host(self):
        return self._text(lib.qov_link_client_host)

    def credential(self):
        return self._text(lib.qov_link_client_credential)

    def _call(self, function, *arguments):
        answer, error = Text(), Text()
        status = function(self.handle, *arguments, ctypes.byref(answer), ctypes.byref(error))
        answer, message = take(answer), take(error)
        if status != OK:
            raise LinkError(status, message, answer)
        return json.loads(answer)

    def pair(self, device):
        return self._call(lib.qov_link_pair, device.encode())

    def ping(self):
        return self._call(lib.qov_link_ping)

    def send(self, target, sender, body, payload=None):
        return self._call(lib.qov_link_send, target.encode(), sender.encode(),
                          json.dumps(payload).encode() if payload is not None else None, body.encode())

    def drain(self, device):
        return self._call(lib.qov_link_drain, device.encode())

    def follow(self, endpoint):
        follow, error = ctypes.c_void_p(), Text()
        status = lib.qov_link_follow_open(self.handle, endpoint.encode(), ctypes.byref(follow), ctypes.byref(error))
        if status != OK:
            raise LinkError(status, take(error), None)
        return follow

    def next(self, follow, timeout_ms):
        """(status, delta or error text)."""
        delta, error = Text(), Text()
        status = lib.qov_link_follow_next(follow, timeout_ms, ctypes.byref(delta), ctypes.byref(error))
        text, message = take(delta), take(error)
        return status, text if status == OK else message


class CalledBack:
    """Deltas delivered on the library's thread, kept for the test's thread."""

    def __init__(self):
        self.condition = threading.Condition()
        self.deltas, self.end = [], None
        self.threads = set()
        # Kept referenced for as long as the library may call it.
        self.function = DeltaCallback(self._on_delta)

    def _on_delta(self, _user, status, delta, error):
        with self.condition:
            self.threads.add(threading.get_ident())
            if status == OK:
                self.deltas.append(delta.decode())
            else:
                self.end = (status, error.decode() if error else None)
            self.condition.notify_all()

    def wait(self, predicate, seconds):
        with self.condition:
            return self.condition.wait_for(predicate, seconds)


class LinkFromPython(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="qov-capi-py-")
        self.data = os.path.join(self.scratch, "data")
        self.errors = open(os.path.join(self.scratch, "host.err"), "wb")
        self.host = subprocess.Popen([LINK_HOST, "serve", "--data", self.data, "--bind", "127.0.0.1:0", "--feed",
                                      "news"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
        first = self.host.stdout.readline().decode()
        self.assertTrue(first.startswith("address "), first)
        self.record = first.split()[1]

    def tearDown(self):
        self.host.terminate()
        try:
            self.host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.host.kill()
            self.host.wait()
        self.host.stdin.close()
        self.host.stdout.close()
        self.errors.close()
        shutil.rmtree(self.scratch)

    def host_command(self, *arguments):
        return subprocess.run([LINK_HOST, *arguments, "--data", self.data], capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def feed(self, line):
        self.host.stdin.write(line.encode() + b"\n")
        self.host.stdin.flush()

    def test_a_phone_pairs_calls_drains_and_follows(self):
        self.assertRegex(lib.qov_link_version().decode(), r"^\d+\.\d+\.\d+$")
        key = os.path.join(self.scratch, "phone.key")
        error = Text()
        self.assertEqual(lib.qov_link_key_file_create(key.encode(), ctypes.byref(error)), OK, take(error))
        uri = self.host_command("pairing").strip()
        phone = Client(uri=uri, key_file=key)
        self.addCleanup(phone.close)

        paired = phone.pair("pyphone")
        self.assertEqual(paired["result"], "paired")
        self.assertIn("token", paired)
        self.assertEqual(phone.ping(), {"result": "pong"})
        sent = phone.send("bob", "pyphone", "hello from Python", payload={"n": 1})
        self.assertEqual(sent["result"], "send-result")

        # The same key, a new client with the credential it was handed: the host knows the phone.
        again = Client(record=self.record, token=paired["token"], key_file=key)
        self.addCleanup(again.close)
        self.assertEqual(again.ping(), {"result": "pong"})

        msg_id = self.host_command("enqueue", "pyphone", "--from", "gw", "--body", "queued for Python").strip()
        drained = phone.drain("pyphone")
        self.assertEqual([(e["msg_id"], e["body"]) for e in drained["entries"]], [(msg_id, "queued for Python")])
        self.assertEqual(phone.drain("pyphone")["entries"], [])

        # A stranger is answered `error`, the answer and its text both handed back.
        stranger = Client(record=self.record, token="wrong")
        self.addCleanup(stranger.close)
        with self.assertRaises(LinkError) as refused:
            stranger.ping()
        self.assertEqual(refused.exception.status, ERROR_ANSWER)
        self.assertEqual(refused.exception.message, "unauthorized")
        self.assertEqual(json.loads(refused.exception.answer)["result"], "error")

        # Pulled: nothing yet, then what the host's feed publishes.
        pulled = phone.follow("news")
        self.addCleanup(lib.qov_link_follow_free, pulled)
        self.assertEqual(phone.next(pulled, 100)[0], TIMED_OUT)
        self.feed("headline one")
        self.assertEqual(phone.next(pulled, 20000), (OK, "headline one"))

        # Called back on the library's thread, never the caller's.
        called = CalledBack()
        pushed, error = ctypes.c_void_p(), Text()
        status = lib.qov_link_follow_start(phone.handle, b"news", called.function, None, ctypes.byref(pushed),
                                           ctypes.byref(error))
        self.assertEqual(status, OK, take(error))
        self.addCleanup(lib.qov_link_follow_free, pushed)
        for _ in range(100):
            self.feed("headline two")
            if called.wait(lambda: called.deltas, 0.2):
                break
        self.assertEqual(called.deltas[0], "headline two")
        self.assertNotIn(threading.get_ident(), called.threads)

        # Closed by the phone: the callback's last call has come once close returns.
        lib.qov_link_follow_close(pushed)
        with called.condition:
            self.assertEqual(called.end, (CLOSED, None))
        # The feed's end ends the pulled follow, after the lines still on their way.
        self.host.stdin.close()
        status, text = phone.next(pulled, 20000)
        while status == OK:
            self.assertEqual(text, "headline two")
            status, text = phone.next(pulled, 20000)
        self.assertEqual((status, text), (CLOSED, None))

    def test_a_key_from_memory_and_what_the_app_keeps(self):
        """The phone's seed as an app's keystore holds it; the record and the credential read back, no JSON
        to pick apart, make the next client."""
        seed = Text()
        self.assertEqual(lib.qov_link_key_generate(ctypes.byref(seed)), OK)
        seed = take(seed)
        self.assertRegex(seed, r"^[0-9a-f]{64}$")
        uri = self.host_command("pairing").strip()
        phone = Client(uri=uri, seed=seed)
        self.addCleanup(phone.close)
        self.assertEqual(phone.credential(), uri.split("code=")[1])
        paired = phone.pair("keystore")
        self.assertEqual(phone.credential(), paired["token"])
        self.assertEqual(phone.host(), self.record)

        again = Client(record=phone.host(), token=phone.credential(), seed=seed)
        self.addCleanup(again.close)
        self.assertEqual(again.id(), phone.id())
        self.assertEqual(again.ping(), {"result": "pong"})
        for bad in ("not hex", seed[:-2]):
            with self.assertRaises(LinkError) as refused:
                Client(record=self.record, token="t", seed=bad)
            self.assertEqual(refused.exception.status, INVALID_ARGUMENT)
            self.assertNotIn(seed[:16], refused.exception.message)

        # Out-parameters are cleared before the arguments are looked at.
        answer, error = ctypes.cast(ctypes.c_char_p(b"stale"), Text), ctypes.cast(ctypes.c_char_p(b"stale"), Text)
        self.assertEqual(lib.qov_link_drain(phone.handle, None, ctypes.byref(answer), ctypes.byref(error)),
                         INVALID_ARGUMENT)
        self.assertFalse(answer)
        self.assertIn("NULL", take(error))

    def test_an_unreachable_host_and_a_bad_uri(self):
        with self.assertRaises(LinkError) as bad:
            Client(uri="qov-link:?id=00")
        self.assertEqual(bad.exception.status, INVALID_ARGUMENT)
        # A port on loopback that nothing answers from: held by a silent socket of the test's.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            record = f"{self.record[:64]}@127.0.0.1:{silent.getsockname()[1]}"
            phone = Client(record=record, token="t", timeout_ms=300)
            self.addCleanup(phone.close)
            with self.assertRaises(LinkError) as unreachable:
                phone.ping()
            self.assertEqual(unreachable.exception.status, UNREACHABLE)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
