#!/usr/bin/env python3
"""Makes the seed corpora of the RTMP-side fuzz targets from real ffmpeg output.

    python3 tests/fuzz/make_corpus.py [TARGET...]

Without arguments it rewrites the seeds of every target below; files that fuzzing added (crash
regressions, named crash-*) are left alone. Run by hand when a target's input format changes; the
seeds are small and checked in, so the test run needs neither ffmpeg output nor this script.

ffmpeg publishes a tiny clip to a scripted RTMP server here, which records every byte ffmpeg sends:
its C0/C1 seed the handshake target, the chunk stream after the handshake the chunk reader, the
command and metadata bodies in it the AMF reader, and its sequence headers the codec parsers,
together with parameter sets of clips ffmpeg encodes in other profiles (4:4:4, interlaced,
10-bit, H.265).
"""

import hashlib
import hmac
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from rtmp_client import (  # noqa: E402
    MSG_AUDIO, MSG_COMMAND, MSG_DATA, MSG_PEER_BANDWIDTH, MSG_VIDEO, MSG_WINDOW_ACK, amf_encode,
    chunk)
from rtmp_script_server import ScriptedPeer, ScriptedServer  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")
# Seeds stay small: a few KB each.
MAX_SEED = 6000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + list(args),
                   check=True, timeout=120)


def make_clip(tmp, name, video_args, seconds="0.4", size="96x64", audio=True):
    path = os.path.join(tmp, name)
    args = ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=10" % size]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
    args += ["-t", seconds] + video_args
    args += ["-c:a", "aac", "-b:a", "32k", "-ac", "2"] if audio else ["-an"]
    ffmpeg(*(args + [path]))
    return path


# ---------------------------------------------------------------------------------------------
# What ffmpeg sends when it publishes

class _Recorder(ScriptedPeer):
    """The server end that keeps a copy of every byte it receives."""

    def __init__(self, sock, timeout):
        super().__init__(sock, timeout)
        self.received = bytearray()

    def _fill(self, deadline):
        before = len(self.rbuf)
        super()._fill(deadline)
        self.received += self.rbuf[before:]


def capture_publish(clip):
    """(bytes ffmpeg sent, [(type id, payload) of each message after the handshake])."""
    with ScriptedServer(timeout=20) as server:
        url = "rtmp://127.0.0.1:%d/live/seed" % server.port
        pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", clip,
                                "-c", "copy", "-f", "flv", url],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            listener = server.listener
            listener.settimeout(20)
            sock, _ = listener.accept()
            peer = _Recorder(sock, 20)
            server.peers.append(peer)
            peer.accept_handshake()
            messages = []
            while True:
                try:
                    msg = peer.read_message(10)
                except Exception:
                    break  # ffmpeg is done and hung up
                messages.append((msg.type_id, msg.payload))
                if msg.type_id == MSG_COMMAND:
                    values = msg.amf()
                    name, tid = values[0], values[1] if len(values) > 1 else 0
                    if name == "connect":
                        peer.send_message(MSG_WINDOW_ACK, struct.pack(">I", 2500000), csid=2)
                        peer.send_message(MSG_PEER_BANDWIDTH, struct.pack(">IB", 2500000, 2),
                                          csid=2)
                        peer.send_result(tid, {"fmsVer": "FMS/3,0,1,123", "capabilities": 31.0},
                                         {"level": "status",
                                          "code": "NetConnection.Connect.Success",
                                          "description": "ok", "objectEncoding": 0.0})
                    elif name == "createStream":
                        peer.send_result(tid, None, 1.0)
                    elif name == "publish":
                        peer.send_status("NetStream.Publish.Start", 1)
            return bytes(peer.received), messages
        finally:
            pub.kill()
            pub.wait()


# ---------------------------------------------------------------------------------------------
# Handshake blocks of our own making, for the schema ffmpeg does not use

CLIENT_KEY_TEXT = b"Genuine Adobe Flash Player 001"


def digest_c1(schema, rng):
    """A C1 with a valid client digest in the digest block of `schema` (0: block at 772)."""
    block = bytearray(struct.pack(">I", 0) + bytes([9, 0, 124, 2]) + rng.randbytes(1528))
    base = 772 if schema == 0 else 8
    pos = base + sum(block[base:base + 4]) % 728 + 4
    joined = bytes(block[:pos] + block[pos + 32:])
    block[pos:pos + 32] = hmac.new(CLIENT_KEY_TEXT, joined, hashlib.sha256).digest()
    return bytes(block)


# ---------------------------------------------------------------------------------------------
# Hand-written chunk streams for header forms ffmpeg does not send

def handwritten_streams():
    body = bytes(range(200))
    ext = 0x01000000
    return {
        # Extended timestamps: format 0, its format-3 continuation, a format-3 chunk starting the
        # next message with the extended delta, then formats 1 and 2 with extended deltas.
        "extended_timestamps": (
            chunk(0, 6, 0xFFFFFF, 200, MSG_VIDEO, 1, ext=ext, body=body[:128]) +
            chunk(3, 6, ext=ext, body=body[128:]) +
            chunk(3, 6, ext=ext, body=body[:128]) + chunk(3, 6, ext=ext, body=body[128:]) +
            chunk(1, 6, 0xFFFFFF, 5, MSG_VIDEO, ext=ext, body=b"\x27\x01\0\0\0") +
            chunk(2, 6, 40, body=b"\x27\x01\0\0\1")),
        # Two- and three-byte chunk stream ids, interleaved with a message on another stream.
        "long_basic_headers_interleaved": (
            chunk(0, 70, 7, 200, MSG_VIDEO, 1, body=body[:128]) +
            chunk(0, 400, 9, 3, MSG_AUDIO, 1, body=b"\xaf\x01\x21") +
            chunk(3, 70, body=body[128:]) +
            chunk(1, 400, 23, 3, MSG_AUDIO, body=b"\xaf\x01\x22")),
        # A larger chunk size, then a message in one chunk; an abort and an acknowledgement.
        "set_chunk_size": (
            chunk(0, 2, 0, 4, 1, 0, body=struct.pack(">I", 4096)) +
            chunk(0, 4, 0, 1000, MSG_VIDEO, 1, body=bytes(1000)) +
            chunk(0, 2, 0, 4, 2, 0, body=struct.pack(">I", 4)) +
            chunk(0, 2, 0, 4, 3, 0, body=struct.pack(">I", 5000))),
    }


# ---------------------------------------------------------------------------------------------
# Codec configuration

def flv_sequence_headers(path):
    """(video sequence-header body, audio sequence-header body) of an FLV file."""
    data = open(path, "rb").read()
    pos = struct.unpack(">I", data[5:9])[0] + 4
    video = audio = None
    while pos + 11 <= len(data) and (video is None or audio is None):
        tag_type = data[pos]
        size = struct.unpack(">I", b"\0" + data[pos + 1:pos + 4])[0]
        body = data[pos + 11:pos + 11 + size]
        if tag_type == 9 and video is None and len(body) > 1 and body[1] == 0:
            video = body
        if tag_type == 8 and audio is None and len(body) > 1 and body[1] == 0:
            audio = body
        pos += 11 + size + 4
    return video, audio


def avcc_sps(avc_body):
    """The first SPS of an FLV AVC sequence-header body."""
    n = struct.unpack(">H", avc_body[11:13])[0]
    return avc_body[13:13 + n]


def mp4_hvcc(path):
    """The hvcC record of an MP4 file."""
    data = open(path, "rb").read()
    at = data.index(b"hvcC")
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


def hvcc_units(record):
    """{NAL unit type: first unit} of an hvcC record."""
    units = {}
    pos = 23
    for _ in range(record[22]):
        nal_type = record[pos] & 0x3F
        count = struct.unpack(">H", record[pos + 1:pos + 3])[0]
        pos += 3
        for _ in range(count):
            n = struct.unpack(">H", record[pos:pos + 2])[0]
            units.setdefault(nal_type, record[pos + 2:pos + 2 + n])
            pos += 2 + n
    return units


# ---------------------------------------------------------------------------------------------

def write_seeds(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if not name.startswith("crash-"):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        assert len(data) <= MAX_SEED + 16, (target, name, len(data))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%s: %d seeds" % (target, len(seeds)))


def main(wanted):
    rng = random.Random(13)
    tmp = tempfile.mkdtemp(prefix="mv-corpus-")
    try:
        clip = make_clip(tmp, "clip.flv", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "4",
                                           "-bf", "0", "-pix_fmt", "yuv420p"])
        sent, messages = capture_publish(clip)
        c0c1 = sent[:1537]
        stream = sent[1 + 2 * 1536:]
        seeds = {}

        if "rtmp_handshake" in wanted:
            seeds["rtmp_handshake"] = {
                "ffmpeg_c0_c1": c0c1,
                "digest_schema0": b"\x03" + digest_c1(0, rng),
                "digest_schema1": b"\x03" + digest_c1(1, rng),
                "simple": b"\x03" + bytes(8) + rng.randbytes(1528),
            }

        if "rtmp_chunk" in wanted:
            # One split-size byte (0: all at once), or several: reads of 1, 7, 128, 3000 ...
            head = stream[:MAX_SEED]
            chunk_seeds = {
                "ffmpeg_publish_whole": b"\x00\x00" + head,
                "ffmpeg_publish_bytewise": b"\x00\x01" + head[:2500],
                "ffmpeg_publish_mixed_reads": b"\x03\x07\x80\x01\xff" + head,
            }
            for name, data in handwritten_streams().items():
                chunk_seeds[name] = b"\x01\x05\x00" + data
            seeds["rtmp_chunk"] = chunk_seeds

        commands = [(t, p) for t, p in messages if t in (MSG_COMMAND, MSG_DATA)]
        if "amf" in wanted:
            amf_seeds = {}
            for t, payload in commands:
                name = payload[3:3 + struct.unpack(">H", payload[1:3])[0]].decode()
                name = "".join(c if c.isalnum() else "_" for c in name).strip("_")
                # Commands read the way a command is read; data messages as plain values.
                amf_seeds["ffmpeg_" + name] = (b"\x02" if t == MSG_COMMAND else b"\x00") + payload
            amf3 = (b"\x06\x0fconnect" + b"\x04\x01" + b"\x01" + b"\x03" + b"\x02" + b"\x00" +
                    b"\x05" + struct.pack(">d", 1.5) + b"\x04\xff\xff\xff\xff" + b"\x06\x01")
            amf_seeds["amf3_scalars"] = b"\x01" + amf3
            amf_seeds["switch_to_amf3"] = (b"\x00" + amf_encode("onStatus") + b"\x11\x06\x07abc" +
                                           b"\x11\x04\x81\x00")
            seeds["amf"] = amf_seeds

        if "codec_config" in wanted:
            avc, aac = flv_sequence_headers(clip)
            codec = {
                "avc_sequence_header": b"\x00" + avc,
                "avc_sps": b"\x01" + avcc_sps(avc),
                "aac_sequence_header": b"\x02" + aac,
            }
            variants = {
                "444": ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"],
                "interlaced": ["-c:v", "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme",
                               "-pix_fmt", "yuv420p"],
                "422_10bit": ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv422p10le"],
                "cropped_scaling_matrix": ["-c:v", "libx264", "-preset", "ultrafast",
                                           "-x264-params", "cqm=jvt", "-pix_fmt", "yuv420p"],
            }
            for name, args in variants.items():
                path = make_clip(tmp, "v_%s.flv" % name, args, size="100x60", audio=False)
                v, _ = flv_sequence_headers(path)
                codec["avc_sps_" + name] = b"\x01" + avcc_sps(v)
            # HE-AAC signalled explicitly (object type 5, 24 kHz core, 48 kHz output, then AAC
            # LC), which ffmpeg's own encoder does not make.
            codec["aac_sequence_header_sbr"] = b"\x02\xaf\x00\x2b\x11\x88"
            for name, pix in (("main", "yuv420p"), ("main10", "yuv420p10le")):
                path = make_clip(tmp, "h_%s.mp4" % name,
                                 ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", pix,
                                  "-x265-params", "log-level=none"], audio=False)
                record = mp4_hvcc(path)
                codec["hvcc_" + name] = b"\x03" + record
                codec["hevc_sequence_header_" + name] = b"\x04\x1c\x00\x00\x00\x00" + record
                units = hvcc_units(record)
                for nal_type, label in ((32, "vps"), (33, "sps"), (34, "pps")):
                    codec["hevc_%s_%s" % (label, name)] = b"\x05" + units[nal_type]
            annexb = os.path.join(tmp, "clip.h264")
            ffmpeg("-i", clip, "-c:v", "copy", "-bsf:v", "h264_mp4toannexb", "-an", "-f", "h264",
                   annexb)
            codec["annexb"] = b"\x06" + open(annexb, "rb").read()[:2500]
            seeds["codec_config"] = codec

        if "flv_video" in wanted:
            # 0x00 and an FLV file: tags, their facts and the pictures converted. 0x80 and up: one
            # picture's payload (bit 0 H.265, bit 1 Annex B, bits 2-3 the NAL length size - 1).
            bframes = make_clip(tmp, "b.flv", ["-c:v", "libx264", "-preset", "ultrafast", "-g",
                                               "8", "-bf", "2", "-pix_fmt", "yuv420p"])
            data = open(bframes, "rb").read()
            video = {"flv_h264_bframes": b"\x00" + data[:MAX_SEED]}
            # The first key frame's NAL units, behind 4-byte lengths.
            pos = 13
            while pos + 11 <= len(data):
                size = int.from_bytes(data[pos + 1:pos + 4], "big")
                body = data[pos + 11:pos + 11 + size]
                if data[pos] == 9 and body[:2] == b"\x17\x01":
                    video["avcc_h264_key"] = b"\x8c" + body[5:MAX_SEED]
                    break
                pos += 11 + size + 4
            annexb = os.path.join(tmp, "b.h264")
            ffmpeg("-i", bframes, "-c:v", "copy", "-bsf:v", "h264_mp4toannexb", "-an", "-f", "h264",
                   annexb)
            video["annexb_h264"] = b"\x82" + open(annexb, "rb").read()[:2500]
            hevc = os.path.join(tmp, "h.hevc")
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-t", "0.2", "-c:v",
                   "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-f",
                   "hevc", hevc)
            video["annexb_h265"] = b"\x83" + open(hevc, "rb").read()[:2500]
            seeds["flv_video"] = video

        for target, target_seeds in seeds.items():
            write_seeds(target, target_seeds)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    all_targets = ["rtmp_handshake", "rtmp_chunk", "amf", "codec_config", "flv_video"]
    main(sys.argv[1:] or all_targets)
