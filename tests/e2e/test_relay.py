"""Relay forwarding and the gateway link, end to end: several server instances on loopback, the
test clip published with ffmpeg, and a scripted RTMP server that checks what the outbound publish
client puts on the wire."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import mvtest

from mvtest import (Publisher, Server, clip_frame_counts, decode_errors, free_port, need_binary,
                    play_to_file, probe, start_players)
from rtmp_client import MSG_AUDIO, MSG_DATA, MSG_SET_CHUNK_SIZE, MSG_VIDEO
from rtmp_script_server import ScriptedServer, be32


def vhost_entry(port, targets, rewrite="true"):
    """A vhosts section relaying everything published to 127.0.0.1:port."""
    return ('<vhosts><vhost name="127.0.0.1:%d"><rewrite>%s</rewrite>%s</vhost></vhosts>'
            % (port, rewrite, "".join("<forward>%s</forward>" % t for t in targets)))


def url_entry(url, targets, rewrite):
    return ('<vhosts><url name="%s"><rewrite>%s</rewrite>%s</url></vhosts>'
            % (url, rewrite, "".join("<forward>%s</forward>" % t for t in targets)))


def gateway_entry(port):
    return ('<webrtc><host rtmp="127.0.0.1:%d" http="127.0.0.1:%d"/></webrtc>'
            % (port, free_port()))


def video_packets(path):
    """(dts in ms, key frame) of every video packet of a file, in order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=dts_time,flags", "-of", "csv=p=0", path],
                         check=True, capture_output=True, timeout=60).stdout.decode()
    rows = [line.split(",") for line in out.split()]
    return [(round(float(dts) * 1000), "K" in flags) for dts, flags in rows]


def publisher_peers(server):
    """Distinct peer addresses that published to the server."""
    return set(re.findall(r"rtmp-publisher\(obj: \S+, ip: ([0-9.:]+)\)", server.log()))


class RelayTest(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix="mv-relay-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def server(self, port=None, top=lambda port: ""):
        """A server on `port` (free when None) whose extra config may name its own port."""
        port = port or free_port()
        srv = Server(http=False, rtsp=False, write_port=False,
                     extra_rtmp="<port>%d</port>" % port, extra_top=top(port))
        srv.port = port
        self.addCleanup(srv.stop)
        return srv

    def publish(self, url, loops=0):
        pub = Publisher(url, loops)
        self.addCleanup(lambda: pub.proc.returncode is None and pub.stop())
        return pub

    def start_recording(self, url, seconds, idle=15):
        """A player of `url` that copies what it receives in the given time into an FLV file. It
        starts before the stream does: a finite publish can be over before a player started
        after it on a loaded machine would see any of it. The idle time covers a relayed
        stream's first media on such a machine."""
        path = os.path.join(self.tmp, "rec-%d.flv" % len(os.listdir(self.tmp)))
        rec = play_to_file(url, path, seconds, idle)
        rec.path = path
        self.addCleanup(lambda: rec.poll() is None and rec.kill())
        return rec

    def recorded(self, rec, seconds):
        """The streams of a recording (probed) once it has ended."""
        _, err = rec.communicate(timeout=seconds + 60)
        self.assertEqual(rec.returncode, 0, err)
        return probe(rec.path)

    def test_publish_sequence_on_the_wire(self):
        with ScriptedServer(timeout=15) as target:
            target_addr = "127.0.0.1:%d" % target.port
            a = self.server(top=lambda p: url_entry(
                "rtmp://127.0.0.1:%d/live/cam" % p, [target_addr],
                "rtmp://%s/app2/name2" % target_addr))
            self.publish(a.url("cam"))
            # The link starts once ffmpeg publishes: a client's start on a loaded machine.
            peer = target.accept(mvtest.START_S)

            c0, c1, c2, s1 = peer.accept_handshake()
            self.assertEqual(c0, b"\x03")
            self.assertEqual(c1[:8], b"\x03" + b"\x00" * 7)
            self.assertEqual(c2, s1, "C2 echoes S1")

            cmds = [peer.read_command() for _ in range(5)]
            self.assertEqual([m.amf()[:2] for m in cmds],
                             [["connect", 1], ["releaseStream", 2], ["FCPublish", 3],
                              ["createStream", 4], ["_checkbw", 5]])
            self.assertEqual({m.stream_id for m in cmds}, {0})
            connect = cmds[0].amf()[2]
            self.assertEqual(connect["morvalentix"], str(a.port))
            self.assertEqual(connect["tcUrl"], "rtmp://%s/app2" % target_addr)
            self.assertEqual(cmds[1].amf()[2:], [None, "name2"])
            self.assertEqual(cmds[2].amf()[2:], [None, "name2"])
            self.assertEqual(cmds[4].amf()[2:], [None])

            # A stream id other than 1: the publish and the metadata must follow it.
            peer.send_result(4, None, 5)
            publish, chunk_size = peer.read_messages(2)
            self.assertEqual((publish.amf(), publish.stream_id),
                             (["publish", 6, None, "name2", "live"], 5))
            self.assertEqual((chunk_size.type_id, chunk_size.stream_id), (MSG_SET_CHUNK_SIZE, 0))
            self.assertGreater(be32(chunk_size.payload), 128)

            # Nothing but the ping answer until the target accepts the publish.
            peer.send_user_control(6, b"\x00\x01\x02\x03")
            self.assertEqual(peer.read_message().describe(), ("user-control", 7, b"\x00\x01\x02\x03"))
            self.assertTrue(peer.expect_silence(0.5))

            peer.send_status("NetStream.Publish.Start", 5)
            meta = peer.read_message()
            self.assertEqual((meta.type_id, meta.stream_id), (MSG_DATA, 5))
            self.assertEqual(meta.amf()[:2], ["@setDataFrame", "onMetaData"])
            self.assertIn("width", meta.amf()[2])

            media = []
            while len([m for m in media if m.type_id == MSG_AUDIO]) < 2:
                m = peer.read_message(10)
                if m.type_id in (MSG_AUDIO, MSG_VIDEO):
                    media.append(m)
            first_video = next(m for m in media if m.type_id == MSG_VIDEO)
            first_audio = next(m for m in media if m.type_id == MSG_AUDIO)
            self.assertEqual(media[0].type_id, MSG_VIDEO, "video header before any audio")
            self.assertEqual((first_video.payload[0] >> 4, first_video.payload[1]), (1, 0))
            self.assertEqual(first_audio.payload[1], 0, "AAC header first")

    def test_refused_publish_closes_the_link_and_is_retried(self):
        with ScriptedServer(timeout=15) as target:
            a = self.server(top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % target.port]))
            self.publish(a.url("cam"), loops=2)
            for attempt in range(2):
                peer = target.accept(15)
                peer.accept_handshake()
                while peer.read_command().amf()[0] != "createStream":
                    pass
                peer.send_result(4, None, 1)
                peer.read_messages(2)
                if attempt == 0:
                    # Any status but Publish.Start: the client must give up, not wait for ever.
                    peer.send_status("NetStream.Publish.BadName", 1, level="error")
                    self.assertTrue(peer.closed_within(5))
                    a.wait_log(r"recycle forward\(")
            a.wait_log(r"try build forward 127\.0\.0\.1:%d" % target.port)

    def test_relay_reaches_second_server_intact(self):
        b = self.server()
        a = self.server(top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % b.port]))
        (player,) = start_players(b.port, "cam", 1, idle=3.0)
        self.addCleanup(player.stop)
        # Rewrite "true": B keys the stream under its own URL.
        rec = self.start_recording(b.url("cam"), 3)
        self.publish(a.url("cam"))
        # An encoder's start takes seconds on a loaded machine.
        a.wait_log(r"build forward 127\.0\.0\.1:%d" % b.port, timeout=30)
        b.wait_log(r"rtmp-app\(\S+\) inital video sps_pps", timeout=30)  # live on B
        streams = self.recorded(rec, 3)
        self.assertEqual((streams["video"]["codec_name"], streams["video"]["width"],
                          streams["video"]["height"]), ("h264", 320, 240))
        self.assertEqual((streams["audio"]["codec_name"], streams["audio"]["sample_rate"],
                          streams["audio"]["channels"]), ("aac", "44100", 2))
        player.join(30)
        self.assertIsNone(player.error)
        frames = player.video_frames()
        self.assertGreaterEqual(len(frames), 50, "at least one whole GOP")
        self.assertEqual(frames[0][1], 1, "starts at a key frame")
        steps = {b_[0] - a_[0] for a_, b_ in zip(frames, frames[1:])}
        self.assertEqual(steps, {40}, "no video frame lost or repeated")
        audio = [t for t, _ in player.audio_frames()]
        self.assertGreater(len(audio), 80)
        self.assertLessEqual(max(b_ - a_ for a_, b_ in zip(audio, audio[1:])), 24)

    def test_relay_reaches_ffmpeg_listener(self):
        # ffmpeg's own RTMP server answers in its own way (a bare "onFCPublish", no transaction
        # id): the relay must skip what it does not need and deliver every frame, B-frames too.
        for kind in ("default", "b30"):
            with self.subTest(kind=kind):
                port = free_port()
                out = os.path.join(self.tmp, "listener-%s.flv" % kind)
                listener = subprocess.Popen(
                    ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1",
                     "-i", "rtmp://127.0.0.1:%d/live/r1" % port, "-c", "copy", "-f", "flv", out],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=listener: p.poll() is None and p.kill())
                mvtest.wait_until(lambda: self.listening(port), 30, "ffmpeg's listener")
                a = self.server(top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % port]))
                pub = Publisher(a.url("r1"), kind=kind)
                self.addCleanup(lambda: pub.proc.returncode is None and pub.stop())
                pub.wait(120)
                # The listener ends with its input, when the publisher's end closes the relay.
                _, err = listener.communicate(timeout=60)
                self.assertEqual(listener.returncode, 0, err)
                self.assertNotIn("recv_data error", a.log())
                self.assertEqual(decode_errors(out), "")
                # A relay starts at a key frame: from there to the clip's end, every frame.
                got, clip = video_packets(out), video_packets(mvtest.clip_path(kind))
                self.assertTrue(got and got[0][1], "starts at a key frame")
                starts = [len(clip) - i for i, (_, key) in enumerate(clip) if key]
                self.assertIn(len(got), starts, "every video frame from there on")
                self.assertEqual(len(got), len({dts for dts, _ in got}), "none repeated")
                self.assertGreater(int(probe(out)["audio"]["nb_read_packets"]),
                                   clip_frame_counts(kind)[1] * len(got) // len(clip) - 5)

    @staticmethod
    def listening(port):
        """Whether a TCP listener is on the port (ffmpeg's takes one connection: this one is
        only looked at, through the kernel's table)."""
        with open("/proc/net/tcp") as f:
            return any(fields[1] == "0100007F:%04X" % port and fields[3] == "0A"
                       for fields in (line.split() for line in f.readlines()[1:]))

    def silent_target(self):
        """A port that accepts connections (in the kernel's backlog) and never says a word."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        self.addCleanup(sock.close)
        return "127.0.0.1:%d" % sock.getsockname()[1]

    def test_down_target_is_retried_and_a_dead_one_recycled(self):
        # B is down at first; S takes connections but never answers the handshake, so every pass
        # that reaches it is long: the first one is stopped by the retry clock, later ones end on
        # the handshake time-out, and B dies and is handed back while such a pass runs.
        bport = free_port()
        b_rx = r"127\.0\.0\.1:%d" % bport
        silent = self.silent_target()
        a = self.server(top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % bport, silent]))
        self.publish(a.url("cam"), loops=-1)  # live until the test ends, however slow the machine
        a.wait_log(r"create forward client\(%s\) failed1!" % b_rx)
        b = self.server(port=bport)
        a.wait_log(r"try build forward %s" % b_rx, timeout=12)
        b.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")
        b.stop()
        a.wait_log(r"recycle forward\(", timeout=10)
        b2 = self.server(port=bport)
        a.wait_log(r"try build forward %s" % b_rx, timeout=20, count=2)
        b2.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")
        # The silent target was given up on its own (handshake time-out), not only when stopped.
        self.assertIn("try create forward client(%s) failed1!" % silent, a.log())
        self.assertIn("rtmp client recv s0 failed", a.log())

    def test_publisher_leaving_stops_a_stuck_first_pass(self):
        with ScriptedServer(timeout=15) as stuck:
            b = self.server()
            a = self.server(top=lambda p: vhost_entry(
                p, ["127.0.0.1:%d" % stuck.port, "127.0.0.1:%d" % b.port]))
            pub = self.publish(a.url("cam"))
            stuck.accept(15)  # and never answer its handshake
            pub.stop()
            # The pass is interrupted and tries nothing more: the hub goes at once, B sees nobody.
            a.wait_log(r"rtmp-manager delete application\(", timeout=3)
            self.assertNotIn("build forward 127.0.0.1:%d" % b.port, a.log())
            self.assertEqual(publisher_peers(b), set())

    def test_relay_loop_is_not_closed(self):
        aport, bport = free_port(), free_port()
        b = self.server(port=bport, top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % aport]))
        a = self.server(port=aport, top=lambda p: vhost_entry(p, ["127.0.0.1:%d" % bport]))
        pub = self.publish(a.url("cam"))
        b.wait_log(r"filter loopback forward\(127\.0\.0\.1:%d\)" % aport)
        pub.wait(30)
        self.assertEqual(len(publisher_peers(a)), 1, "only the encoder published to A")
        self.assertNotIn("build forward", b.log())

    def test_gateway_link_follows_the_publisher_and_the_gateway(self):
        g = self.server()
        gport = g.port
        a = self.server(top=lambda p: gateway_entry(gport))
        pub = self.publish(a.url("cam"), loops=-1)  # stopped below
        url = a.key("cam")
        built = r"build tessaravolke\(127\.0\.0\.1:%d\) success\." % gport
        a.wait_log(built)
        a.wait_log(re.escape("rtmp-manager add webrtc(%s)." % url))
        # No rewrite: the gateway sees the publisher's own URL, so the same stream.
        g.wait_log(re.escape("rtmp-manager add publisher(") + r"\S+ " + re.escape(url))
        g.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")
        # The gateway dies: the closed link is retired (and unlinked), then rebuilt.
        g.stop()
        a.wait_log(re.escape("rtmp-manager delete webrtc(%s)." % url), timeout=10)
        g2 = self.server(port=gport)
        a.wait_log(built, count=2)
        g2.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")
        pub.stop()
        a.wait_log(re.escape("rtmp-manager delete webrtc(%s)." % url), count=2)
        g2.wait_log(re.escape("rtmp-manager delete application("))

    def test_gateway_handshake_gives_up_after_its_time_out(self):
        with ScriptedServer(timeout=15) as gateway:
            a = self.server(top=lambda p: gateway_entry(gateway.port))
            self.publish(a.url("cam"), loops=-1)
            gateway.accept(mvtest.START_S)  # and never answer
            t0 = time.monotonic()
            a.wait_log(r"connect tessaravolke\(127\.0\.0\.1:%d\) failed!" % gateway.port)
            waited = time.monotonic() - t0
            # 1500 ms: neither micro-seconds nor a wait for ever.
            self.assertGreater(waited, 1.0)
            self.assertLess(waited, 4.0)
            self.assertIn("rtmp client recv s0 failed", a.log())


if __name__ == "__main__":
    unittest.main()
