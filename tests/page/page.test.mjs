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
  // The installed clock runs until paused: pause far enough ahead that a
  // loaded machine has not passed that moment yet.
  await page.clock.pauseAt(new Date(start.getTime() + 30000));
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
  assert.ok((await calls(page, "qr_state")).length <= 1, "at most the first code, asked beside the session; no polling");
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

// --- what arrives ------------------------------------------------------------

const MB = 1000 * 1000;
// activity replies by poll number: `steps` is the source of (n) => view.
const withActivity = (steps) => `(name, args, n) => {
  if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads" } };
  if (name === "qr_state") return { ok: true, value: { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 45 } };
  if (name === "activity") return { ok: true, value: (${steps})(n) };
  return { ok: true, value: null };
}`;
const receiving = (id, name, size, received, rate, state = "receiving") =>
  ({ id, name, size, received, state, bytes_per_second: rate });
const finishedAt = new Date("2026-12-12T12:00:00Z").getTime();
const done = (id, name, size, at = finishedAt) => ({ id, name, size, finished_at: at });
// An activity reply; `history` holds the rows from `from` on, and the
// session's totals are given or counted from them.
const view = ({ active = [], interrupted = [], failed = [], history = [], from = 0, completed, bytes } = {}) => ({
  active, interrupted, failed, history_from: from, history,
  completed: completed ?? from + history.length,
  completed_bytes: bytes ?? history.reduce((sum, f) => sum + f.size, 0),
  folder_unavailable: false,
});
// Serves a whole session's history the way the receiver does: from the
// page's "since", at most `per` rows a reply.
const session = (rows, extra = {}, per = 2000) => `(name, args, n) => {
  if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads" } };
  if (name === "qr_state") return { ok: true, value: { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 45 } };
  if (name !== "activity") return { ok: true, value: null };
  const rows = ${JSON.stringify(rows)};
  const from = args && typeof args.since === "number" ? args.since : 0;
  const history = rows.slice(from, from + ${per});
  return { ok: true, value: { ...${JSON.stringify(view(extra))}, history_from: from, history,
    completed: rows.length, completed_bytes: rows.reduce((s, f) => s + f.size, 0) } };
}`;

// Where the fixed parts of the window are: they must not move.
const places = (page) => page.evaluate(() => Object.fromEntries(["#qr", ".qr-card", ".timer", "#bar", "#open"].map((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return [s, [r.left, r.top, r.width, r.height]];
})));
const realPause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const visible = (page, selector) => page.$eval(selector, (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden");
const listRows = (page) => page.$$eval("#list .row", (rows) => rows
  .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
  .map((r) => [r.className.replace("row ", ""), r.querySelector(".file").textContent, r.querySelector(".meta").textContent]));
// Scrolls the list and waits for its scroll event, which the page's own
// listener (added first) has handled by then: a loaded machine may deliver
// it after the fake clock's next step.
const scrollList = (page, to) => page.$eval("#list", (e, source) => new Promise((resolve) => {
  e.addEventListener("scroll", () => resolve(), { once: true });
  e.scrollTop = eval(source)(e);
}), to.toString());
const clock = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0"); };

test("activity: nothing changes before the first file, whatever the reply", async () => {
  for (const reply of ["() => null", `() => (${JSON.stringify(view())})`]) {
    const { page, pageErrors } = await open({ replies: withActivity(reply) });
    // The countdown moves on its own; everything else must stay as it was.
    const still = { mask: [page.locator(".timer")] };
    const before = await page.screenshot(still);
    await page.clock.runFor(3000);
    assert.ok((await calls(page, "activity")).length >= 3, "activity is polled with qr_state");
    assert.equal(await visible(page, ".hint"), true);
    assert.equal(await visible(page, "#activity"), false);
    assert.equal(await visible(page, "#files"), false);
    assert.ok(before.equals(await page.screenshot(still)), "the page looks as it did");
    assert.deepEqual(pageErrors, []);
    await page.close();
  }
});

test("activity: one file progresses with speed and time left, then is listed and the hint comes back", async () => {
  const steps = `(n) => n === 1 ? ${JSON.stringify(view())}
    : n === 2 ? ${JSON.stringify(view({ active: [receiving(7, "IMG_0001.JPG", 40 * MB, 10 * MB, 5 * MB)] }))}
    : n === 3 ? ${JSON.stringify(view({ active: [receiving(7, "IMG_0001.JPG", 40 * MB, 30 * MB, 5 * MB)] }))}
    : n === 4 ? ${JSON.stringify(view({ history: [done(7, "IMG_0001.JPG", 40 * MB)] }))}
    : ${JSON.stringify(view({ from: 1, completed: 1, bytes: 40 * MB }))}`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  assert.equal(await visible(page, "#activity"), true);
  assert.equal(await visible(page, ".hint"), false, "the hint gives its place");
  assert.equal(await text(page, "#now-name"), "IMG_0001.JPG");
  assert.equal(await text(page, "#now-pct"), "25\u00a0%");
  assert.equal(await page.$eval("#now-bar", (e) => e.style.width), "25%");
  assert.equal(await text(page, "#now-bytes"), "10,0\u00a0МБ из 40,0\u00a0МБ");
  assert.equal(await text(page, "#now-rate"), "5,0\u00a0МБ/с · ещё 0:06");
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#now-pct"), "75\u00a0%");
  assert.equal(await text(page, "#now-rate"), "5,0\u00a0МБ/с · ещё 0:02");
  await page.clock.runFor(2000);
  assert.equal(await visible(page, "#activity"), false);
  assert.equal(await visible(page, ".hint"), true, "the hint returns when nothing arrives");
  assert.equal(await text(page, "#summary"), "Получено: 1 файл · 40,0\u00a0МБ");
  assert.deepEqual(await listRows(page), [["received", "IMG_0001.JPG", "40,0\u00a0МБ · " + clock(finishedAt)]]);
  const asked = (await calls(page, "activity")).map((c) => c.args.since);
  assert.deepEqual(asked.slice(-2), [0, 1], "the page asks only for files it has not seen");
  await page.close();
});

test("activity: several files at once say how many are arriving; a silent sender waits", async () => {
  const steps = `(n) => n === 1 ? ${JSON.stringify(view({ active: [receiving(1, "a.mov", 3 * MB, 3 * MB - 1, 2 * MB),
      receiving(2, "b.mov", 1 * MB, 0, 1 * MB)] }))}
    : ${JSON.stringify(view({ active: [receiving(2, "b.mov", 1 * MB, 500, 0, "stalled")] }))}`;
  const { page } = await open({ replies: withActivity(steps) });
  assert.equal(await text(page, "#now-name"), "b.mov и ещё 1");
  assert.equal(await text(page, "#now-pct"), "74\u00a0%");
  assert.equal(await text(page, "#now-bytes"), "принимается файлов: 2 · 3,0\u00a0МБ из 4,0\u00a0МБ");
  assert.equal(await text(page, "#now-rate"), "3,0\u00a0МБ/с · ещё 0:00");
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#now-name"), "b.mov");
  assert.equal(await text(page, "#now-rate"), "ожидание телефона…");
  await page.close();
});

test("activity: an interrupted video leaves the progress, is listed as not received, and moves again when resumed", async () => {
  const photo = done(1, "IMG_0001.JPG", 3 * MB);
  const steps = `(n) => n <= 2 ? ${JSON.stringify(view({ active: [receiving(2, "VID_0001.mp4", 300 * MB, 0, 0, "stalled")],
      history: [photo] }))}
    : n <= 4 ? ${JSON.stringify(view({ interrupted: [{ id: 2, name: "VID_0001.mp4", size: 300 * MB, received: 120 * MB }], from: 1, completed: 1, bytes: 3 * MB }))}
    : ${JSON.stringify(view({ active: [receiving(2, "VID_0001.mp4", 300 * MB, 150 * MB, 10 * MB)], from: 1, completed: 1, bytes: 3 * MB }))}`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  assert.equal(await visible(page, "#activity"), true);
  assert.deepEqual(await listRows(page), [["received", "IMG_0001.JPG", "3,0\u00a0МБ · " + clock(finishedAt)]],
      "the list of received files is never hidden by a transfer that does not move");
  await page.clock.runFor(1000);
  assert.equal(await visible(page, "#activity"), false, "no progress for a file that does not move");
  assert.equal(await visible(page, ".hint"), true);
  assert.deepEqual(await listRows(page), [["interrupted", "VID_0001.mp4", "прервано: ждём телефон"],
    ["received", "IMG_0001.JPG", "3,0\u00a0МБ · " + clock(finishedAt)]]);
  assert.equal(await text(page, "#summary"), "Получено: 1 файл · 3,0\u00a0МБ · прервано: 1");
  if (shots) await page.screenshot({ path: path.join(shots, "page-interrupted.png") });
  await page.click("#list .row.interrupted", { force: true });
  assert.equal((await calls(page, "show_file")).length, 0, "a file not received opens nothing");
  await page.clock.runFor(2000);
  assert.equal(await visible(page, "#activity"), true, "resumed: it moves again");
  assert.equal(await text(page, "#now-bytes"), "150\u00a0МБ из 300\u00a0МБ");
  assert.deepEqual((await listRows(page)).map((r) => r[0]), ["received"]);
  await page.close();
});

test("activity: a file an earlier session left unfinished is listed as such", async () => {
  const steps = `(n) => (${JSON.stringify(view({ interrupted: [{ id: 5, name: "VID_0003.mp4", size: 262 * MB,
      received: 107 * MB, left_over: true }] }))})`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  assert.deepEqual(await listRows(page), [["interrupted", "VID_0003.mp4", "не завершён: ждём телефон"]]);
  await page.close();
});

test("activity: a photo sent twice is listed as already there and counted once", async () => {
  const repeat = { ...done(2, "IMG_0001.JPG", 3 * MB), repeat: true };
  const steps = `(n) => (${JSON.stringify({ ...view({ history: [done(1, "IMG_0001.JPG", 3 * MB), repeat, done(3, "IMG_0002.JPG", 2 * MB)],
      bytes: 5 * MB }), repeats: 1 })})`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#summary"), "Получено: 2 файла · 5,0\u00a0МБ");
  const shown = await listRows(page);
  assert.equal(shown.length, 3);
  assert.equal(shown[1][1], "IMG_0001.JPG");
  assert.match(shown[1][2], /^уже был в папке: IMG_0001\.JPG · \d\d:\d\d$/);
  assert.match(shown[2][2], /^3,0\u00a0МБ · \d\d:\d\d$/, "the first arrival keeps its size and time");
  await page.click("#list .row:nth-child(3)");
  assert.deepEqual((await calls(page, "show_file")).map((c) => c.args), [{ id: 2 }], "the repeat shows the file already there");
  await page.close();
});

test("activity: a burst of 30 is summed up and listed newest first; rows open their file by id; names are text", async () => {
  const rows = Array.from({ length: 30 }, (_, i) => done(i + 1, `IMG_${String(i + 1).padStart(4, "0")}.JPG`, 2900 * 1000));
  rows[29] = done(30, "<img src=x onerror=window.__hacked=1>.jpg", 2900 * 1000);
  rows[28] = done(29, "Отчёт за декабрь с очень длинным названием, которое не помещается.pdf", 2900 * 1000);
  rows[0] = done(1, "a.txt", 2900 * 1000, finishedAt - 86400000 * 3);
  const { page } = await open({ replies: session(rows) });
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#summary"), "Получено: 30 файлов · 87,0\u00a0МБ");
  const shown = await listRows(page);
  assert.equal(shown[0][1], rows[29].name, "newest first");
  assert.equal(shown[1][1], rows[28].name);
  assert.match(shown[0][2], /^2,9\u00a0МБ · \d\d:\d\d$/);
  assert.equal(await page.evaluate(() => window.__hacked), undefined);
  assert.equal(await page.$$eval("#list img", (e) => e.length), 0);
  const long = await page.$eval("#list .row:nth-child(3) .file", (e) => e.scrollWidth > e.clientWidth);
  assert.ok(long, "a long name is cut with an ellipsis, not wrapped");
  if (shots) await page.screenshot({ path: path.join(shots, "page-burst.png") });
  // Scrolled to the end: the oldest, with its date.
  await scrollList(page, (e) => e.scrollHeight);
  await page.clock.runFor(50);
  const end = await listRows(page);
  assert.equal(end[end.length - 1][1], "a.txt");
  assert.match(end[end.length - 1][2], /^2,9\u00a0МБ · \d\d\.\d\d \d\d:\d\d$/, "an older file shows its date");
  await page.click("#list .row:last-child");
  assert.deepEqual((await calls(page, "show_file")).map((c) => c.args), [{ id: 1 }]);
  await page.close();
});

test("activity: ten thousand files load in a few replies, draw only the rows in view, and then cost nothing", async () => {
  const rows = Array.from({ length: 10000 }, (_, i) => done(i + 1, `IMG_${i + 1}.JPG`, 1000 + i));
  const { page } = await open({ replies: session(rows) });
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#summary"), "Получено: 10\u00a0000 файлов · 60,0\u00a0МБ".replace("10\u00a0000", "10000"));
  const asked = (await calls(page, "activity")).map((c) => c.args.since);
  assert.deepEqual(asked.slice(0, 5), [0, 2000, 4000, 6000, 8000]);
  const drawn = await page.$$eval("#list .row", (e) => e.length);
  assert.ok(drawn > 0 && drawn < 40, `${drawn} rows in the page for 10000 files`);
  await scrollList(page, () => 5000 * 20);
  await page.clock.runFor(50);
  const middle = await listRows(page);
  assert.ok(middle.some((r) => r[1] === "IMG_5000.JPG"), "the rows in view follow the scroll");
  // At rest: each poll carries no file, and the list is not drawn again.
  const before = await page.evaluateHandle(() => document.getElementById("list").lastChild);
  const polls = (await calls(page, "activity")).length;
  await page.clock.runFor(3000);
  assert.ok((await calls(page, "activity")).length >= polls + 3);
  assert.equal(await page.evaluate((node) => node === document.getElementById("list").lastChild, before), true,
      "nothing redrawn while nothing changes");
  await page.close();
});

test("activity: a file that did not arrive is listed with why and opens nothing; a gone folder is said", async () => {
  const failed = [{ id: 7, name: "VID_0001.MP4", size: 5 * 1000 * MB, failed: "слишком большой для этого диска" }];
  const rows = [done(6, "IMG_0002.JPG", 2 * MB)];
  const base = view({ failed, history: rows });
  const replies = withActivity(`(n) => ({ ...${JSON.stringify(base)}, history: n === 1 ? ${JSON.stringify(rows)} : [], history_from: n === 1 ? 0 : 1, folder_unavailable: n >= 3 && n <= 4 })`);
  const { page, pageErrors } = await open({ replies });
  const shown = await listRows(page);
  assert.deepEqual(shown[0], ["failed", "VID_0001.MP4", "не получен · слишком большой для этого диска"]);
  assert.match(shown[1][2], /^2,0\u00a0МБ · /);
  await page.click("#list .row.failed", { force: true });
  await page.click("#list .row.received");
  assert.deepEqual((await calls(page, "show_file")).map((c) => c.args), [{ id: 6 }], "only a received file opens");
  assert.equal(await visible(page, "#folder-gone"), false);

  await page.clock.runFor(2000);
  assert.equal(await visible(page, "#folder-gone"), true);
  assert.equal(await text(page, "#folder-gone"), "Папка недоступна: /home/u/Downloads");
  if (shots) await page.screenshot({ path: path.join(shots, "page-folder-gone.png") });
  await page.clock.runFor(2000);
  assert.equal(await visible(page, "#folder-gone"), false, "back by itself");
  assert.equal((await listRows(page)).length, 2);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("activity layout: the list takes the room down to the buttons; nothing overlaps or scrolls; a large window keeps the code's size", async () => {
  const rows = Array.from({ length: 30 }, (_, i) => done(i + 1, `IMG_${i + 1}.JPG`, 2 * MB));
  for (const [width, height] of [[420, 700], [380, 620], [1200, 1000]]) {
    const { page } = await open({ replies: session(rows, { active: [receiving(40, "VID.mp4", 900 * MB, 300 * MB, 12 * MB)] }), width, height });
    await page.clock.runFor(10);
    const fit = await page.evaluate(() => {
      const box = (s) => document.querySelector(s).getBoundingClientRect();
      const s = document.scrollingElement;
      const card = box(".qr-card"), timer = box(".timer"), list = box("#list"), open = box("#open"), code = box("#qr svg");
      return { scrolls: s.scrollHeight > s.clientHeight || s.scrollWidth > s.clientWidth,
               order: card.bottom <= timer.top && timer.bottom <= list.top && list.bottom <= open.top,
               rows: Math.floor(list.height / 20), code: Math.round(code.width), card: Math.round(card.width),
               centred: Math.abs((card.left + card.right) / 2 - window.innerWidth / 2) < 1 };
    });
    if (shots) await page.screenshot({ path: path.join(shots, `page-files-${width}x${height}.png`) });
    assert.equal(fit.scrolls, false, `${width}x${height}`);
    assert.equal(fit.order, true, `${width}x${height}: code, countdown, list, buttons in that order ${JSON.stringify(fit)}`);
    assert.ok(fit.rows >= 3, `${width}x${height}: ${fit.rows} rows in view`);
    assert.ok(fit.code >= 190, `${width}x${height}: the code stays scannable (${fit.code} px)`);
    assert.ok(fit.card <= 376 && fit.centred, `${width}x${height}: the card keeps its size, centred (${fit.card} px)`);
    await page.close();
  }
});

test("a hidden page rests: no countdown work until it is shown again", async () => {
  const { page } = await open({ replies: rotating });
  const hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await hide(true);
  const before = (await calls(page, "qr_state")).length;
  const width = await page.$eval("#bar", (e) => e.style.width);
  await page.clock.runFor(5000);
  assert.equal((await calls(page, "qr_state")).length, before, "no polling while hidden");
  assert.equal(await page.$eval("#bar", (e) => e.style.width), width, "the bar does not move");
  await hide(false);
  await page.clock.runFor(1);
  assert.equal((await calls(page, "qr_state")).length, before + 1, "shown again: at once up to date");
  await page.close();
});

test("the bar glides between polls without a transition, and refills with one for a new code", async () => {
  const { page } = await open({ replies: rotating });  // 45 s left, then 60 - n
  const width = () => page.$eval("#bar", (e) => [parseFloat(e.style.width), e.classList.contains("refill")]);
  assert.deepEqual(await width(), [75, false]);
  await page.clock.runFor(500);
  const [half] = await width();
  assert.ok(Math.abs(half - (44.5 / 60) * 100) < 0.01, `half a second on: ${half}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("bar")).transitionDuration), "0s");
  await page.clock.runFor(1500);  // polls 2 (45 s) and 3 (57 s: a new code)
  await page.clock.runFor(200);   // the code's 140 ms swap, then the countdown
  assert.deepEqual(await width(), [(57 / 60) * 100, true], "refilling");
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("bar")).transitionDuration), "0.6s");
  await page.clock.runFor(700);
  assert.equal((await width())[1], false, "the transition is gone once the bar is full again");
  await page.close();
});


test("no network: the code fades and says so over itself, the files stay in sight; it comes back by itself", async () => {
  // Online, then offline for polls 3 to 5 (with a file listed meanwhile), then online on another address.
  const replies = `(name, args, n) => {
    if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads" } };
    if (name === "qr_state") {
      const offline = n >= 3 && n <= 5;
      const payload = offline ? "L" : n < 3 ? "A" : "B";
      return { ok: true, value: { payload, svg: ${JSON.stringify(svg("x"))}.replace('id="x"', 'id="' + payload + '"'),
                                  seconds_left: 40, offline } };
    }
    if (name === "activity") return { ok: true, value: ${JSON.stringify(view({ history: [done(1, "IMG_1.JPG", 1000)] }))} };
    return { ok: true, value: null };
  }`;
  const { page, pageErrors } = await open({ replies });
  // The card, the countdown and the button (the code inside the card and the
  // bar move on their own: fades and the countdown).
  const fixed = async () => { const p = await places(page); return [p[".qr-card"], p[".timer"], p["#open"]]; };
  const baseline = await fixed();
  const opacity = () => page.$eval(".qr-card", (e) => Number(getComputedStyle(e).opacity));
  const notice = "Нет подключения к сети: подключитесь к Wi-Fi";
  assert.equal(await visible(page, "#offline"), false, "online: no notice");

  await page.clock.runFor(2000);  // poll 3: offline, said at once
  assert.equal(await visible(page, "#offline"), true);
  assert.equal(await text(page, "#offline"), notice);
  assert.equal(await visible(page, ".hint"), false);
  assert.equal(await visible(page, "#files"), true, "the fading is for the code only: the files stay");
  assert.ok((await text(page, "#list")).includes("IMG_1.JPG"));
  const over = await page.evaluate(() => {
    const note = document.getElementById("offline").getBoundingClientRect();
    const card = document.querySelector(".qr-card").getBoundingClientRect();
    return note.top >= card.top - 1 && note.bottom <= card.bottom + 1;
  });
  assert.ok(over, "the notice stands over the faded code");
  await realPause(700);  // the fade is a CSS transition, on the browser's own clock
  assert.ok(await opacity() < 0.3, "the unusable code fades");
  assert.deepEqual(await fixed(), baseline, "nothing else moves");
  if (shots) await page.screenshot({ path: path.join(shots, "page-offline.png") });

  await page.clock.runFor(3000);  // polls 4 and 5 still offline; poll 6: an address again
  assert.equal(await visible(page, "#offline"), false, "the notice goes by itself");
  await page.clock.runFor(200);  // the new code's swap
  assert.equal(await qrShown(page), "B");
  assert.equal(await visible(page, "#files"), true, "the list of files is still there");
  await realPause(700);
  assert.equal(await opacity(), 1);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("folder: shown in short form with its full path on hover; a choice shows the new one; notices in sight", async () => {
  for (const [width, height] of [[420, 700], [380, 620]]) {
    const { page } = await open({
      width, height,
      replies: `(name, args, n) => {
        if (name === "start_session") return { ok: true, value: { dir: "/home/u/Загрузки", short: "~/Загрузки",
            notice: "Папка KINGSTON/Фото недоступна: файлы сохраняются в ~/Загрузки" } };
        if (name === "choose_folder") return n === 1
            ? { ok: true, value: { dir: "/media/u/KINGSTON/Фото", short: "KINGSTON/Фото", notice: null } }
            : n === 2 ? { ok: true, value: null }
            : { ok: false, value: "папка: Permission denied" };
        if (name === "qr_state") return { ok: true, value: { payload: "P", svg: "<svg></svg>", seconds_left: 30 } };
        return { ok: true, value: null };
      }`,
    });
    const where = () => page.evaluate(() => ({
      path: document.getElementById("where-path").textContent,
      title: document.getElementById("where").title,
      warn: getComputedStyle(document.getElementById("where-warn")).display === "none" ? null
          : document.getElementById("where-warn").textContent,
    }));
    assert.deepEqual(await where(), { path: "~/Загрузки", title: "/home/u/Загрузки",
        warn: "Папка KINGSTON/Фото недоступна: файлы сохраняются в ~/Загрузки" });
    const fits = await page.evaluate(() => {
      const s = document.scrollingElement;
      const button = document.getElementById("choose").getBoundingClientRect();
      const open = document.getElementById("open").getBoundingClientRect();
      return s.scrollHeight <= s.clientHeight && Math.abs(button.top - open.top) < 1 && button.left > open.right;
    });
    assert.ok(fits, `the choice sits beside "Открыть папку" and nothing scrolls at ${width}x${height}`);
    if (shots) await page.screenshot({ path: path.join(shots, `page-folder-notice-${width}x${height}.png`) });

    await page.click("#choose");
    await page.clock.runFor(1);
    assert.deepEqual(await where(), { path: "KINGSTON/Фото", title: "/media/u/KINGSTON/Фото", warn: null },
        "the chosen folder replaces the notice");
    await page.click("#choose");  // cancelled: nothing changes
    await page.clock.runFor(1);
    assert.deepEqual(await where(), { path: "KINGSTON/Фото", title: "/media/u/KINGSTON/Фото", warn: null });
    await page.click("#choose");  // refused: said, and the folder shown stays
    await page.clock.runFor(1);
    assert.deepEqual(await where(), { path: "KINGSTON/Фото", title: "/media/u/KINGSTON/Фото",
        warn: "папка: Permission denied" });
    assert.equal((await calls(page, "choose_folder")).length, 3);
    await page.close();
  }
});

test("firewall: the note with its command under the code; copied through the shell; dismissed for good", async () => {
  const command = "sudo ufw allow from 192.168.1.0/24 to any port 53117 proto tcp";
  for (const [width, height] of [[420, 700], [380, 620]]) {
    const { page } = await open({
      width, height,
      replies: `(name, args, n) => {
        if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads", short: "~/Downloads", notice: null } };
        if (name === "firewall") return { ok: true, value: { text: "Брандмауэр ufw может не пускать телефон. Откройте порт 53117 для локальной сети 192.168.1.0/24:",
            command: ${JSON.stringify(command)}, port: 53117 } };
        if (name === "qr_state") return { ok: true, value: { payload: "P", svg: ${JSON.stringify(svg("q"))}, seconds_left: 30 } };
        return { ok: true, value: null };
      }`,
    });
    await page.clock.runFor(10);
    assert.equal(await visible(page, "#firewall"), true);
    assert.equal(await page.textContent("#firewall-command"), command);
    const layout = await page.evaluate(() => {
      const note = document.getElementById("firewall").getBoundingClientRect();
      const code = document.querySelector("#qr svg").getBoundingClientRect();
      const s = document.scrollingElement;
      const timer = document.querySelector(".timer").getBoundingClientRect();
      const footer = document.querySelector("footer").getBoundingClientRect();
      return { clear: note.top >= code.bottom && timer.bottom <= footer.top && code.width >= 190,
               scrolls: s.scrollHeight > s.clientHeight, at: [note.top, code.bottom, timer.bottom, footer.top, code.width] };
    });
    if (shots) await page.screenshot({ path: path.join(shots, `page-firewall-${width}x${height}.png`) });
    assert.deepEqual({ clear: layout.clear, scrolls: layout.scrolls }, { clear: true, scrolls: false }, `the code stays whole at ${width}x${height}: ${layout.at}`);
    await page.click("#firewall-copy");
    await page.clock.runFor(1);
    assert.deepEqual((await calls(page, "copy_text")).map((c) => c.args), [{ text: command }]);
    assert.equal(await page.textContent("#firewall-copy"), "Скопировано");
    await page.click("#firewall-hide");
    await page.clock.runFor(1);
    assert.equal(await visible(page, "#firewall"), false);
    assert.equal((await calls(page, "dismiss_firewall")).length, 1);
    await page.clock.runFor(5000);
    assert.equal((await calls(page, "firewall")).length, 1, "asked once per session");
    await page.close();
  }
  // No firewall in the way: nothing is shown.
  const { page } = await open({ replies: rotating });
  await page.clock.runFor(10);
  assert.equal(await visible(page, "#firewall"), false);
  await page.close();
});

// The page as a screen reader gets it: Chromium's accessibility tree.
async function axTree(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored).map((n) => ({
    role: n.role && n.role.value, name: n.name ? n.name.value : "",
    value: n.value ? n.value.value : undefined,
    props: Object.fromEntries((n.properties || []).map((p) => [p.name, p.value.value])),
  }));
}
const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return e ? e.id || e.getAttribute("aria-label") || e.tagName : "";
});

test("accessible: the code is a named image, the progress a progress bar, each row a named button", async () => {
  const rows = [done(1, "IMG_0001.JPG", 2 * MB), done(2, "IMG_0002.JPG", 3 * MB)];
  const failed = [{ id: 3, name: "VID_0001.MP4", size: 5 * 1000 * MB, failed: "слишком большой для этого диска" }];
  const steps = `(n) => (${JSON.stringify(view({ history: rows, failed, active: [receiving(4, "VID_0003.mp4", 100 * MB, 64 * MB, 5 * MB)] }))})`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  const tree = await axTree(page);
  assert.ok(tree.some((n) => (n.role === "img" || n.role === "image") && n.name === "QR-код для подключения телефона"), "the code");
  const bar = tree.find((n) => n.role === "progressbar");
  assert.ok(bar, "the progress");
  assert.equal(bar.value, 64);
  assert.ok(tree.some((n) => n.role === "StaticText" && /новый код через \d+ с/.test(n.name)), "the countdown reads as text");
  const buttons = tree.filter((n) => n.role === "button").map((n) => n.name);
  assert.ok(buttons.includes("VID_0001.MP4: не получен, слишком большой для этого диска"), buttons.join(" | "));
  assert.ok(buttons.some((b) => /^IMG_0002\.JPG, 3,0\u00a0МБ, получен \d\d:\d\d$/.test(b)), buttons.join(" | "));
  assert.ok(buttons.includes("Открыть папку") && buttons.includes("Изменить…"));
  assert.equal(await text(page, "#summary"), "Получено: 2 файла · 5,0\u00a0МБ · не получено: 1");
  await page.close();
});

test("keyboard: Tab reaches the rows then the buttons; arrows move along the rows; Enter and Space show a file", async () => {
  const rows = Array.from({ length: 40 }, (_, i) => done(i + 1, `IMG_${String(i + 1).padStart(4, "0")}.JPG`, MB));
  const { page } = await open({ replies: session(rows) });
  await page.clock.runFor(1000);
  const order = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    order.push(await focused(page));
  }
  assert.match(order[0], /^IMG_0040\.JPG, 1,0\u00a0МБ, получен \d\d:\d\d$/, "the list is one stop, at its newest file");
  assert.deepEqual(order.slice(1), ["open", "choose"]);
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.match(await focused(page), /^IMG_0038\.JPG/);
  await page.keyboard.press("Enter");
  await page.keyboard.press("End");
  assert.match(await focused(page), /^IMG_0001\.JPG/, "End reaches the oldest, drawn on the way");
  await page.keyboard.press(" ");
  await page.keyboard.press("Home");
  assert.match(await focused(page), /^IMG_0040\.JPG/);
  assert.deepEqual((await calls(page, "show_file")).map((c) => c.args), [{ id: 38 }, { id: 1 }]);
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, "solid", "the focused row shows a ring");
  await page.close();
});

test("announced: a new code once, not the countdown; a burst of arrivals in one sentence", async () => {
  const rows = Array.from({ length: 5 }, (_, i) => done(i + 1, `IMG_${i + 1}.JPG`, MB));
  const steps = `(n) => (${JSON.stringify(view())}.constructor === Object && n <= 2)
      ? ${JSON.stringify(view())}
      : { ...${JSON.stringify(view())}, history: ${JSON.stringify(rows)}.slice(Math.min(5, n - 3), Math.min(5, n - 2)),
          history_from: Math.min(5, n - 3), completed: Math.min(5, n - 2) }`;
  const replies = `(name, args, n) => {
    if (name === "start_session") return { ok: true, value: { dir: "/home/u/Downloads" } };
    if (name === "qr_state") return { ok: true, value: n <= 3 ? { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 50 - n }
                                                          : { payload: "B", svg: ${JSON.stringify(svg("b"))}, seconds_left: 60 } };
    if (name === "activity") return { ok: true, value: (${steps})(n) };
    return { ok: true, value: null };
  }`;
  const { page } = await open({ replies });
  const said = [];
  await page.exposeFunction("__said", (t) => said.push(t));
  await page.evaluate(() => new MutationObserver(() => {
    const t = document.getElementById("announce").textContent;
    if (t) window.__said(t);
  }).observe(document.getElementById("announce"), { childList: true, characterData: true, subtree: true }));
  await page.clock.runFor(12000);
  await realPause(100);
  assert.deepEqual(said, ["Новый QR-код: действует 60 с", "Получено файлов: 5"]);
  await page.close();
});

test("reduced motion: a new code appears at once, without the fade", async () => {
  const { page } = await open({ replies: rotating });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.clock.runFor(2000);
  assert.equal(await qrShown(page), "b");
  assert.deepEqual(await qrStyle(page), ["", ""], "never faded");
  const transition = await page.$eval(".bar > i", (e) => getComputedStyle(e).transitionDuration);
  assert.equal(transition, "0s");
  await page.close();
});

test("edges: a gone folder replaces where files go; a folder that cannot be opened says so", async () => {
  const replies = `(name, args, n) => {
    if (name === "start_session") return { ok: true, value: { dir: "/media/u/KINGSTON/Фото", short: "KINGSTON/Фото" } };
    if (name === "qr_state") return { ok: true, value: { payload: "A", svg: ${JSON.stringify(svg("a"))}, seconds_left: 45 } };
    if (name === "activity") return { ok: true, value: { ...${JSON.stringify(view({ history: [done(1, "a.jpg", MB)] }))},
        history: n === 1 ? ${JSON.stringify([done(1, "a.jpg", MB)])} : [], history_from: n === 1 ? 0 : 1, folder_unavailable: n >= 2 } };
    if (name === "open_folder") return { ok: false, value: "Не удалось открыть папку: /media/u/KINGSTON/Фото" };
    return { ok: true, value: null };
  }`;
  const { page } = await open({ replies });
  await page.clock.runFor(10);
  assert.equal(await visible(page, "#where .line"), true);
  assert.equal(await visible(page, "#folder-gone"), false);
  await page.clock.runFor(1000);
  assert.equal(await visible(page, "#folder-gone"), true);
  assert.equal(await text(page, "#folder-gone"), "Папка недоступна: /media/u/KINGSTON/Фото");
  assert.equal(await visible(page, "#where .line"), false, "not also 'Файлы сохраняются в …'");
  await page.click("#open");
  await page.clock.runFor(10);
  assert.equal(await text(page, "#where-warn"), "Не удалось открыть папку: /media/u/KINGSTON/Фото");
  assert.equal(await visible(page, "#where-warn"), true);
  await page.close();
});

// GTK's text scaling makes every font larger, and only fonts: each
// element's computed size times `factor`, all at once.
const scaleText = (page, factor) => page.evaluate((k) => {
  const all = [...document.querySelectorAll("*")].map((e) => [e, getComputedStyle(e)]).map(([e, s]) => [e, s.fontSize, s.lineHeight]);
  for (const [e, size, line] of all) {
    e.style.fontSize = parseFloat(size) * k + "px";
    if (line.endsWith("px")) e.style.lineHeight = parseFloat(line) * k + "px";
  }
}, factor);

test("large text and high-density displays: nothing cut off or overlapping, the code at least 180 px, only the list scrolls", async () => {
  const rows = Array.from({ length: 40 }, (_, i) => done(i + 1, `IMG_${String(i + 1).padStart(4, "0")}.JPG`, 3 * MB));
  for (const [scale, text] of [[1, 1], [1, 2], [1.5, 1], [1.5, 2], [2, 1], [2, 2]]) {
    const page = await browser.newPage({ viewport: { width: 420, height: 700 }, deviceScaleFactor: scale });
    await page.addInitScript((source) => {
      const reply = eval(source);
      const counts = {};
      window.lumaport = { core: { invoke: (name, args) => {
        counts[name] = (counts[name] || 0) + 1;
        const r = reply(name, args, counts[name]);
        return r.ok ? Promise.resolve(r.value) : Promise.reject(r.value);
      } } };
    }, session(rows));
    await page.goto(pageUrl);
    await page.waitForTimeout(1200);
    if (text !== 1) await scaleText(page, text);
    await page.waitForTimeout(400);
    const what = `display ${scale}, text ${text * 100} %`;
    const m = await page.evaluate(() => {
      const box = (s) => document.querySelector(s).getBoundingClientRect();
      const parts = ["header", ".qr-card", ".hint", ".timer", "#summary", "#list", "#where .line", ".buttons", ".ver"]
        .filter((s) => document.querySelector(s).getClientRects().length > 0)
        .map((s) => [s, box(s)]);
      const overlaps = [];
      for (let i = 1; i < parts.length; i++) {
        if (parts[i][1].top < parts[i - 1][1].bottom - 0.5) overlaps.push(parts[i - 1][0] + " / " + parts[i][0]);
      }
      const clipped = [...document.querySelectorAll("button, .hint, .timer, #summary, header .name")]
        .filter((e) => e.getClientRects().length && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
        .map((e) => e.id || e.className);
      const firstRow = document.querySelector("#list .row");
      return {
        code: box("#qr svg").width, overlaps, clipped,
        below: Math.max(...parts.map(([, r]) => r.bottom)) - innerHeight,
        pageScrolls: document.documentElement.scrollHeight > innerHeight || document.body.scrollHeight > document.body.clientHeight + 1,
        listScrolls: document.getElementById("list").scrollHeight > document.getElementById("list").clientHeight,
        rowWhole: firstRow.getBoundingClientRect().height >= firstRow.scrollHeight,
      };
    });
    assert.ok(m.code >= 180, `${what}: the code is ${m.code} px`);
    assert.deepEqual(m.overlaps, [], what);
    assert.deepEqual(m.clipped, [], what);
    assert.ok(m.below <= 0, `${what}: ${m.below} px below the window`);
    assert.equal(m.pageScrolls, false, what);
    assert.equal(m.listScrolls, true, `${what}: the list scrolls`);
    assert.equal(m.rowWhole, true, `${what}: a row shows whole`);
    if (shots) await page.screenshot({ path: path.join(shots, `page-text-${text}-display-${scale}.png`) });
    await page.close();
  }
});

test("tooltips follow their rows: a still pointer over the list names the file under it after a new one arrives", async () => {
  const first = [done(1, "IMG_0001.JPG", MB), done(2, "IMG_0002.JPG", MB)];
  const steps = `(n) => n <= 2 ? ({ ...${JSON.stringify(view({ history: first }))}, history: n === 1 ? ${JSON.stringify(first)} : [], history_from: n === 1 ? 0 : 2 })
      : ({ ...${JSON.stringify(view())}, history: n === 3 ? ${JSON.stringify([done(3, "IMG_0003.JPG", MB)])} : [], history_from: n === 3 ? 2 : 3, completed: 3 })`;
  const { page } = await open({ replies: withActivity(steps) });
  await page.clock.runFor(1000);
  const top = await page.$eval("#list .row", (e) => { const r = e.getBoundingClientRect(); return [r.left + 30, r.top + 10]; });
  await page.mouse.move(top[0], top[1]);
  await page.clock.runFor(600);
  assert.equal(await text(page, "#tip"), "IMG_0002.JPG", "the newest file is on top");
  assert.equal(await visible(page, "#tip"), true);
  await page.clock.runFor(1000);  // IMG_0003 arrives and takes the top row under the pointer
  assert.equal((await listRows(page))[0][1], "IMG_0003.JPG");
  assert.equal(await text(page, "#tip"), "IMG_0003.JPG", "the tooltip names the file now under the pointer");
  await page.mouse.move(5, 5);
  assert.equal(await visible(page, "#tip"), false);
  await page.close();
});
