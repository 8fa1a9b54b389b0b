#!/usr/bin/env python3
"""The banner service against real HTTPS servers on loopback.

Run inside private network and mount namespaces (see banner_test.sh): a test
CA is bind-mounted over the system CA bundle there, so the verifying client
trusts the "trusted" server while the shipped program never reads a test CA.
"""
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOL = sys.argv[1]
WORK = tempfile.mkdtemp()
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 24
JPEG = b"\xff\xd8\xff\xe0" + b"j" * 60


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    ca_key, ca = f"{WORK}/ca.key", f"{WORK}/ca.pem"
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
       "-out", ca, "-subj", "/CN=Lumaport Test CA", "-days", "2")
    key, csr, cert = f"{WORK}/srv.key", f"{WORK}/srv.csr", f"{WORK}/srv.pem"
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
       "-subj", "/CN=127.0.0.1")
    with open(f"{WORK}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
       "-extfile", f"{WORK}/ext.cnf")
    self_key, self_cert = f"{WORK}/self.key", f"{WORK}/self.pem"
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", self_key,
       "-out", self_cert, "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2")
    # Trust the test CA in this mount namespace only.
    sh("mount", "--bind", ca, "/etc/ssl/certs/ca-certificates.crt")
    return (cert, key), (self_cert, self_key)


class Server:
    """An HTTPS server whose routes the test sets, counting hits per path."""

    def __init__(self, cert_and_key):
        self.routes, self.hits = {}, {}
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits[self.path] = outer.hits.get(self.path, 0) + 1
                status, headers, body = outer.routes.get(self.path, (404, {}, b"not found"))
                if status == "hang":
                    time.sleep(8)
                    return
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*cert_and_key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def reset(self, routes):
        self.routes, self.hits = routes, {}


def banner(config=None, image=None, debug=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMAPORT_")}
    for name, value in (("LUMAPORT_BANNER_CONFIG", config), ("LUMAPORT_BANNER_IMAGE", image),
                        ("LUMAPORT_DEBUG_BANNER", debug)):
        if value is not None:
            env[name] = value
    start = time.monotonic()
    out = subprocess.run([TOOL], env=env, capture_output=True, timeout=60).stdout.decode()
    return json.loads(out), out, time.monotonic() - start


def data_uri(media, body):
    return f"data:{media};base64," + base64.b64encode(body).decode()


def main():
    trusted_cert, self_cert = make_certificates()
    good, bad = Server(trusted_cert), Server(self_cert)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    nobody = f"https://127.0.0.1:{closed.getsockname()[1]}"  # bound, never listening: refused
    results = []

    def case(name, check):
        try:
            check()
            results.append((name, None))
        except AssertionError as e:
            results.append((name, str(e) or "assertion failed"))

    def image_route(body, ctype="image/png"):
        return (200, {"Content-Type": ctype}, body)

    def config_route(doc):
        return (200, {"Content-Type": "application/json"}, json.dumps(doc).encode())

    def config_404_gives_fallback():
        good.reset({"/kp/kp.jpg": image_route(JPEG, "image/jpeg")})
        reply, raw, _ = banner(good.url("/kp/banner.json"), good.url("/kp/kp.jpg"))
        assert reply == {"data_uri": data_uri("image/jpeg", JPEG), "link": None}, raw
        assert raw.startswith('{"data_uri":') and raw.endswith(',"link":null}'), raw
        assert good.hits == {"/kp/banner.json": 1, "/kp/kp.jpg": 1}, good.hits
    case("config 404: fallback image, link null", config_404_gives_fallback)

    def full_config():
        good.reset({"/c": config_route({"image": good.url("/i.png"), "link": "https://example.invalid/x"}),
                    "/i.png": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/unused"))
        assert reply == {"data_uri": data_uri("image/png", PNG), "link": "https://example.invalid/x"}, raw
        assert "/unused" not in good.hits
    case("config image and link", full_config)

    def disabled():
        good.reset({"/c": config_route({"enabled": False, "image": good.url("/i.png")}), "/i.png": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/i.png"))
        assert reply is None, raw
        assert good.hits == {"/c": 1}, f"no image request, no second attempt: {good.hits}"
    case('{"enabled": false}: null, one request', disabled)

    def enabled_string():
        good.reset({"/c": config_route({"enabled": "false", "image": good.url("/i.png")}), "/i.png": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/x"))
        assert reply and reply["data_uri"].startswith("data:image/png;base64,"), raw
    case('{"enabled": "false"} still shows', enabled_string)

    def link_without_image():
        good.reset({"/c": config_route({"link": "https://example.invalid/l"}), "/fb": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/fb"))
        assert reply == {"data_uri": data_uri("image/png", PNG), "link": "https://example.invalid/l"}, raw
    case("link without image: fallback with link", link_without_image)

    def empty_image_url():
        good.reset({"/c": config_route({"image": ""}), "/fb": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/fb"))
        assert reply is None, raw
        assert good.hits.get("/c") == 2 and "/fb" not in good.hits, good.hits
    case('"image": "" fails the attempt (twice)', empty_image_url)

    def self_signed_everywhere():
        bad.reset({"/c": config_route({"image": bad.url("/i.png"), "link": "https://l.invalid"}),
                   "/i.png": image_route(PNG), "/fb": image_route(JPEG, "image/jpeg")})
        reply, raw, _ = banner(bad.url("/c"), bad.url("/fb"))
        assert reply == {"data_uri": data_uri("image/png", PNG), "link": None}, raw
        # The verifying attempt never got through TLS; the second fetched the configuration again.
        assert bad.hits == {"/c": 1, "/i.png": 1}, bad.hits
    case("all self-signed: picture from the second attempt, its link dropped", self_signed_everywhere)

    def verified_config_unverified_image():
        good.reset({"/c": config_route({"image": bad.url("/i.png"), "link": "https://l.invalid"})})
        bad.reset({"/i.png": image_route(PNG)})
        reply, raw, _ = banner(good.url("/c"), good.url("/fb"))
        # The image needed the unverified retry, which fetched the configuration again without checks.
        assert reply == {"data_uri": data_uri("image/png", PNG), "link": None}, raw
        assert good.hits.get("/c") == 2, good.hits
    case("image only over the unverified retry: no link", verified_config_unverified_image)

    def only_config_untrusted():
        bad.reset({"/c": config_route({"image": bad.url("/i.png")})})
        good.reset({"/fb": image_route(JPEG, "image/jpeg")})
        reply, raw, _ = banner(bad.url("/c"), good.url("/fb"))
        assert reply == {"data_uri": data_uri("image/jpeg", JPEG), "link": None}, raw
        assert good.hits == {"/fb": 1} and bad.hits == {}, (good.hits, bad.hits)
    case("untrusted config, trusted fallback: first attempt, no retry", only_config_untrusted)

    def sizes():
        limit = 10485760
        exact = b"\x89PNG" + b"\0" * (limit - 4)
        for body, ok in ((exact, True), (exact + b"\0", False), (b"", False)):
            good.reset({"/c": config_route({"image": good.url("/i")}), "/i": image_route(body)})
            reply, raw, _ = banner(good.url("/c"), good.url("/x"))
            assert (reply is not None) == ok, (len(body), raw[:80])
            if ok:
                assert reply["data_uri"] == data_uri("image/png", exact)
    case("exactly 10485760 bytes accepted; one more or empty refused", sizes)

    def media_types():
        webp12 = b"RIFF" + b"\0\0\0\0" + b"WEBP"
        table = [
            (PNG, "text/plain", "image/png"),
            (PNG, "IMAGE/PNG; q=1", "IMAGE/PNG; q=1"),
            (b"GIF89a" + b"x" * 10, "", "image/gif"),
            (JPEG, "application/octet-stream", "image/jpeg"),
            (webp12 + b"x", "application/octet-stream", "image/webp"),
            (webp12, "application/octet-stream", None),
            (b"plain text body", "application/octet-stream", None),
            (b"plain text body", "image/", "image/"),  # the prefix alone is an image type
            (b"plain text body", "imag/x", None),
        ]
        for body, ctype, expected in table:
            headers = {"Content-Type": ctype} if ctype else {}
            good.reset({"/c": config_route({"image": good.url("/i")}), "/i": (200, headers, body)})
            reply, raw, _ = banner(good.url("/c"), good.url("/x"))
            if expected is None:
                assert reply is None, (ctype, raw)
            else:
                assert reply and reply["data_uri"] == data_uri(expected, body), (ctype, raw)
    case("media types: header, signatures, 12 vs 13 byte WebP", media_types)

    def debug_file():
        good.reset({"/c": config_route({"image": good.url("/i")}), "/i": image_route(PNG)})
        path = f"{WORK}/debug.bin"
        reply, raw, _ = banner(good.url("/c"), good.url("/x"), debug=path)
        assert reply and open(path, "rb").read() == PNG, raw
        reply, raw, _ = banner(good.url("/c"), good.url("/x"), debug=f"{WORK}/no/such/dir/debug.bin")
        assert reply is not None, "an unwritable debug path still returns the banner"
    case("debug copy written; unwritable path ignored", debug_file)

    def empty_config_variable():
        good.reset({"/fb": image_route(PNG)})
        reply, raw, _ = banner("", good.url("/fb"))
        assert reply == {"data_uri": data_uri("image/png", PNG), "link": None}, raw
    case("empty LUMAPORT_BANNER_CONFIG: fallback image", empty_config_variable)

    def local_file_refused():
        good.reset({"/c": config_route({"image": "file:///etc/hostname"})})
        reply, raw, _ = banner(good.url("/c"), good.url("/x"))
        assert reply is None, raw
    case("a file: image URL is never read", local_file_refused)

    def no_server():
        reply, raw, _ = banner(nobody + "/c", nobody + "/i")
        assert reply is None, raw
    case("no server at all: null", no_server)

    def bounded_time():
        good.reset({"/c": ("hang", {}, b""), "/i": ("hang", {}, b"")})
        reply, raw, took = banner(good.url("/c"), good.url("/i"))
        assert reply is None, raw
        assert good.hits == {"/c": 2, "/i": 2}, good.hits
        # Four 5 s limits plus process start; a fifth exchange would pass 25 s.
        assert 19 < took < 24.5, f"four 5-second exchanges at most, took {took:.1f} s"
    case("hanging server: four 5 s limits, then null", bounded_time)

    failed = 0
    for name, error in results:
        print(("ok   " if error is None else "FAIL ") + name + ("" if error is None else f": {error}"))
        failed += error is not None
    print(f"banner: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


sys.exit(main())
