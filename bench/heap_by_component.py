#!/usr/bin/env python3
"""The heap at its peak per stream, by component: reads `heaptrack_print --print-peaks 1
--peak-limit 400` output of a server run with N publishers and sums every allocation site live at
the peak into the component its call stack names (the first pattern that matches wins).

    heaptrack -o ht build/morvalentix          # in a directory with its config.xml; publishers join
    heaptrack_print --print-peaks 1 --print-allocators 0 --print-temporary 0 --print-leaks 0 \\
        --peak-limit 400 ht.zst > peaks.txt
    python3 bench/heap_by_component.py peaks.txt N
"""
import re, sys, collections
text = open(sys.argv[1]).read().split("\n"); n = float(sys.argv[2])
def size(s):
    m = re.match(r"([\d.]+)([KMG]?)", s); v = float(m.group(1))
    return v * {"": 1/1024.0, "K": 1, "M": 1024, "G": 1024*1024}[m.group(2)]
debuggee = [l.split("was: ", 1)[1].split()[0] for l in text if l.startswith("Debuggee command was: ")]
binary_line = "in " + debuggee[0] if debuggee else None
blocks = []; cur = None
for l in text:
    m = re.match(r"^([\d.]+[KMG]?) peak memory consumed over (\d+) calls from", l)
    m2 = re.match(r"^\s*([\d.]+[KMG]?) consumed over (\d+) calls from:", l)
    if m or m2:
        if cur: blocks.append(cur)
        cur = {"top": bool(m), "size": size((m or m2).group(1)), "frames": []}
    elif cur is not None and l.strip():
        cur["frames"].append(l.strip())
if cur: blocks.append(cur)
cats = [
 ("one-off (TLS, RTP ports, start-up)", r"ssl|SSL|crypto|RtpPortPool|st_init|call_init|RTMPManager::begin|_dl_|load_config|loadConfig"),
 ("RTSP push: frame buffers (converted frames, packager queues, pool spares)", r"PushToHub"),
 ("RTSP push: access units being put together", r"RtpAccessUnit|RTP2Rtmp::to_rtmp_video|RTP2Rtmp::emit_video"),
 ("RTSP push: AAC units", r"get_aac_frame|AacDepayloader::get_aac|RTP2Rtmp::to_rtmp_aac"),
 ("RTSP push: RTP reorder slots", r"RTPStream"),
 ("RTSP push: interleaved packets between reads", r"RTSPTcpData|RTSPParse::reassemble|RTSPParse::new_frame|RTSPParse::queue_frame"),
 ("RTSP push: the connection's read buffer", r"RTSPParse::putData"),
 ("HLS: TS gathering for the writer", r"onWriteTs|HlsMakerImp::flushSegment"),
 ("HLS: access units being built, key picture held at a cut", r"ts_process_video|ts_process_audio|PresentationCut"),
 ("DASH: spool gathering for the writer", r"on_dash_sample"),
 ("packager objects (HLS, DASH, their makers)", r"HTTPDash::HTTPDash|HTTPHls::HTTPHls|HlsMaker::HlsMaker|HlsMakerImp::HlsMakerImp|output_kinds|OutputJoin"),
 ("DASH: writer, sample tables, timelines, manifests", r"dash_mpd|fmp4|HTTPDash|dash_"),
 ("HLS: segment list, playlists", r"HlsMaker|HTTPHls|hls"),
 ("frame buffers (chunk stream, queues, pool spares)", r"SharedBufferPool|SharedBuffer"),
 ("packager queues", r"queue_frame|Packager::"),
 ("RTSP session, its attachment, the converter", r"RTSP|Rtsp|RTP2Rtmp|RTPParse|RtpRun"),
 ("RTMP session, read ring, hub", r"RTMP|rtmp|read_buffer|st_handler|Hub|hub"),
]
res = collections.Counter()
for k, b in enumerate(blocks):
    if not b["top"]: continue
    subs = []; j = k + 1
    while j < len(blocks) and not blocks[j]["top"]:
        subs.append(blocks[j]); j += 1
    rest = b["size"] - sum(s["size"] for s in subs)
    items = subs + ([{"size": rest, "frames": b["frames"]}] if rest > 0.5 else [])
    for s in items:
        # The server's own path names no component, whatever directory it was run from.
        joined = " ".join(f for f in s["frames"] if f != binary_line)
        name = "other"
        for c, rx in cats:
            if re.search(rx, joined): name = c; break
        res[name] += s["size"]
tot = sum(res.values())
for c, _ in cats + [("other", "")]:
    print("%-55s %7.1f KiB" % (c, res[c] / n))
print("%-55s %7.1f KiB" % ("total", tot / n))
print("%-55s %7.1f KiB" % ("total without one-off", (tot - res[cats[0][0]]) / n))
