// The window page in Debian's Chromium, with a stub in place of the shell's
// bridge and a fake clock, so every timing of the page is checked exactly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageUrl = pathToFileURL(path.resolve(here, "../../apps/desktop/page/index.html")).href;
const shots = process.env.PAGE_SHOTS;  // a folder for screenshots, when set

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});
after(async () => browser && browser.close());

// Opens the page with a stub bridge. `replies` is the source of a function
// (name, args, n) => {ok, value} run in the page; n counts calls per name.
async function open({ replies, bridge = true, width = 420, height = 700 } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const consoleErrors = [];
  const pageErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Time stands still except when a test moves it: assertions take real
  // time, and a flowing clock would fire the page's timers meanwhile.
  const start = new Date("2026-12-12T12:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 10));
  if (bridge) {
    await page.addInitScript((source) => {
      const reply = eval(source);
      const counts = {};
      window.__calls = [];
      window.lumaport = {
        core: {
          invoke: (name, args) => {
            window.__calls.push({ name, args });
            counts[name] = (counts[name] || 0) + 1;
            const r = reply(name, args, counts[name]);
            return r.ok ? Promise.resolve(r.value) : Promise.reject(r.value);
          },
        },
      };
    }, replies || "(() => ({ ok: true, value: null }))");
  }
  await page.goto(pageUrl);
  await page.clock.runFor(1);  // lets boot's first awaits settle
  return { page, consoleErrors, pageErrors };
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);
// Which drawing the box holds: its svg id, "" for none.
const qrShown = (page) => page.$eval("#qr", (e) => (e.querySelector("svg") ? e.querySelector("svg").id : e.innerHTML));
const qrStyle = (page) => page.$eval("#qr", (e) => [e.style.opacity, e.style.transform]);
const svg = (id) => `<svg xmlns="http://www.w3.org/2000/svg" id="${id}" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>`;

// qr_state replies: payload A for the first two polls, then B.
const rotating = `(name, args, n) => {
  if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads" } };
  if (name === "qr_state") return { ok: true, value: n <= 2
      ? { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 45 }
      : { payload: "B", svg: ${JSON.stringify(svg("b"))}, seconds_left: 60 - n } };
  return { ok: true, value: null };
}`;

test("first code appears at once; a new code fades out, swaps at 140 ms and fades back", async () => {
  const { page } = await open({ replies: rotating });
  assert.equal(await qrShown(page), "a");
  assert.deepEqual(await qrStyle(page), ["", ""], "no fade for the first code");
  assert.equal(await page.textContent("#left"), "новый код через 45 с");

  await page.clock.runFor(1000);  // second poll: still A, nothing moves
  assert.deepEqual(await qrStyle(page), ["", ""]);
  await page.clock.runFor(1000);  // third poll: B arrives
  assert.deepEqual(await qrStyle(page), ["0.2", "scale(0.985)"]);
  assert.equal(await qrShown(page), "a", "old code kept while fading out");
  await page.clock.runFor(138);
  assert.equal(await qrShown(page), "a");
  await page.clock.runFor(3);
  assert.equal(await qrShown(page), "b", "swapped at about 140 ms");
  assert.deepEqual(await qrStyle(page), ["1", "none"]);
  await page.close();
});

test("countdown text and bar width", async () => {
  for (const [seconds, width] of [[90, "100%"], [60, "100%"], [30, "50%"], [0, "0%"]]) {
    const { page } = await open({
      replies: `(name) => name === "qr_state"
        ? { ok: true, value: { payload: "P", svg: "<svg></svg>", seconds_left: ${seconds} } }
        : { ok: true, value: name === "start_session" ? { dir: "/d" } : null }`,
    });
    assert.equal(await page.textContent("#left"), `новый код через ${seconds} с`);
    assert.equal(await page.$eval("#bar", (e) => e.style.width), width, `${seconds} s`);
    await page.close();
  }
});

test("polling: qr_state every second, banner at start and every 30 minutes", async () => {
  const { page } = await open({ replies: rotating });
  assert.equal((await calls(page, "start_session")).length, 1);
  assert.equal((await calls(page, "qr_state")).length, 1);
  await page.clock.runFor(5000);
  assert.equal((await calls(page, "qr_state")).length, 6);
  assert.equal((await calls(page, "banner")).length, 1);
  await page.clock.runFor(30 * 60 * 1000);
  assert.equal((await calls(page, "banner")).length, 2);
  await page.close();
});

test("failing qr_state leaves the screen as it was", async () => {
  const { page, consoleErrors } = await open({
    replies: `(name, args, n) => name === "qr_state"
      ? (n === 1 ? { ok: true, value: { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 20 } }
                 : { ok: false, value: "сессия не запущена" })
      : { ok: true, value: name === "start_session" ? { dir: "/d" } : null }`,
  });
  await page.clock.runFor(3000);
  assert.equal(await qrShown(page), "a");
  assert.equal(await page.textContent("#left"), "новый код через 20 с");
  assert.deepEqual(consoleErrors, [], "qr_state errors are silent");
  await page.close();
});

test("banner: shown from a data URI, kept on a later null, click opens its link", async () => {
  const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const { page } = await open({
    replies: `(name, args, n) => {
      if (name === "banner") return { ok: true, value: n === 1 ? { data_uri: "${png}", link: "https://example.invalid/promo" } : null };
      if (name === "qr_state") return { ok: true, value: { payload: "A", svg: "<svg></svg>", seconds_left: 10 } };
      return { ok: true, value: name === "start_session" ? { dir: "/d" } : null };
    }`,
  });
  await page.clock.runFor(10);
  assert.equal(await page.$eval("#banner", (e) => e.getAttribute("src")), png);
  assert.ok(await page.$eval("#banner-wrap", (e) => e.classList.contains("show")));
  assert.equal(await page.$eval("#banner", (e) => e.style.cursor), "pointer");
  await page.clock.runFor(30 * 60 * 1000);  // a later null keeps the banner
  assert.equal((await calls(page, "banner")).length, 2);
  assert.ok(await page.$eval("#banner-wrap", (e) => e.classList.contains("show")));
  assert.equal(await page.$eval("#banner", (e) => e.getAttribute("src")), png);
  await page.click("#banner");
  assert.deepEqual((await calls(page, "open_url")).map((c) => c.args), [{ url: "https://example.invalid/promo" }]);
  await page.close();
});

test("banner reply without image data: no banner, no gap", async () => {
  const { page } = await open({
    replies: `(name) => name === "banner" ? { ok: true, value: { data_uri: "", link: "https://x.invalid" } }
      : { ok: true, value: name === "qr_state" ? { payload: "A", svg: "<svg></svg>", seconds_left: 10 } : { dir: "/d" } }`,
  });
  await page.clock.runFor(10);
  assert.equal(await page.$eval("#banner-wrap", (e) => getComputedStyle(e).display), "none");
  assert.equal(await page.$eval("#banner-wrap", (e) => e.offsetHeight), 0);
  await page.close();
});

test("failed start_session: console error, no polling, no banner", async () => {
  const { page, consoleErrors } = await open({
    replies: `(name) => name === "start_session" ? { ok: false, value: "папка: Permission denied" } : { ok: true, value: null }`,
  });
  await page.clock.runFor(10000);
  assert.equal((await calls(page, "qr_state")).length, 0);
  assert.equal((await calls(page, "banner")).length, 0);
  assert.ok(consoleErrors.some((t) => t.includes("папка: Permission denied")), consoleErrors.join("\n"));
  assert.equal(await qrShown(page), "");
  assert.equal(await page.textContent("#left"), "новый код через 60 с");
  await page.click("#open");  // the button still works
  assert.equal((await calls(page, "open_folder")).length, 1);
  await page.close();
});

test("no bridge: console error, nothing drawn, the button fails in the console only", async () => {
  const { page, consoleErrors, pageErrors } = await open({ bridge: false });
  await page.clock.runFor(3000);
  assert.ok(consoleErrors.length >= 1, "boot's failure goes to the console");
  assert.equal(await qrShown(page), "");
  await page.click("#open");
  await page.clock.runFor(10);
  assert.ok(pageErrors.length >= 1, "the click fails without a visible effect");
  assert.equal(await qrShown(page), "");
  await page.close();
});

test("layout: no scrolling, no selection, exact texts", async () => {
  for (const [width, height] of [[420, 700], [380, 620]]) {
    const { page } = await open({ replies: rotating, width, height });
    const fits = await page.evaluate(() => {
      const s = document.scrollingElement;
      return s.scrollHeight <= s.clientHeight && s.scrollWidth <= s.clientWidth;
    });
    assert.ok(fits, `scrolls at ${width}x${height}`);
    await page.mouse.wheel(0, 500);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    if (shots) await page.screenshot({ path: path.join(shots, `page-${width}x${height}.png`) });
    await page.close();
  }
  const { page } = await open({ replies: rotating });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".hint")).userSelect), "none");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
  assert.equal(await page.textContent(".tag"), "приём файлов по Wi\u2011Fi");
  assert.equal(await page.textContent(".hint"), "Наведите камеру телефона на код");
  assert.equal((await page.textContent("#open")).trim(), "Открыть папку");
  assert.equal(await page.evaluate(() => document.querySelector(".ver").innerText), "БЕТА 0.7.1");
  assert.equal(await page.title(), "Lumaport");
  assert.equal(await page.getAttribute("html", "lang"), "ru");
  const dragRegions = await page.$$eval("[data-lumaport-drag-region]", (els) => els.map((e) => e.tagName));
  assert.deepEqual(dragRegions, ["DIV", "HEADER"]);
  await page.close();
});

test("content security policy: no remote scripts, frames or images; data: images still shown", { timeout: 30000 }, async () => {
  const { page } = await open();
  // Loopback addresses only: if the policy failed, nothing leaves the machine.
  // The page's clock is frozen, so this waits on events, not timers.
  const outcome = await page.evaluate(async () => {
    const violations = new Set();
    const allBlocked = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.add(e.effectiveDirective);
        if (violations.size === 3) resolve();
      });
    });
    const script = document.createElement("script");
    script.src = "http://127.0.0.1:9/remote.js";
    document.head.appendChild(script);
    const frame = document.createElement("iframe");
    frame.src = "http://127.0.0.1:9/frame.html";
    document.body.appendChild(frame);
    const remote = new Image();
    remote.src = "http://127.0.0.1:9/pixel.png";
    const local = new Image();
    const shown = new Promise((resolve) => { local.onload = () => resolve(true); local.onerror = () => resolve(false); });
    local.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    const dataShown = await shown;
    await allBlocked;
    return { violations: [...violations].sort(), dataShown };
  });
  assert.deepEqual(outcome.violations, ["frame-src", "img-src", "script-src-elem"]);
  assert.equal(outcome.dataShown, true);
  await page.close();
});
