"""The RTMP session as a scripted client sees it: the exact replies to the commands, the control
messages, the roles a connection may take, and the admission through the authorisation service."""

import re
import struct
import unittest

from http_util import AuthService
from mvtest import Publisher, Server, need_binary
from rtmp_client import (
    MSG_ACK, MSG_AUDIO, MSG_COMMAND, MSG_DATA, MSG_PEER_BANDWIDTH, MSG_SET_CHUNK_SIZE,
    MSG_USER_CONTROL, MSG_VIDEO, MSG_WINDOW_ACK, UC_PING_REQUEST, UC_PING_RESPONSE, UNDEFINED,
    EcmaArray, RtmpClient, status_codes)


def is_command(name):
    return lambda m: m.type_id == MSG_COMMAND and m.amf()[0] == name


def is_status(code):
    return lambda m: m.type_id == MSG_COMMAND and code in status_codes([m])


class CommandTest(unittest.TestCase):
    server_args = {}

    @classmethod
    def setUpClass(cls):
        need_binary(cls)

    def setUp(self):
        self.server = Server(http=False, rtsp=False, **self.server_args)
        self.addCleanup(self.server.stop)

    def client(self, connect=True):
        c = RtmpClient("127.0.0.1", self.server.port)
        self.addCleanup(c.close)
        if connect:
            c.connect()
        return c

    def assert_refused(self, client, reason):
        """The server ends the connection with one error line carrying the reason."""
        seen = client.wait_closed()
        self.assertNotIn("NetStream.Publish.Start", status_codes(seen))
        self.server.wait_log(r"recv_data error\(rtmp-\w+\(obj: 0x[0-9a-f]+, ip: [\d.:]+\)"
                             + re.escape(reason))
        self.assertTrue(self.server.alive())


class ConnectTest(CommandTest):
    def test_connect_reply_sequence(self):
        c = self.client(connect=False)
        replies = c.connect(objectEncoding=0)
        self.assertEqual([(m.type_id, m.stream_id, m.payload) for m in replies[:3]], [
            (MSG_WINDOW_ACK, 0, bytes.fromhex("004C4B40")),
            (MSG_PEER_BANDWIDTH, 0, bytes.fromhex("004C4B4002")),
            (MSG_SET_CHUNK_SIZE, 0, bytes.fromhex("0000EA60")),
        ])
        self.assertEqual(len(replies), 5)
        result, bwdone = replies[3], replies[4]
        self.assertEqual(result.amf(), [
            "_result", 1.0, {"fmsVer": "FMS/3,0,1,123", "capabilities": 31.0},
            {"level": "status", "code": "NetConnection.Connect.Success",
             "description": "Connection succeeded.", "objectEncoding": 0.0}])
        self.assertEqual(list(result.amf()[3].keys()),
                         ["level", "code", "description", "objectEncoding"])
        # The result already goes out at the announced chunk size: longer than 128 bytes, one chunk.
        self.assertGreater(len(result.payload), 128)
        self.assertEqual(result.chunks, 1)
        self.assertEqual(bwdone.amf(), ["onBWDone", 0.0, None])

        # Without objectEncoding the answer is AMF3's 3; createStream counts 1, 2, ...
        c2 = self.client(connect=False)
        self.assertEqual(c2.connect()[3].amf()[3]["objectEncoding"], 3.0)
        self.assertEqual([c2.create_stream(), c2.create_stream()], [1, 2])

    def test_refused_connects(self):
        port = self.server.port
        cases = [
            ("other", None, " unsupported application: other"),
            (None, None, " unsupported application: )"),  # the name is empty
            ("live", "rtmp://127.0.0.1:%d" % port, " unsupported tcurl: rtmp://127.0.0.1:%d" % port),
        ]
        for app, tcurl, reason in cases:
            with self.subTest(app=app, tcurl=tcurl):
                c = self.client(connect=False)
                obj = {"tcUrl": tcurl or "rtmp://127.0.0.1:%d/%s" % (port, app)}
                if app is not None:
                    obj["app"] = app
                c.send_command("connect", 1, obj)
                # The client is told why before the connection closes, then nothing else.
                answers = [m.amf() for m in c.wait_closed() if m.type_id == MSG_COMMAND]
                self.assertEqual(answers, [["_error", 1.0, None, {
                    "level": "error", "code": "NetConnection.Connect.Rejected",
                    "description": "Connection rejected:" + reason.rstrip(")")}]])
                self.server.wait_log(re.escape(reason))

    def test_stream_urls_from_the_tcurl(self):
        # The registry key a publish lands under is the stream's identity: no port takes part,
        # every host not configured is the default virtual host, and a VOD connection names the
        # live application's streams.
        cases = [
            ("live", "rtmp://h:1935/live", "cam", self.server.key("cam")),
            ("live", "rtmp://H.:19350/live", "cam2/", self.server.key("cam2")),
            ("vod", "rtmp://h/vod", "cam3", self.server.key("cam3")),
        ]
        for app, tcurl, name, url in cases:
            with self.subTest(tcurl=tcurl):
                c = self.client(connect=False)
                c.connect(app=app, tcurl=tcurl)
                c.publish(name)
                self.server.wait_log(r"add publisher\(0x[0-9a-f]+, %s\)!" % re.escape(url))

    def test_command_names_are_case_sensitive(self):
        c = self.client(connect=False)
        c.send_command("Connect", 1, {"app": "live", "tcUrl": self.server.url("")[:-1]})
        self.assertTrue(c.expect_silence(0.5))


class ControlTest(CommandTest):
    def test_ping_is_echoed(self):
        c = self.client()
        c.send_user_control(UC_PING_REQUEST, bytes.fromhex("12345678"))
        reply = c.read_message()
        self.assertEqual((reply.type_id, reply.stream_id, reply.user_control()),
                         (MSG_USER_CONTROL, 0, (UC_PING_RESPONSE, bytes.fromhex("12345678"))))

    def test_peer_chunk_size_is_honoured(self):
        c = self.client(connect=False)
        c.set_chunk_size(4096)
        # A connect of about 1 KiB in a single 4096-byte chunk.
        replies = c.connect(padding="x" * 1000)
        self.assertEqual(replies[3].amf()[3]["code"], "NetConnection.Connect.Success")

    def test_short_or_bad_control_messages_end_the_connection(self):
        cases = [
            (MSG_USER_CONTROL, bytes.fromhex("00060000"), " not enough data(ucme)"),
            (MSG_SET_CHUNK_SIZE, b"\x00\x10", " not enough data(set chunk size)"),
            (MSG_SET_CHUNK_SIZE, b"\x00\x00\x00\x00", " bad chunk size(0)"),
            (MSG_ACK, b"\x00\x00\x01", " not enough data(acknowledgement)"),
            (MSG_WINDOW_ACK, b"\x00", " not enough data(winacksize)"),
        ]
        for type_id, body, reason in cases:
            with self.subTest(reason=reason):
                c = self.client()
                c.send_message(type_id, body, csid=2)
                self.assert_refused(c, reason)


class PublishTest(CommandTest):
    def test_publisher_sequence(self):
        c = self.client()
        c.send_command("releaseStream", 2, None, "cam?key=s3cret")
        self.assertEqual(c.read_message().amf(), ["_result", 2.0, None, UNDEFINED])
        c.send_command("FCPublish", 3, None, "cam?key=s3cret")
        result, fc = c.read_messages(2)
        self.assertEqual(result.amf(), ["_result", 3.0, None, UNDEFINED])
        self.assertEqual(fc.amf(), ["onFCPublish", 3.0, None,
                                    {"code": "NetStream.Publish.Start",
                                     "description": "cam?key=s3cret"}])
        self.assertEqual(c.create_stream(), 1)
        c.send_command("publish", 5, None, "cam?key=s3cret", "live", stream_id=1, csid=8)
        status, result = c.read_messages(2)
        self.assertEqual((status.stream_id, status.amf()), (1, [
            "onStatus", 0.0, None,
            {"level": "status", "code": "NetStream.Publish.Start",
             "description": "Stream is now published.", "details": "cam?key=s3cret"}]))
        self.assertEqual(list(status.amf()[3].keys()), ["level", "code", "description", "details"])
        self.assertEqual(result.amf(), ["_result", 5.0, None, None])

        url = self.server.key("cam")
        self.server.wait_log(r"stream cam connected\.")
        self.assertEqual(self.server.log().count("rtmp-manager add publisher("), 1)
        # The stream key never reaches the log.
        self.assertNotIn("s3cret", self.server.log())

        # A second publisher of the same stream is refused; so is the first announcing it again.
        other = self.client()
        other.send_command("publish", 2, None, "cam", "live", stream_id=1, csid=8)
        self.assert_refused(other, " already have a publisher(%s)" % url)
        c.send_command("FCPublish", 6, None, "cam")
        self.assert_refused(c, " already have a publisher(%s)" % url)
        self.server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, %s\)!" % url)

    def test_metadata(self):
        pub = self.client()
        pub.send_data("onMetaData", {"early": 1.0})  # before any publish: kept, harmless
        pub.publish("cam")
        pub.send_data("@setDataFrame", "onMetaData", EcmaArray(width=1920.0, height=1080.0))
        self.sync(pub)
        player = self.client()
        player.play("cam")
        meta = player.read_message()
        # Re-encoded for players as an object, keys in order, without "@setDataFrame".
        self.assertEqual((meta.type_id, meta.stream_id, meta.payload[13:14]), (MSG_DATA, 1, b"\x03"))
        self.assertEqual(meta.amf(), ["onMetaData", {"height": 1080.0, "width": 1920.0}])
        self.assertEqual(list(meta.amf()[1].keys()), ["height", "width"])

        cases = [(player, " not a publisher(setdataframe)", "onMetaData"),
                 (pub, " can only set metadata", "onCuePoint")]
        for client, reason, name in cases:
            with self.subTest(reason=reason):
                client.send_data("@setDataFrame", name, {"x": 1.0})
                self.assert_refused(client, reason)

    @staticmethod
    def sync(client):
        """Returns once the server has handled everything the client sent before."""
        client.send_user_control(UC_PING_REQUEST, b"sync")
        client.read_until(lambda m: m.type_id == MSG_USER_CONTROL and m.user_control()[1] == b"sync")

    def test_publish_with_transaction_id_zero(self):
        c = self.client()
        c.send_command("publish", 0, None, "cam", "live", stream_id=1, csid=8)
        self.assertEqual(status_codes([c.read_message()]), ["NetStream.Publish.Start"])
        self.server.wait_log(r"transction id not zero\.")
        self.assertTrue(c.expect_silence(0.3))

    def test_substreams(self):
        c = self.client()
        c.send_command("FCPublish", 2, None, "a")
        c.read_messages(2)
        c.send_command("FCPublish", 3, None, "B?k=1")
        c.read_messages(2)
        self.server.wait_log(r"add substream B")
        # publish of the substream answers on its stream id; its media is dropped with a line.
        c.send_command("publish", 4, None, "b", "live", stream_id=2, csid=8)
        status, _ = c.read_messages(2)
        self.assertEqual((status.stream_id, status_codes([status])), (2, ["NetStream.Publish.Start"]))
        c.send_message(MSG_VIDEO, b"\x17\x01\x00\x00\x00", stream_id=2, csid=6)
        self.server.wait_log(r"substream 2 video data")
        c.send_command("FCUnpublish", 5, None, "B")
        status = c.read_message()
        self.assertEqual((status.stream_id, status_codes([status])), (2, ["NetStream.Unpublish.Success"]))
        # A name that was never announced is not "published".
        c.send_command("publish", 6, None, "never", "live", stream_id=1, csid=8)
        self.assertEqual(status_codes([c.read_message()]), ["NetStream.Publish.BadName"])
        self.assertEqual(self.server.log().count("rtmp-manager add publisher("), 1)


class PlayTest(CommandTest):
    def test_play_and_pause_replies(self):
        c = self.client()
        sid = c.create_stream()
        c.send_command("play", 0, None, "cam", -2, stream_id=sid, csid=8)
        begin, reset, start, access = c.read_messages(4)
        self.assertEqual((begin.type_id, begin.user_control()), (MSG_USER_CONTROL, (0, b"\0\0\0\1")))
        self.assertEqual([(m.stream_id, m.amf()[3]) for m in (reset, start)], [
            (1, {"level": "status", "code": "NetStream.Play.Reset",
                 "description": "Resetting and start live"}),
            (1, {"level": "status", "code": "NetStream.Play.Start", "description": "Start live"})])
        self.assertEqual((access.type_id, access.stream_id, access.amf()),
                         (MSG_DATA, 1, ["|RtmpSampleAccess", True, True]))

        c.send_command("pause", 7, None, True, 0.0, stream_id=sid, csid=8)
        notify, eof = c.read_messages(2)
        self.assertEqual(status_codes([notify]), ["NetStream.Pause.Notify"])
        self.assertEqual(eof.user_control(), (1, b"\0\0\0\1"))
        c.send_command("pause", 8, None, False, 0.0, stream_id=sid, csid=8)
        seen = c.read_until(lambda m: m.type_id == MSG_COMMAND and m.amf()[:2] == ["_result", 8.0])
        self.assertEqual([m.describe() for m in seen if not is_command("_result")(m)], [
            ("onStatus", 1, "NetStream.Unpause.Notify"), ("user-control", 0, b"\0\0\0\1"),
            ("onStatus", 1, "NetStream.Play.Reset"), ("onStatus", 1, "NetStream.Play.Start"),
            ("|RtmpSampleAccess", 1)])
        self.assertEqual([m.amf() for m in seen if is_command("_result")(m)],
                         [["_result", 7.0, None, None], ["_result", 8.0, None, None]])

    def test_resume_resends_sequence_headers(self):
        c = self.client()
        c.play("cam", stream_id=c.create_stream())
        with Publisher(self.server.url("cam"), loops=3):
            c.read_until(lambda m: m.type_id == MSG_VIDEO and m.payload[1] == 1, timeout=15)
            c.send_command("pause", 7, None, True, 0.0, stream_id=1, csid=8)
            c.read_until(is_status("NetStream.Pause.Notify"))
            c.send_command("pause", 8, None, False, 0.0, stream_id=1, csid=8)
            c.read_until(lambda m: m.type_id == MSG_DATA and m.amf()[0] == "|RtmpSampleAccess")
            firsts = {}

            def both_seen(m):
                if m.type_id in (MSG_AUDIO, MSG_VIDEO):
                    firsts.setdefault(m.type_id, m.payload[1])
                return len(firsts) == 2

            c.read_until(both_seen, timeout=15)
        # The first audio and the first video after the resume are sequence headers.
        self.assertEqual(firsts, {MSG_AUDIO: 0, MSG_VIDEO: 0})

    def test_media_from_a_player_ends_the_connection(self):
        c = self.client()
        c.play("cam")
        c.send_message(MSG_AUDIO, b"\xaf\x01\x00", stream_id=1, csid=6)
        self.assert_refused(c, " not a publisher(audio)")

    def test_play2_without_stream_name_is_answered(self):
        c = self.client()
        c.send_command("play2", 3, None, {"start": 0.0}, stream_id=1, csid=8)
        self.assertEqual(status_codes([c.read_message()]), ["NetStream.Play.StreamNotFound"])
        c.send_command("play2", 4, None, {"streamName": "cam"}, stream_id=1, csid=8)
        seen = c.read_until(is_command("_result"))
        self.assertEqual(status_codes(seen), ["NetStream.Play.Reset", "NetStream.Play.Start"])


class RoleTest(CommandTest):
    """A connection keeps the role and the stream it took first, and whatever it tried leaves no
    registration behind once it is gone."""

    def test_roles_do_not_change(self):
        player = self.client()
        player.play("cam")
        player.send_command("publish", 5, None, "cam", "live", stream_id=1, csid=8)
        self.assertEqual(status_codes([player.read_message()]), ["NetStream.Publish.Denied"])
        player.send_command("FCPublish", 6, None, "other")
        self.assertEqual(status_codes([player.read_message()]), ["NetStream.Publish.Denied"])
        player.send_command("play", 0, None, "other", stream_id=1, csid=8)
        self.assertEqual(status_codes([player.read_message()]), ["NetStream.Play.Failed"])
        # The stream it plays it may play again.
        self.assertEqual(status_codes(player.play("cam")),
                         ["NetStream.Play.Reset", "NetStream.Play.Start"])

        publisher = self.client()
        publisher.publish("live1")
        publisher.send_command("play", 0, None, "live1", stream_id=1, csid=8)
        self.assertEqual(status_codes([publisher.read_message()]), ["NetStream.Play.Failed"])
        publisher.send_command("pause", 9, None, False, 0.0, stream_id=1, csid=8)
        self.assertEqual(publisher.read_message().amf(), ["_result", 9.0, None, None])

        # Nothing stays registered: once both are gone, every hub is deleted, the same names can
        # be published again, and media then flows without touching a deleted session.
        player.close()
        publisher.close()
        self.server.wait_log(r"delete application\(0x[0-9a-f]+, %s\)!" % self.server.key("cam"))
        self.server.wait_log(r"delete application\(0x[0-9a-f]+, %s\)!" % self.server.key("live1"))
        self.assertNotRegex(self.server.log(), r"add (player|publisher)\(0x[0-9a-f]+, \S*/other\)")
        fresh = self.client()
        self.assertIn("NetStream.Publish.Start", status_codes(fresh.publish("cam")))
        fresh.send_message(MSG_VIDEO, b"\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff", stream_id=1, csid=6)
        fresh.send_message(MSG_VIDEO, b"\x17\x01\x00\x00\x00\x00\x00\x00\x01\x65", stream_id=1, csid=6)
        self.assertTrue(fresh.expect_silence(0.3))
        self.assertTrue(self.server.alive())

    def test_paused_player_that_floods_is_disconnected(self):
        c = self.client()
        c.play("cam")
        c.send_command("pause", 2, None, True, 0.0, stream_id=1, csid=8)
        c.read_messages(2)
        # Every ping asks for a reply that a paused connection holds back.
        c.send_raw(b"".join(self._ping() for _ in range(3000)))
        c.wait_closed(timeout=10)
        self.server.wait_log(r"send queue overflow")
        self.server.wait_log(r"delete application\(0x[0-9a-f]+, %s\)!" % self.server.key("cam"))

    @staticmethod
    def _ping():
        body = struct.pack(">HI", UC_PING_REQUEST, 1)
        return bytes([0x02, 0, 0, 0, 0, 0, len(body), MSG_USER_CONTROL, 0, 0, 0, 0]) + body


class AuthTest(CommandTest):
    def setUp(self):
        # Players of anything, publishers of "cam" only.
        self.auth = AuthService(lambda p: "role=player" in p or p.startswith("/live/cam?"))
        self.addCleanup(self.auth.close)
        self.server_args = {"extra_top": "<authurl>127.0.0.1:%d</authurl>" %
                            self.auth.server_address[1]}
        super().setUp()

    def test_admission_per_role_and_stream(self):
        c = self.client()
        self.assertIn("NetStream.Publish.Start",
                      status_codes(c.publish("cam?key=s3cret&role=player&TYPE=http")))
        # The client's own role and type are dropped; the server states them.
        self.assertEqual(self.auth.paths, ["/live/cam?key=s3cret&type=rtmp&role=publisher"])
        # Having been let in as the publisher of cam does not let it publish another stream.
        c.send_command("FCPublish", 9, None, "other")
        self.assert_refused(c, " rtmp request auth failed(publisher).")
        self.assertEqual(self.auth.paths[1:], ["/live/other?type=rtmp&role=publisher"])
        self.assertNotIn("s3cret", self.server.log())

    def test_play2_is_asked_like_play(self):
        self.auth.admit = lambda p: False
        c = self.client()
        c.send_command("play2", 3, None, {"streamName": "cam?k=1"}, stream_id=1, csid=8)
        self.assert_refused(c, " rtmp request auth failed(player).")
        self.assertEqual(self.auth.paths, ["/live/cam?k=1&type=rtmp&role=player"])

    def test_names_that_would_bend_the_request(self):
        c = self.client()
        c.send_command("play", 0, None, "cam\r\nX-Admin: 1", stream_id=1, csid=8)
        self.assert_refused(c, " invalid stream name.")
        self.assertEqual(self.auth.paths, [])
        # A path step names no stream: refused before the service is asked.
        c = self.client()
        c.send_command("play", 0, None, "a/../c?x=1", stream_id=1, csid=8)
        self.assert_refused(c, " invalid stream name.")
        self.assertEqual(self.auth.paths, [])
        # The service is asked about the stream's identity: repeated and trailing slashes go.
        c = self.client()
        c.play("a b//c/?x=1&role=publisher")
        self.assertEqual(self.auth.paths, ["/live/a%20b%2Fc?x=1&type=rtmp&role=player"])


if __name__ == "__main__":
    unittest.main()
