// Opens a player page in headless Chromium and waits until its <video> has played past a number
// of seconds: node play.js URL SECONDS TIMEOUT_SECONDS. Prints one JSON line with how far it got
// and the player's errors; exits 0 when it got there, 1 otherwise. The timeout counts from the
// page's load, not the browser's launch: a loaded machine can take half a minute to start Chromium,
// and that must not eat the time the player has to play.
//
// Chromium is Debian's (/usr/bin/chromium, which plays H.264/AAC through MSE), in a fresh profile,
// with everything but loopback sent to a proxy that refuses, so nothing leaves the machine.
const { chromium } = require("playwright-core");

const [url, seconds, timeoutSeconds] = process.argv.slice(2);
const want = Number(seconds);
const started = Date.now();

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--proxy-server=http://127.0.0.1:1", "--autoplay-policy=no-user-gesture-required"],
  });
  let state = { currentTime: 0, errors: [], fatal: null };
  const consoleErrors = [];
  try {
    const page = await browser.newPage();
    page.on("console", (msg) => {
      if (msg.type() === "error") consoleErrors.push(msg.text());
    });
    // Which address answered with an error: the console only says that one did.
    const failed = [];
    page.on("response", (r) => {
      if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) failed.push(r.status() + " " + r.url());
    });
    await page.goto(url);
    const launchMs = Date.now() - started;
    const deadline = Date.now() + Number(timeoutSeconds) * 1000;
    while (Date.now() < deadline) {
      const s = await page.evaluate(() => ({
        currentTime: document.getElementById("v").currentTime,
        errors: window.playState.errors,
        fatal: window.playState.fatal,
        supported: window.playState.supported,
        trace: window.playState.trace,
        stalls: window.playState.stalls,
        loads: window.playState.loads,
        lags: window.playState.lags,
      }));
      state = { ...s, console: consoleErrors, failed, launchMs, pageMs: Date.now() - started - launchMs };
      if (state.currentTime > want || state.fatal) break;
      await new Promise((r) => setTimeout(r, 250));
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(state));
  process.exit(state.currentTime > want && !state.fatal ? 0 : 1);
})().catch((e) => {
  console.log(JSON.stringify({ currentTime: 0, errors: [String(e)], fatal: "driver" }));
  process.exit(1);
});
