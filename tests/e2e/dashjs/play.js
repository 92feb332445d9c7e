// Opens page.html in headless Chromium (Debian's, driven by playwright-core), playing MPD_URL with
// dash.js, and waits until its video has played past the wanted number of seconds. The page and
// the player script are handed to the browser by this script under http://127.0.0.1:PAGE_PORT/
// (a loopback origin that nothing listens on), so the manifest and segments are cross-origin
// requests to the media server, as on a real site. Prints one JSON line: the video's currentTime,
// the failures seen, the requests the player cancelled itself, and whether the target was reached.
// Usage: node play.js MPD_URL PAGE_PORT [SECONDS] [TIMEOUT_SECONDS]
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

async function main() {
  const mpdUrl = process.argv[2];
  const origin = "http://127.0.0.1:" + Number(process.argv[3]);
  const want = Number(process.argv[4] || 5);
  const limitMs = Number(process.argv[5] || 60) * 1000;
  const files = {
    "/page.html": [path.join(__dirname, "page.html"), "text/html"],
    "/dash.all.min.js": [path.join(__dirname, "node_modules", "dashjs", "dist", "modern", "umd", "dash.all.min.js"), "text/javascript"],
  };
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), "mv-chromium-"));
  let context;
  const result = { currentTime: 0, errors: [], cancelled: [], reached: false };
  try {
    context = await chromium.launchPersistentContext(userDir, {
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--autoplay-policy=no-user-gesture-required",
        // The page's origin is handed over by this script, not a loopback server, so the browser
        // would count it as public and refuse its requests to the loopback media server.
        "--disable-features=LocalNetworkAccessChecks",
        // Nothing but loopback may be reached: everything else goes to a port that refuses.
        "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1;localhost",
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    const failures = [];
    page.on("pageerror", (e) => failures.push("page: " + e.message));
    page.on("console", (m) => { if (m.type() === "error") failures.push("console: " + m.text()); });
    // A failed request says how long it had run and whether the answer had begun. dash.js cancels
    // the requests it has just sent when it moves its playhead at the start (the first segments,
    // cancelled within milliseconds, before any answer): those are the player's own doing, kept
    // apart as "cancelled". A request cancelled after a second or more with no answer, or failing
    // any other way, is a failure.
    const sent = new Map();
    page.on("request", (r) => sent.set(r, Date.now()));
    page.on("requestfinished", (r) => sent.delete(r));
    page.on("requestfailed", (r) => {
      const ms = Date.now() - (sent.get(r) || Date.now());
      sent.delete(r);
      let answered = false;
      try {
        answered = r.timing().responseStart >= 0;
      } catch (e) {}
      const text = (r.failure() || {}).errorText;
      const line = "request: " + r.url() + " " + text + " (after " + ms + " ms, " +
        (answered ? "answer begun" : "no answer yet") + ")";
      if (text === "net::ERR_ABORTED" && !answered && ms < 1000) result.cancelled.push(line);
      else failures.push(line);
    });
    await page.route(origin + "/**", (route) => {
      const file = files[new URL(route.request().url()).pathname];
      if (!file) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, contentType: file[1], body: fs.readFileSync(file[0]) });
    });
    await page.goto(origin + "/page.html?mpd=" + encodeURIComponent(mpdUrl));
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      const state = await page.evaluate(() => ({
        t: document.getElementById("v").currentTime,
        errors: window.errors || [],
      }));
      result.currentTime = state.t;
      result.errors = failures.concat(state.errors);
      if (state.t > want) {
        result.reached = true;
        break;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
  } catch (e) {
    result.errors.push("runner: " + e.message);
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(userDir, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

main();
