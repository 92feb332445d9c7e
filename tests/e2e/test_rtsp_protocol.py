"""The RTSP server's replies and refusals, seen by a scripted client: the reply headers, the three
SETUP refusals and their causes, publishers and players with one URL and one role per connection,
interleaved channels per subscriber, UDP media only from the publisher's address, the time-outs,
a player that stops reading, a republished stream's new description, and what players of an
RTMP-published stream are told of its timing (RTP-Info, RTCP sender reports)."""

import itertools
import re
import select
import socket
import struct
import subprocess
import time
import unittest

import mvtest
from mvtest import Server, udp_pair, udp_socket, wait_until
from rtsp_client import RtspClient, rtp_fields, rtp_packet, sdp

PUBLIC = "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN"


# One 4-byte AAC frame as an AAC-hbr payload: 16 bits of AU headers, one header of a 13-bit size
# and a 3-bit index.
AAC_FRAME = b"\x00\x10\x00\x20aud!"


def media(frames):
    """(channel, packet) of the interleaved RTP media a player got: its RTCP channels (the odd
    ones) and the parameter sets the server puts in front of each key picture (a STAP-A, or a
    lone SPS or PPS) left out."""
    return [(ch, p) for ch, p in frames
            if ch % 2 == 0 and not (rtp_fields(p)[5][:1] and rtp_fields(p)[5][0] & 0x1F in (7, 8, 24))]


def setUpModule():
    mvtest.need_binary(None)


def track_clocks(sdp_text):
    """{control: RTP clock rate} of a description."""
    clocks, rate = {}, None
    for line in sdp_text.splitlines():
        if line.startswith("m="):
            rate = None
        m = re.match(r"a=rtpmap:\d+ [^/]+/(\d+)", line)
        if m:
            rate = int(m.group(1))
        m = re.match(r"a=control:(\S+)", line)
        if m and rate:
            clocks[m.group(1).rsplit("/", 1)[-1]] = rate
    return clocks


def sender_report(pkt):
    """(ssrc, NTP time in seconds, RTP time) of an RTCP compound that starts with a sender
    report, else None."""
    if len(pkt) < 28 or pkt[0] >> 6 != 2 or pkt[1] != 200:
        return None
    ssrc, ntp, rtp_time = struct.unpack(">IQI", pkt[4:20])
    return ssrc, ntp / 2.0 ** 32, rtp_time


class RtspProtocolTest(unittest.TestCase):
    def start_server(self, **kw):
        server = Server(http=False, **kw)
        self.addCleanup(server.stop)
        return server

    def client(self, server):
        c = RtspClient(server.rtsp_port)
        self.addCleanup(c.close)
        return c

    def publisher(self, server, name, body=None, transport="tcp", ports=None):
        """A scripted publisher through RECORD; returns the client and the SETUP replies. Over UDP
        track i declares client_port=ports[i]-(ports[i]+1) (by default, ports of the clients'
        range, which it does not bind: it sends nothing from them)."""
        if ports is None:
            first = mvtest.client_ports(4)
            ports = (first, first + 2)
        c = self.client(server)
        url = server.rtsp_url(name)
        r = c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], body or sdp())
        self.assertEqual(200, r.status, r)
        replies = []
        for i, track in enumerate(("streamid=0", "streamid=1")):
            if transport == "tcp":
                t = "RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=record" % (2 * i, 2 * i + 1)
            else:
                t = "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (ports[i], ports[i] + 1)
            replies.append(c.request("SETUP", url + "/" + track, [("Transport", t)]))
        self.assertEqual(200, c.request("RECORD", url, [("Range", "npt=0.000-")]).status)
        return c, replies

    def player(self, server, name, transports):
        """A scripted player through PLAY; `transports` gives the Transport of each track."""
        c = self.client(server)
        url = server.rtsp_url(name)
        r = c.request("DESCRIBE", url, [("Accept", "application/sdp")])
        self.assertEqual(200, r.status, r)
        replies = [c.request("SETUP", url + "/" + track, [("Transport", t)])
                   for track, t in transports]
        play = c.request("PLAY", url, [("Range", "npt=0.000-")])
        return c, replies, play

    def test_reply_headers_and_refusals(self):
        server = self.start_server()
        c = self.client(server)
        r = c.request("OPTIONS", "*", cseq=False)
        self.assertEqual((200, "OK"), (r.status, r.reason))
        self.assertEqual([("Server", "morvalentix"), ("CSeq", ""), ("Public", PUBLIC)], r.headers)

        url = server.rtsp_url("nothing")
        r = c.request("SETUP", url + "/streamid=0", [])
        self.assertEqual((400, "Not Found", "morvalentix(Transport)"), (r.status, r.reason, r.header("Server")))
        r = c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;interleaved=0-1")])
        self.assertEqual((404, "Not Found", "morvalentix(Application)"), (r.status, r.reason, r.header("Server")))
        r = c.request("DESCRIBE", url)
        self.assertEqual(404, r.status)
        self.assertEqual(r.header("CSeq"), str(c.cseq))
        # Unknown methods are answered too; a client waiting for its reply is not left hanging.
        r = c.request("SET_PARAMETER", url)
        self.assertEqual(501, r.status)
        # A URL that would carry a line break into the log or the registry.
        r = c.request("DESCRIBE", "rtsp://127.0.0.1/live/a%0D%0AInjected")
        self.assertEqual(400, r.status)
        self.assertNotIn("Injected", server.log())

        # Several requests in one write: each answered, in order.
        c.send_raw(c.request_bytes("OPTIONS", "*") + c.request_bytes("GET_PARAMETER", url) +
                   c.request_bytes("OPTIONS", "*"))
        got = [c.read_reply() for _ in range(3)]
        self.assertEqual([200, 200, 200], [g.status for g in got])
        self.assertEqual([str(c.cseq - 2), str(c.cseq - 1), str(c.cseq)], [g.header("CSeq") for g in got])
        # No hub was made for the URL nobody publishes.
        self.assertNotIn("rtsp-manager add player", server.log())

        # With a publisher: a transport that is neither RTP/AVP nor RTP/AVP/TCP.
        self.publisher(server, "cam")
        p = self.client(server)
        self.assertEqual(200, p.request("DESCRIBE", server.rtsp_url("cam")).status)
        r = p.request("SETUP", server.rtsp_url("cam") + "/streamid=0", [("Transport", "RTP/SAVP;unicast;client_port=5000-5001")])
        self.assertEqual((400, "Not Found", "morvalentix(UDPTCP)"), (r.status, r.reason, r.header("Server")))
        r = p.request("SETUP", server.rtsp_url("cam") + "/nosuchtrack", [("Transport", "RTP/AVP/TCP;interleaved=0-1")])
        self.assertEqual(404, r.status)

    def test_bodies_are_framed_as_http_frames_them(self):
        """Each request (CSeq 7) is followed in the same write by an OPTIONS (CSeq 99): a body
        framed as HTTP frames it is taken and the OPTIONS answered next; a framing HTTP refuses
        gets the status HTTP gives, with CSeq 7, then the close, and its body is never answered
        as a request. The HTTP port answers the same headers with the same status."""
        server = Server(http=True)
        self.addCleanup(server.stop)
        url = server.rtsp_url("nothing")
        # Past the larger of the two sides' trailer limits.
        big = "X: " + "t" * 17000
        rows = [
            # (name, framing headers, body bytes, status or None when taken)
            ("chunked in another case", ["Transfer-Encoding: Chunked"],
             b"3\r\nabc\r\n0\r\n\r\n", None),
            ("header name in another case", ["content-length: 3"], b"abc", None),
            ("a small trailer", ["Transfer-Encoding: chunked"], b"3\r\nabc\r\n0\r\nX: y\r\n\r\n", None),
            ("both framings", ["Transfer-Encoding: chunked", "Content-Length: 2"],
             b"3\r\nabc\r\n0\r\n\r\n", 400),
            ("another coding", ["Transfer-Encoding: gzip"], b"abc", 400),
            ("length with letters", ["Content-Length: 10abc"], b"OPTIONS * ", 400),
            ("negative length", ["Content-Length: -5"], b"abcde", 400),
            ("lengths that disagree", ["Content-Length: 3", "Content-Length: 4"], b"abcd", 400),
            ("length over the limit", ["Content-Length: 70000"], b"", 413),
            ("chunk size filling 64 bits", ["Transfer-Encoding: chunked"],
             b"F" * 16 + b"\r\n", 413),
            ("chunks over the limit", ["Transfer-Encoding: chunked"],
             b"10000\r\n" + b"c" * 0x10000 + b"\r\n1\r\nc\r\n0\r\n\r\n", 413),
            ("huge trailer", ["Transfer-Encoding: chunked"],
             b"0\r\n" + big.encode() + b"\r\n\r\n", 431),
        ]
        follow = b"OPTIONS * RTSP/1.0\r\nCSeq: 99\r\n\r\n"
        for name, headers, body, status in rows:
            with self.subTest(name):
                c = RtspClient(server.rtsp_port)
                self.addCleanup(c.close)
                head = "\r\n".join(["GET_PARAMETER %s RTSP/1.0" % url, "CSeq: 7"] + headers)
                c.send_raw(head.encode() + b"\r\n\r\n" + body + follow)
                r = c.read_reply()
                self.assertEqual(r.header("CSeq"), "7")
                if status is None:
                    self.assertEqual(r.status, 200)
                    r = c.read_reply()
                    self.assertEqual((r.status, r.header("CSeq")), (200, "99"))
                    continue
                self.assertEqual(r.status, status, r)
                self.assertTrue(c.closed_by_server(5))
                self.assertEqual(c.buf, b"", "nothing after the refusal")

                h = socket.create_connection(("127.0.0.1", server.http_port), timeout=5)
                self.addCleanup(h.close)
                h.sendall(("\r\n".join(["POST /live/x.flv HTTP/1.1", "Host: h"] + headers)).encode() +
                          b"\r\n\r\n" + body)
                answer = b""
                while b"\r\n" not in answer:
                    more = h.recv(4096)
                    if not more:
                        break
                    answer += more
                self.assertEqual(int(answer.split(b" ")[1]), status, answer[:80])
        # The server still serves.
        c = self.client(server)
        self.assertEqual(200, c.request("OPTIONS", "*").status)

    def test_one_url_and_one_role_per_connection(self):
        server = self.start_server()
        pub, setups = self.publisher(server, "cam", transport="udp")
        # A publisher's UDP SETUP: the server's pair, no SSRC; then the other transport is refused.
        m = re.search(r"server_port=(\d+)-(\d+)", setups[0].header("Transport"))
        self.assertIsNotNone(m, setups[0])
        self.assertEqual(int(m.group(1)) + 1, int(m.group(2)))
        self.assertNotIn("ssrc=", setups[0].header("Transport"))
        self.assertEqual(200, setups[1].status)
        r = pub.request("SETUP", server.rtsp_url("cam") + "/streamid=1", [("Transport", "RTP/AVP/TCP;interleaved=2-3")])
        self.assertEqual(461, r.status)

        # A second publisher of the URL is refused; the first one stays.
        other = self.client(server)
        r = other.request("ANNOUNCE", server.rtsp_url("cam"), [("Content-Type", "application/sdp")], sdp())
        self.assertEqual(403, r.status)
        # The same connection may not publish or play another URL.
        r = pub.request("ANNOUNCE", server.rtsp_url("cam2"), [("Content-Type", "application/sdp")], sdp())
        self.assertEqual(455, r.status)
        r = pub.request("DESCRIBE", server.rtsp_url("cam"))
        self.assertEqual(455, r.status)

        player = self.client(server)
        r = player.request("DESCRIBE", server.rtsp_url("cam"))
        self.assertEqual(200, r.status)
        self.assertEqual("application/sdp", r.header("Content-Type"))
        self.assertEqual(len(r.body), int(r.header("Content-Length")))
        # The players' description is the server's own, written from the push's configurations.
        self.assertIn(b"s=morvalentix\r\n", r.body)
        self.assertIn(b"a=control:streamid=0", r.body)
        self.assertEqual(200, player.request("DESCRIBE", server.rtsp_url("cam")).status)  # same URL again: fine
        self.assertEqual(455, player.request("DESCRIBE", server.rtsp_url("cam2")).status)
        self.assertEqual(455, player.request("ANNOUNCE", server.rtsp_url("cam"), [], sdp()).status)
        self.assertEqual(1, server.log().count("rtsp-manager add player("))

        # A description the server cannot carry is refused and does not keep the URL.
        bad = self.client(server)
        r = bad.request("ANNOUNCE", server.rtsp_url("pcma"), [("Content-Type", "application/sdp")],
                        sdp(audio_rtpmap="PCMA/8000/1"))
        self.assertEqual(403, r.status)
        self.assertEqual(404, self.client(server).request("DESCRIBE", server.rtsp_url("pcma")).status)
        r = bad.request("ANNOUNCE", server.rtsp_url("pcma"), [("Content-Type", "application/sdp")], sdp())
        self.assertEqual(200, r.status)

        # Each session leaves the stream it joined: once all have gone, the streams go.
        for c in (pub, other, player, bad):
            c.close()
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/cam\)!")
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/pcma\)!")

    def test_interleaved_channels_per_subscriber_and_repeated_setup(self):
        server = self.start_server()
        pub, _ = self.publisher(server, "ch")
        url = server.rtsp_url("ch")
        # Both tracks ask for the same pair: the second gets the next free one.
        player, setups, play = self.player(server, "ch", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=4-5"),
                                                         ("streamid=1", "RTP/AVP/TCP;unicast;interleaved=4-5")])
        self.assertEqual([200, 200], [s.status for s in setups])
        self.assertIn("interleaved=4-5", setups[0].header("Transport"))
        # The lowest free pair.
        self.assertIn("interleaved=0-1", setups[1].header("Transport"))
        self.assertEqual(setups[0].header("Session"), setups[1].header("Session"))
        self.assertEqual(200, play.status)
        self.assertEqual({"url=%s/streamid=0" % url, "url=%s/streamid=1" % url},
                         set(i.split(";")[0] for i in play.header("RTP-Info").split(", ")))

        def send(seq):
            pub.send_raw(b"$\x00" + (12 + 4).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
            audio = rtp_packet(97, seq, seq * 1024, AAC_FRAME)
            pub.send_raw(b"$\x02" + len(audio).to_bytes(2, "big") + audio)
            pub.send_raw(b"$\x01" + b"\x00\x08" + b"\x80\xc8\x00\x01rtcp")  # RTCP: never forwarded

        for seq in range(5):
            send(seq)
        self.assertTrue(player.read_frames(5, lambda f: len(set(ch for ch, _ in media(f))) == 2))
        channels = sorted(set(ch for ch, _ in media(player.frames)))
        self.assertEqual([0, 4], channels)
        for ch, pkt in media(player.frames):
            pt, _, _, _, ssrc, payload = rtp_fields(pkt)
            self.assertEqual((96, b"\x65vid") if ch == 4 else (97, AAC_FRAME), (pt, payload))
            self.assertNotEqual(0x01020304, ssrc, "the hub's own SSRC")

        # SETUP of the video track again, on other channels: it replaces the first one.
        r = player.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=8-9")])
        self.assertEqual(200, r.status)
        player.frames.clear()
        for seq in range(5, 10):
            send(seq)
        self.assertTrue(player.read_frames(5, lambda f: len(set(ch for ch, _ in media(f))) == 2))
        self.assertEqual([0, 8], sorted(set(ch for ch, _ in media(player.frames))))

        # TEARDOWN: no more media, whether or not the connection stays.
        self.assertEqual(200, player.request("TEARDOWN", url).status)
        player.frames.clear()
        for seq in range(10, 15):
            send(seq)
        player.read_frames(1.0)
        self.assertEqual([], media(player.frames))

    def test_a_relayed_stream_reaches_players_a_frame_at_a_time(self):
        # An RTSP publisher's picture comes in several packets (one time stamp, the marker bit on
        # the last). Its players get it whole, once it is: a player that joins while one is coming
        # gets it from its first slice, behind the parameter sets a decoder begins with. A packet
        # of a new time ends a picture whose marker was lost.
        server = self.start_server()
        pub, _ = self.publisher(server, "frames")
        first, _, _ = self.player(server, "frames", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])

        def send(seq, ts, marker):
            # IDR slices that open their picture (first_mb_in_slice 0)
            pub.send_raw(b"$\x00" + (12 + 4).to_bytes(2, "big") +
                         rtp_packet(96, seq, ts, b"\x65\x88ic", marker=marker))

        send(0, 3000, False)
        first.read_frames(0.3)
        late, _, play = self.player(server, "frames", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        for seq, ts, marker in ((1, 3000, False), (2, 3000, True), (3, 6000, False), (4, 6000, True),
                                (5, 9000, False), (6, 12000, True)):  # 5: its marker lost
            send(seq, ts, marker)
        for who in (first, late):
            self.assertTrue(who.read_frames(5, lambda f: len(media(f)) >= 6))
            video = [rtp_fields(p)[5] for ch, p in who.frames if ch == 0]
            self.assertIn(video[0][0] & 0x1F, (7, 24), "parameter sets first")
            # Slices per picture, in order: 3 at 3000, 2 at 6000, the one whose marker was lost.
            times = [rtp_fields(p)[3] for _, p in media(who.frames)]
            self.assertEqual([3, 2, 1], [len(list(g)) for _, g in itertools.groupby(times)][:3])

    def test_a_leaving_push_ends_with_its_own_packets_only(self):
        # With conversion on, a push's frames also go to the stream's other viewers, and the last
        # of them only as the push leaves. Its RTSP players get each of its frames once, numbered
        # on, and nothing after it: not its own frames a second time.
        server = self.start_server(extra_rtsp="<hasrtmp>true</hasrtmp>")
        pub, _ = self.publisher(server, "leaving", body=sdp(video=False))
        player, _, play = self.player(server, "leaving", [("streamid=1", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        aac = b"\x21\x10\x04\x60\x8c\x1c" * 4
        sent = range(40)
        for seq in sent:  # one AAC frame a packet: its AU header section, then the frame
            au = struct.pack(">HH", 16, len(aac) << 3) + aac
            pkt = rtp_packet(97, seq, seq * 1024, au)
            pub.send_raw(b"$\x02" + len(pkt).to_bytes(2, "big") + pkt)  # the audio track's channel
        # The last frame waits for a later one in the depacketiser: it comes as the push leaves.
        self.assertTrue(player.read_frames(10, lambda f: len(media(f)) >= len(sent) - 1))
        pub.close()
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) delete publisher\(0x[0-9a-f]+\)!")
        player.read_frames(1)
        got = [rtp_fields(p) for ch, p in media(player.frames) if ch == 0]
        self.assertEqual(len(sent), len(got))
        self.assertEqual([], [(a[2], b[2]) for a, b in zip(got, got[1:]) if (b[2] - a[2]) & 0xFFFF != 1])
        self.assertEqual({struct.pack(">HH", 16, len(aac) << 3) + aac}, set(g[5] for g in got))

    def test_lf_description_and_header_extensions_reach_the_player(self):
        # Encoders that write their description with bare LF line ends, and RTP packets with a
        # header extension (a one-byte-form block, as WebRTC gateways and some cameras send, and a
        # two-byte-form one): the tracks are read and the media reaches the player, without the
        # extension inside its payload.
        server = self.start_server(extra_rtsp="<hasrtmp>true</hasrtmp>")
        body = sdp().replace(b"\r\n", b"\n")
        pub, setups = self.publisher(server, "lf", body=body)
        self.assertEqual([200, 200], [r.status for r in setups])
        described = self.client(server).request("DESCRIBE", server.rtsp_url("lf"))
        self.assertEqual(200, described.status)
        self.assertEqual(2, described.body.count(b"m="), described.body)
        self.assertIn(b"sprop-parameter-sets=Z2QADazZ,aOvjyw==", described.body)
        player, _, play = self.player(server, "lf", [
            ("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1"),
            ("streamid=1", "RTP/AVP/TCP;unicast;interleaved=2-3")])
        self.assertEqual(200, play.status)
        # The RTMP side gets the frames the depacketiser made of them.
        rtmp = mvtest.Player(server.port, "lf", idle=1.0, limit=10.0)
        rtmp.start()
        self.addCleanup(rtmp.stop)
        rtmp.playing.wait(5)
        extensions = (b"\xbe\xde\x00\x01\x10\xab\x00\x00",                    # one word
                      b"\x10\x00\x00\x02\x01\x02\xaa\xbb\x00\x00\x00\x00")  # two words

        def with_extension(pkt, ext):
            return bytes([pkt[0] | 0x10]) + pkt[1:12] + ext + pkt[12:]

        for seq in range(10):
            ext = extensions[seq % 2]
            for ch, pkt in ((0, rtp_packet(96, seq, seq * 3600, b"\x65vid")),
                            (2, rtp_packet(97, seq, seq * 1024, AAC_FRAME))):
                pkt = with_extension(pkt, ext)
                pub.send_raw(b"$" + bytes([ch]) + len(pkt).to_bytes(2, "big") + pkt)
        self.assertTrue(player.read_frames(5, lambda f: len(media(f)) >= 16))
        got = {}
        for ch, pkt in media(player.frames):
            skip = 4 + 4 * int.from_bytes(pkt[14:16], "big") if pkt[0] & 0x10 else 0
            got.setdefault(ch, set()).add(pkt[12 + skip:])
        self.assertEqual({0: {b"\x65vid"}, 2: {AAC_FRAME}}, got)
        self.assertNotIn("packet refused", server.log())
        rtmp.join(15)
        self.assertGreaterEqual(len([v for v in rtmp.video if v[2] == 1]), 5, rtmp.video)
        self.assertGreaterEqual(len([a for a in rtmp.audio if a[1] == 1]), 5, rtmp.audio)

    def test_a_session_answers_only_to_the_address_that_made_it(self):
        server = self.start_server()
        pub, _ = self.publisher(server, "victim")
        url = server.rtsp_url("victim")
        victim, setups, play = self.player(server, "victim", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        session = setups[0].header("Session").split(";")[0]
        # 64 bits of the random source: nothing a client could count its way to.
        ids = [session] + [self.player(server, "victim", [("streamid=1", "RTP/AVP/TCP;unicast;interleaved=2-3")])[1][0]
                           .header("Session").split(";")[0] for _ in range(4)]
        for i in ids:
            self.assertRegex(i, r"^[0-9A-F]{16}$")
        self.assertEqual(len(ids), len(set(ids)))

        # Another client address names the victim's session: on a connection of its own, and on one
        # that made a session of its own first.
        bare = RtspClient(server.rtsp_port, source="127.0.0.2")
        self.addCleanup(bare.close)
        own = RtspClient(server.rtsp_port, source="127.0.0.2")
        self.addCleanup(own.close)
        self.assertEqual(200, own.request("DESCRIBE", url).status)
        self.assertEqual(200, own.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")]).status)
        for c, method in ((c, m) for c in (bare, own) for m in ("PLAY", "PAUSE", "SET_PARAMETER", "GET_PARAMETER", "TEARDOWN")):
            with self.subTest(method=method, own_session=c is own):
                r = c.request(method, url, [("Session", session + ";timeout=60")])
                self.assertEqual((454, "Session Not Found"), (r.status, r.reason))
        server.wait_log(r"TEARDOWN names another client's session, refused", count=2)

        # The player's own address may come back on a new connection, as a UDP player sends its
        # keep-alives and its TEARDOWN.
        again = self.client(server)
        self.assertEqual(200, again.request("GET_PARAMETER", url, [("Session", session)]).status)
        self.assertEqual(200, again.request("TEARDOWN", url, [("Session", session)]).status)

        # Nothing of it reached the victim, which plays on.
        victim.frames.clear()
        for seq in range(5):
            pub.send_raw(b"$\x00" + (12 + 4).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
        self.assertTrue(victim.read_frames(5, lambda f: len(f) >= 5), victim.frames)

    def test_setup_may_not_aim_media_at_the_server_or_a_system_port(self):
        server = self.start_server()
        _, replies = self.publisher(server, "ports", transport="udp")
        rtp_port = int(re.search(r"server_port=(\d+)", replies[0].header("Transport")).group(1))
        url = server.rtsp_url("ports")
        c = self.client(server)
        self.assertEqual(200, c.request("DESCRIBE", url).status)
        cases = [("the RTSP port", server.rtsp_port), ("the RTMP port", server.port),
                 ("the stream's RTP pair", rtp_port), ("its RTCP port", rtp_port + 1), ("port 80", 80),
                 ("port 1023", 1023)]
        for name, port in cases:
            with self.subTest(name):
                r = c.request("SETUP", url + "/streamid=0",
                              [("Transport", "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1))])
                self.assertEqual((461, "Unsupported Transport"), (r.status, r.reason))
        # A publisher may not name them either.
        p = self.client(server)
        purl = server.rtsp_url("ports2")
        self.assertEqual(200, p.request("ANNOUNCE", purl, [("Content-Type", "application/sdp")], sdp()).status)
        r = p.request("SETUP", purl + "/streamid=0",
                      [("Transport", "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (rtp_port, rtp_port + 1))])
        self.assertEqual(461, r.status)
        # The player's own ports are taken.
        rtp, rtcp = udp_pair()
        self.addCleanup(rtp.close)
        self.addCleanup(rtcp.close)
        port = rtp.getsockname()[1]
        r = c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1))])
        self.assertEqual(200, r.status)

    def test_udp_player_media_goes_to_the_peer_only(self):
        server = self.start_server()
        pub, _ = self.publisher(server, "udp")
        url = server.rtsp_url("udp")
        c = self.client(server)
        self.assertEqual(200, c.request("DESCRIBE", url).status)
        for bad in ("RTP/AVP;unicast;client_port=0-1", "RTP/AVP;unicast", "RTP/AVP;unicast;client_port=x"):
            r = c.request("SETUP", url + "/streamid=0", [("Transport", bad)])
            self.assertEqual(400, r.status, bad)
        rtp, rtcp = udp_pair()
        self.addCleanup(rtp.close)
        self.addCleanup(rtcp.close)
        port = rtp.getsockname()[1]
        r = c.request("SETUP", url + "/streamid=0",
                      [("Transport", "RTP/AVP;unicast;destination=10.9.9.9;client_port=%d-%d" % (port, port + 1))])
        self.assertEqual(200, r.status)
        transport = r.header("Transport")
        self.assertNotIn("destination", transport)
        ssrc = int(re.search(r"ssrc=([0-9A-F]{8})", transport).group(1), 16)
        self.assertEqual(200, c.request("PLAY", url).status)
        # A picture goes out once the next one begins.
        for seq in (1, 2):
            pub.send_raw(b"$\x00" + (12 + 4).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
        rtp.settimeout(5)
        while True:
            data, sender = rtp.recvfrom(2048)
            if media([(0, data)]):
                break
        pt, _, seq, ts, got_ssrc, payload = rtp_fields(data)
        self.assertEqual((96, ssrc, b"\x65vid"), (pt, got_ssrc, payload))
        self.assertEqual(int(re.search(r"server_port=(\d+)", transport).group(1)), sender[1])

    def test_udp_media_only_from_the_publishers_address_port_and_ssrc(self):
        server = self.start_server()
        good, other_port, evil = udp_socket("127.0.0.1"), udp_socket("127.0.0.1"), udp_socket("127.0.0.2")
        for s in (good, other_port, evil):
            self.addCleanup(s.close)
        pub, setups = self.publisher(server, "src", transport="udp",
                                     ports=(good.getsockname()[1], mvtest.client_ports(2)))
        server_port = int(re.search(r"server_port=(\d+)", setups[0].header("Transport")).group(1))
        player, _, play = self.player(server, "src", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        # Forgers: another address; the publisher's address from a port it did not declare; its
        # declared port with another SSRC than the one seen first.
        forgers = [(evil, 0x01020304, b"\x65evil"), (other_port, 0x01020304, b"\x65port"),
                   (good, 0x0BADF00D, b"\x65ssrc")]
        good.sendto(rtp_packet(96, 0, 0, b"\x65good"), ("127.0.0.1", server_port))
        for seq in range(1, 21):
            for sock, ssrc, payload in forgers:
                sock.sendto(rtp_packet(96, 1000 + seq, seq, payload, ssrc=ssrc),
                            ("127.0.0.1", server_port))
            good.sendto(rtp_packet(96, seq, seq, b"\x65good"), ("127.0.0.1", server_port))
        self.assertTrue(player.read_frames(5, lambda f: len(media(f)) >= 19))
        player.read_frames(0.5)
        payloads = set(rtp_fields(pkt)[5] for _, pkt in media(player.frames))
        self.assertEqual({b"\x65good"}, payloads)
        # A UDP publish that names no ports of its own is refused.
        c = self.client(server)
        url = server.rtsp_url("noports")
        self.assertEqual(200, c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")],
                                        sdp()).status)
        r = c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/UDP;unicast;mode=record")])
        self.assertEqual(400, r.status)

    def test_a_foreign_udp_packet_changes_nothing_players_get(self):
        """Packets from the publisher's address but not from the port it sends a track from, with
        another SSRC, sent while its last picture waits for the next one: from a port it never
        declared, and with the video's payload type from the port it declared for its audio and
        leaves idle; to the RTP and to the RTCP port. Its players, over TCP and UDP, get exactly
        the publisher's own packets, in order and numbered without a gap."""
        server = self.start_server()
        first = mvtest.client_ports(4)
        sockets = {}
        for name, port in (("video", first), ("audio", first + 2)):
            sockets[name] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets[name].bind(("127.0.0.1", port))
        undeclared = udp_socket("127.0.0.1")
        for sock in list(sockets.values()) + [undeclared]:
            self.addCleanup(sock.close)
        _, setups = self.publisher(server, "spoof", transport="udp", ports=(first, first + 2))
        server_port = int(re.search(r"server_port=(\d+)", setups[0].header("Transport")).group(1))
        tcp, _, play = self.player(server, "spoof",
                                   [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        rtp, rtcp = udp_pair()
        self.addCleanup(rtp.close)
        self.addCleanup(rtcp.close)
        port = rtp.getsockname()[1]
        _, _, play = self.player(server, "spoof", [
            ("streamid=0", "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1))])
        self.assertEqual(200, play.status)

        def picture(seq, marker=True):
            # Each picture one packet; without its marker it is complete only once the next
            # picture's packet comes.
            sockets["video"].sendto(rtp_packet(96, seq, seq * 3000, b"\x65good%d" % seq,
                                               marker=marker), ("127.0.0.1", server_port))

        for seq in range(5):
            picture(seq)
        picture(5, marker=False)
        self.assertTrue(tcp.read_frames(5, lambda f: len(media(f)) >= 5), tcp.frames)
        forgers = [(undeclared, 96), (sockets["audio"], 96), (undeclared, 97)]
        for seq in range(40):
            for sock, pt in forgers:
                for target in (server_port, server_port + 1):
                    sock.sendto(rtp_packet(pt, 1000 + seq, 999000 + seq * 3000, b"\x65spoof",
                                           ssrc=0x0BADF00D), ("127.0.0.1", target))
        # The publisher goes on: its waiting picture and the next one are all that comes.
        picture(6)
        picture(7)
        want = [b"\x65good%d" % i for i in range(8)]

        def udp_packets():
            got = []
            rtp.settimeout(5)
            while not media(got) or rtp_fields(media(got)[-1][1])[5] != want[-1]:
                got.append((0, rtp.recv(2048)))
            return got

        self.assertTrue(tcp.read_frames(5, lambda f: len(media(f)) >= 8), tcp.frames)
        tcp.read_frames(0.3)
        for side, got in (("tcp", [(ch, p) for ch, p in tcp.frames if ch == 0]),
                          ("udp", udp_packets())):
            with self.subTest(side):
                self.assertEqual(want, [rtp_fields(p)[5] for _, p in media(got)])
                # Parameter sets included, every packet numbered right after the one before.
                seqs = [rtp_fields(p)[2] for _, p in got]
                self.assertEqual([(seqs[0] + i) & 0xFFFF for i in range(len(seqs))], seqs)
        # Nothing the forgers sent reached a parser: the packets of the video's type on the audio
        # port are the only ones said (once) as the publisher's own port sending a type it did
        # not announce for it.
        self.assertEqual(1, server.log().count("where it did not announce it: dropped."))

    def test_a_session_sends_only_the_codecs_it_announced(self):
        """After a refused ANNOUNCE (a publisher's second, or a first one the server cannot
        carry) a SETUP or RECORD is refused, said once; a SETUP of a track the description does
        not have is refused; packets of a payload type it did not announce reach no player, said
        once and totalled when the publisher leaves."""
        server = self.start_server()
        pub, _ = self.publisher(server, "codecs")
        url = server.rtsp_url("codecs")
        player, _, play = self.player(server, "codecs",
                                      [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        h265 = sdp(video_rtpmap="H265/90000")
        self.assertEqual(455, pub.request("ANNOUNCE", url, [("Content-Type", "application/sdp")],
                                          h265).status)
        for method, headers in (("SETUP", [("Transport", "RTP/AVP/TCP;unicast;interleaved=4-5")]),
                                ("RECORD", [("Range", "npt=0.000-")]),
                                ("SETUP", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])):
            target = url + "/streamid=0" if method == "SETUP" else url
            self.assertEqual(455, pub.request(method, target, headers).status, method)
        # A first ANNOUNCE the server cannot carry: the same.
        bad = self.client(server)
        bad_url = server.rtsp_url("pcma")
        self.assertEqual(403, bad.request("ANNOUNCE", bad_url, [("Content-Type", "application/sdp")],
                                          sdp(audio_rtpmap="PCMA/8000/1")).status)
        self.assertEqual(455, bad.request("SETUP", bad_url + "/streamid=0", [
            ("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record")]).status)
        self.assertEqual(455, bad.request("RECORD", bad_url, [("Range", "npt=0.000-")]).status)
        self.assertEqual(2, server.log().count("after a refused announce, refused(455)."))
        # A track the description does not have.
        video = self.client(server)
        video_url = server.rtsp_url("videoonly")
        self.assertEqual(200, video.request("ANNOUNCE", video_url,
                                            [("Content-Type", "application/sdp")],
                                            sdp(audio=False)).status)
        self.assertEqual(404, video.request("SETUP", video_url + "/streamid=1", [
            ("Transport", "RTP/AVP/TCP;unicast;interleaved=2-3;mode=record")]).status)
        self.assertIn("setup of a track it did not announce, refused(404).", server.log())

        # The first description still holds: H.264 on its channel reaches the player, and what
        # comes with a payload type it did not announce does not, on any channel.
        for seq in range(40):
            for ch in (0, 2):
                bogus = rtp_packet(98, 500 + seq, seq * 3000, b"\x40\x01bogus")
                pub.send_raw(bytes([0x24, ch]) + len(bogus).to_bytes(2, "big") + bogus)
        for seq in range(5):
            pub.send_raw(b"$\x00" + (12 + 4).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
        self.assertTrue(player.read_frames(5, lambda f: len(media(f)) >= 5), player.frames)
        self.assertEqual({b"\x65vid"}, set(rtp_fields(p)[5] for _, p in media(player.frames)))
        self.assertEqual(1, server.log().count("sends payload type 98 where it did not announce it"))
        pub.close()
        server.wait_log(r"sent 80 packets of payload types it did not announce, all dropped\.")

    def test_one_client_address_holds_a_bounded_share(self):
        server = self.start_server(extra_rtsp="<maxclientports>3</maxclientports>"
                                              "<maxclientsessions>6</maxclientsessions>")
        statuses = []
        first = mvtest.client_ports(10)
        for i in range(5):
            c = self.client(server)
            url = server.rtsp_url("s%d" % i)
            c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp())
            statuses.append(c.request("SETUP", url + "/streamid=0", [(
                "Transport", "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (
                    first + 2 * i, first + 2 * i + 1))]).status)
        self.assertEqual([200, 200, 200, 453, 453], statuses)
        # The sixth connection is taken, the seventh not.
        sixth = self.client(server)
        self.assertEqual(200, sixth.request("OPTIONS", server.rtsp_url("x")).status)
        seventh = RtspClient(server.rtsp_port)
        self.addCleanup(seventh.close)
        self.assertTrue(seventh.closed_by_server(5))
        # Another address is not held to this one's share.
        other = socket.create_connection(("127.0.0.1", server.rtsp_port), timeout=5,
                                         source_address=("127.0.0.2", 0))
        self.addCleanup(other.close)
        other.sendall(b"OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        self.assertTrue(other.recv(4096).startswith(b"RTSP/1.0 200"))

    def test_audio_only_stream_plays_over_tcp(self):
        server = self.start_server()
        # Sends until the test ends: a probe that a loaded machine starts late still finds it.
        feed = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                 "-i", mvtest.clip_path(), "-vn", "-c", "copy", "-f", "rtsp"] +
                                mvtest.rtsp_transport_options("udp", 1) + [server.rtsp_url("radio")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (feed.kill(), feed.wait()))
        server.wait_log(r"rtsp-manager add publisher\(")
        out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_packets",
                              "-read_intervals", "%+3", "-show_entries", "stream=codec_name,nb_read_packets",
                              "-of", "csv=p=0", server.rtsp_url("radio")], capture_output=True, timeout=60)
        self.assertEqual(0, out.returncode, out.stderr.decode("utf-8", "replace"))
        name, count = out.stdout.decode().strip().split(",")
        self.assertEqual("aac", name)
        self.assertGreater(int(count), 80)

    def test_time_outs(self):
        server = self.start_server(extra_rtsp="<roletimeout>2</roletimeout><publishtimeout>2</publishtimeout>"
                                              "<sessiontimeout>3</sessiontimeout>")
        idle = self.client(server)
        silent, _ = self.publisher(server, "silent")
        talking, _ = self.publisher(server, "talking")
        watcher, _, play = self.player(server, "talking", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        watcher.keep_frames = False
        # UDP players: one lets its session lapse, one refreshes it.
        first = mvtest.client_ports(4)
        udp = [self.player(server, "talking", [("streamid=0", "RTP/AVP;unicast;client_port=%d-%d"
                                                 % (first + 2 * i, first + 2 * i + 1))])
               for i in range(2)]
        self.assertEqual([200, 200], [p[2].status for p in udp])
        lapsed, refreshing = udp[0][0], udp[1][0]
        start = time.monotonic()
        refreshed = start
        seq = 0
        closed = {}
        while time.monotonic() - start < 8:
            seq += 1
            talking.send_raw(b"$\x00" + (16).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
            for name, c in (("idle", idle), ("silent", silent), ("lapsed", lapsed)):
                if name not in closed and c.closed_by_server(0.1):
                    closed[name] = time.monotonic() - start
            watcher.read_frames(0.1)
            if time.monotonic() - refreshed > 1:
                refreshed = time.monotonic()
                self.assertEqual(200, refreshing.request("GET_PARAMETER", server.rtsp_url("talking")).status)
        # A connection without a role, a publisher without media and a UDP player whose session
        # lapsed are closed; a publisher that sends and players that play (over TCP, or over UDP
        # refreshing their session) stay.
        self.assertEqual({"idle", "silent", "lapsed"}, set(closed))
        self.assertGreater(closed["lapsed"], 2.5)
        self.assertFalse(talking.closed_by_server(0.2))
        self.assertFalse(watcher.closed_by_server(0.2))
        self.assertFalse(refreshing.closed_by_server(0.2))
        server.wait_log(r"close: session not refreshed for 3000 ms")
        server.wait_log(r"close: no publish or play within 2000 ms")
        server.wait_log(r"close: no media for 2000 ms")
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/silent\)!")

    def test_udp_players_kept_alive_by_receiver_reports(self):
        """UDP players that never send a request after PLAY, their connections left open: one
        sends receiver reports from its RTCP port throughout and is kept; one sends them and then
        stops and is ended; one sends none and is ended by the session time-out; one sends none
        but GET_PARAMETER keep-alives and is kept. Reports from another port of the same address,
        the player's own RTP port included, keep nobody."""
        server = self.start_server(extra_rtsp="<sessiontimeout>3</sessiontimeout>")
        talking, _ = self.publisher(server, "talking")
        names = ("reporting", "stopping", "silent", "refreshing", "spoofed", "from its rtp port")
        socks = {n: (udp_socket(), udp_socket()) for n in names}
        players = {}
        for n in names:
            rtp, rtcp = socks[n]
            self.addCleanup(rtp.close)
            self.addCleanup(rtcp.close)
            t = "RTP/AVP;unicast;client_port=%d-%d" % (rtp.getsockname()[1], rtcp.getsockname()[1])
            c, setups, play = self.player(server, "talking", [("streamid=0", t)])
            self.assertEqual([200, 200], [setups[0].status, play.status], n)
            players[n] = (c, int(re.search(r"server_port=(\d+)-(\d+)", setups[0].header("Transport")).group(2)))
        stray = udp_socket()
        self.addCleanup(stray.close)
        rr = bytes([0x80, 201, 0, 1]) + (0x0A0B0C0D).to_bytes(4, "big")
        start = time.monotonic()
        last = {}
        closed = {}
        seq = 0
        while time.monotonic() - start < 9:
            now = time.monotonic() - start
            seq += 1
            talking.send_raw(b"$\x00" + (16).to_bytes(2, "big") + rtp_packet(96, seq, seq * 3600, b"\x65vid"))
            if now - last.get("rr", -1) > 0.5:
                last["rr"] = now
                socks["reporting"][1].sendto(rr, ("127.0.0.1", players["reporting"][1]))
                if now < 1.5:
                    socks["stopping"][1].sendto(rr, ("127.0.0.1", players["stopping"][1]))
                stray.sendto(rr, ("127.0.0.1", players["spoofed"][1]))
                socks["from its rtp port"][0].sendto(rr, ("127.0.0.1", players["from its rtp port"][1]))
            if now - last.get("q", -1) > 1:
                last["q"] = now
                self.assertEqual(200, players["refreshing"][0].request("GET_PARAMETER", server.rtsp_url("talking")).status)
            for n in names:
                if n not in closed and n != "refreshing" and players[n][0].closed_by_server(0.05):
                    closed[n] = time.monotonic() - start
        self.assertEqual({"stopping", "silent", "spoofed", "from its rtp port"}, set(closed))
        # The one that stopped reporting at 1.5 s is ended 3 s after its last report, not before.
        self.assertGreater(closed["stopping"], 4.0)
        self.assertFalse(players["reporting"][0].closed_by_server(0.2))
        self.assertFalse(players["refreshing"][0].closed_by_server(0.2))
        self.assertFalse(talking.closed_by_server(0.2))
        server.wait_log(r"close: no receiver report for 3000 ms")
        server.wait_log(r"close: session not refreshed for 3000 ms")
        self.assertTrue(server.alive())

    def test_a_player_that_stops_reading_is_closed(self):
        server = self.start_server()
        pub, _ = self.publisher(server, "flood")
        stuck, _, play = self.player(server, "flood", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play.status)
        stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader, _, play2 = self.player(server, "flood", [("streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(200, play2.status)
        reader.keep_frames = False
        payload = b"\x41" + bytes(1399)
        frame = b"$\x00" + (12 + len(payload)).to_bytes(2, "big")
        got = 0
        # Every viewer's rule: a write that makes no progress for 30 s ends the connection.
        deadline = time.monotonic() + 90
        seq = 0
        while "peer does not read" not in server.log() and time.monotonic() < deadline:
            batch = b"".join(frame + rtp_packet(96, seq + i, (seq + i) * 3000, payload)
                             for i in range(200))
            seq += 200
            pub.send_raw(batch)
            before = len(reader.buf)
            reader.read_frames(0.02)
            got += 1 if len(reader.buf) != before or reader.frames else 0
        self.assertIn("peer does not read", server.log())
        server.wait_log(r"rtsp-app\(0x[0-9a-f]+\) delete player\(")
        self.assertTrue(server.alive())
        # The other player is still served.
        reader.keep_frames = True
        reader.frames.clear()
        pub.send_raw(frame + rtp_packet(96, seq, 0, payload))
        self.assertTrue(reader.read_frames(5, lambda f: len(f) >= 1))

    def test_rtmp_fed_players_are_told_the_timing_of_each_track(self):
        # What a player needs to place its first packets: RTP-Info gives each track's first
        # sequence number and the RTP time of one instant (the same for every track) no later
        # than its first packet; each track's sender report comes ahead of its first packet
        # (over TCP; over UDP it is sent first on the other socket) and again every few seconds,
        # all of them on one wall-clock mapping.
        server = self.start_server()
        kinds = {"b30": ("streamid=0", "streamid=1"), "video": ("streamid=0",),
                 "audio": ("streamid=1",)}
        for kind in kinds:
            pub = mvtest.Publisher(server.url(kind), loops=20, kind=kind)
            self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-manager add publisher\(", count=len(kinds))
        for kind, tracks in kinds.items():
            for transport in ("tcp", "udp"):
                with self.subTest(clip=kind, transport=transport):
                    self.check_timing(server, kind, tracks, transport)

    def check_timing(self, server, kind, tracks, transport):
        url = server.rtsp_url(kind)
        c = self.client(server)
        described = wait_until(lambda: (lambda r: r.status == 200 and all(
            "control:" + t in r.body.decode() for t in tracks) and r)(
                c.request("DESCRIBE", url)), 20, "the description of " + kind)
        clocks = track_clocks(described.body.decode())
        # (RTP socket, RTCP socket) per track over UDP; interleaved channels over TCP.
        socks, session = {}, []
        for i, track in enumerate(tracks):
            if transport == "tcp":
                t = "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)
            else:
                socks[track] = udp_pair()
                for sock in socks[track]:
                    self.addCleanup(sock.close)
                port = socks[track][0].getsockname()[1]
                t = "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)
            r = c.request("SETUP", url + "/" + track, [("Transport", t)] + session)
            self.assertEqual(200, r.status, r)
            session = [("Session", r.header("Session"))]
        play = c.request("PLAY", url, session)
        self.assertEqual(200, play.status)
        info = {}
        for item in play.header("RTP-Info").split(","):
            fields = dict(f.strip().split("=", 1) for f in item.split(";"))
            info[fields["url"].rsplit("/", 1)[-1]] = fields
        self.assertEqual(set(tracks), set(info), play.header("RTP-Info"))

        # Per track, in arrival order: ("rtp", seq, ts, ssrc) and ("sr", ssrc, ntp, rtp time).
        got = {t: [] for t in tracks}

        def take(track, rtcp, pkt):
            if rtcp:
                sr = sender_report(pkt)
                if sr:
                    got[track].append(("sr",) + sr)
            elif not any(e[0] == "rtp" for e in got[track]):
                _, _, seq, ts, ssrc, _ = rtp_fields(pkt)
                got[track].append(("rtp", seq, ts, ssrc))

        def enough():
            return all(sum(e[0] == "sr" for e in got[t]) >= 2 and
                       any(e[0] == "rtp" for e in got[t]) for t in tracks)

        deadline = time.monotonic() + 15
        while not enough() and time.monotonic() < deadline:
            if transport == "tcp":
                c.frames.clear()
                c.read_frames(0.2, lambda f: len(f) > 0)
                for ch, pkt in c.frames:
                    take(tracks[ch // 2], ch % 2 == 1, pkt)
            else:
                ready, _, _ = select.select([s for pair in socks.values() for s in pair], [], [], 0.2)
                for sock in ready:
                    track = next(t for t, pair in socks.items() if sock in pair)
                    take(track, sock is socks[track][1], sock.recv(65536))
        self.assertTrue(enough(), got)

        instants, offsets = set(), []
        for track in tracks:
            events = got[track]
            first = next(e for e in events if e[0] == "rtp")
            reports = [e for e in events if e[0] == "sr"]
            clock = clocks[track]
            if transport == "tcp":
                self.assertEqual("sr", events[0][0], "%s: a packet before the first report" % track)
            self.assertEqual(int(info[track]["seq"]), first[1], "%s: RTP-Info seq" % track)
            rtptime = int(info[track]["rtptime"])
            ahead = (first[2] - rtptime) & 0xFFFFFFFF
            self.assertLess(ahead, clock, "%s: first packet %d, RTP-Info rtptime %d" % (
                track, first[2], rtptime))
            instants.add(round(rtptime * 1000 / clock))
            for _, ssrc, ntp, rtp_time in reports:
                self.assertEqual(first[3], ssrc, "%s: the report names the packets' source" % track)
                offsets.append(ntp - rtp_time / clock)
        # One instant in RTP-Info (to the millisecond each clock rounds it to), one mapping in
        # every report.
        self.assertLessEqual(max(instants) - min(instants), 1, instants)
        self.assertLess(max(offsets) - min(offsets), 0.002, offsets)
        c.close()

    def test_republished_stream_gets_the_new_description(self):
        server = self.start_server()
        first, _ = self.publisher(server, "re")
        stay = self.client(server)  # keeps the hub alive across the change of publisher
        self.assertEqual(200, stay.request("DESCRIBE", server.rtsp_url("re")).status)
        first.close()
        server.wait_log(r"rtsp-app\(0x[0-9a-f]+\) delete publisher\(")
        second = self.client(server)
        r = second.request("ANNOUNCE", server.rtsp_url("re"), [("Content-Type", "application/sdp")], sdp(video=False))
        self.assertEqual(200, r.status)
        r = self.client(server).request("DESCRIBE", server.rtsp_url("re"))
        self.assertEqual(200, r.status)
        self.assertIn(b"m=audio", r.body)
        self.assertNotIn(b"m=video", r.body)
        self.assertEqual(1, r.body.count(b"m="))


if __name__ == "__main__":
    unittest.main()
