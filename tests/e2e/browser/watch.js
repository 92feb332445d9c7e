// Watches a live stream play in headless Chromium with one of the browser players, as a viewer
// would: node watch.js PLAYER STREAM_URL SECONDS TIMEOUT_SECONDS
//   PLAYER: hls (hls.js), dash (dash.js), flv (mpegts.js, for http:// and ws:// FLV)
// The page and the player script are handed to the browser by this script under a loopback origin
// nothing listens on, so the stream is fetched cross-origin as a page on another site would fetch
// it. Each player runs with its default settings. Once the video plays, it counts what a viewer
// notices until SECONDS of media have played: stalls (the video waiting for data, each with the
// seconds it still held buffered ahead), seeks (jumps),
// the frames decoded, and how many separate ranges the buffer holds (a hole in the media splits
// it). Prints a JSON line as playback begins and one, the result, at the end; exits 0 when
// SECONDS were played, 1 otherwise.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const here = __dirname;
const dashjs = path.join(here, "..", "dashjs", "node_modules", "dashjs", "dist", "modern", "umd",
                         "dash.all.min.js");
const PLAYERS = {
  hls: ["hls_play.html", "/hls.min.js", path.join(here, "node_modules", "hls.js", "dist", "hls.min.js")],
  flv: ["flv_play.html", "/mpegts.js", path.join(here, "node_modules", "mpegts.js", "dist", "mpegts.js")],
  dash: [path.join("..", "dashjs", "page.html"), "/dash.all.min.js", dashjs],
};

const [player, streamUrl, seconds, timeoutSeconds] = process.argv.slice(2);
const want = Number(seconds);
// TIMEOUT_SECONDS bounds the wait for playback to begin, counted from the page's load: a loaded
// machine can take half a minute to start Chromium, and that is not the server's. Once playback
// has begun, a machine too busy to keep the browser's clock at real time (no stall, just a slow
// playhead) still gets to finish the span: stalls and jumps are what the caller judges, not the
// browser's speed.
const launched = Date.now();
let deadline = Infinity;

// Runs in the page before its scripts: what the video element does once it has started.
function watchVideo() {
  window.watch = { started: null, stalls: 0, stallsAhead: [], seeks: 0, seekLog: [], rangesMax: 0,
                   startFrames: 0, lastTime: 0 };
  document.addEventListener("DOMContentLoaded", () => {
    const v = document.getElementById("v");
    v.addEventListener("playing", () => {
      if (window.watch.started === null) {
        window.watch.started = v.currentTime;
        const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
        // A page that held playback back until it had media ahead (heldFrames) had those
        // pictures decoded before it started: they are still to be played.
        const held = (window.playState && window.playState.heldFrames) || 0;
        window.watch.startFrames = q ? q.totalVideoFrames - held : 0;
      }
    });
    v.addEventListener("waiting", () => {
      if (window.watch.started === null) return;
      window.watch.stalls++;
      // What the buffer still held ahead of the playhead: nothing when the media came late, some
      // when the browser could not decode it in time.
      let ahead = 0;
      for (let i = 0; i < v.buffered.length; i++)
        if (v.buffered.start(i) <= v.currentTime && v.currentTime <= v.buffered.end(i))
          ahead = v.buffered.end(i) - v.currentTime;
      window.watch.stallsAhead.push(+ahead.toFixed(3));
    });
    v.addEventListener("timeupdate", () => {
      if (!v.seeking) window.watch.lastTime = v.currentTime;
    });
    // Each jump as where the playhead was, where it went and what the buffer held there (start
    // and end of each range), for a caller that must tell one jump from another.
    v.addEventListener("seeking", () => {
      if (window.watch.started === null) return;
      window.watch.seeks++;
      const ranges = [];
      for (let i = 0; i < v.buffered.length; i++)
        ranges.push([+v.buffered.start(i).toFixed(2), +v.buffered.end(i).toFixed(2)]);
      window.watch.seekLog.push({ from: +window.watch.lastTime.toFixed(2),
                                  to: +v.currentTime.toFixed(2), buffered: ranges });
    });
  });
}

(async () => {
  const [pageFile, scriptPath, scriptFile] = PLAYERS[player];
  const origin = "http://127.0.0.1:9";
  const files = {
    "/page.html": [path.join(here, pageFile), "text/html"],
    [scriptPath]: [scriptFile, "text/javascript"],
  };
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-chromium-"));
  const result = { played: 0, stalls: 0, stallsAhead: [], seeks: 0, frames: 0, rangesMax: 0, errors: [],
                   fatal: null, reached: false, startedAfter: null, wallPlayed: 0 };
  let startedAt = null;
  let context;
  try {
    context = await chromium.launchPersistentContext(userDir, {
      executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--autoplay-policy=no-user-gesture-required",
             "--disable-features=LocalNetworkAccessChecks",
             "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1;localhost"],
    });
    const page = context.pages()[0] || (await context.newPage());
    const failures = [];
    page.on("pageerror", (e) => failures.push("page: " + e.message));
    // dash.js only warns when the manifest's timeline leaves a gap between two segments, and then
    // seeks over it: a fault of the manifest all the same.
    page.on("console", (m) => {
      if (m.type() === "error" || (m.type() === "warning" && /gap in the manifest/.test(m.text())))
        failures.push("console: " + m.text());
    });
    await page.addInitScript(watchVideo);
    await page.route(origin + "/**", (route) => {
      const file = files[new URL(route.request().url()).pathname];
      if (!file) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, contentType: file[1], body: fs.readFileSync(file[0]) });
    });
    const q = player === "dash" ? "mpd" : "src";
    await page.goto(origin + "/page.html?" + q + "=" + encodeURIComponent(streamUrl));
    result.launchedIn = +((Date.now() - launched) / 1000).toFixed(1);
    deadline = Date.now() + Number(timeoutSeconds) * 1000;
    while (Date.now() < deadline) {
      const s = await page.evaluate(() => {
        const v = document.getElementById("v");
        const w = window.watch;
        const quality = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
        w.rangesMax = Math.max(w.rangesMax, v.buffered.length);
        const ps = window.playState || {};
        return {
          played: w.started === null ? 0 : v.currentTime - w.started,
          stalls: w.stalls, stallsAhead: w.stallsAhead, seeks: w.seeks, seekLog: w.seekLog,
          rangesMax: w.rangesMax,
          frames: quality ? quality.totalVideoFrames - w.startFrames : 0,
          errors: (ps.errors || []).concat(window.errors || []),
          fatal: ps.fatal || null,
          trace: (ps.trace || []).slice(0, 40),
        };
      });
      Object.assign(result, s);
      result.errors = failures.concat(s.errors);
      if (startedAt === null && s.played > 0) {
        startedAt = Date.now();
        result.startedAfter = +((startedAt - launched) / 1000).toFixed(1);
        // A line of its own as playback begins, for a caller that acts on it; the last line is
        // the result.
        console.log(JSON.stringify({ startedAfter: result.startedAfter }));
        deadline = Math.max(deadline, startedAt + (2 * want + 10) * 1000);
      }
      if (startedAt !== null) result.wallPlayed = +((Date.now() - startedAt) / 1000).toFixed(1);
      if (s.played >= want || s.fatal) break;
      await new Promise((r) => setTimeout(r, 250));
    }
  } catch (e) {
    result.errors.push("driver: " + e.message);
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(userDir, { recursive: true, force: true });
  }
  result.reached = result.played >= want && !result.fatal;
  console.log(JSON.stringify(result));
  process.exit(result.reached ? 0 : 1);
})();
